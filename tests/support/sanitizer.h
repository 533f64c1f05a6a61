#pragma once
// Whether this test was built with AddressSanitizer, which replaces the allocator and adds its
// shadow memory and quarantine to every peak of the memory a program holds.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELKOR_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(ZELKOR_TEST_ASAN)
#define ZELKOR_TEST_ASAN 1
#endif

namespace zelkor::testing {

#ifdef ZELKOR_TEST_ASAN
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A bound of `mib` MiB on the peak memory (in KiB, as ZelkorResult reports it) of the program as
// shipped; twice as loose under AddressSanitizer: still far below what an unbounded read costs.
constexpr long peak_memory_bound_kib(long mib) { return (kAddressSanitizer ? 2 : 1) * mib * 1024; }

}  // namespace zelkor::testing
