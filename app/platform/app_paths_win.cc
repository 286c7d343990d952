#include <windows.h>
// windows.h first: the shell headers rely on its types. initguid.h makes the folder id defined
// here (selectany), so no GUID library is needed.
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "app/platform/app_paths.h"
#include "base/os_error.h"

namespace tw {

Result<std::filesystem::path> application_data_directory(std::string_view identifier) {
  if (identifier.empty() || identifier.find_first_of("/\\:") != std::string_view::npos ||
      identifier == "." || identifier == "..") {
    return make_error("The application identifier is not a valid folder name.");
  }
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  if (FAILED(result)) {
    if (folder != nullptr) CoTaskMemFree(folder);
    return hresult_error(result).with_context("The application data directory is unavailable");
  }
  std::filesystem::path path(folder);
  CoTaskMemFree(folder);
  return path / std::filesystem::path(std::u8string(identifier.begin(), identifier.end()));
}

Status make_private_directory(const std::filesystem::path& folder) {
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) {
    return os_error(made.value()).with_context("Could not create the folder " + folder.string());
  }
  return {};
}

}  // namespace tw
