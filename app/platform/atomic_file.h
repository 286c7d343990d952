#pragma once
// Whole-file reads, removals and crash-safe replacement of small state files.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw {

// Failures carry the operating system's text ("<message> (os error N)"), its code and the kind
// callers branch on (ErrorKind::kNotFound, kAlreadyExists).

// The whole file. A missing file (or folder) is ErrorKind::kNotFound.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The application's data files (identity, token, keys, settings) hold a few hundred bytes.
inline constexpr std::size_t kDataFileMaxBytes = 64 * 1024;

// The whole of one of the application's own files, read only when it is a regular file (a link
// to one is followed) of at most `max_bytes`: a named pipe would block the reader for good and a
// device could feed it without end. Anything else is ErrorKind::kInvalidArgument, saying what
// the file is, and is left as it is; a missing file is kNotFound, a directory the system's own
// error.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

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

// Removes what a crash between writing and moving left in `folder`: regular files named as the
// temporaries above ("tmp-" and a lowercase hyphenated UUID). Only for a folder no write of
// ours is under way in; what cannot be removed stays.
void remove_leftover_temporaries(const std::filesystem::path& folder);

}  // namespace tw
