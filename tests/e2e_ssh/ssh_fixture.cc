/*
 * Runs child processes for the SSH end-to-end tests, gathers what they print, and drives a libssh
 * session directly. run_program and run_hashed share one shape: spawn with piped stdin, hand stdin
 * to a writer thread, drain stdout and stderr together on the calling thread through read_streams,
 * then join the writer and wait for the exit code. The first keeps the text; the second keeps only
 * SHA-256 digests and byte counts. make_client_key and ssh_args prepare keys and OpenSSH
 * arguments, ProbeClient owns a libssh session plus every channel it opened, and process_alive
 * reads /proc.
 */
#include "tests/e2e_ssh/ssh_fixture.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"
#include "tests/support/sha256.h"
#include "tests/support/window_credit.h"

namespace tw::testing {

namespace fs = std::filesystem;

namespace {

// Both streams to their ends, each piece handed on as it arrives.
void read_streams(UniqueFd& out, UniqueFd& err,
                  const std::function<void(bool is_out, const char*, std::size_t)>& take) {
  char buffer[65536];
  // Loops until both descriptors are closed; a stream is closed only when its read returns end of
  // file or an error, so a child that keeps one pipe open keeps this waiting.
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2];
    UniqueFd* owners[2];
    nfds_t count = 0;
    for (UniqueFd* fd : {&out, &err}) {
      if (fd->get() < 0) continue;
      fds[count] = {fd->get(), POLLIN, 0};
      owners[count++] = fd;
    }
    // A failed poll, such as one interrupted by a signal, is simply retried with the same set.
    if (poll(fds, count, -1) < 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      // POLLHUP and POLLERR also set revents, so a closed pipe reaches this read, gets 0 or -1,
      // and is dropped below.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        take(owners[i] == &out, buffer, static_cast<std::size_t>(n));
      } else {
        owners[i]->reset();
      }
    }
  }
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input,
                      std::vector<std::pair<std::string, std::string>> environment,
                      const std::function<void()>& on_input_full) {
  const auto start = std::chrono::steady_clock::now();
  ProcessOptions options;
  options.program = program;
  options.arguments = args;
  options.pipe_stdin = true;
  options.environment = std::move(environment);
  auto spawned = Process::spawn(options);
  RunResult result;
  if (!spawned) {
    // A spawn failure is reported as exit code 255 with the spawn error as the stderr text, not as
    // an exception.
    result.exit_code = 255;
    result.err = spawned.error().message;
    return result;
  }
  Process& child = *spawned;
  UniqueFd in(child.take_stdin());
  UniqueFd out(child.take_stdout());
  UniqueFd err(child.take_stderr());
  // Input is written on its own thread while this thread reads. With both on one thread, a child
  // that fills its output pipe before reading all its input would block, and so would we.
  std::thread writer([&] {
    (void)write_noting_full(in.get(), input, on_input_full);
    // Closing stdin after the last byte lets the child see end of file.
    in.reset();
  });
  read_streams(out, err, [&result](bool is_out, const char* data, std::size_t len) {
    (is_out ? result.out : result.err).append(data, len);
  });
  writer.join();
  auto code = child.wait();
  // A failed wait also maps to 255.
  result.exit_code = code ? *code : 255;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

std::string file_sha256(const fs::path& file) {
  Sha256 sha;
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  // The gcount check keeps the final partial block: the read reports failure on it but still
  // stores its bytes. A file that cannot be opened gives the digest of no bytes.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    sha.add(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return sha.hex();
}

StreamDigests run_hashed(const std::string& program, const std::vector<std::string>& args,
                         const fs::path& input, std::chrono::microseconds pause) {
  ProcessOptions options;
  options.program = program;
  options.arguments = args;
  options.pipe_stdin = true;
  StreamDigests result;
  auto spawned = Process::spawn(options);
  if (!spawned) {
    result.exit_code = 255;
    return result;
  }
  Process& child = *spawned;
  UniqueFd in(child.take_stdin());
  UniqueFd out(child.take_stdout());
  UniqueFd err(child.take_stderr());
  // Streams the file in 64 KiB blocks instead of loading it whole, looping on short writes; the
  // first failed write, for example after the child closed stdin, stops all further writing.
  std::thread writer([&in, &input] {
    // An empty path means no input: stdin is closed at once.
    if (!input.empty()) {
      std::ifstream file(input, std::ios::binary);
      std::vector<char> buffer(1 << 16);
      bool ok = true;
      while (ok && (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
                    file.gcount() > 0)) {
        const auto len = static_cast<std::size_t>(file.gcount());
        std::size_t done = 0;
        while (ok && done < len) {
          const ssize_t n = ::write(in.get(), buffer.data() + done, len - done);
          ok = n > 0;
          if (ok) done += static_cast<std::size_t>(n);
        }
      }
    }
    in.reset();
  });
  Sha256 out_sha, err_sha;
  read_streams(out, err, [&](bool is_out, const char* data, std::size_t len) {
    (is_out ? out_sha : err_sha).add(data, len);
    (is_out ? result.out_bytes : result.err_bytes) += len;
    // Sleeping inside the callback delays the next read, so the child's output pipe fills and its
    // writes block, as they would with a slow reader.
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  });
  writer.join();
  auto code = child.wait();
  result.exit_code = code ? *code : 255;
  result.out = out_sha.hex();
  result.err = err_sha.hex();
  return result;
}

ClientKey make_client_key(const fs::path& folder, const std::string& name) {
  ClientKey key;
  key.file = folder / name;
  // Empty passphrase and empty comment. If ssh-keygen fails, the .pub file cannot be read and the
  // key fields stay empty.
  run_program("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key.file.string()});
  std::ifstream pub(key.file.string() + ".pub");
  std::getline(pub, key.public_line);
  while (!key.public_line.empty() && key.public_line.back() == ' ') key.public_line.pop_back();
  std::istringstream fields(key.public_line);
  std::string type;
  fields >> type >> key.base64;
  // The public line is rebuilt from its first two fields, so any comment or trailing spaces are
  // dropped.
  key.public_line = type + " " + key.base64;
  return key;
}

std::vector<std::string> ssh_args(int port, const fs::path& known_hosts,
                                  const std::vector<fs::path>& keys, const std::string& user) {
  // -F /dev/null keeps user config out. The single known-hosts file makes an unknown or changed
  // server key fail the login, and BatchMode stops any prompt from waiting on a terminal.
  std::vector<std::string> args{"-F", "/dev/null",
                                "-p", std::to_string(port),
                                "-o", "StrictHostKeyChecking=yes",
                                "-o", "UserKnownHostsFile=" + known_hosts.string(),
                                "-o", "GlobalKnownHostsFile=/dev/null",
                                "-o", "IdentitiesOnly=yes",
                                "-o", "BatchMode=yes"};
  for (const auto& k : keys) {
    args.push_back("-i");
    args.push_back(k.string());
  }
  // Always the IPv4 loopback address; with IdentitiesOnly, only the keys given by -i are offered.
  args.push_back(user + "@127.0.0.1");
  return args;
}

ProbeClient::ProbeClient(int port, const fs::path& key, const std::string& user) {
  session_ = ssh_new();
  if (session_ == nullptr) return;
  int no = 0;
  // Stops libssh from reading the user's SSH config files, so only the options set here apply.
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  // On any failure the constructor returns early with logged_in_ still false; callers check
  // logged_in().
  if (ssh_connect(session_) != SSH_OK) return;
  ssh_key private_key = nullptr;
  if (ssh_pki_import_privkey_file(key.c_str(), nullptr, nullptr, nullptr, &private_key) != SSH_OK) {
    return;
  }
  // Offers the key straight away, with no "none" request first.
  logged_in_ = ssh_userauth_publickey(session_, nullptr, private_key) == SSH_AUTH_SUCCESS;
  ssh_key_free(private_key);
}

ProbeClient::~ProbeClient() {
  // Channels are freed before the session is disconnected and freed, since they belong to it.
  for (ssh_channel c : channels_) ssh_channel_free(c);
  if (session_ != nullptr) {
    ssh_disconnect(session_);
    ssh_free(session_);
  }
}

ssh_channel ProbeClient::open_session() {
  ssh_channel channel = ssh_channel_new(session_);
  if (channel == nullptr) return nullptr;
  if (ssh_channel_open_session(channel) != SSH_OK) {
    ssh_channel_free(channel);
    return nullptr;
  }
  // Only channels that opened are kept, for the destructor to free.
  channels_.push_back(channel);
  return channel;
}

std::string ProbeClient::read_all(ssh_channel channel, bool is_stderr) {
  std::string text;
  char buffer[16384];
  for (;;) {
    // Each read waits up to 30 seconds; any return of zero or less, whether end of file or a
    // failure, ends the text.
    const int n =
        ssh_channel_read_timeout(channel, buffer, sizeof buffer, is_stderr ? 1 : 0, 30'000);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool process_alive(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // Searches from the right for ')' because the command name in parentheses may itself contain
  // ')'; the state letter sits two characters later. For example, "42 (a) b) Z 1" gives 'Z', a
  // zombie. A line without that shape counts as alive; an unreadable file, as for a pid that is
  // gone, gives false.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace tw::testing
