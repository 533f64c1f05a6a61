/*
 * Tests how AgentWsV3Client turns a TesslyConfig into its WebSocket session URL, and checks the
 * two encoders behind it. A base URL ending in lowercase v3 or v4, once trailing slashes are
 * stripped, gets the query form, with user_id as the last pair. Any other base gets the path form,
 * with user_id appended as one encoded segment. The client must read its shared config each time
 * it builds, not a snapshot.
 */
#include "tessly/agent_ws_v3_client.h"
#include "tessly/session_url.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace zelkor::tessly {
namespace {

// One table row; its name also becomes the gtest case name, so it has to stay a valid identifier.
struct UrlCase {
    const char* name;
    TesslyConfig config;
    std::string expected;
};

// Lets gtest print only the case name in failure output instead of dumping the struct's bytes.
void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.name; }


class SessionUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SessionUrl, IsBuiltFromTheConfigAsItIsNow) {
    const UrlCase& c = GetParam();
    // Each case wraps its own copy of the row's config in a fresh shared pointer.
    AgentWsV3Client client(std::make_shared<TesslyConfig>(c.config));
    EXPECT_EQ(client._build_ws_url(), c.expected);
}

// In the query form, pairs come in the order userToken, thread_id, User_language, user_id; an
// empty thread_id or user_language is dropped, while an empty token or user_id is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionUrl,
    ::testing::Values(
        UrlCase{"v3_query_form_with_every_pair",
                {.base_url = "wss://agent.example/v3", .user_id = "u 1", .user_token = "t/k+=", .thread_id = "th-1",
                 .user_language = "zh-CN"},
                "wss://agent.example/v3?userToken=t%2Fk%2B%3D&thread_id=th-1&User_language=zh-CN&user_id=u+1"},
        UrlCase{"trailing_slashes_removed",
                {.base_url = "ws://127.0.0.1:9/v3//", .user_id = "u", .user_token = "t"},
                "ws://127.0.0.1:9/v3?userToken=t&user_id=u"},
        UrlCase{"v4_takes_the_query_form_too",
                {.base_url = "wss://h/api/v4/", .user_id = "u", .user_token = "t"},
                "wss://h/api/v4?userToken=t&user_id=u"},
        UrlCase{"upper_case_v3_takes_the_path_form",
                {.base_url = "wss://h/V3", .user_id = "u 1", .user_token = "t", .thread_id = "x"},
                "wss://h/V3/u%201?userToken=t&thread_id=x"},
        UrlCase{"other_version_takes_the_path_form",
                {.base_url = "wss://h/v2/", .user_id = "u", .user_token = "t"},
                "wss://h/v2/u?userToken=t"},
        UrlCase{"user_id_is_one_path_segment",
                {.base_url = "ws://h/agent", .user_id = "a/b?c#d%e", .user_token = "t"},
                "ws://h/agent/a%2Fb%3Fc%23d%25e?userToken=t"},
        UrlCase{"empty_thread_and_language_left_out_empty_token_kept",
                {.base_url = "wss://h/v3", .user_id = "", .user_token = "", .thread_id = "", .user_language = ""},
                "wss://h/v3?userToken=&user_id="},
        UrlCase{"form_encoding_of_utf8_and_reserved_bytes",
                {.base_url = "wss://h/v3", .user_id = "é~-._*", .user_token = "a b&c", .thread_id = "日"},
                "wss://h/v3?userToken=a+b%26c&thread_id=%E6%97%A5&user_id=%C3%A9~-._%2A"}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST(SessionUrlEncoding, FormAndPathDifferOnlyInTheSpace) {
    EXPECT_EQ(form_encode("a b+c"), "a+b%2Bc");
    EXPECT_EQ(encode_path_segment("a b+c"), "a%20b%2Bc");
    // The string is built with an explicit length so the leading NUL survives; each of these bytes
    // becomes an uppercase %XX.
    EXPECT_EQ(form_encode(std::string("\x00\x7f\xff", 3)), "%00%7F%FF");
}

TEST(SessionUrlEncoding, ReadsTheSharedConfigAfresh) {
    auto config = std::make_shared<TesslyConfig>(TesslyConfig{.base_url = "wss://h/v3", .user_id = "u", .user_token = "old"});
    AgentWsV3Client client(config);
    // This is changed after construction, so the next build must pick it up.
    config->user_token = "new";
    EXPECT_EQ(client._build_ws_url(), "wss://h/v3?userToken=new&user_id=u");
    EXPECT_EQ(&client.config(), config.get());
}

}  // namespace
}  // namespace zelkor::tessly
