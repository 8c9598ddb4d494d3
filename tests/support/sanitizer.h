#pragma once
// UNDER_ADDRESS_SANITIZER is defined in builds with the address sanitizer, whose allocator and
// shadow memory make figures about this process's memory meaningless.

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif
