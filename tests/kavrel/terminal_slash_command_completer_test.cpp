/*
 * Checks which slash-command rows detail::SlashCommandCompleter offers for the text before the
 * cursor, and what each Completion carries. The complete helper builds a tui::Document with the
 * cursor at the end of the text, while the last test places the cursor itself. Results are mostly
 * compared by their display strings, in order.
 */
#include "kavrel/terminal/slash_command_completer.h"

#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

// The completions with the cursor at the end of `text`.
std::vector<Completion> complete(const detail::SlashCommandCompleter& completer, const std::string& text) {
    const tui::Document document{.text = text, .cursor_position = platform::code_point_length(text)};
    return completer.get_completions(document, tui::CompleteEvent{});
}

// Keeps only each display string, in order, so a case can simply list the rows it expects.
std::vector<std::string> displays(const std::vector<Completion>& completions) {
    std::vector<std::string> out;
    for (const Completion& c : completions) out.push_back(c.display);
    return out;
}

TEST(SlashCommandCompleter, OffersRowsWhoseCommandBeginsWithTheTypedWord) {
    struct Case {
        std::string before_cursor;
        std::vector<std::string> expected;
        // Minus the code points from the slash to the cursor: "/attach" gives -7, and "   /he"
        // gives -3 because the leading blanks are not counted.
        int start_position;
    };
    const std::vector<std::string> all{
        "/help",   "/new",   "/resume <thread_id>", "/thread",   "/attach <path>",  "/attachments",
        "/detach <index|all>", "/clear", "/interrupt", "/upgrade", "/thinking", "/exit",
    };
    const std::vector<Case> cases{
        {"/", all, -1},
        {"/a", {"/attach <path>", "/attachments"}, -2},
        {"/at", {"/attach <path>", "/attachments"}, -3},
        {"/attach", {"/attach <path>", "/attachments"}, -7},
        {"/attachm", {"/attachments"}, -8},
        {"/t", {"/thread", "/thinking"}, -2},
        {"/exit", {"/exit"}, -5},
        {"   /he", {"/help"}, -3},
        {"\t\u3000/he", {"/help"}, -3},  // any Unicode white space before the slash
        {"/x", {}, 0},
        {"/HELP", {}, 0},  // case matters
        {"/attach2", {}, 0},
        {"", {}, 0},
        {"   ", {}, 0},
        {"help", {}, 0},
        {"what does /help do", {}, 0},
        // Once white space follows the command word the cursor is in an argument: nothing.
        {"/help ", {}, 0},
        {"/attach ", {}, 0},
        {"/attach file.txt", {}, 0},
        {"/a\u3000", {}, 0},
    };
    const detail::SlashCommandCompleter completer;
    for (const Case& c : cases) {
        const std::vector<Completion> completions = complete(completer, c.before_cursor);
        EXPECT_EQ(displays(completions), c.expected) << '"' << c.before_cursor << '"';
        // Runs only when completions come back, so the 0 given for the empty cases is never
        // compared.
        for (const Completion& completion : completions) {
            EXPECT_EQ(completion.start_position, c.start_position) << '"' << c.before_cursor << '"';
        }
    }
}

TEST(SlashCommandCompleter, CompletionCarriesTheRowsTexts) {
    const detail::SlashCommandCompleter completer;
    // A row with an argument placeholder inserts the bare command plus a space, while a row
    // without one inserts the command alone.
    EXPECT_EQ(complete(completer, "/at"),
              (std::vector<Completion>{
                  {"/attach ", -3, "/attach <path>", "queue a local attachment"},
                  {"/attachments", -3, "/attachments", "list queued attachments"},
              }));
    EXPECT_EQ(complete(completer, "  /res"),
              (std::vector<Completion>{{"/resume ", -4, "/resume <thread_id>", "resume a specific thread"}}));
}

TEST(SlashCommandCompleter, OnlyTheTextBeforeTheCursorCounts) {
    const detail::SlashCommandCompleter completer;
    const auto at = [&](std::string text, std::size_t cursor) {
        return displays(completer.get_completions({.text = std::move(text), .cursor_position = cursor}, {}));
    };
    // Cursor 3 in "/attach file" leaves "/at" before it, so both attach rows come back and the
    // rest of the line is ignored.
    EXPECT_EQ(at("/attach file", 3), (std::vector<std::string>{"/attach <path>", "/attachments"}));
    EXPECT_EQ(at("/th", 2), (std::vector<std::string>{"/thread", "/thinking"}));
    EXPECT_EQ(at("/help", 0), std::vector<std::string>{});
    // At the end of "x /help" the slash is not the first non-space character, so nothing is
    // offered.
    EXPECT_EQ(at("x /help", 7), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelkor::kavrel
