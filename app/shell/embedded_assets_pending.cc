// One placeholder page until the front end's build is embedded.

#include "app/shell/embedded_assets.h"

namespace tw::shell {

// The only file is the index page, served as HTML.
EmbeddedAssets program_assets() {
  EmbeddedAssets assets;
  assets.files["/index.html"] = EmbeddedAsset{
      "text/html",
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tesselwick</title>"
      "</head><body><main><h1>Tesselwick</h1></main></body></html>"};
  return assets;
}

// An unknown path falls back to the index page, so any route reaches the front end. The result is
// empty only when no index page exists.
std::optional<EmbeddedAsset> find_asset(const EmbeddedAssets& assets, std::string_view path) {
  if (const auto it = assets.files.find(path); it != assets.files.end()) return it->second;
  if (const auto it = assets.files.find(std::string_view("/index.html"));
      it != assets.files.end()) {
    return it->second;
  }
  return std::nullopt;
}

}  // namespace tw::shell
