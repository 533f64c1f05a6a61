#pragma once
// The parsed command line of `zelkor` and its parser: the sub-commands login, logout and run,
// the run options (accepted at the top level and after `run`), help, usage and version.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelkor::kavrel {

inline constexpr std::int64_t DEFAULT_TIMEOUT_SECONDS = 1000000;

// One per process, never changed after parsing. Absent text options are std::nullopt (never
// ""), flags not given are false, `attachment` is absent (not an empty list) when not given.
struct ParsedArgs {
    std::string command = "run";  // "run", "login" or "logout"
    std::optional<std::string> url;
    std::optional<std::string> token;
    std::optional<std::string> user_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> language;
    std::optional<std::string> config;
    std::optional<std::string> system_prompt;
    std::optional<std::string> query;
    std::optional<std::string> scenario;
    std::optional<std::string> file_api_url;
    std::optional<std::vector<std::string>> attachment;  // each --attachment, in order
    std::optional<std::string> attachments;              // one word; split at commas by its reader
    std::int64_t timeout = DEFAULT_TIMEOUT_SECONDS;
    bool debug = false;
    bool hide_session_details = false;
    bool non_interactive = false;
    bool plain_output = false;
    bool prompt_shell = false;
    std::optional<std::string> default_freeform_answer;
    std::optional<double> idle_finish_seconds;
    std::optional<std::string> wheel_server_url;
    bool upgrade = false;

    bool operator==(const ParsedArgs&) const = default;
};

// Parsing ends the program instead: help or version (status 0, text on `out`) or a command-line
// error (status 2, usage and message on `err`, `out` empty).
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

using ParseOutcome = std::variant<ParsedArgs, ParseExit>;

// Parses `words` (the command line without the program name). `prog` is the name that usage and
// error lines show. Prints nothing and never ends the process.
ParseOutcome parse_command_line(const std::vector<std::string>& words,
                                std::string_view prog = "zelkor");

// For main: parses the process's own command line (argv[0] names the program). For help, version
// and command-line errors it writes the texts to stdout/stderr and throws platform::ProcessExit.
ParsedArgs parse_args(int argc, const char* const* argv);

}  // namespace zelkor::kavrel
