#pragma once
// Reading JSON text without building it.
//
// A parsed value costs 10 to 30 times its text, so a large message or file is read as text: a
// validating tokenizer steps through a text of any size and depth holding nothing but its nesting
// (one bit a level), and the helpers below find the members of an object and the elements of an
// array as spans of the text. Validity is the reader's (json.h): UTF-8 only, escapes checked (a
// \u escape of half a surrogate pair without its other half is valid, and reads as U+FFFD), no
// comments, no NUL, a byte-order mark allowed before a whole text, except that a number is valid
// at any length (the reader refuses one that overflows a double, but its text is still JSON worth
// carrying).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::platform {

enum class JsonToken : std::uint8_t {
    begin_object,
    end_object,
    begin_array,
    end_array,
    key,            // a member's name (a string literal; its colon is consumed with it)
    string,         // a string literal
    number,
    literal,        // true, false or null
    end,            // the value is complete (and, for a whole text, nothing but white space follows)
    error,
};

class JsonTokenizer {
public:
    enum class Scope : std::uint8_t {
        whole_text,  // one value with white space around it, then the end of the text
        one_value,   // one value starting at `pos` (white space before it allowed); `end` just after it
    };

    explicit JsonTokenizer(std::string_view text, std::size_t pos = 0, Scope scope = Scope::whole_text);

    // The next token; `end` and `error` repeat once reached.
    JsonToken next();

    // The bytes of the last token: a key or string with its quotes, a number's characters, a
    // literal's word, a bracket or brace.
    std::string_view token() const noexcept { return text_.substr(token_begin_, pos_ - token_begin_); }
    std::size_t token_begin() const noexcept { return token_begin_; }
    // Just after the last token (after a key: after its colon).
    std::size_t position() const noexcept { return pos_; }
    // The containers open after the last token.
    std::size_t depth() const noexcept { return open_.size(); }
    // After `error`: what was wrong, and whether it was only that the text ended too soon.
    const std::string& error() const noexcept { return error_; }
    bool truncated() const noexcept { return truncated_; }

private:
    enum class Expect : std::uint8_t { value, first_member, member, colon_value, after_value, finished };

    JsonToken fail(std::string message, bool truncated = false);
    JsonToken scan_value();
    JsonToken scan_string(JsonToken kind);
    JsonToken scan_number();
    JsonToken scan_literal();
    JsonToken close(bool object);
    void skip_space() noexcept;

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t token_begin_ = 0;
    Scope scope_;
    Expect expect_ = Expect::value;
    std::vector<bool> open_;  // true for an object
    bool done_ = false;
    JsonToken last_ = JsonToken::error;
    std::string error_;
    bool truncated_ = false;
};

// The value of the four hex digits at `pos` (those of a \u escape), or -1 when there are none.
int json_hex4_at(std::string_view text, std::size_t pos) noexcept;

// Whether `text` is one valid JSON text (see above: numbers of any length).
bool is_json_text(std::string_view text);

// The end of the valid JSON value that starts at `pos` (white space before it skipped), or
// nothing when none does.
std::optional<std::size_t> json_value_end(std::string_view text, std::size_t pos);

// The text of a JSON string literal (quotes included) decoded; nothing when it is no valid one.
std::optional<std::string> decode_json_string_literal(std::string_view literal);

// The text of a string literal known to be valid (a string or key token of JsonTokenizer, quotes
// included, a key's colon left off), decoded without checking it again.
std::string decode_valid_json_string_literal(std::string_view literal);

// The same handed on in pieces of about `piece_bytes` (a few bytes more where a character or an
// escape would be cut), for a literal too large to hold twice: each piece ends where a character
// does, so each one is whole UTF-8 and the pieces decode as the whole does.
void decode_valid_json_string_literal_in_pieces(std::string_view literal, std::size_t piece_bytes,
                                                const std::function<void(std::string_view piece)>& sink);

// How a walk through the members or elements of a text ended.
enum class JsonWalk : std::uint8_t {
    done,       // every one was visited
    stopped,    // the visitor asked to stop
    invalid,    // the text is no valid JSON object (array): nothing is promised of what was visited
    truncated,  // the text is the valid start of one that goes on: every whole one was visited
};

// Visits the members of the JSON object that `text` holds (white space around it allowed), in
// order: the decoded key and the exact text of its value. A visitor returning false stops the
// walk. The text is checked as it is walked: a visitor may have seen members of an invalid text.
JsonWalk for_each_json_member(std::string_view text,
                              const std::function<bool(std::string&& key, std::string_view value)>& visit);

// The same with each key as its string literal in the text (quotes included, its colon left off),
// not decoded: a walk that only compares or copies keys allocates nothing for them. A key is the
// decoded name exactly when its literal holds no backslash.
JsonWalk for_each_json_member_literal(std::string_view text,
                                      const std::function<bool(std::string_view key, std::string_view value)>& visit);

// The name a key literal of that walk gives: its own characters when it holds no backslash, else
// its decoded text, kept in `scratch` (and valid while that is).
std::string_view json_key_name(std::string_view literal, std::string& scratch);

// The same for the elements of a JSON array.
JsonWalk for_each_json_element(std::string_view text, const std::function<bool(std::string_view element)>& visit);

// The value of the top-level member `key` of a valid JSON object text (the last one when the key
// is given twice, as the reader keeps it), as its text; nothing when there is none.
std::optional<std::string_view> find_json_member_text(std::string_view object_text, std::string_view key);

}  // namespace zelkor::platform
