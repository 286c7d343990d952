/*
 * Encrypts data with AES-256-GCM under one per-user key that libsecret fetches or creates in the
 * Secret Service; each call waits at most a fixed deadline. obtain_key opens the service, searches
 * for the key item and, only when asked to, stores a new random key; AsyncRunner drives each of
 * these asynchronous calls on a private main context. user_key caches the first key obtained under
 * key_mutex, so later calls skip the service. protect_for_user writes header, nonce, ciphertext
 * and tag with the header authenticated; unprotect_for_user checks that layout before it asks for
 * the key at all.
 */
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "app/platform/data_protection.h"
#include "app/platform/uuid.h"

namespace tw {

namespace {

// 0xff never occurs in UTF-8, so no plain text can be mistaken for this header.
constexpr std::string_view kHeader{"\xffTWDP\x01", 6};
// Protected data is laid out as header, nonce, ciphertext the same length as the plain text, then
// tag: five plain bytes become 6 + 12 + 5 + 16 = 39 bytes.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
// One deadline for everything a single AsyncRunner runs, since the runner sets it once in its
// constructor; obtain_key's open, search, alias lookup and store share these five seconds.
constexpr auto kServiceTimeout = std::chrono::seconds(5);

using Key = std::array<unsigned char, kKeySize>;

// Built once; the attribute list ends at the entry whose name is null, so only "purpose" is
// matched.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.tesselwick.DataProtection",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// Both the search and the store use this value, so a stored key is found again by later processes.
constexpr const char* kPurpose = "wrapping-key-1";

// Deleter for GObject pointers; a null pointer is skipped, so a failed finish call yields an empty
// GObjectPtr that is safe to drop.
template <class T>
struct ObjectUnref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref<T>>;

// Runs asynchronous libsecret calls on a private main context, so that nothing waits longer than
// the deadline, whatever the service (or a password prompt) does.
class AsyncRunner {
 public:
  // Making the context the thread default sends the callbacks of asynchronous calls started on
  // this thread to it. The destructor pops it, so a runner must be created and destroyed on the
  // same thread.
  AsyncRunner() : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    deadline_ = std::chrono::steady_clock::now() + kServiceTimeout;
  }
  AsyncRunner(const AsyncRunner&) = delete;
  AsyncRunner& operator=(const AsyncRunner&) = delete;
  // The cancellable is released before the pending sources are drained; operations that ended
  // during the run can still free their data on this context.
  ~AsyncRunner() {
    g_object_unref(cancellable_);
    g_main_context_pop_thread_default(context_);
    // Let finished operations release what they hold before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }

  GCancellable* cancellable() const { return cancellable_; }
  bool timed_out() const { return timed_out_; }

  // Starts an operation with `start(callback, data)` and waits for its result.
  template <class Start>
  GObjectPtr<GAsyncResult> run(Start&& start) {
    GAsyncResult* result = nullptr;
    // on_ready stores a referenced result through &result; the loop below turns the context until
    // that pointer is set.
    start(&AsyncRunner::on_ready, &result);
    while (result == nullptr) {
      const auto left = deadline_ - std::chrono::steady_clock::now();
      // Cancels only once, when the deadline first passes; the operation then still has to report
      // back, so later rounds block on the context without a timer.
      if (left <= std::chrono::steady_clock::duration::zero() && !timed_out_) {
        timed_out_ = true;
        g_cancellable_cancel(cancellable_);
      }
      if (timed_out_) {
        g_main_context_iteration(context_, TRUE);
        continue;
      }
      // Adding 1 ms keeps the rounding-down cast from waking just before the deadline: 0.4 ms left
      // gives 0 + 1 = 1 ms.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
      GSource* timer = g_timeout_source_new(static_cast<guint>(ms));
      g_source_set_callback(
          timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timer, context_);
      g_main_context_iteration(context_, TRUE);
      // The timer is removed whether it fired or another source woke the context, so none piles up
      // across rounds.
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    return GObjectPtr<GAsyncResult>(result);
  }

 private:
  // The extra reference keeps the result alive after the callback returns; the GObjectPtr that run
  // returns releases it.
  static void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  std::chrono::steady_clock::time_point deadline_;
  bool timed_out_ = false;
};

// Takes ownership of `error` and frees it. A timeout is reported before the error's own message,
// because after cancelling, that message would only tell of the cancellation.
std::string unavailable(const AsyncRunner& runner, GError* error) {
  std::string text = "The data protection key is unavailable: ";
  if (runner.timed_out()) {
    text += "the Secret Service did not answer in time.";
  } else if (error != nullptr && error->message != nullptr) {
    text += error->message;
  } else {
    text += "the Secret Service did not answer.";
  }
  if (error != nullptr) g_error_free(error);
  return text;
}

// The table has no destroy functions because its key and value are static strings; each caller
// must unref it.
GHashTable* key_attributes() {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("purpose"), const_cast<char*>(kPurpose));
  return attributes;
}

// The secret is kept as base64 text; only a decoding of exactly 32 bytes becomes a key, and both
// the encoded and decoded copies are wiped before returning.
std::optional<Key> decode_key(SecretValue* value) {
  gsize length = 0;
  const gchar* text = secret_value_get(value, &length);
  std::string encoded(text, length);
  gsize decoded_length = 0;
  guchar* decoded = g_base64_decode(encoded.c_str(), &decoded_length);
  std::optional<Key> key;
  if (decoded != nullptr && decoded_length == kKeySize) {
    key.emplace();
    std::copy(decoded, decoded + kKeySize, key->begin());
  }
  if (decoded != nullptr) {
    OPENSSL_cleanse(decoded, decoded_length);
    g_free(decoded);
  }
  OPENSSL_cleanse(encoded.data(), encoded.size());
  return key;
}

// The stored key, or a new one stored in the unlocked default collection. A locked keyring is
// never unlocked (that would prompt) and never given a second key (that would orphan the data
// protected under the first).
Result<Key> obtain_key(bool create) {
  // A single runner for the whole lookup, so every step below counts against the same deadline.
  AsyncRunner runner;
  GError* error = nullptr;

  auto opened = runner.run([&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                        runner.cancellable(), callback, data);
  });
  GObjectPtr<SecretService> service(secret_service_open_finish(opened.get(), &error));
  if (!service) return make_error(unavailable(runner, error));

  GHashTable* attributes = key_attributes();
  auto searched = runner.run([&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_search(
        service.get(), key_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        runner.cancellable(), callback, data);
  });
  GList* items = secret_service_search_finish(service.get(), searched.get(), &error);
  // Checked through `error` rather than `items`, because a search that finds nothing returns an
  // empty, null list without an error.
  if (error != nullptr) {
    g_hash_table_unref(attributes);
    return make_error(unavailable(runner, error));
  }
  std::optional<Key> found;
  bool locked = false;
  // The first unlocked item that decodes to a key wins; locked items are only noted, and every
  // item's secret is still released.
  for (GList* item = items; item != nullptr; item = item->next) {
    auto* secret_item = static_cast<SecretItem*>(item->data);
    if (secret_item_get_locked(secret_item)) {
      locked = true;
      continue;
    }
    if (SecretValue* value = secret_item_get_secret(secret_item); value != nullptr) {
      if (!found) found = decode_key(value);
      secret_value_unref(value);
    }
  }
  g_list_free_full(items, g_object_unref);
  // A usable key takes precedence over locked items: one unlocked copy is enough.
  if (found) {
    g_hash_table_unref(attributes);
    return *found;
  }
  if (locked) {
    g_hash_table_unref(attributes);
    return make_error("The data protection key is unavailable: the keyring is locked.");
  }
  // unprotect_for_user passes false, so reading never creates a key.
  if (!create) {
    g_hash_table_unref(attributes);
    return make_error("The data protection key is unavailable: no key is stored for this user.");
  }

  auto aliased = runner.run([&](GAsyncReadyCallback callback, gpointer data) {
    secret_collection_for_alias(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                runner.cancellable(), callback, data);
  });
  GObjectPtr<SecretCollection> collection(
      secret_collection_for_alias_finish(aliased.get(), &error));
  // A missing or locked default collection is refused rather than unlocked, which would prompt.
  if (!collection || secret_collection_get_locked(collection.get())) {
    g_hash_table_unref(attributes);
    if (error != nullptr) return make_error(unavailable(runner, error));
    return make_error(
        "The data protection key is unavailable: the default keyring is missing or locked.");
  }

  Key key{};
  // Random bytes come from fill_random_bytes; on failure nothing has been stored.
  if (auto filled = fill_random_bytes(key.data(), key.size()); !filled) {
    g_hash_table_unref(attributes);
    return std::move(filled).error();
  }
  // Stored as base64 text under the same schema and attributes, so decode_key and the search above
  // read it back; the encoded copy is wiped right after.
  gchar* encoded = g_base64_encode(key.data(), key.size());
  SecretValue* value = secret_value_new(encoded, -1, "text/plain");
  OPENSSL_cleanse(encoded, std::char_traits<char>::length(encoded));
  g_free(encoded);
  auto stored = runner.run([&](GAsyncReadyCallback callback, gpointer data) {
    secret_service_store(service.get(), key_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                         "Tesselwick data protection key", value, runner.cancellable(), callback,
                         data);
  });
  const gboolean ok = secret_service_store_finish(service.get(), stored.get(), &error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  // On a failed store the new key is wiped and not returned, so it is never cached and no data is
  // protected under it.
  if (!ok) {
    OPENSSL_cleanse(key.data(), key.size());
    return make_error(unavailable(runner, error));
  }
  return key;
}

// Process-wide cache of the key. It is set only on success, so a failure is retried by the next
// call, and each retry may again cost up to the deadline.
std::mutex key_mutex;
std::optional<Key> loaded_key;

// The lock is held through obtain_key, so concurrent first callers wait for one lookup instead of
// each creating and storing a key.
Result<Key> user_key(bool create) {
  std::lock_guard lock(key_mutex);
  if (loaded_key) return *loaded_key;
  auto key = obtain_key(create);
  if (key) loaded_key = *key;
  return key;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

std::string crypto_failure() {
  return "The data protection cipher failed.";
}

}  // namespace

Result<std::string> protect_for_user(std::string_view plain) {
  auto key = user_key(/*create=*/true);
  // Any failure to obtain the key, including a timeout or a locked keyring, returns the plain
  // bytes as a success.
  if (!key) return std::string(plain);
  // OpenSSL takes int lengths.
  if (plain.size() > 0x7fffffff) return make_error("The data is too large to protect.");

  std::string out(kHeader);
  out.resize(kHeader.size() + kNonceSize + plain.size() + kTagSize);
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  unsigned char* nonce = bytes + kHeader.size();
  unsigned char* cipher_text = nonce + kNonceSize;
  // A fresh nonce for every call, so protecting the same text twice gives different bytes.
  TW_TRY(fill_random_bytes(nonce, kNonceSize));

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  // The header is fed first with a null output buffer as additional authenticated data, so
  // changing it breaks the tag; GCM adds no bytes at the final step, and the tag is written right
  // after the ciphertext.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytes, static_cast<int>(kHeader.size())) !=
          1 ||
      EVP_EncryptUpdate(context.get(), cipher_text, &length,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), cipher_text + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          cipher_text + plain.size()) != 1) {
    // Wipes this call's copy of the key; the cached copy in loaded_key stays.
    OPENSSL_cleanse(key->data(), key->size());
    return make_error(crypto_failure());
  }
  OPENSSL_cleanse(key->data(), key->size());
  return out;
}

Result<std::string> unprotect_for_user(std::string_view protected_bytes) {
  // Checked before the key is fetched, so plain data never reaches the Secret Service. The minimum
  // is 6 + 12 + 16 = 34 bytes, and a longer input without the header is refused as well.
  if (protected_bytes.size() < kHeader.size() + kNonceSize + kTagSize ||
      protected_bytes.substr(0, kHeader.size()) != kHeader) {
    return make_error("The data is not protected data of this system.");
  }
  if (protected_bytes.size() > 0x7fffffff) return make_error("The data is too large to unprotect.");
  // Without a stored key this fails instead of creating one, which would never open the data
  // anyway.
  auto key = user_key(/*create=*/false);
  if (!key) return std::move(key).error();

  const auto* bytes = reinterpret_cast<const unsigned char*>(protected_bytes.data());
  const unsigned char* nonce = bytes + kHeader.size();
  const unsigned char* cipher_text = nonce + kNonceSize;
  // What is left after header, nonce and tag: a 39-byte input holds 39 − 34 = 5 bytes of
  // ciphertext.
  const std::size_t text_size = protected_bytes.size() - kHeader.size() - kNonceSize - kTagSize;
  std::string plain(text_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> context(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  // The expected tag is set before the final step, which fails when the tag does not match; the
  // partly decrypted output is then wiped.
  const bool ok =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytes, static_cast<int>(kHeader.size())) ==
          1 &&
      EVP_DecryptUpdate(context.get(), out, &length, cipher_text, static_cast<int>(text_size)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<unsigned char*>(cipher_text + text_size)) == 1 &&
      EVP_DecryptFinal_ex(context.get(), out + length, &final_length) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return make_error("The protected data cannot be decrypted with this user's key.");
  }
  return plain;
}

// After this the next call looks in the Secret Service again, as a new process would.
void forget_loaded_protection_key() {
  std::lock_guard lock(key_mutex);
  if (loaded_key) OPENSSL_cleanse(loaded_key->data(), loaded_key->size());
  loaded_key.reset();
}

}  // namespace tw
