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

#include <cstdlib>
#include <map>
#include <string>

namespace zelkor::testing {

#ifdef ZELKOR_TEST_ASAN
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// What to add to the environment of a program whose peak memory a test measures: under
// AddressSanitizer, a short quarantine (it holds freed blocks back, 256 MiB of them by default, to
// catch late uses), so that the peak is the program's own. Nothing otherwise.
inline std::map<std::string, std::string> peak_memory_environment() {
    if (!kAddressSanitizer) return {};
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : std::string();
    return {{"ASAN_OPTIONS", options + "quarantine_size_mb=16"}};
}

// A bound of `mib` MiB on the peak memory (in KiB, as ZelkorResult reports it) of the program as
// shipped; twice as loose under AddressSanitizer: still far below what an unbounded read costs.
constexpr long peak_memory_bound_kib(long mib) { return (kAddressSanitizer ? 2 : 1) * mib * 1024; }

}  // namespace zelkor::testing
