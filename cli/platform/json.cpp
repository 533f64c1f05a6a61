#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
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

// Frees `value` from its leaves up. Its own destructor would first move every element of each
// container into a new buffer of their number: as much again as the value's slots, at the moment
// memory is at its budget.
void dismantle(Json& value) noexcept {
    std::vector<Json*> path{&value};
    while (!path.empty()) {
        Json& top = *path.back();
        Json* last = nullptr;
        if (auto* elements = top.get_ptr<Json::array_t*>(); elements != nullptr && !elements->empty()) {
            last = &elements->back();
            if (!last->is_structured() || last->empty()) {
                elements->pop_back();
                continue;
            }
        } else if (auto* members = top.get_ptr<Json::object_t*>(); members != nullptr && !members->empty()) {
            last = &members->back().second;
            if (!last->is_structured() || last->empty()) {
                members->pop_back();
                continue;
            }
        }
        if (last != nullptr) {
            path.push_back(last);
            continue;
        }
        top = nullptr;  // an empty container or a scalar
        path.pop_back();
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

    bool null() override { return scalar(Json(nullptr)); }
    bool boolean(bool val) override { return scalar(Json(val)); }
    bool number_integer(number_integer_t val) override { return scalar(Json(val)); }
    bool number_unsigned(number_unsigned_t val) override { return scalar(Json(val)); }
    bool number_float(number_float_t val, const string_t&) override { return scalar(Json(val)); }
    bool string(string_t& val) override {
        if (!building_) return true;
        Json value(std::move(val));
        const std::size_t heap =
            allocation_cost(sizeof(string_t)) + string_heap(value.get_ref<const string_t&>().capacity());
        place(std::move(value), heap);
        return true;
    }
    bool binary(binary_t&) override { return false; }  // JSON text has no binary values

    bool start_object(std::size_t) override { return open(Json::object(), sizeof(Json::object_t)); }
    bool key(string_t& val) override {
        if (building_) key_ = std::move(val);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array(), sizeof(Json::array_t)); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        error_position_ = position;
        failure_ = JsonParseFailure::syntax;
        message_ = strip_exception_prefix(ex.what());
        return false;
    }

    Json take_root() { return std::move(root_); }
    JsonParseFailure failure() const noexcept { return failure_; }
    std::string take_message() { return std::move(message_); }
    std::size_t cost() const noexcept { return cost_; }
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
    Json root_;
    // A deque: an open object's key index refers to its members where they are.
    std::deque<OpenContainer> open_;
    std::string key_;
    JsonParseFailure failure_ = JsonParseFailure::none;
    std::string message_;
};

}  // namespace

JsonParseResult try_parse_json(std::string_view text, const JsonReadLimits& limits) {
    CappedDomBuilder builder(limits);
    // Only the bytes before a NUL go to the parser, so that what comes first in the text still
    // decides: a depth cap passed before the NUL is reported as such, anything else as the NUL.
    const std::size_t nul = text.find('\0');
    const std::string_view parsed = text.substr(0, nul);
    bool ok = Json::sax_parse(parsed.begin(), parsed.end(), &builder, nlohmann::detail::input_format_t::json,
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
    case JsonParseFailure::syntax:
        break;
    }
    throw JsonSyntaxError(result.message);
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
    explicit Writer(const JsonWriteOptions& options) : options_(options) {}

    void value(const Json& v, int depth) {
        write_value(v, depth);
        check_size();
    }

    std::string take() { return std::move(out_); }

private:
    void check_size() const {
        if (out_.size() > options_.max_bytes) throw JsonTooLarge("the JSON text exceeds its size limit");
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
            return;
        case Json::value_t::number_float:
            number_float(v.get<double>());
            return;
        case Json::value_t::number_integer:
            out_ += std::to_string(v.get<Json::number_integer_t>());
            return;
        case Json::value_t::number_unsigned:
            out_ += std::to_string(v.get<Json::number_unsigned_t>());
            return;
        case Json::value_t::boolean:
            out_ += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::binary:  // never produced by the reader; nothing sensible to write
            out_ += "null";
            return;
        }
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
            if (!first) out_ += indented ? "," : ", ";
            first = false;
            if (indented) newline(depth + 1);
            if (is_object) {
                string(it.key());
                out_ += ": ";
            }
            value(it.value(), depth + 1);
        }
        if (indented) newline(depth);
        out_ += close;
    }

    void newline(int depth) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
        check_size();
    }

    // nlohmann's string serialiser already escapes exactly as required (lower-case hex,
    // surrogate pairs, the short escapes, "/" kept, U+007F escaped only with ensure_ascii) and
    // with `replace` turns invalid UTF-8 into U+FFFD instead of throwing.
    void string(const std::string& text) {
        const Json scalar(text);
        out_ += scalar.dump(-1, ' ', options_.non_ascii == NonAscii::escape,
                            Json::error_handler_t::replace);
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
    std::string out_;
};

}  // namespace

std::string write_json(const Json& value, const JsonWriteOptions& options) {
    Writer writer(options);
    writer.value(value, 0);
    return writer.take();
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
