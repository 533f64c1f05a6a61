#pragma once
// A test world for the account client: a temporary home, a clean environment, and hooks with a
// hand-driven wall clock, a sleep that only advances that clock, and a recording browser.
// Header only, for the test folders that link the account client.

#include "oauth/hooks.h"
#include "oauth/tokens.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace zelkor::oauth {

// Readable records in test failures.
inline void PrintTo(const OAuthTokens& tokens, std::ostream* out) {
    *out << "{access_token=\"" << tokens.access_token << "\", refresh_token=\"" << tokens.refresh_token
         << "\", expires_in=" << tokens.expires_in << ", saved_at=" << std::fixed << tokens.saved_at
         << ", oauth_base_url=\"" << tokens.oauth_base_url << "\", client_id=\"" << tokens.client_id << "\"}";
}

}  // namespace zelkor::oauth

namespace zelkor::testing {

class AccountWorld {
public:
    AccountWorld() {
        hooks.wall_clock = [this] { return now; };
        hooks.sleep = [this](double seconds) {
            sleeps.push_back(seconds);
            now += seconds;
        };
        hooks.open_browser = [this](const std::string& url) {
            opened.push_back(url);
            return browser_opens;
        };
        hooks.auth_file_path = [this] { return auth_file(); };
    }

    std::filesystem::path auth_file() const { return home.zelkor_dir() / "auth.json"; }
    std::filesystem::path temp_file() const { return home.zelkor_dir() / "auth.tmp"; }

    TempHome home;
    AccountEnvironment environment;
    double now = 1'700'000'000.0;
    std::vector<double> sleeps;
    std::vector<std::string> opened;
    bool browser_opens = true;
    oauth::detail::Hooks hooks;
};

}  // namespace zelkor::testing
