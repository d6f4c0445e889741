#pragma once

// BW_ADDRESS_SANITIZER is defined where the address sanitizer is built in: GCC says so by a
// macro, clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define BW_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BW_ADDRESS_SANITIZER 1
#endif
#endif
