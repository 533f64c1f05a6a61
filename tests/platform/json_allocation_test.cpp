// What the reader allocates, counted by replacing the global allocation functions of this test
// program (a sanitizer's runtime keeps its own: those builds skip the count).

#include "platform/json.h"
#include "support/instrumented_build.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#ifndef ZELKOR_SANITIZED_ALLOCATOR
namespace {

// Bytes requested on this thread while `counting` is on.
thread_local bool counting = false;
thread_local std::size_t requested = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (counting) requested += size;
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#endif

namespace zelkor::platform {
namespace {

#ifndef ZELKOR_SANITIZED_ALLOCATOR
// The bytes allocated while `text` is read.
std::size_t allocated_reading(const std::string& text) {
    requested = 0;
    counting = true;
    const JsonParseResult result = try_parse_json(text);
    counting = false;
    EXPECT_TRUE(result) << result.message;
    return requested;
}
#endif

// A member given twice keeps its last value; the value it replaces is freed without taking any
// memory (the library's destructor would first take a buffer as large as the value's slots, and
// more for each level of nesting), so the reader never holds more than its budget.
TEST(JsonAllocation, AValueReplacedByADuplicateKeyIsFreedWithoutAllocating) {
#ifdef ZELKOR_SANITIZED_ALLOCATOR
    GTEST_SKIP() << "the allocator is the sanitizer's";
#else
    std::string wide = "[";
    for (int i = 0; i < 200'000; ++i) wide += i == 0 ? "0" : ",0";
    // Wide and deep: 200,000 values and 400 levels.
    const std::string value = wide + "," + std::string(400, '[') + std::string(400, ']') + "]";
    // The same text but for one letter: a second member instead of a replaced one.
    const std::size_t replacing = allocated_reading(R"({"a": )" + value + R"(, "a": 1})");
    const std::size_t adding = allocated_reading(R"({"a": )" + value + R"(, "b": 1})");
    EXPECT_LE(replacing, adding);
#endif
}

}  // namespace
}  // namespace zelkor::platform
