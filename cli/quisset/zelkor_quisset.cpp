#include "quisset/zelkor_quisset.h"

#include "platform/env.h"
#include "platform/json_text.h"
#include "platform/unicode.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace zelkor::quisset {

namespace fs = std::filesystem;
using platform::Json;

namespace {

constexpr std::string_view kDefaultPath = "~/.zelkor/sessions.json";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The home folder of the named user, without trailing slashes, or nullopt when there is none.
std::optional<std::string> home_of_user(const std::string& name) {
    const long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1U << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
        std::string home = found->pw_dir;
        while (!home.empty() && home.back() == '/') home.pop_back();
        return home;
    }
}

// "~" and "~/..." go to the home folder, "~user" and "~user/..." to that user's; an unknown user
// leaves the path as it is.
fs::path expand_tilde(const fs::path& path) {
    const std::string& text = path.native();
    if (text.empty() || text[0] != '~') return path;
    const std::size_t slash = text.find('/');
    const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    if (user.empty()) return platform::expand_user(path);
    const auto home = home_of_user(user);
    if (!home) return path;
    const std::string expanded = *home + (slash == std::string::npos ? std::string() : text.substr(slash));
    return expanded.empty() ? fs::path("/") : fs::path(expanded);
}

std::string trimmed(std::string_view text) { return platform::trim_white_space(text); }

// Whether the path exists. Absence (also a non-folder on the way) is not an error; any other
// failure to look (say, a folder on the way that cannot be searched) is.
bool path_exists(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return true;
    const int error_number = errno;
    if (error_number == ENOENT || error_number == ENOTDIR) return false;
    throw fs::filesystem_error("cannot examine the saved-session file", path,
                               std::error_code(error_number, std::generic_category()));
}

// What a file that holds no store is said to hold, unless it was not read for another reason.
constexpr std::string_view kHeldNoStore = "held no saved-session list";

// The members this store reads and writes, in the order it gives them to the entries it creates.
// Any other member is another writer's: it is kept as the JSON text it came as and written back
// so, whatever its size or shape.
constexpr std::array<std::string_view, 9> kOurs = {"thread_id", "created_at", "endpoint", "user_id", "language",
                                                   "cwd",       "branch",     "conversation", "updated_at"};
constexpr std::size_t kThreadId = 0;
constexpr std::size_t kEndpoint = 2;
constexpr std::size_t kUserId = 3;
constexpr std::size_t kUpdatedAt = 8;
constexpr std::size_t kNotOurs = kOurs.size();

// The longest literal that can name a member of ours: quotes and twelve letters, each escaped.
constexpr std::size_t kLongestOurLiteral = 2 + 12 * 6;

// Which member of ours a name (or a key literal) names, or kNotOurs.
std::size_t our_member_named(std::string_view name) {
    return static_cast<std::size_t>(std::find(kOurs.begin(), kOurs.end(), name) - kOurs.begin());
}

std::size_t our_member(std::string_view literal) {
    if (literal.size() > kLongestOurLiteral) return kNotOurs;
    std::string scratch;
    return our_member_named(platform::json_key_name(literal, scratch));
}

// Members that stand together in an object's text, from the first one's key to the last one's
// value: `run` (empty for none yet) with the member of `key` and `value` added.
std::string_view run_with(std::string_view run, std::string_view key, std::string_view value) {
    const char* begin = run.empty() ? key.data() : run.data();
    return {begin, static_cast<std::size_t>(value.data() + value.size() - begin)};
}

// Our members hold texts. A value of another kind that is larger than this (put there by another
// writer) is carried as its text too: it is used only as text, while parsed it would cost several
// times its text, and laid out one value a line take several times its bytes again.
constexpr std::size_t kLargestOtherKindParsed = 4 * 1024;

// The value of a member of ours, from its text: parsed when it is a text or small and it can be
// (the entry takes one level of the reader's depth cap), else carried as its text.
Json our_value(std::string_view text) {
    // The usual case, a text without escapes, holds what it reads as.
    if (text.front() == '"' && text.find('\\') == std::string_view::npos) return std::string(text.substr(1, text.size() - 2));
    if (text.front() == '"' || text.size() <= kLargestOtherKindParsed) {
        const platform::JsonReadLimits limits{.max_depth = platform::kDefaultJsonMaxDepth - 1,
                                              .max_cost = platform::json_cost_ceiling(text.size())};
        platform::JsonParseResult parsed = platform::try_parse_json(text, limits);
        if (parsed) return std::move(*parsed.value);
    }
    return platform::carried_json(text);
}

// The text of the last value of each member of ours in an entry's text (a member given twice keeps
// its last value, as a parse does); found by name, whatever the number or size of the others.
using OurTexts = std::array<std::optional<std::string_view>, kOurs.size()>;

OurTexts our_texts(std::string_view entry) {
    OurTexts found;
    platform::for_each_json_member_literal(entry, [&found](std::string_view key, std::string_view value) {
        if (const std::size_t ours = our_member(key); ours != kNotOurs) found[ours] = value;
        return true;
    });
    return found;
}

// A member of ours turned into text: "" when it is missing or empty-like. Thread ids are judged
// and compared trimmed, endpoints and users as they are.
std::string text_of(const std::optional<std::string_view>& text) {
    if (!text) return {};
    const Json value = our_value(*text);
    return platform::text_or_empty(&value);
}

double timestamp_of(const std::optional<std::string_view>& text) {
    if (!text) return _parse_timestamp(nullptr);
    return _parse_timestamp(our_value(*text));
}

// Another writer's members that stand together in an entry are carried as one member under a key
// no JSON text can give: kOtherMembersMark and the run's number.
std::string run_key(std::size_t number) { return std::string(1, kOtherMembersMark) + std::to_string(number); }

bool is_run_key(std::string_view key) { return !key.empty() && key.front() == kOtherMembersMark; }

// The entry that a text holds as a value: the members of ours parsed, each in its first place with
// its last value, and, `with_others`, every run of other members as one carried member whose text
// is an object holding them as they came. Nothing is kept per member of another writer.
Json entry_value(std::string_view text, bool with_others) {
    Json entry = Json::object();
    std::size_t runs = 0;
    std::string_view run;
    const auto close_run = [&] {
        if (run.empty()) return;
        if (with_others) {
            std::string object;
            object.reserve(run.size() + 2);
            object += '{';
            object += run;
            object += '}';
            entry[run_key(runs++)] = platform::carried_json(object);
        }
        run = {};
    };
    platform::for_each_json_member_literal(text, [&](std::string_view key, std::string_view value) {
        const std::size_t ours = our_member(key);
        if (ours == kNotOurs) {
            run = run_with(run, key, value);
            return true;
        }
        close_run();
        entry[std::string(kOurs[ours])] = our_value(value);
        return true;
    });
    close_run();
    return entry;
}

// An entry as a save handles it: the text it was read as, parsed only where it is used.
struct Entry {
    // Its object text as read ("{}" for a new entry); empty when `value` is the whole entry.
    std::string_view text;
    // With a text: the members of ours as a change leaves them (nullptr: as the text has them).
    // Without: the whole entry.
    const Json* value = nullptr;
    // Its updated_at as a sort key.
    double updated = 0.0;
};

// The text of the list a store text holds: the whole text when it is an array, the member
// "sessions" (the last one, as a parse keeps it) when it is an object holding an array there, and
// nothing otherwise. Checks that the whole text is valid JSON.
std::optional<std::string_view> list_text(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos) return std::nullopt;
    if (text[first] == '[') return text;
    if (text[first] != '{') return std::nullopt;
    std::optional<std::string_view> sessions;
    std::string scratch;
    const platform::JsonWalk walk =
        platform::for_each_json_member_literal(text, [&](std::string_view key, std::string_view value) {
            if (platform::json_key_name(key, scratch) == "sessions") sessions = value;
            return true;
        });
    if (walk != platform::JsonWalk::done || !sessions || sessions->front() != '[') return std::nullopt;
    return sessions;
}

// The entries of a store text, in file order, or nullopt when the text holds no store. Every valid
// list within the read limit is read: the list is walked entry by entry, and in each entry only
// the members of ours that judge and sort it are parsed.
std::optional<std::vector<Entry>> entries_of(std::string_view text) {
    // The walker would accept a byte-order mark; the store refuses it like any bad byte.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) return std::nullopt;
    if (!platform::is_valid_utf8(text)) return std::nullopt;
    const std::optional<std::string_view> list = list_text(text);
    if (!list) return std::nullopt;

    std::vector<Entry> entries;
    const platform::JsonWalk walk = platform::for_each_json_element(*list, [&entries](std::string_view item) {
        if (item.front() != '{') return true;
        const OurTexts ours = our_texts(item);
        if (!trimmed(text_of(ours[kThreadId])).empty()) {
            entries.push_back({.text = item, .value = nullptr, .updated = timestamp_of(ours[kUpdatedAt])});
        }
        return true;
    });
    if (walk != platform::JsonWalk::done) return std::nullopt;
    return entries;
}

// The store file as read once: its text, and its entries as parts of it (so it stays in place).
class StoreContent {
public:
    StoreContent(const fs::path& path, std::size_t max_bytes) {
        if (!path_exists(path)) return;
        std::optional<std::string> content;
        try {
            content = platform::read_file_if_exists(path, max_bytes);
        } catch (const fs::filesystem_error& error) {
            // A folder, FIFO or device is no file of ours (changes refuse it); a regular file that
            // cannot be read, or is too large, is someone's data.
            const int code = error.code().value();
            holds_no_store = code != EISDIR && code != EINVAL;
            why = code == EFBIG ? "is larger than a saved-session list may be (" + std::to_string(max_bytes) + " bytes)"
                                : "could not be read (" + error.code().message() + ")";
            return;
        }
        if (!content) return;
        text_ = std::move(*content);
        std::optional<std::vector<Entry>> read = entries_of(text_);
        if (read) {
            entries = std::move(*read);
        } else {
            holds_no_store = !platform::trim_white_space(text_).empty();
        }
    }
    StoreContent(const StoreContent&) = delete;
    StoreContent& operator=(const StoreContent&) = delete;

    // The valid entries, in file order.
    std::vector<Entry> entries;
    // A file is there but holds no store: its bytes are worth keeping before it is replaced.
    bool holds_no_store = false;
    // Then what the note says of it.
    std::string why = std::string(kHeldNoStore);

private:
    std::string text_;
};

// The first entry of the thread, in file order; entries.size() when there is none.
std::size_t find_entry(const std::vector<Entry>& entries, const std::string& thread_id) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (trimmed(text_of(our_texts(entries[i].text)[kThreadId])) == thread_id) return i;
    }
    return entries.size();
}

// Newest updated_at first; entries with equal keys keep their order.
void sort_newest_first(std::vector<Entry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.updated > b.updated; });
}

bool is_regular_store_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Only a regular file, or nothing, may be replaced by the store: a path naming a folder (or
// ending in "/"), a FIFO or a device fails the change before any folder is created.
void require_store_file(const fs::path& path) {
    const auto refuse = [&path](int error_number) {
        throw fs::filesystem_error("the saved-session path is not a regular file", path,
                                   std::error_code(error_number, std::generic_category()));
    };
    if (!path.native().empty() && path.native().back() == '/') refuse(EISDIR);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) refuse(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
}

// What a kept copy holds: a file that held no store, or a list that had no room for a change. Each
// has names of its own, so copies of the one never take the place of copies of the other.
enum class CopyOf { damaged_file, full_list };

// The names copies are kept under, oldest first: "<name>.bad", "<name>.bad.1" ... "<name>.bad.4",
// and "<name>.full" ... "<name>.full.4".
std::vector<fs::path> kept_copy_names(const fs::path& path, CopyOf what) {
    const std::string first = path.native() + (what == CopyOf::damaged_file ? ".bad" : ".full");
    const std::size_t count = what == CopyOf::damaged_file ? kMaxKeptUnreadableCopies : kMaxKeptFullListCopies;
    std::vector<fs::path> names;
    for (std::size_t i = 0; i < count; ++i) names.emplace_back(first + (i == 0 ? std::string() : "." + std::to_string(i)));
    return names;
}

enum class NameUse { free, copy, foreign };

// A regular file at a kept-copy name is a copy; anything else there (a folder, a link) is not
// ours: it is left alone and its name is not used.
NameUse name_use(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return S_ISREG(info.st_mode) ? NameUse::copy : NameUse::foreign;
    return errno == ENOENT ? NameUse::free : NameUse::foreign;
}

// Whether the regular file `copy` holds what `path` holds: the same file under another name (a
// link), or the same bytes.
bool holds_the_same(const fs::path& path, const fs::path& copy) {
    struct stat a {};
    struct stat b {};
    if (::stat(path.c_str(), &a) != 0 || ::stat(copy.c_str(), &b) != 0) return false;
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    if (a.st_size != b.st_size) return false;
    std::ifstream one(path, std::ios::binary);
    std::ifstream other(copy, std::ios::binary);
    std::vector<char> these(64 * 1024);
    std::vector<char> those(these.size());
    while (one && other) {
        one.read(these.data(), static_cast<std::streamsize>(these.size()));
        other.read(those.data(), static_cast<std::streamsize>(those.size()));
        if (one.gcount() != other.gcount() ||
            !std::equal(these.begin(), these.begin() + one.gcount(), those.begin())) {
            return false;
        }
    }
    return one.eof() && other.eof();
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw fs::filesystem_error("cannot keep a copy of the saved-session file", from, to,
                                   std::error_code(errno, std::generic_category()));
    }
}

// How the store file becomes a kept copy: moved (it is replaced next, whatever happens), or linked,
// so that it stays in place until the save that replaces it succeeds (moved where the file system
// has no links).
enum class KeepBy { move, link };

void keep_file(const fs::path& path, const fs::path& kept, KeepBy how) {
    if (how == KeepBy::link && ::link(path.c_str(), kept.c_str()) == 0) return;
    rename_or_throw(path, kept);
}

// Keeps the store file as the newest copy of its kind and returns the note that says so: "The
// saved-session file <path> <why>; its content was kept as <copy>." Copies keep their age order in
// their names: the new one goes after the newest; when the last name is taken, the copies move
// down one name each (the oldest is replaced when no name is free) and the new one takes the last.
// Each step is one rename (or link), so a crash between two loses no copy but the oldest, and
// never the file itself: it is kept last. A list that had no room is not copied again when a copy
// of it is there already (a save that was stopped, tried again). Runs under the folder's lock.
std::string set_aside(const fs::path& path, const std::string& why, CopyOf what) {
    std::vector<fs::path> usable;
    std::vector<std::size_t> copies;  // indices into `usable`, oldest first
    for (const fs::path& name : kept_copy_names(path, what)) {
        const NameUse use = name_use(name);
        if (use == NameUse::foreign) continue;
        if (use == NameUse::copy) copies.push_back(usable.size());
        usable.push_back(name);
    }
    const std::string held_none = "The saved-session file " + path.native() + " " + why + "; ";
    if (what == CopyOf::full_list) {
        for (const std::size_t copy : copies) {
            if (holds_the_same(path, usable[copy])) return held_none + "its content is kept as " + usable[copy].native() + " already.";
        }
    }
    const KeepBy how = what == CopyOf::damaged_file ? KeepBy::move : KeepBy::link;
    if (usable.empty()) return held_none + "it is replaced without a copy, as every name for a copy is taken.";
    if (copies.empty() || copies.back() + 1 < usable.size()) {
        const fs::path& kept = usable[copies.empty() ? 0 : copies.back() + 1];
        keep_file(path, kept, how);
        return held_none + "its content was kept as " + kept.native() + ".";
    }
    // The newest usable.size() - 1 copies close up at the front; with every name taken the first
    // rename replaces the oldest.
    const std::size_t keep = usable.size() - 1;
    const bool drops_oldest = copies.size() > keep;
    const std::size_t first = copies.size() - std::min(copies.size(), keep);
    for (std::size_t i = first; i < copies.size(); ++i) {
        const fs::path& from = usable[copies[i]];
        const fs::path& to = usable[i - first];
        if (from != to) rename_or_throw(from, to);
    }
    keep_file(path, usable.back(), how);
    std::string note = held_none + "its content was kept as " + usable.back().native();
    if (drops_oldest) {
        note += "; the oldest copy was removed to make room (copies run from the oldest, " + usable.front().native() +
                ", to the newest, " + usable.back().native() + ")";
    }
    return note + ".";
}

#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

// How the members of another writer go into the file: one a line, or, where that would not fit
// (one line a member costs more than a compact text of small members), each run as it came.
enum class Runs { one_a_line, as_they_came };

// A ListWriter went past its limit.
struct PastLimit {};

// Writes the list as the store lays it out: indented by two blanks a level, the platform's line
// ends, ": " after names; the members of ours laid out, those of other writers as they came. With
// no output it only counts the bytes. Throws PastLimit rather than pass `limit` bytes.
class ListWriter {
public:
    ListWriter(std::string* out, std::size_t limit) : out_(out), limit_(limit) {}

    void begin() { put("["); }

    void entry(const Entry& entry, Runs runs) {
        put(entries_ == 0 ? "" : ",");
        put(kLineEnd);
        put("  ");
        ++entries_;
        runs_ = runs;
        if (entry.text.empty()) {
            whole(*entry.value);
        } else {
            from_text(entry.text, entry.value);
        }
    }

    void end() {
        if (entries_ > 0) put(kLineEnd);
        put("]");
    }

    std::size_t size() const { return size_; }

private:
    void put(std::string_view piece) {
        if (piece.size() > limit_ - size_) throw PastLimit{};
        size_ += piece.size();
        if (out_ != nullptr) out_->append(piece);
    }

    // A name as the store writes it (non-ASCII as UTF-8).
    void put_name(std::string_view name) {
        put(platform::write_json(Json(std::string(name)), {.non_ascii = platform::NonAscii::utf8}));
    }

    // A value laid out at the depth of a member of an entry (or of an entry), carried text as it came.
    void put_value(const Json& value, std::size_t depth) {
        if (const std::optional<std::string_view> carried = platform::carried_json_text(value)) {
            put(*carried);
            return;
        }
        std::string text;
        try {
            text = platform::write_json(value, {.layout = platform::JsonLayout::indented,
                                                .non_ascii = platform::NonAscii::utf8,
                                                .max_bytes = limit_ - size_});
        } catch (const platform::JsonTooLarge&) {
            throw PastLimit{};
        }
        // Strings hold no raw line breaks: each one is the layout's, to be indented one level more.
        const std::string_view laid_out = text;
        const std::string_view indent = std::string_view("    ").substr(0, 2 * depth);
        std::size_t from = 0;
        for (std::size_t at = laid_out.find('\n'); at != std::string_view::npos; at = laid_out.find('\n', from)) {
            put(laid_out.substr(from, at - from));
            put(kLineEnd);
            put(indent);
            from = at + 1;
        }
        put(laid_out.substr(from));
    }

    void open_object() {
        put("{");
        members_ = 0;
    }

    void close_object() {
        if (members_ > 0) {
            put(kLineEnd);
            put("  ");
        }
        put("}");
    }

    void begin_member() {
        put(members_ == 0 ? "" : ",");
        put(kLineEnd);
        put("    ");
        ++members_;
    }

    void member(std::string_view name, const Json& value) {
        begin_member();
        put_name(name);
        put(": ");
        put_value(value, 2);
    }

    // A member as it came: its name's literal (which is how the store writes the name unless it
    // holds an escape) and its value's text.
    void member_as_it_came(std::string_view key, std::string_view value) {
        begin_member();
        if (key.find('\\') == std::string_view::npos) {
            put(key);
        } else {
            put_name(platform::decode_valid_json_string_literal(key));
        }
        put(": ");
        put(value);
    }

    // A member of ours from its text: a text without escapes is written as it came, which is how
    // it would be written once parsed.
    void our_member_as_read(std::size_t ours, std::string_view value) {
        if (value.front() != '"' || value.find('\\') != std::string_view::npos) {
            member(kOurs[ours], our_value(value));
            return;
        }
        begin_member();
        put("\"");
        put(kOurs[ours]);
        put("\": ");
        put(value);
    }

    // Another writer's members that stand together, as an object text holding them: one a line,
    // or all as they came.
    void run(std::string_view object) {
        if (runs_ == Runs::as_they_came) {
            begin_member();
            put(object.substr(1, object.size() - 2));
            return;
        }
        platform::for_each_json_member_literal(object, [this](std::string_view key, std::string_view value) {
            member_as_it_came(key, value);
            return true;
        });
    }

    // The entry a text holds, with the members of ours that `ours` gives in their places (and
    // those it adds after the others); each member of ours in its first place with its last value.
    void from_text(std::string_view text, const Json* ours) {
        const OurTexts last = our_texts(text);
        std::array<bool, kOurs.size()> written{};
        std::string_view pending;  // other members to be written as they came
        const auto write_pending = [&] {
            if (pending.empty()) return;
            begin_member();
            put(pending);
            pending = {};
        };
        open_object();
        platform::for_each_json_member_literal(text, [&](std::string_view key, std::string_view value) {
            const std::size_t which = our_member(key);
            if (which == kNotOurs && runs_ == Runs::one_a_line) {
                member_as_it_came(key, value);
                return true;
            }
            if (which == kNotOurs) {
                pending = run_with(pending, key, value);
                return true;
            }
            write_pending();
            if (written[which]) return true;
            written[which] = true;
            const Json* changed = ours != nullptr ? platform::find_member(*ours, kOurs[which]) : nullptr;
            if (changed != nullptr) {
                member(kOurs[which], *changed);
            } else {
                our_member_as_read(which, *last[which]);
            }
            return true;
        });
        write_pending();
        if (ours != nullptr) {
            for (const auto& [name, value] : ours->get_ref<const Json::object_t&>()) {
                const std::size_t which = our_member_named(name);
                if (which == kNotOurs || !written[which]) member(name, value);
            }
        }
        close_object();
    }

    // An entry given as a value: its runs of other members as they came, the rest laid out.
    void whole(const Json& entry) {
        const auto* members = entry.get_ptr<const Json::object_t*>();
        if (members == nullptr) {
            put_value(entry, 1);
            return;
        }
        open_object();
        for (const auto& [name, value] : *members) {
            const std::optional<std::string_view> carried = platform::carried_json_text(value);
            if (is_run_key(name) && carried && carried->size() > 2) {
                run(*carried);
            } else {
                member(name, value);
            }
        }
        close_object();
    }

    std::string* out_;
    std::size_t limit_;
    std::size_t size_ = 0;
    std::size_t entries_ = 0;
    std::size_t members_ = 0;
    Runs runs_ = Runs::one_a_line;
};

// The store text of a list and how many of its entries it had to leave out.
struct FittedList {
    std::string text;
    std::size_t left_out = 0;
};

// The store text of `entries` in their order, never more than `max_bytes` (a larger file would read
// as no store at all). When they do not all fit laid out, the entries take their room in two
// rounds, the entry at `keep` first, then the others newest first (by updated_at; of equal ones the
// earlier first): each takes its smaller layout (other writers' members as they came, as a rule)
// while there is room for it, so that no entry is left out while the list fits in some layout;
// then, in the same order, an entry is laid out one member a line where the room left still holds
// the difference. An entry that does not fit either way is left out. Throws (EFBIG) when the entry
// at `keep` does not fit alone.
FittedList render_within_limit(const std::vector<Entry>& entries, std::optional<std::size_t> keep, std::size_t max_bytes) {
    // Each list is counted before it is written, so that its text takes its own size once: the
    // entries chosen (all of them, each laid out, when they fit), each as `how` says.
    std::vector<std::optional<Runs>> how(entries.size(), Runs::one_a_line);
    const auto write = [&entries, &how](ListWriter& writer) {
        writer.begin();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (how[i]) writer.entry(entries[i], *how[i]);
        }
        writer.end();
    };
    const auto written = [&write, max_bytes](std::size_t bytes) {
        std::string text;
        text.reserve(bytes);
        ListWriter writer(&text, max_bytes);
        write(writer);
        return text;
    };
    try {
        ListWriter whole(nullptr, max_bytes);
        write(whole);
        return {.text = written(whole.size())};
    } catch (const PastLimit&) {
    }

    // The order in which entries take their room, gone before the text is written.
    std::vector<std::size_t> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != keep) order.push_back(i);
    }
    // Of equal ones the earlier first, without the buffer a stable sort takes.
    std::sort(order.begin(), order.end(), [&entries](std::size_t a, std::size_t b) {
        return entries[a].updated != entries[b].updated ? entries[a].updated > entries[b].updated : a < b;
    });
    if (keep) order.insert(order.begin(), *keep);

    // "[" LE e1 "," LE e2 LE "]": each entry takes its line end, its text and (counted for each)
    // a comma; the list takes its brackets and the line end before "]".
    const auto too_large = [] {
        throw fs::filesystem_error("the saved-session entry is too large to store", fs::path(),
                                   std::error_code(EFBIG, std::generic_category()));
    };
    const std::size_t frame = 2 + kLineEnd.size();
    if (max_bytes < frame) too_large();
    std::size_t room = max_bytes - frame;
    // The bytes an entry takes in a layout, its comma counted; nothing past `limit`.
    const auto size_in = [&entries](std::size_t index, Runs runs, std::size_t limit) -> std::optional<std::size_t> {
        if (limit < 1) return std::nullopt;
        ListWriter alone(nullptr, limit - 1);
        try {
            alone.entry(entries[index], runs);
        } catch (const PastLimit&) {
            return std::nullopt;
        }
        return alone.size() + 1;
    };
    // What laying an entry out one member a line adds to its smaller layout (0: it takes that
    // layout already); only what fitted the room when the entry took its own is kept.
    std::vector<std::size_t> roomier(entries.size(), 0);
    std::fill(how.begin(), how.end(), std::nullopt);
    FittedList fitted;
    for (const std::size_t index : order) {
        const std::optional<std::size_t> laid_out = size_in(index, Runs::one_a_line, room);
        const std::optional<std::size_t> as_they_came = size_in(index, Runs::as_they_came, laid_out.value_or(room));
        if (as_they_came && (!laid_out || *as_they_came < *laid_out)) {
            room -= *as_they_came;
            how[index] = Runs::as_they_came;
            if (laid_out) roomier[index] = *laid_out - *as_they_came;
        } else if (laid_out) {
            room -= *laid_out;
            how[index] = Runs::one_a_line;
        } else {
            if (keep && index == *keep) too_large();
            ++fitted.left_out;
        }
    }
    for (const std::size_t index : order) {
        if (roomier[index] == 0 || roomier[index] > room) continue;
        room -= roomier[index];
        how[index] = Runs::one_a_line;
    }
    std::vector<std::size_t>().swap(order);
    std::vector<std::size_t>().swap(roomier);

    fitted.text = written(max_bytes - room);
    return fitted;
}

// render_within_limit for a save under the folder's lock: when entries must be left out, the file
// as it was is kept as a copy first and `note` says so.
std::string fit_keeping_a_copy(const fs::path& path, const std::vector<Entry>& entries, std::optional<std::size_t> keep,
                               std::size_t max_bytes, std::optional<std::string>& note) {
    FittedList fitted = render_within_limit(entries, keep, max_bytes);
    if (fitted.left_out > 0) {
        const std::string why = "would grow past " + std::to_string(max_bytes) + " bytes, so " +
                                std::to_string(fitted.left_out) +
                                (fitted.left_out == 1 ? " entry that did not fit was" : " entries that did not fit were") +
                                " left out";
        note = is_regular_store_file(path) ? set_aside(path, why, CopyOf::full_list)
                                           : "The saved-session file " + path.native() + " " + why + ".";
    }
    return std::move(fitted.text);
}

void create_parent_folders(const fs::path& path) {
    const fs::path folder = path.parent_path();
    if (!folder.empty()) platform::create_folders_in_app_folder(folder);
}

// The argument when it is not empty, else the stored value when its text is not empty, else
// `fallback`.
void set_or_keep(Json& entry, const char* key, const std::optional<std::string>& argument, const char* fallback) {
    if (argument && !argument->empty()) {
        entry[key] = *argument;
    } else if (platform::is_empty_like(platform::find_member(entry, key))) {
        entry[key] = fallback;
    }
}

// The entries as values, for a caller that owns them.
std::vector<Json> entry_values(const std::vector<Entry>& entries) {
    std::vector<Json> values;
    values.reserve(entries.size());
    for (const Entry& entry : entries) values.push_back(entry_value(entry.text, true));
    return values;
}

}  // namespace

ZelkorQuisset::ZelkorQuisset(const std::optional<fs::path>& path) {
    fs::path chosen;
    if (path && !path->empty()) {
        chosen = *path;
    } else if (const auto from_env = platform::get_env("ZELKOR_QUISSET"); from_env && !from_env->empty()) {
        chosen = *from_env;
    } else {
        chosen = std::string(kDefaultPath);
    }
    this->path = expand_tilde(chosen);
}

std::vector<Json> ZelkorQuisset::_load_entries() const {
    const StoreContent current(path, max_bytes);
    return entry_values(current.entries);
}

std::optional<std::string> ZelkorQuisset::_save_entries(const std::vector<Json>& entries) const {
    require_store_file(path);
    create_parent_folders(path);
    std::optional<std::string> note;
    const auto produce = [&]() -> std::optional<std::string> {
        std::vector<Entry> given;
        given.reserve(entries.size());
        for (const Json& entry : entries) {
            given.push_back({.text = {}, .value = &entry, .updated = _parse_timestamp(platform::find_member(entry, "updated_at"))});
        }
        return fit_keeping_a_copy(path, given, std::nullopt, max_bytes, note);
    };
    platform::locked_replace(path, platform::temp_sibling(path), std::nullopt, produce, lock_wait, commit_gate);
    return note;
}

std::optional<std::string> ZelkorQuisset::upsert_session(const UpsertSessionArgs& args) const {
    const std::string thread_id = trimmed(args.thread_id);
    if (thread_id.empty()) return std::nullopt;
    require_store_file(path);
    // The folder must exist before it can be locked for the read-modify-write.
    create_parent_folders(path);
    std::optional<std::string> note;
    const auto produce = [&]() -> std::optional<std::string> {
        StoreContent current(path, max_bytes);
        if (current.holds_no_store) note = set_aside(path, current.why, CopyOf::damaged_file);
        std::vector<Entry>& entries = current.entries;
        const std::string now = _utc_now_iso();
        const std::string title = trimmed(args.conversation.value_or(std::string()));

        // The members of ours as the change leaves them; the others stay in the entry's text.
        Json ours = Json::object();
        const std::size_t found = find_entry(entries, thread_id);
        if (found < entries.size()) {
            ours = entry_value(entries[found].text, false);
        } else {
            ours["thread_id"] = thread_id;
            ours["created_at"] = now;
            entries.push_back({.text = "{}", .value = nullptr, .updated = 0.0});
        }
        ours["thread_id"] = thread_id;
        ours["endpoint"] = args.endpoint;
        ours["user_id"] = args.user_id;
        set_or_keep(ours, "language", args.language, "");
        set_or_keep(ours, "cwd", args.cwd, "");
        set_or_keep(ours, "branch", args.branch, "-");
        if (!title.empty()) {
            ours["conversation"] = title;
        } else if (platform::find_member(ours, "conversation") == nullptr) {
            ours["conversation"] = "";
        }
        ours["updated_at"] = now;
        Entry& recorded = found < entries.size() ? entries[found] : entries.back();
        recorded.value = &ours;
        recorded.updated = _parse_timestamp(ours["updated_at"]);

        sort_newest_first(entries);
        if (entries.size() > kMaxSavedSessions) entries.resize(kMaxSavedSessions);
        std::optional<std::size_t> keep;
        const auto kept = std::find_if(entries.begin(), entries.end(), [&ours](const Entry& entry) { return entry.value == &ours; });
        if (kept != entries.end()) keep = static_cast<std::size_t>(kept - entries.begin());
        return fit_keeping_a_copy(path, entries, keep, max_bytes, note);
    };
    platform::locked_replace(path, platform::temp_sibling(path), std::nullopt, produce, lock_wait, commit_gate);
    return note;
}

std::optional<std::string> ZelkorQuisset::update_conversation(const UpdateConversationArgs& args) const {
    const std::string thread_id = trimmed(args.thread_id);
    const std::string title = trimmed(args.conversation);
    if (thread_id.empty() || title.empty()) return std::nullopt;
    // Without a file no entry can match; this also leaves a missing folder uncreated. A folder,
    // FIFO or device reads as an empty store: no entry matches there either.
    if (!path_exists(path) || !is_regular_store_file(path)) return std::nullopt;
    std::optional<std::string> note;
    const auto produce = [&]() -> std::optional<std::string> {
        StoreContent current(path, max_bytes);
        std::vector<Entry>& entries = current.entries;
        const std::size_t found = find_entry(entries, thread_id);
        if (found == entries.size()) return std::nullopt;
        Json ours = entry_value(entries[found].text, false);
        ours["conversation"] = title;
        ours["updated_at"] = _utc_now_iso();
        entries[found].value = &ours;
        entries[found].updated = _parse_timestamp(ours["updated_at"]);
        return fit_keeping_a_copy(path, entries, found, max_bytes, note);
    };
    platform::locked_replace(path, platform::temp_sibling(path), std::nullopt, produce, lock_wait, commit_gate);
    return note;
}

std::vector<Json> ZelkorQuisset::list_sessions(const ListSessionsArgs& args) const {
    StoreContent current(path, max_bytes);
    std::vector<Entry>& entries = current.entries;
    const auto drop_unless = [&entries](const std::optional<std::string>& wanted, std::size_t member) {
        if (!wanted || wanted->empty()) return;
        std::erase_if(entries, [&](const Entry& entry) { return text_of(our_texts(entry.text)[member]) != *wanted; });
    };
    drop_unless(args.endpoint, kEndpoint);
    drop_unless(args.user_id, kUserId);
    sort_newest_first(entries);
    const auto limit = static_cast<std::size_t>(std::max(1, args.limit));
    if (entries.size() > limit) entries.resize(limit);
    return entry_values(entries);
}

}  // namespace zelkor::quisset
