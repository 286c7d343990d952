/*
 * Points standard error at a text-mode pipe, switches to binary, writes a line, and reads back the
 * raw bytes to see that no carriage return was added.
 */
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/standard_streams.h"

namespace tw {
namespace {

TEST(StandardStreams, ALineEndsInALineFeedAlone) {
  int ends[2];
  // A text-mode stream, as a console program's standard error starts.
  ASSERT_EQ(_pipe(ends, 4096, _O_TEXT), 0);
  // The read end is binary, so the check sees the bytes as written.
  _setmode(ends[0], _O_BINARY);
  std::fflush(stderr);
  const int saved = _dup(_fileno(stderr));
  ASSERT_EQ(_dup2(ends[1], _fileno(stderr)), 0);
  _close(ends[1]);
  use_binary_standard_streams();
  std::fputs("Tesselwick line\n", stderr);
  std::fflush(stderr);
  _dup2(saved, _fileno(stderr));
  _close(saved);
  char buffer[64];
  const int got = _read(ends[0], buffer, sizeof buffer);
  _close(ends[0]);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0u), "Tesselwick line\n");
}

}  // namespace
}  // namespace tw
