/*
 * Builds JSON text of a chosen shape, sized to a byte budget. json_shape_members fills at most
 * `bytes` with members of one shape, using append helpers that each measure before writing, so the
 * output never passes the budget. json_object_of_shape wraps that filler and the caller's members
 * into one object, with the members first, last, or split around the filler. json_object_holding
 * nests a value under a key, and its overhead function measures the wrapper alone.
 */
#include "support/json_shapes.h"

#include <cstring>

namespace zelkor::testing {

namespace {

// "e,e,...,e" with as many copies of `element` as fit in `bytes`, built by doubling.
void append_repeated(std::string& out, std::string_view element, std::size_t bytes) {
    if (bytes < element.size()) return;
    // Each copy takes its size plus a comma, except the last one; with "[]" and 10 bytes, count =
    // 11 / 3 = 3, giving "[],[],[]" in 8 bytes.
    const std::size_t count = (bytes + 1) / (element.size() + 1);
    const std::size_t start = out.size();
    out += element;
    std::size_t made = 1;
    while (made < count) {
        // Each pass copies up to as many elements as exist so far, so count copies take about
        // log2(count) appends.
        const std::size_t more = std::min(made, count - made);
        // `more` copies more: a comma, then that many of the ones made (with their commas).
        const std::size_t span = more * (element.size() + 1) - 1;
        out += ',';
        out.append(out, start, span);
        made += more;
    }
}

// One member `"list": [e,e,...]` of as many copies of `element` as fit in `bytes`.
void append_list_member(std::string& out, std::string_view element, std::size_t bytes) {
    // 9 bytes is `"list":[` (8) plus the closing `]`.
    if (bytes < 9) return;
    out += "\"list\":[";
    append_repeated(out, element, bytes - 9);
    out += ']';
}

// `"<prefix><i>": value` members, comma-separated, while they fit in `bytes`. The numbers count up
// in place, as digits, so that millions of names take no formatting each.
void append_numbered_members(std::string& out, std::string_view prefix, std::string_view value, std::size_t bytes) {
    const std::size_t start = out.size();
    char digits[24] = "0";
    std::size_t length = 1;
    for (bool first = true;; first = false) {
        // The size counts an optional comma, the prefix, the digits, two quotes and a colon (3),
        // and the value; `,"k10":0` is 1 + 1 + 2 + 3 + 1 = 8.
        const std::size_t member = (first ? 0 : 1) + prefix.size() + length + 3 + value.size();
        // Stops before the first member that would pass the budget, so the output stays within
        // `bytes`.
        if (out.size() - start + member > bytes) return;
        if (!first) out += ',';
        out += '"';
        out += prefix;
        out.append(digits, length);
        out += "\":";
        out += value;
        // The next number.
        std::size_t i = length;
        while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
        if (i == 0) {
            std::memmove(digits + 1, digits, length);
            digits[0] = '1';
            ++length;
        } else {
            ++digits[i - 1];
        }
    }
}

// `text` repeated `count` times, built by doubling.
std::string repeated(std::string_view text, std::size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    if (count == 0) return out;
    out += text;
    while (out.size() < text.size() * count) out.append(out, 0, std::min(out.size(), text.size() * count - out.size()));
    return out;
}

// One member `"name": <open>...<inner>...<close>` nested as deep as fits in `bytes`.
void append_deep_member(std::string& out, std::string_view name, std::string_view open, std::string_view inner,
                        std::string_view close, std::size_t bytes) {
    // The name's two quotes and its colon.
    const std::size_t head = name.size() + 3;
    if (bytes < head + inner.size()) return;
    // With deep_objects and 100 bytes: head 7, inner 1, each level 5 + 1 = 6, so depth = 92 / 6 =
    // 15, and the member is 7 + 1 + 90 = 98 bytes.
    const std::size_t depth = (bytes - head - inner.size()) / (open.size() + close.size());
    out += '"';
    out += name;
    out += "\":";
    out += repeated(open, depth);
    out += inner;
    out += repeated(close, depth);
}

}  // namespace

std::string_view json_shape_name(JsonShape shape) {
    switch (shape) {
    case JsonShape::small_members: return "many small members";
    case JsonShape::costly_members: return "many members of nested empty lists";
    case JsonShape::huge_strings: return "a few huge texts";
    case JsonShape::costly_list: return "a list of empty lists";
    case JsonShape::deep_lists: return "lists nested deep";
    case JsonShape::deep_objects: return "objects nested deep";
    case JsonShape::long_keys: return "long member names";
    case JsonShape::long_list: return "a long list of numbers";
    case JsonShape::wide_object: return "an object of many small members";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

std::string json_shape_members(JsonShape shape, std::size_t bytes) {
    std::string out;
    out.reserve(bytes);
    switch (shape) {
    case JsonShape::small_members:
        append_numbered_members(out, "k", "0", bytes);
        break;
    case JsonShape::costly_members:
        append_numbered_members(out, "", "[[]]", bytes);
        break;
    case JsonShape::huge_strings:
    case JsonShape::long_keys: {
        // Four members of a quarter each: "s0": "xxx...", or "kkk...0": 0.
        const std::size_t quarter = bytes / 4;
        for (int i = 0; i < 4; ++i) {
            const std::size_t overhead = (i == 0 ? 0 : 1) + 7;  // a comma, the quotes, colon, digit and value
            // A quarter too small for a member with at least one fill byte ends the loop; the
            // later quarters are the same size.
            if (quarter <= overhead + 2) break;
            // A huge_strings member comes to quarter − 2 bytes and a long_keys one to quarter − 4,
            // so the four stay within `bytes`.
            const std::size_t fill = quarter - overhead - 2;
            if (i != 0) out += ',';
            if (shape == JsonShape::huge_strings) {
                out += "\"s" + std::to_string(i) + "\":\"" + std::string(fill, 'x') + '"';
            } else {
                out += '"' + std::string(fill, 'k') + std::to_string(i) + "\":0";
            }
        }
        break;
    }
    case JsonShape::costly_list:
        append_list_member(out, "[]", bytes);
        break;
    case JsonShape::deep_lists:
        append_deep_member(out, "deep", "[", "0", "]", bytes);
        break;
    case JsonShape::deep_objects:
        append_deep_member(out, "deep", "{\"a\":", "0", "}", bytes);
        break;
    case JsonShape::long_list:
        append_list_member(out, "0", bytes);
        break;
    case JsonShape::wide_object:
        // `"wide":{` and the closing `}` take 9 bytes.
        if (bytes < 9) break;
        out += "\"wide\":{";
        append_numbered_members(out, "k", "0", bytes - 9);
        out += '}';
        break;
    }
    return out;
}

std::string json_object_of_shape(JsonShape shape, std::size_t bytes, std::string_view members, MembersPlace place) {
    // The two braces plus the comma between members and filler.
    const std::size_t overhead = 2 + members.size() + 1;
    // When bytes ≤ overhead there is no filler, and the result is just `{members}`.
    const std::string filler = bytes > overhead ? json_shape_members(shape, bytes - overhead) : std::string();
    std::string out;
    out.reserve(overhead + filler.size());
    out += '{';
    if (filler.empty()) {
        out += members;
    } else if (place == MembersPlace::first) {
        out += members;
        out += ',';
        out += filler;
    } else if (place == MembersPlace::last) {
        out += filler;
        out += ',';
        out += members;
    } else {
        // Split `members` after its first member: a comma at depth zero outside strings.
        std::size_t split = members.size();
        int depth = 0;
        bool in_string = false;
        for (std::size_t i = 0; i < members.size(); ++i) {
            const char c = members[i];
            if (in_string) {
                if (c == '\\') {
                    // Skips the escaped character, so `\"` does not end the string.
                    ++i;
                } else if (c == '"') {
                    in_string = false;
                }
            } else if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                --depth;
            } else if (c == ',' && depth == 0) {
                split = i;
                break;
            }
        }
        // Members `"a":1,"b":[2,3]` split at offset 5, giving `{"a":1,<filler>,"b":[2,3]}`.
        out += members.substr(0, split);
        out += ',';
        out += filler;
        out += members.substr(split);
    }
    out += '}';
    return out;
}

std::string json_object_holding(std::string_view members, std::string_view key, std::string_view inner) {
    std::string out = "{";
    out += members;
    // No comma when `members` is empty, giving `{"key":inner}`.
    if (!members.empty()) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += inner;
    out += '}';
    return out;
}

std::size_t json_object_holding_overhead(std::string_view members, std::string_view key) {
    // Measured with an empty `inner`, so adding inner.size() gives the full length; with no
    // members and key "k", `{"k":}` is 6 bytes.
    return json_object_holding(members, key, "").size();
}

}  // namespace zelkor::testing
