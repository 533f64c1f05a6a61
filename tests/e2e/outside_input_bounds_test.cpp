// The real program against outside input far bigger or stranger than it should be: a huge saved
// login, frames whose parsed form would dwarf their bytes or that hide bytes after a NUL, a file
// API that never ends its answer, a huge `.env`. Each run ends as it should and its memory stays
// small.

#include "support/fake_account_service.h"
#include "support/fake_agent_server.h"
#include "support/fake_http_service.h"
#include "support/instrumented_build.h"
#include "support/json_texts.h"
#include "support/temp_home.h"
#include "support/zelkor_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace zelkor::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Actions;
using testing::FakeAgentServer;
using testing::FakeHttpService;
using testing::Json;
using testing::memory_bound_kib;
using testing::Script;
using testing::run_zelkor;
using testing::ZelkorOptions;
using testing::ZelkorResult;

constexpr const char* kToken = "tok-1";
constexpr const char* kUserId = "user-1";
constexpr long kMiB = 1024;  // in KiB, the unit of peak_memory_kib

Json agent_text(std::string_view text) { return Json{{"type", "agent_message"}, {"content", text}}; }
Json metadata(std::string_view thread_id) {
    return Json{{"type", "metadata"}, {"thread_id", thread_id}, {"is_new", true}};
}

class OutsideInputBounds : public ::testing::Test {
protected:
    OutsideInputBounds() { testing::serve_user_service(http_, {.tokens = {{kToken, kUserId}}}); }

    // A one-shot run of "hi" with plain output and the fakes as its services; `token` false
    // leaves the login to the saved one.
    ZelkorOptions options(std::vector<std::string> extra, bool token = true) const {
        std::vector<std::string> args{"--user-id", kUserId, "--plain-output", "--query", "hi"};
        if (token) args.insert(args.end(), {"--token", kToken});
        args.insert(args.end(), extra.begin(), extra.end());
        ZelkorOptions run = testing::against_fakes(server_, http_, home_, std::move(args));
        run.environment.merge(testing::peak_memory_environment());
        return run;
    }

    // A run against a server of its own that answers the query with `reply`. A turn whose end
    // were not acted on would wait out the run's time-out, and say so.
    ZelkorResult run_answered_with(const Actions& reply) const {
        FakeAgentServer server;
        server.default_script(Script{}.on("query", reply));
        ZelkorOptions run = options({"--timeout", "25"});
        run.args[1] = server.url("/v3");
        return run_zelkor(run);
    }

    testing::TempHome home_;
    FakeHttpService http_;
    FakeAgentServer server_;
};

// A 2 GiB token file (sparse: it costs no disk) is refused by its size, as a damaged one is.
TEST_F(OutsideInputBounds, AHugeSavedLoginIsAMissingLogin) {
    fs::create_directories(home_.zelkor_dir());
    const fs::path auth = home_.zelkor_dir() / "auth.json";
    std::ofstream(auth) << R"({"accessToken": ")" << kToken << R"("})";
    ASSERT_EQ(::truncate(auth.c_str(), off_t{2} << 30), 0) << std::strerror(errno);

    const ZelkorResult result = run_zelkor(options({}, /*token=*/false));

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("Missing auth token."));
    EXPECT_TRUE(server_.frames().empty());
    EXPECT_LT(result.peak_memory_kib, memory_bound_kib(64));
}

std::string zeros(std::size_t count) {
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
    return text;
}

// The line a message gets whose member `member` was not read for its cost.
std::string unread_line(std::string_view type, std::string_view member, std::string_view size) {
    return "A message of type " + std::string(type) + " was not read whole: its member " + std::string(member) + " (" +
           std::string(size) + ") would take more memory than one message may.";
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A frame that is not wholly one JSON object is no message, whatever its start says. A message
// that is valid JSON but cannot be read whole (a member too costly, too deep, or holding a number
// too large) still does what its type says: a turn's end ends the run at once, a question is
// answered, a binding binds, text is shown; what was left out is named in one line, and only a
// message that lost what it had to show makes the run fail.
TEST_F(OutsideInputBounds, AMessageThatCannotBeReadWholeStillDoesWhatItsTypeSays) {
    const std::string shown = R"({"type": "agent_message", "content": "HIDDEN"})";
    // Just under the frame size limit; read whole, it would take some 250 MB.
    const std::string arrays = testing::empty_arrays(5'000'000);
    // 6 MB that would take some 120 MiB once read.
    const std::string costly = testing::empty_arrays(2'000'000);
    // Past 4 million values the list's next buffer alone would take 128 MiB.
    const std::string numbers = "[" + zeros(5'000'000) + "]";
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    const std::string long_number = "1" + std::string(400, '0');
    const Json question{{"type", "ask_message"},
                        {"message_id", "ask-1"},
                        {"questions", Json::array({Json{{"question", "Go on?"}, {"options", Json::array({Json{{"label", "Yes"}}})}}})}};
    const std::string ask = question.dump();
    const struct {
        const char* name;
        Actions reply;
        int status;
        std::vector<std::string> shown;
        std::string line;  // the one line naming what was not read; empty: none
    } cases[] = {
        {"NUL and garbage after the object",
         Actions{}.send(metadata("thread-1")).send_text(shown + '\0' + "{{{").send(agent_text("Done.")).send(Json{{"type", "complete"}}),
         0, {"Done."}, ""},
        {"15 MB of nested empty arrays beside the text",
         Actions{}.send(metadata("thread-1")).send_text(R"({"type": "agent_message", "content": "Shown.", "pad": )" + arrays + "}")
             .send(Json{{"type", "complete"}}),
         0, {"Shown."}, unread_line("agent_message", "pad", "14.3 MiB")},
        {"10 MB of zeros beside the text",
         Actions{}.send(metadata("thread-1")).send_text(R"({"type": "agent_message", "content": "Shown.", "pad": )" + numbers + "}")
             .send(Json{{"type", "complete"}}),
         0, {"Shown."}, unread_line("agent_message", "pad", "9.5 MiB")},
        {"a turn's end with a costly summary",
         Actions{}.send(metadata("thread-1")).send(agent_text("Done.")).send_text(R"({"type": "complete", "summary": )" + costly + "}"),
         0, {"Done."}, unread_line("complete", "summary", "5.7 MiB")},
        {"a question with a costly preview",
         Actions{}.send(metadata("thread-1")).send_text(ask.substr(0, ask.size() - 1) + R"(, "preview": )" + costly + "}")
             .wait_for("ask_message").send(agent_text("Answered.")).send(Json{{"type", "complete"}}),
         0, {"Answered."}, unread_line("ask_message", "preview", "5.7 MiB")},
        {"a binding with a costly member",
         Actions{}.send_text(R"({"type": "metadata", "thread_id": "thread-costly", "extra": )" + costly + "}")
             .send(agent_text("Done.")).send(Json{{"type", "complete"}}),
         0, {"Done.", "thread_id=thread-costly"}, unread_line("metadata", "extra", "5.7 MiB")},
        {"text with a member nested 600 deep",
         Actions{}.send(metadata("thread-1")).send_text(R"({"type": "agent_message", "content": "Shown.", "deep": )" + deep + "}")
             .send(Json{{"type", "complete"}}),
         0, {"Shown."},
         // A member by its whole text: its key, its value and the separator after it.
         "A message of type agent_message was not read whole: its member deep (1208 bytes) is nested deeper than 512 levels."},
        {"text with a 401-digit number",
         Actions{}.send(metadata("thread-1")).send_text(R"({"type": "agent_message", "n": )" + long_number + R"(, "content": "Shown."})")
             .send(Json{{"type", "complete"}}),
         0, {"Shown."},
         "A message of type agent_message was not read whole: its member n (408 bytes) holds a number too large to read."},
        {"text that lost text of its own",
         Actions{}.send(metadata("thread-1")).send_text(R"({"type": "agent_message", "content": "Shown.", "text": )" + costly + "}")
             .send(Json{{"type", "complete"}}),
         1, {"Shown."}, unread_line("agent_message", "text", "5.7 MiB")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ZelkorResult result = run_answered_with(c.reply);

        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        for (const std::string& text : c.shown) EXPECT_THAT(result.out, HasSubstr(text));
        EXPECT_THAT(result.out, Not(HasSubstr("HIDDEN")));
        EXPECT_THAT(result.out, Not(HasSubstr("complete received")));
        EXPECT_EQ(count_of(result.out, "was not read"), c.line.empty() ? 0U : 1U) << result.out;
        if (!c.line.empty()) {
            EXPECT_THAT(result.out, HasSubstr(c.line + "\n"));
        }
        EXPECT_LT(result.peak_memory_kib, memory_bound_kib(160));
        std::cout << "[ MEASURED ] " << c.name << ": peak " << result.peak_memory_kib / kMiB << " MiB\n";
    }
}

// `count` members "k0": value, "k1": value, ... of one object, after a comma.
std::string numbered_members(std::size_t count, std::string_view value) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += ",\"k" + std::to_string(i) + "\": " + std::string(value);
    return text;
}

// The members the client uses are read first, by name, however many others a message holds and
// however little each of them is: a turn's end still ends the turn, an answer is shown (also from
// under its payload), a binding binds. Some 400,000 members of small nested lists (8 MB) cost more
// than a message may once read; each one's text is shorter than the type's, which a read smallest
// first would come to last. Whatever was left out is told in one short line, and costs the run
// little.
TEST_F(OutsideInputBounds, TheMembersTheClientUsesAreReadWhateverTheNumberOfOthers) {
    const std::string many = numbered_members(400'000, "[[[[]]]]");
    const std::string many_shorter = numbered_members(500'000, "[[[]]]");
    const struct {
        const char* name;
        Actions reply;
        std::vector<std::string> shown;
    } cases[] = {
        {"a turn's end", Actions{}.send(metadata("thread-1")).send(agent_text("Done.")).send_text(R"({"type": "complete")" + many + "}"),
         {"Done."}},
        {"an answer",
         Actions{}.send(metadata("thread-1")).send_text(R"({"type": "agent_message", "content": "Shown.")" + many_shorter + "}")
             .send(Json{{"type", "complete"}}),
         {"Shown."}},
        {"an answer under its payload",
         Actions{}.send(metadata("thread-1"))
             .send_text(R"({"type": "agent_message", "payload": {"content": "Shown.")" + many_shorter + "}}")
             .send(Json{{"type", "complete"}}),
         {"Shown.\n"}},
        {"a binding",
         Actions{}.send_text(R"({"type": "metadata", "thread_id": "thread-many")" + many + "}")
             .send(agent_text("Done.")).send(Json{{"type", "complete"}}),
         {"Done.", "thread_id=thread-many"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ZelkorResult result = run_answered_with(c.reply);

        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0) << result.out.substr(0, 2000) << result.err;
        for (const std::string& text : c.shown) EXPECT_THAT(result.out, HasSubstr(text));
        EXPECT_THAT(result.out, Not(HasSubstr("agent_message: {")));
        EXPECT_THAT(result.out, Not(HasSubstr("type null")));
        // The line names a few members and counts the rest.
        EXPECT_LE(count_of(result.out, "was not read"), 1U);
        EXPECT_LT(result.out.size(), 1000U) << result.out.substr(0, 2000);
        EXPECT_LT(result.peak_memory_kib, memory_bound_kib(160));
        std::cout << "[ MEASURED ] " << c.name << " beside many small members: peak " << result.peak_memory_kib / kMiB << " MiB\n";
    }
}

// A message past the 16 MiB message limit is skipped as it arrives, named in one line, and the
// rest of the turn is shown on the same connection; the answer is incomplete, so the run fails.
TEST_F(OutsideInputBounds, AMessagePastTheLimitIsSkippedAndTheTurnGoesOn) {
    const std::string oversize =
        R"({"type": "agent_message", "content": ")" + std::string(std::size_t{40} << 20, 'x') + "\"}";
    server_.default_script(Script{}.on(
        "query", Actions{}.send(metadata("thread-1")).send_text(oversize).send(agent_text("The rest.")).send(Json{{"type", "complete"}})));
    const ZelkorResult result = run_zelkor(options({}));

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("A message of type agent_message (40 MiB) was skipped: it is larger than the 16 MiB "
                                      "message limit.\nThe rest.\n"));
    EXPECT_THAT(result.out, Not(HasSubstr("xxxx")));
    EXPECT_THAT(result.out, Not(HasSubstr("Reconnecting")));
    EXPECT_EQ(server_.connection_count(), 1U);
    EXPECT_LT(result.peak_memory_kib, memory_bound_kib(96));
    std::cout << "[ MEASURED ] a 40 MiB message skipped: peak " << result.peak_memory_kib / kMiB << " MiB\n";
}

// How a case's own server serves its run.
struct Serving {
    bool tls = false;   // wss, its authority trusted by the run
    bool deaf = false;  // it reads nothing after the query
};

// Cases the main and the legacy runner meet alike: the parameter names the runner.
class EitherRunner : public OutsideInputBounds, public ::testing::WithParamInterface<const char*> {
protected:
    ZelkorOptions runner_options(std::vector<std::string> extra) const {
        ZelkorOptions run = options(std::move(extra));
        if (std::string_view(GetParam()) == "legacy") run.program = ZELKOR_LEGACY_BINARY;
        return run;
    }

    struct Served {
        ZelkorResult result;
        std::vector<std::string> frame_types;  // what the service received
    };
    // A run (its time-out past what any case takes) whose query a server of its own answers with
    // `reply`: one server for each case of a table.
    Served run_served(Actions reply, Serving serving = {}) const {
        FakeAgentServer server(FakeAgentServer::Options{.tls = serving.tls});
        Script script;
        if (serving.deaf) script.stop_reading_after("query");
        server.default_script(script.on("query", std::move(reply)));
        ZelkorOptions run = runner_options({"--timeout", "600"});
        run.args[1] = server.url("/v3");
        if (serving.tls) run.environment["SSL_CERT_FILE"] = server.ca_file().string();
        Served served{run_zelkor(run), {}};
        served.frame_types = server.frame_types();
        return served;
    }
};

class SkippedMessages : public EitherRunner {};

// A turn's end past the message limit still ends the turn (the run does not wait for its time-out,
// here past the bound the test lets a run take); the answer lost its end, so the run fails.
TEST_P(SkippedMessages, ASkippedEndOfTurnEndsTheTurnAndFailsTheRun) {
    const std::string oversize = R"({"type": "complete", "summary": ")" + std::string(std::size_t{17} << 20, 's') + "\"}";
    server_.default_script(
        Script{}.on("query", Actions{}.send(metadata("thread-1")).send(agent_text("The answer.")).send_text(oversize)));

    const ZelkorResult result = run_zelkor(runner_options({"--timeout", "600"}));

    EXPECT_FALSE(result.timed_out) << result.out;
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("The answer.\nA message of type complete (17 MiB) was skipped: it is larger than the "
                                      "16 MiB message limit.\n"));
    EXPECT_THAT(server_.frame_types(), ::testing::ElementsAre("query", "terminate"));
}

// A message that never ends is not read until the time-out: past the bound of a skipped message
// the connection is ended, named in one line, and the run fails (its answer lost that message).
TEST_P(SkippedMessages, AMessageWithoutEndEndsTheConnectionAndFailsTheRun) {
    server_.default_script(Script{}.on("query", Actions{}
                                                    .send(metadata("thread-1"))
                                                    .send(agent_text("The answer."))
                                                    .send_endless(R"({"type": "agent_message", "content": ")")));

    const ZelkorResult result = run_zelkor(runner_options({"--timeout", "600"}));

    EXPECT_FALSE(result.timed_out) << result.out;
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("The answer.\nA message of type agent_message went on without an end: 268435457 bytes "
                                      "of it came in 4097 frames (3840 of them past the 16 MiB message limit); one message may bring "
                                      "256 MiB at most. It was skipped and the connection ended.\n"));
    EXPECT_LT(result.peak_memory_kib, memory_bound_kib(96));
}

// The run times out while the server sends a message without end and reads nothing more: the
// exit follows the time-out without waiting for that message to end.
TEST_P(SkippedMessages, TheExitFollowsATimeOutWhileAMessageNeverEnds) {
    server_.default_script(Script{}.stop_reading_after("query").on(
        "query", Actions{}.send(metadata("thread-1")).send_endless(R"({"type": "agent_message", "content": ")", 64 * 1024,
                                                                   std::chrono::milliseconds(1))));

    testing::ZelkorProcess run(runner_options({"--timeout", "2"}));
    ASSERT_TRUE(run.wait_for_output("Timed out waiting for complete (2s)", std::chrono::seconds(20))) << run.output_so_far();
    const auto timed_out_at = std::chrono::steady_clock::now();
    const ZelkorResult result = run.wait();
    const auto exit_took = std::chrono::steady_clock::now() - timed_out_at;

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    // Waiting for the server's answer to the close takes up to 10 s when it is between messages.
    EXPECT_LT(exit_took, std::chrono::seconds(5));
}

// A skipped turn's end whose type comes late (keys in sorted order, or after a member of tens of
// kilobytes), or an idle turn state, is found all the same: the turn ends and the line names its type.
TEST_P(SkippedMessages, ASkippedEndOfTurnWhoseTypeComesLateEndsTheTurn) {
    const std::string filler(std::size_t{17} << 20, 's');
    const struct {
        const char* name;
        std::string message;
        const char* line;
    } cases[] = {
        {"keys in sorted order", R"({"summary": ")" + filler + R"(", "type": "complete"})",
         "A message of type complete (17 MiB) was skipped: it is larger than the 16 MiB message limit.\n"},
        {"after a member of 70 KB", R"({"notes": ")" + std::string(70'000, 'n') + R"(", "type": "terminated", "rest": ")" +
                                        std::string((std::size_t{17} << 20) - 70'100, 's') + "\"}",
         "A message of type terminated (17 MiB) was skipped: it is larger than the 16 MiB message limit.\n"},
        {"an idle turn state, its state first", R"({"state": "idle", "summary": ")" + filler + R"(", "type": "turn_state"})",
         "A message of type turn_state (17 MiB) was skipped: it is larger than the 16 MiB message limit.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [result, frame_types] =
            run_served(Actions{}.send(metadata("thread-1")).send(agent_text("The answer.")).send_text(c.message));

        EXPECT_FALSE(result.timed_out) << result.out;
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr(std::string("The answer.\n") + c.line));
        EXPECT_THAT(frame_types, ::testing::ElementsAre("query", "terminate"));
        EXPECT_LT(result.peak_memory_kib, memory_bound_kib(96));
    }
}

// A message that never passes the message limit and never ends, its frames bringing none of its
// bytes (empty frames, pings amid it), is ended with its line as any message without end is, at
// once (it kept the run busy until its time-out).
TEST_P(SkippedMessages, AMessageWithoutEndOfFramesThatBringNothingEndsTheConnection) {
    const std::string head = R"({"type": "agent_message", "content": ")" + std::string(60, 'x');
    const struct {
        const char* name;
        std::string unit;
        const char* line;
    } cases[] = {
        {"empty frames", testing::server_frame(0x00, ""),
         "A message of type agent_message went on without an end: 98 bytes of it came in 262146 frames (262145 of them "
         "empty); one message may have 262144 empty or control frames at most. It was skipped and the connection ended.\n"},
        {"pings amid it", testing::server_frame(0x89, "ping"),
         "A message of type agent_message went on without an end: 98 bytes of it came in 1 frame, and 262145 control frames "
         "amid them; one message may have 262144 empty or control frames at most. It was skipped and the connection ended.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ZelkorResult result =
            run_served(Actions{}.send(metadata("thread-1")).send(agent_text("The answer.")).send_endless_frames(head, c.unit)).result;

        EXPECT_FALSE(result.timed_out) << result.out;
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr(std::string("The answer.\n") + c.line));
    }
}

// Every bound is exact however the message's end is cut, over ws and wss: a message of exactly the
// limit is shown whole also when its last frame holds none of its bytes, one byte more is skipped;
// a bound passed by a frame amid the message, or by its last frame, ends the connection with a
// line that names the bound, and says the message went on without an end only when it had none.
TEST_P(SkippedMessages, EveryBoundIsExactHoweverTheMessageEndsAndTheLineSaysWhetherItEnded) {
    constexpr std::size_t kLimit = std::size_t{16} << 20;
    constexpr std::size_t kFramesPastLimit = std::size_t{1} << 18;
    const std::string head = R"({"type": "agent_message", "content": ")";
    const auto content_of = [&](std::size_t size) { return std::string(size - head.size() - 2, 'c'); };
    const auto of_size = [&](std::size_t size) { return head + content_of(size) + "\"}"; };
    // Then the metadata, the message of the case.
    const auto answer = [](const std::string& frames) { return Actions{}.send(metadata("thread-1")).send_raw(frames); };
    // A first frame past the limit, then frames of one byte: each of them past it.
    const std::string past_limit_head = head + std::string(kLimit, 'x');
    const std::string one_byte = testing::server_frame(0x00, "x");
    const std::string kib64(64 * 1024, 'x');
    const std::string frames_bound_passed =
        "16.3 MiB of it came in 262146 frames (262145 of them past the 16 MiB message limit)";
    const std::string frames_bound = "one message may have 262144 frames past the message limit at most";
    const std::string ended = ". It was skipped and the connection ended.\n";
    const std::string all_bytes_bound = "268435457 bytes of it came in 4097 frames (3840 of them past the 16 MiB message limit), its last "
                                        "frame among them; one message may bring 256 MiB at most";
    const struct {
        const char* name;
        Actions message;
        int status;
        std::string shown;
        std::string error = {};  // the connection's, when the message ended it
    } cases[] = {
        {"the limit, its last frame empty", answer(testing::text_in_frames(of_size(kLimit), 64 * 1024, 0, 1)), 0,
         content_of(kLimit) + "\nThe rest.\n"},
        {"the limit, its last byte in its last frame", answer(testing::text_in_frames(of_size(kLimit), 64 * 1024)), 0,
         content_of(kLimit) + "\nThe rest.\n"},
        {"one byte more, its last frame empty", answer(testing::text_in_frames(of_size(kLimit + 1), 64 * 1024, 0, 1)), 1,
         "A message of type agent_message (16777217 bytes) was skipped: it is larger than the 16 MiB message limit.\nThe rest.\n"},
        {"the frames' bound passed amid it",
         Actions{}.send(metadata("thread-1")).send_frames(past_limit_head, one_byte, kFramesPastLimit + 1, "\"}"), 1,
         "A message of type agent_message went on without an end: " + frames_bound_passed + "; " + frames_bound + ended,
         "WebSocket connection ended: a message went on without an end (" + frames_bound_passed + "; " + frames_bound + ")\n"},
        {"the frames' bound passed by its last frame",
         Actions{}.send(metadata("thread-1")).send_frames(past_limit_head, one_byte, kFramesPastLimit, "\"}"), 1,
         "A message of type agent_message passed a bound in its last frame: " + frames_bound_passed +
             ", its last frame among them; " + frames_bound + ended,
         "WebSocket connection ended: a message passed a bound in its last frame (" + frames_bound_passed +
             ", its last frame among them; " + frames_bound + ")\n"},
        {"256 MiB passed by its last frame",
         Actions{}.send(metadata("thread-1")).send_frames(head, testing::server_frame(0x00, kib64), 4095, kib64), 1,
         "A message of type agent_message passed a bound in its last frame: " + all_bytes_bound + ended,
         "WebSocket connection ended: a message passed a bound in its last frame (" + all_bytes_bound + ")\n"},
    };
    for (const auto& c : cases) {
        for (const bool tls : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tls ? ", wss" : ", ws"));
            Actions reply = c.message;
            reply.send(agent_text("The rest.")).send(Json{{"type", "complete"}});
            const Serving serving{.tls = tls};
            const ZelkorResult result = run_served(reply, serving).result;

            EXPECT_FALSE(result.timed_out) << result.out.substr(0, 2000);
            EXPECT_EQ(result.status, c.status) << result.out.substr(0, 2000) << result.err;
            EXPECT_THAT(result.out, HasSubstr(c.shown)) << result.out.substr(0, 2000);
            EXPECT_THAT(result.out, HasSubstr(c.error));
            EXPECT_EQ(count_of(result.out, "without an end"), count_of(c.shown + c.error, "without an end"))
                << result.out.substr(0, 2000);
            EXPECT_LT(result.peak_memory_kib, memory_bound_kib(160));
        }
    }
}

// A message in frames of a few bytes each, as a service that streams its text frames it, is shown
// whole and the turn goes on to its end: the framing is the service's choice.
TEST_P(SkippedMessages, AMessageInFramesOfAFewBytesIsShownWhole) {
    const struct {
        const char* name;
        std::size_t content_bytes;
        std::size_t frame_bytes;
    } cases[] = {
        {"2.4 MB in frames of 8 bytes", 2'400'000, 8},
        {"16 MB in frames of 32 bytes", 16'000'000, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content(c.content_bytes, 'c');
        const ZelkorResult result = run_served(Actions{}
                                                   .send(metadata("thread-1"))
                                                   .send_raw(testing::text_in_frames(agent_text(content).dump(), c.frame_bytes))
                                                   .send(agent_text("The rest."))
                                                   .send(Json{{"type", "complete"}}))
                                        .result;

        EXPECT_FALSE(result.timed_out) << result.out.substr(0, 2000);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr(content + "\nThe rest.\n"));
        EXPECT_LT(result.peak_memory_kib, memory_bound_kib(160));
        std::cout << "[ MEASURED ] " << c.name << ": peak " << result.peak_memory_kib / kMiB << " MiB\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Runners, SkippedMessages, ::testing::Values("main", "legacy"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

class ProtocolFaults : public EitherRunner {};

// A service that breaks the protocol (a masked frame, reserved bits, an unknown opcode, a
// continuation with no message begun) is named by its fault, over ws and wss, also when it answers
// the client's close only after the client's TLS close_notify: what that close met is not what
// failed the connection.
TEST_P(ProtocolFaults, TheLostConnectionIsNamedByTheFault) {
    for (const testing::ProtocolFault& fault : testing::protocol_faults()) {
        for (const bool tls : {false, true}) {
            SCOPED_TRACE(std::string(fault.name) + (tls ? ", wss" : ", ws"));
            const Serving serving{.tls = tls, .deaf = true};
            const ZelkorResult result =
                run_served(Actions{}.send(metadata("thread-1")).send_raw(fault.frame).answer_close_late(), serving).result;

            EXPECT_FALSE(result.timed_out) << result.out;
            EXPECT_EQ(result.status, 1) << result.out << result.err;
            // Each runner words the loss its own way around the error.
            EXPECT_THAT(result.out, HasSubstr(": WebSocket connection lost: " + std::string(fault.error) + "\n"));
            EXPECT_THAT(result.out, Not(HasSubstr("close notify")));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runners, ProtocolFaults, ::testing::Values("main", "legacy"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The main and the legacy runner meet a question of any size alike.
class QuestionsOfAnySize : public EitherRunner {
protected:
    // The service asks `question` (a frame's text) after the query, and ends the turn once answered.
    void serve_question(const std::string& question) {
        server_.default_script(Script{}.on("query", Actions{}
                                                        .send(metadata("thread-1"))
                                                        .send_text(question)
                                                        .wait_for("ask_message")
                                                        .send(agent_text("Answered."))
                                                        .send(Json{{"type", "complete"}})));
    }

    // The answers the service received, in order.
    std::vector<Json> answers() const {
        std::vector<Json> sent;
        for (const testing::ReceivedFrame& frame : server_.frames()) {
            if (frame.type() == "ask_message") sent.push_back(frame.json()["answers"]);
        }
        return sent;
    }
};

// A question whose own object holds 16 MiB beside its text and choices (small members, or a
// member of empty lists) is shown and answered as the same question sent small; what was left
// out of it is told in one line, and the run succeeds.
TEST_P(QuestionsOfAnySize, AQuestionWhoseOwnObjectIsLargeIsAnsweredAsSentSmall) {
    const std::string head =
        R"({"type": "ask_message", "message_id": "ask-s", "questions": [{"question": "Q?", "options": [{"label": "Yes"}, {"label": "No"}])";
    const std::string tail = "}]}";
    const std::size_t room = (std::size_t{16} << 20) - head.size() - tail.size() - 64;
    const std::string members = [room] {
        std::string text;
        for (std::size_t i = 0; text.size() + 16 < room; ++i) text += ", \"k" + std::to_string(i) + "\": 0";
        return text;
    }();
    const std::string arrays = R"(, "pad": )" + testing::empty_arrays((room - 12) / 3);
    for (const auto& [name, filler] : {std::pair{"small members", &members}, std::pair{"empty lists", &arrays}}) {
        SCOPED_TRACE(name);
        const std::string question = head + *filler + tail;
        ASSERT_LE(question.size(), std::size_t{16} << 20);
        serve_question(question);
        const std::size_t before = answers().size();

        const ZelkorResult result = run_zelkor(runner_options({"--timeout", "60"}));

        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        const std::vector<Json> sent = answers();
        ASSERT_EQ(sent.size(), before + 1) << result.out;
        EXPECT_EQ(sent.back(), (Json{{"Q?", "Yes"}}));
        EXPECT_THAT(result.out, HasSubstr("Answered."));
        EXPECT_EQ(count_of(result.out, "was not read whole"), 1U) << result.out;
        EXPECT_THAT(result.out, Not(HasSubstr("not answered")));
        EXPECT_LT(result.out.size(), 1000U) << result.out.substr(0, 2000);
        EXPECT_LT(result.peak_memory_kib, memory_bound_kib(160));
        std::cout << "[ MEASURED ] a question holding 16 MiB of " << name << ": peak " << result.peak_memory_kib / kMiB << " MiB\n";
    }
}

// A question that cannot be read as it was sent (a label nested too deep to read) is never
// answered as if it asked something else, or nothing: it is named in one line, and the one-shot
// run ends at once with 1, without waiting for its time-out.
TEST_P(QuestionsOfAnySize, AQuestionThatCannotBeReadIsNotAnswered) {
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    const std::string question = R"({"type": "ask_message", "message_id": "ask-d", "questions": [{"question": "Q?", )"
                                 R"("options": [{"label": )" + deep + R"(}, {"label": "No"}]}]})";
    server_.default_script(Script{}.on("query", Actions{}.send(metadata("thread-1")).send_text(question)));

    const ZelkorResult result = run_zelkor(runner_options({"--timeout", "600"}));

    EXPECT_FALSE(result.timed_out) << result.out;
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("A message of type ask_message was not read whole: its member "
                                      "questions[0].options[0].label (1209 bytes) is nested deeper than 512 levels. "
                                      "The question it asks was not answered.\n"));
    EXPECT_EQ(answers(), std::vector<Json>{});
    EXPECT_THAT(result.out, Not(HasSubstr("Timed out")));
}

// Half a million small questions (11 MB, about as many as the message's budget holds whole) are
// answered in full: one answer of every question in order, within the memory bound of a message,
// and at once rather than after the run's time-out.
TEST_P(QuestionsOfAnySize, AListOfManySmallQuestionsIsAnsweredInFull) {
    constexpr std::size_t kQuestions = 480'000;
    std::string question = R"({"type": "ask_message", "message_id": "ask-m", "questions": [)";
    for (std::size_t i = 0; i < kQuestions; ++i) {
        question += (i == 0 ? R"({"question": "Q)" : R"(, {"question": "Q)") + std::to_string(i) + R"("})";
    }
    question += "]}";
    serve_question(question);

    const ZelkorResult result = run_zelkor(runner_options({"--timeout", "60"}));

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Answered."));
    EXPECT_THAT(result.out, Not(HasSubstr("was not read")));
    // The answers as sent (a map of half a million members, read here as text).
    std::vector<std::string> sent;
    for (const testing::ReceivedFrame& frame : server_.frames()) {
        if (frame.type() == "ask_message") sent.push_back(frame.data);
    }
    ASSERT_EQ(sent.size(), 1U);
    const std::string answer = std::string(GetParam()) == "legacy" ? "稍后提供" : "later";
    EXPECT_TRUE(sent[0].starts_with(R"({"type": "ask_message", "message_id": "ask-m", "answers": {"Q0": ")" + answer +
                                    R"(", "Q1": ")"))
        << sent[0].substr(0, 200);
    EXPECT_TRUE(sent[0].ends_with(R"(, "Q479999": ")" + answer + "\"}}")) << sent[0].substr(sent[0].size() - 200);
    EXPECT_EQ(count_of(sent[0], "\": \"" + answer + "\""), kQuestions);
    // A sanitizer's allocator adds more to each of half a million small blocks than its factor
    // allows for: the bound is the shipped program's.
    if (testing::kInstrumentation == testing::Instrumentation::none) {
        EXPECT_LT(result.peak_memory_kib, memory_bound_kib(160));
    }
    std::cout << "[ MEASURED ] " << kQuestions << " small questions (" << question.size() / 1024 << " KiB): peak "
              << result.peak_memory_kib / kMiB << " MiB\n";
}

INSTANTIATE_TEST_SUITE_P(Runners, QuestionsOfAnySize, ::testing::Values("main", "legacy"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Whatever the connection is doing when the time is up, no close waits past the time-out by more
// than a moment: a message announced by its frame's header whose bytes never come, a server that
// says nothing more and never answers the close. A frame the client refuses ends the run at once,
// and its close does not wait for the server whatever the time-out. None of these servers reads
// what the client sends after the query.
class RunsEndByTheirTimeOut : public SkippedMessages {};

TEST_P(RunsEndByTheirTimeOut, NoCloseWaitsPastTheTimeOut) {
    std::string header = {'\x81', '\x7f'};
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>(((std::size_t{17} << 20) >> shift) & 0xff));
    const struct {
        const char* name;
        Actions reply;
        const char* timeout;
        const char* shown;
    } cases[] = {
        {"a frame's header only", Actions{}.send(metadata("thread-1")).send_raw(header), "2", "Timed out waiting for complete (2s)"},
        {"nothing more", Actions{}.send(metadata("thread-1")), "2", "Timed out waiting for complete (2s)"},
        {"a binary frame that is no UTF-8 text", Actions{}.send(metadata("thread-1")).send_binary("\xff\xfe{}"), "600",
         "received a binary frame that is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgentServer server;
        server.default_script(Script{}.stop_reading_after("query").on("query", c.reply));
        ZelkorOptions run = runner_options({"--timeout", c.timeout});
        run.args[1] = server.url("/v3");

        const auto started = std::chrono::steady_clock::now();
        const ZelkorResult result = run_zelkor(run);
        const auto took = std::chrono::steady_clock::now() - started;

        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_THAT(result.out + result.err, HasSubstr(c.shown));
        // The close waited up to 10 s for the server.
        EXPECT_LT(took, std::chrono::seconds(2 + 3)) << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Runners, RunsEndByTheirTimeOut, ::testing::Values("main", "legacy"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The largest messages a service sends in earnest are read whole: a generated table of 100,000
// rows (11 MB, under the 16 MiB message limit) and an answer carrying 300,000 small parts.
TEST_F(OutsideInputBounds, LargeLegitimateMessagesAreReadWhole) {
    constexpr int kRows = 100'000;
    std::string table = R"({"type": "file_monitor", "file_type": "csv", "file_path": "table.csv", "content": [)";
    for (int i = 0; i < kRows; ++i) {
        char row[200];
        std::snprintf(row, sizeof row,
                      R"(%s{"id": "r%06d", "name": "name %d", "city": "Springfield", "qty": %d, "price": "%d.%02d", "code": "C-%05d"})",
                      i == 0 ? "" : ", ", i, i, i % 1000, i % 500, i % 100, i % 99'999);
        table += row;
    }
    table += "]}";
    ASSERT_GT(table.size(), 11'000'000U);
    ASSERT_LT(table.size(), 16U << 20);

    constexpr int kParts = 300'000;
    std::string answer = R"({"type": "agent_message", "content": "The answer, in many parts.", "parts": [)";
    for (int i = 0; i < kParts; ++i) answer += (i == 0 ? "" : ",") + std::string(R"({"n": )") + std::to_string(i) + "}";
    answer += "]}";
    ASSERT_GT(answer.size(), 4'000'000U);

    const struct {
        const char* name;
        std::string frame;
        const char* shown;
    } cases[] = {
        {"a table of 100,000 rows x 6 columns", table, "Generated a file: table.csv ("},
        {"an answer of 300,000 parts", answer, "The answer, in many parts."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgentServer server;
        server.default_script(Script{}.on(
            "query", Actions{}.send(metadata("thread-1")).send_text(c.frame).send(Json{{"type", "complete"}})));
        ZelkorOptions run = options({});
        run.args[1] = server.url("/v3");
        const ZelkorResult result = run_zelkor(run);

        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr(c.shown));
        EXPECT_THAT(result.out, Not(HasSubstr("was not read")));
        EXPECT_LT(result.peak_memory_kib, memory_bound_kib(256));
        std::cout << "[ MEASURED ] " << c.name << ": peak " << result.peak_memory_kib / kMiB << " MiB\n";
    }

    // The table's file, whole: a header and a line for every row.
    const fs::path folder = home_.zelkor_dir() / "thread-1" / "generated_files";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1U);
    std::ifstream in(files.front(), std::ios::binary);
    const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t lines = 0;
    for (std::size_t at = csv.find("\r\n"); at != std::string::npos; at = csv.find("\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(kRows) + 1);
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "id,name,city,qty,price,code");
    EXPECT_TRUE(csv.ends_with("r099999,name 99999,Springfield,999,499.99,C-00000\r\n")) << csv.substr(csv.size() - 100);
    std::cout << "[ MEASURED ] CSV lines written: " << lines << "\n";
}

// A table that fills a message, too costly to parse whole (240,000 rows of 6 one-character flags,
// 15.6 MB), is received: its content goes to the file writer as its text, nothing is refused.
TEST_F(OutsideInputBounds, ATableThatFillsAMessageIsReceived) {
    constexpr int kRows = 240'000;
    std::string table = R"({"type": "file_monitor", "file_type": "csv", "file_path": "flags.csv", "content": [)";
    for (int i = 0; i < kRows; ++i) {
        table += i == 0 ? "" : ", ";
        table += R"({"f1": "Y", "f2": "N", "f3": "Y", "f4": "N", "f5": "Y", "f6": ")";
        table += i % 2 == 0 ? "N" : "Y";
        table += "\"}";
    }
    table += "]}";
    ASSERT_GT(table.size(), 15'500'000U);
    ASSERT_LT(table.size(), 16U << 20);
    server_.default_script(Script{}.on(
        "query", Actions{}.send(metadata("thread-1")).send_text(table).send(agent_text("Done.")).send(Json{{"type", "complete"}})));
    const ZelkorResult result = run_zelkor(options({}));

    EXPECT_THAT(result.out, HasSubstr("Generated a file: flags.csv ("));
    EXPECT_THAT(result.out, HasSubstr("Done."));
    EXPECT_THAT(result.out, Not(HasSubstr("was not read")));
    EXPECT_THAT(result.out, Not(HasSubstr("was skipped")));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_LT(result.peak_memory_kib, memory_bound_kib(256));
    // Written whole: the header and every row.
    const fs::path folder = home_.zelkor_dir() / "thread-1" / "generated_files";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1U);
    std::ifstream in(files.front(), std::ios::binary);
    std::size_t lines = 0;
    std::string last;
    for (std::string line; std::getline(in, line);) {
        ++lines;
        last = line;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kRows) + 1);
    EXPECT_EQ(last, "Y,N,Y,N,Y,Y\r");
    std::cout << "[ MEASURED ] a table of 240,000 rows x 6 flags: " << lines << " lines written, peak "
              << result.peak_memory_kib / kMiB << " MiB\n";
}

// A json_folder frame of some 520 KB whose four members indent to 62 MiB each: the files are made
// and written one at a time, a piece at a time, so the run holds none of them whole.
TEST_F(OutsideInputBounds, AGeneratedFolderIsWrittenOneFileAtATime) {
    const std::string part = testing::json_array_of(130, std::string(500, '[') + std::string(500, ']'));
    std::string frame = R"({"type": "file_monitor", "file_type": "json_folder", "file_path": "parts", "content": {)";
    for (int i = 0; i < 4; ++i) frame += (i == 0 ? "\"p" : ", \"p") + std::to_string(i) + "\": " + part;
    frame += "}}";
    ASSERT_GT(frame.size(), 520'000U);
    server_.default_script(Script{}.on(
        "query", Actions{}.send(metadata("thread-1")).send_text(frame).send(agent_text("Done.")).send(Json{{"type", "complete"}})));

    const ZelkorResult result = run_zelkor(options({}));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    for (int i = 0; i < 4; ++i) EXPECT_THAT(result.out, HasSubstr("Generated a file: parts/p" + std::to_string(i) + " ("));
    const fs::path folder = home_.zelkor_dir() / "thread-1" / "generated_files";
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++files;
        EXPECT_EQ(fs::file_size(entry.path()), 65'260'002U) << entry.path();
    }
    EXPECT_EQ(files, 4U);
    EXPECT_LT(result.peak_memory_kib, memory_bound_kib(160));
    std::cout << "[ MEASURED ] a folder of 4 files of 62 MiB: peak " << result.peak_memory_kib / kMiB << " MiB\n";
}

// A generated file refused for its size is part of the answer lost: the run says so and does not
// pass for a success.
TEST_F(OutsideInputBounds, AGeneratedFileRefusedForItsSizeFailsTheRun) {
    // Some 300 KB that indent to 150 MB.
    const std::string refused = R"({"type": "file_monitor", "file_type": "json", "file_path": "big.json", "content": )" +
                                testing::json_array_of(300, std::string(499, '[') + std::string(499, ']')) + "}";
    server_.default_script(Script{}.on(
        "query", Actions{}.send(metadata("thread-1")).send_text(refused).send(agent_text("Done.")).send(Json{{"type", "complete"}})));

    const ZelkorResult result = run_zelkor(options({}));

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("Done."));
    EXPECT_THAT(result.out, HasSubstr("Could not save the generated file big.json: too large to save: a generated file may "
                                      "hold at most 64 MiB\n"));
    EXPECT_FALSE(fs::exists(home_.zelkor_dir() / "thread-1" / "generated_files"));
}

// Half a surrogate pair without its other half is valid JSON (the service's own language writes
// it): it reads as U+FFFD, and the message that holds it is shown, its table written.
TEST_F(OutsideInputBounds, HalfASurrogatePairAloneIsReadAsTheReplacementCharacter) {
    server_.default_script(Script{}.on(
        "query", Actions{}.send(metadata("thread-1"))
                     .send_text(R"({"type": "agent_message", "content": "text \udc00 end"})")
                     .send_text(R"({"type": "agent_message", "content": "Shown.", "detail": ["lone \ud800 x"]})")
                     .send_text(R"({"type": "file_monitor", "file_type": "csv", "file_path": "t.csv", "content": [{"a": "lone \ud800 x", "b": "\ud83d\ude00"}]})")
                     .send(Json{{"type", "complete"}})));
    const ZelkorResult result = run_zelkor(options({}));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("text \xEF\xBF\xBD end\nShown.\nGenerated a file: t.csv ("));
    EXPECT_THAT(result.out, Not(HasSubstr("raw frame")));
    const fs::path folder = home_.zelkor_dir() / "thread-1" / "generated_files";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1U);
    std::ifstream in(files.front(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "a,b\r\nlone \xEF\xBF\xBD x,\xF0\x9F\x98\x80\r\n");
}

TEST_F(OutsideInputBounds, AnUploadAnswerThatNeverEndsFailsTheRun) {
    http_.enqueue("POST", "/api/v2/upload_attachment",
                  {.status = 200, .body = std::string(64 * 1024, 'x'), .endless = true});
    std::ofstream(home_.work_dir() / "a.txt") << "a";

    const ZelkorResult result = run_zelkor(options({"--attachment", "a.txt", "--timeout", "5"}));

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_THAT(result.out,
                HasSubstr("failed to upload attachments: Upload failed: the service's answer was too large"));
    EXPECT_EQ(server_.frame_types(), std::vector<std::string>{"terminate"});
    EXPECT_LT(result.peak_memory_kib, memory_bound_kib(100));
}

TEST_F(OutsideInputBounds, AnEnvFileOverItsLimitIsNamedInOneWarning) {
    server_.default_script(
        Script{}.on("query", Actions{}.send(metadata("thread-1")).send(agent_text("Done.")).send(Json{{"type", "complete"}})));
    const fs::path dotenv = home_.work_dir() / ".env";
    std::ofstream(dotenv) << "ZELKOR_ENV=staging\n" << std::string(2 * 1024 * 1024, '#');

    const ZelkorResult result = run_zelkor(options({}));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::string warning = "Warning: ignored " + dotenv.string() + ": it is larger than 1 MiB.\n";
    EXPECT_EQ(result.err, warning);
}

}  // namespace
}  // namespace zelkor::e2e
