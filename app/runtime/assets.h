#pragma once
// A front end built into the program: every file of its build output as one raw brotli stream in
// constant data, decompressed on every read, and the script hashes of its script files.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::runtime {

struct EmbeddedFile {
  std::string_view key;     // "/index.html", "/assets/root-Dzlx7eUU.js"
  std::string_view stored;  // raw brotli stream
};

// Read-only views into constant tables; copying one copies two spans.
struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;  // sorted by key
  // "'sha256-<base64>'" of every script file, in key order.
  std::span<const std::string_view> global_script_hashes;
};

// The stored entry for a key; no allocation.
const EmbeddedFile* find_stored(const EmbeddedAssets& assets, std::string_view key);
// The plain bytes, or nothing for a missing key and for a stream that does not decompress.
std::optional<std::string> read_asset(const EmbeddedAssets& assets, std::string_view key);
// The page's own hashes (there are none) followed by the global list.
std::vector<std::string> script_hashes_for_page(const EmbeddedAssets& assets,
                                                std::string_view page_key);

struct ServedAsset {
  std::string key;
  std::string mime_type;
  std::string body;
};

// A request path of the page to a file: the path itself, then with ".html", then with
// "/index.html", then "index.html"; the first that reads wins. "asset not found: <path>" when
// none does.
Result<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path);

std::string percent_decode(std::string_view text);
std::string_view mime_type_for(std::string_view key);

}  // namespace tw::runtime
