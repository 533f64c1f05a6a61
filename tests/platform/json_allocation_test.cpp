// What the reader allocates, counted by replacing the global allocation functions of this test
// program (a sanitizer's runtime keeps its own: those builds skip the count).

#include "platform/json.h"
#include "support/allocation_count.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace zelkor::platform {
namespace {

using testing::count_allocations;
using testing::kAllocationsCounted;

// The bytes allocated while `text` is read.
std::size_t allocated_reading(const std::string& text) {
    JsonParseResult result;
    const std::size_t requested = count_allocations([&] { result = try_parse_json(text); }).requested;
    EXPECT_TRUE(result) << result.message;
    return requested;
}

// A member given twice keeps its last value; the value it replaces is freed without taking any
// memory (the library's destructor would first take a buffer as large as the value's slots, and
// more for each level of nesting), so the reader never holds more than its budget.
TEST(JsonAllocation, AValueReplacedByADuplicateKeyIsFreedWithoutAllocating) {
    if (!kAllocationsCounted) GTEST_SKIP() << "the allocator is the sanitizer's";
    std::string wide = "[";
    for (int i = 0; i < 200'000; ++i) wide += i == 0 ? "0" : ",0";
    // Wide and deep: 200,000 values and 400 levels.
    const std::string value = wide + "," + std::string(400, '[') + std::string(400, ']') + "]";
    // The same text but for one letter: a second member instead of a replaced one.
    const std::size_t replacing = allocated_reading(R"({"a": )" + value + R"(, "a": 1})");
    const std::size_t adding = allocated_reading(R"({"a": )" + value + R"(, "b": 1})");
    EXPECT_LE(replacing, adding);
}

}  // namespace
}  // namespace zelkor::platform
