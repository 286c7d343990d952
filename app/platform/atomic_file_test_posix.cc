/*
 * Exercises the POSIX atomic-file functions in a fresh temporary folder per test. The tests cover
 * missing folders created with private modes, the first writer winning without replace, and a new
 * inode on replace. They also cover the executable mode under a narrow umask, failures that keep
 * their text and kind, missing-file reporting, and cleanup of leftover temporaries. Checks compare
 * the sorted folder listing, so any stray tmp- file fails them.
 */
#include "app/platform/atomic_file.h"
#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace tw {
namespace {

using testing::ErrorIs;
using testing::ErrorKindIs;
using testing::IsOk;

class AtomicFile : public ::testing::Test {
 protected:
  tw::testing::TempDir temp_{"tw-atomic"};
  void SetUp() override { dir_ = temp_.path(); }

  // Sorted so the comparisons don't depend on directory order.
  std::vector<std::string> names(const std::filesystem::path& folder) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Permission bits only, with the file type masked off; 0 when the path cannot be stat'ed, which
  // no expected mode equals.
  static unsigned mode(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
  // Lets a test tell a new file from the same file rewritten in place.
  static ino_t inode(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
  }

  std::filesystem::path dir_;
};

TEST_F(AtomicFile, FirstCreationMakesPrivateFoldersAndFile) {
  const auto target = dir_ / "a" / "b" / "state";
  // The content holds a NUL byte, given with an explicit length, to show the write is not cut
  // short at it.
  ASSERT_THAT(write_file_atomically(target, std::string("x\0y", 3), false, "no parent"), IsOk());
  EXPECT_EQ(*read_whole_file(target), std::string("x\0y", 3));
  EXPECT_EQ(mode(dir_ / "a"), 0700u);
  EXPECT_EQ(mode(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_EQ(names(dir_ / "a" / "b"), std::vector<std::string>{"state"});
}

TEST_F(AtomicFile, CreationWithoutReplaceLosesToAnExistingFile) {
  const auto target = dir_ / "state";
  std::ofstream(target) << "first";
  auto written = write_file_atomically(target, "second", false, "no parent");
  EXPECT_THAT(written, ErrorKindIs(ErrorKind::kAlreadyExists));
  EXPECT_THAT(written, ErrorIs("File exists (os error 17)"));
  EXPECT_EQ(written.error().os_code, EEXIST);
  EXPECT_EQ(*read_whole_file(target), "first");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"state"});
}

TEST_F(AtomicFile, ReplaceSwapsInANewFile) {
  const auto target = dir_ / "state";
  std::ofstream(target) << "old content";
  const auto before = inode(target);
  ASSERT_TRUE(write_file_atomically(target, "new", true, "no parent").ok());
  EXPECT_EQ(*read_whole_file(target), "new");
  // A different inode shows the target was replaced by the renamed temporary, not written over.
  EXPECT_NE(inode(target), before);
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"state"});
}

TEST_F(AtomicFile, ExecutableModeHoldsAgainstANarrowUmask) {
  // Under umask 077 the bits passed to open and mkdir lose group and other access, so a 0755
  // result can only come from the fchmod after the write.
  const mode_t previous = ::umask(077);
  auto executable = write_file_atomically(dir_ / "program", "#!/bin/sh\n", false, "no parent",
                                          FileMode::kExecutable);
  auto replaced =
      write_file_atomically(dir_ / "state", "x", true, "no parent", FileMode::kExecutable);
  auto narrowed = write_file_atomically(dir_ / "state", "y", true, "no parent");
  ::umask(previous);
  ASSERT_TRUE(executable.ok()) << executable.error().message;
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  ASSERT_TRUE(narrowed.ok()) << narrowed.error().message;
  EXPECT_EQ(mode(dir_ / "program"), 0755u);
  // A private rewrite of an executable file takes the private mode again.
  EXPECT_EQ(mode(dir_ / "state"), 0600u);
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"program", "state"}));
}

TEST_F(AtomicFile, FailuresLeaveNoTemporaryAndKeepTheirKind) {
  std::filesystem::create_directory(dir_ / "folder");
  // The rename of the temporary onto a folder fails with EISDIR, and a plain system error keeps
  // ErrorKind::kOther.
  auto onto_folder = write_file_atomically(dir_ / "folder", "x", true, "no parent");
  ASSERT_FALSE(onto_folder.ok());
  EXPECT_EQ(onto_folder.error().message, "Is a directory (os error 21)");
  EXPECT_EQ(onto_folder.error().kind, ErrorKind::kOther);

  std::ofstream(dir_ / "file") << "x";
  // make_directories passes over the file's EEXIST; it is the open of the temporary beneath it
  // that fails with ENOTDIR.
  auto under_file = write_file_atomically(dir_ / "file" / "state", "x", true, "no parent");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message, "Not a directory (os error 20)");
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"file", "folder"}));

  // "state" has an empty parent path, so the caller's message is returned as it stands.
  auto no_parent = write_file_atomically("state", "x", true, "The path has no folder.");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message, "The path has no folder.");
  EXPECT_EQ(no_parent.error().kind, ErrorKind::kOther);
}

TEST_F(AtomicFile, ReadAndRemoveReportAMissingFileAsSuch) {
  // A missing folder, not just a missing file, still maps to kNotFound.
  auto read = read_whole_file(dir_ / "missing" / "state");
  EXPECT_THAT(read, ErrorKindIs(ErrorKind::kNotFound));
  EXPECT_THAT(read, ErrorIs("No such file or directory (os error 2)"));
  EXPECT_THAT(remove_file(dir_ / "state"), ErrorKindIs(ErrorKind::kNotFound));
  std::ofstream(dir_ / "state") << "x";
  EXPECT_THAT(remove_file(dir_ / "state"), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state"));
}

TEST_F(AtomicFile, LeftoverTemporariesOfOurNameAreRemovedAndNothingElse) {
  // The two lowercase hyphenated names below are removed; the uppercase, unhyphenated and non-UUID
  // names are kept.
  const std::string uuid = "0f8e2c4a-1b3d-4e5f-9a7b-c6d5e4f3a2b1";
  std::ofstream(dir_ / ("tmp-" + uuid));  // cut short before any write
  std::ofstream(dir_ / "tmp-1b3d0f8e-2c4a-4e5f-9a7b-c6d5e4f3a2b1") << "{\"id\"";  // before the move
  for (const char* kept : {"connector.json", "tmp-0F8E2C4A-1B3D-4E5F-9A7B-C6D5E4F3A2B1",
                           "tmp-notes", "tmp-0f8e2c4a1b3d4e5f9a7bc6d5e4f3a2b1"}) {
    std::ofstream(dir_ / kept) << "kept";
  }
  // Swapping the first character for another hex digit keeps the names valid, so this folder and
  // the link below are kept only by the type checks.
  std::filesystem::create_directory(dir_ / ("tmp-a" + uuid.substr(1)));
  std::filesystem::create_symlink(dir_ / "connector.json", dir_ / ("tmp-b" + uuid.substr(1)));

  remove_leftover_temporaries(dir_);
  EXPECT_EQ(names(dir_), (std::vector<std::string>{
                             "connector.json", "tmp-0F8E2C4A-1B3D-4E5F-9A7B-C6D5E4F3A2B1",
                             "tmp-0f8e2c4a1b3d4e5f9a7bc6d5e4f3a2b1", "tmp-a" + uuid.substr(1),
                             "tmp-b" + uuid.substr(1), "tmp-notes"}));
  remove_leftover_temporaries(dir_ / "missing");  // nothing to do, nothing thrown
}

}  // namespace
}  // namespace tw
