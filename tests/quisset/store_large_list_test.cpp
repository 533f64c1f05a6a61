// Valid saved-session lists that are large or costly to read, what a save that must leave
// entries out keeps and says, and what the note says of files that are not read.

#include "store_fixture.h"
#include "support/json_texts.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::quisset::testing {
namespace {

Json plain_entry(const char* thread_id, const char* updated_at) {
    return Json{{"thread_id", thread_id}, {"endpoint", "https://api.example"}, {"user_id", "u1"}, {"updated_at", updated_at}};
}

using zelkor::testing::json_value_after;

// The text of another writer's members in an entry the store handed out (of the first run of
// them): an object holding them as they came.
std::string_view other_writers_members(const Json& entry) {
    for (const auto& [key, value] : entry.items()) {
        if (!key.empty() && key.front() == kOtherMembersMark) return platform::carried_json_text(value).value_or("");
    }
    return {};
}

// Every valid list within the read limit is read and saved, other writers' members and all, and
// those members go back into the file as they came: none is set aside, whatever its parsed form or
// its laid-out form would cost.
TEST_F(StoreTest, AValidListIsReadAndSavedWithOtherWritersMembersAsTheyCame) {
    Json laid_out_numbers = Json::array();
    for (std::int64_t i = 0; i < 600'000; ++i) laid_out_numbers.push_back(1'000'003 * i);
    const std::string head = "[" + plain_entry("t-3", "2025-01-01T00:00:03+00:00").dump() + R"(, {"thread_id": "t-2", "other_writer": )";
    const std::string tail = R"(, "updated_at": "2025-01-01T00:00:02+00:00"}, )" +
                             plain_entry("t-1", "2025-01-01T00:00:01+00:00").dump() + "]";
    // One entry's member fills the file up to the read limit, but for the room of a new entry.
    const std::size_t filling = (kMaxStoreBytes - head.size() - tail.size() - 4097) / 3;
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        // 8.3 MB laid out: more values than a cap on values let in.
        {"600,000 numbers laid out",
         Json::array({plain_entry("t-3", "2025-01-01T00:00:03+00:00"),
                      [&] {
                          Json large = plain_entry("t-2", "2025-01-01T00:00:02+00:00");
                          large["other_writer"] = laid_out_numbers;
                          return large;
                      }(),
                      plain_entry("t-1", "2025-01-01T00:00:01+00:00")})
             .dump(2)},
        // 6.6 MB of compact text that costs more memory than a WebSocket message may, and 22 MB
        // laid out one value a line.
        {"2,200,000 empty arrays", head + zelkor::testing::empty_arrays(2'200'000) + tail},
        // 16 MiB, 5.6 million values: hundreds of MiB once parsed, 56 MB laid out.
        {"a member filling the read limit", head + zelkor::testing::small_numbers(filling) + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_store(c.text);
        ASSERT_GT(c.text.size(), 6'000'000U);
        ASSERT_LE(c.text.size(), kMaxStoreBytes - 4096);
        const std::string_view member = json_value_after(c.text, "\"other_writer\": ");
        ASSERT_GT(member.size(), 1'000'000U);

        const ZelkorQuisset store;
        const std::vector<Json> listed = store.list_sessions({});
        EXPECT_EQ(ids_of(listed), Json::array({"t-3", "t-2", "t-1"}));
        ASSERT_EQ(listed.size(), 3U);
        EXPECT_EQ(json_value_after(other_writers_members(listed[1]), "\"other_writer\": "), member);

        EXPECT_EQ(store.upsert_session(args_for("t-4")), std::nullopt);
        EXPECT_EQ(store.update_conversation({.thread_id = "t-2", .conversation = "Kept"}), std::nullopt);
        EXPECT_FALSE(fs::exists(store_path_.native() + ".full"));
        const std::vector<Json> saved = store._load_entries();
        EXPECT_EQ(ids_of(saved), Json::array({"t-4", "t-3", "t-2", "t-1"}));
        ASSERT_EQ(saved.size(), 4U);
        EXPECT_EQ(saved[2]["conversation"], "Kept");
        const std::string bytes = store_bytes().value_or("");
        EXPECT_EQ(json_value_after(bytes, "\"other_writer\": "), member) << "written back as it came";
    }
}

// Entries of the same list in two texts: laid out compact, and as the store lays out what it
// parses (one value a line), which takes 70% more.
struct TaggedList {
    std::string compact;
    std::size_t laid_out_bytes = 0;
};

// `count` entries carrying another writer's list of tags, the newest first, then a small entry
// older than all.
TaggedList tagged_list(std::size_t count, std::size_t tags) {
    Json list = Json::array();
    for (std::size_t i = count; i > 0; --i) {
        const std::string id = "t-" + std::to_string(i);
        const std::string updated = "2024-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "+00:00";
        Json entry = plain_entry(id.c_str(), updated.c_str());
        entry["tags"] = Json::array();
        for (std::size_t t = 0; t < tags; ++t) entry["tags"].push_back("abcdefgh");
        list.push_back(entry);
    }
    list.push_back(plain_entry("small-unrelated", "2023-06-01T00:00:00+00:00"));
    return {.compact = list.dump(), .laid_out_bytes = list.dump(2).size()};
}

// A compact list that fits the limit keeps every entry through a save: other writers' members go
// back compact, so the rewrite is no larger than what was read (laid out one value a line, it
// would not fit, and its oldest entries would go).
TEST_F(StoreTest, ACompactListThatFitsLosesNoEntryToItsRewrite) {
    ZelkorQuisset store;
    store.max_bytes = 64 * 1024;
    const TaggedList list = tagged_list(8, 600);
    ASSERT_LT(list.compact.size() + 1024, store.max_bytes);
    ASSERT_GT(list.laid_out_bytes, store.max_bytes);
    write_store(list.compact);

    EXPECT_EQ(store.upsert_session(args_for("new")), std::nullopt);
    EXPECT_EQ(ids_of(store._load_entries()),
              Json::array({"new", "t-8", "t-7", "t-6", "t-5", "t-4", "t-3", "t-2", "t-1", "small-unrelated"}));
    EXPECT_FALSE(fs::exists(store_path_.native() + ".full"));
}

// A list that really has no room for a change keeps the file as it was as a copy, leaves out only
// the entries that do not fit (a small old entry that fits stays) and says so in one line.
TEST_F(StoreTest, AListWithNoRoomForAChangeIsKeptAsACopyAndTheNoteSaysWhatWasLeftOut) {
    ZelkorQuisset store;
    store.max_bytes = 64 * 1024;
    const TaggedList list = tagged_list(6, 900);
    ASSERT_LT(list.compact.size(), store.max_bytes);
    write_store(list.compact);
    UpsertSessionArgs args = args_for("new");
    // Room for the new entry takes that of the two oldest large entries.
    args.conversation = std::string(store.max_bytes - list.compact.size() + 14 * 1024, 'x');

    const std::optional<std::string> note = store.upsert_session(args);

    EXPECT_EQ(ids_of(store._load_entries()), Json::array({"new", "t-6", "t-5", "t-4", "t-3", "small-unrelated"}));
    EXPECT_LE(store_bytes().value_or("").size(), store.max_bytes);
    const fs::path copy = store_path_.native() + ".full";
    EXPECT_EQ(platform::read_file_if_exists(copy), list.compact);
    EXPECT_EQ(note, "The saved-session file " + store_path_.native() +
                        " would grow past 65536 bytes, so 2 entries that did not fit were left out; its content was kept as " +
                        copy.native() + ".");
}

// An entry whose many small members of another writer would not fit laid out one a line (each
// line costs more than the member's compact text) keeps them as they came: no entry is left out.
TEST_F(StoreTest, MembersThatDoNotFitOneALineGoBackAsTheyCame) {
    ZelkorQuisset store;
    store.max_bytes = 64 * 1024;
    std::string members;
    for (int i = 0; members.size() < 56 * 1024; ++i) members += ",\"" + std::to_string(i) + "\":0";
    const std::string list = "[" + plain_entry("t-1", "2024-01-01T00:00:01+00:00").dump() + ",{\"thread_id\":\"many\"" +
                             members + R"(,"updated_at":"2024-01-01T00:00:02+00:00"}])";
    ASSERT_LT(list.size() + 1024, store.max_bytes);
    write_store(list);

    EXPECT_EQ(store.upsert_session(args_for("new")), std::nullopt);
    EXPECT_EQ(ids_of(store._load_entries()), Json::array({"new", "many", "t-1"}));
    const std::string saved = store_bytes().value_or("");
    EXPECT_NE(saved.find("\"thread_id\": \"many\",\n    " + members.substr(1) + ",\n    \"updated_at\""), std::string::npos)
        << "as they came, on a line of their own";
    EXPECT_NE(saved.find("\n    \"thread_id\": \"t-1\",\n    \"endpoint\""), std::string::npos) << "the others laid out";
    EXPECT_FALSE(fs::exists(store_path_.native() + ".full"));
}

// Entries t-1 (the oldest) to t-<count> of another writer's small members (`"0":0,"1":0,...`,
// some 6 KiB as they came, 11 KiB one a line), compact.
std::string list_of_entries_with_many_members(int count) {
    std::string members;
    for (int i = 0; members.size() < 6 * 1024; ++i) members += ",\"" + std::to_string(i) + "\":0";
    std::string list = "[";
    for (int i = count; i >= 1; --i) {
        list += (i == count ? "{" : ",{") + std::string(R"("thread_id":"t-)") + std::to_string(i) + '"' + members +
                R"(,"updated_at":"2024-01-01T00:00:)" + (i < 10 ? "0" : "") + std::to_string(i) + "+00:00\"}";
    }
    return list + "]";
}

// A list whose entries fit only with other writers' members as they came keeps every one of them
// through a change: the room goes to all entries first, and only what is left to laying out one
// member a line the changed entry and then the newest (here three in all; a fourth would not fit).
TEST_F(StoreTest, NoEntryIsLeftOutWhileTheListFitsAsItCame) {
    ZelkorQuisset store;
    store.max_bytes = 64 * 1024;
    const std::string list = list_of_entries_with_many_members(8);
    ASSERT_LT(list.size() + 8 * 1024, store.max_bytes);
    const auto laid_out = [this](const std::string& thread) {
        const std::string saved = store_bytes().value_or("");
        const std::string head = "\"thread_id\": \"" + thread + "\",\n    \"0\"";
        if (saved.find(head + ": 0,\n    \"1\": 0,\n") != std::string::npos) return true;
        EXPECT_NE(saved.find(head + ":0,\"1\":0,"), std::string::npos) << thread << ": as they came";
        return false;
    };

    const struct {
        const char* name;
        std::function<std::optional<std::string>()> change;
        Json ids;
        std::vector<std::string> one_a_line;
    } cases[] = {
        {"a new entry", [&] { return store.upsert_session(args_for("new")); },
         Json::array({"new", "t-8", "t-7", "t-6", "t-5", "t-4", "t-3", "t-2", "t-1"}), {"t-8", "t-7", "t-6"}},
        {"a new title", [&] { return store.update_conversation({.thread_id = "t-3", .conversation = "Kept"}); },
         Json::array({"t-8", "t-7", "t-6", "t-5", "t-4", "t-3", "t-2", "t-1"}), {"t-3", "t-8", "t-7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_store(list);
        EXPECT_EQ(c.change(), std::nullopt);
        EXPECT_LE(store_bytes().value_or("").size(), store.max_bytes);
        EXPECT_EQ(ids_of(store._load_entries()), c.ids);
        for (int i = 1; i <= 8; ++i) {
            const std::string thread = "t-" + std::to_string(i);
            EXPECT_EQ(laid_out(thread), std::find(c.one_a_line.begin(), c.one_a_line.end(), thread) != c.one_a_line.end())
                << thread;
        }
        EXPECT_FALSE(fs::exists(store_path_.native() + ".full"));
    }
}

// `count` entries of about 12 KiB each, t-<first> the oldest: five fill a 64 KiB list.
std::string list_of_large_entries(int first, int count) {
    Json list = Json::array();
    for (int i = first + count - 1; i >= first; --i) {
        Json entry = plain_entry(("t-" + std::to_string(i)).c_str(), ("2024-01-01T00:00:" + std::to_string(10 + i) + "+00:00").c_str());
        entry["blob"] = std::string(12 * 1024, 'b');
        list.push_back(entry);
    }
    return list.dump();
}

// Copies of lists that had no room have names of their own: any number of saves at the limit
// never pushes out the copy of a damaged file. Each such save keeps the list as it was, the newest
// copies of that kind kept.
TEST_F(StoreTest, CopiesOfFullListsNeverPushOutTheCopyOfADamagedFile) {
    ZelkorQuisset store;
    store.max_bytes = 64 * 1024;
    write_store("damaged");
    ASSERT_TRUE(store.upsert_session(args_for("first")).has_value());
    const fs::path damaged = store_path_.native() + ".bad";
    ASSERT_EQ(platform::read_file_if_exists(damaged), "damaged");

    write_store(list_of_large_entries(0, 5));
    const std::size_t saves = kMaxKeptUnreadableCopies + kMaxKeptFullListCopies + 2;
    std::vector<std::string> lists;
    for (std::size_t i = 0; i < saves; ++i) {
        SCOPED_TRACE(i);
        lists.push_back(store_bytes().value_or(""));
        UpsertSessionArgs args = args_for("n-" + std::to_string(i));
        args.conversation = std::string(12 * 1024, 'c');
        const std::optional<std::string> note = store.upsert_session(args);
        ASSERT_TRUE(note.has_value());
        EXPECT_NE(note->find(" entry that did not fit was left out; its content was kept as " + store_path_.native() + ".full"),
                  std::string::npos)
            << *note;
    }
    EXPECT_EQ(platform::read_file_if_exists(damaged), "damaged");
    for (std::size_t i = 0; i < kMaxKeptFullListCopies; ++i) {
        const std::string name = store_path_.native() + ".full" + (i == 0 ? "" : "." + std::to_string(i));
        EXPECT_EQ(platform::read_file_if_exists(name), lists[saves - kMaxKeptFullListCopies + i]) << name;
    }
    EXPECT_FALSE(fs::exists(store_path_.native() + ".bad.1"));
}

// A save at the limit that was stopped before it took the file's place has kept the list as a
// copy; tried again, it finds that copy and makes no other.
TEST_F(StoreTest, AFullListIsNotCopiedAgainWhenACopyHoldsItAlready) {
    ZelkorQuisset store;
    store.max_bytes = 64 * 1024;
    const std::string list = list_of_large_entries(0, 5);
    write_store(list);
    UpsertSessionArgs args = args_for("new");
    args.conversation = std::string(12 * 1024, 'c');
    const fs::path copy = store_path_.native() + ".full";

    ZelkorQuisset stopped = store;
    stopped.commit_gate = [](const std::function<void()>&) { return false; };
    EXPECT_THROW(stopped.upsert_session(args), fs::filesystem_error);
    EXPECT_EQ(store_bytes(), list);
    EXPECT_EQ(platform::read_file_if_exists(copy), list);

    const std::optional<std::string> note = store.upsert_session(args);
    EXPECT_EQ(note, "The saved-session file " + store_path_.native() +
                        " would grow past 65536 bytes, so 1 entry that did not fit was left out; its content is kept as " +
                        copy.native() + " already.");
    EXPECT_EQ(ids_of(store._load_entries()), Json::array({"new", "t-4", "t-3", "t-2", "t-1"}));
    EXPECT_EQ(platform::read_file_if_exists(copy), list);
    EXPECT_FALSE(fs::exists(copy.native() + ".1"));
    EXPECT_FALSE(fs::exists(store_path_.native() + ".bad.1"));
}

// A file that is set aside is described by what was found: a valid list is never called one that
// held no saved-session list.
TEST_F(StoreTest, TheNoteSaysWhyAFileWasNotRead) {
    const struct {
        const char* name;
        std::string bytes;
        const char* said;
    } cases[] = {
        {"not JSON", "my notes\n", " held no saved-session list; "},
        {"JSON but no list", R"({"other": 1})", " held no saved-session list; "},
        {"larger than the read limit", "[" + std::string(kMaxStoreBytes, ' ') + "]",
         " is larger than a saved-session list may be (16777216 bytes); "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(store_path_.native() + ".bad", ignored);
        write_store(c.bytes);
        const std::optional<std::string> note = ZelkorQuisset().upsert_session(args_for("new"));
        ASSERT_TRUE(note.has_value());
        EXPECT_NE(note->find(store_path_.native() + c.said), std::string::npos) << *note;
        EXPECT_EQ(platform::read_file_if_exists(store_path_.native() + ".bad"), c.bytes);
    }
}

}  // namespace
}  // namespace zelkor::quisset::testing
