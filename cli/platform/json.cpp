#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zelkor::platform {

// ---- reading ----

namespace {

// Builds the value from nlohmann's (iterative) SAX parser and aborts as soon as the depth cap or
// the value cap would be exceeded, so hostile input never grows memory or recursion beyond them.
class CappedDomBuilder final : public nlohmann::json_sax<Json> {
public:
    explicit CappedDomBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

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
    bool string(string_t& val) override { return scalar(Json(std::move(val))); }
    bool binary(binary_t&) override { return false; }  // JSON text has no binary values

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& val) override {
        key_ = std::move(val);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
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

private:
    // An object's members as the plain vector they are: the object's own operator[] takes a
    // key, and its insert scans.
    using Members = Json::object_t::Container;

    // The positions of an open object's members, hashed by key, so that a member is placed in
    // constant time: the object's own look-up scans every key, which makes an object of many
    // members quadratic to read. A key is hashed where it lives; kPending stands for the key
    // about to be placed.
    class KeyIndex {
    public:
        KeyIndex(const Members& members, const std::string& pending)
            : positions_(members.size() * 2, Hash{&members, &pending}, Equal{&members, &pending}) {
            for (std::size_t i = 0; i < members.size(); ++i) positions_.insert(i);
        }

        // The position of the member named as the pending key, or kPending when there is none.
        std::size_t find_pending() const {
            const auto found = positions_.find(kPending);
            return found == positions_.end() ? kPending : *found;
        }
        void add(std::size_t position) { positions_.insert(position); }

        static constexpr std::size_t kPending = static_cast<std::size_t>(-1);

    private:
        struct Hash {
            const Members* members;
            const std::string* pending;
            std::size_t operator()(std::size_t i) const noexcept {
                return std::hash<std::string>{}(i == kPending ? *pending : (*members)[i].first);
            }
        };
        struct Equal {
            const Members* members;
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

    struct OpenContainer {
        Json* value;
        std::unique_ptr<KeyIndex> keys;  // built once the object outgrows kScanLimit
    };

    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    static std::string strip_exception_prefix(std::string text) {
        if (!text.empty() && text.front() == '[') {
            if (const auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
        }
        return text;
    }

    bool open(Json container) {
        if (!count_value()) return false;
        if (open_.size() >= max_depth_) {
            failure_ = JsonParseFailure::depth;
            message_ = "JSON nesting deeper than " + std::to_string(max_depth_) + " levels";
            return false;
        }
        Json* slot = put(std::move(container));
        open_.push_back({slot, nullptr});
        return true;
    }

    bool close() {
        open_.pop_back();  // the object's key index goes with it
        return true;
    }

    // Counts one more value, or records the failure when that would pass the cap.
    bool count_value() {
        if (values_ < kMaxJsonValues) {
            ++values_;
            return true;
        }
        failure_ = JsonParseFailure::size;
        message_ = "JSON text holds more than " + std::to_string(kMaxJsonValues) + " values";
        return false;
    }

    bool scalar(Json value) { return count_value() && put(std::move(value)) != nullptr; }

    // Places a value in the innermost open container (or as the root) and returns where it
    // lives. A duplicate key keeps its first position and takes the last value. Only pointers
    // along the open path are held, and a container gets no new sibling while it is open, so
    // they stay valid.
    Json* put(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        OpenContainer& parent = open_.back();
        if (parent.value->is_array()) {
            parent.value->push_back(std::move(value));
            return &parent.value->back();
        }
        Members& members = *parent.value->get_ptr<Json::object_t*>();
        const std::size_t position = member_position(parent, members);
        if (position != KeyIndex::kPending) {
            Json& slot = members[position].second;
            slot = std::move(value);
            return &slot;
        }
        // A new key: appended without the object's own (scanning) insert.
        members.emplace_back(key_, std::move(value));
        if (parent.keys) {
            parent.keys->add(members.size() - 1);
        } else if (members.size() > kScanLimit) {
            parent.keys = std::make_unique<KeyIndex>(members, key_);
        }
        return &members.back().second;
    }

    // Where the member named key_ already is, or KeyIndex::kPending.
    std::size_t member_position(const OpenContainer& parent, const Members& members) const {
        if (parent.keys) return parent.keys->find_pending();
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].first == key_) return i;
        }
        return KeyIndex::kPending;
    }

    std::size_t max_depth_;
    std::size_t values_ = 0;
    std::size_t error_position_ = 0;
    Json root_;
    std::vector<OpenContainer> open_;
    std::string key_;
    JsonParseFailure failure_ = JsonParseFailure::none;
    std::string message_;
};

}  // namespace

JsonParseResult try_parse_json(std::string_view text, std::size_t max_depth) {
    CappedDomBuilder builder(max_depth);
    // Only the bytes before a NUL go to the parser, so that what comes first in the text still
    // decides: a cap passed before the NUL is reported as such, anything else as the NUL.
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
        return result;
    }
    result.failure = builder.failure();
    result.message = builder.take_message();
    if (result.failure == JsonParseFailure::none) {  // not expected: the parser reports its errors
        result.failure = JsonParseFailure::syntax;
        result.message = "invalid JSON";
    }
    return result;
}

Json parse_json(std::string_view text, std::size_t max_depth) {
    JsonParseResult result = try_parse_json(text, max_depth);
    switch (result.failure) {
    case JsonParseFailure::none:
        return std::move(*result.value);
    case JsonParseFailure::depth:
        throw JsonDepthError(result.message);
    case JsonParseFailure::size:
        throw JsonSizeError(result.message);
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
