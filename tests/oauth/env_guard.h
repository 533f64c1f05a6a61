/*
 * Saves and unsets six environment variables when constructed, and puts each one back when
 * destroyed, so a test sees none of them unless it sets one itself. Copying is deleted, so each
 * saved set is restored exactly once.
 */
#pragma once
// Clears the variables the account client reads for one test and restores them afterwards.

#include "platform/env.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelkor::oauth::test {

class AccountEnvironment {
public:
    AccountEnvironment() {
        for (const char* name : kNames) {
            // get_env gives nullopt for an unset variable, and that is remembered so the
            // destructor can unset it rather than set an empty value.
            saved_.emplace_back(name, platform::get_env(name));
            platform::unset_env(name);
        }
    }
    ~AccountEnvironment() {
        for (const auto& [name, value] : saved_) {
            // A variable that was unset at construction is unset again, dropping any value the
            // test gave it.
            if (value) {
                platform::set_env(name, *value);
            } else {
                platform::unset_env(name);
            }
        }
    }
    AccountEnvironment(const AccountEnvironment&) = delete;
    AccountEnvironment& operator=(const AccountEnvironment&) = delete;

private:
    static constexpr const char* kNames[] = {
        "ZELKOR_ENV",         "ZELKOR_OAUTH_BASE_URL",  "USER_API_ROOT",
        "ZELKOR_FRONTEND",    "ZELKOR_OAUTH_CLIENT_ID", "ZELKOR_HTTP_USER_AGENT",
    };
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zelkor::oauth::test
