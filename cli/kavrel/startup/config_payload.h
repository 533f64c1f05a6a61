#pragma once
// The --config option's text turned into the configuration object: standard JSON, or where the
// text is not well-formed JSON a loose "PowerShell-friendly" form whose keys and values need no
// quotes: {key: value, key = value, 'quoted': "text"}.

#include "platform/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::kavrel {

// The configuration object (a JSON object, keys in order of first appearance, a repeated key
// keeping the later value), or absent when `raw_config` is absent or blank.
// Throws CliInvocationError (category "config") for well-formed JSON that is not an object and
// for text that is neither JSON nor a loose object; the JSON reader's error is nested as its
// cause. A text nested deeper than the JSON reader allows fails with platform::JsonDepthError
// as it is: it is never read in the loose form.
std::optional<platform::Json> _parse_config_payload(const std::optional<std::string>& raw_config);

// A flat object whose values are text, true, false or null; absent when the text is not a loose
// object. Never fails.
std::optional<platform::Json> _parse_loose_config_payload(std::string_view raw_text);

// The trimmed, non-empty segments between the commas that stand outside single or double quotes.
std::vector<std::string> _split_top_level_pairs(std::string_view text);

// `value` without one pair of matching wrapping quotes (" or '), or unchanged.
std::string _strip_wrapping_quotes(std::string_view value);

}  // namespace zelkor::kavrel
