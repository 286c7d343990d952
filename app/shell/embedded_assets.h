#pragma once
// The front end built into the program, as the web view serves it. For now one placeholder page;
// the embedded build of app/frontend takes its place.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::shell {

struct EmbeddedAsset {
  std::string mime_type;
  std::string body;
};

struct EmbeddedAssets {
  std::map<std::string, EmbeddedAsset, std::less<>> files;  // keyed by "/path"
  std::vector<std::string> global_script_hashes;
};

// The program's asset tables.
EmbeddedAssets program_assets();

// The asset for a request path; "/" and unknown paths fall back to "/index.html".
std::optional<EmbeddedAsset> find_asset(const EmbeddedAssets& assets, std::string_view path);

}  // namespace tw::shell
