#pragma once
// Where the application keeps its per-user files.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tw {

// The user's roaming application-data folder joined with the application identifier
// (Linux: $XDG_DATA_HOME, default ~/.local/share). Not created here.
Result<std::filesystem::path> application_data_directory(std::string_view identifier);

// Makes the folder, and its missing ancestors, for the user alone before anything else can make
// it with wider access (POSIX: 0700; an existing folder of the user's that others may enter is
// narrowed to 0700). Windows folders take the access of the user's own folder they are in.
Status make_private_directory(const std::filesystem::path& folder);

}  // namespace tw
