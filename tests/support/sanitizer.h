#pragma once

namespace tw::testing {

// ASan keeps freed memory in its quarantine and TSan its shadow, so under them a process's
// resident size says little about what the code itself keeps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerHoldsMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerHoldsMemory = true;
#else
inline constexpr bool kSanitizerHoldsMemory = false;
#endif
#else
inline constexpr bool kSanitizerHoldsMemory = false;
#endif

}  // namespace tw::testing
