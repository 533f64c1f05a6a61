/*
 * Parses the command line into ParsedArgs by argparse-style rules, and renders the usage and help
 * text of each parser level. parse_command_line builds the top level, which holds help, version,
 * the run options and a sub-command. parse_level classifies every word up front, then walks the
 * words: it consumes options through consume_option and store_value, collects unknown words in the
 * shared Context, and hands the first plain word to run_command to parse the remaining words at a
 * sub-level. Errors and help or version output leave by throwing CommandLineError or EarlyExit,
 * which become a ParseExit with status 2 or 0. parse_args runs this for argv, prints the exit text
 * and throws ProcessExit.
 */
#include "kavrel/startup/args.h"

#include "kavrel/startup/version.h"
#include "platform/console.h"
#include "platform/errors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>
#include <type_traits>

namespace zelkor::kavrel {
namespace {

// The parser follows the familiar argparse conventions: long options may be shortened to an
// unambiguous prefix, a value follows as the next word or joined with "=", and a word that starts
// with "-" is an option unless it is joined, a negative number or contains a blank.

constexpr std::string_view DESCRIPTION = "Agent Loop CLI for websocket streaming messages.";
// Usage lines and help entries break so that no line passes this column, except a single part that
// is longer on its own.
constexpr std::size_t TEXT_WIDTH = 78;   // usage and help are wrapped to this many columns
constexpr std::size_t HELP_COLUMN = 24;  // option and command help texts start here

// help and version print text and stop parsing; store writes a ParsedArgs field, either setting a
// flag or reading a value.
enum class Action { help, version, store };

// Where a run option stores its value; the member's type decides how the value is read.
using Field =
    std::variant<std::monostate, bool ParsedArgs::*, std::optional<std::string> ParsedArgs::*,
                 std::optional<std::vector<std::string>> ParsedArgs::*, std::int64_t ParsedArgs::*,
                 std::optional<double> ParsedArgs::*>;

// One row of an option table; field stays monostate for help and version, which write no field.
struct OptionSpec {
    std::string_view short_flag;  // "" when the option has none
    std::string_view long_flag;
    Action action;
    Field field;
    std::string_view help;
};

// Every level gets this option; a sub-level gets only this one, plus the run options when the
// command is run.
const OptionSpec HELP_OPTION{"-h", "--help", Action::help, {}, "Show this help message and exit."};
const OptionSpec VERSION_OPTION{
    "-v", "--version", Action::version, {}, "Show the program's version and exit."};

// The run options, in the order usage and help list them.
const std::array<OptionSpec, 22> RUN_OPTIONS{{
    {"", "--url", Action::store, &ParsedArgs::url, "WebSocket endpoint URL."},
    {"", "--token", Action::store, &ParsedArgs::token,
     "Auth token. If omitted, ZELKOR_AUTH_TOKEN is used."},
    {"", "--user-id", Action::store, &ParsedArgs::user_id, "User ID."},
    {"", "--thread-id", Action::store, &ParsedArgs::thread_id,
     "Thread ID. If omitted, a new websocket session is created."},
    {"", "--language", Action::store, &ParsedArgs::language, "Language code (e.g. en, zh-CN, ja)."},
    {"", "--config", Action::store, &ParsedArgs::config,
     R"(Config object sent in query payload. Accepts JSON like '{"tarnwell_account":"123"}' )"
     R"(or PowerShell-friendly object text like "{tarnwell_account:123}".)"},
    {"", "--system-prompt", Action::store, &ParsedArgs::system_prompt,
     "Optional system_prompt sent in query payload."},
    {"", "--query", Action::store, &ParsedArgs::query,
     "One-shot mode: send one query and exit after complete."},
    {"", "--scenario", Action::store, &ParsedArgs::scenario,
     R"(Optional scenario sent in query payload (defaults to "general").)"},
    {"", "--file-api-url", Action::store, &ParsedArgs::file_api_url,
     "File API base URL used to upload local attachments."},
    {"", "--attachment", Action::store, &ParsedArgs::attachment,
     "Local file path to upload and attach (repeat for multiple files)."},
    {"", "--attachments", Action::store, &ParsedArgs::attachments,
     "Comma-separated local file paths, e.g. --attachments file1,file2"},
    {"", "--timeout", Action::store, &ParsedArgs::timeout,
     "One-shot mode timeout in seconds (default: 1000000)."},
    {"", "--debug", Action::store, &ParsedArgs::debug,
     "Print raw websocket messages for both send and receive."},
    {"", "--hide-session-details", Action::store, &ParsedArgs::hide_session_details,
     "Hide endpoint/user_id/thread_id in the session banner."},
    {"", "--non-interactive", Action::store, &ParsedArgs::non_interactive,
     "Auto-answer prompts instead of reading stdin."},
    {"", "--plain-output", Action::store, &ParsedArgs::plain_output,
     "Plain output without animation or heavy styling, for use from a child process or an IM "
     "channel."},
    {"", "--prompt-shell", Action::store, &ParsedArgs::prompt_shell,
     "Use the experimental line-editor shell in interactive mode."},
    {"", "--default-freeform-answer", Action::store, &ParsedArgs::default_freeform_answer,
     "Fallback answer used for freeform AskUserQuestion prompts in non-interactive mode."},
    {"", "--idle-finish-seconds", Action::store, &ParsedArgs::idle_finish_seconds,
     "Optional idle-finish shortcut for one-shot mode. By default the CLI waits for complete or "
     "timeout."},
    {"", "--wheel-server-url", Action::store, &ParsedArgs::wheel_server_url,
     "Base URL for wheel server used by self-upgrade."},
    {"", "--upgrade", Action::store, &ParsedArgs::upgrade,
     "Upgrade CLI from wheel server and exit."},
}};

struct CommandSpec {
    std::string_view name;
    std::string_view help;
    // When true, the sub-level gets RUN_OPTIONS and its result replaces everything parsed before
    // the command word.
    bool run_options;  // takes the run options (and writes all of them)
};

// The order here fixes the "{login,logout,run}" choice list in usage and the order of the commands
// section in help.
constexpr std::array<CommandSpec, 3> COMMANDS{{
    {"login", "Log in via browser OAuth flow.", false},
    {"logout", "Clear saved OAuth tokens and log out.", false},
    {"run", "Start an agent session (default).", true},
}};

// One parser level: the top level, or the words after a sub-command.
struct Level {
    std::string prog;  // as usage shows it: "zelkor", "zelkor run"
    std::string_view description;
    std::vector<const OptionSpec*> options;
    // Only the top level takes a command; elsewhere a plain word is collected as unrecognized.
    bool takes_command = false;
};

// Stores pointers into the static RUN_OPTIONS table, so a Level copies no option data and lists
// the options in table order.
void _add_run_arguments(Level& parser) {
    for (const OptionSpec& option : RUN_OPTIONS) parser.options.push_back(&option);
}

// A command-line error: usage of the level where it arose, and the message.
struct CommandLineError {
    std::string usage;
    std::string message;
};

// Help or version: the text for standard output, status 0.
struct EarlyExit {
    std::string out;
};

// Shared by every level of one parse: the version line, unknown words from any level, and the
// usage to print with them.
struct Context {
    std::string version_line;
    // These are reported only after parsing has finished, so a help or version exit, or an earlier
    // error, takes precedence.
    std::vector<std::string> unrecognized;  // reported once parsing has finished
    // Overwritten at each unrecognized word, so the usage of the level that saw the last one is
    // printed.
    std::string unrecognized_usage;
};

// Boolean fields are flags that take no value; every other stored field needs one, and help and
// version never take one.
bool takes_value(const OptionSpec& option) {
    return option.action == Action::store &&
           !std::holds_alternative<bool ParsedArgs::*>(option.field);
}

// The value placeholder: the field name in capitals ("--user-id" gives USER_ID).
std::string metavar(const OptionSpec& option) {
    // Drops the leading "--": "--idle-finish-seconds" gives IDLE_FINISH_SECONDS.
    std::string name(option.long_flag.substr(2));
    for (char& c : name)
        c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// Gives "-h/--help" when a short flag exists and just "--url" otherwise, as error messages name
// options.
std::string error_name(const OptionSpec& option) {
    if (option.short_flag.empty()) return std::string(option.long_flag);
    return std::string(option.short_flag) + "/" + std::string(option.long_flag);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// Splits on plain spaces only, so runs of spaces collapse and tabs or newlines stay inside a word.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// Greedy wrapping of `parts`; the first line starts with `first`, later lines with `indent`.
std::string wrap(const std::vector<std::string>& parts, const std::string& first,
                 const std::string& indent) {
    // column tracks the length of the current line; parts are never split, so a part wider than
    // the limit stands alone on its line.
    std::string text = first;
    std::size_t column = first.size();
    bool line_empty = true;
    for (const auto& part : parts) {
        // A line breaks only before a part that would pass the limit and only when the line
        // already holds a part: at column 75, "[--debug]" gives 75+1+9=85>78, so it starts a new
        // line.
        if (!line_empty && column + 1 + part.size() > TEXT_WIDTH) {
            text += "\n" + indent;
            column = indent.size();
            line_empty = true;
        }
        if (!line_empty) {
            text += ' ';
            ++column;
        }
        text += part;
        column += part.size();
        line_empty = false;
    }
    // The result always ends in a newline; with no parts it is just `first` plus the newline.
    return text + "\n";
}

std::string usage_text(const Level& level) {
    std::vector<std::string> optionals;
    for (const OptionSpec* option : level.options) {
        // The short flag is preferred where one exists: "[-h]", but "[--url URL]".
        std::string part =
            "[" + std::string(option->short_flag.empty() ? option->long_flag : option->short_flag);
        if (takes_value(*option)) part += " " + metavar(*option);
        optionals.push_back(part + "]");
    }
    std::vector<std::string> positionals;
    if (level.takes_command) {
        std::vector<std::string> names;
        for (const auto& command : COMMANDS) names.emplace_back(command.name);
        // The command choice list is followed by "..." for the words that come after the command.
        positionals.push_back("{" + join(names, ",") + "}");
        positionals.emplace_back("...");
    }
    const std::string lead = "usage: " + level.prog + " ";
    std::vector<std::string> all = optionals;
    all.insert(all.end(), positionals.begin(), positionals.end());
    const std::string one_line = join(all, " ");
    // Kept on one line when "usage: " plus the program name and every part fit within TEXT_WIDTH.
    if (lead.size() + one_line.size() <= TEXT_WIDTH) return lead + one_line + "\n";
    // Too long for one line: the options wrapped, the command on lines of its own.
    const std::string indent(lead.size(), ' ');
    std::string text = wrap(optionals, lead, indent);
    // The command parts start on a fresh line at the same indent instead of continuing the option
    // lines.
    if (!positionals.empty()) text += wrap(positionals, indent, indent);
    return text;
}

// One entry of a help list: the name at column 2, its help text from HELP_COLUMN on.
std::string help_item(const std::string& name, std::string_view help) {
    const std::string indent(HELP_COLUMN, ' ');
    std::string first = "  " + name;
    // The name shares a line with its help only when at least two spaces remain before
    // HELP_COLUMN: "  --url URL" is padded to 24, while a longer name gets its help on the next
    // line.
    if (first.size() + 2 <= HELP_COLUMN) {
        first.resize(HELP_COLUMN, ' ');
        return wrap(split_words(help), first, indent);
    }
    return first + "\n" + wrap(split_words(help), indent, indent);
}

std::string help_text(const Level& level) {
    // The description wraps with no indent at all.
    std::string text = usage_text(level) + "\n" + wrap(split_words(level.description), "", "");
    if (level.takes_command) {
        text += "\ncommands:\n";
        for (const auto& command : COMMANDS)
            text += help_item(std::string(command.name), command.help);
    }
    text += "\noptions:\n";
    for (const OptionSpec* option : level.options) {
        std::string name(option->long_flag);
        if (!option->short_flag.empty()) name = std::string(option->short_flag) + ", " + name;
        if (takes_value(*option)) name += " " + metavar(*option);
        text += help_item(name, option->help);
    }
    return text;
}

[[noreturn]] void fail(const Level& level, std::string message) {
    // Thrown through every nested level up to parse_command_line, carrying the usage of the level
    // where the error arose.
    throw CommandLineError{usage_text(level), std::move(message)};
}

// How a word reads at one level.
struct Word {
    bool is_option = false;
    // is_option with a null option marks an option-like word this level does not know; is_option
    // false marks a plain word.
    const OptionSpec* option = nullptr;  // null for an option-like word that fits no option here
    std::string flag;                   // the option's own flag, as matched
    std::optional<std::string> joined;  // text joined to the flag: "--query=hi", the "h" of "-vh"
};

// Compares whole flags only; prefixes are handled in classify.
const OptionSpec* find_exact(const Level& level, std::string_view flag) {
    for (const OptionSpec* option : level.options) {
        if (flag == option->long_flag ||
            (!option->short_flag.empty() && flag == option->short_flag)) {
            return option;
        }
    }
    return nullptr;
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "-12", "-1.5", "-.5"
bool is_negative_number(std::string_view word) {
    // "-" alone is not a number; "-.5" passes because an empty integer part counts as all digits,
    // while "-1." fails for its empty fraction.
    if (word.size() < 2 || word[0] != '-') return false;
    const std::string_view rest = word.substr(1);
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return all_digits(rest);
    const std::string_view fraction = rest.substr(dot + 1);
    return all_digits(rest.substr(0, dot)) && !fraction.empty() && all_digits(fraction);
}

Word classify(const Level& level, const std::string& word) {
    // Empty words and words without a leading "-" are plain words: values or a command.
    if (word.empty() || word[0] != '-') return {};
    if (const OptionSpec* option = find_exact(level, word))
        return {true, option, word, std::nullopt};
    // A lone "-" is a plain word.
    if (word.size() == 1) return {};
    const std::size_t eq = word.find('=');
    if (eq != std::string::npos) {
        // Splits at the first "=": "--timeout=5" gives flag "--timeout" and joined text "5".
        if (const OptionSpec* option = find_exact(level, std::string_view(word).substr(0, eq))) {
            return {true, option, word.substr(0, eq), word.substr(eq + 1)};
        }
    }
    std::vector<Word> fits;
    if (word[1] == '-') {
        // The prefix excludes any "=value", and a bare "--" is not used as a prefix, so it matches
        // no option.
        const std::string prefix = word.substr(0, eq);
        std::optional<std::string> joined;
        if (eq != std::string::npos) joined = word.substr(eq + 1);
        if (prefix.size() > 2) {
            for (const OptionSpec* option : level.options) {
                // "--deb" fits only "--debug", while "--u" fits "--url", "--user-id" and
                // "--upgrade" and so fails as ambiguous.
                if (option->long_flag.starts_with(prefix))
                    fits.push_back({true, option, std::string(option->long_flag), joined});
            }
        }
    } else {
        // "-vh": a short flag with more text after it.
        const std::string_view short_prefix = std::string_view(word).substr(0, 2);
        // "-vh" at the top level fits "-v", with "h" as its joined text for consume_option to read
        // as more flags.
        for (const OptionSpec* option : level.options) {
            if (!option->short_flag.empty() && option->short_flag == short_prefix) {
                fits.push_back({true, option, std::string(option->short_flag), word.substr(2)});
            }
        }
    }
    // An ambiguous word fails here, while classifying, before any word on the line acts.
    if (fits.size() > 1) {
        std::vector<std::string> flags;
        for (const Word& fit : fits) flags.push_back(fit.flag);
        fail(level, "ambiguous option: " + word + " could match " + join(flags, ", "));
    }
    if (fits.size() == 1) return fits.front();
    // Words that fit nothing but read as negative numbers or hold a blank count as plain, so
    // "--query '-x y'" passes its value.
    if (is_negative_number(word) || word.find(' ') != std::string::npos) return {};
    // An unknown option-like word, later collected as unrecognized or refused as a missing option
    // value.
    return {true, nullptr, word, std::nullopt};
}

std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view space = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // Trims both ends; text of only whitespace gives an empty view.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A whole number in decimal: optional sign, digits, blanks around allowed.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    // " -42 " gives -42; "+ 5" fails because the text after the sign is not all digits.
    text = trim_ascii_space(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !all_digits(text)) return std::nullopt;
    // The sign is put back only when negative, because integer from_chars accepts a leading "-"
    // but never "+".
    const std::string signed_digits = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    const auto [end, ec] =
        std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
    // Overflow fails here: twenty nines give result_out_of_range and so no value.
    if (ec != std::errc() || end != signed_digits.data() + signed_digits.size())
        return std::nullopt;
    return value;
}

// A finite decimal number ("2.5", "-1", ".5", "1e3"), blanks around allowed.
std::optional<double> parse_decimal(std::string_view text) {
    text = trim_ascii_space(text);
    // A leading "+" is dropped because floating-point from_chars does not accept it; "+-1" is
    // refused so a sign is never doubled.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text[0] == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Refuses trailing text, out-of-range values, and the "inf" or "nan" text that from_chars
    // would otherwise accept.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

void store_value(const Level& level, const OptionSpec& option, const std::string& value,
                 ParsedArgs& into) {
    // The branch follows the member pointer's type; bool members never reach here because
    // consume_option stores values only for options that take one.
    std::visit(
        [&](auto member) {
            using Member = decltype(member);
            if constexpr (std::is_same_v<Member, std::optional<std::string> ParsedArgs::*>) {
                // A repeated single-value option keeps its last value.
                into.*member = value;
            } else if constexpr (std::is_same_v<Member, std::optional<std::vector<std::string>>
                                                            ParsedArgs::*>) {
                // List options collect every use in order: "--attachment a --attachment b" gives
                // ["a","b"]; the first use creates the list.
                auto& list = into.*member;
                if (!list) list.emplace();
                list->push_back(value);
            } else if constexpr (std::is_same_v<Member, std::int64_t ParsedArgs::*>) {
                const auto number = parse_whole_number(value);
                if (!number) {
                    // The error names the option and quotes the refused text verbatim.
                    fail(level,
                         "argument " + error_name(option) + ": invalid int value: '" + value + "'");
                }
                into.*member = *number;
            } else if constexpr (std::is_same_v<Member, std::optional<double> ParsedArgs::*>) {
                const auto number = parse_decimal(value);
                if (!number) {
                    fail(level, "argument " + error_name(option) + ": invalid float value: '" +
                                    value + "'");
                }
                into.*member = *number;
            }
        },
        option.field);
}

void apply_flag(const Level& level, const OptionSpec& option, ParsedArgs& into,
                const Context& context) {
    // help and version throw at once, so flags after them in a cluster never act; help shows the
    // current level's text.
    switch (option.action) {
        case Action::help:
            throw EarlyExit{help_text(level)};
        case Action::version:
            throw EarlyExit{context.version_line};
        case Action::store:
            // Reached only for options that take no value, so the field holds a bool member and
            // std::get matches.
            into.*std::get<bool ParsedArgs::*>(option.field) = true;
            break;
    }
}

// Takes the option at `words[index]` (with its value) and returns the index of the next word.
std::size_t consume_option(const Level& level, std::span<const std::string> words,
                           const std::vector<Word>& kinds, std::size_t index, ParsedArgs& into,
                           const Context& context) {
    // kinds runs parallel to words, so index picks both the raw word and its classification.
    const Word& word = kinds[index];
    const OptionSpec& option = *word.option;
    if (!takes_value(option)) {
        std::vector<const OptionSpec*> flags{&option};
        if (word.joined) {
            // Only a short flag may carry more short flags ("-vh"); anything else is an error,
            // raised before any of the flags acts.
            std::string rest = *word.joined;
            const OptionSpec* current = &option;
            // A short flag is exactly two characters with no second "-"; "--debug=x" is long and
            // fails with "ignored explicit argument 'x'".
            const bool short_flag = word.flag.size() == 2 && word.flag[1] != '-';
            // An empty joined text, as in "--debug=", fails in the same way.
            if (!short_flag || rest.empty()) {
                fail(level, "argument " + error_name(option) + ": ignored explicit argument '" +
                                rest + "'");
            }
            // Each further character is looked up as its own short flag: "-vh" yields version then
            // help, and version acts first.
            while (!rest.empty()) {
                const OptionSpec* next = find_exact(level, "-" + rest.substr(0, 1));
                // The error names the previous flag of the cluster: "-vx" reports -v/--version
                // with "x".
                if (next == nullptr || takes_value(*next)) {
                    fail(level, "argument " + error_name(*current) +
                                    ": ignored explicit argument '" + rest + "'");
                }
                flags.push_back(next);
                current = next;
                rest.erase(0, 1);
            }
        }
        // Flags act only after the whole cluster has been checked.
        for (const OptionSpec* flag : flags) apply_flag(level, *flag, into, context);
        return index + 1;
    }
    if (word.joined) {
        store_value(level, option, *word.joined, into);
        return index + 1;
    }
    // The value is missing at the end of the words or when the next word classified as an option,
    // including an unknown one like "-x".
    if (index + 1 >= words.size() || kinds[index + 1].is_option) {
        fail(level, "argument " + error_name(option) + ": expected one argument");
    }
    // The next word is taken verbatim even when it names a command, so "--query run" stores "run".
    store_value(level, option, words[index + 1], into);
    return index + 2;
}

void parse_level(const Level& level, std::span<const std::string> words, ParsedArgs& into,
                 Context& context);

void run_command(const Level& level, const std::string& name, std::span<const std::string> rest,
                 ParsedArgs& into, Context& context) {
    const auto command =
        std::find_if(COMMANDS.begin(), COMMANDS.end(),
                     [&](const CommandSpec& candidate) { return candidate.name == name; });
    if (command == COMMANDS.end()) {
        fail(level, "argument command: invalid choice: '" + name +
                        "' (choose from 'login', 'logout', 'run')");
    }
    // A sub-level never takes a command, so any plain word after the command is unrecognized.
    Level sub{level.prog + " " + name, command->help, {&HELP_OPTION}, false};
    if (command->run_options) _add_run_arguments(sub);
    // A fresh ParsedArgs, so the run fields start from their defaults.
    ParsedArgs fresh;
    parse_level(sub, rest, fresh, context);
    // `run` writes every run field, defaults included, so options before the word `run` have no
    // effect; login and logout have no fields, so those options stay.
    if (command->run_options) into = fresh;
    into.command = name;
}

void parse_level(const Level& level, std::span<const std::string> words, ParsedArgs& into,
                 Context& context) {
    // Every word is read once up front, so an ambiguous prefix anywhere fails before any option
    // acts.
    std::vector<Word> kinds;
    kinds.reserve(words.size());
    for (const std::string& word : words) kinds.push_back(classify(level, word));

    std::size_t index = 0;
    // Each branch advances index or returns, so the loop ends.
    while (index < words.size()) {
        const Word& word = kinds[index];
        if (word.is_option && word.option != nullptr) {
            index = consume_option(level, words, kinds, index, into, context);
        } else if (word.is_option || !level.takes_command) {
            // Unknown words do not stop parsing; they are gathered for a single error at the end.
            context.unrecognized.push_back(words[index]);
            context.unrecognized_usage = usage_text(level);
            ++index;
        } else {
            // The first plain word is the sub-command; it reads all the words after it.
            run_command(level, words[index], words.subspan(index + 1), into, context);
            // The sub-level has consumed every remaining word.
            return;
        }
    }
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& words, std::string_view prog) {
    // The version line ends in a newline because it is written to standard output as it stands.
    Context context{"zelkor " + cli_version_text() + "\n", {}, {}};
    // The top level lists help and version before the run options and accepts a command.
    Level top{std::string(prog), DESCRIPTION, {&HELP_OPTION, &VERSION_OPTION}, true};
    _add_run_arguments(top);
    ParsedArgs args;
    try {
        parse_level(top, words, args, context);
        // Unknown words fail only when parsing otherwise succeeded: "zelkor run foo" reports with
        // the usage of "zelkor run".
        if (!context.unrecognized.empty()) {
            throw CommandLineError{context.unrecognized_usage,
                                   "unrecognized arguments: " + join(context.unrecognized, " ")};
        }
    } catch (const CommandLineError& error) {
        // Status 2, nothing on standard output, and standard error gets the usage followed by
        // "prog: error: message".
        return ParseExit{2, "",
                         error.usage + std::string(prog) + ": error: " + error.message + "\n"};
    } catch (const EarlyExit& exit) {
        // Help or version: status 0, with the text on standard output only.
        return ParseExit{0, exit.out, ""};
    }
    return args;
}

ParsedArgs parse_args(int argc, const char* const* argv) {
    // The program name is the part of argv[0] after its last "/"; "zelkor" is kept when argv[0] is
    // absent or ends with "/".
    std::string prog = "zelkor";
    if (argc > 0 && argv[0] != nullptr) {
        const std::string_view invoked = argv[0];
        const std::size_t slash = invoked.rfind('/');
        const std::string_view base =
            slash == std::string_view::npos ? invoked : invoked.substr(slash + 1);
        if (!base.empty()) prog = base;
    }
    std::vector<std::string> words;
    // argv[0] is the program name and is skipped.
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);

    ParseOutcome outcome = parse_command_line(words, prog);
    if (auto* parsed = std::get_if<ParsedArgs>(&outcome)) return std::move(*parsed);
    const ParseExit& exit = std::get<ParseExit>(outcome);
    // Through the one channel to standard output, which notes a write that fails.
    if (!exit.out.empty()) platform::stdout_channel().write(exit.out);
    // Standard error is written directly and flushed before the exit.
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    std::fflush(stderr);
    // The exit status travels to the caller as an exception instead of ending the process here.
    throw platform::ProcessExit{exit.status};
}

}  // namespace zelkor::kavrel
