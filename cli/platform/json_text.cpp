/*
 * Checks JSON text byte by byte and hands out one token per call to next(), keeping the open
 * containers as a stack of booleans (true for an object) and the kind of token expected next.
 * Failure is sticky: fail() ends the scan, and truncated() separates a text that merely stops too
 * early from one that is wrong. On this tokenizer sit helpers that test a whole text, find where
 * one value ends, decode string literals whole or in pieces, and walk an object's members or an
 * array's elements as slices of the text. The walkers use finish_value to step over nested
 * containers and report done, stopped, truncated or invalid.
 */
#include "platform/json_text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zelkor::platform {

namespace {

// The UTF-8 byte-order mark, skipped only at the very start of a whole text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// JSON white space is exactly these four bytes; a form feed or vertical tab outside a string is a
// syntax error.
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Bytes that a string literal holds as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
    // Value-initialised, so bytes below 0x20 and from 0x80 up stay false and leave the fast loop
    // in scan_string for their own checks; 0x7F passes as plain.
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return table;
}();

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at `pos`, or -1.
int read_hex4(std::string_view text, std::size_t pos) noexcept {
    // Refuses an escape that the text cuts short rather than reading past the view.
    if (pos + 4 > text.size()) return -1;
    int value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = hex_value(text[pos + i]);
        if (digit < 0) return -1;
        // Example: "00e9" gives ((0*16+0)*16+14)*16+9 = 0xE9.
        value = value * 16 + digit;
    }
    return value;
}

// The length of the well-formed UTF-8 sequence (of two to four bytes) at `pos`, or 0 when there
// is none; `cut` is set when the text ends inside a sequence that was well-formed so far.
std::size_t utf8_sequence(std::string_view text, std::size_t pos, bool& cut) noexcept {
    // The lead byte is read unchecked, so `pos` must be inside `text`.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length = 0;
    // These bounds apply to the second byte only; the later ones must be 0x80..0xBF. They narrow
    // for E0 and F0 (overlong forms), ED (surrogates) and F4 (past U+10FFFF).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out: they could only encode ASCII in an overlong form.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        // A sequence well-formed up to the end of the text counts as cut, not invalid, so a reader
        // of a prefix can wait for the rest.
        if (pos + i >= text.size()) {
            cut = true;
            return 0;
        }
        const unsigned char next = byte(pos + i);
        // Example: E0 80 80 fails, since 0x80 is below the 0xA0 that E0 requires.
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

// Whether a \u escape of a low surrogate (U+DC00 to U+DFFF) starts at `pos`.
bool low_surrogate_escape_at(std::string_view text, std::size_t pos) noexcept {
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return false;
    const int unit = read_hex4(text, pos + 2);
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Takes a code point up to U+10FFFF; example: U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
void append_code_point(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

JsonTokenizer::JsonTokenizer(std::string_view text, std::size_t pos, Scope scope)
    : text_(text), pos_(pos), token_begin_(pos), scope_(scope) {
    // The reader skips a byte-order mark before a whole text, and so does this.
    if (scope_ == Scope::whole_text && pos_ == 0 && text_.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        pos_ = token_begin_ = kByteOrderMark.size();
    }
}

void JsonTokenizer::skip_space() noexcept {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

// Sets done_, so every later next() returns error; the scan cannot go on after a failure.
JsonToken JsonTokenizer::fail(std::string message, bool truncated) {
    done_ = true;
    last_ = JsonToken::error;
    error_ = std::move(message);
    truncated_ = truncated;
    token_begin_ = pos_;
    return last_;
}

JsonToken JsonTokenizer::next() {
    // After the end or an error, each further call repeats that last token.
    if (done_) return last_;
    skip_space();
    token_begin_ = pos_;
    switch (expect_) {
    case Expect::finished:
        // With one_value scope the bytes after the value are left to the caller; a whole text must
        // end here. Example: "1 2" fails at byte 3 (messages count bytes from 1).
        if (scope_ == Scope::whole_text && pos_ < text_.size()) {
            return fail("unexpected byte " + std::to_string(pos_ + 1) + " after the value");
        }
        done_ = true;
        last_ = JsonToken::end;
        return last_;
    case Expect::value:
    case Expect::colon_value:
        return scan_value();
    case Expect::first_member:
    case Expect::member:
        if (pos_ >= text_.size()) return fail("the text ends inside an object", true);
        // A closing brace is taken only right after the opening one; after a comma a name is
        // required, so {"a":1,} fails.
        if (text_[pos_] == '}' && expect_ == Expect::first_member) return close(true);
        if (text_[pos_] != '"') return fail("expected a member name at byte " + std::to_string(pos_ + 1));
        return scan_string(JsonToken::key);
    case Expect::after_value: {
        if (pos_ >= text_.size()) return fail("the text ends inside a container", true);
        const char c = text_[pos_];
        // after_value is set only while a container is open, so back() has an element.
        const bool object = open_.back();
        if (c == ',') {
            ++pos_;
            expect_ = object ? Expect::member : Expect::value;
            // Steps past the comma and returns the token after it; the state just set is not
            // after_value, so this recursion goes one level deep.
            return next();
        }
        if (c == (object ? '}' : ']')) return close(object);
        return fail("expected ',' or a closing bracket at byte " + std::to_string(pos_ + 1));
    }
    }
    return fail("invalid state");
}

JsonToken JsonTokenizer::close(bool object) {
    // close is reached only with the bracket at pos_ and a container open.
    ++pos_;
    open_.pop_back();
    expect_ = open_.empty() ? Expect::finished : Expect::after_value;
    last_ = object ? JsonToken::end_object : JsonToken::end_array;
    return last_;
}

JsonToken JsonTokenizer::scan_value() {
    if (pos_ >= text_.size()) return fail("the text ends where a value should be", true);
    const char c = text_[pos_];
    switch (c) {
    case '{':
    case '[':
        ++pos_;
        // The stack grows by one level per container opened; its size is the nesting depth.
        open_.push_back(c == '{');
        expect_ = c == '{' ? Expect::first_member : Expect::value;
        // An array looks ahead for ']' so that "[]" closes on the next call; any other ']' found
        // where a value is due is an error.
        if (c == '[') {
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == ']') {
                // An empty array: its closing bracket is its next token.
                expect_ = Expect::after_value;
            }
        }
        last_ = c == '{' ? JsonToken::begin_object : JsonToken::begin_array;
        return last_;
    case '"':
        return scan_string(JsonToken::string);
    case 't':
    case 'f':
    case 'n':
        return scan_literal();
    default:
        if (c == '-' || is_digit(c)) return scan_number();
        // Empty arrays were handled when they opened, so a ']' where a value is expected inside an
        // array can only follow a comma.
        if (c == ']' && !open_.empty() && !open_.back() && expect_ == Expect::value) {
            return fail("expected a value at byte " + std::to_string(pos_ + 1) + " (a trailing comma?)");
        }
        return fail("expected a value at byte " + std::to_string(pos_ + 1));
    }
}

JsonToken JsonTokenizer::scan_string(JsonToken kind) {
    const std::size_t size = text_.size();
    std::size_t i = pos_ + 1;
    for (;;) {
        while (i < size && kPlainStringByte[static_cast<unsigned char>(text_[i])]) ++i;
        if (i >= size) return fail("the text ends inside a string", true);
        const auto c = static_cast<unsigned char>(text_[i]);
        if (c == '"') {
            ++i;
            break;
        }
        if (c == '\\') {
            if (i + 1 >= size) return fail("the text ends inside a string", true);
            const char e = text_[i + 1];
            if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                i += 2;
                continue;
            }
            if (e != 'u') return fail("invalid escape at byte " + std::to_string(i + 1));
            const int unit = read_hex4(text_, i + 2);
            if (unit < 0) {
                // An escape whose four digits would run past the end of the text counts as cut.
                const bool cut = i + 6 > size;
                return fail("invalid \\u escape at byte " + std::to_string(i + 1), cut);
            }
            // Any four hex digits: half a surrogate pair without its other half reads as U+FFFD.
            i += 6;
            continue;
        }
        // JSON allows no raw byte below 0x20 inside a string: it must be escaped.
        if (c < 0x20) return fail("a control character inside a string at byte " + std::to_string(i + 1));
        bool cut = false;
        // Only non-ASCII bytes get here, each checked as a whole sequence, so a string token holds
        // well-formed UTF-8 apart from its escapes.
        const std::size_t length = utf8_sequence(text_, i, cut);
        if (length == 0) return fail("invalid UTF-8 at byte " + std::to_string(i + 1), cut);
        i += length;
    }
    // pos_ moves only on success; on failure fail() leaves token_begin_ at the opening quote.
    pos_ = i;
    if (kind == JsonToken::key) {
        // The colon belongs to the key.
        skip_space();
        if (pos_ >= size) return fail("the text ends after a member name", true);
        if (text_[pos_] != ':') return fail("expected ':' at byte " + std::to_string(pos_ + 1));
        // A key's token runs through its colon, which walk_container strips off again.
        ++pos_;
        expect_ = Expect::colon_value;
        last_ = JsonToken::key;
        return last_;
    }
    expect_ = open_.empty() ? Expect::finished : Expect::after_value;
    last_ = JsonToken::string;
    return last_;
}

JsonToken JsonTokenizer::scan_number() {
    const std::size_t size = text_.size();
    std::size_t i = pos_;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < size && is_digit(text_[i])) ++i;
        return i - from;
    };
    // scan_value calls this only at '-' or a digit.
    if (text_[i] == '-') ++i;
    if (i >= size) return fail("the text ends inside a number", true);
    // A leading zero stands alone: "01" scans as "0", and the "1" then fails as an unexpected
    // byte.
    if (text_[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return fail("invalid number at byte " + std::to_string(pos_ + 1));
    }
    if (i < size && text_[i] == '.') {
        ++i;
        // "1." at the end of the text is cut; "1.x" is invalid.
        if (digits() == 0) return fail("invalid number at byte " + std::to_string(pos_ + 1), i >= size);
    }
    if (i < size && (text_[i] == 'e' || text_[i] == 'E')) {
        ++i;
        if (i < size && (text_[i] == '+' || text_[i] == '-')) ++i;
        if (digits() == 0) return fail("invalid number at byte " + std::to_string(pos_ + 1), i >= size);
    }
    // A number at the very end may be cut short ("12" of "123"); it is accepted here, and
    // walk_container waits for what follows.
    pos_ = i;
    expect_ = open_.empty() ? Expect::finished : Expect::after_value;
    last_ = JsonToken::number;
    return last_;
}

JsonToken JsonTokenizer::scan_literal() {
    static constexpr std::array<std::string_view, 3> kWords{"true", "false", "null"};
    for (std::string_view word : kWords) {
        // The first letter picks at most one word, since the three words all begin differently.
        if (word[0] != text_[pos_]) continue;
        const std::string_view here = text_.substr(pos_, word.size());
        if (here != word) {
            // Cut only when the text ends inside a correct start of the word, as "tr" at the end;
            // "tx" is invalid.
            const bool cut = here.size() < word.size() && word.substr(0, here.size()) == here;
            return fail("invalid literal at byte " + std::to_string(pos_ + 1), cut);
        }
        pos_ += word.size();
        expect_ = open_.empty() ? Expect::finished : Expect::after_value;
        last_ = JsonToken::literal;
        return last_;
    }
    return fail("invalid literal at byte " + std::to_string(pos_ + 1));
}

int json_hex4_at(std::string_view text, std::size_t pos) noexcept { return read_hex4(text, pos); }

bool is_json_text(std::string_view text) {
    // The reader stops at a NUL byte; this refuses it where it stands, as the reader does.
    JsonTokenizer tokens(text);
    // Reads every token, so the whole text is checked before the answer.
    for (;;) {
        const JsonToken token = tokens.next();
        if (token == JsonToken::end) return true;
        if (token == JsonToken::error) return false;
    }
}

std::optional<std::size_t> json_value_end(std::string_view text, std::size_t pos) {
    JsonTokenizer tokens(text, pos, JsonTokenizer::Scope::one_value);
    for (;;) {
        const JsonToken token = tokens.next();
        if (token == JsonToken::error) return std::nullopt;
        // Returns the position after the token that brings the nesting back to depth 0: a scalar
        // at the top, or the bracket closing the outer container. Example: for `{"a":[1]} x` from
        // 0 that is the '}', giving 9.
        if (token != JsonToken::key && tokens.depth() == 0 && token != JsonToken::end) return tokens.position();
    }
}

std::string decode_valid_json_string_literal(std::string_view literal) {
    // The literal must already be a valid quoted JSON string: escapes and bounds are not checked
    // again.
    const std::string_view body = literal.substr(1, literal.size() - 2);
    if (body.find('\\') == std::string_view::npos) return std::string(body);
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        if (body[i] != '\\') {
            // find gives npos when no backslash is left; min turns it into the end of the body.
            const std::size_t run_end = std::min(body.find('\\', i), body.size());
            out.append(body.substr(i, run_end - i));
            i = run_end;
            continue;
        }
        const char e = body[i + 1];
        i += 2;
        switch (e) {
        case 'b': out += '\b'; continue;
        case 'f': out += '\f'; continue;
        case 'n': out += '\n'; continue;
        case 'r': out += '\r'; continue;
        case 't': out += '\t'; continue;
        case 'u': break;
        default: out += e; continue;  // " \ /
        }
        auto unit = static_cast<std::uint32_t>(read_hex4(body, i));
        i += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF && low_surrogate_escape_at(body, i)) {
            const auto low = static_cast<std::uint32_t>(read_hex4(body, i + 2));
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            unit = 0xFFFD;  // half a pair stands for no character: the replacement character
        }
        append_code_point(out, unit);
    }
    return out;
}

void decode_valid_json_string_literal_in_pieces(std::string_view literal, std::size_t piece_bytes,
                                                const std::function<void(std::string_view piece)>& sink) {
    const std::string_view body = literal.substr(1, literal.size() - 2);
    std::string piece;
    for (std::size_t from = 0; from < body.size();) {
        // Each piece aims at `piece_bytes`, at least one byte, ending at `wanted` where it can.
        const std::size_t wanted = std::min(body.size(), from + std::max<std::size_t>(piece_bytes, 1));
        std::size_t to = from;
        bool escaped = false;
        while (to < wanted) {
            const std::size_t escape = body.find('\\', to);
            if (escape == std::string_view::npos || escape >= wanted) {
                to = wanted;
                while (to < body.size() && (static_cast<unsigned char>(body[to]) & 0xC0) == 0x80) ++to;
                break;
            }
            escaped = true;
            // An escape is never split, so a piece can pass `wanted` by the rest of one escape or
            // of a surrogate pair.
            to = escape + (body[escape + 1] == 'u' ? 6 : 2);
            // A surrogate pair is one character.
            if (body[escape + 1] == 'u') {
                const int unit = read_hex4(body, escape + 2);
                if (unit >= 0xD800 && unit <= 0xDBFF && low_surrogate_escape_at(body, to)) to += 6;
            }
        }
        // A piece holding an escape is put back in quotes and decoded; a plain piece goes to the
        // sink as a view into `literal`.
        if (escaped) {
            piece.assign(1, '"');
            piece.append(body.substr(from, to - from));
            piece += '"';
            sink(decode_valid_json_string_literal(piece));
        } else {
            sink(body.substr(from, to - from));
        }
        from = to;
    }
}

std::optional<std::string> decode_json_string_literal(std::string_view literal) {
    // Succeeds only when the text is one string token with nothing but white space around it.
    JsonTokenizer tokens(literal, 0, JsonTokenizer::Scope::whole_text);
    if (tokens.next() != JsonToken::string) return std::nullopt;
    const std::string_view token = tokens.token();
    if (tokens.next() != JsonToken::end) return std::nullopt;
    return decode_valid_json_string_literal(token);
}

namespace {

// Steps over the value that begins at the tokenizer's last token, which opened it.
JsonToken finish_value(JsonTokenizer& tokens, JsonToken first) {
    // A scalar is complete in its one token.
    if (first != JsonToken::begin_object && first != JsonToken::begin_array) return first;
    // depth() already counts the container just opened, so the value ends when depth comes back to
    // one less.
    const std::size_t depth = tokens.depth() - 1;
    for (;;) {
        const JsonToken token = tokens.next();
        if (token == JsonToken::error) return token;
        if ((token == JsonToken::end_object || token == JsonToken::end_array) && tokens.depth() == depth) return token;
    }
}

// Walks the members (object) or elements of the container that `text` holds; a member's key comes
// as its literal (quotes included, colon left off).
JsonWalk walk_container(std::string_view text, bool object,
                        const std::function<bool(std::string_view, std::string_view)>& visit) {
    JsonTokenizer tokens(text);
    // Separates a text that stops too early from one that is wrong, for callers reading a prefix.
    const auto ended = [&tokens] { return tokens.truncated() ? JsonWalk::truncated : JsonWalk::invalid; };
    const JsonToken open = tokens.next();
    if (open == JsonToken::error) return ended();
    if (open != (object ? JsonToken::begin_object : JsonToken::begin_array)) return JsonWalk::invalid;
    std::string_view key;
    for (;;) {
        JsonToken token = tokens.next();
        if (token == JsonToken::error) return ended();
        if (token == JsonToken::end_object || token == JsonToken::end_array) break;
        if (object) {
            // Only a key can come here: the tokenizer allows nothing else in an object.
            const std::string_view literal = tokens.token();
            // The key token runs through the colon; the last quote in it is the closing one, so
            // `"a" :` gives `"a"`.
            key = literal.substr(0, literal.rfind('"') + 1);
            token = tokens.next();
            if (token == JsonToken::error) return ended();
        }
        const std::size_t begin = tokens.token_begin();
        const JsonToken last = finish_value(tokens, token);
        if (last == JsonToken::error) return ended();
        const std::size_t end = tokens.position();
        // A value at the very end of a text that goes on may be cut short ("12" of "123"): it is
        // whole once what follows it is seen.
        std::size_t after = end;
        while (after < text.size() && is_space(text[after])) ++after;
        if (after >= text.size()) return JsonWalk::truncated;
        // A visitor that returns false ends the walk; what follows is not checked.
        if (!visit(key, text.substr(begin, end - begin))) return JsonWalk::stopped;
    }
    // After the closing bracket only white space may follow.
    const JsonToken last = tokens.next();
    if (last == JsonToken::end) return JsonWalk::done;
    return ended();
}

}  // namespace

JsonWalk for_each_json_member(std::string_view text,
                              const std::function<bool(std::string&& key, std::string_view value)>& visit) {
    return walk_container(text, true, [&visit](std::string_view literal, std::string_view value) {
        // Each key is decoded into its own std::string before the visitor sees it.
        return visit(decode_valid_json_string_literal(literal), value);
    });
}

std::string_view json_key_name(std::string_view literal, std::string& scratch) {
    const std::string_view body = literal.substr(1, literal.size() - 2);
    // Without escapes the result is a view into `literal`; otherwise it is a view of `scratch`,
    // valid while `scratch` is unchanged.
    if (body.find('\\') == std::string_view::npos) return body;
    scratch = decode_valid_json_string_literal(literal);
    return scratch;
}

JsonWalk for_each_json_member_literal(std::string_view text,
                                      const std::function<bool(std::string_view key, std::string_view value)>& visit) {
    return walk_container(text, true, visit);
}

JsonWalk for_each_json_element(std::string_view text, const std::function<bool(std::string_view element)>& visit) {
    return walk_container(text, false, [&visit](std::string_view, std::string_view element) { return visit(element); });
}

std::optional<std::string_view> find_json_member_text(std::string_view object_text, std::string_view key) {
    std::optional<std::string_view> found;
    // Every member is visited, so a key given twice yields its last value.
    const JsonWalk walk = for_each_json_member(object_text, [&](std::string&& name, std::string_view value) {
        if (name == key) found = value;
        return true;
    });
    // A walk that did not finish (invalid or cut short) gives nothing, even when the key was found
    // before the fault.
    if (walk != JsonWalk::done) return std::nullopt;
    return found;
}

}  // namespace zelkor::platform
