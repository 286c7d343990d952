#pragma once
// The application's front end, built into the program.

#include "app/runtime/assets.h"

namespace tw::shell {

// The program's tables (generated from the front end's build).
runtime::EmbeddedAssets program_assets();

}  // namespace tw::shell
