#pragma once
// The sub-commands `login` and `logout`: the saved login of the account service managed outside
// any agent session. Both print through a styled console and never connect to the agent.

namespace zelkor::kavrel {

namespace detail {
struct AccountSeams;
}

struct LoginCommandOptions {
    // Prints every poll reply of the browser login, its tokens shortened.
    bool debug = false;
};

// Reports an existing login (a saved token the user service accepts, after one forced refresh
// when it rejects it) or runs the browser login and reports its outcome. Loads a `.env` file
// first. A failed browser login prints "Login failed: " with its text and throws
// platform::ProcessExit{1}; the resolvers' errors pass unchanged.
void _handle_login_command(const LoginCommandOptions& options = {});

// Deletes the saved tokens and says whether there were any. Reads no `.env` file, asks nothing.
void _handle_logout_command();

namespace detail {
void handle_login_command(const LoginCommandOptions& options, const AccountSeams& seams);
void handle_logout_command(const AccountSeams& seams);
}  // namespace detail

}  // namespace zelkor::kavrel
