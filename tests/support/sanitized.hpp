#pragma once
// Whether the tests and the programs they run are built with AddressSanitizer: such a build runs
// several times slower, which the timing of what it runs shows.

#if defined(__SANITIZE_ADDRESS__)
#define VEXA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXA_TEST_ASAN 1
#endif
#endif

namespace vexa_test {

#ifdef VEXA_TEST_ASAN
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif

} // namespace vexa_test
