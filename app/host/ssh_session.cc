// What both platforms' loops share: the accept loop, the settings of an accepted session and
// the authentication answers.
#include "app/host/ssh_session.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

namespace tw::host {

namespace {

// These are the certificate key types. answer_auth_message reports such keys as kCertificateSigned
// rather than matching them against the set.
bool is_certificate(ssh_key key) {
  switch (ssh_key_type(key)) {
    case SSH_KEYTYPE_DSS_CERT01:
    case SSH_KEYTYPE_RSA_CERT01:
    case SSH_KEYTYPE_ECDSA_P256_CERT01:
    case SSH_KEYTYPE_ECDSA_P384_CERT01:
    case SSH_KEYTYPE_ECDSA_P521_CERT01:
    case SSH_KEYTYPE_ED25519_CERT01:
    case SSH_KEYTYPE_SK_ECDSA_CERT01:
    case SSH_KEYTYPE_SK_ED25519_CERT01:
      return true;
    default:
      return false;
  }
}

// The message interface is the one that lets the answer to a request wait in its thread; its
// public-key accessors are marked deprecated in favour of the callback interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
ssh_key offered_key(ssh_message message) {
  return ssh_message_auth_pubkey(message);
}
ssh_publickey_state_e offered_key_state(ssh_message message) {
  return ssh_message_auth_publickey_state(message);
}
#pragma GCC diagnostic pop

// Returns the key's base64 text, the form the authorised set is matched on. It returns an empty
// string when there is no key or the export fails. The library's buffer is freed after copying.
std::string key_base64(ssh_key key) {
  char* b64 = nullptr;
  if (key == nullptr || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return {};
  }
  std::string text(b64);
  ssh_string_free_char(b64);
  return text;
}

}  // namespace

void configure_accepted_session(ssh_session session, const ServerShared& shared) {
  int process_config = 0;
  // No configuration files are read, so these settings are the session's only ones.
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  // Compression is offered but not required, since "none" comes first in each direction.
  ssh_options_set(session, SSH_OPTIONS_COMPRESSION_C_S, "none,zlib,zlib@openssh.com");
  ssh_options_set(session, SSH_OPTIONS_COMPRESSION_S_C, "none,zlib,zlib@openssh.com");
  uint64_t rekey_bytes = shared.limits.rekey_bytes;
  ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
  uint32_t rekey_seconds = shared.limits.rekey_seconds;
  ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
  // All four methods are advertised. answer_auth_message maps every method other than public key
  // to kOtherMethod for the gate.
  ssh_set_auth_methods(session, SSH_AUTH_METHOD_PUBLICKEY | SSH_AUTH_METHOD_PASSWORD |
                                    SSH_AUTH_METHOD_HOSTBASED | SSH_AUTH_METHOD_INTERACTIVE);
}

void serve_accepted(OwnedTcpSocket socket, bool own, ssh_bind bind,
                    const std::shared_ptr<const ServerShared>& shared, ThreadGroup& connections) {
  // Admission is decided before any libssh work. A refused socket is closed when socket goes out
  // of scope.
  auto ticket = shared->admission.admit(own);
  if (!ticket) return;
  ssh_session session = ssh_new();
  if (session == nullptr) return;
  const auto fd = static_cast<socket_t>(socket.get());
  // Until accept succeeds, the socket still owns the descriptor.
  if (ssh_bind_accept_fd(bind, session, fd) != SSH_OK) {
    // Freeing a session that took the socket closes it.
    if (ssh_get_fd(session) == fd) (void)socket.release();
    ssh_free(session);
    return;
  }
  (void)socket.release();  // the session's from here on
  configure_accepted_session(session, *shared);
  // If the thread cannot start, the session is freed here, and the ticket goes with the discarded
  // lambda.
  try {
    connections.spawn("tesselwick-ssh-connection",
                      [session, shared, t = std::move(*ticket)](std::stop_token) mutable {
                        run_ssh_connection(session, shared, std::move(t));
                      });
  } catch (const std::system_error&) {
    ssh_free(session);
  }
}

void run_desktop_ssh_server(OwnedTcpSocket listener, ssh_bind bind,
                            std::shared_ptr<const ServerShared> shared,
                            std::stop_token stop) noexcept {
  std::string failure;
  // A stop request raises the shared stop event, which wakes the accept poll and every connection
  // loop that polls it.
  const std::stop_callback wake(stop, [&shared] { shared->stop_event.raise(); });
  // Declared after the callback, so the connections are joined before it goes.
  ThreadGroup connections;
  for (;;) {
    AcceptStep step = accept_next(listener, *shared);
    // A kAgain step simply starts another turn.
    if (step.kind == AcceptStep::Kind::kStop || stop.stop_requested()) break;
    if (step.kind == AcceptStep::Kind::kFailed) {
      failure = std::move(step.failure);
      break;
    }
    if (step.kind == AcceptStep::Kind::kConnection) {
      serve_accepted(std::move(step.socket), step.own, bind, shared, connections);
    }
  }
  // Only an end that was not requested is reported. The text is empty when the stop event ended
  // the loop without a stop request.
  if (!stop.stop_requested()) {
    std::fprintf(stderr, "Tesselwick desktop SSH server stopped: %s\n", failure.c_str());
  }
  (void)connections.stop_and_join(ThreadDeadline::max());
  ssh_bind_free(bind);
}

AuthAnswer answer_auth_message(LoginGate& gate, ssh_message message) {
  // Every subtype other than public key stays kOtherMethod.
  AuthRequest request = AuthRequest::kOtherMethod;
  std::string key_text;
  if (ssh_message_subtype(message) == SSH_AUTH_METHOD_PUBLICKEY) {
    ssh_key key = offered_key(message);
    switch (offered_key_state(message)) {
      // No signature: the peer only asks whether this key would be accepted.
      case SSH_PUBLICKEY_STATE_NONE:
        request = AuthRequest::kPublicKeyQuery;
        break;
      // Only plain signed keys carry their base64 text to the gate; certificates go without it.
      case SSH_PUBLICKEY_STATE_VALID:
        if (key != nullptr && is_certificate(key)) {
          request = AuthRequest::kCertificateSigned;
        } else {
          request = AuthRequest::kPublicKeySigned;
          key_text = key_base64(key);
        }
        break;
      // Any other state, such as a wrong signature, becomes a refused kind.
      default:
        request = AuthRequest::kPublicKeyBadSignature;
        break;
    }
  }
  // A missing user name is passed to the gate as an empty one.
  const char* user = ssh_message_auth_user(message);
  const AuthAnswer answer =
      gate.answer(request, user ? std::string_view(user) : std::string_view(), key_text);
  // Only these two answers are replied to here; a refusal or a disconnect is left to the caller.
  if (answer == AuthAnswer::kKeyAcceptable) ssh_message_auth_reply_pk_ok_simple(message);
  if (answer == AuthAnswer::kAccept) ssh_message_auth_reply_success(message, 0);
  return answer;
}

}  // namespace tw::host
