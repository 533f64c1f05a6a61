#pragma once
// What the text of one received frame becomes: the message it holds, read by its members when it
// is too costly, too deep or too long in its numbers to read whole.
//
// A parsed message costs 10 to 30 times its text, so only a small frame is parsed whole. A larger
// one, or a small one that cannot be read whole, is read member by member (platform::
// read_json_object): every member is parsed when it fits the budget, the depth cap and the number
// range; a "content" that does not is carried as its checked JSON text (the file writer streams
// it), any other member is left out with a marker that says why (the renderer names it). A
// "payload" object that cannot be read whole is read by its own members the same way. The message
// keeps its real type whatever was left out, so it still does what its type says.

#include "platform/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::tessly {

// Frames up to this size are parsed whole (the common case, and the fastest).
inline constexpr std::size_t kWholeParseBytes = 64 * 1024;

struct FrameMessage {
    enum class Kind {
        message,     // `value` is the message (an object)
        not_json,    // the text is not valid JSON
        not_object,  // valid JSON, but not an object
    };
    Kind kind = Kind::not_json;
    platform::Json value;
    std::size_t cost = 0;  // what `value` holds in memory
};

// `max_cost` bounds what the parsed members hold together.
FrameMessage read_frame_message(std::string_view text, std::size_t max_cost);

// The "type" of a message from the first bytes of its text: the first top-level member of that
// name that the bytes hold whole, when it is a string.
std::optional<std::string> leading_message_type(std::string_view first_bytes);

}  // namespace zelkor::tessly
