#pragma once
// The project's JSON value, its reader and writer, and the value judgements made on it.
//
// Json keeps object members in the order they were read or inserted, and keeps integers
// (number_integer / number_unsigned) apart from other numbers (number_float).
//
// Reading caps the nesting depth so that hostile input cannot exhaust memory or the stack; a
// value nested too deeply is reported as JsonDepthError, never as a syntax error. It also bounds
// what the parsed value costs in memory, counted while it is built: the parsed form of a small
// value costs far more than its text (`[[],[],...]` some 16 bytes of memory per byte read), so the
// byte limits of frames and files alone do not bound it. A text that is otherwise valid JSON but
// would cost more than the caller's budget is reported as JsonCostError. A \u escape of half a
// surrogate pair without its other half is valid JSON, and reads as U+FFFD (strings are UTF-8,
// which has no form for half a pair).
//
// Writing produces the two layouts the wire and the saved files use, byte for byte:
//   compact   {"type": "interrupt"}             ", " and ": " separators, one line
//   indented  members and elements on their own lines, two blanks per level, "," at line
//             ends, ": " after keys, empty containers as {} and [], no final line break
// Strings: non-ASCII either escaped as lower-case \uXXXX (surrogate pairs beyond U+FFFF) or
// written as UTF-8; control characters as \n \r \t \b \f or \u00XX; "/" unescaped; invalid
// UTF-8 replaced by U+FFFD (writing never throws on text). Floats are written in the shortest
// form that reads back the same double, always with a point or an exponent (1.0, 1e-05,
// 1e+16, -0.0); NaN and the infinities as NaN, Infinity and -Infinity.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::platform {

using Json = nlohmann::ordered_json;

// ---- reading ----

inline constexpr std::size_t kDefaultJsonMaxDepth = 512;

// The memory one parse may take unless its reader says otherwise: sized for the largest WebSocket
// message a service sends in earnest (a generated table of 100,000 rows x 6 columns costs about
// 58 MiB parsed, some 90 MiB when every cell is a text of 16 to 30 characters), while the
// costliest text a frame can hold is refused early enough that the whole program stays under
// 160 MiB.
inline constexpr std::size_t kDefaultJsonMaxCost = 96 * 1024 * 1024;

// The most the parsed value of any text of `text_bytes` bytes can cost, as counted by the
// reader: a reader that must take every valid text up to a byte limit passes
// json_cost_ceiling(limit) as its budget. (The costliest text, arrays nested one in another, costs
// 32 bytes for each byte read.)
constexpr std::size_t json_cost_ceiling(std::size_t text_bytes) noexcept {
    constexpr std::size_t kPerByte = 40;
    constexpr std::size_t kFixed = 64;
    return text_bytes > (static_cast<std::size_t>(-1) - kFixed) / kPerByte ? static_cast<std::size_t>(-1)
                                                                          : text_bytes * kPerByte + kFixed;
}

struct JsonReadLimits {
    // The number of nested arrays/objects allowed: 1 admits [1] but not [[1]]; 0 scalars only.
    std::size_t max_depth = kDefaultJsonMaxDepth;
    // Bytes of memory the parse may hold at once: each value's own slot, the heap of its strings
    // and containers (their capacity, object members with their keys) and the allocator's
    // overhead for each allocation, plus the look-up tables and growing buffers of the objects
    // and arrays being read.
    std::size_t max_cost = kDefaultJsonMaxCost;
};

// The text is not valid JSON (including trailing garbage and invalid UTF-8 inside strings).
struct JsonSyntaxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text nests arrays/objects deeper than the cap allows.
struct JsonDepthError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text is valid JSON, but its parsed value would cost more memory than the budget allows.
struct JsonCostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text holds a number too large for a double (any number of digits is JSON, but the parsed
// value has no room for it); the reader stops there, so the rest of the text is not checked. A
// syntax error to callers that do not tell it apart.
struct JsonNumberRangeError : JsonSyntaxError {
    using JsonSyntaxError::JsonSyntaxError;
};

enum class JsonParseFailure : std::uint8_t { none, syntax, depth, cost, number };

struct JsonParseResult {
    std::optional<Json> value;                         // set exactly when failure == none
    JsonParseFailure failure = JsonParseFailure::none;
    std::string message;                               // why it failed; empty on success
    // The memory the value holds, on success (at least that: a member given twice counts both
    // values).
    std::size_t cost = 0;
    // The most the parse held at once, which the budget bounds: on success the value and, while
    // they were read, the look-up tables and growing buffers of its objects and arrays; on a
    // cost failure more than the budget; 0 on the others.
    std::size_t peak_cost = 0;

    explicit operator bool() const noexcept { return value.has_value(); }
};

// One JSON text (surrounding white space allowed), every byte of `text` read: a NUL byte is a
// syntax error like any other byte that does not belong. A syntax error or too deep a nesting
// anywhere in the text wins over the cost: past its budget the reader drops what it built and
// only checks the rest, so a cost failure always names a valid JSON text.
// Throws JsonSyntaxError (JsonNumberRangeError), JsonDepthError or JsonCostError.
Json parse_json(std::string_view text, const JsonReadLimits& limits = {});

// The same without throwing for bad input (only std::bad_alloc can escape).
JsonParseResult try_parse_json(std::string_view text, const JsonReadLimits& limits = {});

// ---- reading a large object by its members ----
//
// A message or file too costly to parse whole is read member by member, its cost bounded by
// construction whatever its shape. The members the caller uses are found by their names first and
// parsed when they fit (or carried as their checked JSON text); every other member is then parsed
// in the order of the text while the budget lasts, and once it is spent only counted. Nothing is
// kept for a member left out but its bytes in a count, and the name of a few: a note that the
// object holds as its last member (see unread_members_of). The note and a carried member (which
// stands in its member's place) are binary values, which no JSON text can produce, so they never
// pass for data: is_string(), is_object() and the like are false for them.

// The member is kept as its JSON text (valid JSON, carried as it came).
Json carried_json(std::string_view text);
// The text a carried member holds; nothing for any other value.
std::optional<std::string_view> carried_json_text(const Json& value) noexcept;

// A member that was not read: its name, why (cost, depth or number) and the bytes it takes in the
// text: its key, the colon, its value and the separator after it (an element of a list: itself and
// its separator), so that the figures of what a read left out add up to what the text held.
// A member left out of an object inside a member used by name is named by its path
// ("questions[0].options": the member "options" of the first element of "questions").
struct UnreadMember {
    std::string name;
    JsonParseFailure why = JsonParseFailure::cost;
    std::size_t bytes = 0;
    // The caller uses it by name (and, for a path, every member along it).
    bool used = false;
    // Left out for its cost though it would have fitted the budget alone: what was read before it
    // had spent the budget.
    bool past_budget = false;

    bool operator==(const UnreadMember&) const = default;
};

// The members a read left out: every one the caller uses, and the first few others that were too
// deep, too large alone or held too large a number, by name, each name once; the rest in counts.
struct UnreadMembers {
    std::vector<UnreadMember> named;
    std::size_t more = 0;        // the members left out unnamed
    std::size_t more_bytes = 0;  // the bytes they take in the text
    // Besides, the members left out unnamed for their cost once the budget was spent, though each
    // would have fitted it alone.
    std::size_t past_budget = 0;
    std::size_t past_budget_bytes = 0;

    bool operator==(const UnreadMembers&) const = default;
};

// The other members a read by members names when it leaves them out: a few, so that the line that
// tells of them stays short however many there were. Names are kept to at most kUnreadNameBytes.
inline constexpr std::size_t kNamedUnreadMembers = 3;
inline constexpr std::size_t kUnreadNameBytes = 256;

// What a read by members left out of `object`, as noted in it; nothing when it left out nothing
// (or `object` was not read by members). Looks at the last member only.
std::optional<UnreadMembers> unread_members_of(const Json& object);
// Notes `unread` in `object` (an object) as a read by members does, replacing an earlier note.
void note_unread_members(Json& object, const UnreadMembers& unread);

// "would take more memory than one message may", "is nested deeper than 512 levels", "holds a
// number too large to read": what stopped a member from being read, for the line that names it.
std::string unread_reason(JsonParseFailure why, const JsonReadLimits& limits = {});
// The same for a member as noted, one left out past the budget included ("came past its memory
// budget").
std::string unread_reason(const UnreadMember& member, const JsonReadLimits& limits = {});

enum class JsonMemberUse : std::uint8_t {
    spare,           // not used by name: parsed, in order, once the used ones are read and while
                     // the budget lasts; else left out
    parse,           // used: parsed when it fits, else left out (nothing reads it as text)
    parse_or_carry,  // used: parsed when it fits, else carried as its text
    carry,           // kept as its text, never parsed
    members,         // used: an object is read by its own members (JsonObjectReadOptions::inner),
                     // after the other used members; any other value is parsed when it fits
    elements,        // used: a list of objects and texts, read after the other used members:
                     // parsed when it fits, else element by element, each text parsed when it
                     // fits and each object read by its own members (inner); any other element
                     // is left out and counted. What its objects left out is noted in this
                     // object under their paths.
};

struct JsonObjectReadOptions {
    // max_depth counts the object itself as one level, as a whole parse does; max_cost bounds what
    // the members parsed hold together with the reader's own tables; the texts carried are held
    // beside it (they are at most the text). The used members are read smallest first, so that
    // the small ones (the type, the ids) fit whatever a large one takes.
    JsonReadLimits limits{};
    // What each member is for, by its key and its text (whether it is spare must depend on the
    // key alone); every member is spare when empty.
    std::function<JsonMemberUse(std::string_view key, std::string_view text)> use{};
    // How a member used as `members` is read, and each object of a member used as `elements`
    // (its limits are what is left of these).
    const JsonObjectReadOptions* inner = nullptr;
    // The same by the member's key, where members differ; nullptr, or none given: `inner`.
    std::function<const JsonObjectReadOptions*(std::string_view key)> inner_of{};
    // Whether the members not used by name are parsed while the budget lasts. An object among the
    // elements of a list leaves them out, only counted, so that what the caller uses in the
    // elements after it still finds room.
    bool keep_spare = true;
    // The text is the start of a longer object: its whole members are read, and what the text
    // cuts short is not (the caller names it). A member is whole once what follows it is seen.
    bool prefix = false;
};

// The object that `text` holds, member by member (a key given twice keeps its first place and its
// last value), with the note of what it left out. Fails only with `syntax`, when the text is no
// valid JSON object (or, with `prefix`, not the start of one); `cost` is what the object holds,
// its carried texts included, and `peak_cost` the most the read held at once (never more than
// the budget and the texts carried, but for a few bytes of the object itself). Only
// std::bad_alloc can escape.
JsonParseResult read_json_object(std::string_view text, const JsonObjectReadOptions& options = {});

// ---- writing ----

enum class JsonLayout { compact, indented };
enum class NonAscii { escape, utf8 };

struct JsonWriteOptions {
    JsonLayout layout = JsonLayout::compact;
    NonAscii non_ascii = NonAscii::escape;
    // The indented form of a small value can be huge (deep nesting grows it with depth squared):
    // a text that would pass this many bytes is not built.
    std::size_t max_bytes = static_cast<std::size_t>(-1);
};

// The text would pass JsonWriteOptions::max_bytes.
struct JsonTooLarge : std::length_error {
    using std::length_error::length_error;
};

// Never throws on content (invalid UTF-8 becomes U+FFFD); throws JsonTooLarge past max_bytes,
// having built no more than about that much; otherwise only std::bad_alloc can escape. A carried
// member is written as the text it carries, whatever the layout; the note of what a read left out
// is no member and is not written.
std::string write_json(const Json& value, const JsonWriteOptions& options = {});

// ---- writing in pieces ----
//
// A large value's text is handed on in pieces of some KiB as it is made, never held whole.

// Takes the pieces of one text, in order.
using JsonPieceSink = std::function<void(std::string_view piece)>;

// write_json's text, in pieces (max_bytes bounds the whole).
void write_json_to(const Json& value, const JsonWriteOptions& options, const JsonPieceSink& sink);

// A valid JSON text written as write_json writes the value that parse_json makes of it, in
// pieces, without building that value: same layout, strings escaped anew, numbers in their
// written form (json_number_form). Holds the nesting and one token at a time (a long string a
// piece at a time), however large or deep the text. Throws JsonSyntaxError for a text that is not
// valid JSON (having handed on pieces of it) and JsonTooLarge past max_bytes.
void write_json_text_to(std::string_view text, const JsonWriteOptions& options, const JsonPieceSink& sink);

// A JSON number's text (valid) as write_json writes the number the reader makes of it: an
// integer that fits 64 bits in decimal, any other in float_repr form (1E2 gives 100.0). A number
// too large for a double, which the reader refuses, is kept as it came.
std::string json_number_form(std::string_view number);

// ---- primitives ----

// The member `key` of `object`, or nullptr when `object` is not an object or lacks the key.
// (Json::find on a non-object would not tell "missing" apart from "not a map".)
const Json* find_member(const Json& object, std::string_view key) noexcept;

// The shortest text that reads back as the same double, with a point or an exponent:
// 1.0, 200.0, 0.0001, 1e-05, 1e+16, 1.5e+300, -0.0; fixed notation for decimal exponents
// -4..15, scientific (sign and at least two exponent digits) otherwise. Non-finite values
// give nan, inf and -inf.
std::string float_repr(double value);

// Whether a present value has a false truth value: null, false, 0 (integer or float, either
// sign), "", [] or {}.
bool has_false_truth(const Json& value) noexcept;

// ---- value judgements ----
// Each rule its own function: the subsystems name different rules even where today's
// definitions coincide. `nullptr` stands for a missing member.

// Account client: a stored or received member counts as absent when it is false-like:
// missing, null, false, 0, "", [] or {}.
bool is_false_like(const Json* value) noexcept;

// Account client's text form: a string unchanged; an integer in decimal digits; missing or
// null as "None"; true/false as "True"/"False"; a float in float_repr form (so 200.0 is
// "200.0", never "200"); an array or object as its compact JSON text with UTF-8 kept.
std::string text_form(const Json* value);
std::string text_form(const Json& value);

// Local services (server messages, question requests, saved-session entries): empty-like
// values are missing, null, false, the number zero, "", an empty list or an empty map.
bool is_empty_like(const Json* value) noexcept;

// A value used as text by the local services: "" when the value is empty-like, otherwise its
// text unchanged when it is a string, a number in decimal form, other kinds in text_form.
std::string text_or_empty(const Json* value);

}  // namespace zelkor::platform
