#pragma once
// Valid JSON objects of many shapes, sized to a given number of bytes: the members a reader must
// find (given as text) beside a filler that costs a reader the most for its bytes in one way or
// another: many small members, a few huge ones, deep nesting, long keys, long lists. A reader of
// objects by their members is bounded by construction only when every shape keeps its bound, so
// tests take them all (see json_object_shapes).

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zelkor::testing {

enum class JsonShape {
    small_members,   // many members holding a small number: "k0": 0, "k1": 0, ...
    costly_members,  // many members holding nested empty lists: "0": [[]], ... (the most memory a member)
    huge_strings,    // four members holding a long text each
    costly_list,     // one member holding a list of empty lists: [[], [], ...] (the most memory a byte)
    deep_lists,      // one member nested as deep as its bytes allow: [[[...]]]
    deep_objects,    // the same with objects: {"a": {"a": ...}}
    long_keys,       // four members whose names are long
    long_list,       // one member holding a list of small numbers
    wide_object,     // one member holding an object of many small members (one level down)
};

inline constexpr std::array<JsonShape, 9> kJsonShapes{
    JsonShape::small_members, JsonShape::costly_members, JsonShape::huge_strings,
    JsonShape::costly_list,   JsonShape::deep_lists,     JsonShape::deep_objects,
    JsonShape::long_keys,     JsonShape::long_list,      JsonShape::wide_object,
};

inline std::string_view json_shape_name(JsonShape shape) {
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
    return "?";
}

namespace detail {

// "e,e,...,e" with as many copies of `element` as fit in `bytes`.
inline void append_repeated(std::string& out, std::string_view element, std::size_t bytes) {
    if (bytes < element.size()) return;
    const std::size_t count = (bytes + 1) / (element.size() + 1);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) out += ',';
        out += element;
    }
}

// `"<prefix><i>": value` members, comma-separated, while they fit in `bytes`.
inline void append_numbered_members(std::string& out, std::string_view prefix, std::string_view value, std::size_t bytes) {
    const std::size_t start = out.size();
    for (std::size_t i = 0;; ++i) {
        const std::string name = std::string(prefix) + std::to_string(i);
        const std::size_t member = (i == 0 ? 0 : 1) + name.size() + 3 + value.size();
        if (out.size() - start + member > bytes) return;
        if (i != 0) out += ',';
        out += '"';
        out += name;
        out += "\":";
        out += value;
    }
}

// One member `"name": <open>...<inner>...<close>` nested as deep as fits in `bytes`.
inline void append_deep_member(std::string& out, std::string_view name, std::string_view open, std::string_view inner,
                               std::string_view close, std::size_t bytes) {
    const std::size_t head = name.size() + 3;
    if (bytes < head + inner.size()) return;
    const std::size_t depth = (bytes - head - inner.size()) / (open.size() + close.size());
    out += '"';
    out += name;
    out += "\":";
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += inner;
    for (std::size_t i = 0; i < depth; ++i) out += close;
}

}  // namespace detail

// The filler of `shape` as members of an object (no braces, no comma before or after), at most
// `bytes` bytes of text; empty when `bytes` is too small for any. Member names start with "k", a
// digit or "s", "deep", "list", "wide": pass names of your own beside it that do not.
inline std::string json_shape_members(JsonShape shape, std::size_t bytes) {
    std::string out;
    out.reserve(bytes);
    switch (shape) {
    case JsonShape::small_members:
        detail::append_numbered_members(out, "k", "0", bytes);
        break;
    case JsonShape::costly_members:
        detail::append_numbered_members(out, "", "[[]]", bytes);
        break;
    case JsonShape::huge_strings:
    case JsonShape::long_keys: {
        // Four members of a quarter each: "s0": "xxx...", or "kkk...0": 0.
        const std::size_t quarter = bytes / 4;
        for (int i = 0; i < 4; ++i) {
            const std::size_t overhead = (i == 0 ? 0 : 1) + 6 + 1;  // comma, quotes, colon, digit and 0 or quotes
            if (quarter <= overhead + 2) break;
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
        if (bytes < 9) break;
        out += "\"list\":[";
        detail::append_repeated(out, "[]", bytes - 9);
        out += ']';
        break;
    case JsonShape::deep_lists:
        detail::append_deep_member(out, "deep", "[", "0", "]", bytes);
        break;
    case JsonShape::deep_objects:
        detail::append_deep_member(out, "deep", "{\"a\":", "0", "}", bytes);
        break;
    case JsonShape::long_list:
        if (bytes < 9) break;
        out += "\"list\":[";
        detail::append_repeated(out, "0", bytes - 9);
        out += ']';
        break;
    case JsonShape::wide_object:
        if (bytes < 9) break;
        out += "\"wide\":{";
        detail::append_numbered_members(out, "k", "0", bytes - 9);
        out += '}';
        break;
    }
    return out;
}

// Where a reader's own members stand beside the filler.
enum class MembersPlace { first, last, around };

// An object of at most `bytes` bytes: `members` (the text of one or more members, such as
// R"("type": "complete", "content": "x")", not empty) and the filler of `shape` taking the rest:
// `members` before the filler, after it, or around it (the first member before, the others after).
inline std::string json_object_of_shape(JsonShape shape, std::size_t bytes, std::string_view members,
                                        MembersPlace place = MembersPlace::first) {
    const std::size_t overhead = 2 + members.size() + 1;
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
        out += members.substr(0, split);
        out += ',';
        out += filler;
        if (split < members.size()) {
            out += members.substr(split);
        }
    }
    out += '}';
    return out;
}

// `{<members>, "<key>": <inner>}`: an object holding `inner` (an object's text) one level down.
inline std::string json_object_holding(std::string_view members, std::string_view key, std::string_view inner) {
    std::string out = "{";
    out += members;
    if (!members.empty()) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += inner;
    out += '}';
    return out;
}

// The bytes json_object_holding adds around `inner`.
inline std::size_t json_object_holding_overhead(std::string_view members, std::string_view key) {
    return json_object_holding(members, key, "").size();
}

}  // namespace zelkor::testing
