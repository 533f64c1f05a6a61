#pragma once
// Whether this build is instrumented by a sanitizer, and what that costs beside the program as
// shipped. The whole build (the program and its tests) takes the same compiler flags, so a test
// knows from its own. Every bound a test puts on the program's peak memory, and every wait that
// an instrumented program needs longer, is sized for the shipped program and scaled here.

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

namespace zelkor::testing {

enum class Instrumentation { none, address, thread, memory };

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELKOR_TEST_INSTRUMENTATION address
#elif __has_feature(thread_sanitizer)
#define ZELKOR_TEST_INSTRUMENTATION thread
#elif __has_feature(memory_sanitizer)
#define ZELKOR_TEST_INSTRUMENTATION memory
#endif
#endif
#if !defined(ZELKOR_TEST_INSTRUMENTATION) && defined(__SANITIZE_ADDRESS__)
#define ZELKOR_TEST_INSTRUMENTATION address
#endif
#if !defined(ZELKOR_TEST_INSTRUMENTATION) && defined(__SANITIZE_THREAD__)
#define ZELKOR_TEST_INSTRUMENTATION thread
#endif
#ifndef ZELKOR_TEST_INSTRUMENTATION
#define ZELKOR_TEST_INSTRUMENTATION none
#endif

inline constexpr Instrumentation kInstrumentation = Instrumentation::ZELKOR_TEST_INSTRUMENTATION;
#undef ZELKOR_TEST_INSTRUMENTATION

// Defined where the allocation functions are a sanitizer's runtime's: a test program that replaces
// them to count what it allocates does so only where this is not defined.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELKOR_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZELKOR_SANITIZED_ALLOCATOR 1
#endif
#endif

// How many times the shipped program's peak resident memory an instrumented one may reach: the
// shadow memory of each sanitizer, AddressSanitizer's quarantine, MemorySanitizer's origins.
// ThreadSanitizer measured here at 2.3x to 3x on the bounds of OutsideInputBounds.
inline constexpr long kMemoryFactor = [] {
    switch (kInstrumentation) {
        case Instrumentation::address: return 2L;
        case Instrumentation::thread: return 4L;
        case Instrumentation::memory: return 3L;
        case Instrumentation::none: break;
    }
    return 1L;
}();

// How many times slower an instrumented program runs. ThreadSanitizer measured here at 10x on
// a run that parses 20 MB of JSON (7 s against 0.7 s).
inline constexpr int kSlowdown = [] {
    switch (kInstrumentation) {
        case Instrumentation::address: return 2;
        case Instrumentation::thread: return 10;
        case Instrumentation::memory: return 3;
        case Instrumentation::none: break;
    }
    return 1;
}();

// A bound of `mib` MiB on a peak (or a growth) of resident memory, in KiB as the kernel counts
// it, for this build.
constexpr long memory_bound_kib(long mib) { return mib * 1024 * kMemoryFactor; }

// What to add to the environment of a program whose peak memory a test measures: under
// AddressSanitizer, a short quarantine (it holds freed blocks back, 256 MiB of them by default, to
// catch late uses), so that the peak is the program's own. Nothing otherwise.
inline std::map<std::string, std::string> peak_memory_environment() {
    if (kInstrumentation != Instrumentation::address) return {};
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : std::string();
    return {{"ASAN_OPTIONS", options + "quarantine_size_mb=16"}};
}

// A wait sized for the shipped program, for this build.
template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> scaled_wait(std::chrono::duration<Rep, Period> wait) {
    return wait * kSlowdown;
}

}  // namespace zelkor::testing
