#pragma once
// The one form in which every failure that stops a run reaches the user: a category, a one-line
// summary, a hint and optionally the underlying error's text. CliInvocationError is what start-up
// raises when the invocation itself is broken; the classifier turns any error into the record.

#include "kavrel/startup/runtime_config.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelkor::kavrel {

// Categories: "auth", "network" or "config". The category is never shown.
struct CliErrorInfo {
    std::string category;
    std::string summary;
    std::string hint;
    std::optional<std::string> detail;

    bool operator==(const CliErrorInfo&) const = default;
};

// A broken invocation. Its message (what()) is the summary. Built with named fields:
//   throw CliInvocationError({.category = "config", .summary = "...", .hint = "..."});
class CliInvocationError : public std::runtime_error {
public:
    struct Fields {
        std::string category;
        std::string summary;
        std::string hint;
        std::optional<std::string> detail = std::nullopt;
    };

    explicit CliInvocationError(Fields fields);

    const std::string category;
    const std::string summary;
    const std::string hint;
    const std::optional<std::string> detail;
};

// True when the lower-cased text contains one of the authentication markers (substring test).
bool _looks_like_auth_error(std::string_view detail);

// True when the lower-cased text contains one of the network markers (substring test).
bool _looks_like_network_error(std::string_view detail);

struct ClassifyOptions {
    // The error was met while opening or restoring the connection to the agent service.
    bool during_connect = false;
};

// A CliInvocationError passes through unchanged; any other error is classed by its text (or its
// kind's name when the text is empty): authentication first, then network (or any error met while
// connecting), else "config". Raises nothing of its own.
CliErrorInfo _classify_cli_error(const std::exception& exc, ClassifyOptions options = {});

// Checks what the client needs before it connects: an endpoint, an identity and a token.
// Raises CliInvocationError (without detail) for the first test that fails.
void _validate_runtime_contract(const RuntimeConfig& cfg);

// One endpoint setting, as the errors about it name it.
struct EndpointSetting {
    std::string_view what;     // "websocket endpoint"
    std::string_view sources;  // "--url or KAVREL_URL"
};
inline constexpr EndpointSetting WS_ENDPOINT{"websocket endpoint", "--url or KAVREL_URL"};
inline constexpr EndpointSetting FILE_API_ENDPOINT{"file API endpoint", "--file-api-url or KAVREL_FILE_API_URL"};
inline constexpr EndpointSetting USER_SERVICE_ENDPOINT{"user service endpoint",
                                                       "ZELKOR_OAUTH_BASE_URL or USER_API_ROOT"};
inline constexpr EndpointSetting WHEEL_SERVER_ENDPOINT{"wheel server URL",
                                                       "--wheel-server-url or KAVREL_WHEEL_SERVER_URL"};

// Refuses a URL holding a control character (C0, DEL, C1) or a blank (any Unicode white space):
// sent as it is, a line break would add lines to a request's header. Raises CliInvocationError
// ("config") naming the setting; the URL itself is not shown (its query may carry a token).
void _validate_endpoint_url(std::string_view url, const EndpointSetting& setting);

}  // namespace zelkor::kavrel
