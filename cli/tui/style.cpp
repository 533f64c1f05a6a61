/*
 * Turns style texts into Style values and SGR escapes: text is split on blanks and tabs, each word
 * sets a colour or an attribute, and StyleSheet::resolve also expands class: words by merging the
 * sheet's matching rules. Style::merged lets whatever the later style sets win, and sgr() emits
 * the set codes in a fixed order.
 */
#include "tui/style.h"

#include <array>

namespace zelkor::tui {
namespace {

struct NamedColour {
    std::string_view name;
    int code;  // foreground SGR code; the background is this + 10
};

constexpr std::array<NamedColour, 16> kColours{{
    {"ansiblack", 30},
    {"ansired", 31},
    {"ansigreen", 32},
    {"ansiyellow", 33},
    {"ansiblue", 34},
    {"ansimagenta", 35},
    {"ansicyan", 36},
    {"ansigray", 37},
    {"ansibrightblack", 90},
    {"ansibrightred", 91},
    {"ansibrightgreen", 92},
    {"ansibrightyellow", 93},
    {"ansibrightblue", 94},
    {"ansibrightmagenta", 95},
    {"ansibrightcyan", 96},
    {"ansiwhite", 97},
}};

// An exact, case-sensitive linear match over the sixteen names; nullopt makes the caller ignore
// the word or try it as an attribute.
std::optional<int> colour_code(std::string_view name) {
    for (const auto& colour : kColours) {
        if (colour.name == name) return colour.code;
    }
    return std::nullopt;
}

// Calls `word_fn` for each blank-separated word of `text`.
template <typename Fn>
void for_each_word(std::string_view text, Fn&& word_fn) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        // Trailing blanks leave end equal to i, so no empty word is ever passed on.
        if (end > i) word_fn(text.substr(i, end - i));
        i = end;
    }
}

void apply_word(Style& style, std::string_view word) {
    // "bg:ansired" gives 31 + 10 = 41; an unknown colour after bg: is dropped, not tried as an
    // attribute.
    if (word.substr(0, 3) == "bg:") {
        if (auto code = colour_code(word.substr(3))) style.background = *code + 10;
        return;
    }
    if (auto code = colour_code(word)) {
        style.foreground = *code;
        return;
    }
    const std::string_view attribute = word;
    std::optional<bool>* slot = nullptr;
    if (attribute == "bold") slot = &style.bold;
    else if (attribute == "dim") slot = &style.dim;
    else if (attribute == "italic") slot = &style.italic;
    else if (attribute == "underline") slot = &style.underline;
    else if (attribute == "blink") slot = &style.blink;
    else if (attribute == "reverse") slot = &style.reverse;
    else if (attribute == "hidden") slot = &style.hidden;
    else if (attribute == "strike") slot = &style.strike;
    // Only true is ever stored, so no word can switch off an attribute that an earlier word set.
    if (slot != nullptr) *slot = true;
}

}  // namespace

Style Style::merged(const Style& over) const {
    Style out = *this;
    auto take = [](auto& mine, const auto& theirs) {
        if (theirs) mine = theirs;
    };
    take(out.bold, over.bold);
    take(out.dim, over.dim);
    take(out.italic, over.italic);
    take(out.underline, over.underline);
    take(out.blink, over.blink);
    take(out.reverse, over.reverse);
    take(out.hidden, over.hidden);
    take(out.strike, over.strike);
    take(out.foreground, over.foreground);
    take(out.background, over.background);
    return out;
}

// An attribute set explicitly to false emits no code, so such a style still counts as default.
bool Style::is_default() const { return sgr(*this).empty(); }

std::string sgr(const Style& style) {
    std::string codes;
    auto add = [&codes](int code) {
        if (!codes.empty()) codes.push_back(';');
        codes += std::to_string(code);
    };
    if (style.bold.value_or(false)) add(1);
    if (style.dim.value_or(false)) add(2);
    if (style.italic.value_or(false)) add(3);
    if (style.underline.value_or(false)) add(4);
    if (style.blink.value_or(false)) add(5);
    if (style.reverse.value_or(false)) add(7);
    if (style.hidden.value_or(false)) add(8);
    if (style.strike.value_or(false)) add(9);
    if (style.foreground) add(*style.foreground);
    if (style.background) add(*style.background);
    if (codes.empty()) return {};
    return "\x1b[" + codes + "m";
}

Style parse_style(std::string_view style_text) {
    Style style;
    for_each_word(style_text, [&style](std::string_view word) { apply_word(style, word); });
    return style;
}

StyleSheet::StyleSheet(std::vector<std::pair<std::string, std::string>> rules) : rules_(std::move(rules)) {}

Style StyleSheet::resolve(std::string_view style_text) const {
    Style style;
    for_each_word(style_text, [&](std::string_view word) {
        if (word.substr(0, 6) != "class:") {
            apply_word(style, word);
            return;
        }
        const std::string_view name = word.substr(6);
        for (const auto& [rule_name, rule_text] : rules_) {
            // Every rule with this name is merged in order, so later rules override earlier ones,
            // and a class overrides plain words before it: "ansired class:x" with x as "ansiblue"
            // gives foreground 34. Rule texts go through parse_style, where a class: word is
            // ignored, so classes never refer to other classes.
            if (rule_name == name) style = style.merged(parse_style(rule_text));
        }
    });
    return style;
}

}  // namespace zelkor::tui
