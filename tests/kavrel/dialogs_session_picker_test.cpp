/*
 * Tests `_pick_saved_session` and its parts. `PickerFixture` runs it with standard input that is
 * not a terminal, so sessions saved to a temporary file are printed as a numbered list and a reply
 * is read through a scripted prompt console. The `SessionPickerKeys` tests feed key events
 * straight to a `tui::Application` built from `_session_picker_key_bindings`. `PickerOnTerminal`
 * runs the key-driven picker on a pseudo-terminal, typing keys from a callback and checking that
 * the drawing is erased, that the terminal mode is restored, and that Escape, Ctrl-C or Enter with
 * no match fall back to the numbered list.
 */
#include "kavrel/dialogs/session_picker.h"

#include "kavrel/terminal/console_runtime.h"
#include "platform/async.h"
#include "platform/env.h"
#include "support/pseudo_terminal.h"
#include "support/pty_screen.h"
#include "support/run_loop.h"
#include "support/screen_emulator.h"
#include "support/temp_dir.h"
#include "tui/application.h"
#include "tui/terminal.h"

#include "terminal_fakes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::kavrel {
namespace {

using platform::Json;

// The default endpoint and user are the ones `pick()` asks for by default, so entries made without
// arguments count as matching sessions.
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
    // The list console appends to `printed_`. The prompt console appends its prompt to
    // `prompted_`, and its reader counts each call and pops the next scripted reply, returning
    // nullopt once the queue is empty.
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

    // Writes the entries through the quisset's own save, so the picker reads them from the file.
    void store(const std::vector<Json>& entries) { quisset_._save_entries(entries); }

    // The options borrow the fixture's consoles. `run_main` drives the coroutine to completion,
    // and the result comes back through the reference.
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

    // A static coroutine that writes into the caller's optional, so `pick()` can return it after
    // `run_main`.
    static platform::awaitable<void> run(PickSavedSessionOptions options, std::optional<std::string>& result) {
        result = co_await _pick_saved_session(std::move(options));
    }

    // Declared before `quisset_`, which is built from its path, because members are built in
    // declaration order.
    zelkor::testing::TempDir dir_;
    quisset::ZelkorQuisset quisset_;
    // These strings, the reply queue and the counter are declared before the consoles whose
    // callbacks capture them.
    std::string printed_;
    std::string prompted_;
    std::deque<std::optional<std::string>> replies_;  // nullopt: end of input
    int reads_ = 0;
    platform::Console console_;
    platform::Console prompt_console_;
    // Standard input is not a terminal: the key-driven picker is skipped.
    kavrel::testing::FakeTerminal terminal_;
    // Declared after `terminal_` because it is built from `terminal_.inputs()`.
    ScopedProbeInputs probes_;
};

// Each row is "  N. ", the id padded to 36, two spaces, the update time padded to 14, two spaces
// and the creation time; "t-1" fills 3 of the 36 columns and leaves 33 blanks. The prompt shows
// row 1 as its default, and exactly one line is read.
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

// A blank reply picks row 1. Numbers are trimmed, may have leading zeros and may use other Unicode
// decimal digits, but 0, a number past the last row, a negative, a huge value or a trailing dot
// give nullopt. Other replies must equal a trimmed thread id exactly: case matters and a prefix is
// not enough.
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
    // The stored id " t-2 " comes back as "t-2", so stored ids are trimmed both for comparing and
    // for the returned value.
    store({entry("t-1"), entry(" t-2 "), entry("t-3")});
    for (const Case& c : cases) {
        replies_ = {c.reply};
        EXPECT_EQ(pick(), c.expected) << (c.reply ? '"' + *c.reply + '"' : "end of input");
    }
}

// With two rows, "1" is the first row, "7". "7" is outside the rows, so it is then compared with
// the ids and matches the first entry.
TEST_F(PickerFixture, ThreadIdsThatLookLikeRowNumbers) {
    // A row number wins over a thread id; a number outside the rows is compared with the ids.
    store({entry("7"), entry("1")});
    replies_ = {"1"};
    EXPECT_EQ(pick(), "7");
    replies_ = {"7"};
    EXPECT_EQ(pick(), "7");
}

// When some sessions match the endpoint and user, only those are listed, so "mine" is row 1 and
// there is no row 2. When none match, every session is listed up to 20 rows, so reply 20 is the
// twentieth stored entry, other-19.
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

// With no sessions, the message is printed and the prompt is never shown or read.
TEST_F(PickerFixture, NoSavedSessions) {
    EXPECT_EQ(pick(), std::nullopt);
    EXPECT_EQ(printed_, "No saved sessions found.\n");
    EXPECT_EQ(reads_, 0);
    EXPECT_EQ(prompted_, "");
}

// Markup brackets and backslashes print literally. The escape character is removed, so
// "esc\x1b[2Jid" shows as "esc[2Jid"; its 8 characters leave 28 blanks, and "[red]x\" (7) leaves
// 29. The 40-character id is not cut and is followed directly by the two-space gap.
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

// The label has no row number: the id padded to 36, two spaces, the update time as an age padded
// to 14, two spaces, then the creation time. Here a 2000 date reads "… years ago" and the missing
// creation time shows "-". An empty map gives "-" in all three columns.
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
    // A stored id shows as it reads: no bidi override or isolate reorders the row.
    Json spoofed = Json::object();
    // The right-to-left override and the isolate are removed from the id, leaving the nine bytes
    // "tidevil-x".
    spoofed["thread_id"] = "tid\u202eevil\u2066-x";
    EXPECT_EQ(_build_saved_session_label(spoofed).substr(0, 9), "tidevil-x");
}

// ---- The key-driven picker ------------------------------------------------------------------------

tui::KeyEvent key(tui::Key k) { return tui::KeyEvent{.key = k}; }
// A text event carries typed characters, and a paste event carries a pasted block as one unit.
tui::KeyEvent text(std::string t) { return tui::KeyEvent{.key = tui::Key::Text, .text = std::move(t)}; }
tui::KeyEvent paste(std::string t) { return tui::KeyEvent{.key = tui::Key::Paste, .text = std::move(t)}; }

// Each step checks what `handle_key` returns, which the table treats as "redraw needed". Up and
// Down move with wrap-around. Printable text, typed or pasted, is appended and sends the selection
// back to row 0. A paste holding a line break, tab or escape is refused whole, as are separators,
// format and private-use characters, keys without text and Alt-modified text.
TEST(SessionPickerKeys, KeyTable) {
    struct Step {
        tui::KeyEvent key;
        bool redraw;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::string filter;
        std::size_t selected;
    };
    const std::vector<Case> cases{
        {"down and up", {{key(tui::Key::Down), true}, {key(tui::Key::Down), true}, {key(tui::Key::Up), true}}, "", 1},
        {"up wraps", {{key(tui::Key::Up), true}}, "", 2},
        {"typing filters and goes back to the first row",
         {{key(tui::Key::Down), true}, {text("a"), true}, {text("\u00e9"), true}}, "a\u00e9", 0},
        {"a paste of printable text", {{paste("b c"), true}}, "b c", 0},
        {"line breaks, tabs and escapes never reach the filter",
         {{paste("a\nb"), false}, {paste("a\rb"), false}, {paste("a\tb"), false}, {key(tui::Key::Tab), false},
          {text("\x1b"), false}},
         "", 0},
        {"other separators, format and private-use characters",
         {{text("\u00a0"), false}, {text("\u2028"), false}, {text("\u200b"), false}, {text("\ue000"), false}}, "", 0},
        {"keys without text", {{key(tui::Key::Left), false}, {key(tui::Key::Delete), false},
                               {tui::KeyEvent{.key = tui::Key::Text, .text = "x", .mods = {.alt = true}}, false}},
         "", 0},
        {"backspace", {{text("a"), true}, {text("b"), true}, {key(tui::Key::Backspace), true}}, "a", 0},
    };
    const std::vector<Json> sessions{entry("t-1"), entry("t-2"), entry("t-3")};
    for (const Case& c : cases) {
        SessionPickerNavigator navigator(sessions);
        std::optional<std::string> result;
        // Built without a terminal, so key events go straight to the bindings.
        tui::Application app(nullptr, _session_picker_key_bindings(navigator, result), {});
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(app.handle_key(c.steps[i].key), c.steps[i].redraw) << c.name << " step " << i;
        }
        EXPECT_FALSE(app.done()) << c.name;
        EXPECT_EQ(navigator.filter_text, c.filter) << c.name;
        EXPECT_EQ(navigator.selected_index, c.selected) << c.name;
    }
}

// Enter gives the selected row's id, while Enter with no match, Escape and Ctrl-C all end with
// nullopt. `result` starts as "stale" to show that each ending overwrites it.
TEST(SessionPickerKeys, EnterEscapeAndCtrlCEndThePicker) {
    const std::vector<Json> sessions{entry("t-1"), entry("t-2")};
    struct Case {
        std::vector<tui::KeyEvent> keys;
        std::optional<std::string> result;
    };
    const std::vector<Case> cases{
        {{key(tui::Key::Down), key(tui::Key::Enter)}, "t-2"},
        {{text("zzz"), key(tui::Key::Enter)}, std::nullopt},  // nothing matches
        {{key(tui::Key::Down), key(tui::Key::Escape)}, std::nullopt},
        {{key(tui::Key::Down), tui::KeyEvent{.key = tui::Key::Ctrl, .letter = 'c'}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SessionPickerNavigator navigator(sessions);
        std::optional<std::string> result = "stale";
        tui::Application app(nullptr, _session_picker_key_bindings(navigator, result), {});
        for (const auto& k : c.keys) app.handle_key(k);
        EXPECT_TRUE(app.done());
        EXPECT_EQ(result, c.result);
    }
}

using Lines = std::vector<std::string>;

// The picker with the terminal on a pseudo-terminal: keys come from the test, the drawing, the
// numbered list and its prompt go to the pseudo-terminal.
class PickerOnTerminal : public ::testing::Test {
protected:
    // Turning off cursor-position reports, naming an xterm terminal and marking all three standard
    // streams as UTF-8 terminals lets the key-driven picker run. beta-2's branch holds an em dash,
    // which the navigator turns into a hyphen, so typed "FEAT-x" can find it.
    PickerOnTerminal() : quisset_(dir_.path() / "sessions.json"), probes_(fake_.inputs()) {
        platform::set_env(tui::kNoCprVariable, "1");
        platform::set_env("TERM", "xterm-256color");
        fake_.tty = {true, true, true};
        fake_.stdout_encoding = "utf-8";
        quisset_._save_entries({branch(entry("alpha-1"), "main"), branch(entry("beta-2"), "feat\u2014x"),
                                branch(entry("gamma-3"), "main")});
    }

    static Json branch(Json e, std::string name) {
        e["branch"] = std::move(name);
        return e;
    }

    // `run_loop_while` runs the callback beside the picker coroutine, so the callback can wait for
    // the screen and type keys.
    template <typename User>
    std::optional<std::string> pick(User user) {
        const PickSavedSessionOptions options{
            .console = console_, .quisset = quisset_, .endpoint = "wss://a.example", .user_id = "u1"};
        return zelkor::testing::run_loop_while(user, _pick_saved_session(options));
    }

    Lines screen() { return zelkor::testing::screen_lines(pty_, 80, 30); }

    template <typename Ready>
    Lines wait_for_screen(Ready ready) {
        return zelkor::testing::wait_for_screen(pty_, 80, 30, ready);
    }

    static bool has_row(const Lines& lines, const std::string& needle) {
        for (const auto& line : lines) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }

    zelkor::testing::TempDir dir_;
    quisset::ZelkorQuisset quisset_;
    kavrel::testing::FakeTerminal fake_;
    ScopedProbeInputs probes_;
    // Order matters here: the terminal uses the pseudo-terminal's slave side, the channel writes
    // into the pseudo-terminal, and the screen and console are built on top of both.
    zelkor::testing::PseudoTerminal pty_{80, 30};
    tui::Terminal terminal_{pty_.slave(), pty_.slave()};
    platform::OutputChannel channel_{[this](std::string_view bytes) { pty_.write_output(bytes); }};
    tui::ScopedScreen screen_{{&terminal_, &channel_}};
    platform::Console console_{{.force_terminal = true}, [this](std::string_view text) { channel_.write(text); }};
};

// The box fills the 80-column screen: "│" + the 25-character title + 53 spaces + "│" is 80.
// Upper-case "FEAT-x" still finds beta-2, so the match ignores case. Afterwards the screen is
// blank and the stty settings are unchanged.
TEST_F(PickerOnTerminal, FiltersByTypedTextAndEnterReturnsTheThread) {
    const std::string stty_before = pty_.stty();
    Lines listed;
    Lines filtered;
    const std::optional<std::string> chosen = pick([&] {
        listed = wait_for_screen([](const Lines& lines) { return has_row(lines, "Search:"); });
        pty_.type("FEAT-x");
        filtered = wait_for_screen([](const Lines& lines) { return has_row(lines, "Search: FEAT-x"); });
        pty_.type("\r");
    });
    EXPECT_EQ(chosen, "beta-2");
    ASSERT_GE(listed.size(), 10u);
    EXPECT_EQ(listed[0].rfind("┌─ Resume ─", 0), 0u) << listed[0];
    EXPECT_EQ(listed[1], "│Resume a previous session" + std::string(53, ' ') + "│");
    EXPECT_TRUE(has_row(listed, "│▶ alpha-1 "));
    EXPECT_TRUE(has_row(listed, "│  beta-2 "));
    EXPECT_TRUE(has_row(listed, "│  gamma-3 "));
    EXPECT_TRUE(has_row(filtered, "│▶ beta-2 "));
    EXPECT_FALSE(has_row(filtered, "alpha-1"));
    EXPECT_FALSE(has_row(filtered, "gamma-3"));
    EXPECT_EQ(screen(), Lines{});  // the drawing is erased
    EXPECT_EQ(pty_.stty(), stty_before);
}

// After Escape the box is erased and the numbered list prints in its place. Ids of 7 characters
// leave 29 blanks in the 36-wide column, and the prompt line shows the echoed reply "3".
TEST_F(PickerOnTerminal, EscapeErasesThePickerAndTheNumberedListFollows) {
    const std::string stty_before = pty_.stty();
    const std::optional<std::string> chosen = pick([&] {
        EXPECT_TRUE(pty_.wait_for("Search:"));
        pty_.type("\x1b");
        EXPECT_TRUE(pty_.wait_for("Resume session"));
        pty_.type("3\n");
    });
    EXPECT_EQ(chosen, "gamma-3");
    const std::string row_tail = std::string(29, ' ') + "  later           earlier";
    EXPECT_EQ(screen(), (Lines{
                            "Resume a previous session",
                            "Sort: Updated at",
                            "Thread ID                              Updated at      Created at",
                            "  1. alpha-1" + row_tail,
                            "  2. beta-2 " + row_tail,
                            "  3. gamma-3" + row_tail,
                            "Resume session (1): 3",
                        }));
    EXPECT_EQ(pty_.stty(), stty_before);
}

// `mark` makes each wait look only at output written after it, so text from the previous case
// cannot satisfy it. Enter with no match falls back, and "\n" takes the default row 1. Ctrl-C
// (byte 3) falls back too, and the reply then names beta-2 by id.
TEST_F(PickerOnTerminal, NoMatchOrCtrlCLeadToTheNumberedList) {
    struct Case {
        std::string keys;
        std::string reply;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"nothing like it\r", "\n", "alpha-1"},  // Enter with no match; the default row 1
        {"\x03", "beta-2\n", "beta-2"},
    };
    for (const Case& c : cases) {
        pty_.settle();
        const std::size_t mark = pty_.mark();
        const std::optional<std::string> chosen = pick([&] {
            EXPECT_TRUE(pty_.wait_for("Search:", mark));
            pty_.type(c.keys);
            EXPECT_TRUE(pty_.wait_for("Resume session", mark));
            pty_.type(c.reply);
        });
        EXPECT_EQ(chosen, c.expected);
    }
}

// With standard input or output not a terminal, an ASCII output encoding, TERM set to dumb, or no
// session with a thread id, the line-editor picker returns nullopt and draws nothing. TERM is set
// back so later cases see an xterm.
TEST_F(PickerOnTerminal, NothingIsDrawnWhenTheTerminalCannotTakeIt) {
    const std::vector<std::function<void(kavrel::testing::FakeTerminal&)>> changes{
        [](kavrel::testing::FakeTerminal& f) { f.tty[0] = false; },
        [](kavrel::testing::FakeTerminal& f) { f.tty[1] = false; },
        [](kavrel::testing::FakeTerminal& f) { f.stdout_encoding = "ascii"; },
    };
    for (const auto& change : changes) {
        kavrel::testing::FakeTerminal fake;
        fake.tty = {true, true, true};
        change(fake);
        ScopedProbeInputs probes(fake.inputs());
        const std::vector<Json> sessions{entry("t-1")};
        EXPECT_EQ(zelkor::testing::run_loop(_pick_saved_session_with_line_editor(sessions)), std::nullopt);
    }
    // A "dumb" terminal has no line editor.
    {
        platform::set_env("TERM", "dumb");
        const std::vector<Json> sessions{entry("t-1")};
        EXPECT_EQ(zelkor::testing::run_loop(_pick_saved_session_with_line_editor(sessions)), std::nullopt);
        platform::set_env("TERM", "xterm-256color");
    }
    // No session with a thread id: nothing to pick.
    const std::vector<Json> without_ids{Json::object()};
    EXPECT_EQ(zelkor::testing::run_loop(_pick_saved_session_with_line_editor(without_ids)), std::nullopt);
    EXPECT_EQ(screen(), Lines{});
}

}  // namespace
}  // namespace zelkor::kavrel
