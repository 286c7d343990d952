#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/platform/atomic_file.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace tw {
namespace {

using testing::ErrorIs;
using testing::ErrorKindIs;

// What may stand at a data file's name on Windows without being a file: a pipe's or a device's
// name (through a link, or given as is), a folder, or a file larger than its content can be.
TEST(ReadRegularFile, OnlyAFileOfAtMostTheLimitIsRead) {
  tw::testing::TempDir temp{"tw-read-regular"};
  const auto file = temp.path() / "state";
  std::ofstream(file, std::ios::binary) << std::string(16, 'x');
  auto read = read_regular_file(file, 16);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, std::string(16, 'x'));

  auto large = read_regular_file(file, 15);
  EXPECT_THAT(large, ErrorKindIs(ErrorKind::kInvalidArgument));
  EXPECT_THAT(large, ErrorIs("it holds more than 15 bytes."));

  HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\tw-read-regular-test", PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  for (const wchar_t* device : {L"\\\\.\\pipe\\tw-read-regular-test", L"\\\\.\\NUL"}) {
    auto refused = read_regular_file(device, kDataFileMaxBytes);
    EXPECT_THAT(refused, ErrorKindIs(ErrorKind::kInvalidArgument));
    EXPECT_THAT(refused, ErrorIs("it is a device or a pipe, not a regular file."));
  }
  CloseHandle(pipe);

  EXPECT_FALSE(read_regular_file(temp.path(), kDataFileMaxBytes));
  EXPECT_THAT(read_regular_file(temp.path() / "missing", kDataFileMaxBytes),
              ErrorKindIs(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace tw
