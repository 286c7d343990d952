#include "app/shell/embedded_assets.h"

namespace tw::shell {

namespace generated {
// assets_generated.cc, written by the build from the front end's output.
extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;
}  // namespace generated

EmbeddedAssets program_assets() {
  return EmbeddedAssets{
      std::span<const EmbeddedFile>(generated::kFiles, generated::kFileCount),
      std::span<const std::string_view>(generated::kScriptHashes, generated::kScriptHashCount)};
}

}  // namespace tw::shell
