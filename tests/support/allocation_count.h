#pragma once
// What code allocates while it runs: the bytes it requests and the most it holds at once, on the
// calling thread. Include this header in one file of a test program only: it replaces the
// program's global allocation functions. A sanitizer's runtime keeps its own, so those builds
// count nothing (kAllocationsCounted is false there; tests skip what they would assert).

#include "support/instrumented_build.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zelkor::testing {

#ifdef ZELKOR_SANITIZED_ALLOCATOR
inline constexpr bool kAllocationsCounted = false;
#else
inline constexpr bool kAllocationsCounted = true;
#endif

struct AllocationCount {
    std::size_t requested = 0;  // bytes asked for, in all
    std::size_t peak = 0;       // the most held at once beyond what was held when the count began
};

namespace allocation_detail {
inline thread_local bool counting = false;
inline thread_local AllocationCount count;
inline thread_local std::size_t held = 0;
}  // namespace allocation_detail

// Runs `body`, counting what it allocates on this thread. A block allocated before and freed while
// it runs counts as nothing held.
template <class Body>
AllocationCount count_allocations(Body&& body) {
    namespace d = allocation_detail;
    d::count = {};
    d::held = 0;
    d::counting = true;
    try {
        body();
    } catch (...) {
        d::counting = false;
        throw;
    }
    d::counting = false;
    return d::count;
}

}  // namespace zelkor::testing

#ifndef ZELKOR_SANITIZED_ALLOCATOR
void* operator new(std::size_t size) {
    namespace d = zelkor::testing::allocation_detail;
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    if (d::counting) {
        d::count.requested += size;
        d::held += malloc_usable_size(block);
        d::count.peak = std::max(d::count.peak, d::held);
    }
    return block;
}
void operator delete(void* block) noexcept {
    namespace d = zelkor::testing::allocation_detail;
    if (d::counting && block != nullptr) d::held -= std::min(d::held, malloc_usable_size(block));
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
#endif
