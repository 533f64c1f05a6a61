#pragma once
// Texts fixed when the program is built, shared by start-up and the session runner.
// (PACKAGE_NAME and CLI_RELEASE_TAG live with the version text in version.h.)

#include <string_view>

namespace zelkor::kavrel {

// The scenario every query carries when neither option nor environment names one.
inline constexpr std::string_view DEFAULT_SCENARIO = "general";

// The thread source written into the configuration object when it names none.
inline constexpr std::string_view DEFAULT_THREAD_SOURCE = "zelkor-cli";
inline constexpr std::string_view OPENCLAW_THREAD_SOURCE = "openclaw";

// The package server self-upgrade installs from by default: a local wheel server.
inline constexpr std::string_view DEFAULT_WHEEL_SERVER_URL = "http://127.0.0.1:11113";

}  // namespace zelkor::kavrel
