#pragma once
// Clears environment variables for one test and restores them afterwards.

#include "platform/env.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelkor::testing {

class ScopedEnvironment {
public:
    explicit ScopedEnvironment(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            saved_.emplace_back(name, platform::get_env(name));
            platform::unset_env(name);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                platform::set_env(name, *value);
            } else {
                platform::unset_env(name);
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The variables the account client reads, and the proxy settings, so that requests go straight
// to a loopback fake.
class AccountEnvironment : public ScopedEnvironment {
public:
    AccountEnvironment()
        : ScopedEnvironment({
              "ZELKOR_ENV", "ZELKOR_OAUTH_BASE_URL", "USER_API_ROOT", "ZELKOR_FRONTEND",
              "ZELKOR_OAUTH_CLIENT_ID", "ZELKOR_HTTP_USER_AGENT", "http_proxy", "HTTP_PROXY",
              "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
          }) {}
};

}  // namespace zelkor::testing
