/*
 * Builds the resume picker's entries from saved-session maps and keeps its search filter and
 * selection. The constructor keeps maps with a non-blank thread id and computes each entry's
 * relative times, branch and search text once. _filtered_entries recomputes the case-insensitive
 * substring matches from filter_text on every call. move, current_thread_id and render_fragments
 * all index that filtered list with selected_index. Editing the filter puts the selection back on
 * the first row, and render_fragments clamps it to the last row.
 */
#include "kavrel/dialogs/session_picker_navigator.h"

#include "kavrel/dialogs/relative_time.h"
#include "platform/unicode.h"

#include <algorithm>
#include "platform/errors.h"

namespace zelkor::kavrel {

namespace {

std::string trimmed_text(const platform::Json& session, std::string_view key) {
    return platform::trim_white_space(platform::text_or_empty(platform::find_member(session, key)));
}

std::string normalise_branch(const platform::Json& session) {
    const platform::Json* value = platform::find_member(session, "branch");
    // A missing or empty-like branch shows as "-".
    std::string raw = platform::is_empty_like(value) ? std::string("-") : platform::text_or_empty(value);
    std::string branch;
    for (const char32_t c : platform::decode_utf8(raw)) {
        // En dash, em dash and horizontal bar become "-".
        platform::append_utf8(branch, c == U'\u2013' || c == U'\u2014' || c == U'\u2015' ? U'-' : c);
    }
    branch = platform::trim_white_space(branch);
    return branch.empty() ? "-" : branch;
}

bool contains(const std::string& haystack, const std::string& lowered_needle) {
    // Only the haystack is lowered here; the caller passes a needle that is already lowered.
    return platform::to_lower(haystack).find(lowered_needle) != std::string::npos;
}

}  // namespace

namespace detail {

std::string pad_to_code_points(std::string text, std::size_t width) {
    const std::size_t length = platform::code_point_length(text);
    // Longer text is returned unchanged.
    if (length < width) text.append(width - length, ' ');
    return text;
}

}  // namespace detail

using detail::pad_to_code_points;

SessionPickerNavigator::SessionPickerNavigator(const std::vector<platform::Json>& sessions) {
    for (const platform::Json& session : sessions) {
        // One non-map session fails the whole construction, even after earlier entries were added.
        if (!session.is_object()) throw platform::TypeError("a saved session must be a map");
        std::string thread_id = trimmed_text(session, "thread_id");
        if (thread_id.empty()) continue;
        std::string search_text;
        // Joins the non-blank values with single blanks. The branch here is the raw trimmed value;
        // the normalised one is matched separately.
        for (const char* key : {"thread_id", "branch", "conversation", "cwd"}) {
            const std::string part = trimmed_text(session, key);
            if (part.empty()) continue;
            if (!search_text.empty()) search_text += ' ';
            search_text += part;
        }
        entries.push_back(SessionPickerEntry{
            .thread_id = std::move(thread_id),
            .created_at = _format_relative_time(platform::find_member(session, "created_at")),
            .updated_at = _format_relative_time(platform::find_member(session, "updated_at")),
            .branch = normalise_branch(session),
            .search_text = std::move(search_text),
        });
    }
}

std::vector<SessionPickerEntry> SessionPickerNavigator::_filtered_entries() const {
    const std::string query = platform::to_lower(platform::trim_white_space(filter_text));
    // A blank filter returns a copy of every entry.
    if (query.empty()) return entries;
    std::vector<SessionPickerEntry> matching;
    for (const SessionPickerEntry& entry : entries) {
        if (contains(entry.thread_id, query) || contains(entry.branch, query) || contains(entry.search_text, query)) {
            matching.push_back(entry);
        }
    }
    return matching;
}

void SessionPickerNavigator::move(int delta) {
    const std::size_t count = _filtered_entries().size();
    if (count == 0) {
        selected_index = 0;
        return;
    }
    const auto n = static_cast<long long>(count);
    // selected_index is reduced first because it may exceed the filtered count. With 3 rows at
    // index 0, a delta of -1 gives -1 % 3 = -1, then 2, so the selection wraps to the last row.
    long long next = (static_cast<long long>(selected_index % count) + delta) % n;
    if (next < 0) next += n;
    selected_index = static_cast<std::size_t>(next);
}

void SessionPickerNavigator::append_filter(std::string_view value) {
    filter_text += value;
    selected_index = 0;
}

void SessionPickerNavigator::backspace_filter() {
    const std::size_t length = platform::code_point_length(filter_text);
    // Removes the last code point, not the last byte, so a multi-byte character goes whole.
    if (length > 0) filter_text = platform::slice_code_points(filter_text, 0, length - 1);
    selected_index = 0;
}

std::optional<std::string> SessionPickerNavigator::current_thread_id() const {
    const std::vector<SessionPickerEntry> filtered = _filtered_entries();
    if (filtered.empty()) return std::nullopt;
    // Clamped because the selection may lie past a shorter filtered list.
    return filtered[std::min(selected_index, filtered.size() - 1)].thread_id;
}

StyledFragments SessionPickerNavigator::render_fragments() {
    StyledFragments fragments{
        {"class:ask-title", "Resume a previous session\n"},
        {"class:ask-hint", "Sort: Updated at\n"},
        {"class:ask-hint", "Type to search | \u2191\u2193 select | Enter resume | Esc cancel\n\n"},
        {"class:ask-hint", "Thread ID                              Updated at      Created at\n"},
    };
    const std::vector<SessionPickerEntry> filtered = _filtered_entries();
    if (filtered.empty()) {
        fragments.push_back({"class:ask-option", "  No saved sessions match your search\n"});
    } else {
        // The clamp is stored, so later moves start from the row that is shown.
        selected_index = std::min(selected_index, filtered.size() - 1);
        for (std::size_t i = 0; i < filtered.size(); ++i) {
            const bool selected = i == selected_index;
            std::string row = selected ? "\u25B6" : " ";
            row += ' ';
            row += pad_to_code_points(filtered[i].thread_id, 36);
            row += "  ";
            row += pad_to_code_points(filtered[i].updated_at, 14);
            row += "  ";
            row += filtered[i].created_at;
            row += '\n';
            fragments.push_back({selected ? "class:ask-option-selected" : "class:ask-option", std::move(row)});
        }
    }
    fragments.push_back({"", "\n"});
    // The search line shows the raw filter_text, untrimmed, followed by a block cursor.
    fragments.push_back({"class:ask-custom-label", "Search: "});
    fragments.push_back({"class:ask-custom-text", filter_text});
    fragments.push_back({"class:ask-custom-cursor", "\u2588"});
    fragments.push_back({"", "\n"});
    return fragments;
}

}  // namespace zelkor::kavrel
