#pragma once
// The process environment, read afresh at every call (nothing is cached, so a `.env` file
// loaded later in the run is seen by every later read), and the `.env` loader.
//
// `.env` format, one assignment per line:
//   KEY=value                 surrounding blanks of key and value dropped
//   export KEY=value          the "export " prefix is allowed
//   KEY=value # comment       a "#" after a blank starts a comment in an unquoted value
//   KEY="a\nb \"q\" \\"       double quotes: \n, \" and \\ are escapes; may span lines
//   KEY='literal \n'          single quotes: everything literal; may span lines
//   # comment                 full-line comments and blank lines are skipped
// A line that does not parse (no "=", an unterminated quote, text after a closing quote) is
// skipped, and so is one whose key is not a variable name (a letter or "_", then letters,
// digits and "_": a NUL byte or a UTF-16 file gives none); loading warns about the latter. When
// a key repeats, its last assignment counts.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::platform {

// The variable's value ("" when set to empty), or nullopt when it is not set.
std::optional<std::string> get_env(std::string_view name);

// Sets (overwriting) / removes a variable. Throws std::system_error for a name the
// environment cannot hold (empty, or containing "=").
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

struct DotenvContent {
    // The assignments, in file order (repeated keys appear repeatedly).
    std::vector<std::pair<std::string, std::string>> entries;
    // The numbers (from 1) of the lines skipped because their key is not a variable name.
    std::vector<std::size_t> bad_key_lines;
};

DotenvContent parse_dotenv_content(std::string_view content);

// The assignments of a `.env` text, in file order (repeated keys appear repeatedly).
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view content);

// Receives one warning line (outside text already made safe for the console).
using DotenvWarning = std::function<void(const std::string& text)>;

// Writes the warning to standard error.
void warn_on_stderr(const std::string& text);

// A `.env` file larger than this is not read.
inline constexpr std::size_t kMaxDotenvBytes = 1024 * 1024;

// Adds the variables of the file at `path` to the environment; a variable that is already set
// (even to the empty text) keeps its value. Each line skipped for its key gives one warning
// naming the file and the line; a file over kMaxDotenvBytes is not read and gives one warning
// naming it. Returns false when the file cannot be read.
bool load_dotenv_file(const std::filesystem::path& path, const DotenvWarning& warn = warn_on_stderr);

// Finds `.env` in the current folder, then in each parent folder up to the root, and loads the
// first one found (load_dotenv_file). Returns whether a file was loaded.
bool load_dotenv(const DotenvWarning& warn = warn_on_stderr);

}  // namespace zelkor::platform
