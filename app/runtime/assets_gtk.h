#pragma once
// The shell's own URI scheme on a WebKitGTK web context, answering from the embedded assets.

#include <webkit2/webkit2.h>

#include <memory>

#include "app/runtime/assets.h"

namespace tw::runtime {

// Registers "vorra" (secure, CORS-enabled); only host "vorra.localhost" is served.
void register_asset_scheme(WebKitWebContext* context, std::shared_ptr<const EmbeddedAssets> assets);

}  // namespace tw::runtime
