#pragma once
// State and drawing of the key-driven saved-session picker, apart from any terminal work: the
// pickable sessions, the search filter, the selected row, and the picker as styled fragments.

#include "kavrel/terminal/shell_texts.h"
#include "platform/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::kavrel {

struct SessionPickerEntry {
    std::string thread_id;  // trimmed, never empty
    std::string created_at;  // relative time, "-" when missing
    std::string updated_at;
    std::string branch;  // dashes (U+2013, U+2014, U+2015) as "-", "-" when missing
    // Thread id, raw branch, conversation title and working folder, for matching.
    std::string search_text;

    bool operator==(const SessionPickerEntry&) const = default;
};

// One per opening of the picker; used on the event-loop thread only.
class SessionPickerNavigator {
public:
    // `sessions`: saved-session entries, newest first. Entries without a thread id are left out.
    // Throws platform::TypeError when an element is not a map.
    explicit SessionPickerNavigator(const std::vector<platform::Json>& sessions);

    // The entries matching the filter (trimmed, lower-cased, as a substring of the lower-cased
    // thread id, branch or search text), in order; all of them for a blank filter.
    std::vector<SessionPickerEntry> _filtered_entries() const;

    // Moves the selection by `delta` rows within the filtered list, wrapping around.
    void move(int delta);
    // Both put the selection back on the first row.
    void append_filter(std::string_view value);
    void backspace_filter();  // removes the last character, if any

    // The selected filtered row's thread id (the last row when the selection lies beyond it);
    // absent when nothing matches.
    std::optional<std::string> current_thread_id() const;

    // The whole picker: title, hints, header, one row per filtered entry (the selected one
    // marked), and the search line. Clamps `selected_index` to the last filtered row.
    StyledFragments render_fragments();

    std::vector<SessionPickerEntry> entries;
    std::string filter_text;  // as typed
    std::size_t selected_index = 0;
};

namespace detail {

// `text` padded on the right with blanks to `width` code points; a longer text is kept whole.
std::string pad_to_code_points(std::string text, std::size_t width);

}  // namespace detail

}  // namespace zelkor::kavrel
