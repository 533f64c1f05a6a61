/*
 * Tests of the saved-session store, ZelkorQuisset: each test lays out the file (or its absence)
 * through the fixture's write_store or write_entries, runs list_sessions, upsert_session,
 * update_conversation or _save_entries, and reads the result back with store_bytes, store_json or
 * _load_entries. A reading either keeps its entries or finds no store, and only the two changes
 * write. The fixture's clock now_ sets each entry's created_at and updated_at, and tests move it
 * to order entries. Beyond the content, the tests check what a change leaves on disk: temporary
 * siblings, kept ".bad" and ".full" copies, file kinds, modes and the folder lock.
 */
#include "store_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <future>

namespace zelkor::quisset::testing {
namespace {

// Starts from the object form, and every later save writes a bare list. So "version" and the junk
// items (7 and the entry whose thread_id is blank) are gone, while the other writer's entries keep
// their members in their places.
TEST_F(StoreTest, GoldenFileAfterUpserts) {
    // Another writer's object form: extra members and kinds, junk items and a top-level member.
    // Its members go back as they came, laid out or not.
    write_store(R"({"sessions": [
      {"thread_id": "old", "pinned": true, "n": 5, "f": 1.0, "nested": {"b": 1, "a": []},
       "updated_at": "2024-12-31T23:59:59Z"},
      7,
      {"x-note": "keep", "thread_id": " t-9", "language": 0, "updated_at": null},
      {"thread_id": "   "}
    ], "version": 2})");
    const ZelkorQuisset store;

    // Six microseconds show as ".000006"; a time with no fraction, like the next one, is written
    // with whole seconds only.
    now_ = utc(2025, 1, 2, 3, 4, 5, 6);
    // The cwd holds raw UTF-8, and the expected text has it back unescaped.
    store.upsert_session({.thread_id = "t-1", .endpoint = "https://api.example/v1", .user_id = "u1",
                          .language = "en", .cwd = "/home/\xC3\xBC/proj"});
    now_ = utc(2025, 1, 2, 3, 4, 6);
    store.upsert_session({.thread_id = " t-2 ", .endpoint = "https://api.example/v1", .user_id = "u1",
                          .language = std::nullopt,
                          .conversation = " R\xC3\xA9sum\xC3\xA9 \"q\" \\ \t\x01\xE6\x97\xA5\xE6\x9C\xAC "});
    now_ = utc(2025, 1, 2, 3, 4, 7, 500000);
    // Matches the stored " t-9" after trimming. That entry keeps x-note first, turns its null
    // updated_at into the new time in place and appends the missing members after it. No
    // created_at is added to an entry that already existed.
    store.upsert_session({.thread_id = "t-9", .endpoint = "https://api.example/v1", .user_id = "u2",
                          .language = "", .cwd = "c", .branch = "feature/x"});
    now_ = utc(2025, 1, 2, 3, 4, 8);
    // A second upsert of t-1 keeps its created_at, language and cwd (the arguments are absent) and
    // sets branch and updated_at. Being newest, it moves to the front.
    store.upsert_session({.thread_id = "t-1", .endpoint = "https://api.example/v1", .user_id = "u1",
                          .language = std::nullopt, .branch = "main"});

    // Sorted by updated_at, newest first; "old" (2024) goes last. Its members keep the text they
    // came with: "f": 1.0 is not rewritten as 1, and "nested" stays on one line.
    EXPECT_EQ(store_bytes(), R"json([
  {
    "thread_id": "t-1",
    "created_at": "2025-01-02T03:04:05.000006+00:00",
    "endpoint": "https://api.example/v1",
    "user_id": "u1",
    "language": "en",
    "cwd": "/home/ü/proj",
    "branch": "main",
    "conversation": "",
    "updated_at": "2025-01-02T03:04:08+00:00"
  },
  {
    "x-note": "keep",
    "thread_id": "t-9",
    "language": "",
    "updated_at": "2025-01-02T03:04:07.500000+00:00",
    "endpoint": "https://api.example/v1",
    "user_id": "u2",
    "cwd": "c",
    "branch": "feature/x",
    "conversation": ""
  },
  {
    "thread_id": "t-2",
    "created_at": "2025-01-02T03:04:06+00:00",
    "endpoint": "https://api.example/v1",
    "user_id": "u1",
    "language": "",
    "cwd": "",
    "branch": "-",
    "conversation": "Résumé \"q\" \\ \t\u0001日本",
    "updated_at": "2025-01-02T03:04:06+00:00"
  },
  {
    "thread_id": "old",
    "pinned": true,
    "n": 5,
    "f": 1.0,
    "nested": {"b": 1, "a": []},
    "updated_at": "2024-12-31T23:59:59Z"
  }
])json");
    // The save's temporary sibling must be gone once it is done.
    EXPECT_FALSE(fs::exists(store_path_.parent_path() / "sessions.tmp"));
}

TEST_F(StoreTest, MissingFileIsAnEmptyStoreUntilTheFirstUpsert) {
    const ZelkorQuisset store;
    EXPECT_TRUE(store.list_sessions().empty());
    // With no file, a change of title neither writes nor creates the store's folder.
    store.update_conversation({.thread_id = "t", .conversation = "Title"});
    EXPECT_FALSE(fs::exists(store_path_.parent_path())) << "update_conversation must create nothing";

    ::umask(022);
    store.upsert_session({.thread_id = "t", .endpoint = "e", .user_id = "u", .language = std::nullopt});
    // Both times come from the fixture's starting clock; every member the store owns is filled,
    // with "" or "-" where no argument was given.
    const Json expected = Json::parse(R"([{"thread_id": "t", "created_at": "2025-01-02T03:04:05+00:00",
        "endpoint": "e", "user_id": "u", "language": "", "cwd": "", "branch": "-", "conversation": "",
        "updated_at": "2025-01-02T03:04:05+00:00"}])");
    EXPECT_EQ(store_json(), expected);

    // Default permissions, not a private mode.
    struct stat info {};
    ASSERT_EQ(::stat(store_path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(store_path_.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

// One row of the input table: the file's bytes, or no file, and the ids a reading must find in
// order.
struct InputCase {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no file
    const char* expected_ids;          // JSON array of the thread_id values read
};

TEST_F(StoreTest, InputsTable) {
    // The entry sits inside 601 nested lists, so the whole text is too deep and reads as no store.
    // The row below nests 600 lists inside a member instead, and there the entry is still read.
    const std::string too_deep = "[" + std::string(600, '[') + "{\"thread_id\": \"a\"}" + std::string(600, ']') + "]";
    const std::vector<InputCase> cases = {
        {"no file", std::nullopt, "[]"},
        {"empty", "", "[]"},
        {"white space only", " \n\t ", "[]"},
        {"not JSON", "{not json", "[]"},
        {"truncated", R"([{"thread_id": "a"})", "[]"},
        {"trailing text", R"([{"thread_id": "a"}] x)", "[]"},
        {"byte-order mark", "\xEF\xBB\xBF" R"([{"thread_id": "a"}])", "[]"},
        {"invalid UTF-8", "[{\"thread_id\": \"a\"}, {\"thread_id\": \"b\xFF\"}]", "[]"},
        {"encoded surrogate", "[{\"thread_id\": \"a\xED\xA0\x80\"}]", "[]"},
        {"nesting beyond the cap", too_deep, "[]"},
        // Other writers' members are taken as they are, whatever a parse would make of them.
        {"a member nested beyond the cap", R"([{"thread_id": "a", "x": )" + std::string(600, '[') + std::string(600, ']') + "}]",
         R"(["a"])"},
        {"a number too large for a double", R"([{"n": 1)" + std::string(400, '0') + R"(, "thread_id": "a"}])", R"(["a"])"},
        {"number", "5", "[]"},
        {"string", R"("[{\"thread_id\": \"a\"}]")", "[]"},
        {"null", "null", "[]"},
        {"object without sessions", R"({"other": [{"thread_id": "a"}]})", "[]"},
        {"sessions is 5", R"({"sessions": 5})", "[]"},
        {"sessions is null", R"({"sessions": null})", "[]"},
        {"sessions is false", R"({"sessions": false})", "[]"},
        {"sessions is a string", R"({"sessions": "a"})", "[]"},
        {"sessions is an object", R"({"sessions": {"thread_id": "a"}})", "[]"},
        {"object form", R"({"version": 2, "sessions": [{"thread_id": "a"}, {"thread_id": "b"}]})", R"(["a", "b"])"},
        {"items that are no entries",
         R"([1, "s", null, {}, [], {"thread_id": "  "}, {"thread_id": ""}, {"thread_id": null},
             {"thread_id": 0}, {"thread_id": false}, {"thread_id": []}, {"thread_id": {}},
             {"thread_id": "b"}, {"thread_id": 7}, {"thread_id": true}, {"thread_id": " c\u3000"}])",
         R"(["b", 7, true, " c\u3000"])"},
        {"escaped and raw non-ASCII", "[{\"thread_id\": \"\\u00e9\"}, {\"thread_id\": \"\xE6\x97\xA5\"}]",
         "[\"\xC3\xA9\", \"\xE6\x97\xA5\"]"},
    };
    // Each row starts by removing the file, so that the "no file" row really has none.
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(store_path_, ignored);
        if (c.bytes) write_store(*c.bytes);
        const ZelkorQuisset store;
        const Json expected = Json::parse(c.expected_ids);

        EXPECT_EQ(ids_of(store._load_entries()), expected);
        // A limit of 100 is above every row's count, so the listing size equals the number of ids
        // read.
        EXPECT_EQ(store.list_sessions({.limit = 100}).size(), expected.size());
        // The id "zz" matches nothing, so the file must stay as it was, byte for byte, or stay
        // absent (store_bytes gives nullopt then).
        store.update_conversation({.thread_id = "zz", .conversation = "Title"});
        EXPECT_EQ(store_bytes(), c.bytes) << "reading must leave the file alone";

        // The next upsert writes a bare array of the valid entries plus its own, newest first.
        store.upsert_session(args_for("new"));
        // The new entry comes first. The entries read have no updated_at, so they follow it in
        // file order.
        Json after = Json::array({"new"});
        for (const Json& id : expected) after.push_back(id);
        // The object form is never written back: the first byte must be '['.
        EXPECT_EQ(store_bytes().value_or(" ").front(), '[');
        EXPECT_EQ(ids_of(store._load_entries()), after);
    }
}

TEST_F(StoreTest, UnreadableStorePathsReadAsEmpty) {
    const ZelkorQuisset store;
    // A folder where the file should be: empty, no error; an upsert cannot replace it.
    fs::create_directories(store_path_);
    EXPECT_TRUE(store.list_sessions().empty());
    store.update_conversation({.thread_id = "t", .conversation = "Title"});
    EXPECT_THROW(store.upsert_session(args_for("t")), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(store_path_));
    fs::remove_all(store_path_);

    // A file where a folder should be counts as no file; the upsert fails creating the folder.
    write_store("x");
    // The store path runs through the regular file "x". Reading finds nothing, creating the parent
    // folder fails, and "x" must be left intact.
    const ZelkorQuisset under_file(store_path_ / "sessions.json");
    EXPECT_TRUE(under_file.list_sessions().empty());
    under_file.update_conversation({.thread_id = "t", .conversation = "Title"});
    EXPECT_THROW(under_file.upsert_session(args_for("t")), fs::filesystem_error);
    EXPECT_EQ(store_bytes(), "x");
}

TEST_F(StoreTest, PermissionFailures) {
    // Root is not held back by permission bits, so these failures could not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    const ZelkorQuisset store;
    // A file that cannot be read is an empty store, and the next upsert replaces it.
    write_store(R"([{"thread_id": "a"}])");
    // An unreadable file reads as empty, and the upsert writes a new file over it holding only
    // "t".
    fs::permissions(store_path_, fs::perms::none);
    EXPECT_TRUE(store.list_sessions().empty());
    store.upsert_session(args_for("t"));
    EXPECT_EQ(ids_of(store_json()), Json::parse(R"(["t"])"));

    // A folder on the way that cannot be searched is an error, not an empty store.
    fs::permissions(store_path_.parent_path(), fs::perms::owner_read);
    EXPECT_THROW(store.list_sessions(), fs::filesystem_error);
    EXPECT_THROW(store.update_conversation({.thread_id = "t", .conversation = "x"}), fs::filesystem_error);
    // Gives the folder back its permissions so the fixture can remove it.
    fs::permissions(store_path_.parent_path(), fs::perms::owner_all);
}

TEST_F(StoreTest, BlankThreadIdReadsAndWritesNothing) {
    const ZelkorQuisset store;
    // Spaces, a tab and U+3000 only: the id is blank, so nothing is written and no folder is made.
    store.upsert_session(args_for(" \t\xE3\x80\x80 "));
    EXPECT_FALSE(fs::exists(store_path_.parent_path()));
}

TEST_F(StoreTest, UpsertMatchesTheTrimmedThreadId) {
    write_store(R"([{"thread_id": " t1", "created_at": "2024-01-01T00:00:00+00:00", "extra": [1, 2]},
                    {"thread_id": "t1", "note": "second with the same id"}])");
    const ZelkorQuisset store;
    // "  t1 " trimmed matches both stored entries, and only the first one is changed. Its
    // thread_id is rewritten trimmed, "extra" and created_at are kept, and the second entry stays
    // as it was.
    store.upsert_session(args_for("  t1 "));
    const Json saved = store_json();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0], Json::parse(R"({"thread_id": "t1", "created_at": "2024-01-01T00:00:00+00:00",
        "extra": [1, 2], "endpoint": "https://api.example", "user_id": "u1", "language": "", "cwd": "",
        "branch": "-", "conversation": "", "updated_at": "2025-01-02T03:04:05+00:00"})"));
    EXPECT_EQ(saved[1], Json::parse(R"({"thread_id": "t1", "note": "second with the same id"})"));

    // Ids compare case-sensitively.
    store.upsert_session(args_for("T1"));
    EXPECT_EQ(store_json().size(), 3u);
}

// "stored" is the one entry in the file before the upsert. The four optionals are the upsert's
// arguments (nullopt meaning not given), and "expected" is the entry after it.
struct FallbackCase {
    const char* name;
    const char* stored;  // the entry before the upsert (thread_id "t")
    std::optional<std::string> language, cwd, branch, conversation;
    const char* expected;  // the whole entry after it, members in order ("NOW" = the upsert's time)
};

TEST_F(StoreTest, FallbacksTable) {
    const char* full = R"({"thread_id": "t", "language": "en", "cwd": "/a", "branch": "dev", "conversation": "Title"})";
    // The rules traced by the rows follow. An argument that is absent or empty, or a title that is
    // blank, keeps the stored value. A given value is saved as given, and only the title is
    // trimmed. A stored null, 0, false, "", [] or {} falls back to "" ("-" for branch), while
    // other kinds stay. A stored null conversation stays null unless a title is given; it is
    // filled only when the member is missing.
    const std::vector<FallbackCase> cases = {
        {"arguments absent keep the stored values", full, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         R"({"thread_id": "t", "language": "en", "cwd": "/a", "branch": "dev", "conversation": "Title",
             "endpoint": "E", "user_id": "U", "updated_at": "NOW"})"},
        {"empty arguments and a blank title keep them", full, "", "", "", "  \t",
         R"({"thread_id": "t", "language": "en", "cwd": "/a", "branch": "dev", "conversation": "Title",
             "endpoint": "E", "user_id": "U", "updated_at": "NOW"})"},
        {"given arguments win; only the title is trimmed", full, " fr ", "/b ", "main", "  New title ",
         R"({"thread_id": "t", "language": " fr ", "cwd": "/b ", "branch": "main", "conversation": "New title",
             "endpoint": "E", "user_id": "U", "updated_at": "NOW"})"},
        {"empty-like stored values fall back", R"({"thread_id": "t", "language": null, "cwd": 0, "branch": false,
             "conversation": null})", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         R"({"thread_id": "t", "language": "", "cwd": "", "branch": "-", "conversation": null,
             "endpoint": "E", "user_id": "U", "updated_at": "NOW"})"},
        {"empty containers and texts fall back", R"({"thread_id": "t", "language": [], "cwd": {}, "branch": ""})",
         std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         R"({"thread_id": "t", "language": "", "cwd": "", "branch": "-", "endpoint": "E", "user_id": "U",
             "conversation": "", "updated_at": "NOW"})"},
        {"other kinds stay as stored", R"({"thread_id": "t", "language": 5, "cwd": [1], "branch": true})",
         std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         R"({"thread_id": "t", "language": 5, "cwd": [1], "branch": true, "endpoint": "E", "user_id": "U",
             "conversation": "", "updated_at": "NOW"})"},
        {"missing members are appended in setting order", R"({"updated_at": "x", "thread_id": "t"})", "de",
         std::nullopt, std::nullopt, std::nullopt,
         R"({"updated_at": "NOW", "thread_id": "t", "endpoint": "E", "user_id": "U", "language": "de", "cwd": "",
             "branch": "-", "conversation": ""})"},
    };
    // One store object serves every row; each row rewrites the file first, so nothing carries over
    // between rows.
    const ZelkorQuisset store;
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_store("[" + std::string(c.stored) + "]");
        store.upsert_session({.thread_id = "t", .endpoint = "E", .user_id = "U", .language = c.language,
                              .cwd = c.cwd, .branch = c.branch, .conversation = c.conversation});
        Json expected = Json::parse(c.expected);
        // Puts the upsert's time where a row says "NOW".
        expected["updated_at"] = "2025-01-02T03:04:05+00:00";
        EXPECT_EQ(store_json(), Json::array({expected}));
    }
}

// Entries i = 0..count-1 with updated_at 2024-01-01 plus i minutes, oldest first.
Json dated_entries(int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        char stamp[40];
        std::snprintf(stamp, sizeof stamp, "2024-01-01T%02d:%02d:00+00:00", i / 60, i % 60);
        list.push_back({{"thread_id", "t" + std::to_string(i)}, {"updated_at", stamp}});
    }
    return list;
}

// 200 entries plus a new one: the new one comes first, and t0, the oldest, is cut to keep
// kMaxSavedSessions.
TEST_F(StoreTest, UpsertKeepsTheNewestTwoHundred) {
    write_entries(dated_entries(200));
    const ZelkorQuisset store;
    store.upsert_session(args_for("new"));
    const Json saved = store_json();
    ASSERT_EQ(saved.size(), kMaxSavedSessions);
    EXPECT_EQ(saved[0]["thread_id"], "new");
    EXPECT_EQ(saved[1]["thread_id"], "t199");
    EXPECT_EQ(saved[199]["thread_id"], "t1");  // t0, the oldest, is gone

    // A longer file (another writer's) is cut to 200 by the next upsert of an existing thread.
    write_entries(dated_entries(205));
    store.upsert_session(args_for("t3"));
    const Json cut = store_json();
    ASSERT_EQ(cut.size(), kMaxSavedSessions);
    EXPECT_EQ(cut[0]["thread_id"], "t3");
    EXPECT_EQ(cut[1]["thread_id"], "t204");
    EXPECT_EQ(cut[199]["thread_id"], "t6");
}

// Dates are compared as instants. The date-only "2024-06-01" counts and is newest. a ("Z"), c
// ("+00:00") and g (01:00 at +01:00, with a space and a fraction) are one instant, so they keep
// their file order. The entries with no date, a null date or a bad one come last, in file order.
TEST_F(StoreTest, SortIsStableAndUndatedEntriesGoLast) {
    write_store(R"([
      {"thread_id": "a", "updated_at": "2024-01-01T00:00:00Z"},
      {"thread_id": "b"},
      {"thread_id": "c", "updated_at": "2024-01-01T00:00:00+00:00"},
      {"thread_id": "d", "updated_at": null},
      {"thread_id": "e", "updated_at": "not a date"},
      {"thread_id": "f", "updated_at": "2024-06-01"},
      {"thread_id": "g", "updated_at": "2024-01-01 01:00:00.000000+01:00"}
    ])");
    const ZelkorQuisset store;
    EXPECT_EQ(ids_of(store.list_sessions({.limit = 50})), Json::parse(R"(["f", "a", "c", "g", "b", "d", "e"])"));

    // A date in 2023 is older than every dated entry, so h goes after g but before the undated
    // ones.
    now_ = utc(2023, 5, 5);
    store.upsert_session(args_for("h"));
    EXPECT_EQ(ids_of(store_json()), Json::parse(R"(["f", "a", "c", "g", "h", "b", "d", "e"])"));
}

// 205 entries are more than an upsert keeps: the change of title must neither sort nor cut them.
TEST_F(StoreTest, UpdateConversationChangesOneEntryInPlace) {
    Json entries = dated_entries(205);
    entries[10]["conversation"] = "Old";
    write_entries(entries);
    const ZelkorQuisset store;

    // The id is trimmed before matching, and the title is trimmed before saving.
    store.update_conversation({.thread_id = " t10\n", .conversation = "  New title "});
    entries[10]["conversation"] = "New title";
    entries[10]["updated_at"] = "2025-01-02T03:04:05+00:00";
    EXPECT_EQ(store_json(), entries) << "neither sorted nor cut";

    // Appended when missing, then updated_at (kept in place).
    store.update_conversation({.thread_id = "t11", .conversation = "T"});
    EXPECT_EQ(store_json()[11], Json::parse(R"({"thread_id": "t11", "updated_at": "2025-01-02T03:04:05+00:00",
        "conversation": "T"})"));

    // Both changed entries now share the newest time; the sort is stable, so t10 stays ahead of
    // t11.
    const auto listed = store.list_sessions({.limit = 2});
    EXPECT_EQ(ids_of(listed), Json::parse(R"(["t10", "t11"])"));
}

TEST_F(StoreTest, UpdateConversationThatMatchesNothingLeavesTheFileUntouched) {
    write_entries(dated_entries(3));
    // Sets the file's times far in the past, so that a rewrite with the same bytes would still
    // show in the modification time.
    const timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, store_path_.c_str(), old_times, 0), 0);
    const auto before = store_bytes();
    const ZelkorQuisset store;

    // None of these may write: an unknown id, a blank title, a blank id and an id differing only
    // in case.
    store.update_conversation({.thread_id = "unknown", .conversation = "Title"});
    store.update_conversation({.thread_id = "t1", .conversation = " \t "});
    store.update_conversation({.thread_id = "  ", .conversation = "Title"});
    store.update_conversation({.thread_id = "T1", .conversation = "Title"});

    EXPECT_EQ(store_bytes(), before);
    struct stat info {};
    ASSERT_EQ(::stat(store_path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1'000'000'000);
    EXPECT_FALSE(fs::exists(store_path_.parent_path() / "sessions.tmp"));
}

// Filters compare the stored value exactly, case and spaces included. An entry with no endpoint
// fails any endpoint filter, and the number 7 matches "7".
TEST_F(StoreTest, ListSessionsFiltersAndLimits) {
    write_store(R"([
      {"thread_id": "1", "endpoint": "X", "user_id": "u", "updated_at": "2024-01-05T00:00:00Z"},
      {"thread_id": "2", "endpoint": "x", "user_id": "u", "updated_at": "2024-01-04T00:00:00Z"},
      {"thread_id": "3", "endpoint": " X", "user_id": "u", "updated_at": "2024-01-03T00:00:00Z"},
      {"thread_id": "4", "endpoint": "X", "user_id": "v", "updated_at": "2024-01-02T00:00:00Z"},
      {"thread_id": "5", "user_id": "u", "updated_at": "2024-01-06T00:00:00Z"},
      {"thread_id": "6", "endpoint": 7, "updated_at": "2024-01-01T00:00:00Z"}
    ])");
    const ZelkorQuisset store;
    struct Case {
        ListSessionsArgs args;
        const char* expected;
    };
    // Empty filter strings mean no filter. A limit of 0 or below still gives one entry, and a
    // limit larger than the matches gives only the matches.
    const std::vector<Case> cases = {
        {{}, R"(["5", "1", "2", "3", "4", "6"])"},
        {{.endpoint = "", .user_id = ""}, R"(["5", "1", "2", "3", "4", "6"])"},
        {{.endpoint = "X"}, R"(["1", "4"])"},
        {{.endpoint = "X", .user_id = "u"}, R"(["1"])"},
        {{.user_id = "u"}, R"(["5", "1", "2", "3"])"},
        {{.endpoint = "7"}, R"(["6"])"},
        {{.endpoint = "nobody"}, R"([])"},
        {{.limit = 0}, R"(["5"])"},
        {{.limit = -5}, R"(["5"])"},
        {{.limit = 3}, R"(["5", "1", "2"])"},
        {{.endpoint = "X", .limit = 3}, R"(["1", "4"])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(ids_of(store.list_sessions(c.args)), Json::parse(c.expected));
    }

    // The caller owns the maps.
    auto listed = store.list_sessions();
    listed[0]["thread_id"] = "changed";
    EXPECT_EQ(store.list_sessions()[0]["thread_id"], "5");
}

// Without the environment variable, or with it empty, the path is .zelkor/sessions.json in the
// home folder. A value is otherwise taken unchanged apart from a leading "~" being expanded, and
// an empty constructor argument falls back to the environment.
TEST_F(StoreTest, StorePathChoice) {
    platform::unset_env("ZELKOR_QUISSET");
    EXPECT_EQ(ZelkorQuisset().path, home_ / ".zelkor/sessions.json");
    platform::set_env("ZELKOR_QUISSET", "");
    EXPECT_EQ(ZelkorQuisset().path, home_ / ".zelkor/sessions.json");
    platform::set_env("ZELKOR_QUISSET", " /tmp/spaced ");
    EXPECT_EQ(ZelkorQuisset().path, " /tmp/spaced ") << "used unchanged";
    platform::set_env("ZELKOR_QUISSET", "~/from-env.json");
    EXPECT_EQ(ZelkorQuisset().path, home_ / "from-env.json");
    EXPECT_EQ(ZelkorQuisset("").path, home_ / "from-env.json");
    EXPECT_EQ(ZelkorQuisset("rel/s.json").path, "rel/s.json");
    // Only a leading "~" expands: "~" alone is home, and "~name" expands through the user database
    // when that user exists. A tilde in the middle of a path, or an unknown user, is left
    // unchanged.
    EXPECT_EQ(ZelkorQuisset("~").path, home_);
    EXPECT_EQ(ZelkorQuisset("a/~/b").path, "a/~/b");
    EXPECT_EQ(ZelkorQuisset("~root/s.json").path, "/root/s.json");
    EXPECT_EQ(ZelkorQuisset("~no-such-user-zq/s.json").path, "~no-such-user-zq/s.json");
    // Working out the path must create nothing in the home folder.
    EXPECT_TRUE(fs::is_empty(home_)) << "the constructor touches nothing";
}

// The temporary file is the store's path plus ".tmp", next to it, and the store path here is the
// expanded "~" form.
TEST_F(StoreTest, TildePathWritesThroughItsOwnTemporarySibling) {
    const ZelkorQuisset store("~/x/store");
    EXPECT_EQ(store.path, home_ / "x/store");
    // What a failed save left in the temporary file's place is cleared away by the next one.
    fs::create_directories(home_ / "x/store.tmp/left");
    store.upsert_session(args_for("t"));
    EXPECT_TRUE(fs::is_regular_file(home_ / "x/store"));
    EXPECT_FALSE(fs::exists(home_ / "x/store.tmp"));
}

TEST_F(StoreTest, SaveEntriesLayout) {
    const ZelkorQuisset store;
    // An empty list is written as "[]" on one line.
    store._save_entries({});
    EXPECT_EQ(store_bytes(), "[]");
    // The layout puts members one a line with two-space indents and keeps {} inline. Its number is
    // written as -1.5e-07, and é and U+2028 are written raw with "/" unescaped.
    store._save_entries({Json::parse(R"({"thread_id": "a/b", "e": {}, "n": -1.5e-07, "u": "\u00e9\u2028"})")});
    EXPECT_EQ(store_bytes(), "[\n  {\n    \"thread_id\": \"a/b\",\n    \"e\": {},\n    \"n\": -1.5e-07,\n"
                             "    \"u\": \"\xC3\xA9\xE2\x80\xA8\"\n  }\n]");
}

// Runs `operation` and says whether it ended within a bound; one stuck opening or reading
// `fifo` is released by a writer that opens and closes it.
bool ends_without_blocking(const std::function<void()>& operation, const fs::path& fifo) {
    // The operation runs on its own thread so a blocked open or read cannot stop the test.
    auto done = std::async(std::launch::async, operation);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        // get() passes on anything the operation threw, such as a failed EXPECT inside it.
        done.get();
        return true;
    }
    // Opening a FIFO for writing frees a reader blocked in opening it. Closing it at once then
    // gives that reader end of file. With O_NONBLOCK and no reader, the open just fails and
    // nothing is released.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    // Waits for the operation whatever happens, because the thread uses the caller's objects.
    done.wait();
    return false;
}

// Every case must read as empty and make each change fail or do nothing, without blocking, and
// leave the path as it found it.
TEST_F(StoreTest, OnlyARegularFileIsAStore) {
    struct Case {
        const char* name;
        std::function<fs::path()> make;  // the store path
    };
    const std::vector<Case> cases = {
        {"FIFO", [this] {
             fs::create_directories(store_path_.parent_path());
             // A FIFO whose open for reading would block until a writer comes.
             EXPECT_EQ(::mkfifo(store_path_.c_str(), 0600), 0);
             return store_path_;
         }},
        {"endless device", [] { return fs::path("/dev/zero"); }},
        {"folder", [this] {
             fs::create_directories(store_path_);
             return store_path_;
         }},
        {"path ending in a slash", [this] { return fs::path(store_path_.native() + "/"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Clears the previous case's FIFO or folder.
        fs::remove_all(store_path_.parent_path(), ignored);
        const ZelkorQuisset store(c.make());
        // The kind is taken with symlink_status so that any replacement, even by a link, would
        // show in the check below.
        const auto kind_before = fs::symlink_status(store_path_).type();

        EXPECT_TRUE(ends_without_blocking([&] { EXPECT_TRUE(store.list_sessions().empty()); }, store_path_));
        EXPECT_TRUE(ends_without_blocking(
            [&] { EXPECT_THROW(store.upsert_session(args_for("t")), fs::filesystem_error); }, store_path_));
        // Either outcome of the change of title is accepted here; only blocking and leftovers are
        // checked.
        EXPECT_TRUE(ends_without_blocking(
            [&] {
                try {
                    store.update_conversation({.thread_id = "t", .conversation = "Title"});
                } catch (const fs::filesystem_error&) {
                }
            },
            store_path_));
        EXPECT_EQ(fs::symlink_status(store_path_).type(), kind_before) << "left as it was, nothing created";
        EXPECT_FALSE(fs::exists(store_path_.parent_path() / "sessions.tmp"));
    }
}

TEST_F(StoreTest, AFileThatHoldsNoStoreIsKeptAsBadBeforeItIsReplaced) {
    struct Case {
        const char* name;
        std::string bytes;
        bool kept;
    };
    // Text that holds no store is kept before the upsert writes over it. The cases include a file
    // of more than kMaxStoreBytes, and a valid store followed by a NUL and more bytes. An empty
    // file, white space or a valid store is not kept.
    const std::vector<Case> cases = {
        {"notes", "my notes\n", true},
        {"object without sessions", R"({"other": [{"thread_id": "a"}]})", true},
        {"invalid UTF-8", "[{\"thread_id\": \"b\xFF\"}]", true},
        {"larger than a store can be", std::string(kMaxStoreBytes + 1, 'x'), true},
        {"a store, a NUL and more bytes", std::string(R"([{"thread_id": "keep"}])") + '\0' + "IMPORTANT USER DATA", true},
        {"empty", "", false},
        {"white space", " \n", false},
        {"a store", R"([{"thread_id": "a"}])", false},
    };
    const fs::path kept_path = store_path_.native() + ".bad";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(kept_path, ignored);
        write_store(c.bytes);
        const ZelkorQuisset store;
        const std::optional<std::string> note = store.upsert_session(args_for("new"));
        // The upsert's note is there exactly when a copy was kept, and it names the copy's path.
        EXPECT_EQ(note.has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(platform::read_file_if_exists(kept_path), c.bytes);
            EXPECT_NE(note->find(kept_path.native()), std::string::npos) << *note;
        } else {
            EXPECT_FALSE(fs::exists(kept_path));
        }
        EXPECT_EQ(ids_of(store_json()).front(), "new");
    }
}

// Copies are named oldest first: each new one takes the name after the newest, and once every
// name is taken the oldest goes, the others move down one name and the newest takes the last, so
// the newest damaged file is never the one lost. The note says where it went, and once the oldest
// copy goes, that too.
TEST_F(StoreTest, KeptCopiesRotateSoTheNewestIsAlwaysKept) {
    const ZelkorQuisset store;
    // The copies' names, ".bad" first. An extra one past the last must never appear.
    const std::vector<fs::path> names = kept_copy_names();
    // Three rounds more than the copies kept, so that rotation runs several times.
    const std::size_t rounds = kMaxKeptUnreadableCopies + 3;
    for (std::size_t i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        write_store("garbage " + std::to_string(i));
        const std::optional<std::string> note = store.upsert_session(args_for("t"));
        // Round i fills name i until the names run out; from then on every new copy takes the last
        // name.
        const fs::path& kept = names[std::min(i, names.size() - 1)];
        ASSERT_TRUE(note.has_value());
        EXPECT_NE(note->find("kept as " + kept.native()), std::string::npos) << *note;
        // Only once every name was taken before the round does the note say the oldest copy went.
        EXPECT_EQ(note->find("oldest copy was removed") != std::string::npos, i >= names.size()) << *note;
        EXPECT_EQ(note->find('\n'), std::string::npos) << "one line";
        EXPECT_EQ(ids_of(store_json()), Json::array({"t"}));
    }
    // The newest copies, oldest first.
    for (std::size_t i = 0; i < names.size(); ++i) {
        // After rotation the names hold the newest rounds in age order. Name i holds round rounds
        // - names.size() + i, so the first name has the oldest survivor.
        EXPECT_EQ(platform::read_file_if_exists(names[i]), "garbage " + std::to_string(rounds - names.size() + i));
    }
    EXPECT_FALSE(fs::exists(store_path_.native() + ".bad." + std::to_string(names.size())));
}

// Whatever an earlier run left (a gap from a rotation cut short, something else in a copy's
// place), the damaged store becomes the newest copy, the others keep their age order and only
// the oldest is dropped, and only when every name is taken.
TEST_F(StoreTest, AKeptCopyFillsTheNamesInAgeOrderWhateverWasLeft) {
    // One letter per name, .bad first: a copy's content, '-' nothing, 'D' a folder.
    struct Case {
        const char* name;
        std::string before;
        std::string after;  // 'N' the damaged store
        bool oldest_removed;
    };
    // A folder stays where it is and copies move past it. In "abDde" the oldest copy a goes and b
    // and d shift, skipping the folder. A gap ("b-cde") is closed instead of dropping a copy. A
    // folder in the last name makes N take the last free name before it.
    const std::vector<Case> cases = {
        {"no copies", "-----", "N----", false},
        {"two copies", "ab---", "abN--", false},
        {"a gap before the newest", "a-c--", "a-cN-", false},
        {"every name taken", "abcde", "bcdeN", true},
        {"a gap left by a rotation cut short", "b-cde", "bcdeN", false},
        {"the only copy in the last name", "----e", "e---N", false},
        {"a folder in a copy's place", "abDde", "bdDeN", true},
        {"a folder in the last name", "abcdD", "bcdND", true},
    };
    const std::vector<fs::path> names = kept_copy_names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& name : names) fs::remove_all(name);
        fs::create_directories(store_path_.parent_path());
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The folder is given content so that it is not empty.
            if (c.before[i] == 'D') fs::create_directories(names[i] / "inside");
            if (std::isalpha(static_cast<unsigned char>(c.before[i])) && c.before[i] != 'D') {
                std::ofstream(names[i]) << c.before[i];
            }
        }
        write_store("N");
        const std::optional<std::string> note = ZelkorQuisset().upsert_session(args_for("t"));
        ASSERT_TRUE(note.has_value());
        EXPECT_EQ(note->find("oldest copy was removed") != std::string::npos, c.oldest_removed) << *note;
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i].native());
            if (c.after[i] == '-') {
                EXPECT_FALSE(fs::exists(names[i]));
            } else if (c.after[i] == 'D') {
                EXPECT_TRUE(fs::is_directory(names[i] / "inside"));
            } else {
                EXPECT_EQ(platform::read_file_if_exists(names[i]), std::string(1, c.after[i]));
            }
        }
        EXPECT_EQ(ids_of(store_json()), Json::array({"t"}));
    }
}

// With no name left for a copy (each taken by something that is not one), the store is replaced
// and the note says there was no copy.
TEST_F(StoreTest, WithNoNameForACopyTheStoreIsReplacedAndTheNoteSaysSo) {
    fs::create_directories(store_path_.parent_path());
    const std::vector<fs::path> names = kept_copy_names();
    // Every copy name is a folder, so no copy can be made. The upsert still writes, and the
    // folders stay.
    for (const fs::path& name : names) fs::create_directories(name);
    write_store("damaged");
    const std::optional<std::string> note = ZelkorQuisset().upsert_session(args_for("t"));
    ASSERT_TRUE(note.has_value());
    EXPECT_NE(note->find("without a copy"), std::string::npos) << *note;
    EXPECT_EQ(ids_of(store_json()), Json::array({"t"}));
    for (const fs::path& name : names) EXPECT_TRUE(fs::is_directory(name));
}

// No save writes a file the store could not read back: entries that do not fit are left out (the
// newest first take their room), the file as it was is kept as a copy and the note says so in one
// line; an entry that cannot fit even alone fails its save and leaves the file as it was.
TEST_F(StoreTest, ASaveNeverWritesMoreThanTheStoreCanRead) {
    // A small limit in place of kMaxStoreBytes: the same steps, a thousandth of the bytes.
    constexpr std::size_t kLimit = 64 * 1024;
    const auto store_with_limit = [] {
        ZelkorQuisset store;
        store.max_bytes = kLimit;
        return store;
    };
    const std::string blob(20 * 1024, 'b');
    const std::string big_title(8 * 1024, 't');
    const auto entry = [&blob](const char* id, const char* updated) {
        return Json{{"thread_id", id}, {"updated_at", updated}, {"blob", blob}};
    };
    const auto entry_text = [&blob](const char* id, const char* updated) {
        return std::string(R"({"thread_id": ")") + id + R"(", "updated_at": ")" + updated + R"(", "blob": ")" + blob + "\"}";
    };
    // 60 KiB in file order e1, e0, e2 (e0 the oldest), and a small entry older than all: one 8
    // KiB title more is over the limit.
    const std::string three = "[" + entry_text("e1", "2021-01-01T00:00:00+00:00") + "," +
                              entry_text("e0", "2020-01-01T00:00:00+00:00") + "," +
                              entry_text("e2", "2022-01-01T00:00:00+00:00") + "," +
                              R"({"thread_id": "small", "updated_at": "2019-01-01T00:00:00+00:00"})" + "]";
    struct Case {
        const char* name;
        std::function<std::optional<std::string>(const ZelkorQuisset&)> change;
        Json ids_in_file_order;
        std::size_t left_out;
    };
    // Entries that do not fit are dropped oldest first by updated_at, except the newest changed
    // one. Here e0 is dropped, or e1 when e0 gets the title. The small 2019 entry still fits and
    // is kept. The upsert sorts the list, while the other changes keep the survivors in file
    // order.
    const std::vector<Case> cases = {
        {"upsert of a new thread with a long title",
         [&](const ZelkorQuisset& store) {
             UpsertSessionArgs args = args_for("new");
             args.conversation = big_title;
             return store.upsert_session(args);
         },
         Json::array({"new", "e2", "e1", "small"}), 1},
        {"title of a middle entry",
         [&](const ZelkorQuisset& store) { return store.update_conversation({.thread_id = "e1", .conversation = big_title}); },
         Json::array({"e1", "e2", "small"}), 1},
        {"title of the oldest entry, which becomes the newest",
         [&](const ZelkorQuisset& store) { return store.update_conversation({.thread_id = "e0", .conversation = big_title}); },
         Json::array({"e0", "e2", "small"}), 1},
        {"save of a list over the limit",
         [&](const ZelkorQuisset& store) {
             std::vector<Json> entries = store._load_entries();
             entries.push_back(entry("e3", "2023-01-01T00:00:00+00:00"));
             return store._save_entries(entries);
         },
         Json::array({"e1", "e2", "small", "e3"}), 1},
    };
    const fs::path copy = store_path_.native() + ".full";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(copy, ignored);
        write_store(three);
        ASSERT_LE(three.size(), kLimit);
        const ZelkorQuisset store = store_with_limit();
        const std::optional<std::string> note = c.change(store);
        const std::optional<std::string> bytes = store_bytes();
        ASSERT_TRUE(bytes.has_value());
        EXPECT_LE(bytes->size(), kLimit);
        EXPECT_EQ(ids_of(store._load_entries()), c.ids_in_file_order);
        // The ".full" copy holds the file exactly as it was before the change.
        EXPECT_EQ(platform::read_file_if_exists(copy), three);
        ASSERT_TRUE(note.has_value());
        // 65536 is kLimit; the count is the entries left out.
        EXPECT_EQ(*note, "The saved-session file " + store_path_.native() + " would grow past 65536 bytes, so " +
                             std::to_string(c.left_out) + " entry that did not fit was left out; its content was kept as " +
                             copy.native() + ".");
    }

    fs::remove(copy);
    write_store(three);
    const std::optional<std::string> before = store_bytes();
    UpsertSessionArgs too_large = args_for("huge");
    // A title of the whole limit cannot fit even alone. The save fails with file_too_large, and
    // the file and the absent copy stay as they were.
    too_large.conversation = std::string(kLimit, 't');
    try {
        store_with_limit().upsert_session(too_large);
        ADD_FAILURE() << "expected the save to fail";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_too_large);
    }
    EXPECT_EQ(store_bytes(), before);
    EXPECT_FALSE(fs::exists(copy)) << "nothing was left out";
}

TEST_F(StoreTest, AChangeWaitsForTheFolderLockOnlySoLong) {
    write_entries(Json::parse(R"([{"thread_id": "a", "conversation": "old"}])"));
    const std::optional<std::string> before = store_bytes();
    ZelkorQuisset store;
    // The store waits only 20 ms for the folder lock before giving up.
    store.lock_wait = std::chrono::milliseconds(20);
    {
        // Holds the store folder's lock, as another process would, for this block.
        const platform::FolderLock other_process(store_path_.parent_path());
        EXPECT_THROW(store.upsert_session(args_for("t")), fs::filesystem_error);
        EXPECT_THROW(store.update_conversation({.thread_id = "a", .conversation = "new"}), fs::filesystem_error);
        EXPECT_EQ(store_bytes(), before);
        EXPECT_EQ(store.list_sessions().size(), 1u) << "reading takes no lock";
    }
    // Once the lock is released, the same store object can change the file.
    store.upsert_session(args_for("t"));
    EXPECT_EQ(store.list_sessions().size(), 2u);
}

TEST_F(StoreTest, TheAppFolderIsPrivateWhoeverCreatesIt) {
    platform::unset_env("ZELKOR_QUISSET");
    ::umask(022);
    // Uses the default path under the home folder, which the store creates itself.
    ZelkorQuisset().upsert_session(args_for("t"));
    struct stat info {};
    ASSERT_EQ(::stat((home_ / ".zelkor").c_str(), &info), 0);
    // The app folder is 0700 despite umask 022, while the file inside keeps the default 0644.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((home_ / ".zelkor/sessions.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace zelkor::quisset::testing
