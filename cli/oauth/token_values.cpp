/*
 * Turns the loosely typed members of a token object into the typed fields of OAuthTokens.
 * token_text, expires_in_value and saved_at_value each take a member pointer from
 * platform::find_member. Each gives a false-like member a fixed default, and otherwise accepts
 * either a JSON number or text that the local parsers must read in full. tokens_from_token_data
 * combines them for a reply object and stamps the record with the caller's clock and endpoint
 * details. A value that is neither false-like nor readable as a number ends in
 * std::invalid_argument naming the field.
 */
#include "oauth/token_values.h"

#include "platform/unicode.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace zelkor::oauth::detail {

using platform::Json;

namespace {

// Builds the error from the field name and the value's text form; every refused conversion in this
// file ends here.
[[noreturn]] void not_a_number(std::string_view what, const Json& value) {
    throw std::invalid_argument(std::string(what) + " is not a number: " + platform::text_form(value));
}

// Splits off one optional sign; false when nothing but digits may follow and another sign does.
bool take_sign(std::string_view& text, bool& negative) {
    negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Returns false for empty text or a second sign, so "", "-" and "+-5" are refused before
    // from_chars. Without this test "--5" would reach the double parser as "-5", which from_chars
    // accepts, and the outer negation would turn it into 5.
    return !text.empty() && text.front() != '+' && text.front() != '-';
}

// "+12", "-3", "  7 " -> the integer; nullopt for anything else (fractions and units included).
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    const std::string trimmed = platform::trim_white_space(text);
    std::string_view digits = trimmed;
    bool negative = false;
    if (!take_sign(digits, negative)) return std::nullopt;
    // The magnitude is read unsigned so that the most negative int64, whose magnitude is one past
    // int64 max, still parses. from_chars fails on overflow past uint64, and the end test refuses
    // any leftover character such as ".5" or "s".
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > kMax) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax + 1) return std::nullopt;
    // For "-9223372036854775808" the magnitude is kMax + 1, which cannot be negated as an int64,
    // so the minimum is returned directly; the same digits without a sign were refused above.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
}

// "1.5", " -2e3 ", "+7", "inf" -> the number; nullopt for anything else.
std::optional<double> parse_decimal(std::string_view text) {
    const std::string trimmed = platform::trim_white_space(text);
    std::string_view number = trimmed;
    bool negative = false;
    if (!take_sign(number, negative)) return std::nullopt;
    double magnitude = 0;
    // The general format takes fixed and exponent forms and also the spelt-out inf and nan, so "
    // nan " reads as NaN.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(),
                                              magnitude, std::chars_format::general);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return negative ? -magnitude : magnitude;
}

}  // namespace

std::string token_text(const Json* value) {
    return platform::is_false_like(value) ? std::string() : platform::text_form(*value);
}

std::int64_t expires_in_value(const Json* value) {
    if (platform::is_false_like(value)) return 3600;
    switch (value->type()) {
    case Json::value_t::number_integer:
        return value->get<std::int64_t>();
    // An unsigned JSON integer above int64 max breaks out to the error instead of wrapping to a
    // negative lifetime.
    case Json::value_t::number_unsigned: {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
        return static_cast<std::int64_t>(number);
    }
    case Json::value_t::number_float: {
        // trunc cuts toward zero first, so 2.9 gives 2 and -2.9 gives -2. The bounds are -2^63
        // inclusive and 2^63 exclusive, the exact int64 range written as doubles, which keeps the
        // cast defined.
        const double number = std::trunc(value->get<double>());
        // The range test also refuses NaN.
        if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) break;
        return static_cast<std::int64_t>(number);
    }
    case Json::value_t::string:
        // Text must hold a whole number: "90" gives 90, while "90.0" or "90s" fall through to the
        // error.
        if (const auto number = parse_whole_number(value->get_ref<const std::string&>())) return *number;
        break;
    default:
        break;
    }
    not_a_number("expiresIn", *value);
}

double saved_at_value(const Json* value) {
    if (platform::is_false_like(value)) return 0.0;
    switch (value->type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        // Integers of either sign are converted to double; magnitudes beyond 2^53 may lose their
        // last digits.
        return value->get<double>();
    case Json::value_t::string:
        if (const auto number = parse_decimal(value->get_ref<const std::string&>())) return *number;
        break;
    default:
        break;
    }
    not_a_number("saved_at", *value);
}

OAuthTokens tokens_from_token_data(const Json& data, std::string_view oauth_base_url,
                                   std::string_view client_id, std::string_view refresh_fallback,
                                   double now) {
    std::string access_token = token_text(platform::find_member(data, "accessToken"));
    std::string refresh_token = token_text(platform::find_member(data, "refreshToken"));
    // Only the refresh token falls back to refresh_fallback when empty or false-like; the access
    // token may stay empty.
    if (refresh_token.empty()) refresh_token = refresh_fallback;
    // The reply's own saved_at is never read: the record takes `now`, and a malformed expiresIn
    // throws before any record is built.
    const std::int64_t expires_in = expires_in_value(platform::find_member(data, "expiresIn"));
    return OAuthTokens{
        .access_token = std::move(access_token),
        .refresh_token = std::move(refresh_token),
        .expires_in = expires_in,
        .saved_at = now,
        .oauth_base_url = std::string(oauth_base_url),
        .client_id = std::string(client_id),
    };
}

}  // namespace zelkor::oauth::detail
