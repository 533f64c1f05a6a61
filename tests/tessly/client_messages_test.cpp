/*
 * Checks that each client message builder, passed through encode_message, yields an exact wire
 * string: key order, a space after each colon and comma, UTF-8 text left raw and only the escapes
 * JSON requires. Each parameterized case pairs a builder lambda with its expected text, and the
 * lambda runs inside the test, so every case builds its own Json. Two more tests pin the length of
 * the interrupt and terminate messages and check that build_answer_message throws
 * std::invalid_argument on fields of the wrong kind.
 */
#include "tessly/client_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <ostream>
#include <string>

namespace zelkor::tessly {
namespace {

using platform::Json;

// The empty description stays in the encoded attachment, unlike empty top-level texts, which are
// dropped (see the empty_texts case).
Json attachment_entry() {
    Json entry = Json::object();
    entry["file_path"] = "uploads/a.png";
    entry["type"] = "image/png";
    entry["description"] = "";
    return entry;
}

// name also becomes the test's name through the generator passed as the last argument of
// INSTANTIATE_TEST_SUITE_P.
struct MessageCase {
    const char* name;
    std::function<Json()> build;
    std::string wire;
};

// GoogleTest calls this to print a parameter in failure messages, so a failing case shows its name
// instead of raw bytes.
void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }


class ClientMessages : public ::testing::TestWithParam<MessageCase> {};

// An exact string comparison, so any change of key order, spacing or escaping fails the case.
TEST_P(ClientMessages, HaveTheirExactWireForm) {
    EXPECT_EQ(encode_message(GetParam().build()), GetParam().wire);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientMessages,
    ::testing::Values(
        MessageCase{"query_alone",
                    [] { return build_query_message("hi", "u1", {}); },
                    R"({"type": "query", "query": "hi", "user_id": "u1", "attachments": []})"},
        MessageCase{"query_with_every_option",
                    [] {
                        // Config keys appear in the wire text in the order they are set here:
                        // user_token, then thread_source.
                        Json config = Json::object();
                        config["user_token"] = "tok";
                        config["thread_source"] = "cli";
                        const QueryOptions options{.attachments = std::vector<Json>{attachment_entry()},
                                                   .scenario = "code",
                                                   .config = config,
                                                   .system_prompt = "be brief",
                                                   .language = "en"};
                        // An empty query is still sent, as "query": "".
                        return build_query_message("", "u1", options);
                    },
                    R"({"type": "query", "query": "", "user_id": "u1", "attachments": [{"file_path": "uploads/a.png", )"
                    R"("type": "image/png", "description": ""}], "scenario": "code", "config": {"user_token": "tok", )"
                    R"("thread_source": "cli"}, "system_prompt": "be brief", "language": "en"})"},
        MessageCase{"empty_texts_add_nothing_an_empty_config_is_sent",
                    [] {
                        // Empty scenario, system_prompt and language are left out of the message,
                        // but an empty config object is sent as {}.
                        const QueryOptions options{.attachments = std::vector<Json>{},
                                                   .scenario = "",
                                                   .config = Json::object(),
                                                   .system_prompt = "",
                                                   .language = ""};
                        return build_query_message("q", "u", options);
                    },
                    R"({"type": "query", "query": "q", "user_id": "u", "attachments": [], "config": {}})"},
        MessageCase{"non_ascii_as_utf8_only_required_escapes",
                    [] { return build_query_message("你好 😀 \"q\" \\ \n\t\x01/", "ü", {}); },
                    "{\"type\": \"query\", \"query\": \"你好 😀 \\\"q\\\" \\\\ \\n\\t\\u0001/\", \"user_id\": \"ü\", "
                    "\"attachments\": []}"},
        MessageCase{"answer_with_the_default_type",
                    [] {
                        // Non-ASCII keys and values stay raw UTF-8, and without as_type the
                        // message's type is "ask_message".
                        Json answers = Json::object();
                        answers["Which file?"] = "a.txt";
                        answers["语言"] = "中文";
                        return build_answer_message({.message_id = "m-1", .answers = answers});
                    },
                    R"({"type": "ask_message", "message_id": "m-1", "answers": {"Which file?": "a.txt", "语言": "中文"}})"},
        MessageCase{"answer_with_its_own_type",
                    [] { return build_answer_message({.message_id = "m", .answers = Json::object(), .as_type = "x"}); },
                    R"({"type": "x", "message_id": "m", "answers": {}})"},
        MessageCase{"interrupt", [] { return build_interrupt_message(); }, R"({"type": "interrupt"})"},
        MessageCase{"terminate", [] { return build_terminate_message(); }, R"({"type": "terminate"})"}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// {"type": "interrupt"} is 1 + 6 + 1 + 1 + 11 + 1 = 21 characters, and "terminate" has the same
// length as "interrupt".
TEST(ClientMessagesSize, InterruptAndTerminateAre21Characters) {
    EXPECT_EQ(encode_message(build_interrupt_message()).size(), 21U);
    EXPECT_EQ(encode_message(build_terminate_message()).size(), 21U);
}

// A numeric message_id, an array of answers and a numeric answer value must each throw
// std::invalid_argument.
TEST(ClientMessagesAnswer, RefusesValuesOfAnotherKind) {
    Json text_answers = Json::object();
    text_answers["q"] = "a";
    Json number_answers = Json::object();
    number_answers["q"] = 1;
    const AnswerOptions cases[] = {
        {.message_id = 7, .answers = text_answers},
        {.message_id = "m", .answers = Json::array({"a"})},
        {.message_id = "m", .answers = number_answers},
    };
    for (const AnswerOptions& options : cases) {
        // Streaming the options into the failure message shows which case did not throw.
        EXPECT_THROW(build_answer_message(options), std::invalid_argument) << options.message_id << options.answers;
    }
}

}  // namespace
}  // namespace zelkor::tessly
