#pragma once
// Valid JSON objects of many shapes, sized to a given number of bytes: the members a reader must
// find (given as text) beside a filler that costs a reader the most for its bytes in one way or
// another: many small members, a few huge ones, deep nesting, long keys, long lists. A reader of
// objects by their members is bounded by construction only when every shape keeps its bound, so
// tests take them all (kJsonShapes).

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

std::string_view json_shape_name(JsonShape shape);

// The filler of `shape` as members of an object (no braces, no comma before or after), at most
// `bytes` bytes of text; empty when `bytes` is too small for any. Member names start with "k", a
// digit or "s", "deep", "list", "wide": pass names of your own beside it that do not.
std::string json_shape_members(JsonShape shape, std::size_t bytes);

// Where a reader's own members stand beside the filler.
enum class MembersPlace { first, last, around };

// An object of at most `bytes` bytes: `members` (the text of one or more members, such as
// R"("type": "complete", "content": "x")", not empty) and the filler of `shape` taking the rest:
// `members` before the filler, after it, or around it (the first member before, the others after).
std::string json_object_of_shape(JsonShape shape, std::size_t bytes, std::string_view members,
                                 MembersPlace place = MembersPlace::first);

// `{<members>, "<key>": <inner>}`: an object holding `inner` (an object's text) one level down.
std::string json_object_holding(std::string_view members, std::string_view key, std::string_view inner);

// The bytes json_object_holding adds around `inner`.
std::size_t json_object_holding_overhead(std::string_view members, std::string_view key);

}  // namespace zelkor::testing
