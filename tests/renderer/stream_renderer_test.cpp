/*
 * Drives StreamRenderer through a Console whose output is kept as a string, so each test compares
 * the exact text a message produces, escape codes included. Harness builds a renderer from Modes,
 * with two help rows and a clock the test moves by hand. live and replayed send a message as live
 * traffic or as history. The tests cover every message kind, the line naming members the client
 * could not read, escaping of server text, replayed history, generated files under a temporary
 * home, the live status, the thinking cache, collection plans, notices, errors, the banner and
 * help.
 */
#include "renderer/stream_renderer.h"

#include "platform/files.h"
#include "support/allocation_count.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace zelkor::renderer {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using platform::parse_json;

// Draws a message the test does not keep.
std::optional<AskPromptRequest> render(StreamRenderer& renderer, Json msg, const RenderMessageOptions& options = {}) {
    // render_message takes a non-const Json&, so the message is taken by value and drawn from this
    // copy, leaving the caller's value as it was.
    return renderer.render_message(msg, options);
}

// A console whose output is kept in `out`.
struct Screen {
    // out is declared before console, so it exists when the console's writer is built. The writer
    // holds this, so a moved or copied Screen would still write into the original's out.
    explicit Screen(bool terminal = false, bool color = false)
        : console({.force_terminal = terminal, .no_color = !color, .soft_wrap = true},
                  [this](std::string_view text) { out += text; }) {}

    // Returns the output so far and empties it, so each check sees only what the last step wrote.
    std::string take() { return std::exchange(out, {}); }

    std::string out;
    platform::Console console;
};

// By default: styled output, plans drawn as they come, not a terminal, and the terminal profile.
struct Modes {
    bool plain = false;
    bool sticky = true;
    bool terminal = false;
    RenderProfile profile = RENDER_PROFILE_TERMINAL;
};

class Harness {
public:
    // Members are built in declaration order: now, then screen, then renderer, which keeps
    // screen.console and a clock reading now. screen gets only the terminal flag, so colour stays
    // off and styled output carries no colour codes.
    explicit Harness(Modes setup = {})
        : screen(setup.terminal),
          renderer({.console = screen.console,
                    .plain_output = setup.plain,
                    .render_profile = setup.profile,
                    .sticky_collection_plan_live = setup.sticky,
                    .help_rows = {{"/help", "show available commands"}, {"/resume <thread_id>", "resume a specific thread"}},
                    .clock = [this] { return now; }}) {}

    // Parses the text and sends it as live; returns the question to be answered, if there is one.
    std::optional<AskPromptRequest> live(const char* msg) { return render(renderer, parse_json(msg)); }
    std::optional<AskPromptRequest> replayed(const char* msg) {
        // historical marks the message as replayed history: dimmed under a section header, with no
        // file written and no question returned.
        return render(renderer, parse_json(msg), {.historical = true});
    }

    // Seconds on the renderer's clock; tests advance it so that elapsed times come out exact.
    double now = 100.0;
    Screen screen;
    StreamRenderer renderer;
};

// ---- Every kind in both output modes ---------------------------------------------------------

TEST(StreamRenderer, EachKindInPlainAndStyledOutput) {
    struct Case {
        const char* msg;
        const char* plain;
        const char* styled;
    };
    // Plain output, paired with the IM profile, shows agent text, commentary whose phase is
    // exactly "complete", and skipped-message lines. Styled output drops commentary but adds
    // questions, plans, turn state, resume, raw frames (with newlines flattened) and unknown types
    // as one line each. An empty agent message is shown as its type and JSON in both modes.
    // 41943040 bytes is 40 × 1048576, shown as 40 MiB.
    const std::vector<Case> cases{
        {R"({"type": "agent_message", "content": "Hello\nthere"})", "Hello\nthere\n", "Hello\nthere\n"},
        {R"({"type": "agent_message", "payload": {"delta": "piece"}})", "piece\n", "piece\n"},
        {R"({"type": "agent_message", "content": ""})", "agent_message: {\"type\": \"agent_message\", \"content\": \"\"}\n",
         "agent_message: {\"type\": \"agent_message\", \"content\": \"\"}\n"},
        {R"({"type": "commentary", "phase": "complete", "text": "Summary"})", "Summary\n", ""},
        {R"({"type": "child_step_commentary", "phase": "complete", "text": "Child"})", "Child\n", ""},
        {R"({"type": "inter_child_text", "phase": "complete", "text": "Between"})", "Between\n", ""},
        {R"({"type": "commentary", "phase": "Complete", "text": "x"})", "", ""},
        {R"({"type": "commentary", "phase": "complete ", "text": "x"})", "", ""},
        {R"({"type": "commentary", "text": "x"})", "", ""},
        {R"({"type": "thinking_commentary", "phase": "complete", "text": "x"})", "", ""},
        {R"({"type": "agent_thinking", "text": "hmm"})", "", ""},
        {R"({"type": "step_started", "text": "Search"})", "", ""},
        {R"({"type": "step_discovered"})", "", ""},
        {R"({"type": "step_progress", "text": "50%"})", "", ""},
        {R"({"type": "heartbeat"})", "", ""},
        {R"({"type": "ask_message", "message_id": "m", "questions": [{"question": "Pick one", "options": [{"label": "a"}]}]})",
         "", "? Pick one\n"},
        {R"({"type": "askuserinput", "questions": []})", "", "? The agent asks for input.\n"},
        {R"({"type": "collect_plan", "title": "Plan", "steps": [{"title": "a", "status": "done"}, "b"]})", "",
         "Collection plan: Plan\n  - a (done)\n  - b\n"},
        {R"({"type": "complete"})", "", ""},
        {R"({"type": "terminated"})", "", ""},
        {R"({"type": "_connection_error", "error_message": "boom"})", "", ""},
        {R"({"type": "topic_message", "title": "T"})", "", ""},
        {R"({"type": "metadata", "thread_id": "t"})", "", ""},
        {R"({"type": "config", "config": {}})", "", ""},
        {R"({"type": "turn_state", "state": "running"})", "", "turn running\n"},
        {R"({"type": "resume_complete"})", "", "session resumed\n"},
        {R"({"type": "_raw", "raw": "not json\nat all"})", "", "raw frame: not json at all\n"},
        // A message the client skipped for its size: one line, in both modes.
        {R"({"type": "_skipped", "message_type": "agent_message", "bytes": 41943040, "limit": 16777216})",
         "A message of type agent_message (40 MiB) was skipped: it is larger than the 16 MiB message limit.\n",
         "A message of type agent_message (40 MiB) was skipped: it is larger than the 16 MiB message limit.\n"},
        // One byte past the limit: its size is not told as the limit's.
        {R"({"type": "_skipped", "message_type": "agent_message", "bytes": 16777217, "limit": 16777216})",
         "A message of type agent_message (16777217 bytes) was skipped: it is larger than the 16 MiB message limit.\n",
         "A message of type agent_message (16777217 bytes) was skipped: it is larger than the 16 MiB message limit.\n"},
        {R"({"type": "_skipped", "bytes": 2048})",
         "A message (2048 bytes) was skipped: it is larger than the message limit.\n",
         "A message (2048 bytes) was skipped: it is larger than the message limit.\n"},
        // One that passed a bound of what one message may bring: its connection was ended, and the
        // client's account of what came of it (outside text all the same: made safe) is told.
        {R"({"type": "_skipped", "message_type": "complete", "bytes": 41, "limit": 16777216, "unended": true,
             "account": "41 bytes of it came in 1 frame, and 9 [bold]control frames\u001b[2J amid them"})",
         "A message of type complete went on without an end: 41 bytes of it came in 1 frame, and 9 [bold]control frames[2J amid "
         "them. It was skipped and the connection ended.\n",
         "A message of type complete went on without an end: 41 bytes of it came in 1 frame, and 9 [bold]control frames[2J amid "
         "them. It was skipped and the connection ended.\n"},
        {R"({"type": "_skipped", "message_type": "complete", "unended": true})",
         "A message of type complete went on without an end. It was skipped and the connection ended.\n",
         "A message of type complete went on without an end. It was skipped and the connection ended.\n"},
        // Its end came, in the frame that passed the bound: it is not said to have had none.
        {R"({"type": "_skipped", "message_type": "complete", "bytes": 17825793, "limit": 16777216, "passed_bound": true,
             "account": "17825793 bytes of it came in 273 frames, its last frame among them; one message may bring 17 MiB at most"})",
         "A message of type complete passed a bound in its last frame: 17825793 bytes of it came in 273 frames, its last frame "
         "among them; one message may bring 17 MiB at most. It was skipped and the connection ended.\n",
         "A message of type complete passed a bound in its last frame: 17825793 bytes of it came in 273 frames, its last frame "
         "among them; one message may bring 17 MiB at most. It was skipped and the connection ended.\n"},
        {R"({"type": "fancy", "n": 1})", "", "fancy: {\"type\": \"fancy\", \"n\": 1}\n"},
        {R"({"type": "Ask_Message"})", "", "Ask_Message: {\"type\": \"Ask_Message\"}\n"},
        {R"({"text": "untyped"})", "", "(no type): {\"text\": \"untyped\"}\n"},
    };
    // Each message gets a fresh harness for each mode. flush_deferred_output releases anything
    // held back, so the expected text is complete.
    for (const auto& c : cases) {
        for (const bool plain : {true, false}) {
            Harness h({.plain = plain, .profile = plain ? RENDER_PROFILE_IM : RENDER_PROFILE_TERMINAL});
            h.live(c.msg);
            h.renderer.flush_deferred_output();
            EXPECT_EQ(h.screen.out, plain ? c.plain : c.styled) << c.msg << (plain ? " (plain)" : " (styled)");
        }
    }
}

// The members the client could not read are named, with why, in one line after what the message
// shows, in both modes: a few by name, then how many more, however many there were. Only a live
// message that lost a member the renderer draws or saves has lost content.
TEST(StreamRenderer, MembersLeftUnreadAreNamedInOneShortLine) {
    using platform::JsonParseFailure;
    using platform::UnreadMember;
    // Builds a message and attaches an unread-member note by hand: named members, plus a count and
    // byte total for more.
    const auto with = [](const char* text, std::vector<UnreadMember> named, std::size_t more = 0, std::size_t more_bytes = 0) {
        Json msg = parse_json(text);
        platform::note_unread_members(msg, {.named = std::move(named), .more = more, .more_bytes = more_bytes});
        return msg;
    };
    Json in_payload = parse_json(R"({"type": "agent_message", "content": "Shown.", "payload": {"phase": "x"}})");
    // The note sits on payload, so the line names the member by its path, payload.delta.
    // message_text reads that member, so content counts as lost.
    platform::note_unread_members(in_payload["payload"], {.named = {{"delta", JsonParseFailure::cost, 15'000'042}}});
    // lost is true only for a live message whose unread member is one the renderer draws, such as
    // text or payload.delta. A summary on complete, or deep and n on agent_message, are not.
    // Sizes: 15000042 / 1048576 ≈ 14.3 MiB, and 8600000 bytes ≈ 8.2 MiB; below 1 MiB they are
    // bytes, and "1 byte" is singular.
    const struct {
        const char* name;
        Json msg;
        bool historical;
        const char* shown;  // before the line
        const char* line;
        bool lost;
    } cases[] = {
        {"a turn's end with a costly summary", with(R"({"type": "complete"})", {{"summary", JsonParseFailure::cost, 15'000'042}}),
         false, "",
         "A message of type complete was not read whole: its member summary (14.3 MiB) would take more memory than "
         "one message may.",
         false},
        {"text with a deep member and a long number",
         with(R"({"type": "agent_message", "content": "Shown."})",
              {{"deep", JsonParseFailure::depth, 1200}, {"n", JsonParseFailure::number, 401}}),
         false, "Shown.\n",
         "A message of type agent_message was not read whole: its member deep (1200 bytes) is nested deeper than 512 "
         "levels; its member n (401 bytes) holds a number too large to read.",
         false},
        {"a turn's end of a million members",
         with(R"({"type": "complete"})",
              {{"k831204", JsonParseFailure::cost, 1}, {"k831205", JsonParseFailure::cost, 1}, {"k831206", JsonParseFailure::cost, 1}},
              829'411, 8'600'000),
         false, "",
         "A message of type complete was not read whole: its member k831204 (1 byte) would take more memory than one "
         "message may; its member k831205 (1 byte) would take more memory than one message may; its member k831206 (1 "
         "byte) would take more memory than one message may; and 829411 more members (8.2 MiB) were left out.",
         false},
        {"text whose other text was lost", with(R"({"type": "agent_message", "content": "Shown."})", {{"text", JsonParseFailure::cost, 15'000'042}}),
         false, "Shown.\n",
         "A message of type agent_message was not read whole: its member text (14.3 MiB) would take more memory "
         "than one message may.",
         true},
        {"text whose other text was lost under its payload", in_payload, false, "Shown.\n",
         "A message of type agent_message was not read whole: its member payload.delta (14.3 MiB) would take more "
         "memory than one message may.",
         true},
        {"history", with(R"({"type": "agent_message"})", {{"text", JsonParseFailure::cost, 15'000'042}}), true, "",
         "A message of type agent_message was not read whole: its member text (14.3 MiB) would take more memory than "
         "one message may.",
         false},
    };
    for (const auto& c : cases) {
        for (const bool plain : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (plain ? " (plain)" : " (styled)"));
            Harness h({.plain = plain, .profile = plain ? RENDER_PROFILE_IM : RENDER_PROFILE_TERMINAL});
            render(h.renderer, c.msg, {.historical = c.historical});
            const std::string out = h.screen.take();
            // History may add a section header first, so only the presence of the line is checked.
            if (c.historical) {
                EXPECT_NE(out.find(std::string(c.line) + "\n"), std::string::npos) << out;
            } else {
                // Live output is exactly what the message shows, followed by the line.
                EXPECT_EQ(out, std::string(c.shown) + c.line + "\n");
            }
            // History never sets live_content_lost, even when the member it lost is text.
            EXPECT_EQ(h.renderer.live_content_lost(), c.lost);
        }
    }
    // Messages the runner does not render get the line on its own.
    Harness h({.plain = true});
    h.renderer.render_unread_members(
        with(R"({"type": "metadata", "thread_id": "t"})", {{"extra", JsonParseFailure::cost, 15'000'042}}));
    EXPECT_EQ(h.screen.take(), "A message of type metadata was not read whole: its member extra (14.3 MiB) would take "
                               "more memory than one message may.\n");
    h.renderer.render_unread_members(parse_json(R"({"type": "metadata", "thread_id": "t"})"));
    EXPECT_EQ(h.screen.take(), "");
}

// Each member is named once, however often the message gave it; the members left out once the
// message's budget was spent are counted as such, not named as if each were too large; one member
// counted is one.
TEST(StreamRenderer, TheLineNamesEachMemberOnceAndTellsOfTheMembersPastTheBudget) {
    using platform::JsonParseFailure;
    using platform::UnreadMembers;
    const auto with = [](const char* text, UnreadMembers unread) {
        Json msg = parse_json(text);
        platform::note_unread_members(msg, unread);
        return msg;
    };
    // A name given twice is named once. Members past the budget get their own clause. Counts read
    // singular for one ("1 more member … was"). 7713420 / 1048576 ≈ 7.4 MiB. A member marked used
    // and past the budget "came past" it rather than being left out.
    const struct {
        const char* name;
        Json msg;
        const char* line;
    } cases[] = {
        {"a key given many times",
         with(R"({"type": "complete"})", {.named = {{"d", JsonParseFailure::depth, 1200}, {"d", JsonParseFailure::depth, 1200}}}),
         "A message of type complete was not read whole: its member d (1200 bytes) is nested deeper than 512 levels."},
        {"a million members past the budget",
         with(R"({"type": "complete"})", {.named = {}, .more = 0, .more_bytes = 0, .past_budget = 537'205, .past_budget_bytes = 7'713'420}),
         "A message of type complete was not read whole: 537205 of its members (7.4 MiB) past its memory budget were left "
         "out."},
        {"named, counted and past the budget",
         with(R"({"type": "complete"})", {.named = {{"deep", JsonParseFailure::depth, 1200}},
                                          .more = 3,
                                          .more_bytes = 12,
                                          .past_budget = 5,
                                          .past_budget_bytes = 45}),
         "A message of type complete was not read whole: its member deep (1200 bytes) is nested deeper than 512 levels; 3 "
         "more members (12 bytes) were left out; and 5 more members (45 bytes) past its memory budget were left out."},
        {"one more", with(R"({"type": "complete"})", {.named = {{"deep", JsonParseFailure::depth, 1200}}, .more = 1, .more_bytes = 4}),
         "A message of type complete was not read whole: its member deep (1200 bytes) is nested deeper than 512 levels; and "
         "1 more member (4 bytes) was left out."},
        {"a member used, past the budget",
         with(R"({"type": "collection_plan", "title": "T"})",
              {.named = {{"steps[3]", JsonParseFailure::cost, 17, /*used=*/true, /*past_budget=*/true}}}),
         "A message of type collection_plan was not read whole: its member steps[3] (17 bytes) came past its memory budget."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({.plain = true, .profile = RENDER_PROFILE_IM});
        h.renderer.render_unread_members(c.msg);
        EXPECT_EQ(h.screen.take(), std::string(c.line) + "\n");
    }

    // As read: the members past the budget are told by their whole text, which is the rest of the
    // message after the members kept, up to its closing brace.
    std::string text = R"({"type": "complete")";
    std::vector<std::size_t> starts;  // where each member "kI" starts
    for (int i = 0; i < 20'000; ++i) {
        text += ", ";
        // Each offset points at the opening quote of a member, just after the ", " before it.
        starts.push_back(text.size());
        text += "\"k" + std::to_string(i) + "\": 1";
    }
    text += "}";
    const platform::JsonParseResult read = platform::read_json_object(text, {.limits = {.max_cost = 256 << 10}});
    ASSERT_TRUE(read);
    const std::size_t kept = read.value->size() - 2;  // but the type and the note
    ASSERT_LT(kept, starts.size());
    Harness h({.plain = true, .profile = RENDER_PROFILE_IM});
    h.renderer.render_unread_members(*read.value);
    // The expected bytes run from the first member left out to just before the closing brace:
    // text.size() - 1 - starts[kept].
    EXPECT_EQ(h.screen.take(), "A message of type complete was not read whole: " + std::to_string(starts.size() - kept) +
                                   " of its members (" + std::to_string(text.size() - 1 - starts[kept]) +
                                   " bytes) past its memory budget were left out.\n");
}

// A live question that lost part of what it asks (a question, its text, its choices or their
// labels, or its id) is not returned to be answered: answers to it would answer another question,
// or none. Its line names what was lost and says so, and the answer counts as incomplete. A
// question that lost only what the client does not use is asked as it was sent.
TEST(StreamRenderer, AQuestionThatLostWhatItAsksIsNotReturnedToBeAnswered) {
    using platform::JsonParseFailure;
    using platform::UnreadMember;
    const char* const question =
        R"({"type": "ask_message", "message_id": "ask-1", "questions": [{"question": "Go on?", "options": [{"label": "Yes"}, {}]}]})";
    // The fourth field of UnreadMember is used. Only when it is true is the question refused,
    // whatever the path or the failure.
    const struct {
        const char* name;
        UnreadMember lost;
        bool asked;
    } cases[] = {
        {"a label", {"questions[0].options[1].label", JsonParseFailure::depth, 1201, true}, false},
        {"its choices", {"questions[0].options", JsonParseFailure::cost, 15'000'042, true}, false},
        {"a question", {"questions[1]", JsonParseFailure::cost, 17, true, true}, false},
        {"the questions", {"questions", JsonParseFailure::cost, 15'000'042, true}, false},
        {"the questions under the payload", {"payload.questions", JsonParseFailure::cost, 15'000'042, true}, false},
        {"its id", {"message_id", JsonParseFailure::depth, 1201, true}, false},
        {"a member of no use in the question", {"questions[0].hint", JsonParseFailure::depth, 1201, false}, true},
        {"a member of no use in the message", {"preview", JsonParseFailure::cost, 15'000'042, false}, true},
    };
    for (const auto& c : cases) {
        for (const bool plain : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (plain ? " (plain)" : " (styled)"));
            Json msg = parse_json(question);
            platform::note_unread_members(msg, {.named = {c.lost}});
            Harness h({.plain = plain, .profile = plain ? RENDER_PROFILE_IM : RENDER_PROFILE_TERMINAL});
            // The request comes back only when the question can be answered as it was sent.
            const std::optional<AskPromptRequest> request = h.renderer.render_message(msg);
            const std::string out = h.screen.take();
            EXPECT_EQ(request.has_value(), c.asked);
            // Both flags are set together with the refusal, so the answer counts as incomplete.
            EXPECT_EQ(h.renderer.live_question_unread(), !c.asked);
            EXPECT_EQ(h.renderer.live_content_lost(), !c.asked);
            EXPECT_EQ(out.find("The question it asks was not answered.") != std::string::npos, !c.asked) << out;
            // Asked or not, the line names the lost member by its path.
            EXPECT_NE(out.find("its member " + c.lost.name + " ("), std::string::npos) << out;
            // The next message starts afresh.
            render(h.renderer, parse_json(R"({"type": "agent_message", "content": "x"})"));
            EXPECT_FALSE(h.renderer.live_question_unread());
        }
    }
    // In replayed history it is held as any question is, never answered.
    Json replayed = parse_json(question);
    platform::note_unread_members(replayed, {.named = {{"questions", JsonParseFailure::cost, 15'000'042, true}}});
    Harness h;
    // History never returns a question, and sets neither flag, even for a question that lost its
    // list.
    EXPECT_FALSE(h.renderer.render_message(replayed, {.historical = true}));
    EXPECT_FALSE(h.renderer.live_question_unread());
    EXPECT_FALSE(h.renderer.live_content_lost());
}

// The brief line of a message of many members is made from the start of its text: the message is
// not written whole for it.
TEST(StreamRenderer, ABriefLineIsMadeFromTheStartOfTheMessage) {
    Json msg = parse_json(R"({"type": "fancy"})");
    auto& members = msg.get_ref<Json::object_t&>();
    // Appends straight to the object's underlying container, so 300000 members are added cheaply
    // and keep their order.
    for (int i = 0; i < 300'000; ++i) members.Json::object_t::Container::emplace_back("k" + std::to_string(i), i);
    Harness h({.plain = false});
    // Peak allocation is measured around the draw; staying under 1 MiB shows that the brief line
    // did not write out all 300000 members.
    const testing::AllocationCount allocated = testing::count_allocations([&] { h.renderer.render_message(msg); });
    const std::string out = h.screen.take();
    // rfind at position 0 checks that the output starts with this prefix; the size bound checks
    // that it stops soon after.
    EXPECT_EQ(out.rfind("fancy: {\"type\": \"fancy\", \"k0\": 0, \"k1\": 1, ", 0), 0U) << out.substr(0, 300);
    EXPECT_LT(out.size(), 300U);
    // Checked only in builds where allocations are counted.
    if (testing::kAllocationsCounted) {
        EXPECT_LT(allocated.peak, 1U << 20);
    }
}

TEST(StreamRenderer, LiveQuestionIsReturnedInBothModes) {
    for (const bool plain : {true, false}) {
        Harness h({.plain = plain});
        // The question sits under payload; the same request comes back in plain and in styled
        // output.
        const auto request = h.live(R"({"type": "ask_user_input", "payload": {"message_id": "m-7", "questions": [{"question": "Q"}]}})");
        ASSERT_TRUE(request);
        EXPECT_EQ(request->message_id, "m-7");
        ASSERT_EQ(request->questions.size(), 1U);
        EXPECT_EQ(request->questions[0]["question"], "Q");
    }
    Harness h;
    // A message that is not a question returns no request.
    EXPECT_FALSE(h.live(R"({"type": "agent_message", "content": "x"})"));
}

// ---- Escaping --------------------------------------------------------------------------------

TEST(StreamRenderer, ServerTextCannotStyleOrControlTheTerminal) {
    // Holds markup tags, an escaped bracket, an ANSI colour sequence, a bell and a carriage
    // return.
    const std::string hostile = "[/red]x[bold]\x1b[31my\x07\\[z]\r";
    const std::string shown = "[/red]x[bold][31my\\[z]";  // what must appear literally
    using Draw = std::function<void(StreamRenderer&)>;
    const std::vector<std::pair<const char*, Draw>> draws{
        {"agent text", [&](StreamRenderer& r) { render(r, Json{{"type", "agent_message"}, {"content", hostile}}); }},
        {"question", [&](StreamRenderer& r) {
             render(r, Json{{"type", "ask_message"}, {"questions", Json::array({Json{{"question", hostile}}})}});
         }},
        {"plan", [&](StreamRenderer& r) { render(r, Json{{"type", "collection_plan"}, {"title", hostile}}); }},
        {"unknown kind", [&](StreamRenderer& r) { render(r, Json{{"type", hostile}}); }},
        {"raw frame", [&](StreamRenderer& r) { render(r, Json{{"type", "_raw"}, {"raw", hostile}}); }},
        {"skipped message", [&](StreamRenderer& r) {
             render(r, Json{{"type", "_skipped"}, {"message_type", hostile}, {"bytes", 1}});
         }},
        {"unread member", [&](StreamRenderer& r) {
             Json msg{{"type", hostile}};
             platform::note_unread_members(msg, {.named = {{hostile, platform::JsonParseFailure::cost, 1}}});
             r.render_message(msg);
         }},
        {"turn state", [&](StreamRenderer& r) { render(r, Json{{"type", "turn_state"}, {"state", hostile}}); }},
        {"notice", [&](StreamRenderer& r) { r.render_session_notice(hostile); }},
        {"warning", [&](StreamRenderer& r) { r.render_session_notice(hostile, {.warning = true}); }},
        {"error", [&](StreamRenderer& r) {
             r.render_invocation_error({.summary = hostile, .hint = hostile, .detail = hostile, .debug = true});
         }},
        {"banner", [&](StreamRenderer& r) {
             r.render_banner({.endpoint = hostile, .user_id = "u", .thread_id = "t", .language = "en"});
         }},
        {"thinking", [&](StreamRenderer& r) {
             render(r, Json{{"type", "agent_thinking"}, {"id", "th"}, {"text", hostile}});
             r.render_thinking_history("th");
         }},
    };
    for (const auto& [name, draw] : draws) {
        // A colour terminal, so the renderer emits its own SGR sequences, which the regex below
        // strips before the text is searched.
        Screen screen(/*terminal=*/true, /*color=*/true);
        StreamRenderer renderer({.console = screen.console, .sticky_collection_plan_live = true});
        draw(renderer);
        // Our own styles are the only escape sequences: strip them and the server text is intact.
        const std::string visible = std::regex_replace(screen.out, std::regex("\x1b\\[[0-9;]*m"), "");
        // The markup must stay literal, while ESC, BEL and CR are removed from the server text.
        EXPECT_NE(visible.find(shown), std::string::npos) << name << ": " << screen.out;
        EXPECT_EQ(visible.find('\x1b'), std::string::npos) << name;
        EXPECT_EQ(visible.find('\x07'), std::string::npos) << name;
        EXPECT_EQ(visible.find('\r'), std::string::npos) << name;
    }
}

// ---- Replayed history --------------------------------------------------------------------------

TEST(StreamRenderer, HistoryHasOneHeaderPerSectionAndDimEntries) {
    Screen screen(/*terminal=*/true, /*color=*/true);
    StreamRenderer renderer({.console = screen.console});
    render(renderer, parse_json(R"({"type": "agent_message", "content": "old"})"), {.historical = true});
    render(renderer, parse_json(R"({"type": "agent_message", "content": "older"})"), {.historical = true});
    const std::string history = screen.take();
    // One header opens the section, and each entry is dimmed; render_markup with true gives the
    // styled bytes to expect.
    EXPECT_EQ(history, platform::render_markup("[dim]--- earlier in this thread ---[/dim]", true) + "\n" +
                           platform::render_markup("[dim]old[/dim]", true) + "\n" +
                           platform::render_markup("[dim]older[/dim]", true) + "\n");

    // A live message closes the section and is drawn without dimming.
    render(renderer, parse_json(R"({"type": "agent_message", "content": "new"})"));
    EXPECT_EQ(screen.take(), "new\n");

    // A reconnect without any history draws nothing; the next replay opens a new section.
    renderer.begin_historical_replay();
    // Thinking draws nothing in history, so no header is opened for it; the header waits for the
    // first entry that shows.
    render(renderer, parse_json(R"({"type": "agent_thinking", "text": "x"})"), {.historical = true});
    EXPECT_EQ(screen.take(), "");
    render(renderer, parse_json(R"({"type": "agent_message", "content": "again"})"), {.historical = true});
    EXPECT_NE(screen.take().find("earlier in this thread"), std::string::npos);

    // begin_historical_replay also reopens a section that never saw a live message.
    renderer.begin_historical_replay();
    render(renderer, parse_json(R"({"type": "agent_message", "content": "third"})"), {.historical = true});
    EXPECT_NE(screen.take().find("earlier in this thread"), std::string::npos);
}

TEST(StreamRenderer, PlainHistoryKeepsThePlainRules) {
    Harness h({.plain = true, .profile = RENDER_PROFILE_IM});
    // Turn state and running commentary show nothing in plain history, and the header is plain
    // text.
    h.replayed(R"({"type": "turn_state", "state": "idle"})");
    h.replayed(R"({"type": "commentary", "phase": "running", "text": "x"})");
    EXPECT_EQ(h.screen.out, "");
    h.replayed(R"({"type": "agent_message", "content": "old answer"})");
    EXPECT_EQ(h.screen.out, "--- earlier in this thread ---\nold answer\n");
}

// Replayed questions are never returned. The same question replayed twice is held once; flushing
// prints it under a header, and a second flush prints nothing.
TEST(StreamRenderer, HistoricalQuestionIsHeldAndFlushedOnce) {
    for (const bool plain : {true, false}) {
        Harness h({.plain = plain});
        h.renderer.flush_pending_historical_asks();
        EXPECT_EQ(h.screen.out, "") << "nothing held: silent";

        const char* ask = R"({"type": "ask_message", "message_id": "m1",
                              "questions": [{"question": "Which?", "options": [{"label": "A"}, {"label": "B"}]}]})";
        EXPECT_FALSE(h.replayed(ask));
        EXPECT_FALSE(h.replayed(ask)) << "a restarted replay sends it again";
        EXPECT_EQ(h.screen.out, "");

        h.renderer.flush_pending_historical_asks();
        EXPECT_EQ(h.screen.take(),
                  "Question from earlier in this thread (not answered here)\n? Which?\n    - A\n    - B\n");
        h.renderer.flush_pending_historical_asks();
        EXPECT_EQ(h.screen.out, "");
    }
}

// ---- Generated files ----------------------------------------------------------------------------

std::vector<fs::path> files_under(const fs::path& folder) {
    // Lists every regular file under folder, recursively; a folder that does not exist gives an
    // empty list.
    std::vector<fs::path> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) out.push_back(entry.path());
    }
    return out;
}

TEST(StreamRenderer, FileMonitorWritesUnderTheThreadAndAnnouncesOnceOnly) {
    for (const bool plain : {true, false}) {
        // A fresh TempHome in each pass, so the one-file count holds in both.
        testing::TempHome home;
        Harness h({.plain = plain});
        h.renderer.set_artifact_thread_hint("thread-9");
        const char* msg = R"({"type": "file_monitor", "payload": {"file_type": "txt", "file_path": "notes/report.txt", "content": "hi"}})";
        h.live(msg);

        // The file lands directly in the hint's generated_files folder; the notes/ part of
        // file_path makes no subfolder.
        const fs::path folder = home.zelkor_dir() / "thread-9" / "generated_files";
        const auto files = files_under(home.zelkor_dir());
        ASSERT_EQ(files.size(), 1U);
        EXPECT_EQ(files[0].parent_path(), folder);
        EXPECT_EQ(platform::read_file(files[0]), "hi");
        // The notice repeats file_path as sent, followed by the canonical path where the file was
        // written.
        EXPECT_EQ(h.screen.take(), "Generated a file: notes/report.txt (" + fs::canonical(files[0]).string() + ")\n");

        // Replaying the same message writes nothing and names the file as an earlier file.
        h.replayed(msg);
        EXPECT_EQ(files_under(home.zelkor_dir()).size(), 1U) << "history must not write again";
        const std::string replay = h.screen.take();
        EXPECT_EQ(replay.find("Generated a file"), std::string::npos) << replay;
        EXPECT_NE(replay.find("earlier file: notes/report.txt"), std::string::npos) << replay;
    }
}

TEST(StreamRenderer, FileMonitorProblemsAreShownAndTheRunGoesOn) {
    testing::TempHome home;
    Harness h({.plain = true});
    // No thread hint yet: the folder of the unknown thread.
    h.live(R"({"type": "file_monitor", "file_type": "csv", "file_path": "t.csv", "content": [{"a": 1}, {"b": 2}]})");
    // Saving this csv fails. The error is shown, nothing is written, and later messages are still
    // handled.
    EXPECT_EQ(h.screen.take().rfind("Could not save the generated file t.csv: ", 0), 0U);
    EXPECT_TRUE(files_under(home.zelkor_dir()).empty());

    // Type excel with text content yields a note, not an error, and no file.
    h.live(R"({"type": "file_monitor", "file_type": "excel", "file_path": "book.xlsx", "content": "x"})");
    EXPECT_EQ(h.screen.take(), "No file saved for book.xlsx (type excel): nothing to write.\n");

    // A small frame whose indented form would be far larger than a file may be.
    const std::string deep = std::string(500, '[') + std::string(500, ']');
    std::string copies;
    // 200 copies of 500 nested brackets: small as sent, but once indented each level adds a line
    // further in, so the saved form passes the 64 MiB cap.
    for (int i = 0; i < 200; ++i) copies += (i == 0 ? "" : ",") + deep;
    render(h.renderer, parse_json(R"({"type": "file_monitor", "file_type": "json", "file_path": "big.json", "content": [)" +
                                         copies + "]}"));
    EXPECT_EQ(h.screen.take(), "Could not save the generated file big.json: too large to save: a generated file may "
                               "hold at most 64 MiB\n");
    EXPECT_TRUE(files_under(home.zelkor_dir()).empty());

    // With no thread hint, files go under unknown-thread.
    h.live(R"({"type": "file_monitor", "file_type": "md", "file_path": "a.md", "content": "# A"})");
    const auto files = files_under(home.zelkor_dir());
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files[0].parent_path(), home.zelkor_dir() / "unknown-thread" / "generated_files");
}

// A content carried as its text (too large to parse with its message) is written from its text,
// and the files are those of its parsed value.
TEST(StreamRenderer, CarriedFileMonitorContentIsWrittenFromItsText) {
    testing::TempHome home;
    Harness h({.plain = true});
    h.renderer.set_artifact_thread_hint("t");
    // The rows hold a comma inside a value, a non-ASCII escape and a null. The CSV quotes the
    // comma value, writes é as UTF-8, leaves null as an empty field, and ends lines with CRLF.
    const std::string rows = R"([{"name": "a,b", "n": 1.5}, {"name": "\u00e9", "n": null}])";
    for (const bool under_payload : {false, true}) {
        Json msg = parse_json(R"({"type": "file_monitor", "file_type": "csv", "file_path": "t.csv"})");
        // Carried content is tried at the top level and under payload. Two files result, so the
        // second write does not replace the first.
        Json& fields = under_payload ? msg["payload"] : msg;
        fields["content"] = platform::carried_json(rows);
        h.renderer.render_message(msg);
    }
    const auto files = files_under(home.zelkor_dir());
    ASSERT_EQ(files.size(), 2U);
    for (const fs::path& file : files) EXPECT_EQ(platform::read_file(file), "name,n\r\n\"a,b\",1.5\r\n\u00e9,\r\n");
    EXPECT_FALSE(h.renderer.live_content_lost());
}

// Replayed history names each file of a payload without making it: a folder far too large to
// save is named file by file, at no cost, and nothing is written.
TEST(StreamRenderer, ReplayedFileMonitorNamesItsFilesWithoutMakingThem) {
    testing::TempHome home;
    Harness h({.plain = true});
    // Six members of some 50 MB each once indented: past what one message may write.
    std::string deep_lists;
    for (int i = 0; i < 100; ++i) deep_lists += (i == 0 ? "" : ",") + std::string(499, '[') + std::string(499, ']');
    std::string folder = R"({"type": "file_monitor", "file_type": "json_folder", "file_path": "f", "content": {)";
    for (int i = 0; i < 6; ++i) folder += (i == 0 ? "\"p" : ", \"p") + std::to_string(i) + "\": [" + deep_lists + "]";
    folder += "}}";
    const Json msg = parse_json(folder);
    // The folder is replayed once as parsed JSON and once as carried text written back from it.
    // Both must name f/p0 to f/p5 without building any file.
    for (const bool carried : {false, true}) {
        Json replayed = msg;
        if (carried) replayed["content"] = platform::carried_json(platform::write_json(msg["content"]));
        h.renderer.render_message(replayed, {.historical = true});
        const std::string shown = h.screen.take();
        for (int i = 0; i < 6; ++i) EXPECT_NE(shown.find("earlier file: f/p" + std::to_string(i) + "\n"), std::string::npos) << shown;
    }
    EXPECT_TRUE(files_under(home.zelkor_dir()).empty());
    EXPECT_FALSE(h.renderer.live_content_lost());
}

// ---- Live status -------------------------------------------------------------------------------

TEST(StreamRenderer, LiveStatusDrawsInPlaceOnATerminal) {
    Harness h({.terminal = true});
    h.renderer.set_live_status_enabled(true);
    h.live(R"({"type": "agent_thinking", "text": "pondering"})");
    // Each draw starts with CR and ESC[J, which clears from the cursor down. Autowrap is turned
    // off (ESC[?7l) so a long status cannot wrap onto a second row, and back on after it. A final
    // CR leaves the cursor at column 0, where the next output overwrites the status.
    EXPECT_EQ(h.screen.take(), "\r\x1b[J\x1b[?7l| Thinking (0s)\x1b[?7h\r");

    h.now += 3.4;
    // 3.4 s shows as 3s; the tick moves the spinner from | to /.
    h.renderer.tick_live_status();
    EXPECT_EQ(h.screen.take(), "\r\x1b[J\x1b[?7l/ Thinking (3s)\x1b[?7h\r");

    // Only the first line of the step's text is shown, and the clock keeps running through the
    // same stretch of progress.
    h.live(R"({"type": "step_started", "content": "Searching the web\nmore"})");
    EXPECT_EQ(h.screen.take(), "\r\x1b[J\x1b[?7l/ Searching the web (3s)\x1b[?7h\r");

    // Other output erases the status and puts it back below.
    h.live(R"({"type": "agent_message", "content": "Answer"})");
    // The status is cleared, the message printed, and the status drawn again on the next row.
    EXPECT_EQ(h.screen.take(), "\r\x1b[JAnswer\n\x1b[?7l/ Searching the web (3s)\x1b[?7h\r");
    h.screen.console.print("runner line");
    EXPECT_EQ(h.screen.take(), "\r\x1b[Jrunner line\n\x1b[?7l/ Searching the web (3s)\x1b[?7h\r");
    // A partial line (a prompt) leaves it erased.
    h.screen.console.print("Your answer: ", {.newline = false});
    // Once a line is left open, the status stays erased so that it does not write over the typed
    // prompt.
    EXPECT_EQ(h.screen.take(), "\r\x1b[JYour answer: ");
    h.renderer.tick_live_status();
    // Discards whatever that tick wrote; the check that matters follows the stop.
    h.screen.take();

    h.renderer._stop_thinking_status();
    // Stopping clears the row once, and later prints carry no clear at all.
    EXPECT_EQ(h.screen.take(), "\r\x1b[J");
    h.screen.console.print("after");
    EXPECT_EQ(h.screen.take(), "after\n");

    // A new stretch of progress starts its clock again; the end of the turn stops it.
    h.now += 10;
    // 10 s later a heartbeat starts a new status, Working, back at 0s and at the first spinner
    // frame; complete then clears it.
    h.live(R"({"type": "heartbeat"})");
    EXPECT_EQ(h.screen.take(), "\r\x1b[J\x1b[?7l| Working (0s)\x1b[?7h\r");
    h.live(R"({"type": "complete"})");
    EXPECT_EQ(h.screen.take(), "\r\x1b[J");
}

TEST(StreamRenderer, LiveStatusNeverAnimatesWhereItMustNot) {
    struct Case {
        const char* name;
        Modes setup;
        bool enable;
    };
    // Each case must write nothing at all: on a pipe, in plain output, with the IM profile, or
    // with live status switched off.
    const std::vector<Case> cases{
        {"pipe", {.terminal = false}, true},
        {"plain output", {.plain = true, .terminal = true}, true},
        {"chat profile", {.terminal = true, .profile = RENDER_PROFILE_IM}, true},
        {"switched off", {.terminal = true}, false},
    };
    for (const auto& c : cases) {
        Harness h(c.setup);
        h.renderer.set_live_status_enabled(c.enable);
        h.live(R"({"type": "agent_thinking", "text": "x"})");
        h.renderer.tick_live_status();
        h.live(R"({"type": "step_progress", "text": "y"})");
        h.renderer._stop_thinking_status();
        EXPECT_EQ(h.screen.out, "") << c.name;
    }
}

TEST(StreamRenderer, LiveStatusPausesWhileSwitchedOffAndLeavesWithTheRenderer) {
    Screen screen(/*terminal=*/true);
    {
        // The inner block ends the renderer's life so that the erase on destruction can be
        // checked.
        StreamRenderer renderer({.console = screen.console, .clock = [] { return 0.0; }});
        renderer.set_live_status_enabled(true);
        render(renderer, parse_json(R"({"type": "agent_thinking", "text": "x"})"));
        EXPECT_EQ(screen.take(), "\r\x1b[J\x1b[?7l| Thinking (0s)\x1b[?7h\r");
        renderer.set_live_status_enabled(false);  // a replay starts
        // Switching off erases the status at once; ticks then write nothing until it is switched
        // back on.
        EXPECT_EQ(screen.take(), "\r\x1b[J");
        renderer.tick_live_status();
        EXPECT_EQ(screen.take(), "");
        renderer.set_live_status_enabled(true);  // the replay ends while the turn still runs
        EXPECT_EQ(screen.take(), "\r\x1b[J\x1b[?7l| Thinking (0s)\x1b[?7h\r");
    }
    // Destroying the renderer erases its status, so later prints come out with no clear.
    EXPECT_EQ(screen.take(), "\r\x1b[J");
    screen.console.print("later");
    EXPECT_EQ(screen.out, "later\n");
}

// ---- Thinking cache ------------------------------------------------------------------------------

TEST(StreamRenderer, ThinkingHistoryListsAndShowsBlocksByIdPrefix) {
    Harness h({.plain = true});
    h.renderer.render_thinking_history();
    EXPECT_EQ(h.screen.take(), "No thinking blocks cached yet.\n");

    // Blocks are kept by message_id. Here a text that begins with the cached one takes its place
    // (First, then First thought), while one that does not is added after it (Other, then "
    // piece").
    h.live(R"({"type": "agent_thinking", "message_id": "abc123", "text": "First"})");
    h.live(R"({"type": "agent_thinking", "message_id": "abc123", "text": "First thought"})");  // the text so far
    h.live(R"({"type": "thinking_commentary", "message_id": "abd999", "text": "Other"})");
    h.live(R"({"type": "agent_thinking", "message_id": "abd999", "text": " piece"})");  // the next piece
    h.replayed(R"({"type": "agent_thinking", "text": "From history\nline two"})");
    h.live(R"({"type": "commentary", "message_id": "c", "text": "not thinking"})");
    // Caching draws nothing. thinking_commentary is cached as thinking, plain commentary is not,
    // and a replayed block without an id is cached too.
    EXPECT_EQ(h.screen.take(), "");

    h.renderer.render_thinking_history();
    // The list shows each id with the first line of its block, and (no id) for the replayed block.
    EXPECT_EQ(h.screen.take(),
              "Cached thinking\n  abc123  First thought\n  abd999  Other piece\n  (no id)  From history\n"
              "/thinking <id> shows a block in full.\n");
    // An id prefix picks blocks; when several match, each is printed in full, in the order they
    // came.
    h.renderer.render_thinking_history("abd");
    EXPECT_EQ(h.screen.take(), "Thinking abd999\nOther piece\n");
    h.renderer.render_thinking_history("ab");
    EXPECT_EQ(h.screen.take(), "Thinking abc123\nFirst thought\nThinking abd999\nOther piece\n");
    h.renderer.render_thinking_history("zz");
    EXPECT_EQ(h.screen.take(), "No cached thinking block matches zz.\n");
}

TEST(StreamRenderer, ThinkingCacheKeepsTheNewestBlocks) {
    Harness h;
    for (std::size_t i = 0; i < StreamRenderer::kThinkingCacheLimit + 5; ++i) {
        render(h.renderer, Json{{"type", "agent_thinking"}, {"id", "b" + std::to_string(i)}, {"text", "t"}});
    }
    h.renderer.render_thinking_history("b4");
    // Prefix b4 would match b4 and b40 to b49, but only the two-digit ids are expected, so b4,
    // like b0, was pushed out by newer blocks.
    EXPECT_EQ(h.screen.take(), "Thinking b40\nt\nThinking b41\nt\nThinking b42\nt\nThinking b43\nt\nThinking b44\nt\n"
                               "Thinking b45\nt\nThinking b46\nt\nThinking b47\nt\nThinking b48\nt\nThinking b49\nt\n");
    h.renderer.render_thinking_history("b0");
    EXPECT_EQ(h.screen.take(), "No cached thinking block matches b0.\n");
}

// The cache holds what its room allows, in bytes as in blocks: a block that goes on past it piece
// by piece (or as its text so far) keeps the room's worth and counts the rest, which /thinking
// says; large blocks push out the oldest, never the one being written.
TEST(StreamRenderer, ThinkingCacheKeepsItsBytesWithinItsRoom) {
    const std::size_t room = StreamRenderer::kThinkingCacheBytes;
    const std::size_t piece_bytes = std::size_t{1} << 20;
    for (const bool so_far : {false, true}) {
        SCOPED_TRACE(so_far ? "the text so far" : "piece by piece");
        Harness h;
        render(h.renderer, Json{{"type", "agent_thinking"}, {"id", "old"}, {"text", "an older block"}});
        std::string text;
        // room / 1 MiB + 3 pieces, so the block ends 3 MiB past the room: the note reports 3 ×
        // 1048576 = 3145728 bytes.
        for (std::size_t i = 0; i < room / piece_bytes + 3; ++i) {
            const std::string piece(piece_bytes, static_cast<char>('a' + i % 26));
            text += piece;
            // In one pass each message carries the whole text so far; in the other, only the next
            // piece.
            render(h.renderer, Json{{"type", "agent_thinking"}, {"id", "long"}, {"text", so_far ? text : piece}});
        }
        h.renderer.render_thinking_history("long");
        const std::string shown = h.screen.take();
        const std::string said = "\n… and 3145728 more bytes that were not kept.\n";
        EXPECT_TRUE(shown == "Thinking long\n" + text.substr(0, room) + said)  // not printed: 16 MiB
            << shown.size() << " bytes, ending " << shown.substr(shown.size() - std::min<std::size_t>(shown.size(), 80));
        // The long block filled the whole room, so the older block had to leave.
        h.renderer.render_thinking_history("old");
        EXPECT_EQ(h.screen.take(), "No cached thinking block matches old.\n") << "the room held more than its bytes";
    }
    // Blocks of a third of the room: three fit, the fourth pushes the oldest out.
    Harness h;
    const std::string third(room / 3, 't');
    for (int i = 0; i < 4; ++i) render(h.renderer, Json{{"type", "agent_thinking"}, {"id", "b" + std::to_string(i)}, {"text", third}});
    h.renderer.render_thinking_history();
    const std::string listed = h.screen.take();
    EXPECT_EQ(listed.find("  b0  "), std::string::npos) << listed.substr(0, 200);
    for (const char* kept : {"  b1  ", "  b2  ", "  b3  "}) EXPECT_NE(listed.find(kept), std::string::npos) << kept;
}

// ---- Collection plans ------------------------------------------------------------------------------

TEST(StreamRenderer, CollectionPlanLiveOrHeldUntilTheTurnEnds) {
    const char* first = R"({"type": "collection_plan", "title": "P", "steps": ["a"]})";
    const char* second = R"({"type": "collection_plan", "title": "P", "steps": ["a", "b"]})";

    // Drawn as each plan comes; an identical repeat is not drawn again.
    Harness live({.sticky = true});
    live.live(first);
    live.live(first);
    live.live(second);
    EXPECT_EQ(live.screen.out, "Collection plan: P\n  - a\nCollection plan: P\n  - a\n  - b\n");

    // Not sticky: plans are held until the turn ends, and only the latest is drawn. The same plan
    // is not drawn twice in one turn until reset_turn_state, and a held plan comes out before the
    // next output.
    Harness held({.sticky = false});
    held.live(first);
    held.live(second);
    EXPECT_EQ(held.screen.out, "");
    held.live(R"({"type": "complete"})");
    EXPECT_EQ(held.screen.take(), "Collection plan: P\n  - a\n  - b\n");
    held.live(second);
    held.renderer.flush_deferred_output();
    EXPECT_EQ(held.screen.take(), "") << "unchanged plan is not drawn twice in a turn";
    held.renderer.reset_turn_state();
    held.live(second);
    held.live(R"({"type": "agent_message", "content": "text"})");
    EXPECT_EQ(held.screen.take(), "Collection plan: P\n  - a\n  - b\ntext\n") << "held plan comes before later output";
}

// ---- Notices, errors, banner, help ---------------------------------------------------------------------

TEST(StreamRenderer, NoticesAndErrorView) {
    Harness plain({.plain = true});
    plain.renderer.render_session_notice("reusing thread t1");
    plain.renderer.render_session_notice("requested thread a, server resumed b", {.warning = true});
    EXPECT_EQ(plain.screen.take(), "reusing thread t1\nWarning: requested thread a, server resumed b\n");

    // Without debug, only the first line of the detail is shown, with a pointer to --debug. With
    // debug, the detail is shown whole. With no detail there is no Detail line.
    plain.renderer.render_invocation_error({.summary = "Authentication failed.", .hint = "Refresh the user token and retry.",
                                            .detail = "line one\nline two", .debug = false});
    EXPECT_EQ(plain.screen.take(),
              "Error: Authentication failed.\nHint: Refresh the user token and retry.\n"
              "Detail: line one (--debug shows the full detail)\n");
    plain.renderer.render_invocation_error({.summary = "S", .hint = "H", .detail = "line one\nline two", .debug = true});
    EXPECT_EQ(plain.screen.take(), "Error: S\nHint: H\nDetail: line one\nline two\n");
    plain.renderer.render_invocation_error({.summary = "No final answer received.", .hint = "Retry.", .debug = false});
    EXPECT_EQ(plain.screen.take(), "Error: No final answer received.\nHint: Retry.\n");
    const std::string long_detail(400, 'x');
    // A 400-character detail is cut to its first 300 characters plus "...".
    plain.renderer.render_invocation_error({.summary = "S", .hint = "H", .detail = long_detail});
    EXPECT_EQ(plain.screen.take(), "Error: S\nHint: H\nDetail: " + std::string(300, 'x') + "... (--debug shows the full detail)\n");

    Screen styled(/*terminal=*/true, /*color=*/true);
    StreamRenderer renderer({.console = styled.console});
    renderer.render_session_notice("n");
    renderer.render_session_notice("w", {.warning = true});
    // Styled notices are cyan and warnings yellow, with no "Warning:" prefix.
    EXPECT_EQ(styled.out, platform::render_markup("[cyan]n[/cyan]", true) + "\n" +
                              platform::render_markup("[yellow]w[/yellow]", true) + "\n");
}

TEST(StreamRenderer, BannerAndHelp) {
    Harness h;
    // An empty thread shows (awaiting metadata), and a missing language shows -.
    h.renderer.render_banner({.endpoint = "wss://agent.example/ws", .user_id = "u-1", .thread_id = "", .language = std::nullopt});
    EXPECT_EQ(h.screen.take(),
              "Zelkor interactive session\n  endpoint  wss://agent.example/ws\n  user      u-1\n"
              "  thread    (awaiting metadata)\n  language  -\nType / for commands; /exit leaves.\n");
    // hide_session_details swaps endpoint, user and thread for a single line but still shows the
    // language.
    h.renderer.render_banner({.endpoint = "wss://agent.example/ws", .user_id = "u-1", .thread_id = "t-1",
                              .language = "fr", .hide_session_details = true});
    const std::string hidden = h.screen.take();
    EXPECT_EQ(hidden, "Zelkor interactive session\n  session details hidden\n  language  fr\nType / for commands; /exit leaves.\n");

    // The rows come from the Harness's help_rows, with each description aligned after the longest
    // command.
    h.renderer.render_help();
    EXPECT_EQ(h.screen.take(),
              "Commands\n  /help                show available commands\n"
              "  /resume <thread_id>  resume a specific thread\n");
}

}  // namespace
}  // namespace zelkor::renderer
