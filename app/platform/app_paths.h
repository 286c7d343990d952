#pragma once
// Where the application keeps its per-user files.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tw {

// The user's roaming application-data folder joined with the application identifier
// (Linux: $XDG_DATA_HOME, default ~/.local/share). Not created here.
Result<std::filesystem::path> application_data_directory(std::string_view identifier);

}  // namespace tw
