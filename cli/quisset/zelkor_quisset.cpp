#include "quisset/zelkor_quisset.h"

#include "platform/env.h"
#include "platform/json_text.h"
#include "platform/unicode.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// A member turned into text and trimmed: how thread ids are judged and compared.
std::string member_text_trimmed(const Json& entry, std::string_view key) {
    return trimmed(platform::text_or_empty(platform::find_member(entry, key)));
}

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

// The members this store reads and writes. Any other member is another writer's: it is kept as
// the JSON text it came as and written back so, whatever its size or shape.
bool is_member_of_ours(std::string_view key) {
    static constexpr std::string_view kOurs[] = {"thread_id", "created_at", "endpoint", "user_id", "language",
                                                 "cwd",       "branch",     "conversation", "updated_at"};
    return std::find(std::begin(kOurs), std::end(kOurs), key) != std::end(kOurs);
}

// Our members hold texts. A value of another kind that is larger than this (put there by another
// writer) is carried as its text too: it is used only as text, while parsed it would cost several
// times its text, and laid out one value a line take several times its bytes again.
constexpr std::size_t kLargestOtherKindParsed = 4 * 1024;

platform::JsonMemberUse member_use(std::string_view key, std::string_view text) {
    if (!is_member_of_ours(key)) return platform::JsonMemberUse::carry;
    const bool text_value = !text.empty() && text.front() == '"';
    return text_value || text.size() <= kLargestOtherKindParsed ? platform::JsonMemberUse::parse_or_carry
                                                                : platform::JsonMemberUse::carry;
}

// The text of the list a store text holds: the whole text when it is an array, the member
// "sessions" (the last one, as a parse keeps it) when it is an object holding an array there, and
// nothing otherwise. Checks that the whole text is valid JSON.
std::optional<std::string_view> list_text(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos) return std::nullopt;
    if (text[first] == '[') return text;
    if (text[first] != '{') return std::nullopt;
    std::optional<std::string_view> sessions;
    const platform::JsonWalk walk = platform::for_each_json_member(text, [&sessions](std::string&& key, std::string_view value) {
        if (key == "sessions") sessions = value;
        return true;
    });
    if (walk != platform::JsonWalk::done || !sessions || sessions->front() != '[') return std::nullopt;
    return sessions;
}

// The entries of a store text, or nullopt when the text holds no store. Every valid list within
// the read limit is read: the list is walked entry by entry, and in each entry only our members
// are parsed.
std::optional<std::vector<Json>> entries_from_text(std::string_view text) {
    // The walker would accept a byte-order mark; the store refuses it like any bad byte.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) return std::nullopt;
    if (!platform::is_valid_utf8(text)) return std::nullopt;
    const std::optional<std::string_view> list = list_text(text);
    if (!list) return std::nullopt;

    std::vector<Json> entries;
    const platform::JsonWalk walk = platform::for_each_json_element(*list, [&entries](std::string_view item) {
        if (item.front() != '{') return true;
        // Room for whatever the entry's text may cost: what is parsed is bounded by member_use.
        const platform::JsonObjectReadOptions read{
            .limits = {.max_depth = platform::kDefaultJsonMaxDepth, .max_cost = platform::json_cost_ceiling(item.size())},
            .use = member_use,
            .prefix = false};
        platform::JsonParseResult entry = platform::read_json_object(item, read);
        if (entry && !member_text_trimmed(*entry.value, "thread_id").empty()) entries.push_back(std::move(*entry.value));
        return true;
    });
    if (walk != platform::JsonWalk::done) return std::nullopt;
    return entries;
}

struct StoreContent {
    std::vector<Json> entries;
    // A file is there but holds no store: its bytes are worth keeping before it is replaced.
    bool holds_no_store = false;
    // Then what the note says of it.
    std::string why = std::string(kHeldNoStore);
};

StoreContent read_store(const fs::path& path, std::size_t max_bytes) {
    if (!path_exists(path)) return {};
    std::optional<std::string> content;
    try {
        content = platform::read_file_if_exists(path, max_bytes);
    } catch (const fs::filesystem_error& error) {
        // A folder, FIFO or device is no file of ours (changes refuse it); a regular file that
        // cannot be read, or is too large, is someone's data.
        const int code = error.code().value();
        const std::string why = code == EFBIG ? "is larger than a saved-session list may be (" +
                                                    std::to_string(max_bytes) + " bytes)"
                                              : "could not be read (" + error.code().message() + ")";
        return {.entries = {}, .holds_no_store = code != EISDIR && code != EINVAL, .why = why};
    }
    if (!content) return {};
    std::optional<std::vector<Json>> entries = entries_from_text(*content);
    if (entries) return {.entries = std::move(*entries), .holds_no_store = false, .why = {}};
    return {.entries = {}, .holds_no_store = !platform::trim_white_space(*content).empty(), .why = std::string(kHeldNoStore)};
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

// The names copies of files that held no store are kept under, oldest first: "<name>.bad",
// "<name>.bad.1" ... "<name>.bad.4".
std::vector<fs::path> kept_copy_names(const fs::path& path) {
    std::vector<fs::path> names;
    for (std::size_t i = 0; i < kMaxKeptUnreadableCopies; ++i) {
        names.emplace_back(path.native() + ".bad" + (i == 0 ? std::string() : "." + std::to_string(i)));
    }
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

// Keeps the store file as the newest copy and returns the note that says so: "The saved-session
// file <path> <why>; its content was kept as <copy>." Copies keep their age order in their names:
// the new one goes after the newest; when the last name is taken, the copies move down one name
// each (the oldest is replaced when no name is free) and the new one takes the last. Each step is
// one rename (or link), so a crash between two loses no copy but the oldest, and never the file
// itself: it is kept last. Runs under the folder's lock.
std::string set_aside(const fs::path& path, const std::string& why, KeepBy how) {
    std::vector<fs::path> usable;
    std::vector<std::size_t> copies;  // indices into `usable`, oldest first
    for (const fs::path& name : kept_copy_names(path)) {
        const NameUse use = name_use(name);
        if (use == NameUse::foreign) continue;
        if (use == NameUse::copy) copies.push_back(usable.size());
        usable.push_back(name);
    }
    const std::string held_none = "The saved-session file " + path.native() + " " + why + "; ";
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

// The list laid out as the store writes it (indented, the platform's line ends), or nothing when
// that would pass `max_bytes`. The entries are moved into the list and back, not copied: their
// carried members may be megabytes.
std::optional<std::string> render_list(std::vector<Json>& entries, std::size_t max_bytes) {
    Json list = Json::array();
    auto& slots = list.get_ref<Json::array_t&>();
    slots.swap(entries);
    std::optional<std::string> text;
    try {
        text = platform::write_json(
            list, {.layout = platform::JsonLayout::indented, .non_ascii = platform::NonAscii::utf8, .max_bytes = max_bytes});
    } catch (const platform::JsonTooLarge&) {
    }
    slots.swap(entries);
    if (text && kLineEnd.size() > 1) {
        // Strings hold no raw line breaks, and a carried text's line breaks are only white space.
        std::string native;
        for (const char c : *text) {
            if (c == '\n') {
                native += kLineEnd;
            } else {
                native += c;
            }
        }
        *text = std::move(native);
    }
    if (text && text->size() > max_bytes) text.reset();
    return text;
}

// The store text of a list and how many of its entries it had to leave out.
struct FittedList {
    std::string text;
    std::size_t left_out = 0;
};

// The store text of `entries` in their order, never more than `max_bytes` (a larger file would read
// as no store at all). When they do not all fit, the entry at `keep` takes its room first, then the
// others newest first (by updated_at; of equal ones the earlier first) while there is room for
// them; an entry that does not fit is left out. Throws (EFBIG) when the entry at `keep` does not
// fit alone.
FittedList render_within_limit(std::vector<Json>& entries, std::optional<std::size_t> keep, std::size_t max_bytes) {
    if (std::optional<std::string> whole = render_list(entries, max_bytes)) return {.text = std::move(*whole)};

    std::vector<std::pair<double, std::size_t>> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != keep) order.emplace_back(_parse_timestamp(platform::find_member(entries[i], "updated_at")), i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (keep) order.insert(order.begin(), {0.0, *keep});

    // "[" LE e1 "," LE e2 LE "]": each entry takes its own text and the bytes after it, the list one
    // byte more. An entry is laid out as a list of one, "[" LE e LE "]".
    const std::size_t after_entry = 1 + kLineEnd.size();
    const std::size_t frame = 2 + 2 * kLineEnd.size();
    const auto too_large = [] {
        throw fs::filesystem_error("the saved-session entry is too large to store", fs::path(),
                                   std::error_code(EFBIG, std::generic_category()));
    };
    if (max_bytes < 2) too_large();  // not even "[]"
    std::size_t room = max_bytes - 1;
    std::vector<std::optional<std::string>> alone(entries.size());
    FittedList fitted;
    for (const auto& [key, index] : order) {
        if (room >= after_entry) {
            std::vector<Json> one(1);
            one[0] = std::move(entries[index]);
            alone[index] = render_list(one, room - after_entry + frame);
            entries[index] = std::move(one[0]);
        }
        if (alone[index]) {
            room -= alone[index]->size() - frame + after_entry;
        } else if (keep && index == *keep) {
            too_large();
        } else {
            ++fitted.left_out;
        }
    }

    std::string& text = fitted.text;
    text.reserve(max_bytes - room);
    text += '[';
    bool first = true;
    for (std::optional<std::string>& piece : alone) {
        if (!piece) continue;
        if (!first) text += ',';
        text += kLineEnd;
        first = false;
        text += std::string_view(*piece).substr(1 + kLineEnd.size(), piece->size() - frame);
        // Each piece goes as soon as it is copied: the list is held about once, not twice.
        piece.reset();
    }
    if (!first) text += kLineEnd;
    text += ']';
    return fitted;
}

// render_within_limit for a save under the folder's lock of a store that held `file_entries`
// entries: when some of those must be left out, the file as it was is kept as a copy first and
// `note` says so.
std::string fit_keeping_a_copy(const fs::path& path, std::vector<Json>& entries, std::optional<std::size_t> keep,
                               std::size_t max_bytes, std::optional<std::string>& note) {
    FittedList fitted = render_within_limit(entries, keep, max_bytes);
    if (fitted.left_out > 0) {
        const std::string why = "would grow past " + std::to_string(max_bytes) + " bytes, so " +
                                std::to_string(fitted.left_out) +
                                (fitted.left_out == 1 ? " entry that did not fit was" : " entries that did not fit were") +
                                " left out";
        note = is_regular_store_file(path) ? set_aside(path, why, KeepBy::link)
                                           : "The saved-session file " + path.native() + " " + why + ".";
    }
    return std::move(fitted.text);
}

void create_parent_folders(const fs::path& path) {
    const fs::path folder = path.parent_path();
    if (!folder.empty()) platform::create_folders_in_app_folder(folder);
}

// The first entry of the thread, in file order.
Json* find_entry(std::vector<Json>& entries, const std::string& thread_id) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&thread_id](const Json& entry) {
        return member_text_trimmed(entry, "thread_id") == thread_id;
    });
    return found == entries.end() ? nullptr : &*found;
}

// Newest updated_at first; entries with equal keys keep their order.
void sort_newest_first(std::vector<Json>& entries) {
    std::vector<std::pair<double, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        keys.emplace_back(_parse_timestamp(platform::find_member(entries[i], "updated_at")), i);
    }
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Json> sorted;
    sorted.reserve(entries.size());
    for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
    entries = std::move(sorted);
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

std::vector<Json> ZelkorQuisset::_load_entries() const { return read_store(path, max_bytes).entries; }

std::optional<std::string> ZelkorQuisset::_save_entries(const std::vector<Json>& entries) const {
    require_store_file(path);
    create_parent_folders(path);
    std::optional<std::string> note;
    const auto produce = [&]() -> std::optional<std::string> {
        std::vector<Json> fitting = entries;
        return fit_keeping_a_copy(path, fitting, std::nullopt, max_bytes, note);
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
        StoreContent current = read_store(path, max_bytes);
        if (current.holds_no_store) note = set_aside(path, current.why, KeepBy::move);
        std::vector<Json>& entries = current.entries;
        const std::string now = _utc_now_iso();
        const std::string title = trimmed(args.conversation.value_or(std::string()));

        Json* entry = find_entry(entries, thread_id);
        if (entry == nullptr) {
            Json fresh = Json::object();
            fresh["thread_id"] = thread_id;
            fresh["created_at"] = now;
            entries.push_back(std::move(fresh));
            entry = &entries.back();
        }
        (*entry)["thread_id"] = thread_id;
        (*entry)["endpoint"] = args.endpoint;
        (*entry)["user_id"] = args.user_id;
        set_or_keep(*entry, "language", args.language, "");
        set_or_keep(*entry, "cwd", args.cwd, "");
        set_or_keep(*entry, "branch", args.branch, "-");
        if (!title.empty()) {
            (*entry)["conversation"] = title;
        } else if (platform::find_member(*entry, "conversation") == nullptr) {
            (*entry)["conversation"] = "";
        }
        (*entry)["updated_at"] = now;

        sort_newest_first(entries);
        if (entries.size() > kMaxSavedSessions) entries.resize(kMaxSavedSessions);
        const Json* recorded = find_entry(entries, thread_id);
        std::optional<std::size_t> keep;
        if (recorded != nullptr) keep = static_cast<std::size_t>(recorded - entries.data());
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
        std::vector<Json> entries = _load_entries();
        Json* entry = find_entry(entries, thread_id);
        if (entry == nullptr) return std::nullopt;
        (*entry)["conversation"] = title;
        (*entry)["updated_at"] = _utc_now_iso();
        return fit_keeping_a_copy(path, entries, static_cast<std::size_t>(entry - entries.data()), max_bytes, note);
    };
    platform::locked_replace(path, platform::temp_sibling(path), std::nullopt, produce, lock_wait, commit_gate);
    return note;
}

std::vector<Json> ZelkorQuisset::list_sessions(const ListSessionsArgs& args) const {
    std::vector<Json> entries = _load_entries();
    const auto drop_unless = [&entries](const std::optional<std::string>& wanted, std::string_view key) {
        if (!wanted || wanted->empty()) return;
        std::erase_if(entries, [&](const Json& entry) {
            return platform::text_or_empty(platform::find_member(entry, key)) != *wanted;
        });
    };
    drop_unless(args.endpoint, "endpoint");
    drop_unless(args.user_id, "user_id");
    sort_newest_first(entries);
    const auto limit = static_cast<std::size_t>(std::max(1, args.limit));
    if (entries.size() > limit) entries.resize(limit);
    return entries;
}

}  // namespace zelkor::quisset
