#pragma once
// Around the output relay of exec children.

#include <cstddef>

namespace tw::host {

// Bytes read from a child's stream before they go out as one channel message.
inline constexpr std::size_t kRelayBufferBytes = 16384;

}  // namespace tw::host
