// Every valid saved-session file up to the read limit, whatever its shape: the store finds its
// entries, saves a new one and keeps the other writer's members, and what it allocates while it
// does so stays within a bound set by the file's size. Allocation is counted by replacing the
// global allocation functions of this test program (a sanitizer's runtime keeps its own: those
// builds skip the count).

#include "store_fixture.h"

#include "platform/json_text.h"
#include "support/allocation_count.h"
#include "support/json_shapes.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::quisset::testing {
namespace {

using zelkor::testing::JsonShape;
using zelkor::testing::MembersPlace;

// The most a change or a listing may hold beside the file's text: the list written out once, the
// entries' places in the text and what sorting them takes; a few times the text, and well within
// the program's bound at the read limit.
constexpr std::size_t kBoundPerByteRead = 5;
constexpr std::size_t kBoundFixed = 4 * 1024 * 1024;
constexpr std::size_t kProgramShare = 96 * 1024 * 1024;

// The bytes `operation` holds at most beyond what was held before (0 where the count is the
// sanitizer's).
template <typename Operation>
std::size_t most_held_by(Operation&& operation) {
    return zelkor::testing::count_allocations(std::forward<Operation>(operation)).peak;
}

// The members of the tracked entry that the store reads and writes.
constexpr std::string_view kOurMembers =
    R"("thread_id": "old", "endpoint": "e", "user_id": "u", "conversation": "Old title", "updated_at": "2025-01-01T00:00:01+00:00")";
constexpr std::string_view kOurNames[] = {"thread_id", "created_at", "endpoint", "user_id", "language",
                                          "cwd",       "branch",     "conversation", "updated_at"};

// Room left below the read limit for the new entry and the store's layout of its own members.
constexpr std::size_t kRoom = 4096;

// A digest of another writer's members in the entry of `thread` (each one's name and value as the
// text has them, in order), found in a store text (a list or an object holding one under
// "sessions"); nothing when there is no such entry.
std::optional<std::uint64_t> other_members_digest(std::string_view store, std::string_view thread) {
    std::string_view list = store;
    if (store.front() == '{') {
        list = platform::find_json_member_text(store, "sessions").value_or("[]");
    }
    const std::string thread_literal = "\"" + std::string(thread) + "\"";
    std::optional<std::uint64_t> found;
    platform::for_each_json_element(list, [&](std::string_view item) {
        if (item.front() != '{') return true;
        std::uint64_t digest = 14695981039346656037ULL;
        const auto add = [&digest](std::string_view bytes, char end) {
            for (const char c : bytes) digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
            digest = (digest ^ static_cast<unsigned char>(end)) * 1099511628211ULL;
        };
        bool tracked = false;
        platform::for_each_json_member_literal(item, [&](std::string_view key, std::string_view value) {
            const std::string_view name = key.substr(1, key.size() - 2);
            if (std::find(std::begin(kOurNames), std::end(kOurNames), name) != std::end(kOurNames)) {
                if (name == "thread_id") tracked = value == thread_literal;
                return true;
            }
            add(key, '\0');
            add(value, '\1');
            return true;
        });
        if (tracked) found = digest;
        return !tracked;
    });
    return found;
}

// Where the filler stands in the file.
enum class Place {
    entry_first,    // in the tracked entry, after the store's members
    entry_last,     // in the tracked entry, before them
    entry_around,   // in the tracked entry, between its thread_id and its other members
    entry_nested,   // one level down: an object in a member of the tracked entry
    our_member,     // one level down in a member of the store's own (cwd)
    file_first,     // beside "sessions" in the file's object, before it
    file_last,      // the same, after it
};

constexpr Place kPlaces[] = {Place::entry_first, Place::entry_last, Place::entry_around, Place::entry_nested,
                             Place::our_member,  Place::file_first, Place::file_last};

std::string_view place_name(Place place) {
    switch (place) {
    case Place::entry_first: return "in the entry, after its members";
    case Place::entry_last: return "in the entry, before its members";
    case Place::entry_around: return "in the entry, around its members";
    case Place::entry_nested: return "one level down in the entry";
    case Place::our_member: return "one level down in a member of the store's";
    case Place::file_first: return "in the file's object, before the list";
    case Place::file_last: return "in the file's object, after the list";
    }
    return "?";
}

// A store text of `bytes` bytes or a little less: the tracked entry, with the filler of `shape` at
// `place`.
std::string store_text(JsonShape shape, Place place, std::size_t bytes) {
    using zelkor::testing::json_object_holding;
    using zelkor::testing::json_object_holding_overhead;
    using zelkor::testing::json_object_of_shape;
    const std::size_t list_frame = 2;
    switch (place) {
    case Place::entry_first:
    case Place::entry_last:
    case Place::entry_around: {
        const MembersPlace members = place == Place::entry_first  ? MembersPlace::first
                                     : place == Place::entry_last ? MembersPlace::last
                                                                  : MembersPlace::around;
        return "[" + json_object_of_shape(shape, bytes - list_frame, kOurMembers, members) + "]";
    }
    case Place::entry_nested:
    case Place::our_member: {
        const std::string_view key = place == Place::entry_nested ? "nested" : "cwd";
        const std::size_t inner = bytes - list_frame - json_object_holding_overhead(kOurMembers, key);
        return "[" + json_object_holding(kOurMembers, key, json_object_of_shape(shape, inner, R"("x": 1)")) + "]";
    }
    case Place::file_first:
    case Place::file_last: {
        const std::string sessions = "\"sessions\": [{" + std::string(kOurMembers) + "}]";
        return json_object_of_shape(shape, bytes, sessions, place == Place::file_first ? MembersPlace::last : MembersPlace::first);
    }
    }
    return {};
}

struct ShapeCase {
    JsonShape shape;
    Place place;
};

std::vector<ShapeCase> shape_cases() {
    std::vector<ShapeCase> cases;
    for (const JsonShape shape : zelkor::testing::kJsonShapes) {
        for (const Place place : kPlaces) cases.push_back({shape, place});
    }
    return cases;
}

void PrintTo(const ShapeCase& c, std::ostream* out) {
    *out << zelkor::testing::json_shape_name(c.shape) << ", " << place_name(c.place);
}

class StoreShapeTest : public StoreTest, public ::testing::WithParamInterface<ShapeCase> {};

// Read, upserted and retitled at the read limit: the tracked entry is found with its members, the
// new entry is saved first, the other writer's members in the entry go back as they came (those
// beside the list in the file's object are not the store's to keep: it writes a bare list), and
// nothing is left out or set aside.
TEST_P(StoreShapeTest, AFileOfAnyShapeIsReadAndSavedWithinItsBound) {
    const ShapeCase c = GetParam();
    const std::string text = store_text(c.shape, c.place, kMaxStoreBytes - kRoom);
    ASSERT_GT(text.size(), kMaxStoreBytes - 2 * kRoom);
    ASSERT_LE(text.size(), kMaxStoreBytes - kRoom);
    ASSERT_TRUE(platform::is_json_text(text));
    const std::optional<std::uint64_t> others = other_members_digest(text, "old");
    ASSERT_TRUE(others.has_value());
    write_store(text);
    const std::size_t bound = std::min(kProgramShare, kBoundPerByteRead * text.size() + kBoundFixed);
    const ZelkorQuisset store;

    std::vector<Json> listed;
    const std::size_t listing = most_held_by([&] { listed = store.list_sessions({}); });
    EXPECT_LE(listing, bound);
    ASSERT_EQ(ids_of(listed), Json::array({"old"}));
    EXPECT_EQ(listed[0]["conversation"], "Old title");
    listed.clear();

    std::optional<std::string> note;
    const std::size_t upserting = most_held_by([&] { note = store.upsert_session(args_for("new")); });
    EXPECT_LE(upserting, bound);
    EXPECT_EQ(note, std::nullopt);

    now_ += std::chrono::seconds(1);
    const std::size_t retitling =
        most_held_by([&] { note = store.update_conversation({.thread_id = "old", .conversation = "New title"}); });
    EXPECT_LE(retitling, bound);
    EXPECT_EQ(note, std::nullopt);

    const std::string saved = store_bytes().value_or("");
    EXPECT_LE(saved.size(), kMaxStoreBytes);
    const std::vector<Json> after = store.list_sessions({});
    EXPECT_EQ(ids_of(after), Json::array({"old", "new"}));
    if (!after.empty()) {
        EXPECT_EQ(after[0]["conversation"], "New title");
    }
    if (c.place != Place::file_first && c.place != Place::file_last) {
        EXPECT_EQ(other_members_digest(saved, "old"), others) << "the other writer's members, as they came";
    }
    EXPECT_FALSE(fs::exists(store_path_.native() + ".full"));
    std::cout << "[ MEASURED ] " << text.size() << " bytes: listing " << listing / 1024 << " KiB, upsert "
              << upserting / 1024 << " KiB, retitling " << retitling / 1024 << " KiB\n";
}

INSTANTIATE_TEST_SUITE_P(Shapes, StoreShapeTest, ::testing::ValuesIn(shape_cases()),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) {
                             std::string name = std::string(zelkor::testing::json_shape_name(info.param.shape)) + " " +
                                                std::string(place_name(info.param.place));
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

// The list itself of many items up to the read limit: entries of one member, or items that are no
// entries. A change of title keeps every entry that fits laid out (entries of one member take
// twice their text so: the others are left out, named, and the file kept as a copy), an upsert
// the newest kMaxSavedSessions.
TEST_F(StoreTest, AListOfManyItemsIsReadAndSavedWithinItsBound) {
    const struct {
        const char* name;
        std::string item;  // repeated after the tracked entry
        bool entries;
    } cases[] = {
        {"entries of one member", R"({"thread_id":"e"})", true},
        {"small numbers", "0", false},
        {"empty lists", "[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "[{" + std::string(kOurMembers) + "}";
        const std::size_t count = (kMaxStoreBytes - kRoom - text.size() - 1) / (c.item.size() + 1);
        text.reserve(text.size() + count * (c.item.size() + 1) + 1);
        for (std::size_t i = 0; i < count; ++i) {
            text += ',';
            text += c.item;
        }
        text += ']';
        write_store(text);
        const std::size_t bound = std::min(kProgramShare, kBoundPerByteRead * text.size() + kBoundFixed);
        const bool many_entries = c.entries;
        const ZelkorQuisset store;

        std::vector<Json> listed;
        const std::size_t listing = most_held_by([&] { listed = store.list_sessions({.limit = 3}); });
        EXPECT_LE(listing, bound);
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(listed[0]["thread_id"], "old");
        EXPECT_EQ(listed.size(), many_entries ? 3U : 1U);
        listed.clear();

        std::optional<std::string> note;
        const std::size_t retitling =
            most_held_by([&] { note = store.update_conversation({.thread_id = "old", .conversation = "New title"}); });
        EXPECT_LE(retitling, bound);
        if (many_entries) {
            std::size_t entries = 0;
            platform::for_each_json_element(store_bytes().value_or("[]"), [&entries](std::string_view) {
                ++entries;
                return true;
            });
            ASSERT_TRUE(note.has_value());
            EXPECT_NE(note->find(" " + std::to_string(count + 1 - entries) + " entries that did not fit were left out; its content was kept as " +
                                 store_path_.native() + ".full."),
                      std::string::npos)
                << *note;
            EXPECT_GT(entries, count / 3);
            EXPECT_EQ(platform::read_file_if_exists(store_path_.native() + ".full"), text);
        } else {
            EXPECT_EQ(note, std::nullopt);
        }

        now_ += std::chrono::seconds(1);
        const std::size_t upserting = most_held_by([&] { note = store.upsert_session(args_for("new")); });
        EXPECT_LE(upserting, bound);
        EXPECT_EQ(note, std::nullopt);
        const std::vector<Json> after = store._load_entries();
        ASSERT_EQ(after.size(), many_entries ? kMaxSavedSessions : 2U);
        EXPECT_EQ(Json::array({after[0]["thread_id"], after[1]["thread_id"]}), Json::array({"new", "old"}));
        EXPECT_EQ(after[1]["conversation"], "New title");
        std::cout << "[ MEASURED ] " << c.name << ", " << text.size() << " bytes: listing " << listing / 1024
                  << " KiB, retitling " << retitling / 1024 << " KiB, upsert " << upserting / 1024 << " KiB\n";
    }
}

// Entries that fill the read limit only with another writer's members as they came (150 entries
// of 8,000 small members each, 14 MB; laid out one a line they would take twice that): a change
// keeps every one of them, the newest laid out while the room lasts, within the bound.
TEST_F(StoreTest, EntriesThatFitOnlyAsTheyCameAreAllKeptWithinTheBound) {
    constexpr int kEntries = 150;
    std::string members;
    for (int i = 0; i < 8000; ++i) members += ",\"k" + std::to_string(10000 + i) + "\":" + std::to_string(10 + i % 90);
    std::string text = "[";
    for (int i = kEntries; i >= 1; --i) {
        text += (i == kEntries ? "{" : ",{") + std::string(R"("thread_id":"t-)") + std::to_string(i) + '"' + members +
                R"(,"updated_at":"2024-01-01T00:)" + (i / 60 < 10 ? "0" : "") + std::to_string(i / 60) + ":" +
                (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "+00:00\"}";
    }
    text += "]";
    ASSERT_GT(text.size(), 14'000'000U);
    ASSERT_LT(text.size() + 2 * kRoom, kMaxStoreBytes);
    write_store(text);
    const std::size_t bound = std::min(kProgramShare, kBoundPerByteRead * text.size() + kBoundFixed);
    const ZelkorQuisset store;

    std::optional<std::string> note;
    const std::size_t upserting = most_held_by([&] { note = store.upsert_session(args_for("new")); });
    EXPECT_LE(upserting, bound);
    EXPECT_EQ(note, std::nullopt);
    const std::string saved = store_bytes().value_or("");
    EXPECT_LE(saved.size(), kMaxStoreBytes);
    const std::vector<Json> after = store._load_entries();
    ASSERT_EQ(after.size(), static_cast<std::size_t>(kEntries) + 1);
    EXPECT_EQ(after[0]["thread_id"], "new");
    EXPECT_EQ(after[kEntries]["thread_id"], "t-1");
    // The newest laid out one a line, the oldest as they came.
    EXPECT_NE(saved.find("\"thread_id\": \"t-150\",\n    \"k10000\": 10,\n"), std::string::npos);
    EXPECT_NE(saved.find("\"thread_id\": \"t-1\",\n    \"k10000\":10,\"k10001\":11,"), std::string::npos);
    EXPECT_FALSE(fs::exists(store_path_.native() + ".full"));
    std::cout << "[ MEASURED ] " << kEntries << " entries, " << text.size() << " bytes: upsert " << upserting / 1024
              << " KiB, saved " << saved.size() << " bytes\n";
}

}  // namespace
}  // namespace zelkor::quisset::testing
