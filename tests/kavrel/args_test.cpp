/*
 * Tests the command-line parser: parse_command_line turns a word list into either a ParsedArgs
 * record or a ParseExit carrying an exit status and the text for standard output or standard
 * error. parse_args is the process entry that prints that text and throws platform::ProcessExit.
 * Table-driven cases check how options attach to the top level or to the run, login and logout
 * sub-commands, prefix matching, value checking, and which of help, version or an error acts
 * first. Other tests check the wording and layout of help, the program name in usage lines, and
 * how the version text is composed.
 */
#include "kavrel/startup/args.h"

#include "kavrel/startup/version.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>

namespace zelkor::kavrel {

// Readable failure output for whole-record comparisons.
void PrintTo(const ParsedArgs& a, std::ostream* os) {
    // Quotes a present optional value and prints "absent" otherwise, so an empty string shows as
    // "" and stays distinct from no value.
    auto text = [](const std::optional<std::string>& v) {
        return v ? "\"" + *v + "\"" : std::string("absent");
    };
    std::ostringstream list;
    // attachment is an optional list; each item is quoted, so an absent list and an empty one
    // print differently.
    if (a.attachment) {
        list << "[";
        for (const auto& item : *a.attachment) list << "\"" << item << "\" ";
        list << "]";
    } else {
        list << "absent";
    }
    *os << "{command=" << a.command << " url=" << text(a.url) << " token=" << text(a.token)
        << " user_id=" << text(a.user_id) << " thread_id=" << text(a.thread_id)
        << " language=" << text(a.language) << " config=" << text(a.config)
        << " system_prompt=" << text(a.system_prompt) << " query=" << text(a.query)
        << " scenario=" << text(a.scenario) << " file_api_url=" << text(a.file_api_url)
        << " attachment=" << list.str() << " attachments=" << text(a.attachments)
        << " timeout=" << a.timeout << " debug=" << a.debug
        << " hide_session_details=" << a.hide_session_details
        << " non_interactive=" << a.non_interactive << " plain_output=" << a.plain_output
        << " prompt_shell=" << a.prompt_shell
        << " default_freeform_answer=" << text(a.default_freeform_answer) << " idle_finish_seconds="
        << (a.idle_finish_seconds ? std::to_string(*a.idle_finish_seconds) : "absent")
        << " wheel_server_url=" << text(a.wheel_server_url) << " upgrade=" << a.upgrade << "}";
}

namespace {

using Words = std::vector<std::string>;

// One table row: the words given to the parser, without a program name, and a function applying to
// a default ParsedArgs the changes the parse should make. A lambda that does nothing means the
// result must equal the defaults.
struct ParsedCase {
    Words words;
    std::function<void(ParsedArgs&)> expect;  // changes from the defaults
};

// Each row must parse to a ParsedArgs; a row that ends the program instead is reported with its
// status and text, and the loop moves on to the next row.
TEST(ParseArgs, TableOfParsedCommandLines) {
    // Rows go from bare sub-commands, through where options may stand relative to run, login and
    // logout, to number formats, prefixes and values beginning with a dash; the last row sets
    // every run option once.
    const std::vector<ParsedCase> cases = {
        {{}, [](ParsedArgs&) {}},
        {{"run"}, [](ParsedArgs&) {}},
        {{"--query", "hi"}, [](ParsedArgs& a) { a.query = "hi"; }},
        {{"run", "--query", "hi"}, [](ParsedArgs& a) { a.query = "hi"; }},
        // Options before `run` are accepted and overwritten by run's own (defaults included).
        {{"--query", "hi", "run"}, [](ParsedArgs&) {}},
        {{"--url", "U", "run", "--query", "q"}, [](ParsedArgs& a) { a.query = "q"; }},
        {{"--debug", "run"}, [](ParsedArgs&) {}},
        {{"--timeout", "5", "--idle-finish-seconds", "1", "run"}, [](ParsedArgs&) {}},
        {{"run", "--debug"}, [](ParsedArgs& a) { a.debug = true; }},
        // Run options before login/logout stay.
        {{"--debug", "login"},
         [](ParsedArgs& a) {
             // login keeps the run option given before it, unlike run itself, which resets such
             // options to its defaults.
             a.command = "login";
             a.debug = true;
         }},
        {{"--query", "x", "--attachment", "f", "logout"},
         [](ParsedArgs& a) {
             a.command = "logout";
             a.query = "x";
             // An attachment given before logout survives as a one-item list even though logout
             // accepts no options of its own.
             a.attachment = Words{"f"};
         }},
        {{"login"}, [](ParsedArgs& a) { a.command = "login"; }},
        {{"--attachment", "a", "--attachment", "b"},
         [](ParsedArgs& a) {
             // Repeating --attachment appends to the list in order, while a repeated --query keeps
             // only the last value.
             a.attachment = Words{"a", "b"};
         }},
        {{"--attachment", "a", "run"}, [](ParsedArgs&) {}},
        {{"--attachment", "a", "run", "--attachment", "b"},
         [](ParsedArgs& a) { a.attachment = Words{"b"}; }},
        {{"--query", "a", "--query", "b"}, [](ParsedArgs& a) { a.query = "b"; }},
        // Whole numbers for --timeout, any finite number for --idle-finish-seconds.
        {{"--timeout", "30"}, [](ParsedArgs& a) { a.timeout = 30; }},
        {{"--timeout", "-5"}, [](ParsedArgs& a) { a.timeout = -5; }},
        {{"--timeout=+7"}, [](ParsedArgs& a) { a.timeout = 7; }},
        {{"--timeout", " 8 "}, [](ParsedArgs& a) { a.timeout = 8; }},
        {{"--idle-finish-seconds", "2.5"}, [](ParsedArgs& a) { a.idle_finish_seconds = 2.5; }},
        {{"--idle-finish-seconds", "3"}, [](ParsedArgs& a) { a.idle_finish_seconds = 3.0; }},
        {{"--idle-finish-seconds", "-0.5"}, [](ParsedArgs& a) { a.idle_finish_seconds = -0.5; }},
        {{"--idle-finish-seconds=.5"}, [](ParsedArgs& a) { a.idle_finish_seconds = 0.5; }},
        {{"--idle-finish-seconds=1e3"}, [](ParsedArgs& a) { a.idle_finish_seconds = 1000.0; }},
        {{"--idle-finish-seconds", "0"}, [](ParsedArgs& a) { a.idle_finish_seconds = 0.0; }},
        // Unambiguous prefixes; an exact name always wins over a longer one.
        {{"--lang=en"}, [](ParsedArgs& a) { a.language = "en"; }},
        {{"--lang", "en"}, [](ParsedArgs& a) { a.language = "en"; }},
        {{"--sys", "p", "--deb"},
         [](ParsedArgs& a) {
             // --sys and --deb resolve to --system-prompt and --debug because no other option name
             // starts with those letters.
             a.system_prompt = "p";
             a.debug = true;
         }},
        {{"run", "--idle", "4"}, [](ParsedArgs& a) { a.idle_finish_seconds = 4.0; }},
        {{"--attachment", "a"}, [](ParsedArgs& a) { a.attachment = Words{"a"}; }},
        {{"--attachment=a"}, [](ParsedArgs& a) { a.attachment = Words{"a"}; }},
        {{"--attachments", "a,b"}, [](ParsedArgs& a) { a.attachments = "a,b"; }},
        {{"--attachments=a,b", "--attachment", "c"},
         [](ParsedArgs& a) {
             // --attachments holds one comma-separated string and --attachment a list; they are
             // separate fields and both stay set.
             a.attachments = "a,b";
             a.attachment = Words{"c"};
         }},
        // A word starting with "-" is a value when joined, a negative number, or with a blank.
        {{"--query=-x"}, [](ParsedArgs& a) { a.query = "-x"; }},
        {{"--query=--debug"}, [](ParsedArgs& a) { a.query = "--debug"; }},
        {{"--query", "-1"}, [](ParsedArgs& a) { a.query = "-1"; }},
        {{"--query", "-1.5"}, [](ParsedArgs& a) { a.query = "-1.5"; }},
        {{"--query", "-.5"}, [](ParsedArgs& a) { a.query = "-.5"; }},
        {{"--query", "-x y"}, [](ParsedArgs& a) { a.query = "-x y"; }},
        {{"--query", "--lang en"}, [](ParsedArgs& a) { a.query = "--lang en"; }},
        {{"--query", "-"}, [](ParsedArgs& a) { a.query = "-"; }},
        {{"--query", ""}, [](ParsedArgs& a) { a.query = ""; }},
        {{"--query="}, [](ParsedArgs& a) { a.query = ""; }},
        {{"--query=a=b"}, [](ParsedArgs& a) { a.query = "a=b"; }},
        // A sub-command word as an option's value is just the value.
        {{"--query", "login"}, [](ParsedArgs& a) { a.query = "login"; }},
        {{"--hide-session-details", "--non-interactive", "--plain-output", "--prompt-shell",
          "--upgrade"},
         [](ParsedArgs& a) {
             // These five flags take no value; each one only sets its own bool to true.
             a.hide_session_details = a.non_interactive = a.plain_output = a.prompt_shell =
                 a.upgrade = true;
         }},
        // Every option lands in its own field.
        {{"run",
          "--url",
          "u",
          "--token",
          "t",
          "--user-id",
          "i",
          "--thread-id",
          "th",
          "--language",
          "l",
          "--config",
          "{k:v}",
          "--system-prompt",
          "sp",
          "--query",
          "q",
          "--scenario",
          "sc",
          "--file-api-url",
          "f",
          "--attachment",
          "a1",
          "--attachments",
          "as",
          "--timeout",
          "9",
          "--debug",
          "--hide-session-details",
          "--non-interactive",
          "--plain-output",
          "--prompt-shell",
          "--default-freeform-answer",
          "d",
          "--idle-finish-seconds",
          "1.25",
          "--wheel-server-url",
          "w",
          "--upgrade"},
         [](ParsedArgs& a) {
             // The config text is kept verbatim, --timeout becomes the int 9 and
             // --idle-finish-seconds the double 1.25; every other field changes only through its
             // own option.
             a.url = "u";
             a.token = "t";
             a.user_id = "i";
             a.thread_id = "th";
             a.language = "l";
             a.config = "{k:v}";
             a.system_prompt = "sp";
             a.query = "q";
             a.scenario = "sc";
             a.file_api_url = "f";
             a.attachment = Words{"a1"};
             a.attachments = "as";
             a.timeout = 9;
             a.debug = a.hide_session_details = a.non_interactive = a.plain_output =
                 a.prompt_shell = true;
             a.default_freeform_answer = "d";
             a.idle_finish_seconds = 1.25;
             a.wheel_server_url = "w";
             a.upgrade = true;
         }},
    };
    for (const auto& c : cases) {
        // Prints the row's words, so any failing expectation below names the row it came from.
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const ParseOutcome outcome = parse_command_line(c.words);
        // get_if yields null when the outcome holds a ParseExit instead of a ParsedArgs.
        const auto* parsed = std::get_if<ParsedArgs>(&outcome);
        if (parsed == nullptr) {
            const auto& exit = std::get<ParseExit>(outcome);
            ADD_FAILURE() << "ended with status " << exit.status << ": " << exit.err << exit.out;
            continue;
        }
        // The expected record starts from a default-constructed ParsedArgs, so the comparison also
        // checks that fields the row does not mention keep their defaults.
        ParsedArgs expected;
        c.expect(expected);
        EXPECT_EQ(*parsed, expected);
    }
}

// A run with no words gives command "run", optional fields with no value rather than empty ones, a
// timeout of 1000000 and debug off.
TEST(ParseArgs, DefaultsAreAbsentNotEmpty) {
    // std::get throws if the outcome is a ParseExit, which fails this test.
    const auto parsed = std::get<ParsedArgs>(parse_command_line({}));
    EXPECT_EQ(parsed.command, "run");
    EXPECT_FALSE(parsed.attachment.has_value());
    EXPECT_FALSE(parsed.query.has_value());
    EXPECT_FALSE(parsed.idle_finish_seconds.has_value());
    EXPECT_EQ(parsed.timeout, 1000000);
    EXPECT_FALSE(parsed.debug);
}

// A row for a run that ends the program: status 0 is for help and version, with the expected start
// of standard output; status 2 is for errors, with a fragment of the message. The field a row does
// not use is left empty.
struct ExitCase {
    Words words;
    int status;
    std::string stdout_starts;  // the start of standard output (status 0)
    std::string error;          // a piece of the error message (status 2)
};

// Every row here must end the program; a row that parses is reported as a failure and skipped.
TEST(ParseArgs, TableOfHelpVersionAndErrors) {
    // Built from cli_version_text, so the rows follow whatever version the build reports.
    const std::string version = "zelkor " + cli_version_text() + "\n";
    const std::vector<ExitCase> cases = {
        {{"-v"}, 0, version, ""},
        {{"--version"}, 0, version, ""},
        {{"--ver"}, 0, version, ""},
        {{"-v", "login"}, 0, version, ""},
        {{"--query", "x", "-v", "run"}, 0, version, ""},
        {{"-v", "--timeout", "abc"}, 0, version, ""},  // acts before the later error
        {{"-vh"}, 0, version, ""},
        {{"-hv"}, 0, "usage: zelkor [-h] [-v]", ""},
        {{"-h"}, 0, "usage: zelkor [-h] [-v]", ""},
        {{"--he"}, 0, "usage: zelkor [-h] [-v]", ""},
        {{"--bogus", "-h"}, 0, "usage: zelkor [-h] [-v]", ""},
        {{"run", "-h"}, 0, "usage: zelkor run [-h] [--url URL]", ""},
        {{"run", "--help", "--query"},
         0,
         "usage: zelkor run [-h]",
         ""},  // help acts before the error
        {{"run", "--bogus", "-h"}, 0, "usage: zelkor run [-h]", ""},
        {{"login", "-h"}, 0, "usage: zelkor login [-h]\n", ""},
        {{"logout", "--help"}, 0, "usage: zelkor logout [-h]\n", ""},
        {{"--debug", "login", "--help"}, 0, "usage: zelkor login [-h]\n", ""},
        // -v is known only at the top level.
        {{"run", "-v"}, 2, "", "unrecognized arguments: -v"},
        {{"run", "--version"}, 2, "", "unrecognized arguments: --version"},
        {{"run", "--ver"}, 2, "", "unrecognized arguments: --ver"},
        {{"login", "-v"}, 2, "", "unrecognized arguments: -v"},
        // Nothing but help after login/logout.
        {{"login", "--debug"}, 2, "", "unrecognized arguments: --debug"},
        {{"logout", "--query", "x"}, 2, "", "unrecognized arguments: --query x"},
        {{"login", "logout"}, 2, "", "unrecognized arguments: logout"},
        // Ambiguous prefixes, also joined and after a sub-command word.
        {{"--attach", "x"},
         2,
         "",
         "ambiguous option: --attach could match --attachment, --attachments"},
        {{"--attach=x"},
         2,
         "",
         "ambiguous option: --attach=x could match --attachment, --attachments"},
        {{"--h"}, 2, "", "ambiguous option: --h could match --help, --hide-session-details"},
        {{"--de"}, 2, "", "ambiguous option: --de could match --debug, --default-freeform-answer"},
        {{"run", "--t", "1"},
         2,
         "",
         "ambiguous option: --t could match --token, --thread-id, --timeout"},
        {{"login", "--h"}, 2, "", "ambiguous option: --h"},
        {{"-v", "--attach"}, 2, "", "ambiguous option: --attach"},  // found before any option acts
        // Values.
        {{"--timeout", "abc"}, 2, "", "argument --timeout: invalid int value: 'abc'"},
        {{"--timeout", "1.5"}, 2, "", "argument --timeout: invalid int value: '1.5'"},
        {{"--timeout", ""}, 2, "", "invalid int value: ''"},
        {{"--timeout", "99999999999999999999"}, 2, "", "invalid int value"},
        {{"--timeout", "abc", "-v"}, 2, "", "invalid int value"},
        {{"run", "--timeout=1x"}, 2, "", "invalid int value: '1x'"},
        {{"--idle-finish-seconds", "abc"},
         2,
         "",
         "argument --idle-finish-seconds: invalid float value: 'abc'"},
        {{"--idle-finish-seconds", "nan"}, 2, "", "invalid float value: 'nan'"},
        {{"--idle-finish-seconds", "inf"}, 2, "", "invalid float value: 'inf'"},
        {{"--idle-finish-seconds", "1e999"}, 2, "", "invalid float value"},
        {{"--idle-finish-seconds", "0x10"}, 2, "", "invalid float value"},
        {{"--query"}, 2, "", "argument --query: expected one argument"},
        {{"--query", "-x"}, 2, "", "argument --query: expected one argument"},
        {{"--query", "--debug"}, 2, "", "argument --query: expected one argument"},
        {{"--idle-finish-seconds", "-1e3"}, 2, "", "expected one argument"},
        {{"run", "--url"}, 2, "", "argument --url: expected one argument"},
        {{"--debug=1"}, 2, "", "argument --debug: ignored explicit argument '1'"},
        {{"--deb="}, 2, "", "argument --debug: ignored explicit argument ''"},
        {{"-vx"}, 2, "", "ignored explicit argument 'x'"},
        // Words nobody knows.
        {{"bogus"}, 2, "", "invalid choice: 'bogus'"},
        {{"--query", "a", "b"}, 2, "", "invalid choice: 'b'"},
        {{"-5"}, 2, "", "invalid choice: '-5'"},
        {{"run", "bogus"}, 2, "", "unrecognized arguments: bogus"},
        {{"run", "run"}, 2, "", "unrecognized arguments: run"},
        {{"--bogus"}, 2, "", "unrecognized arguments: --bogus"},
        {{"-x"}, 2, "", "unrecognized arguments: -x"},
        {{"--"}, 2, "", "unrecognized arguments: --"},
        {{"--bogus", "run", "--also"}, 2, "", "unrecognized arguments: --bogus --also"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const ParseOutcome outcome = parse_command_line(c.words);
        const auto* exit = std::get_if<ParseExit>(&outcome);
        if (exit == nullptr) {
            ADD_FAILURE() << "parsed instead of ending the program";
            continue;
        }
        // For status 0, standard output must start with the expected text and standard error must
        // be empty. For errors, standard output must be empty and standard error must start with a
        // usage line, carry a "zelkor: error: " line holding the fragment, and end in a newline.
        EXPECT_EQ(exit->status, c.status);
        if (c.status == 0) {
            // rfind with start position 0 can only match at offset 0, so comparing the result to 0
            // tests for a prefix.
            EXPECT_EQ(exit->out.rfind(c.stdout_starts, 0), 0u) << exit->out;
            EXPECT_EQ(exit->err, "");
        } else {
            EXPECT_EQ(exit->out, "");
            EXPECT_EQ(exit->err.rfind("usage: zelkor", 0), 0u) << exit->err;
            // Finds where the error line starts, after the usage text.
            const std::size_t message = exit->err.find("\nzelkor: error: ");
            ASSERT_NE(message, std::string::npos) << exit->err;
            // The search starts at the error line, so the fragment cannot be matched inside the
            // usage text above it.
            EXPECT_NE(exit->err.find(c.error, message), std::string::npos) << exit->err;
            EXPECT_EQ(exit->err.back(), '\n');
        }
    }
}

// Collapses runs of blanks and line breaks, so texts can be found across wrapped lines.
std::string collapse_space(const std::string& text) {
    // Turns each space or newline into a single space and drops leading ones; tabs are left alone.
    // For example, "a \n  b\n" becomes "a b ".
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n';
        // Skips a blank at the very start or one that follows a space, so any run of blanks
        // becomes one space.
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// Expects the words to end the program, normally through help; std::get throws if they parse
// instead. Only standard output is returned.
std::string help_of(const Words& words) {
    const ParseOutcome outcome = parse_command_line(words);
    return std::get<ParseExit>(outcome).out;
}

// Checks that every run option appears, in order and with its text, in both the top-level help and
// the run help, and that the wrapping of help lines is tight.
TEST(ParseArgs, HelpListsEveryOptionWithItsTextAndStaysNarrow) {
    // Expected order of the run options: each name with its metavariable, and a piece of its help
    // text as found once blanks are collapsed.
    const std::vector<std::pair<std::string, std::string>> run_options = {
        {"--url URL", "WebSocket endpoint URL."},
        {"--token TOKEN", "Auth token. If omitted, ZELKOR_AUTH_TOKEN is used."},
        {"--user-id USER_ID", "User ID."},
        {"--thread-id THREAD_ID", "Thread ID. If omitted, a new websocket session is created."},
        {"--language LANGUAGE", "Language code (e.g. en, zh-CN, ja)."},
        {"--config CONFIG",
         R"(Config object sent in query payload. Accepts JSON like '{"tarnwell_account":"123"}' )"
         R"(or PowerShell-friendly object text like "{tarnwell_account:123}".)"},
        {"--system-prompt SYSTEM_PROMPT", "Optional system_prompt sent in query payload."},
        {"--query QUERY", "One-shot mode: send one query and exit after complete."},
        {"--scenario SCENARIO",
         R"(Optional scenario sent in query payload (defaults to "general").)"},
        {"--file-api-url FILE_API_URL", "File API base URL used to upload local attachments."},
        {"--attachment ATTACHMENT",
         "Local file path to upload and attach (repeat for multiple files)."},
        {"--attachments ATTACHMENTS",
         "Comma-separated local file paths, e.g. --attachments file1,file2"},
        {"--timeout TIMEOUT", "One-shot mode timeout in seconds (default: 1000000)."},
        {"--debug", "Print raw websocket messages for both send and receive."},
        {"--hide-session-details", "Hide endpoint/user_id/thread_id in the session banner."},
        {"--non-interactive", "Auto-answer prompts instead of reading stdin."},
        {"--plain-output", "child process or an IM channel"},
        {"--prompt-shell", "experimental line-editor shell"},
        {"--default-freeform-answer DEFAULT_FREEFORM_ANSWER",
         "Fallback answer used for freeform AskUserQuestion prompts in non-interactive mode."},
        {"--idle-finish-seconds IDLE_FINISH_SECONDS",
         "Optional idle-finish shortcut for one-shot mode. By default the CLI waits for complete "
         "or timeout."},
        {"--wheel-server-url WHEEL_SERVER_URL", "Base URL for wheel server used by self-upgrade."},
        {"--upgrade", "Upgrade CLI from wheel server and exit."},
    };
    const std::string top = help_of({"--help"});
    const std::string run = help_of({"run", "--help"});
    // The top-level help must list the run options too, since options given at the top level are
    // parsed as run options.
    for (const std::string* help : {&top, &run}) {
        const std::string flat = collapse_space(*help);
        std::size_t previous = 0;
        for (const auto& [invocation, text] : run_options) {
            // The leading space keeps the bracketed usage form such as "[--url URL]" from
            // matching, so this finds the option's entry in the list.
            const std::size_t at = flat.find(" " + invocation + " ");
            ASSERT_NE(at, std::string::npos) << invocation << "\n" << *help;
            // previous starts at 0 and the test is strictly greater, so each entry must come after
            // the one before and never at offset 0.
            EXPECT_GT(at, previous) << invocation << " out of order";
            previous = at;
            // The text is searched from the option's own position, so it must come after its name
            // in the help.
            EXPECT_NE(flat.find(text, at), std::string::npos) << text;
            // The usage summary must also carry each option in brackets.
            EXPECT_NE(flat.find("[" + invocation + "]"), std::string::npos)
                << "usage lacks " << invocation;
        }
        // Lines stay narrow, and a wrapped help text fills each line before starting the next.
        std::istringstream stream(*help);
        std::vector<std::string> lines;
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        // Help texts start in column 24; a line that begins with 24 spaces continues the text of
        // the line above it.
        const std::string help_indent(24, ' ');
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // No line may be longer than 78 characters.
            EXPECT_LE(lines[i].size(), 78u) << lines[i];
            if (i == 0 || !lines[i].starts_with(help_indent)) continue;
            const std::string& previous_line = lines[i - 1];
            // The line above holds help text if columns 22 and 23 are blanks and column 24 is not;
            // a bare option line or an empty line is skipped.
            const bool previous_has_help = previous_line.size() > 24 &&
                                           previous_line.substr(22, 2) == "  " &&
                                           previous_line[24] != ' ';
            if (!previous_has_help) continue;
            // The first word of the continuation: from column 24 up to the next space, or to the
            // end of the line.
            const std::string first_word = lines[i].substr(24, lines[i].find(' ', 24) - 24);
            // If the line above, plus a space and this word, would still fit in 78 characters, the
            // wrap came too early. For example, a 70-character line and a 5-character word give
            // 76, which fails.
            EXPECT_GT(lines[i - 1].size() + 1 + first_word.size(), 78u) << lines[i - 1] << "\n"
                                                                        << lines[i];
        }
    }
    // The top-level help must carry the program description, the version option, the sub-command
    // choices and a one-line summary for each sub-command.
    const std::string flat_top = collapse_space(top);
    EXPECT_NE(flat_top.find("Agent Loop CLI for websocket streaming messages."), std::string::npos);
    EXPECT_NE(flat_top.find("-v, --version"), std::string::npos);
    EXPECT_NE(flat_top.find("{login,logout,run} ..."), std::string::npos);
    EXPECT_NE(flat_top.find("login Log in via browser OAuth flow."), std::string::npos);
    EXPECT_NE(flat_top.find("logout Clear saved OAuth tokens and log out."), std::string::npos);
    EXPECT_NE(flat_top.find("run Start an agent session (default)."), std::string::npos);
    // The run help must not offer --version, which exists only at the top level.
    EXPECT_EQ(collapse_space(run).find("--version"), std::string::npos);

    // login help has an exact usage line and does not list the run options.
    const std::string login = help_of({"login", "-h"});
    EXPECT_EQ(login.rfind("usage: zelkor login [-h]\n", 0), 0u);
    EXPECT_EQ(collapse_space(login).find("--debug"), std::string::npos);
}

// The second argument is the program name used in the usage line and in the error prefix.
TEST(ParseArgs, UsageAndErrorsShowTheInvokedName) {
    const ParseOutcome outcome = parse_command_line({"--bogus"}, "zk");
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.err.rfind("usage: zk [-h]", 0), 0u);
    EXPECT_NE(exit.err.find("\nzk: error: unrecognized arguments: --bogus\n"), std::string::npos);
    // The version line always names the program zelkor.
    EXPECT_EQ(std::get<ParseExit>(parse_command_line({"-v"}, "zk")).out,
              "zelkor " + cli_version_text() + "\n");
}

// parse_args returns the record directly on success. On an error it writes usage and message to
// standard error, using only the last part of the argv[0] path as the name, and throws
// ProcessExit.
TEST(ParseArgs, ProcessEntryPrintsAndRequestsTheExit) {
    const char* parsed_argv[] = {"/usr/local/bin/zelkor", "--query", "hi"};
    EXPECT_EQ(parse_args(3, parsed_argv).query, "hi");

    const char* error_argv[] = {"/opt/bin/zk", "--timeout", "abc"};
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // -1 stays if nothing is thrown, which makes the status check fail.
    int status = -1;
    try {
        parse_args(3, error_argv);
    } catch (const platform::ProcessExit& exit) {
        status = exit.status;
    }
    // Both captures are read back after the call whether or not it threw, so they never stay
    // active past this test.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("usage: zk ", 0), 0u) << err;
    EXPECT_NE(err.find("zk: error: argument --timeout: invalid int value: 'abc'"),
              std::string::npos)
        << err;
}

// A non-empty tag is used as it stands; otherwise the package version is used; with both empty the
// text is "0.0.0".
TEST(Version, TagThenPackageVersionThenZeros) {
    struct Case {
        std::string_view tag, package, expected;
    };
    for (const Case& c :
         {Case{"cli-v20260916031552-530-839d23a", "1.2.3", "cli-v20260916031552-530-839d23a"},
          Case{"", "1.2.3", "1.2.3"}, Case{"", "", "0.0.0"}}) {
        EXPECT_EQ(compose_version_text(c.tag, c.package), c.expected);
    }
}

}  // namespace
}  // namespace zelkor::kavrel
