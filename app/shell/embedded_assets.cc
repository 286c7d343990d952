#include "app/shell/embedded_assets.h"

namespace tw::shell {

namespace generated {
// assets_generated.cc, written by the build from the front end's output.
extern const runtime::EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;
}  // namespace generated

runtime::EmbeddedAssets program_assets() {
  return runtime::EmbeddedAssets{
      std::span<const runtime::EmbeddedFile>(generated::kFiles, generated::kFileCount),
      std::span<const std::string_view>(generated::kScriptHashes, generated::kScriptHashCount)};
}

}  // namespace tw::shell
