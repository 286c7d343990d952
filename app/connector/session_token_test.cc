/*
 * Exercises the session file and its cache against a temporary data folder. Most tests use a
 * fixture-owned cache, and a fresh SessionCache stands for a new process that must read the file
 * again. The tests cover protection or the plain form, file modes, the one-read-per-cache rule,
 * cached read errors, non-regular files, failing writes and removals, and passed-through folder
 * errors. A probe reaches the cache's private hook and counters to show that a concurrent second
 * load waits for the first read.
 */
#include "app/connector/session_token.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/connector/connector_commands.h"
#include "tests/support/connector_test_support.h"
#include "tests/support/matchers.h"
#include "tests/support/not_a_file_posix.h"
#include "tests/support/wait_until.h"

namespace tw::connector {
namespace {

using ::tw::testing::ErrorIs;
using ::tw::testing::IsOk;

using testing::FakeApplication;
using testing::read_text;
using testing::secret_service_expected;
using testing::TempDir;
using testing::temporaries;

// Writes the bytes as given, with no protection, to plant a file the code must read.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Records a failed load as a test failure and maps it to no token, so callers can compare plain
// optionals.
std::optional<std::string> loaded(const FakeApplication& app, SessionCache& cache) {
  auto token = load_connector_session(app, cache);
  EXPECT_THAT(token, IsOk());
  return token.ok() ? *token : std::nullopt;
}

// Each test gets its own temporary directory, a data folder inside it, and a private cache, so no
// state is shared through `process_session_cache`.
class SessionFile : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeApplication app_{"local.tesselwick.vorra", dir_.path() / "data"};
  std::filesystem::path file_ = dir_.path() / "data" / "session";
  SessionCache cache_;
};

// The file must not show the token when protection is available; it must have mode 0600 inside a
// 0700 folder, and the atomic write must leave no temporary files. A fresh cache then proves that
// the token comes back from the file.
TEST_F(SessionFile, StoredTokenReadsBackAndTheFileHidesIt) {
  const std::string token = "tok-\xC3\xA9 with spaces ";
  ASSERT_TRUE(store_connector_session(app_, token, cache_).ok());
  EXPECT_EQ(loaded(app_, cache_), token);
  const std::string bytes = read_text(file_);
  if (secret_service_expected()) {
    EXPECT_EQ(bytes.find("tok-"), std::string::npos);
  } else {
    // No Secret Service: the plain form, readable by the user alone.
    EXPECT_EQ(bytes, token);
  }
  EXPECT_EQ(testing::file_mode(file_), 0600u);
  EXPECT_EQ(testing::file_mode(file_.parent_path()), 0700u);
  EXPECT_TRUE(temporaries(dir_.path()).empty());

  SessionCache next_process;
  EXPECT_EQ(loaded(app_, next_process), token);
}

// A plain file is accepted as the token, and the next store rewrites it in protected form,
// readable by a new cache.
TEST_F(SessionFile, TheEarlierPlainFormIsReadAndReplacedOnTheNextStore) {
  std::filesystem::create_directories(file_.parent_path());
  write_bytes(file_, "plain-token");
  EXPECT_EQ(loaded(app_, cache_), "plain-token");
  ASSERT_TRUE(store_connector_session(app_, "next-token", cache_).ok());
  if (secret_service_expected()) {
    EXPECT_EQ(read_text(file_).find("next-token"), std::string::npos);
  }
  SessionCache next_process;
  EXPECT_EQ(loaded(app_, next_process), "next-token");
}

TEST_F(SessionFile, MissingAndEmptyFilesMeanNoToken) {
  // A missing file gives no token, and this answer is now cached.
  EXPECT_EQ(loaded(app_, cache_), std::nullopt);
  // The file is read once per process: a file made later is not seen.
  std::filesystem::create_directories(file_.parent_path());
  write_bytes(file_, "late");
  EXPECT_EQ(loaded(app_, cache_), std::nullopt);

  SessionCache other;
  // A fresh cache sees the empty file and also reports no token.
  write_bytes(file_, "");
  EXPECT_EQ(loaded(app_, other), std::nullopt);
}

// The empty token is refused before anything is written, both directly and through the command
// entry point.
TEST_F(SessionFile, StoreRefusesAnEmptyTokenAndKeepsTheFile) {
  std::filesystem::create_directories(file_.parent_path());
  write_bytes(file_, "kept");
  auto stored = store_connector_session(app_, "", cache_);
  EXPECT_THAT(stored, ErrorIs("The connector session token cannot be empty."));
  EXPECT_EQ(read_text(file_), "kept");
  auto command = store_connector_session_command(app_, "");
  EXPECT_THAT(command, ErrorIs("The connector session token cannot be empty."));
}

// Clearing removes the file and caches "no token"; a second clear, with no file left, still
// succeeds.
TEST_F(SessionFile, ClearRemovesTheFileAndSucceedsWithoutOne) {
  ASSERT_TRUE(store_connector_session(app_, "t", cache_).ok());
  ASSERT_TRUE(clear_connector_session(app_, cache_).ok());
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_EQ(loaded(app_, cache_), std::nullopt);
  ASSERT_TRUE(clear_connector_session(app_, cache_).ok());
  EXPECT_EQ(loaded(app_, cache_), std::nullopt);
}

TEST_F(SessionFile, AFailedFirstReadIsCachedUntilStoreOrClear) {
  std::filesystem::create_directories(file_.parent_path());
  write_bytes(file_, "\xff\xfe not text");
  const std::string message =
      "The connector session file holds neither data protected for this user nor UTF-8 text.";
  // Both loads return the cached error, because the rewritten file is not read again while the
  // cache holds a state.
  for (int i = 0; i < 2; ++i) {
    auto token = load_connector_session(app_, cache_);
    EXPECT_THAT(token, ErrorIs(message));
    write_bytes(file_, "fixed");  // not read again
  }
  // Clear replaces the cached error, and the next load reports no token without reading the file.
  ASSERT_TRUE(clear_connector_session(app_, cache_).ok());
  EXPECT_EQ(loaded(app_, cache_), std::nullopt);
}

// Each case puts something other than a regular file at the path, sized one byte past the read
// limit. The error must start with the path and "it ", and the object must be left unchanged.
TEST_F(SessionFile, ANameThatIsNoRegularFileIsAReadErrorNamingItAndStaysAsItIs) {
  std::filesystem::create_directories(file_.parent_path());
  for (const auto& c : tw::testing::not_a_file_cases()) {
    SCOPED_TRACE(c.what);
    SessionCache cache;
    c.make(file_, kDataFileMaxBytes + 1);
    auto token = load_connector_session(app_, cache);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message.rfind("Could not read " + file_.string() + ": it ", 0), 0u)
        << token.error().message;
    EXPECT_TRUE(c.unchanged(file_, kDataFileMaxBytes + 1));
    std::filesystem::remove(file_);
  }
}

// With a directory where the file belongs, both the store and the clear fail. The cache must keep
// "first", and the failed store must leave no temporary file beside the directory.
TEST_F(SessionFile, FileSystemFailuresKeepTheCache) {
  ASSERT_TRUE(store_connector_session(app_, "first", cache_).ok());
  // A folder where the file belongs: the move and the removal both fail, for root too.
  std::filesystem::remove(file_);
  std::filesystem::create_directories(file_ / "inside");
  auto stored = store_connector_session(app_, "second", cache_);
  EXPECT_THAT(stored, ErrorIs("Is a directory (os error 21)"));
  EXPECT_EQ(loaded(app_, cache_), "first");
  auto cleared = clear_connector_session(app_, cache_);
  EXPECT_THAT(cleared, ErrorIs("Is a directory (os error 21)"));
  EXPECT_EQ(loaded(app_, cache_), "first");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"session"});
}

// The data-folder error comes back unchanged from store, clear and load. An empty data path makes
// the session path relative, with no parent, which the atomic write refuses.
TEST_F(SessionFile, TheFolderAndPathErrorsPassThrough) {
  FakeApplication unavailable("local.tesselwick.vorra", dir_.path());
  unavailable.folder_error = "The application data directory is unavailable.";
  for (const Status& status : {store_connector_session(unavailable, "t", cache_),
                               clear_connector_session(unavailable, cache_)}) {
    EXPECT_THAT(status, ErrorIs("The application data directory is unavailable."));
  }
  auto token = load_connector_session(unavailable, cache_);
  EXPECT_THAT(token, ErrorIs("The application data directory is unavailable."));

  FakeApplication relative("local.tesselwick.vorra", "");
  SessionCache cache;
  auto stored = store_connector_session(relative, "t", cache);
  EXPECT_THAT(stored, ErrorIs("The connector session path has no parent directory."));
}

}  // namespace

// Lies outside the anonymous namespace because SessionCache befriends
// `tw::connector::SessionCacheProbe`.
struct SessionCacheProbe {
  static void after_read(SessionCache& cache, std::function<void()> step) {
    cache.after_read_ = std::move(step);
  }
  // Reads the counter under the cache lock, the same lock the waiting load updates it under.
  static std::size_t waiting(SessionCache& cache) {
    auto guard = cache.mutex_.lock();
    return cache.waiting_;
  }
};

namespace {

// Counts the file reads: each one starts by asking for the data folder.
class CountingApplication : public FakeApplication {
 public:
  using FakeApplication::FakeApplication;
  // Every file read starts by asking for the data folder, so this count equals the number of
  // reads. Mutable and atomic, because it is bumped from a const method on two threads.
  Result<std::filesystem::path> data_directory() const override {
    ++reads;
    return FakeApplication::data_directory();
  }
  mutable std::atomic<int> reads{0};
};

// A second load arrives when the first one has read the file but not yet taken in what it
// read: it must wait for that outcome rather than read the file itself.
TEST_F(SessionFile, ASecondLoadWaitsForTheReadInProgress) {
  CountingApplication app{"local.tesselwick.vorra", dir_.path() / "data"};
  std::filesystem::create_directories(file_.parent_path());
  write_bytes(file_, "file-token");
  std::future<Result<std::optional<std::string>>> second;
  bool second_settled = false;
  std::atomic<bool> first_read{true};
  // The hook acts only on its first call. It starts the second load while the first still holds
  // the loading flag, then waits until that load either waits or reads the file itself.
  SessionCacheProbe::after_read(cache_, [&] {
    if (!first_read.exchange(false)) return;
    second = std::async(std::launch::async, [&] { return load_connector_session(app, cache_); });
    // Settled once it waits for this read, or has read the file on its own.
    second_settled = tw::testing::wait_until(
        [&] { return SessionCacheProbe::waiting(cache_) == 1 || app.reads >= 2; }, 20);
  });

  auto first = load_connector_session(app, cache_);
  ASSERT_TRUE(second.valid());
  EXPECT_TRUE(second_settled);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto other = second.get();
  ASSERT_TRUE(first.ok() && other.ok());
  EXPECT_EQ(*first, "file-token");
  EXPECT_EQ(*other, "file-token");
  // A count of 1 shows that the second load took the first one's outcome instead of reading the
  // file.
  EXPECT_EQ(app.reads, 1) << "the second load read the file again";
}

TEST_F(SessionFile, CommandsAnswerJson) {
  auto none = read_connector_session_command(app_);
  // The process cache: whatever an earlier test of this process left is not ours to assume,
  // so only the shape is checked before a store of our own.
  ASSERT_THAT(none, IsOk());
  ASSERT_TRUE(store_connector_session_command(app_, "cmd \"token\"").ok());
  // The command answers the token as a JSON string, with its quotes escaped.
  EXPECT_EQ(read_connector_session_command(app_)->dump(), "\"cmd \\\"token\\\"\"");
  // Clear answers JSON null, and so does the next read.
  EXPECT_EQ(clear_connector_session_command(app_)->dump(), "null");
  EXPECT_EQ(read_connector_session_command(app_)->dump(), "null");
}

}  // namespace
}  // namespace tw::connector
