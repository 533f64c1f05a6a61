/*
 * Tests `SessionPickerNavigator`, which builds display entries from saved-session JSON maps, holds
 * a filter string and a selected index, and draws the picker as styled fragments. Construction
 * keeps only sessions with a usable thread id and trims and normalises their fields.
 * `append_filter` and `backspace_filter` edit the filter and put the selection back on the first
 * row. `move` wraps within the rows the filter lets through, and `current_thread_id` reads the
 * selected one. `render_fragments` also clamps an index that is past the last row.
 */
#include "kavrel/dialogs/session_picker_navigator.h"

#include "platform/errors.h"
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using platform::Json;

// A map holding only `thread_id`, which may be any JSON value, so the tests can check which ids
// survive.
Json session(Json thread_id) {
    Json entry = Json::object();
    entry["thread_id"] = std::move(thread_id);
    return entry;
}

// Collects thread ids in order, so the filtered rows can be compared as plain strings.
std::vector<std::string> ids(const std::vector<SessionPickerEntry>& entries) {
    std::vector<std::string> out;
    for (const SessionPickerEntry& e : entries) out.push_back(e.thread_id);
    return out;
}

// Of the ten sessions, four survive. Null, empty, blank, missing, false and 0 ids are dropped,
// while 42 is kept as "42". Ids are trimmed. An empty or missing time, and a null, blank or
// missing branch, show as "-". The branch field turns em dash, en dash and horizontal bar into
// hyphens. The last field joins id, raw branch, title and cwd with spaces, trimmed, and skips the
// missing parts.
TEST(SessionPickerNavigator, BuildsEntries) {
    Json full = Json::object();
    full["thread_id"] = " t-full ";
    full["created_at"] = "long ago";  // unreadable: shown as it is
    full["updated_at"] = "";
    full["branch"] = " feat\u2014x\u2013y\u2015z ";
    full["conversation"] = " Title ";
    full["cwd"] = "/work";
    Json no_branch = Json::object();
    no_branch["thread_id"] = "t-nb";
    no_branch["conversation"] = "Talk";
    no_branch["cwd"] = "/home/me";
    no_branch["branch"] = nullptr;
    Json blank_branch = session("t-bb");
    blank_branch["branch"] = "   ";

    const std::vector<Json> sessions{
        session(nullptr), full, session(""), session("   "), Json::object(), session(42),
        no_branch, session(false), blank_branch, session(0),
    };
    const SessionPickerNavigator navigator(sessions);
    const std::vector<SessionPickerEntry> expected{
        {"t-full", "long ago", "-", "feat-x-y-z", "t-full feat\u2014x\u2013y\u2015z Title /work"},
        {"42", "-", "-", "-", "42"},
        {"t-nb", "-", "-", "-", "t-nb Talk /home/me"},
        {"t-bb", "-", "-", "-", "t-bb"},
    };
    // A new navigator starts with an empty filter and the first row selected.
    EXPECT_EQ(navigator.entries, expected);
    EXPECT_EQ(navigator.filter_text, "");
    EXPECT_EQ(navigator.selected_index, 0u);
}

// One non-map element makes the whole construction throw `TypeError`, even after a valid map; an
// array throws too.
TEST(SessionPickerNavigator, RejectsAnEntryThatIsNotAMap) {
    EXPECT_THROW(SessionPickerNavigator(std::vector<Json>{session("a"), Json("b")}), platform::TypeError);
    EXPECT_THROW(SessionPickerNavigator(std::vector<Json>{Json::array()}), platform::TypeError);
}

// The filter is trimmed and compared case-insensitively with the id, the normalised branch and the
// search text. For example, "  ABC " finds T-ABC-2 through its id and t-3 through its title.
// `filter_text` still keeps the untrimmed input.
TEST(SessionPickerNavigator, Filters) {
    Json dash = session("t-1");
    dash["branch"] = "feat\u2014x";
    Json upper = session("T-ABC-2");
    Json titled = session("t-3");
    titled["conversation"] = "About abc things";
    titled["branch"] = "main";
    Json plain = session("t-4");
    const std::vector<Json> sessions{dash, upper, titled, plain};

    struct Case {
        std::string filter;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"", {"t-1", "T-ABC-2", "t-3", "t-4"}},
        {"   ", {"t-1", "T-ABC-2", "t-3", "t-4"}},
        {"  ABC ", {"T-ABC-2", "t-3"}},
        {"feat-x", {"t-1"}},             // through the normalised branch
        {"feat\u2014x", {"t-1"}},        // through the search text
        {"-", {"t-1", "T-ABC-2", "t-3", "t-4"}},  // ids hold hyphens; t-4's branch is "-"
        {"MAIN", {"t-3"}},
        {"nothing", {}},
    };
    // A fresh navigator for each case keeps one filter from adding to the next.
    for (const Case& c : cases) {
        SessionPickerNavigator navigator(sessions);
        navigator.append_filter(c.filter);
        EXPECT_EQ(ids(navigator._filtered_entries()), c.expected) << '"' << c.filter << '"';
        EXPECT_EQ(navigator.filter_text, c.filter);
    }

    // A missing branch is "-", so a lone hyphen finds an entry whose id holds none.
    SessionPickerNavigator navigator(std::vector<Json>{session("abc"), session("def")});
    navigator.append_filter("-");
    // Neither id holds a hyphen, so both rows match only through their "-" branch.
    EXPECT_EQ(ids(navigator._filtered_entries()), (std::vector<std::string>{"abc", "def"}));
}

// Moving up from row 0 wraps to the last row (2), and moving down from there wraps back to 0.
TEST(SessionPickerNavigator, MovesWithWrapAround) {
    SessionPickerNavigator navigator(std::vector<Json>{session("a"), session("b"), session("c")});
    navigator.move(-1);
    EXPECT_EQ(navigator.selected_index, 2u);
    EXPECT_EQ(navigator.current_thread_id(), "c");
    navigator.move(1);
    EXPECT_EQ(navigator.selected_index, 0u);
    navigator.move(1);
    navigator.move(1);
    EXPECT_EQ(navigator.current_thread_id(), "c");

    // Moving counts within the filtered rows.
    navigator.append_filter("b");
    // Appending to the filter resets the selection to 0, and with one matching row, `move(1)`
    // wraps back onto it.
    EXPECT_EQ(navigator.selected_index, 0u);
    navigator.move(1);
    EXPECT_EQ(navigator.selected_index, 0u);
    EXPECT_EQ(navigator.current_thread_id(), "b");

    // With no matching rows, `move` leaves the index at 0 in both directions and there is no
    // current thread id.
    navigator.append_filter("zzz");
    navigator.move(1);
    EXPECT_EQ(navigator.selected_index, 0u);
    navigator.move(-1);
    EXPECT_EQ(navigator.selected_index, 0u);
    EXPECT_EQ(navigator.current_thread_id(), std::nullopt);
}

// Backspace on an empty filter does nothing to the text but still resets the selection to 0.
TEST(SessionPickerNavigator, EditsTheFilterByCharacter) {
    SessionPickerNavigator navigator(std::vector<Json>{session("a"), session("b")});
    navigator.backspace_filter();
    EXPECT_EQ(navigator.filter_text, "");
    navigator.move(1);
    navigator.backspace_filter();
    EXPECT_EQ(navigator.selected_index, 0u);

    // é takes two UTF-8 bytes and 中 takes three. Each backspace removes one whole code point, so
    // the filter goes "xé中" → "xé" → "x" → "".
    navigator.append_filter("x\u00e9");
    navigator.append_filter("\u4e2d");
    navigator.move(1);  // nothing matches: stays 0
    navigator.backspace_filter();
    EXPECT_EQ(navigator.filter_text, "x\u00e9");
    navigator.backspace_filter();
    EXPECT_EQ(navigator.filter_text, "x");
    navigator.backspace_filter();
    navigator.move(1);
    // With the filter empty again, both rows show and `move(1)` reaches index 1. Appending even an
    // empty string resets it to 0.
    EXPECT_EQ(navigator.selected_index, 1u);
    navigator.append_filter("");
    EXPECT_EQ(navigator.selected_index, 0u);
}

// Fragments 0 to 3 are title, sort line, key hint and column header, so fragment 5 is the second
// row, "b". Its text starts with ▶ (three bytes), a space and "b": five bytes in all.
TEST(SessionPickerNavigator, SelectionBeyondTheLastRowCountsAsTheLast) {
    SessionPickerNavigator navigator(std::vector<Json>{session("a"), session("b")});
    navigator.selected_index = 7;
    EXPECT_EQ(navigator.current_thread_id(), "b");
    EXPECT_EQ(navigator.selected_index, 7u);  // reading does not clamp
    const StyledFragments fragments = navigator.render_fragments();
    EXPECT_EQ(navigator.selected_index, 1u);  // drawing does
    EXPECT_EQ(fragments[5].style, "class:ask-option-selected");
    EXPECT_EQ(fragments[5].text.substr(0, 5), "\u25B6 b");

    // With nothing matching the index is left alone.
    navigator.append_filter("zzz");
    // When no row matches, drawing has no last row to clamp to, so the index keeps its value.
    navigator.selected_index = 4;
    navigator.render_fragments();
    EXPECT_EQ(navigator.selected_index, 4u);
}

// Each row is a two-character marker, the id padded to 36 code points, two spaces, the update time
// padded to 14, two spaces and the creation time. That puts the data at columns 2, 2+36+2 = 40 and
// 40+14+2 = 56. "later" (5) gets 9 spaces of padding plus the 2-space gap; "t-2" gets 33 plus 2.
TEST(SessionPickerNavigator, RendersThePicker) {
    Json first = session("0123abcd-0000-1111-2222-333344445555");
    first["created_at"] = "earlier";
    first["updated_at"] = "later";
    SessionPickerNavigator navigator(std::vector<Json>{first, session("t-2")});
    navigator.move(1);
    const StyledFragments expected{
        {"class:ask-title", "Resume a previous session\n"},
        {"class:ask-hint", "Sort: Updated at\n"},
        {"class:ask-hint", "Type to search | \u2191\u2193 select | Enter resume | Esc cancel\n\n"},
        {"class:ask-hint", "Thread ID                              Updated at      Created at\n"},
        {"class:ask-option", "  0123abcd-0000-1111-2222-333344445555  later" + std::string(9 + 2, ' ') + "earlier\n"},
        {"class:ask-option-selected", "\u25B6 t-2" + std::string(33 + 2, ' ') + "-" + std::string(13 + 2, ' ') + "-\n"},
        {"", "\n"},
        {"class:ask-custom-label", "Search: "},
        {"class:ask-custom-text", ""},
        {"class:ask-custom-cursor", "\u2588"},
        {"", "\n"},
    };
    EXPECT_EQ(navigator.render_fragments(), expected);

    // Header labels at columns 0, 39, 55; data at 2, 40, 56.
    const std::string& header = expected[3].text;
    EXPECT_EQ(header.find("Updated at"), 39u);
    EXPECT_EQ(header.find("Created at"), 55u);
    // Decoded to code points because ▶ takes three bytes, which would shift every byte offset
    // after it.
    const std::u32string row = platform::decode_utf8(expected[5].text);
    EXPECT_EQ(row.find(U"t-2"), 2u);
    EXPECT_EQ(row.find(U"-  "), 40u);
}

// With no match, one message row replaces the rows, so ten fragments remain. The search text
// fragment shows the filter exactly as typed, spaces and case included.
TEST(SessionPickerNavigator, RendersNoMatchAndTheSearchAsTyped) {
    SessionPickerNavigator navigator(std::vector<Json>{session("a")});
    navigator.append_filter("  Zz ");
    const StyledFragments fragments = navigator.render_fragments();
    ASSERT_EQ(fragments.size(), 10u);
    EXPECT_EQ(fragments[4], (StyledFragment{"class:ask-option", "  No saved sessions match your search\n"}));
    EXPECT_EQ(fragments[5], (StyledFragment{"", "\n"}));
    EXPECT_EQ(fragments[7], (StyledFragment{"class:ask-custom-text", "  Zz "}));
}

// Values longer than their column are not cut; they push the next column right. A 40-character id
// puts the update time at 2+40+2 = 44, and its 25 characters plus 2 spaces put "-" at 71. Widths
// count code points, so "ééé" (6 bytes) still leaves the update time at 40 and the creation time
// at 56.
TEST(SessionPickerNavigator, LongValuesAreDrawnWholeInCodePoints) {
    Json wide = session(std::string(40, 'w'));
    wide["updated_at"] = "a very long relative time";
    Json accented = session("\u00e9\u00e9\u00e9");  // 3 code points, 6 bytes
    accented["updated_at"] = "\u00e9t\u00e9";
    const StyledFragments fragments = SessionPickerNavigator(std::vector<Json>{wide, accented}).render_fragments();
    const std::u32string long_row = platform::decode_utf8(fragments[4].text);
    EXPECT_EQ(long_row.find(U"a very long"), 44u);
    EXPECT_EQ(long_row.find(U"  -"), 44u + 25u);
    const std::u32string accented_row = platform::decode_utf8(fragments[5].text);
    EXPECT_EQ(accented_row.find(U"\u00e9t\u00e9"), 40u);
    EXPECT_EQ(accented_row.find(U"-"), 56u);
}

}  // namespace
}  // namespace zelkor::kavrel
