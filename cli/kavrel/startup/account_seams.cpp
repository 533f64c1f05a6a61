/*
 * Builds the production account seams: the account client's default hooks, and a console builder
 * that always passes plain output off.
 */
#include "kavrel/startup/account_seams.h"

#include "kavrel/terminal/console_factory.h"
#include "oauth/hooks.h"

namespace zelkor::kavrel::detail {

AccountSeams default_account_seams() {
    return AccountSeams{
        .oauth = oauth::detail::default_hooks(),
        .build_console = [] { return _build_console({.plain_output = false}); },
    };
}

}  // namespace zelkor::kavrel::detail
