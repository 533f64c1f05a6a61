#include "platform/token_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor::platform {
namespace {

TEST(TokenMask, ShortensToEightCodePoints) {
    EXPECT_EQ(shorten_token("abcdefghijkl"), "abcdefgh\u2026");
    EXPECT_EQ(shorten_token("abc"), "abc\u2026");
    // Characters, not bytes: a multi-byte character is never cut in half.
    EXPECT_EQ(shorten_token("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026");
}

TEST(TokenMask, MasksNonEmptyTextsUnderTheKeysAtAnyDepth) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"accessToken": "abcdefghij", "other": "abcdefghij"})", R"({"accessToken": "abcdefgh…", "other": "abcdefghij"})"},
        {R"({"data": {"refreshToken": "0123456789"}})", R"({"data": {"refreshToken": "01234567…"}})"},
        {R"([{"x": [{"accessToken": "tok"}]}])", R"([{"x": [{"accessToken": "tok…"}]}])"},
        // Empty texts and other kinds stay as they are.
        {R"({"accessToken": "", "refreshToken": 12345678901, "k": {"accessToken": null}})",
         R"({"accessToken": "", "refreshToken": 12345678901, "k": {"accessToken": null}})"},
        // A key whose value is a map is searched inside.
        {R"({"accessToken": {"accessToken": "abcdefghij"}})", R"({"accessToken": {"accessToken": "abcdefgh…"}})"},
        {R"("accessToken")", R"("accessToken")"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        const Json value = parse_json(input);
        const Json masked = mask_token_values(value, {"accessToken", "refreshToken"});
        EXPECT_EQ(write_json(masked, {.non_ascii = NonAscii::utf8}), expected);
        EXPECT_EQ(value, parse_json(input));  // the original is untouched
    }
}

}  // namespace
}  // namespace zelkor::platform
