// The plain parts of FakeAgentServer (records and scripts), kept apart from the Beast code so
// that they compile quickly.
#include "support/fake_agent_server.h"

namespace zelkor::testing {
namespace {

// Gives the value of one hex digit in either case, or -1 so the caller can tell that a character
// is not a digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; a malformed escape stays as it is.
std::string decode(std::string_view in, bool plus_is_space) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        // The i + 2 < size test requires both digits to be present, so a trailing "%" or "%4" is
        // copied literally. For example, "a%2Fb" becomes "a/b" and "%zz" stays "%zz".
        if (c == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]);
            int lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        // Only query parts pass plus_is_space. So "a+b" stays as it is in a path but becomes "a b"
        // in a query.
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

}  // namespace

// raw keeps the target undecoded, and the path is everything before the first '?', decoded without
// plus handling. Query pairs are split on & and = before decoding, so %26 or %3D inside a value
// does not split it. Empty pairs such as the middle of "a=1&&b=2" are skipped, a key without =
// gets an empty value, and duplicate keys are all kept in order.
RequestTarget RequestTarget::parse(std::string_view raw) {
    RequestTarget target;
    target.raw = std::string(raw);
    std::size_t question = raw.find('?');
    target.path = decode(raw.substr(0, question), false);
    if (question == std::string_view::npos) return target;
    std::string_view rest = raw.substr(question + 1);
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string key = decode(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? std::string{} : decode(pair.substr(eq + 1), true);
        target.query.emplace_back(std::move(key), std::move(value));
    }
    return target;
}

// Returns the first value for the key in query order. A bare "?k" yields an empty string, not
// nullopt.
std::optional<std::string> RequestTarget::param(std::string_view key) const {
    for (const auto& [k, v] : query)
        if (k == key) return v;
    return std::nullopt;
}

// Returns every value given for the key, in query order; the vector is empty when the key is
// absent.
std::vector<std::string> RequestTarget::params(std::string_view key) const {
    std::vector<std::string> values;
    for (const auto& [k, v] : query)
        if (k == key) values.push_back(v);
    return values;
}

// Parses without throwing: malformed or binary data gives a discarded value instead of an
// exception.
Json ReceivedFrame::json() const {
    return Json::parse(data, nullptr, false);
}

std::string ReceivedFrame::type() const {
    // Only the top level's "type" is kept: a frame of many members (say, the answers to many
    // questions) is read in one pass, not put in a map that looks each key up.
    const Json value = Json::parse(
        data,
        [](int depth, Json::parse_event_t event, Json& parsed) {
            // Drops every top-level key except "type"; nested keys and all values pass through.
            // Returning false on a key event discards that key together with its value, so large
            // members are never kept.
            return depth != 1 || event != Json::parse_event_t::key || parsed == "type";
        },
        false);
    // A frame that is not an object, or whose type is missing or not a string, gives "", which
    // matches only a rule or wait that asks for "".
    if (!value.is_object()) return {};
    auto it = value.find("type");
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Each setter returns the script so calls chain. Calling the same setter again replaces the
// earlier value, whereas on() appends a rule.
Script& Script::reject(unsigned status, std::string body) {
    reject_status_ = status;
    reject_body_ = std::move(body);
    return *this;
}

Script& Script::stall() {
    stall_ = true;
    return *this;
}

Script& Script::stop_reading_after(std::string type) {
    stop_reading_after_ = std::move(type);
    return *this;
}

Script& Script::on(std::string type, Actions reply) {
    // Wraps a fixed reply in a Reply that ignores the frame and the record and returns a copy of
    // the same actions each time the rule fires.
    return on(std::move(type), Reply{[reply = std::move(reply)](const ReceivedFrame&, const ConnectionRecord&) {
        return reply;
    }});
}

Script& Script::on(std::string type, Reply reply) {
    // Rules keep their insertion order, and every rule whose type matches fires, not just the
    // first one.
    rules_.push_back({std::move(type), std::move(reply)});
    return *this;
}

Script& Script::on_open(OpenReply reply) {
    open_reply_ = std::move(reply);
    return *this;
}

}  // namespace zelkor::testing
