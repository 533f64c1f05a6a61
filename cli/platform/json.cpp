#include "platform/json.h"

#include "platform/json_text.h"
#include "platform/unicode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zelkor::platform {

// ---- reading ----

namespace {

// What one heap allocation of `bytes` takes from the allocator: glibc's chunk, the request and an
// 8-byte header rounded up to 16, at least 32.
constexpr std::size_t allocation_cost(std::size_t bytes) noexcept {
    if (bytes == 0) return 0;
    const std::size_t chunk = (bytes + 8 + 15) & ~std::size_t{15};
    return chunk < 32 ? 32 : chunk;
}

// The heap a string of this capacity holds beyond itself: nothing while its characters fit in the
// string's own buffer.
std::size_t string_heap(std::size_t capacity) noexcept {
    static const std::size_t kInPlace = std::string().capacity();
    return capacity > kInPlace ? allocation_cost(capacity + 1) : 0;
}

// Frees `value` from its leaves up, taking no memory: its own destructor would first move every
// element of each container into a new buffer of their number, as much again as the value's
// slots, at the moment memory is at its budget. The path down the value lives on the stack up to
// the default depth cap (deeper values only come from callers that raise the cap).
void dismantle(Json& value) noexcept {
    constexpr std::size_t kInPlace = kDefaultJsonMaxDepth + 1;
    std::array<Json*, kInPlace> in_place;
    std::vector<Json*> deeper;
    std::size_t depth = 0;
    const auto top = [&]() -> Json& { return *(depth <= kInPlace ? in_place[depth - 1] : deeper.back()); };
    const auto push = [&](Json* next) {
        if (depth < kInPlace) {
            in_place[depth] = next;
        } else {
            deeper.push_back(next);
        }
        ++depth;
    };
    const auto pop = [&] {
        if (depth > kInPlace) deeper.pop_back();
        --depth;
    };
    push(&value);
    while (depth > 0) {
        Json& node = top();
        Json* last = nullptr;
        if (auto* elements = node.get_ptr<Json::array_t*>(); elements != nullptr && !elements->empty()) {
            last = &elements->back();
            if (!last->is_structured() || last->empty()) {
                elements->pop_back();
                continue;
            }
        } else if (auto* members = node.get_ptr<Json::object_t*>(); members != nullptr && !members->empty()) {
            last = &members->back().second;
            if (!last->is_structured() || last->empty()) {
                members->pop_back();
                continue;
            }
        }
        if (last != nullptr) {
            push(last);
            continue;
        }
        node = nullptr;  // an empty container or a scalar
        pop();
    }
}

// "96 MiB", or the bytes when they are no whole number of MiB.
std::string byte_amount(std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Builds the value from nlohmann's (iterative) SAX parser, counting what it costs in memory as it
// grows. Past the depth cap it stops at once. Past the cost budget it drops what it built and
// only follows the rest of the text, so that a text refused for its cost is known to be valid
// JSON: memory never grows beyond the budget, and recursion never beyond the cap.
//
// An open object gathers its members in a vector of its own and gets them, in a buffer of their
// exact number, when it closes: the object's own vector holds its keys const, so each time it
// grew it would copy every member value in it, a whole subtree each. A closing array gives back
// what growth left unused.
class CappedDomBuilder final : public nlohmann::json_sax<Json> {
public:
    explicit CappedDomBuilder(const JsonReadLimits& limits) : limits_(limits) {}

    // Whether the parse failed for want of more input after `length` bytes (the parser counts
    // the end of input as one more character read).
    bool error_at_end(std::size_t length) const noexcept {
        return failure_ == JsonParseFailure::syntax && error_position_ > length;
    }

    // The parser reads a NUL byte as the end of its input, so the bytes after one would be
    // dropped unread; a NUL never belongs in JSON text, so it is refused where it stands.
    void refuse_nul(std::size_t position) {
        failure_ = JsonParseFailure::syntax;
        message_ = "parse error at byte " + std::to_string(position + 1) + ": unexpected NUL byte";
    }

    // The lexer keeps the characters of the token it reads, as read, in a buffer whose room it
    // keeps for the whole parse: as large as the longest token of the text, grown by doubling.
    void lexer_reads_tokens_of(std::size_t longest) {
        lexer_cost_ = allocation_cost(growth_capacity(longest));
        charge(lexer_cost_);
    }

    bool null() override { return scalar(Json(nullptr)); }
    bool boolean(bool val) override { return scalar(Json(val)); }
    bool number_integer(number_integer_t val) override { return scalar(Json(val)); }
    bool number_unsigned(number_unsigned_t val) override { return scalar(Json(val)); }
    bool number_float(number_float_t val, const string_t& text) override {
        // The lexer's buffer of decoded characters keeps a number's room.
        if (building_) {
            const std::size_t buffer = string_heap(growth_capacity(text.size()));
            if (buffer > spare_ && !charge(buffer - std::exchange(spare_, buffer))) return true;
        }
        return scalar(Json(val));
    }
    bool string(string_t& val) override {
        if (!building_) return true;
        // The value takes the lexer's buffer, spare room and all (counted with the value).
        release(spare_);
        spare_ = 0;
        Json value(std::move(val));
        const std::size_t heap =
            allocation_cost(sizeof(string_t)) + string_heap(value.get_ref<const string_t&>().capacity());
        place(std::move(value), heap);
        return true;
    }
    bool binary(binary_t&) override { return false; }  // JSON text has no binary values

    bool start_object(std::size_t) override { return open(Json::object(), sizeof(Json::object_t)); }
    bool key(string_t& val) override {
        if (!building_) return true;
        // The key takes the lexer's buffer and leaves it its own old one (the string library
        // swaps them): the old key's room stays counted, now as the lexer's spare buffer.
        release(spare_);
        spare_ = string_heap(key_.capacity());
        key_ = std::move(val);
        // Past the budget the parse goes on, only following the text: what comes after the key
        // still decides whether it is JSON at all.
        charge(string_heap(key_.capacity()));
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array(), sizeof(Json::array_t)); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        error_position_ = position;
        // 406: a number too large for a double; the text itself is JSON.
        failure_ = ex.id == 406 ? JsonParseFailure::number : JsonParseFailure::syntax;
        message_ = strip_exception_prefix(ex.what());
        return false;
    }

    Json take_root() { return std::move(root_); }
    JsonParseFailure failure() const noexcept { return failure_; }
    std::string take_message() { return std::move(message_); }
    // What the value holds: the lexer's buffers and the pending key go with the parse.
    std::size_t cost() const noexcept { return cost_ - lexer_cost_ - spare_ - string_heap(key_.capacity()); }
    std::size_t peak_cost() const noexcept { return peak_cost_; }

private:
    // The members of an open object, keys not yet const.
    using Staged = std::vector<std::pair<std::string, Json>>;
    // The members of a closed object.
    using Members = Json::object_t::Container;

    // The positions of an open object's members, hashed by key, so that a member is placed in
    // constant time: the object's own look-up scans every key, which makes an object of many
    // members quadratic to read. A key is hashed where it lives; kPending stands for the key
    // about to be placed.
    class KeyIndex {
    public:
        KeyIndex(const Staged& members, const std::string& pending)
            : positions_(members.size() * 2, Hash{&members, &pending}, Equal{&members, &pending}) {
            for (std::size_t i = 0; i < members.size(); ++i) positions_.insert(i);
        }

        // The position of the member named as the pending key, or kPending when there is none.
        std::size_t find_pending() const {
            const auto found = positions_.find(kPending);
            return found == positions_.end() ? kPending : *found;
        }
        void add(std::size_t position) { positions_.insert(position); }
        std::size_t size() const noexcept { return positions_.size(); }

        static constexpr std::size_t kPending = static_cast<std::size_t>(-1);

    private:
        struct Hash {
            const Staged* members;
            const std::string* pending;
            std::size_t operator()(std::size_t i) const noexcept {
                return std::hash<std::string>{}(i == kPending ? *pending : (*members)[i].first);
            }
        };
        struct Equal {
            const Staged* members;
            const std::string* pending;
            bool operator()(std::size_t a, std::size_t b) const noexcept {
                const std::string& x = a == kPending ? *pending : (*members)[a].first;
                const std::string& y = b == kPending ? *pending : (*members)[b].first;
                return x == y;
            }
        };
        std::unordered_set<std::size_t, Hash, Equal> positions_;
    };

    // Most objects are small, and scanning them costs less than hashing.
    static constexpr std::size_t kScanLimit = 16;
    // What a key index holds for each member: its node and a share of its buckets.
    static constexpr std::size_t kIndexEntryCost = allocation_cost(2 * sizeof(void*)) + 2 * sizeof(void*);

    struct OpenContainer {
        Json* value;
        Staged members;                  // an object's, until it closes
        std::unique_ptr<KeyIndex> keys;  // built once the object outgrows kScanLimit
    };

    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    static std::string strip_exception_prefix(std::string text) {
        if (!text.empty() && text.front() == '[') {
            if (const auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
        }
        return text;
    }

    std::size_t depth() const noexcept { return building_ ? open_.size() : skipped_depth_; }

    // The capacity a buffer that grew one character at a time has for `length` characters.
    static std::size_t growth_capacity(std::size_t length) noexcept {
        std::size_t capacity = 1;
        while (capacity < length) capacity *= 2;
        return capacity;
    }


    bool open(Json container, std::size_t own_size) {
        if (depth() >= limits_.max_depth) {
            failure_ = JsonParseFailure::depth;
            message_ = "JSON nesting deeper than " + std::to_string(limits_.max_depth) + " levels";
            return false;
        }
        if (building_) {
            Json* slot = place(std::move(container), allocation_cost(own_size));
            if (slot != nullptr) {
                open_.push_back({slot, {}, nullptr});
                return true;
            }
        }
        ++skipped_depth_;  // past the budget: the container is only followed
        return true;
    }

    bool close() {
        if (building_) finish(open_.back());
        if (!building_) {
            --skipped_depth_;
            return true;
        }
        open_.pop_back();
        return true;
    }

    // Gives a closing container its final buffer, its exact size.
    void finish(OpenContainer& closing) {
        if (closing.value->is_array()) {
            Json::array_t& elements = *closing.value->get_ptr<Json::array_t*>();
            if (elements.capacity() == elements.size()) return;
            if (!charge(allocation_cost(elements.size() * sizeof(Json)))) return;
            Json::array_t exact;
            exact.reserve(elements.size());
            for (Json& element : elements) exact.push_back(std::move(element));
            release(allocation_cost(elements.capacity() * sizeof(Json)));
            elements = std::move(exact);
            return;
        }
        if (closing.keys) {
            release(closing.keys->size() * kIndexEntryCost);
            closing.keys.reset();
        }
        Staged& staged = closing.members;
        if (!charge(allocation_cost(staged.size() * sizeof(Members::value_type)))) return;
        Members& members = *closing.value->get_ptr<Json::object_t*>();
        members.reserve(staged.size());
        for (auto& [name, value] : staged) members.emplace_back(std::move(name), std::move(value));
        // The gathered members go when the object's entry is dropped.
        release(allocation_cost(staged.capacity() * sizeof(Staged::value_type)));
    }

    bool scalar(Json value) {
        if (building_) place(std::move(value), 0);
        return true;
    }

    // Counts `bytes` more; past the budget, drops everything built (false).
    bool charge(std::size_t bytes) {
        cost_ += bytes;
        if (cost_ <= limits_.max_cost) {
            if (cost_ > peak_cost_) peak_cost_ = cost_;
            return true;
        }
        peak_cost_ = cost_;
        failure_ = JsonParseFailure::cost;
        message_ = "the JSON text would take more than " + byte_amount(limits_.max_cost) + " of memory once read";
        skipped_depth_ = open_.size();
        building_ = false;
        // Innermost first: an open object's gathered members are not yet in its value.
        while (!open_.empty()) {
            for (auto& member : open_.back().members) dismantle(member.second);
            open_.pop_back();
        }
        dismantle(root_);
        return false;
    }

    void release(std::size_t bytes) noexcept { cost_ -= bytes; }

    // Makes room for one more slot in `buffer`, growing it as the vector itself would (twice
    // the size) but counting the new buffer before it is taken. The old one is given back once
    // the new one holds its slots.
    template <class Buffer>
    bool make_room(Buffer& buffer) {
        if (buffer.size() < buffer.capacity()) return true;
        constexpr std::size_t slot = sizeof(typename Buffer::value_type);
        const std::size_t next = buffer.capacity() == 0 ? 1 : 2 * buffer.capacity();
        if (!charge(allocation_cost(next * slot))) return false;
        const std::size_t old = allocation_cost(buffer.capacity() * slot);
        buffer.reserve(next);
        release(old);
        return true;
    }

    // Places a value whose own heap is `heap` bytes and counts it; returns where it lives, or
    // nullptr when that passed the budget. A duplicate key keeps its first position and takes the
    // last value (the value it replaces stays counted). Only pointers along the open path are
    // held, and a container gets no new sibling while it is open, so they stay valid.
    Json* place(Json value, std::size_t heap) {
        if (!charge(heap)) return nullptr;
        return put(std::move(value));
    }

    // Memory is counted before it is taken, so the budget bounds what the parse holds at once.
    Json* put(Json value) {
        if (open_.empty()) {
            if (!charge(sizeof(Json))) return nullptr;
            root_ = std::move(value);
            return &root_;
        }
        OpenContainer& parent = open_.back();
        if (parent.value->is_array()) {
            Json::array_t& elements = *parent.value->get_ptr<Json::array_t*>();
            if (!make_room(elements)) return nullptr;
            elements.push_back(std::move(value));
            return &elements.back();
        }
        Staged& members = parent.members;
        const std::size_t position = member_position(parent);
        if (position != KeyIndex::kPending) {
            Json& slot = members[position].second;
            // Freed leaves first: the value's own destructor would first allocate.
            dismantle(slot);
            slot = std::move(value);
            return &slot;
        }
        // The member's copy of the key holds just its characters.
        const std::size_t key_heap = string_heap(key_.size());
        const std::size_t indexed = parent.keys ? 1 : members.size() + 1 > kScanLimit ? members.size() + 1 : 0;
        if (!make_room(members) || !charge(key_heap + indexed * kIndexEntryCost)) return nullptr;
        members.emplace_back(key_, std::move(value));
        if (parent.keys) {
            parent.keys->add(members.size() - 1);
        } else if (indexed > 0) {
            parent.keys = std::make_unique<KeyIndex>(members, key_);
        }
        return &members.back().second;
    }

    // Where the member named key_ already is, or KeyIndex::kPending.
    std::size_t member_position(const OpenContainer& parent) const {
        if (parent.keys) return parent.keys->find_pending();
        for (std::size_t i = 0; i < parent.members.size(); ++i) {
            if (parent.members[i].first == key_) return i;
        }
        return KeyIndex::kPending;
    }

    JsonReadLimits limits_;
    bool building_ = true;            // false once past the budget
    std::size_t cost_ = 0;            // what the value built so far and the reader's tables hold
    std::size_t peak_cost_ = 0;       // the most cost_ has been
    std::size_t skipped_depth_ = 0;   // the open containers, once no longer built
    std::size_t error_position_ = 0;
    std::size_t lexer_cost_ = 0;            // what the lexer's buffer of characters as read is counted at
    std::size_t spare_ = 0;                 // the room of the lexer's buffer of decoded characters
    Json root_;
    // A deque: an open object's key index refers to its members where they are.
    std::deque<OpenContainer> open_;
    std::string key_;
    JsonParseFailure failure_ = JsonParseFailure::none;
    std::string message_;
};

// No token of `text` is longer than this: the text's own length when it is short, else the longest
// string literal or run of other characters, found by one quick pass.
std::size_t longest_token_bound(std::string_view text) noexcept {
    constexpr std::size_t kScanFrom = 64 * 1024;
    if (text.size() <= kScanFrom) return text.size();
    std::size_t longest = 0;
    std::size_t i = 0;
    const std::size_t size = text.size();
    while (i < size) {
        const std::size_t start = i;
        if (text[i] == '"') {
            for (++i; i < size && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            i = std::min(i + 1, size);
        } else {
            while (i < size && text[i] != '"' && text[i] != ',' && text[i] != ':' && text[i] != '[' && text[i] != ']' &&
                   text[i] != '{' && text[i] != '}') {
                ++i;
            }
            if (i == start) ++i;
        }
        longest = std::max(longest, i - start);
    }
    return longest;
}

bool is_high_surrogate(int unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Whether the \u escape whose "u" is at `u` is a high surrogate followed by the escape of its low
// half ("\ud83d\ude00"): a backslash right before a "u" is always an escape's own.
bool paired_high_surrogate_at(std::string_view text, std::size_t u) noexcept {
    return u + 11 <= text.size() && text[u + 5] == '\\' && text[u + 6] == 'u' && is_low_surrogate(json_hex4_at(text, u + 7));
}

// Whether `text` holds a \u escape of half a surrogate pair without its other half. Escapes are
// told by the backslashes before them: a run of an odd number escapes the character after it.
bool has_lone_surrogate_escape(std::string_view text) noexcept {
    std::size_t at = text.find('\\');
    while (at != std::string_view::npos) {
        std::size_t after = at;
        while (after < text.size() && text[after] == '\\') ++after;
        if ((after - at) % 2 == 1 && after < text.size() && text[after] == 'u') {
            const int unit = json_hex4_at(text, after + 1);
            if (is_low_surrogate(unit)) return true;
            if (is_high_surrogate(unit)) {
                if (!paired_high_surrogate_at(text, after)) return true;
                after += 11;  // past the pair
            }
        }
        at = text.find('\\', after);
    }
    return false;
}

// The characters of a JSON text as the parser reads them, but that the four hex digits of a \u
// escape of half a surrogate pair alone read as FFFD: the parser refuses such an escape, while the
// grammar allows it and the service's own language reads it as U+FFFD. Same length, so every
// position the parser reports is the text's own.
class LoneSurrogatesAsReplacement {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    LoneSurrogatesAsReplacement(std::string_view text, std::size_t pos) noexcept : text_(text), pos_(pos) {}

    char operator*() const noexcept {
        if (zone_ != kNone && pos_ >= zone_ && pos_ < zone_ + 4) return "FFFD"[pos_ - zone_];
        return text_[pos_];
    }
    LoneSurrogatesAsReplacement& operator++() noexcept {
        step();
        return *this;
    }
    LoneSurrogatesAsReplacement operator++(int) noexcept {
        LoneSurrogatesAsReplacement before = *this;
        step();
        return before;
    }
    bool operator==(const LoneSurrogatesAsReplacement& other) const noexcept { return pos_ == other.pos_; }
    bool operator!=(const LoneSurrogatesAsReplacement& other) const noexcept { return pos_ != other.pos_; }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    void step() noexcept {
        const char c = text_[pos_];
        if (escaping_) {
            escaping_ = false;
            if (c == 'u') escape_at(pos_);
        } else if (c == '\\') {
            escaping_ = true;
        }
        ++pos_;
    }

    // At the "u" of an escape, before its digits are read.
    void escape_at(std::size_t u) noexcept {
        const int unit = json_hex4_at(text_, u + 1);
        if (is_high_surrogate(unit)) {
            if (paired_high_surrogate_at(text_, u)) {
                paired_low_ = u + 6;
                return;
            }
            zone_ = u + 1;
        } else if (is_low_surrogate(unit) && u != paired_low_) {
            zone_ = u + 1;
        }
    }

    std::string_view text_;
    std::size_t pos_;
    std::size_t zone_ = kNone;        // where the digits read as FFFD begin
    std::size_t paired_low_ = kNone;  // the "u" of the low half of the last pair
    bool escaping_ = false;
};

}  // namespace

JsonParseResult try_parse_json(std::string_view text, const JsonReadLimits& limits) {
    CappedDomBuilder builder(limits);
    // Only the bytes before a NUL go to the parser, so that what comes first in the text still
    // decides: a depth cap passed before the NUL is reported as such, anything else as the NUL.
    const std::size_t nul = text.find('\0');
    const std::string_view parsed = text.substr(0, nul);
    builder.lexer_reads_tokens_of(longest_token_bound(parsed));
    // Most texts hold no lone surrogate, and the parser reads them straight from their bytes.
    bool ok = has_lone_surrogate_escape(parsed)
                  ? Json::sax_parse(LoneSurrogatesAsReplacement(parsed, 0), LoneSurrogatesAsReplacement(parsed, parsed.size()),
                                    &builder, nlohmann::detail::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/false)
                  : Json::sax_parse(parsed.begin(), parsed.end(), &builder, nlohmann::detail::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (nul != std::string_view::npos && (ok || builder.error_at_end(parsed.size()))) {
        builder.refuse_nul(nul);
        ok = false;
    }
    JsonParseResult result;
    if (ok && builder.failure() == JsonParseFailure::none) {
        result.value = builder.take_root();
        result.cost = builder.cost();
        result.peak_cost = builder.peak_cost();
        return result;
    }
    result.failure = builder.failure();
    result.message = builder.take_message();
    if (result.failure == JsonParseFailure::cost) result.peak_cost = builder.peak_cost();
    if (result.failure == JsonParseFailure::none) {  // not expected: the parser reports its errors
        result.failure = JsonParseFailure::syntax;
        result.message = "invalid JSON";
    }
    return result;
}

Json parse_json(std::string_view text, const JsonReadLimits& limits) {
    JsonParseResult result = try_parse_json(text, limits);
    switch (result.failure) {
    case JsonParseFailure::none:
        return std::move(*result.value);
    case JsonParseFailure::depth:
        throw JsonDepthError(result.message);
    case JsonParseFailure::cost:
        throw JsonCostError(result.message);
    case JsonParseFailure::number:
        throw JsonNumberRangeError(result.message);
    case JsonParseFailure::syntax:
        break;
    }
    throw JsonSyntaxError(result.message);
}

// ---- reading a large object by its members ----

namespace {

// The subtypes of the binary values a read by members makes: 'J'SON text, 'U'nread.
constexpr std::uint8_t kCarriedSubtype = 0x4A;
constexpr std::uint8_t kUnreadNoteSubtype = 0x55;

// The name of the note of what was left out. The note is told by its value, which no JSON text
// can give; a member of the text with the same name stands before it, where look-ups find it.
constexpr std::string_view kUnreadNoteKey = "(not read)";

const Json::binary_t* binary_of(const Json& value, std::uint8_t subtype) noexcept {
    const auto* binary = value.get_ptr<const Json::binary_t*>();
    if (binary == nullptr || !binary->has_subtype() || binary->subtype() != subtype) return nullptr;
    return binary;
}

bool is_unread_note(const Json& value) noexcept { return binary_of(value, kUnreadNoteSubtype) != nullptr; }

// What a carried text holds in memory.
std::size_t carried_cost(std::size_t bytes) noexcept {
    return allocation_cost(sizeof(Json::binary_t)) + allocation_cost(bytes);
}

void put_number(Json::binary_t::container_type& bytes, std::uint64_t number) {
    for (std::size_t i = 0; i < sizeof number; ++i) bytes.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
}

std::uint64_t take_number(const Json::binary_t& bytes, std::size_t& at) noexcept {
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < sizeof number && at < bytes.size(); ++i, ++at) {
        number |= static_cast<std::uint64_t>(bytes[at]) << (8 * i);
    }
    return number;
}

// The flags of a noted member, beside its reason in one byte.
constexpr std::uint8_t kUsedFlag = 0x40;
constexpr std::uint8_t kPastBudgetFlag = 0x80;

Json unread_note(const UnreadMembers& unread) {
    Json::binary_t::container_type bytes;
    put_number(bytes, unread.more);
    put_number(bytes, unread.more_bytes);
    put_number(bytes, unread.past_budget);
    put_number(bytes, unread.past_budget_bytes);
    for (const UnreadMember& member : unread.named) {
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(member.why) | (member.used ? kUsedFlag : 0) |
                                                  (member.past_budget ? kPastBudgetFlag : 0)));
        put_number(bytes, member.bytes);
        put_number(bytes, member.name.size());
        bytes.insert(bytes.end(), member.name.begin(), member.name.end());
    }
    return Json::binary(std::move(bytes), kUnreadNoteSubtype);
}

// What the note of `unread` holds in memory, with its key and its slot.
std::size_t unread_note_cost(const UnreadMembers& unread) noexcept {
    std::size_t bytes = 4 * sizeof(std::uint64_t);
    for (const UnreadMember& member : unread.named) bytes += 1 + 2 * sizeof(std::uint64_t) + member.name.size();
    return allocation_cost(sizeof(Json::binary_t)) + allocation_cost(bytes) + string_heap(kUnreadNoteKey.size()) +
           sizeof(Json::object_t::value_type);
}

// The positions of distinct keys, found by key in constant time: an open-addressing table of a
// 32-bit position and 32 bits of the key's hash in each slot of 8 bytes, at most half full, so
// that a key is compared only where its hash bits match. The keys stay with their owner.
class KeyPositions {
public:
    using Slot = std::uint64_t;  // hash bits << 32 | position + 1; 0 is empty

    static std::uint32_t hash_of(std::string_view key) noexcept {
        const std::size_t hash = std::hash<std::string_view>{}(key);
        return static_cast<std::uint32_t>(hash ^ (hash >> 32));
    }

    // The position of `key`, whose hash is `hash`; nothing when it is not here. `key_at(position)`
    // gives a position's key.
    template <class KeyAt>
    std::optional<std::uint32_t> find(std::string_view key, std::uint32_t hash, const KeyAt& key_at) const {
        if (slots_.empty()) return std::nullopt;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot slot = slots_[i];
            if (slot == 0) return std::nullopt;
            const auto position = static_cast<std::uint32_t>(slot) - 1;
            if (static_cast<std::uint32_t>(slot >> 32) == hash && key_at(position) == key) return position;
        }
    }

    // The memory one more key takes beyond what is held: a larger table while it is rebuilt.
    std::size_t cost_of_one_more() const noexcept {
        if ((count_ + 1) * 2 <= slots_.size()) return 0;
        return allocation_cost(next_size() * sizeof(Slot));
    }
    // What the table holds.
    std::size_t cost() const noexcept { return allocation_cost(slots_.size() * sizeof(Slot)); }

    // Adds a key known to be absent; the caller has counted cost_of_one_more(), and gives back
    // the old table's cost, which this returns.
    std::size_t add(std::uint32_t position, std::uint32_t hash) {
        std::size_t freed = 0;
        if ((count_ + 1) * 2 > slots_.size()) {
            std::vector<Slot> larger(next_size(), 0);
            for (const Slot slot : slots_) {
                if (slot != 0) place(larger, slot);
            }
            freed = cost();
            slots_ = std::move(larger);
        }
        place(slots_, (static_cast<Slot>(hash) << 32) | (static_cast<Slot>(position) + 1));
        ++count_;
        return freed;
    }

private:
    std::size_t next_size() const noexcept { return slots_.empty() ? 32 : 2 * slots_.size(); }

    static void place(std::vector<Slot>& slots, Slot slot) noexcept {
        const std::size_t mask = slots.size() - 1;
        std::size_t i = static_cast<std::uint32_t>(slot >> 32) & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = slot;
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

// The memory one read holds, counted before it is taken, and the most it held at once.
class ReadBudget {
public:
    explicit ReadBudget(std::size_t max) : max_(max) {}

    std::size_t left() const noexcept { return held_ < max_ ? max_ - held_ : 0; }
    bool fits(std::size_t bytes) const noexcept { return bytes <= left(); }
    // Counts `bytes` when they fit.
    bool take(std::size_t bytes) noexcept {
        if (!fits(bytes)) return false;
        held_ += bytes;
        peak_ = std::max(peak_, held_);
        return true;
    }
    // Counts what must be held whether or not it fits (a few bytes whatever the text).
    void hold(std::size_t bytes) noexcept {
        held_ += bytes;
        peak_ = std::max(peak_, held_);
    }
    // `bytes` held for a while beside what is held.
    void briefly(std::size_t bytes) noexcept { peak_ = std::max(peak_, held_ + bytes); }
    void give_back(std::size_t bytes) noexcept { held_ -= std::min(bytes, held_); }

    std::size_t held() const noexcept { return held_; }
    std::size_t peak() const noexcept { return peak_; }

private:
    std::size_t max_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
};

// A member used by name, found in the first walk: few for a message, every kept one for a file of
// another writer's members.
struct UsedMember {
    std::string key;
    std::string_view text;  // the last value given
    std::size_t bytes = 0;  // what that member takes in the object's text (bytes_in_text)
    std::size_t ordinal = 0;  // where the key is first given
    JsonMemberUse use = JsonMemberUse::parse;
    std::optional<Json> value;  // once read; none when left out
};

// What one object's members cost beside their values: its slot in the object's own buffer, whose
// allocation adds at most kBufferOverhead.
constexpr std::size_t kSlotCost = sizeof(Json::object_t::value_type);
constexpr std::size_t kBufferOverhead = allocation_cost(1);
// A member's slot while the members are gathered in order (a deque's share: its buffer, with the
// allocator's header, and its entry in the deque's map).
constexpr std::size_t kGatheredSlotCost = sizeof(std::pair<std::string, Json>) + 16;
// A deque's own buffers when it is made.
constexpr std::size_t kDequeCost = allocation_cost(8 * sizeof(void*)) + allocation_cost(512);

// Whether two names of members left out name the same place but for the positions of elements:
// "questions[0].options" and "questions[3].options".
bool same_place(std::string_view a, std::string_view b) noexcept {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] != b[j]) return false;
        const bool position = a[i] == '[';
        ++i;
        ++j;
        if (position) {
            while (i < a.size() && digit(a[i])) ++i;
            while (j < b.size() && digit(b[j])) ++j;
        }
    }
    return i == a.size() && j == b.size();
}

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes a member or an element takes in the text of its object or list, `container`: from its
// key literal (an element: itself) to the next one or the closing bracket, the separator after it
// (the comma and white space) its own. A container's members so fill its text between the brackets
// but for the white space before the first, and what a read leaves out adds up to what it held.
std::size_t bytes_in_text(std::string_view container, std::string_view first, std::string_view value) noexcept {
    const auto offset = [container](std::string_view part) { return static_cast<std::size_t>(part.data() - container.data()); };
    std::size_t end = offset(value) + value.size();
    while (end < container.size() && is_json_space(container[end])) ++end;
    if (end < container.size() && container[end] == ',') {
        ++end;
        while (end < container.size() && is_json_space(container[end])) ++end;
    }
    return end - offset(first);
}

class ObjectByMembers {
public:
    // `whole_budget` is the budget of the whole read this one is part of: a member left out for its
    // cost that would have fitted it alone came past the budget.
    ObjectByMembers(std::string_view text, const JsonObjectReadOptions& options, std::size_t whole_budget)
        : text_(text), options_(options), budget_(options.limits.max_cost), whole_budget_(whole_budget),
          member_depth_(options.limits.max_depth == 0 ? 0 : options.limits.max_depth - 1) {}

    JsonParseResult read() {
        JsonParseResult result;
        // The object: its root, its own buffer (whose allocation its members' slots share).
        budget_.hold(sizeof(Json) + allocation_cost(sizeof(Json::object_t)) + kBufferOverhead);
        const JsonWalk walk = for_each_json_member_literal(text_, [this](std::string_view key, std::string_view value) {
            find_used(key, value);
            return true;
        });
        if (walk == JsonWalk::invalid || (walk == JsonWalk::truncated && !options_.prefix)) {
            result.failure = JsonParseFailure::syntax;
            result.message = "not a valid JSON object";
            return result;
        }
        read_used();
        if (spare_ > 0 && !options_.keep_spare) {
            unread_.more += spare_;
            unread_.more_bytes += spare_bytes_;
        }
        Json object = spare_ > 0 && options_.keep_spare ? gather_with_spare() : gather_used();
        if (noted()) {
            finish_unread();
            budget_.hold(unread_note_cost(unread_));
            note_unread_members(object, unread_);
        }
        result.value = std::move(object);
        result.cost = budget_.held();
        result.peak_cost = budget_.peak();
        return result;
    }

private:
    bool noted() const noexcept {
        return !named_.empty() || !unread_.named.empty() || unread_.more > 0 || unread_.past_budget > 0;
    }

    JsonMemberUse use_of(std::string_view key, std::string_view value) const {
        return options_.use ? options_.use(key, value) : JsonMemberUse::spare;
    }

    // A key as its text; a decoded one is held while it is looked at.
    std::string_view key_of(std::string_view literal) {
        const std::string_view key = json_key_name(literal, decoded_);
        if (key.data() == decoded_.data()) budget_.briefly(string_heap(decoded_.capacity()));
        return key;
    }

    // The first walk: the members used by name, each once (a key given twice: its last value).
    void find_used(std::string_view literal, std::string_view value) {
        ++ordinal_;
        const std::string_view key = key_of(literal);
        const JsonMemberUse use = use_of(key, value);
        const std::size_t bytes = bytes_in_text(text_, literal, value);
        if (use == JsonMemberUse::spare) {
            ++spare_;
            spare_bytes_ += bytes;
            return;
        }
        const std::uint32_t hash = KeyPositions::hash_of(key);
        const auto key_at = [this](std::uint32_t position) -> std::string_view { return used_[position].key; };
        if (const std::optional<std::uint32_t> found = used_keys_.find(key, hash, key_at)) {
            used_[*found].text = value;
            used_[*found].bytes = bytes;
            used_[*found].use = use;
            return;
        }
        // The entry, its key, and room for it in the list and the table.
        const std::size_t grow = used_.size() < used_.capacity()
                                     ? 0
                                     : allocation_cost(std::max<std::size_t>(1, 2 * used_.capacity()) * sizeof(UsedMember));
        const std::size_t index = used_keys_.cost_of_one_more();
        if (!budget_.fits(grow + index + string_heap(key.size()))) {
            // No room even to note it: a used member is named all the same (the caller's names
            // bound them), one to carry counted.
            if (use == JsonMemberUse::carry) {
                leave_out_spare(ordinal_ - 1, key, JsonParseFailure::cost, bytes);
            } else {
                name_left_out(ordinal_ - 1, key, JsonParseFailure::cost, bytes, true);
            }
            return;
        }
        if (grow > 0) {
            budget_.hold(grow);
            const std::size_t old = allocation_cost(used_.capacity() * sizeof(UsedMember));
            used_.reserve(std::max<std::size_t>(1, 2 * used_.capacity()));
            budget_.give_back(old);
        }
        budget_.hold(index + string_heap(key.size()));
        budget_.give_back(used_keys_.add(static_cast<std::uint32_t>(used_.size()), hash));
        used_.push_back({std::string(key), value, bytes, ordinal_ - 1, use, std::nullopt});
    }

    // Reads the used members: smallest first, so that a large one cannot take the budget of the
    // small ones, and the objects and lists read by their members last, since they read members of
    // their own.
    void read_used() {
        std::vector<std::size_t> order(used_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        budget_.briefly(allocation_cost(order.size() * sizeof(std::size_t)));
        const auto read_last = [](JsonMemberUse use) { return use == JsonMemberUse::members || use == JsonMemberUse::elements; };
        std::stable_sort(order.begin(), order.end(), [this, &read_last](std::size_t a, std::size_t b) {
            const bool a_last = read_last(used_[a].use);
            const bool b_last = read_last(used_[b].use);
            if (a_last != b_last) return b_last;
            return used_[a].text.size() < used_[b].text.size();
        });
        for (const std::size_t i : order) read_used_member(used_[i]);
    }

    // The slots a kept member takes beside its value.
    std::size_t slots() const noexcept { return kSlotCost + (spare_ > 0 ? kGatheredSlotCost : 0); }

    void read_used_member(UsedMember& member) {
        const std::size_t slot = slots();
        const std::size_t room = budget_.left() > slot ? budget_.left() - slot : 0;
        JsonParseFailure why = JsonParseFailure::cost;
        if (member.use == JsonMemberUse::members && member.text.front() == '{') {
            JsonObjectReadOptions inner = inner_options(member.key);
            inner.limits = {.max_depth = member_depth_, .max_cost = room};
            inner.prefix = false;
            // Its read keeps to what is left but for the texts it carries, which bound themselves.
            JsonParseResult read = ObjectByMembers(member.text, inner, whole_budget_).read();
            if (read) {
                budget_.briefly(read.peak_cost + slot);
                budget_.hold(read.cost + slot);
                member.value = std::move(*read.value);
                return;
            }
        }
        if (member.use != JsonMemberUse::carry && room > 0) {
            JsonParseResult parsed = try_parse_json(member.text, {.max_depth = member_depth_, .max_cost = room});
            // A parse refused for its cost counts what it would have taken, never taken.
            budget_.briefly(std::min(parsed.peak_cost, room) + slot);
            if (parsed && budget_.take(parsed.cost + slot)) {
                member.value = std::move(*parsed.value);
                return;
            }
            if (parsed) dismantle(*parsed.value);
            why = parsed.failure;
            if (member.use == JsonMemberUse::elements && member.text.front() == '[' && why != JsonParseFailure::syntax) {
                read_elements(member, slot);
                return;
            }
        }
        // A text the parser calls invalid is never carried: written back, it would spoil the file.
        // A carried text is held whether or not it fits: the texts carried are at most the text
        // read, which bounds them.
        if (member.use == JsonMemberUse::carry ||
            (member.use == JsonMemberUse::parse_or_carry && why != JsonParseFailure::syntax)) {
            budget_.hold(carried_cost(member.text.size()) + slot);
            member.value = carried_json(member.text);
            return;
        }
        // Every used member left out is named: the caller's names bound them.
        name_left_out(member.ordinal, member.key, why, member.bytes, true);
    }

    // How the objects of a member used by its members or elements are read.
    JsonObjectReadOptions inner_options(std::string_view key) const {
        const JsonObjectReadOptions* inner = options_.inner_of ? options_.inner_of(key) : nullptr;
        if (inner == nullptr) inner = options_.inner;
        return inner != nullptr ? *inner : JsonObjectReadOptions{};
    }

    // A list too costly (or too deep, or too long in its numbers) to parse whole, one element at a
    // time: a text parsed when it fits, an object read by its own members, keeping only those the
    // caller uses; any other element left out and counted. The list's buffer grows as a vector
    // grows, each larger buffer counted before it is taken. An element that cannot be read is
    // named by its place, once for each list: the others only counted.
    void read_elements(UsedMember& member, std::size_t slot) {
        if (!budget_.take(slot + allocation_cost(sizeof(Json::array_t)))) {
            name_left_out(member.ordinal, member.key, JsonParseFailure::cost, member.bytes, true);
            return;
        }
        JsonObjectReadOptions options = inner_options(member.key);
        options.prefix = false;
        const std::size_t element_depth = member_depth_ > 0 ? member_depth_ - 1 : 0;
        Json list = Json::array();
        Json::array_t& elements = list.get_ref<Json::array_t&>();
        std::size_t index = 0;
        bool named = false;  // an element of this list was named as left out
        for_each_json_element(member.text, [&](std::string_view element) {
            const std::size_t here = index++;
            const std::size_t bytes = bytes_in_text(member.text, element, element);
            const char first = element.front();
            if (first != '{' && first != '"') {
                leave_out_unnamed(bytes);
                return true;
            }
            const std::size_t grow = elements.size() < elements.capacity()
                                         ? 0
                                         : allocation_cost(std::max<std::size_t>(1, 2 * elements.capacity()) * sizeof(Json));
            // The least an element holds (its root and its container or text), so that once the
            // budget is spent the elements left are only counted, not read.
            const std::size_t least = sizeof(Json) + (first == '{' ? allocation_cost(sizeof(Json::object_t)) + kBufferOverhead
                                                                   : allocation_cost(sizeof(std::string)));
            JsonParseFailure why = JsonParseFailure::cost;
            if (budget_.left() > grow + least) {
                const std::size_t room = budget_.left() - grow;
                JsonParseResult read;
                if (first == '{') {
                    options.limits = {.max_depth = element_depth, .max_cost = room};
                    read = ObjectByMembers(element, options, whole_budget_).read();
                } else {
                    read = try_parse_json(element, {.max_depth = element_depth, .max_cost = room});
                }
                budget_.briefly(std::min(read.peak_cost, room) + grow);
                if (read && budget_.take(read.cost + grow)) {
                    if (grow > 0) {
                        const std::size_t old = allocation_cost(elements.capacity() * sizeof(Json));
                        elements.reserve(std::max<std::size_t>(1, 2 * elements.capacity()));
                        budget_.give_back(old);
                    }
                    elements.push_back(std::move(*read.value));
                    if (first == '{') take_unread_of(elements.back(), member, here);
                    return true;
                }
                if (read) dismantle(*read.value);
                // Read, it did not fit beside what is held.
                why = read ? JsonParseFailure::cost : read.failure;
            }
            if (named) {
                count_left_out(why, bytes);
            } else {
                named = name_left_out(member.ordinal, member.key + "[" + std::to_string(here) + "]", why, bytes, true);
            }
            return true;
        });
        member.value = std::move(list);
    }

    // What an object among the elements of `member` left out, noted in this object under its path
    // ("questions[2].options"), its own note given back.
    void take_unread_of(Json& element, const UsedMember& member, std::size_t index) {
        const std::optional<UnreadMembers> unread = unread_members_of(element);
        if (!unread) return;
        element.get_ref<Json::object_t&>().pop_back();
        // Its slot stays in the object's buffer.
        budget_.give_back(unread_note_cost(*unread) - sizeof(Json::object_t::value_type));
        const std::string path = member.key + "[" + std::to_string(index) + "].";
        for (const UnreadMember& part : unread->named) {
            if (part.used) {
                name_left_out(member.ordinal, path + part.name, part.why, part.bytes, true);
            } else {
                leave_out_spare(member.ordinal, path + part.name, part.why, part.bytes);
            }
        }
        unread_.more += unread->more;
        unread_.more_bytes += unread->more_bytes;
        unread_.past_budget += unread->past_budget;
        unread_.past_budget_bytes += unread->past_budget_bytes;
    }

    void leave_out_unnamed(std::size_t bytes) {
        ++unread_.more;
        unread_.more_bytes += bytes;
    }

    // Left out for its cost, it would have fitted the whole budget alone.
    bool is_past_budget(JsonParseFailure why, std::size_t bytes) const noexcept {
        return why == JsonParseFailure::cost && json_cost_ceiling(bytes) <= whole_budget_;
    }

    // A member left out unnamed: past the budget or for another reason.
    void count_left_out(JsonParseFailure why, std::size_t bytes) {
        if (!is_past_budget(why, bytes)) {
            leave_out_unnamed(bytes);
            return;
        }
        ++unread_.past_budget;
        unread_.past_budget_bytes += bytes;
    }

    // A member the caller does not use: past the budget only counted; else named while few are.
    void leave_out_spare(std::size_t ordinal, std::string_view key, JsonParseFailure why, std::size_t bytes) {
        if (is_past_budget(why, bytes)) {
            count_left_out(why, bytes);
            return;
        }
        if (spare_named_ < kNamedUnreadMembers) {
            if (name_left_out(ordinal, key, why, bytes, false)) ++spare_named_;
            return;
        }
        leave_out_unnamed(bytes);
    }

    // Names a member left out, each name once: a key given again, or a path met again in another
    // element, is only counted. Whether it was named.
    bool name_left_out(std::size_t ordinal, std::string_view key, JsonParseFailure why, std::size_t bytes, bool used) {
        const std::string_view name = cut_to_bytes(key, kUnreadNameBytes);
        for (const auto& [at, named] : named_) {
            if (same_place(named.name, name)) {
                count_left_out(why, bytes);
                return false;
            }
        }
        const bool past_budget = is_past_budget(why, bytes);
        named_.emplace_back(ordinal, UnreadMember{std::string(name), why, bytes, used, past_budget});
        return true;
    }

    // The members left out, named in the order of the text, then counted.
    void finish_unread() {
        std::stable_sort(named_.begin(), named_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [ordinal, member] : named_) unread_.named.push_back(std::move(member));
        named_.clear();
    }

    // The used members read, in the order of the text.
    Json gather_used() {
        std::vector<UsedMember*> kept;
        for (UsedMember& member : used_) {
            if (member.value) kept.push_back(&member);
        }
        std::sort(kept.begin(), kept.end(), [](const UsedMember* a, const UsedMember* b) { return a->ordinal < b->ordinal; });
        Json object = Json::object();
        auto& members = object.get_ref<Json::object_t&>();
        members.reserve(kept.size() + (noted() ? 1 : 0));
        for (UsedMember* member : kept) {
            members.Json::object_t::Container::emplace_back(std::move(member->key), std::move(*member->value));
        }
        release_used();
        return object;
    }

    // The second walk: every member in the order of the text, the used ones as read, the spare
    // ones parsed while the budget lasts.
    Json gather_with_spare() {
        std::vector<UsedMember*> by_ordinal;
        for (UsedMember& member : used_) by_ordinal.push_back(&member);
        std::sort(by_ordinal.begin(), by_ordinal.end(), [](const UsedMember* a, const UsedMember* b) { return a->ordinal < b->ordinal; });
        budget_.hold(kDequeCost);
        std::deque<std::pair<std::string, Json>> gathered;
        KeyPositions spare_keys;
        std::size_t next_used = 0;
        std::size_t ordinal = 0;
        std::size_t dropped = 0;
        const auto key_at = [&gathered](std::uint32_t position) -> std::string_view { return gathered[position].first; };
        for_each_json_member_literal(text_, [&](std::string_view literal, std::string_view value) {
            const std::size_t here = ordinal++;
            const std::string_view key = key_of(literal);
            if (use_of(key, value) != JsonMemberUse::spare) {
                if (next_used < by_ordinal.size() && by_ordinal[next_used]->ordinal == here) {
                    UsedMember& member = *by_ordinal[next_used++];
                    if (member.value) gathered.emplace_back(std::move(member.key), std::move(*member.value));
                }
                return true;
            }
            const std::uint32_t hash = KeyPositions::hash_of(key);
            const std::optional<std::uint32_t> earlier = spare_keys.find(key, hash, key_at);
            // A new member: its slots, its key and its place in the table.
            const std::size_t room_for_member =
                earlier ? 0 : slots() + string_heap(key.size()) + spare_keys.cost_of_one_more();
            JsonParseFailure why = JsonParseFailure::cost;
            if (budget_.left() > room_for_member) {
                JsonParseResult parsed =
                    try_parse_json(value, {.max_depth = member_depth_, .max_cost = budget_.left() - room_for_member});
                budget_.briefly(std::min(parsed.peak_cost, budget_.left() - room_for_member) + room_for_member);
                if (parsed && budget_.take(parsed.cost + room_for_member)) {
                    if (earlier) {
                        // Its first place, its last value; the value it replaces stays counted.
                        Json& slot = gathered[*earlier].second;
                        if (slot.is_discarded()) --dropped;
                        dismantle(slot);
                        slot = std::move(*parsed.value);
                    } else {
                        budget_.give_back(spare_keys.add(static_cast<std::uint32_t>(gathered.size()), hash));
                        gathered.emplace_back(std::string(key), std::move(*parsed.value));
                    }
                    return true;
                }
                why = parsed.failure;
            }
            leave_out_spare(here, key, why, bytes_in_text(text_, literal, value));
            if (earlier && !gathered[*earlier].second.is_discarded()) {
                // Its last value was not read: the one before it is no value of the object.
                dismantle(gathered[*earlier].second);
                gathered[*earlier].second = Json(Json::value_t::discarded);
                ++dropped;
            }
            return true;
        });
        Json object = Json::object();
        auto& members = object.get_ref<Json::object_t&>();
        members.reserve(gathered.size() - dropped + (noted() ? 1 : 0));
        while (!gathered.empty()) {
            auto& [key, value] = gathered.front();
            if (!value.is_discarded()) members.Json::object_t::Container::emplace_back(std::move(key), std::move(value));
            gathered.pop_front();
        }
        // The gathering is over: its slots, its table and the deque's own buffers go.
        const std::size_t kept = members.size();
        budget_.give_back(spare_keys.cost() + kDequeCost + (kept + dropped) * kGatheredSlotCost);
        release_used();
        return object;
    }

    // The list of used members goes, with the keys of those left out (the others went with their
    // members).
    void release_used() {
        std::size_t freed = allocation_cost(used_.capacity() * sizeof(UsedMember)) + used_keys_.cost();
        for (const UsedMember& member : used_) {
            if (!member.value) freed += string_heap(member.key.size());
        }
        used_.clear();
        used_.shrink_to_fit();
        used_keys_ = KeyPositions();
        budget_.give_back(freed);
    }

    std::string_view text_;
    const JsonObjectReadOptions& options_;
    ReadBudget budget_;
    std::size_t whole_budget_;
    std::size_t member_depth_;
    std::vector<UsedMember> used_;
    KeyPositions used_keys_;
    std::size_t ordinal_ = 0;  // members seen by the first walk
    std::size_t spare_ = 0;    // spare members among them
    std::size_t spare_bytes_ = 0;
    std::size_t spare_named_ = 0;
    std::vector<std::pair<std::size_t, UnreadMember>> named_;  // by where they stand in the text
    UnreadMembers unread_;
    std::string decoded_;
};

}  // namespace

Json carried_json(std::string_view text) {
    Json::binary_t::container_type bytes(text.begin(), text.end());
    return Json::binary(std::move(bytes), kCarriedSubtype);
}

std::optional<std::string_view> carried_json_text(const Json& value) noexcept {
    const Json::binary_t* binary = binary_of(value, kCarriedSubtype);
    if (binary == nullptr) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(binary->data()), binary->size());
}

std::optional<UnreadMembers> unread_members_of(const Json& object) {
    const auto* members = object.get_ptr<const Json::object_t*>();
    if (members == nullptr || members->empty()) return std::nullopt;
    const Json& value = members->back().second;
    if (!is_unread_note(value)) return std::nullopt;
    const Json::binary_t& bytes = *binary_of(value, kUnreadNoteSubtype);
    UnreadMembers unread;
    std::size_t at = 0;
    unread.more = static_cast<std::size_t>(take_number(bytes, at));
    unread.more_bytes = static_cast<std::size_t>(take_number(bytes, at));
    unread.past_budget = static_cast<std::size_t>(take_number(bytes, at));
    unread.past_budget_bytes = static_cast<std::size_t>(take_number(bytes, at));
    while (at < bytes.size()) {
        UnreadMember member;
        const std::uint8_t reason = bytes[at++];
        member.why = static_cast<JsonParseFailure>(reason & ~(kUsedFlag | kPastBudgetFlag));
        member.used = (reason & kUsedFlag) != 0;
        member.past_budget = (reason & kPastBudgetFlag) != 0;
        member.bytes = static_cast<std::size_t>(take_number(bytes, at));
        const auto length = static_cast<std::size_t>(take_number(bytes, at));
        const std::size_t end = std::min(bytes.size(), at + length);
        member.name.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
        unread.named.push_back(std::move(member));
    }
    return unread;
}

void note_unread_members(Json& object, const UnreadMembers& unread) {
    auto* members = object.get_ptr<Json::object_t*>();
    if (members == nullptr) return;
    if (!members->empty() && is_unread_note(members->back().second)) {
        members->back().second = unread_note(unread);
        return;
    }
    members->Json::object_t::Container::emplace_back(std::string(kUnreadNoteKey), unread_note(unread));
}

std::string unread_reason(JsonParseFailure why, const JsonReadLimits& limits) {
    switch (why) {
    case JsonParseFailure::depth:
        return "is nested deeper than " + std::to_string(limits.max_depth) + " levels";
    case JsonParseFailure::number:
        return "holds a number too large to read";
    case JsonParseFailure::cost:
        return "would take more memory than one message may";
    case JsonParseFailure::none:
    case JsonParseFailure::syntax:
        break;
    }
    return "is not valid JSON";
}

std::string unread_reason(const UnreadMember& member, const JsonReadLimits& limits) {
    if (member.why == JsonParseFailure::cost && member.past_budget) return "came past its memory budget";
    return unread_reason(member.why, limits);
}

JsonParseResult read_json_object(std::string_view text, const JsonObjectReadOptions& options) {
    return ObjectByMembers(text, options, options.limits.max_cost).read();
}

// ---- primitives ----

const Json* find_member(const Json& object, std::string_view key) noexcept {
    // The members themselves: items() would build an iteration proxy per member.
    const auto* members = object.get_ptr<const Json::object_t*>();
    if (members == nullptr) return nullptr;
    for (const auto& [name, value] : *members) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // Shortest round-trip digits in scientific form, e.g. "-1.5e+300", "5e-324", "0e+00".
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                         std::chars_format::scientific);
    if (ec != std::errc()) return "nan";  // cannot happen: the buffer fits every double
    const std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));

    const auto e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    std::string sign;
    if (!mantissa.empty() && mantissa.front() == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }

    std::string out = sign;
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        const auto int_len = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.substr(int_len);
        }
    }
    return out;
}

bool has_false_truth(const Json& value) noexcept {
    switch (value.type()) {
    case Json::value_t::null:
        return true;
    case Json::value_t::boolean:
        return !value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<Json::number_integer_t>() == 0;
    case Json::value_t::number_unsigned:
        return value.get<Json::number_unsigned_t>() == 0;
    case Json::value_t::number_float:
        return value.get<Json::number_float_t>() == 0.0;  // also -0.0; NaN is true
    case Json::value_t::string:  // Json::empty() is false for every scalar, "" included
        return value.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
        return value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
        return value.empty();
    case Json::value_t::discarded:
        return true;
    }
    return true;
}

// ---- writing ----

namespace {

class Writer {
public:
    // Without a sink the text is built whole and taken; with one it is handed on in pieces.
    Writer(const JsonWriteOptions& options, const JsonPieceSink* sink) : options_(options), sink_(sink) {}

    void value(const Json& v, int depth) {
        write_value(v, depth);
        check_size();
    }

    // A valid JSON text, laid out as `value` lays out the value it parses to, one token at a time.
    void text(std::string_view json_text, int depth) {
        const bool indented = options_.layout == JsonLayout::indented;
        JsonTokenizer tokens(json_text);
        // Inside a container that has nothing in it yet; just after a member's key.
        bool opened = false;
        bool after_key = false;
        for (;;) {
            const JsonToken token = tokens.next();
            if (token == JsonToken::end) break;
            if (token == JsonToken::error) throw JsonSyntaxError("not valid JSON: " + tokens.error());
            const bool closes = token == JsonToken::end_object || token == JsonToken::end_array;
            const bool opens = token == JsonToken::begin_object || token == JsonToken::begin_array;
            if (closes) {
                if (!opened && indented) newline(depth + static_cast<int>(tokens.depth()));
                opened = false;
                out_ += token == JsonToken::end_object ? '}' : ']';
                flush_if_full();
                continue;
            }
            if (!after_key) {
                // An element or a member begins: its line, after a "," unless it is the first.
                const std::size_t level = tokens.depth() - (opens ? 1 : 0);
                if (level > 0) {
                    if (!opened) out_ += indented ? "," : ", ";
                    if (indented) newline(depth + static_cast<int>(level));
                }
            }
            opened = false;
            after_key = false;
            switch (token) {
            case JsonToken::begin_object:
            case JsonToken::begin_array:
                out_ += token == JsonToken::begin_object ? '{' : '[';
                opened = true;
                break;
            case JsonToken::key: {
                const std::string_view literal = tokens.token();
                string_literal(literal.substr(0, literal.rfind('"') + 1));
                out_ += ": ";
                after_key = true;
                break;
            }
            case JsonToken::string:
                string_literal(tokens.token());
                break;
            case JsonToken::number:
                out_ += json_number_form(tokens.token());
                break;
            default:  // true, false, null
                out_ += tokens.token().front() == 't' ? "true" : tokens.token().front() == 'f' ? "false" : "null";
                break;
            }
            flush_if_full();
        }
        check_size();
    }

    std::string take() { return std::move(out_); }

    // Hands on what is left.
    void finish() {
        check_size();
        if (sink_ != nullptr && !out_.empty()) (*sink_)(out_);
        out_.clear();
    }

private:
    static constexpr std::size_t kPieceBytes = 64 * 1024;

    void check_size() const {
        if (handed_on_ + out_.size() > options_.max_bytes) throw JsonTooLarge("the JSON text exceeds its size limit");
    }

    void flush_if_full() {
        if (sink_ == nullptr || out_.size() < kPieceBytes) return;
        check_size();
        (*sink_)(out_);
        handed_on_ += out_.size();
        out_.clear();
    }

    void write_value(const Json& v, int depth) {
        switch (v.type()) {
        case Json::value_t::object:
            container(v, depth, '{', '}', true);
            return;
        case Json::value_t::array:
            container(v, depth, '[', ']', false);
            return;
        case Json::value_t::string:
            string(v.get_ref<const std::string&>());
            break;
        case Json::value_t::number_float:
            number_float(v.get<double>());
            break;
        case Json::value_t::number_integer:
            out_ += std::to_string(v.get<Json::number_integer_t>());
            break;
        case Json::value_t::number_unsigned:
            out_ += std::to_string(v.get<Json::number_unsigned_t>());
            break;
        case Json::value_t::boolean:
            out_ += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::binary:
            // A member carried as its text is written as it came; nothing else has a JSON form.
            if (const auto carried = carried_json_text(v)) {
                out_ += *carried;
                break;
            }
            out_ += "null";
            break;
        case Json::value_t::null:
        case Json::value_t::discarded:
            out_ += "null";
            break;
        }
        flush_if_full();
    }

    void container(const Json& v, int depth, char open, char close, bool is_object) {
        out_ += open;
        if (v.empty()) {
            out_ += close;
            return;
        }
        const bool indented = options_.layout == JsonLayout::indented;
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (is_object && is_unread_note(it.value())) continue;
            if (!first) out_ += indented ? "," : ", ";
            first = false;
            if (indented) newline(depth + 1);
            if (is_object) {
                string(it.key());
                out_ += ": ";
            }
            value(it.value(), depth + 1);
        }
        if (first) {
            out_ += close;  // the note was all it held
            return;
        }
        if (indented) newline(depth);
        out_ += close;
    }

    void newline(int depth) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
        check_size();
        flush_if_full();
    }

    // A string, a piece at a time, so that a long one is never held again whole. A piece is cut
    // only before a byte that begins a character (or is ASCII): the serialiser then reads the
    // pieces as it reads the whole, also where the text is no valid UTF-8.
    void string(std::string_view text) {
        out_ += '"';
        for (std::size_t from = 0; from < text.size();) {
            std::size_t to = std::min(text.size(), from + kPieceBytes);
            while (to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) ++to;
            escaped(text.substr(from, to - from));
            from = to;
        }
        out_ += '"';
    }

    // A valid string literal of a JSON text, written anew as the string it decodes to.
    void string_literal(std::string_view literal) {
        out_ += '"';
        decode_valid_json_string_literal_in_pieces(literal, kPieceBytes, [this](std::string_view piece) { escaped(piece); });
        out_ += '"';
    }

    // nlohmann's string serialiser already escapes exactly as required (lower-case hex,
    // surrogate pairs, the short escapes, "/" kept, U+007F escaped only with ensure_ascii) and
    // with `replace` turns invalid UTF-8 into U+FFFD instead of throwing. (Its quotes left off.)
    void escaped(std::string_view piece) {
        const Json scalar(std::string{piece});
        const std::string text = scalar.dump(-1, ' ', options_.non_ascii == NonAscii::escape, Json::error_handler_t::replace);
        out_.append(text, 1, text.size() - 2);
        flush_if_full();
    }

    void number_float(double d) {
        if (std::isnan(d)) {
            out_ += "NaN";
        } else if (std::isinf(d)) {
            out_ += d < 0 ? "-Infinity" : "Infinity";
        } else {
            out_ += float_repr(d);
        }
    }

    const JsonWriteOptions& options_;
    const JsonPieceSink* sink_;
    std::size_t handed_on_ = 0;
    std::string out_;
};

}  // namespace

std::string write_json(const Json& value, const JsonWriteOptions& options) {
    Writer writer(options, nullptr);
    writer.value(value, 0);
    return writer.take();
}

void write_json_to(const Json& value, const JsonWriteOptions& options, const JsonPieceSink& sink) {
    Writer writer(options, &sink);
    writer.value(value, 0);
    writer.finish();
}

void write_json_text_to(std::string_view text, const JsonWriteOptions& options, const JsonPieceSink& sink) {
    Writer writer(options, &sink);
    writer.text(text, 0);
    writer.finish();
}

std::string json_number_form(std::string_view number) {
    // As the reader's lexer reads it: an integer that fits 64 bits stays one (signed when
    // negative), anything else is read as a double.
    if (number.find_first_of(".eE") == std::string_view::npos) {
        const char* const first = number.data();
        const char* const last = first + number.size();
        if (number.front() == '-') {
            std::int64_t integer = 0;
            const auto [end, ec] = std::from_chars(first, last, integer);
            if (ec == std::errc() && end == last) return std::to_string(integer);
        } else {
            std::uint64_t integer = 0;
            const auto [end, ec] = std::from_chars(first, last, integer);
            if (ec == std::errc() && end == last) return std::to_string(integer);
        }
    }
    // strtod as the lexer uses it: an underflow reads as the nearest double (0 at worst).
    const std::string digits(number);
    const double value = std::strtod(digits.c_str(), nullptr);
    if (!std::isfinite(value)) return digits;
    return float_repr(value);
}

// ---- value judgements ----

bool is_false_like(const Json* value) noexcept {
    return value == nullptr || has_false_truth(*value);
}

std::string text_form(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return value.get<std::string>();
    case Json::value_t::number_integer:
        return std::to_string(value.get<Json::number_integer_t>());
    case Json::value_t::number_unsigned:
        return std::to_string(value.get<Json::number_unsigned_t>());
    case Json::value_t::number_float:
        return float_repr(value.get<double>());
    case Json::value_t::boolean:
        return value.get<bool>() ? "True" : "False";
    case Json::value_t::null:
    case Json::value_t::discarded:
        return "None";
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
        break;
    }
    return write_json(value, {.layout = JsonLayout::compact, .non_ascii = NonAscii::utf8});
}

std::string text_form(const Json* value) {
    return value == nullptr ? std::string("None") : text_form(*value);
}

bool is_empty_like(const Json* value) noexcept {
    return value == nullptr || has_false_truth(*value);
}

std::string text_or_empty(const Json* value) {
    return is_empty_like(value) ? std::string() : text_form(*value);
}

}  // namespace zelkor::platform
