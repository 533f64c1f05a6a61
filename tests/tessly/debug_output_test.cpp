/*
 * Checks the client's debug output. Token values in JSON frames are cut short at any depth while
 * the frame's own layout is kept. Frames skipped for their size show only the start they kept.
 * Bytes that are not UTF-8 appear in byte-string notation, and every line stays one line with no
 * terminal control in it. The session block lists the configuration without the token, and the
 * client prints raw frames and that block only once the debug flag of its shared config is set.
 */
#include "tessly/agent_ws_v3_client.h"
#include "tessly/debug_output.h"

#include "platform/json.h"

#include "support/hostile_text.h"
#include "tessly_test_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

namespace zelkor::tessly {
namespace {

// One masking case: its name, which becomes the test's suffix, the frame as received, and the text
// expected once token values are masked.
struct MaskCase {
    const char* name;
    std::string frame;
    std::string shown;
};

// Lets gtest print a failing case by its name instead of by its bytes.
void PrintTo(const MaskCase& c, std::ostream* out) { *out << c.name; }


class DebugMaskValues : public ::testing::TestWithParam<MaskCase> {};

TEST_P(DebugMaskValues, MasksTokenValuesOnly) { EXPECT_EQ(mask_token_values(GetParam().frame), GetParam().shown); }

// Each string value of a token key keeps its first eight characters and then gains an ellipsis, so
// "abcdefghijkl" becomes "abcdefgh…", and "A" becomes "A…". The empty value stays empty.
// Characters are counted, not bytes, as the ten CJK characters show. Non-string values, look-alike
// strings, non-objects and non-JSON are left as they came.
INSTANTIATE_TEST_SUITE_P(
    Cases, DebugMaskValues,
    ::testing::Values(
        MaskCase{"every_token_key_at_any_depth",
                 R"({"type": "query", "config": {"user_token": "abcdefghijkl", "x": [{"defaultToken": "0123456789"}]}, )"
                 R"("accessToken": "A", "refreshToken": "rrrrrrrrrrrr", "user_token": "一二三四五六七八九十", "defaultToken": ""})",
                 R"({"type": "query", "config": {"user_token": "abcdefgh…", "x": [{"defaultToken": "01234567…"}]}, )"
                 R"("accessToken": "A…", "refreshToken": "rrrrrrrr…", "user_token": "一二三四五六七八…", "defaultToken": ""})"},
        MaskCase{"layout_of_a_received_frame_kept",
                 "{\"user_token\":\"abcdefghijkl\" ,\n \"n\":1}",
                 "{\"user_token\":\"abcdefgh…\" ,\n \"n\":1}"},
        MaskCase{"escaped_key_and_value_are_read_as_json",
                 R"({"user\u005ftoken": "\u00e9bcdefghij\"k"})",
                 R"({"user\u005ftoken": "ébcdefgh…"})"},
        MaskCase{"non_text_values_and_look_alike_values_untouched",
                 R"({"refreshToken": 12345678901, "accessToken": null, "a": "user_token", "b": ["accessToken", "x"]})",
                 R"({"refreshToken": 12345678901, "accessToken": null, "a": "user_token", "b": ["accessToken", "x"]})"},
        MaskCase{"not_an_object", R"(["user_token", "abcdefghijkl"])", R"(["user_token", "abcdefghijkl"])"},
        MaskCase{"not_json", R"(user_token: "abcdefghijkl")", R"(user_token: "abcdefghijkl")"}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

// Frames the JSON reader rejects must still have their token masked, so masking cannot rest on a
// whole parse succeeding.
TEST(DebugMasking, AnObjectPastTheDepthCapCostBudgetOrNumberRangeIsStillMasked) {
    // Some 120 MiB once read.
    std::string many = "[";
    for (std::size_t i = 0; i < 2'000'000; ++i) many += "[],";
    // Swaps the trailing comma for the closing bracket.
    many.back() = ']';
    const std::string past_caps[] = {
        std::string(600, '[') + std::string(600, ']'),
        many,
        "1" + std::string(400, '0'),  // a number too large to read
    };
    for (const std::string& value : past_caps) {
        const std::string frame = R"({"user_token": "abcdefghijkl", "big": )" + value + "}";
        // Guards the case itself: the frame really is past what try_parse_json accepts, and the
        // value's size names which case failed.
        ASSERT_FALSE(platform::try_parse_json(frame)) << value.size();
        const std::string shown = mask_token_values(frame);
        EXPECT_EQ(shown.find("abcdefghijkl"), std::string::npos) << value.size();
        EXPECT_NE(shown.find(R"("user_token": "abcdefgh…")"), std::string::npos) << value.size();
    }
}

// A message skipped for its size shows the start it kept: a token value that start cuts short is
// left out with all that follows, so no part of a token shows.
TEST(DebugSkippedFrame, ShowsTheStartKeptMaskedAndTheSize) {
    const struct {
        const char* name;
        std::string first_bytes;
        std::string shown;
    } cases[] = {
        {"a token value whole", R"({"type": "x", "accessToken": "abcdefghijkl", "content": "aaa)",
         R"({"type": "x", "accessToken": "abcdefgh…", "content": "aaa)"},
        {"a token value cut short", R"({"type": "x", "accessToken": "abcdefghij)", R"({"type": "x", "accessToken":)"},
        {"a token value cut inside an escape", R"({"user_token": "abc\u00)", R"({"user_token":)"},
        {"a key cut short", R"({"type": "x", "accessTo)", R"({"type": "x", "accessTo)"},
        {"not JSON", R"(accessToken: "abcdefghij)", R"(accessToken: "abcdefghij)"},
    };
    for (const auto& c : cases) {
        // The line is the kept start, masked, then " ... (", the given note and ")". When the
        // start ends inside a token value, the line stops after that key's colon. A key cut short,
        // or text that is not JSON, is shown as it is.
        EXPECT_EQ(skipped_frame_line(c.first_bytes, "41943040 bytes, past the message limit: skipped"),
                  "[DEBUG][RECV] " + c.shown + " ... (41943040 bytes, past the message limit: skipped)\n")
            << c.name;
    }
}

TEST(DebugByteString, FollowsTheByteStringNotation) {
    // The length of 9 keeps the NUL byte. Printable ASCII stays as it is, a backslash is doubled,
    // tab, newline and carriage return get their letters, and any other byte becomes \xNN.
    EXPECT_EQ(byte_string_notation(std::string("\xff\x00" "a\t\n\r\\~\x7f", 9)), R"(b'\xff\x00a\t\n\r\\~\x7f')");
    // The quotes are double when the bytes hold a single quote but no double quote; otherwise they
    // are single, and a single quote inside is escaped.
    EXPECT_EQ(byte_string_notation("\xfe'"), R"(b"\xfe'")");
    EXPECT_EQ(byte_string_notation("\xfe'\""), R"(b'\xfe\'"')");
    EXPECT_EQ(byte_string_notation("\xfe\""), R"(b'\xfe"')");
}

TEST(DebugFrameLine, ShowsTextBinaryAndUndecodableBytes) {
    EXPECT_EQ(frame_line("RECV", R"({"type": "x"})", FrameKind::text), "[DEBUG][RECV] {\"type\": \"x\"}\n");
    // A binary frame that decodes as UTF-8 shows as text; "\xc3(" is not valid UTF-8, so it falls
    // back to byte-string notation.
    EXPECT_EQ(frame_line("RECV", "héllo", FrameKind::binary), "[DEBUG][RECV] héllo\n");
    EXPECT_EQ(frame_line("RECV", "\xc3(", FrameKind::binary), "[DEBUG][RECV] b'\\xc3('\n");
    // A terminal escape sequence from the server never reaches the terminal.
    EXPECT_EQ(frame_line("RECV", "a\x1b[2Jb", FrameKind::text), "[DEBUG][RECV] a[2Jb\n");
}

// One frame, one line: line breaks and tabs from the server become spaces.
TEST(DebugFrameLine, AFrameIsOneLineWhateverItHolds) {
    // Each newline and tab becomes a space, so server text that imitates another debug line stays
    // on this one.
    EXPECT_EQ(frame_line("RECV", "{\"a\":\n1}\n[DEBUG][SEND] x\tend", FrameKind::text),
              "[DEBUG][RECV] {\"a\": 1} [DEBUG][SEND] x end\n");
    // A CR LF pair becomes one space, not two.
    EXPECT_EQ(frame_line("RECV", "a\r\nb", FrameKind::binary), "[DEBUG][RECV] a b\n");
}

// Values from the user service, a metadata message or the environment, through every debug line.
TEST(DebugOutput, HostileValuesNeverReachTheTerminal) {
    for (const auto& value : zelkor::testing::hostile_values()) {
        SCOPED_TRACE(value.name);
        const std::string frame = frame_line("RECV", R"({"thread_id": ")" + value.text + "\"}", FrameKind::text);
        EXPECT_EQ(zelkor::testing::find_terminal_control(frame), std::string::npos) << frame;
        // The user_id carries a newline and a forged field in an attempt to add a line to the
        // block.
        const TesslyConfig config{.base_url = "wss://h/" + value.text,
                                  .user_id = value.text + "\n  user_id: forged",
                                  .user_token = "t",
                                  .thread_id = value.text,
                                  .user_language = value.text};
        const std::string block = session_block(config);
        EXPECT_EQ(zelkor::testing::find_terminal_control(block), std::string::npos) << block;
        // The header and five fields give six lines, and hostile text must not add one.
        EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 6) << block;
    }
}

TEST(DebugSessionBlock, PrintsNoneTrueFalseAndNeverTheToken) {
    const TesslyConfig config{.base_url = "wss://h/v3", .user_id = "u1", .user_token = "secret-token"};
    // With no thread_id or language set, both print None, and the flag prints False; the token
    // never appears.
    EXPECT_EQ(session_block(config),
              "[DEBUG][SESSION]\n  endpoint: wss://h/v3\n  user_id: u1\n  session_id: None\n  language: None\n"
              "  explicit_thread_id: False\n");
    // An empty thread_id prints as an empty session_id, not None, so None marks only a value that
    // is absent; the endpoint is printed exactly as given, trailing slash included.
    const TesslyConfig chosen{.base_url = "wss://h/v3/",
                              .user_id = "u1",
                              .user_token = "secret-token",
                              .thread_id = "",
                              .explicit_thread_id = true,
                              .user_language = "zh"};
    EXPECT_EQ(session_block(chosen),
              "[DEBUG][SESSION]\n  endpoint: wss://h/v3/\n  user_id: u1\n  session_id: \n  language: zh\n"
              "  explicit_thread_id: True\n");
}

TEST(DebugPrint, PrintsOnlyWhileDebugIsOn) {
    auto config = std::make_shared<TesslyConfig>(TesslyConfig{.base_url = "wss://h/v3", .user_id = "u", .user_token = "t"});
    // The client shares the config, so setting debug later changes what this same client prints.
    AgentWsV3Client client(config);
    test::CapturedOutput output;
    client._debug_print_raw("SEND", R"({"type": "interrupt"})");
    client._debug_print_session_block();
    // With debug off, neither the raw frame nor the session block writes anything.
    EXPECT_EQ(output.text(), "");
    config->debug = true;
    client._debug_print_raw("SEND", R"({"type": "interrupt"})");
    // Only the frame printed after debug was turned on shows.
    EXPECT_EQ(output.text(), "[DEBUG][SEND] {\"type\": \"interrupt\"}\n");
}

}  // namespace
}  // namespace zelkor::tessly
