#pragma once
// The saved-session store: one JSON file listing the conversation threads this client was bound
// to (newest first, at most kMaxSavedSessions after an upsert), so that a later run can offer
// them for resumption.
//
// Only a regular file (or nothing) at the path is a store: a folder, a FIFO or a device there
// reads as an empty store and makes every change fail at once, leaving it as it is. A file that
// is present but holds no store (not JSON, another JSON value, unreadable, larger than
// max_bytes) reads as empty too; the next upsert first keeps its bytes beside it as the newest
// copy, and then replaces it. Copies are "<name>.bad" (the oldest), then "<name>.bad.1" ...
// (newer); once all kMaxKeptUnreadableCopies names are taken the oldest copy goes and the others
// move down one name. No save writes more than max_bytes: where the list laid out does not fit,
// an entry's members of other writers go back as their text came (not one a line), and an entry
// that does not fit even so is left out; then the file as it was is kept as a copy of its own
// kind, "<name>.full" ... "<name>.full.4" (kMaxKeptFullListCopies, rotated the same way, unless a
// copy holds it already), so copies for room never push out those of damaged files, and the
// change's note says so.
//
// Nothing is cached: every operation reads the file afresh and every change rewrites it whole
// through the temporary sibling (sessions.json -> sessions.tmp) and an atomic rename. Changes run
// read-modify-write under the platform's folder lock, so two zelkor processes saving at once
// both keep their entry. A missing, unreadable or corrupt file reads as an empty store.
//
// An entry is a JSON object. The file is walked as text, and only the members the store uses are
// found (by name) and parsed; members put there by another writer are kept as the JSON text they
// came as, in their place, and written back so (each one a line inside the indented layout), with
// nothing held for each of them: a list of any shape up to max_bytes costs a few times its text to
// read and rewrite. Entries the store creates hold, in this order: thread_id, created_at,
// endpoint, user_id, language, cwd, branch, conversation, updated_at (all texts; timestamps from
// _utc_now_iso).

#include "platform/files.h"
#include "platform/json.h"
#include "quisset/timestamps.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::quisset {

inline constexpr std::size_t kMaxSavedSessions = 200;
// 200 entries take a few hundred KiB at most; a larger file is not one this store wrote.
inline constexpr std::size_t kMaxStoreBytes = 16 * 1024 * 1024;
// Copies of files that held no store kept beside the store: "<name>.bad" (the oldest),
// "<name>.bad.1" ... (newer).
inline constexpr std::size_t kMaxKeptUnreadableCopies = 5;
// Copies of lists that had no room for a change: "<name>.full" (the oldest), "<name>.full.1" ...
inline constexpr std::size_t kMaxKeptFullListCopies = 5;
// In an entry the store hands out, each run of another writer's members (those between two of
// the store's own, or at either end) is one member: its key is this byte (which no JSON text
// holds in a key) and the run's number, its value platform::carried_json of an object text
// holding those members as they came. A save writes them back so.
inline constexpr char kOtherMembersMark = '\xFF';

struct UpsertSessionArgs {
    std::string thread_id = {};                      // trimmed; blank means "do nothing"
    std::string endpoint = {};                       // stored unchanged, also when empty
    std::string user_id = {};                        // stored unchanged, also when empty
    std::optional<std::string> language = {};        // callers always pass it (it may be absent)
    std::optional<std::string> cwd = {};
    std::optional<std::string> branch = {};
    std::optional<std::string> conversation = {};    // trimmed; blank keeps the stored title
};

struct UpdateConversationArgs {
    std::string thread_id = {};
    std::string conversation = {};
};

struct ListSessionsArgs {
    std::optional<std::string> endpoint = {};  // absent or empty: any endpoint
    std::optional<std::string> user_id = {};   // absent or empty: any user
    int limit = 20;                            // at most max(1, limit) entries
};

class ZelkorQuisset {
public:
    // The file is the first present, non-empty one of: `path`, $ZELKOR_QUISSET (unchanged),
    // "~/.zelkor/sessions.json"; a leading "~" or "~user" is then expanded. Touches no file.
    // Throws std::runtime_error when "~" must be expanded and there is no home folder.
    explicit ZelkorQuisset(const std::optional<std::filesystem::path>& path = std::nullopt);

    // Records that the thread was used now: refreshes its entry (or appends a new one), sorts
    // newest first and keeps the first kMaxSavedSessions (and, to stay within max_bytes,
    // fewer). File errors propagate. Returns a note for the user (one line) when the file was
    // kept as a copy first: it held no store, or some of its entries did not fit (saying so too
    // when the oldest copy made room for it).
    std::optional<std::string> upsert_session(const UpsertSessionArgs& args) const;

    // Gives the first entry of the thread the title and a new updated_at, keeping file order and
    // length (but for entries that no longer fit in max_bytes, as the note then says); writes
    // nothing when either value is blank or no entry matches.
    std::optional<std::string> update_conversation(const UpdateConversationArgs& args) const;

    // Entries matching the filters (exact text comparison), newest first. The caller owns them
    // (another writer's members as kOtherMembersMark says).
    std::vector<platform::Json> list_sessions(const ListSessionsArgs& args = {}) const;

    // The steps of the operations above: the valid entries of the file in file order (each one
    // made a value, as list_sessions makes the few it returns), and the whole-file save of a list
    // (folders created as needed, default permissions).
    std::vector<platform::Json> _load_entries() const;
    std::optional<std::string> _save_entries(const std::vector<platform::Json>& entries) const;

    // Location of the store file, fixed by the constructor.
    std::filesystem::path path;
    // How long a change waits for another process's lock on the folder before it fails.
    std::chrono::milliseconds lock_wait = platform::kFolderLockWait;
    // The largest file read as a store, and so the largest one written.
    std::size_t max_bytes = kMaxStoreBytes;
    // Whether a change, written and synced, may still take the file's place (a caller that stops
    // waiting for it decides); empty: always. A change it stops fails with ECANCELED.
    platform::ReplaceCommit commit_gate = {};
};

}  // namespace zelkor::quisset
