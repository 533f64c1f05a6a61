#pragma once
// What the configuration step and the login commands reach outside through, besides the user
// service's address: the account client's clock, sleep, browser and token file, and the console
// that prints the login notices. The public operations use default_account_seams(); tests call
// the detail:: forms with their own.

#include "platform/console.h"

#include <functional>

namespace zelkor::oauth::detail {
struct Hooks;
}

namespace zelkor::kavrel::detail {

struct AccountSeams {
    const oauth::detail::Hooks& oauth;
    // Builds the styled console of a login (plain output off).
    std::function<platform::Console()> build_console;
};

// The real hooks of the account client and _build_console with plain output off.
AccountSeams default_account_seams();

}  // namespace zelkor::kavrel::detail
