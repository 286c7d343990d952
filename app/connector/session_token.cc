/*
 * Keeps the connector session token in a per-user file and mirrors it in a process-wide cache. The
 * file is read once per cache: the first load reads it, and any later load answers from the cached
 * state until a store or clear replaces that state. A load that meets another load in progress
 * waits on the condition variable for its outcome instead of reading again. Store and clear change
 * the file and the cache under one lock and advance a generation counter, so an overlapping read
 * cannot overwrite their state. Errors from the first read are cached too.
 */
#include "app/connector/session_token.h"

#include "app/connector/connector_state.h"
#include "app/platform/atomic_file.h"
#include "app/platform/data_protection.h"

namespace tw::connector {

namespace {

// What one file read concluded, paired with the token or the error text, which `value` holds
// depending on `state`.
struct Outcome {
  SessionCache::State state;
  std::string value;
};

// Checks that the bytes are well-formed UTF-8, accepting lead bytes 0xc2–0xdf, 0xe0–0xef and
// 0xf0–0xf4 followed by the matching number of continuation bytes.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned long code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if (byte >= 0xc2 && byte <= 0xdf) {
      extra = 1;
      code = byte & 0x1f;
    } else if (byte >= 0xe0 && byte <= 0xef) {
      extra = 2;
      code = byte & 0x0f;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      extra = 3;
      code = byte & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at `i + extra`, so that index must be inside the text; a
    // sequence cut off at the end fails.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10ffff ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Reads and classifies the file without touching the cache. A missing file, an empty file, or data
// that unprotects to nothing all mean no token. Other read failures carry the path in their
// message.
Outcome read_session_file(const ConnectorApplication& app) {
  auto path = connector_session_path(app);
  if (!path) return {SessionCache::State::kReadError, path.error().message};
  auto bytes = read_regular_file(*path, kDataFileMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == ErrorKind::kNotFound) return {SessionCache::State::kNoToken, {}};
    return {SessionCache::State::kReadError,
            std::move(bytes).error().with_context("Could not read " + path->string()).message};
  }
  if (bytes->empty()) return {SessionCache::State::kNoToken, {}};
  // A file that is not protected data is the plain form of earlier versions.
  auto unprotected = unprotect_for_user(*bytes);
  // When unprotecting fails, the raw bytes are taken as they are, and the UTF-8 check below is
  // then the only thing that can reject them.
  std::string content = unprotected ? std::move(*unprotected) : std::move(*bytes);
  if (!is_utf8(content)) {
    return {SessionCache::State::kReadError,
            "The connector session file holds neither data protected for this user nor UTF-8 "
            "text."};
  }
  if (content.empty()) return {SessionCache::State::kNoToken, {}};
  return {SessionCache::State::kToken, std::move(content)};
}

}  // namespace

// A function-local static is built on first use, and that initialization is thread-safe.
SessionCache& process_session_cache() {
  static SessionCache cache;
  return cache;
}

Result<std::filesystem::path> connector_session_path(const ConnectorApplication& app) {
  TW_ASSIGN_OR_RETURN(auto folder, app.data_directory());
  return folder / kSessionFileName;
}

Result<std::optional<std::string>> load_connector_session(const ConnectorApplication& app,
                                                          SessionCache& cache) {
  using State = SessionCache::State;
  // Translates the cached state into the caller's answer. kUnloaded never reaches this point,
  // because both call sites come after the state has been set or checked.
  auto answer = [&cache]() -> Result<std::optional<std::string>> {
    switch (cache.state_) {
      case State::kToken:
        return std::optional<std::string>(cache.value_);
      case State::kReadError:
        return make_error(cache.value_);
      default:
        return std::optional<std::string>();
    }
  };
  std::uint64_t generation = 0;
  {
    auto guard = cache.mutex_.lock();
    // A load that meets another one in progress waits for its result rather than answering
    // "no token" while the file may hold one.
    for (;;) {
      if (!guard) return make_error(std::string(kPoisonedLock));
      if (cache.state_ != State::kUnloaded) return answer();
      if (!cache.loading_) break;
      ++cache.waiting_;
      // The count of waiters is visible to tests through the probe. `wait` releases the lock while
      // blocked.
      cache.loaded_.wait(guard.lock());
      --cache.waiting_;
    }
    cache.loading_ = true;
    // Remembers the generation at the start of this read, so the later comparison can spot a store
    // or clear that finished meanwhile.
    generation = cache.generation_;
  }

  // Cleared together with taking in the outcome, so that a woken load finds the outcome and
  // never an unloaded cache with nobody reading; cleared by itself when the read throws, so
  // that waiting loads never wait for ever.
  class LoadingFlag {
   public:
    // Holds references into the cache, so it must not outlive the `cache` of this call; it lives
    // only within this function.
    LoadingFlag(PoisonMutex& mutex, std::condition_variable_any& loaded, bool& loading)
        : mutex_(mutex), loaded_(loaded), loading_(loading) {}
    LoadingFlag(const LoadingFlag&) = delete;
    LoadingFlag& operator=(const LoadingFlag&) = delete;
    ~LoadingFlag() {
      if (!cleared_) {
        auto guard = mutex_.lock();
        clear_locked();
      }
    }
    // The caller must hold the cache mutex; waking every waiter lets each one see the new state.
    void clear_locked() {
      loading_ = false;
      cleared_ = true;
      loaded_.notify_all();
    }

   private:
    PoisonMutex& mutex_;
    std::condition_variable_any& loaded_;
    bool& loading_;
    bool cleared_ = false;
  };
  LoadingFlag flag(cache.mutex_, cache.loaded_, cache.loading_);
  // The file is read without the lock, so stores and clears can run during the read.
  Outcome outcome = read_session_file(app);
  // The test hook runs outside the lock, between the read and taking in its outcome.
  if (cache.after_read_) cache.after_read_();

  auto guard = cache.mutex_.lock();
  // The flag is cleared before the poison check, so waiters are released even when this load
  // returns an error.
  flag.clear_locked();
  if (!guard) return make_error(std::string(kPoisonedLock));
  // A store or clear that ran meanwhile wrote the file after this read began: keep its value.
  if (cache.generation_ == generation) {
    cache.state_ = outcome.state;
    cache.value_ = std::move(outcome.value);
  }
  // With the generation moved on, this returns the store's or clear's state, not what this read
  // found.
  return answer();
}

Status store_connector_session(const ConnectorApplication& app, std::string_view token,
                               SessionCache& cache) {
  // The whole store, file write included, runs under the cache lock, so stores, clears and the
  // closing step of loads are serialized.
  auto guard = cache.mutex_.lock();
  if (!guard) return make_error(std::string(kPoisonedLock));
  auto path = connector_session_path(app);
  if (!path) return std::move(path).error();
  // Path errors are reported before an empty token is refused.
  if (token.empty()) return make_error("The connector session token cannot be empty.");
  TW_ASSIGN_OR_RETURN(auto protected_bytes, protect_for_user(token));
  // The cache changes only after the protected bytes are written, so a failed write leaves both
  // the old file and the old cached value.
  TW_TRY(write_state_file_atomically(*path, protected_bytes, /*replace=*/true,
                                     "The connector session path has no parent directory."));
  cache.state_ = SessionCache::State::kToken;
  cache.value_ = std::string(token);
  ++cache.generation_;
  // Wakes any loads waiting on an in-progress read; they find the state set and answer with this
  // token.
  cache.loaded_.notify_all();
  return {};
}

Status clear_connector_session(const ConnectorApplication& app, SessionCache& cache) {
  auto guard = cache.mutex_.lock();
  if (!guard) return make_error(std::string(kPoisonedLock));
  TW_ASSIGN_OR_RETURN(auto path, connector_session_path(app));
  auto removed = remove_file(path);
  // A missing file already counts as cleared, so clearing twice succeeds.
  if (!removed && removed.error().kind != ErrorKind::kNotFound) {
    return std::move(removed).error();
  }
  cache.state_ = SessionCache::State::kNoToken;
  cache.value_.clear();
  ++cache.generation_;
  cache.loaded_.notify_all();
  return {};
}

}  // namespace tw::connector
