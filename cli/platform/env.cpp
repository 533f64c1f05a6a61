/*
 * Reads, sets and unsets process environment variables, and loads a .env file into the
 * environment. load_dotenv walks from the working directory upward to the first regular file named
 * .env. load_dotenv_file reads that file under a size limit, parses it with DotenvParser and sets
 * each entry whose key the process does not already have. The parser goes line by line: a line
 * that is not a whole assignment is skipped, and a line whose key is not a variable name is kept
 * by number for a warning.
 */
#include "platform/env.h"

#include "platform/console.h"
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

namespace zelkor::platform {

std::optional<std::string> get_env(std::string_view name) {
    const std::string key(name);
    // getenv points into the environment itself, so the value is copied into a string before any
    // later setenv or unsetenv can change it.
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void set_env(std::string_view name, std::string_view value) {
    const std::string key(name);
    const std::string text(value);
    // The overwrite flag 1 replaces an existing value; a failure such as an empty name or one
    // holding "=" throws with the errno value.
    if (::setenv(key.c_str(), text.c_str(), 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set environment variable " + key);
    }
}

void unset_env(std::string_view name) {
    const std::string key(name);
    if (::unsetenv(key.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot unset environment variable " + key);
    }
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_space(char c) { return is_blank(c) || is_line_break(c) || c == '\v' || c == '\f'; }

// The first character must be a letter or underscore, the rest letters, digits or underscores:
// "API_KEY2" passes, while "2KEY" and "A-B" fail.
bool is_variable_name(std::string_view key) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (key.empty() || !letter(key.front())) return false;
    return std::all_of(key.begin(), key.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

class DotenvParser {
public:
    explicit DotenvParser(std::string_view text) : text_(text) {}

    DotenvContent run() {
        DotenvContent content;
        while (pos_ < text_.size()) {
            const std::size_t line_start = pos_;
            std::string key;
            std::string value;
            // One call may consume more than one physical line, because a quoted value keeps the
            // line breaks inside its quotes.
            if (assignment(key, value)) {
                if (is_variable_name(key)) {
                    content.entries.emplace_back(std::move(key), std::move(value));
                } else {
                    // Only positions that grow are passed here, so line_number counts breaks
                    // incrementally from where the last call stopped.
                    content.bad_key_lines.push_back(line_number(line_start));
                }
            } else {
                pos_ = line_start;  // a blank, comment or broken line: drop the physical line
                skip_line();
            }
        }
        return content;
    }

private:
    // The number of the line that starts at `offset` (offsets only grow between calls).
    std::size_t line_number(std::size_t offset) {
        for (; counted_ < offset; ++counted_) {
            const char c = text_[counted_];
            if (c == '\n' || (c == '\r' && (counted_ + 1 >= text_.size() || text_[counted_ + 1] != '\n'))) ++line_;
        }
        return line_;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++pos_;
    }

    // Moves past the rest of the line and its line break (\n, \r\n or \r).
    void skip_line() {
        while (!at_end() && !is_line_break(peek())) ++pos_;
        end_of_line();
    }

    // True (and consumes the break) at a line break or at the end of the text.
    bool end_of_line() {
        if (at_end()) return true;
        if (peek() == '\r') {
            ++pos_;
            if (!at_end() && peek() == '\n') ++pos_;
            return true;
        }
        if (peek() == '\n') {
            ++pos_;
            return true;
        }
        return false;
    }

    bool assignment(std::string& key, std::string& value) {
        skip_blanks();
        // The prefix is dropped only when a blank follows it, so "exporter=1" keeps the key
        // "exporter" and "export=1" sets a variable named "export".
        if (text_.substr(pos_).starts_with("export")) {
            const std::size_t after = pos_ + 6;
            if (after < text_.size() && is_blank(text_[after])) {
                pos_ = after;
                skip_blanks();
            }
        }
        const std::size_t key_start = pos_;
        while (!at_end() && peek() != '=' && peek() != '#' && !is_space(peek())) ++pos_;
        if (pos_ == key_start) return false;  // blank line, comment, or no key
        key.assign(text_.substr(key_start, pos_ - key_start));
        skip_blanks();
        // A key not followed by "=" (for example "FOO bar") makes the whole line dropped.
        if (at_end() || peek() != '=') return false;
        ++pos_;
        skip_blanks();
        if (!at_end() && (peek() == '"' || peek() == '\'')) {
            if (!quoted(peek(), value)) return false;
            skip_blanks();
            if (!at_end() && peek() == '#') {
                while (!at_end() && !is_line_break(peek())) ++pos_;
            }
            // After the closing quote only blanks and a comment may follow; anything else, as in
            // A="x" y, drops the line.
            return end_of_line();
        }
        unquoted(value);
        return end_of_line();
    }

    bool quoted(char quote, std::string& value) {
        ++pos_;
        while (!at_end()) {
            const char c = peek();
            ++pos_;
            if (c == quote) return true;
            if (quote == '"' && c == '\\' && !at_end()) {
                const char next = peek();
                if (next == 'n' || next == '"' || next == '\\') {
                    value.push_back(next == 'n' ? '\n' : next);
                    ++pos_;
                    continue;
                }
            }
            value.push_back(c);
        }
        // With no closing quote the assignment fails and run() drops the line it started on.
        return false;  // unterminated
    }

    // The rest of the line, cut at a "#" that follows a blank, trailing blanks dropped.
    void unquoted(std::string& value) {
        const std::size_t start = pos_;
        while (!at_end() && !is_line_break(peek())) ++pos_;
        std::string_view raw = text_.substr(start, pos_ - start);
        // A "#" counts as a comment only after a blank: "A=b #c" gives "b", while "A=b#c" and
        // "A=#x" keep "b#c" and "#x".
        for (std::size_t i = 1; i < raw.size(); ++i) {
            if (raw[i] == '#' && is_blank(raw[i - 1])) {
                raw = raw.substr(0, i);
                break;
            }
        }
        while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
        value.assign(raw);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t counted_ = 0;
    std::size_t line_ = 1;
};

}  // namespace

DotenvContent parse_dotenv_content(std::string_view content) { return DotenvParser(content).run(); }

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view content) {
    return parse_dotenv_content(content).entries;
}

void warn_on_stderr(const std::string& text) {
    // Standard output is flushed first so that the warning lands after output already written
    // there when both streams share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

bool load_dotenv_file(const std::filesystem::path& path, const DotenvWarning& warn) {
    std::optional<std::string> content;
    try {
        content = read_file_if_exists(path, kMaxDotenvBytes);
    } catch (const std::filesystem::filesystem_error& error) {
        // A file too big to read would otherwise lose every setting it holds without a word.
        if (error.code() == std::errc::file_too_large && warn) {
            // The path goes through strip_control_characters because it may hold control
            // characters. The limit is shown in whole MiB by integer division.
            warn(strip_control_characters("Warning: ignored " + path.string() + ": it is larger than " +
                                          std::to_string(kMaxDotenvBytes / (1024 * 1024)) + " MiB."));
        }
        // Any other filesystem error also ends the load silently with false.
        return false;
    }
    if (!content) return false;

    const DotenvContent parsed = parse_dotenv_content(*content);
    // All warnings come before any variable is set.
    for (const std::size_t line : parsed.bad_key_lines) {
        if (!warn) break;
        warn(strip_control_characters("Warning: skipped line " + std::to_string(line) + " of " + path.string() +
                                      ": the name before \"=\" is not a valid variable name."));
    }
    // Decide "already set" before applying anything, so a key repeated in the file takes its
    // last value while variables of the process always keep theirs.
    std::set<std::string> preset;
    const auto& entries = parsed.entries;
    for (const auto& [key, value] : entries) {
        if (get_env(key)) preset.insert(key);
    }
    for (const auto& [key, value] : entries) {
        // set_env throws on failure, which leaves the entries before it already applied.
        if (preset.count(key) == 0) set_env(key, value);
    }
    return true;
}

bool load_dotenv(const DotenvWarning& warn) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::current_path(ec);
    if (ec) return false;
    for (;;) {
        const std::filesystem::path candidate = dir / ".env";
        // An error from is_regular_file counts as no file, and the search goes on upward. The
        // first .env found ends the search, whatever it holds.
        if (std::filesystem::is_regular_file(candidate, ec)) return load_dotenv_file(candidate, warn);
        std::filesystem::path parent = dir.parent_path();
        // At the root, parent_path() returns the root itself, which ends the walk.
        if (parent == dir || parent.empty()) return false;
        dir = std::move(parent);
    }
}

}  // namespace zelkor::platform
