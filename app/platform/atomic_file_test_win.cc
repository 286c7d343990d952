/*
 * Checks the Windows atomic-file and bounded-read functions in a temporary folder. It covers
 * creating, refusing and replacing one target, failures whose text comes from the right error
 * source and that leave no temporary, and read_regular_file's size limit. It also covers its
 * refusal of pipes, devices, folders and missing files.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>

#include "app/platform/atomic_file.h"
#include "base/os_error.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace tw {
namespace {

using testing::ErrorIs;
using testing::ErrorKindIs;

class AtomicFile : public ::testing::Test {
 protected:
  // Sorted listing of the test folder, used to show that no tmp- file remains.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  tw::testing::TempDir temp_{"tw-atomic"};
};

TEST_F(AtomicFile, CreatesNewReplacesAndLosesToAnExistingFileWithoutReplace) {
  const auto target = temp_ / "state";
  ASSERT_TRUE(write_file_atomically(target, "first", false, "no parent").ok());
  EXPECT_EQ(*read_whole_file(target), "first");

  // Without replace the move refuses the existing target with ERROR_ALREADY_EXISTS, and the first
  // content stays.
  auto kept = write_file_atomically(target, "second", false, "no parent");
  EXPECT_THAT(kept, ErrorKindIs(ErrorKind::kAlreadyExists));
  EXPECT_THAT(kept, ErrorIs(os_error_text(ERROR_ALREADY_EXISTS)));
  EXPECT_EQ(*read_whole_file(target), "first");

  ASSERT_TRUE(write_file_atomically(target, "third", true, "no parent").ok());
  EXPECT_EQ(*read_whole_file(target), "third");
  EXPECT_EQ(names(), std::vector<std::string>{"state"});
}

TEST_F(AtomicFile, FailuresSayWhatHappenedAndLeaveNoTemporary) {
  // A data folder that is a file: the C library's code with its own text, not a system code's.
  std::ofstream(temp_ / "file") << "x";
  // create_directories fails on a parent that is a file. The message must equal errno_error's text
  // for the stored code and must not contain "Bad unit".
  auto under_file = write_file_atomically(temp_ / "file" / "state", "x", true, "no parent");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message.find("Bad unit"), std::string::npos)
      << under_file.error().message;
  EXPECT_EQ(under_file.error().message, errno_error(under_file.error().os_code).message);

  std::filesystem::create_directory(temp_ / "folder");
  // Moving with replace onto a folder is refused as ERROR_ACCESS_DENIED.
  auto onto_folder = write_file_atomically(temp_ / "folder", "x", true, "no parent");
  EXPECT_THAT(onto_folder, ErrorIs(os_error_text(ERROR_ACCESS_DENIED)));
  EXPECT_EQ(names(), (std::vector<std::string>{"file", "folder"}));
}

// What may stand at a data file's name on Windows without being a file: a pipe's or a device's
// name (through a link, or given as is), a folder, or a file larger than its content can be.
TEST(ReadRegularFile, OnlyAFileOfAtMostTheLimitIsRead) {
  tw::testing::TempDir temp{"tw-read-regular"};
  const auto file = temp.path() / "state";
  std::ofstream(file, std::ios::binary) << std::string(16, 'x');
  // The limit is inclusive: 16 bytes at a limit of 16 are read.
  auto read = read_regular_file(file, 16);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, std::string(16, 'x'));

  // One byte over is refused by the size in the file's information, before any byte is read.
  auto large = read_regular_file(file, 15);
  EXPECT_THAT(large, ErrorKindIs(ErrorKind::kInvalidArgument));
  EXPECT_THAT(large, ErrorIs("it holds more than 15 bytes."));

  // A live pipe instance, so that its name can be opened; GetFileType on it, and on NUL, is not
  // FILE_TYPE_DISK.
  HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\tw-read-regular-test", PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  for (const wchar_t* device : {L"\\\\.\\pipe\\tw-read-regular-test", L"\\\\.\\NUL"}) {
    auto refused = read_regular_file(device, kDataFileMaxBytes);
    EXPECT_THAT(refused, ErrorKindIs(ErrorKind::kInvalidArgument));
    EXPECT_THAT(refused, ErrorIs("it is a device or a pipe, not a regular file."));
  }
  CloseHandle(pipe);

  // A folder cannot be opened without backup semantics, so this is the system's own error rather
  // than kInvalidArgument.
  EXPECT_FALSE(read_regular_file(temp.path(), kDataFileMaxBytes));
  EXPECT_THAT(read_regular_file(temp.path() / "missing", kDataFileMaxBytes),
              ErrorKindIs(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace tw
