// Installing an update on Linux: the package is a tar archive of the new executables, which
// replace the installed ones by renames in their own folder, so that every program file is
// either the old one or the new one, never a mix.

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "app/platform/atomic_file.h"
#include "app/platform/process.h"
#include "app/platform/uuid.h"
#include "app/shell/updater.h"
#include "base/os_error.h"

namespace tw::shell {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::string_view kProgram = "tesselwick_app";
constexpr std::string_view kControlClient = "tesselwickctl";
// The process supervisor lies beside the program and must match it.
constexpr std::string_view kSupervisor = "tesselwick_supervisor";

Error install_failure(Error cause) {
  cause.message = "Could not install the update: " + cause.message + ".";
  return cause;
}

std::string_view field(std::string_view header, std::size_t offset, std::size_t size) {
  std::string_view text = header.substr(offset, size);
  return text.substr(0, text.find('\0'));
}

Result<std::uint64_t> octal(std::string_view text) {
  std::uint64_t value = 0;
  bool digits = false;
  for (const char c : text) {
    if (c == ' ' && !digits) continue;
    if (c == ' ') break;
    if (c < '0' || c > '7' || value > (UINT64_MAX >> 3)) return make_error("bad number");
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    digits = true;
  }
  if (!digits) return make_error("bad number");
  return value;
}

bool checksum_matches(std::string_view header) {
  auto stored = octal(field(header, 148, 8));
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  }
  return sum == *stored;
}

// The package's files by name. Only the two program names are accepted, as plain files.
Result<std::map<std::string, std::string_view>> read_package(std::string_view archive) {
  std::map<std::string, std::string_view> files;
  std::size_t at = 0;
  while (true) {
    if (archive.size() - at < kBlock) return make_error("the package archive is cut short");
    const std::string_view header = archive.substr(at, kBlock);
    if (header.find_first_not_of('\0') == std::string_view::npos) break;
    if (!checksum_matches(header)) return make_error("the package archive is damaged");
    std::string name(field(header, 0, 100));
    if (field(header, 257, 5) == "ustar" && !field(header, 345, 155).empty()) {
      name = std::string(field(header, 345, 155)) + "/" + name;
    }
    if (name.starts_with("./")) name.erase(0, 2);
    const char type = header[156];
    auto size = octal(field(header, 124, 12));
    if (!size) return make_error("the package archive is damaged");
    if (type != '0' && type != '\0') {
      return make_error("the package holds " + name + ", which is not a plain file");
    }
    if (name != kProgram && name != kControlClient && name != kSupervisor) {
      return make_error("the package holds an unexpected file " + name);
    }
    at += kBlock;
    if (*size > archive.size() - at) return make_error("the package archive is cut short");
    if (!files.emplace(name, archive.substr(at, *size)).second) {
      return make_error("the package holds " + name + " twice");
    }
    const std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    if (padded > archive.size() - at) return make_error("the package archive is cut short");
    at += padded;
  }
  if (!files.contains(std::string(kProgram))) {
    return make_error("the package holds no " + std::string(kProgram));
  }
  return files;
}

Result<std::filesystem::path> program_directory() {
  auto program = current_executable_path();
  if (!program) return std::move(program).error().with_context("the program's own path is unknown");
  return std::filesystem::path(*program).parent_path();
}

}  // namespace

Result<InstallOutcome> install_update(const UpdaterSettings& settings, const UpdateManifest&,
                                      std::string_view package) {
  auto files = read_package(package);
  if (!files) return install_failure(std::move(files).error());
  std::filesystem::path folder = settings.install_directory;
  if (folder.empty()) {
    auto own = program_directory();
    if (!own) return install_failure(std::move(own).error());
    folder = *own;
  }

  // Every new file is complete on disk before the first installed one is replaced.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves;
  const auto discard = [&] {
    for (const auto& [temporary, target] : moves) ::unlink(temporary.c_str());
  };
  // The helpers first: the program is the last to change.
  for (const std::string_view name : {kControlClient, kSupervisor, kProgram}) {
    const auto file = files->find(std::string(name));
    if (file == files->end()) continue;
    auto id = new_uuid_v4();
    if (!id) {
      discard();
      return install_failure(std::move(id).error());
    }
    const auto temporary = folder / ("tmp-" + *id);
    if (auto written =
            write_file_atomically(temporary, file->second, /*replace=*/false,
                                  "the install folder is unknown", FileMode::kExecutable);
        !written) {
      discard();
      return install_failure(std::move(written).error().with_context(temporary.string()));
    }
    moves.emplace_back(temporary, folder / name);
  }
  for (std::size_t i = 0; i < moves.size(); ++i) {
    if (::rename(moves[i].first.c_str(), moves[i].second.c_str()) != 0) {
      Error cause = last_os_error().with_context(moves[i].second.string());
      for (std::size_t j = i; j < moves.size(); ++j) ::unlink(moves[j].first.c_str());
      return install_failure(std::move(cause));
    }
  }
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
  return InstallOutcome::kInstalled;
}

// The update is in place before the restart: nothing is left for the next start.
void finish_earlier_updates(ThreadGroup&) {}

Status earlier_install_outcome() {
  return {};
}

}  // namespace tw::shell
