#include "kavrel/dialogs/session_picker.h"

#include "kavrel/terminal/console_runtime.h"
#include "platform/async.h"
#include "support/temp_dir.h"

#include "terminal_fakes.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using platform::Json;

Json entry(std::string thread_id, std::string endpoint = "wss://a.example", std::string user = "u1") {
    Json e = Json::object();
    e["thread_id"] = std::move(thread_id);
    e["created_at"] = "earlier";
    e["endpoint"] = std::move(endpoint);
    e["user_id"] = std::move(user);
    e["updated_at"] = "later";
    return e;
}

// A saved-session file, consoles that record what they print, and a scripted prompt.
class PickerFixture : public ::testing::Test {
protected:
    PickerFixture()
        : quisset_(dir_.path() / "sessions.json"),
          console_({.force_terminal = false}, [this](std::string_view text) { printed_ += text; }),
          prompt_console_(
              {.force_terminal = false}, [this](std::string_view text) { prompted_ += text; },
              [this]() -> std::optional<std::string> {
                  ++reads_;
                  if (replies_.empty()) return std::nullopt;
                  std::optional<std::string> reply = replies_.front();
                  replies_.pop_front();
                  return reply;
              }),
          probes_(terminal_.inputs()) {}

    void store(const std::vector<Json>& entries) { quisset_._save_entries(entries); }

    std::optional<std::string> pick(std::string endpoint = "wss://a.example", std::string user = "u1") {
        PickSavedSessionOptions options{
            .console = console_,
            .quisset = quisset_,
            .endpoint = std::move(endpoint),
            .user_id = std::move(user),
            .prompt_console = &prompt_console_,
        };
        std::optional<std::string> result;
        platform::run_main(run(options, result));
        return result;
    }

    static platform::awaitable<void> run(PickSavedSessionOptions options, std::optional<std::string>& result) {
        result = co_await _pick_saved_session(std::move(options));
    }

    zelkor::testing::TempDir dir_;
    quisset::ZelkorQuisset quisset_;
    std::string printed_;
    std::string prompted_;
    std::deque<std::optional<std::string>> replies_;  // nullopt: end of input
    int reads_ = 0;
    platform::Console console_;
    platform::Console prompt_console_;
    // Standard input is not a terminal: the key-driven picker is skipped.
    kavrel::testing::FakeTerminal terminal_;
    ScopedProbeInputs probes_;
};

TEST_F(PickerFixture, NumberedListAndPrompt) {
    store({entry("t-1"), entry("t-2"), entry("t-3")});
    replies_ = {"2"};
    EXPECT_EQ(pick(), "t-2");
    const std::string blanks36 = std::string(33, ' ');
    EXPECT_EQ(printed_,
              "Resume a previous session\n"
              "Sort: Updated at\n"
              "Thread ID                              Updated at      Created at\n"
              "  1. t-1" + blanks36 + "  later           earlier\n"
              "  2. t-2" + blanks36 + "  later           earlier\n"
              "  3. t-3" + blanks36 + "  later           earlier\n");
    EXPECT_EQ(prompted_, "Resume session (1): ");
    EXPECT_EQ(reads_, 1);
}

TEST_F(PickerFixture, Replies) {
    struct Case {
        std::optional<std::string> reply;  // nullopt: end of input
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"", "t-1"},  // the default "1"
        {"   ", "t-1"},
        {"1", "t-1"},
        {" 3 ", "t-3"},
        {"02", "t-2"},
        {"\uff12", "t-2"},   // fullwidth digit
        {"\u0663", "t-3"},   // Arabic-Indic three
        {"0", std::nullopt},
        {"4", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"2.", std::nullopt},
        {"t-3", "t-3"},
        {" t-2\t", "t-2"},
        {"T-3", std::nullopt},  // case matters
        {"t-", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    store({entry("t-1"), entry(" t-2 "), entry("t-3")});
    for (const Case& c : cases) {
        replies_ = {c.reply};
        EXPECT_EQ(pick(), c.expected) << (c.reply ? '"' + *c.reply + '"' : "end of input");
    }
}

TEST_F(PickerFixture, ThreadIdsThatLookLikeRowNumbers) {
    // A row number wins over a thread id; a number outside the rows is compared with the ids.
    store({entry("7"), entry("1")});
    replies_ = {"1"};
    EXPECT_EQ(pick(), "7");
    replies_ = {"7"};
    EXPECT_EQ(pick(), "7");
}

TEST_F(PickerFixture, FallsBackToEverySessionWhenNoneMatchEndpointAndUser) {
    std::vector<Json> entries;
    for (int i = 0; i < 25; ++i) entries.push_back(entry("other-" + std::to_string(i), "wss://b.example", "u2"));
    entries.push_back(entry("mine", "wss://a.example", "u1"));
    store(entries);

    replies_ = {"1"};
    EXPECT_EQ(pick("wss://a.example", "u1"), "mine");
    EXPECT_EQ(printed_.find("  2."), std::string::npos);

    printed_.clear();
    replies_ = {"20"};
    EXPECT_EQ(pick("wss://c.example", "u1"), "other-19");
    EXPECT_NE(printed_.find("  20. other-19"), std::string::npos);
    EXPECT_EQ(printed_.find("  21."), std::string::npos);  // 20 at most
}

TEST_F(PickerFixture, NoSavedSessions) {
    EXPECT_EQ(pick(), std::nullopt);
    EXPECT_EQ(printed_, "No saved sessions found.\n");
    EXPECT_EQ(reads_, 0);
    EXPECT_EQ(prompted_, "");
}

TEST_F(PickerFixture, OddValuesInRows) {
    Json markup = entry("[red]x\\");
    Json control = entry("esc\x1b[2Jid");
    Json long_id = entry(std::string(40, 'L'));
    store({markup, control, long_id});

    replies_ = {""};
    EXPECT_EQ(pick(), "[red]x\\");
    // Values from the file print as they are, without control characters; nothing is cut.
    EXPECT_NE(printed_.find("  1. [red]x\\" + std::string(29, ' ') + "  later"), std::string::npos) << printed_;
    EXPECT_NE(printed_.find("  2. esc[2Jid" + std::string(28, ' ') + "  later"), std::string::npos) << printed_;
    EXPECT_EQ(printed_.find('\x1b'), std::string::npos);
    EXPECT_NE(printed_.find("  3. " + std::string(40, 'L') + "  later           earlier\n"), std::string::npos);
}

TEST(SavedSessionLabel, Layout) {
    Json e = Json::object();
    e["thread_id"] = 42;
    e["updated_at"] = "2000-01-01";
    const std::string label = _build_saved_session_label(e);
    EXPECT_EQ(label.substr(0, 39), "42" + std::string(34, ' ') + "  2");
    EXPECT_EQ(label.substr(38 + 14), "  -") << label;  // the update time padded to 14
    EXPECT_NE(label.find(" years ago "), std::string::npos) << label;
    EXPECT_EQ(_build_saved_session_label(Json::object()),
              "-" + std::string(35, ' ') + "  -" + std::string(13, ' ') + "  -");
}

}  // namespace
}  // namespace zelkor::kavrel
