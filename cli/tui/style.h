#pragma once
// Styled text: fragments that carry a style reference, style texts and style sheets.
//
// A style text is a list of words separated by blanks, later words overriding earlier ones:
//   bold  dim  italic  underline  blink  reverse  hidden  strike      attributes
//   ansiblack ansired ansigreen ansiyellow ansiblue ansimagenta ansicyan ansigray
//   ansibrightblack ... ansibrightcyan ansiwhite                      foreground colours
//   bg:<colour>                                                       background colour
//   class:<name>                                                      the named style of a sheet
// Unknown words are ignored, so a style text never fails. An empty text is the terminal's
// default appearance.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::tui {

// One piece of formatted text: a style ("" or "class:" + a class name of a sheet, or any style
// text) and its text. A line break inside `text` starts a new line.
struct StyledFragment {
    std::string style;
    std::string text;

    friend bool operator==(const StyledFragment&, const StyledFragment&) = default;
};
using StyledFragments = std::vector<StyledFragment>;

// Resolved appearance; an attribute left absent is the terminal's default.
struct Style {
    std::optional<bool> bold;
    std::optional<bool> dim;
    std::optional<bool> italic;
    std::optional<bool> underline;
    std::optional<bool> blink;
    std::optional<bool> reverse;
    std::optional<bool> hidden;
    std::optional<bool> strike;
    std::optional<int> foreground;  // SGR code: 30..37, 90..97
    std::optional<int> background;  // SGR code: 40..47, 100..107

    // `over` applied on top of this style: what it sets wins.
    Style merged(const Style& over) const;
    bool is_default() const;

    friend bool operator==(const Style&, const Style&) = default;
};

// The SGR escape sequence that switches to `style` from the default appearance
// ("\x1b[1;96m" for bold bright cyan); empty for the default style.
std::string sgr(const Style& style);

class StyleSheet {
public:
    StyleSheet() = default;
    // Named classes, in order; a later rule for the same name overrides an earlier one.
    explicit StyleSheet(std::vector<std::pair<std::string, std::string>> rules);

    const std::vector<std::pair<std::string, std::string>>& rules() const noexcept { return rules_; }

    // The appearance of a fragment's style: "class:<name>" words take the sheet's rule for that
    // name (nothing for a name without a rule), other words are read as style words.
    Style resolve(std::string_view style_text) const;

private:
    std::vector<std::pair<std::string, std::string>> rules_;
};

// A style text without class references read on its own.
Style parse_style(std::string_view style_text);

}  // namespace zelkor::tui
