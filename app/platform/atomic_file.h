#pragma once
// Whole-file reads, removals and crash-safe replacement of small state files.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw {

// Failures carry the operating system's text ("<message> (os error N)"), its code and the kind
// callers branch on (ErrorKind::kNotFound, kAlreadyExists).

// The whole file. A missing file (or folder) is ErrorKind::kNotFound.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// A missing file is kNotFound, so callers that treat it as removed can say so.
Status remove_file(const std::filesystem::path& path);

// Who may use a written file. POSIX: 0600 or 0755, whatever the umask; Windows files take the
// access of their folder.
enum class FileMode { kPrivate, kExecutable };

// Writes `content` to "tmp-<uuid>" beside the target, flushes it to the disk and moves it onto
// the target, writing through. With `replace` false an existing target is kept and the result is
// kAlreadyExists, so that the first of several concurrent creators wins. Missing folders are
// created (POSIX: 0700); the file gets `mode`. A target without a folder part fails with
// `no_parent_message`. On failure the temporary is removed.
Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                             bool replace, std::string_view no_parent_message,
                             FileMode mode = FileMode::kPrivate);

}  // namespace tw
