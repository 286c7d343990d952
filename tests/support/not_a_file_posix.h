#pragma once
// Things that can stand at a data file's name without being one: a named pipe (opening it for
// reading waits for a writer), a link to a device that never ends, and a file too large for what
// it should hold. Each case says how to make it and how to tell it is still there untouched.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tw::testing {

struct NotAFile {
  const char* what;
  // Makes it at the path; the folder exists.
  void (*make)(const std::filesystem::path& path, std::size_t too_many);
  // True while it is still what `make` left.
  bool (*unchanged)(const std::filesystem::path& path, std::size_t too_many);
};

inline std::vector<NotAFile> not_a_file_cases() {
  return {
      {"a named pipe",
       [](const std::filesystem::path& path, std::size_t) { ::mkfifo(path.c_str(), 0600); },
       [](const std::filesystem::path& path, std::size_t) {
         struct stat info {};
         return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
       }},
      {"a link to /dev/zero",
       [](const std::filesystem::path& path, std::size_t) {
         std::filesystem::create_symlink("/dev/zero", path);
       },
       [](const std::filesystem::path& path, std::size_t) {
         return std::filesystem::is_symlink(path) &&
                std::filesystem::read_symlink(path) == "/dev/zero";
       }},
      {"a file one byte over the limit",
       [](const std::filesystem::path& path, std::size_t too_many) {
         std::ofstream(path, std::ios::binary) << std::string(too_many, '\xff');
       },
       [](const std::filesystem::path& path, std::size_t too_many) {
         std::ifstream in(path, std::ios::binary);
         return std::string(std::istreambuf_iterator<char>(in), {}) ==
                std::string(too_many, '\xff');
       }},
  };
}

}  // namespace tw::testing
