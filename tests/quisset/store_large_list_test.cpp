// Valid saved-session lists that are large or costly to read, and what the note says of files
// that are not read.

#include "store_fixture.h"
#include "support/json_texts.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelkor::quisset::testing {
namespace {

Json plain_entry(const char* thread_id, const char* updated_at) {
    return Json{{"thread_id", thread_id}, {"endpoint", "https://api.example"}, {"user_id", "u1"}, {"updated_at", updated_at}};
}

// Every valid list within the read limit is read whole, other writers' members kept: none is set
// aside, whatever its parsed form costs.
TEST_F(StoreTest, AValidListIsReadWholeHoweverCostlyItsMembers) {
    Json numbers = Json::array();
    for (std::int64_t i = 0; i < 600'000; ++i) numbers.push_back(1'000'003 * i);
    const std::string empty_arrays = zelkor::testing::empty_arrays(2'200'000);
    const struct {
        const char* name;
        std::string text;
        std::size_t member_size;
        bool saved;  // the list still fits once this store lays it out
    } cases[] = {
        // 8.3 MB as this store lays it out: more values than a cap on values let in.
        {"600,000 numbers",
         Json::array({plain_entry("t-3", "2025-01-01T00:00:03+00:00"),
                      [&] {
                          Json large = plain_entry("t-2", "2025-01-01T00:00:02+00:00");
                          large["other_writer"] = numbers;
                          return large;
                      }(),
                      plain_entry("t-1", "2025-01-01T00:00:01+00:00")})
             .dump(2),
         600'000, true},
        // 6.6 MB of compact text that costs more memory than a WebSocket message may.
        {"2,200,000 empty arrays",
         "[" + plain_entry("t-3", "2025-01-01T00:00:03+00:00").dump() + R"(, {"thread_id": "t-2", "other_writer": )" +
             empty_arrays + R"(, "updated_at": "2025-01-01T00:00:02+00:00"}, )" +
             plain_entry("t-1", "2025-01-01T00:00:01+00:00").dump() + "]",
         2'200'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_store(c.text);
        ASSERT_GT(c.text.size(), 6'000'000U);
        ASSERT_LT(c.text.size(), kMaxStoreBytes);

        const ZelkorQuisset store;
        const std::vector<Json> listed = store.list_sessions({});
        EXPECT_EQ(ids_of(listed), Json::array({"t-3", "t-2", "t-1"}));
        ASSERT_EQ(listed.size(), 3U);
        EXPECT_EQ(listed[1]["other_writer"].size(), c.member_size);
        if (!c.saved) continue;

        EXPECT_EQ(store.upsert_session(args_for("t-4")), std::nullopt);
        EXPECT_FALSE(fs::exists(store_path_.native() + ".bad"));
        const Json saved = store_json();
        EXPECT_EQ(ids_of(saved), Json::array({"t-4", "t-3", "t-2", "t-1"}));
        EXPECT_EQ(saved[2]["other_writer"], numbers);
    }
}

// A file that is set aside is described by what was found: a valid list is never called one that
// held no saved-session list.
TEST_F(StoreTest, TheNoteSaysWhyAFileWasNotRead) {
    const std::string deep = "[{\"thread_id\": \"a\", \"x\": " + std::string(600, '[') + std::string(600, ']') + "}]";
    const struct {
        const char* name;
        std::string bytes;
        const char* said;
    } cases[] = {
        {"not JSON", "my notes\n", " held no saved-session list; "},
        {"JSON but no list", R"({"other": 1})", " held no saved-session list; "},
        {"larger than the read limit", "[" + std::string(kMaxStoreBytes, ' ') + "]",
         " is larger than a saved-session list may be (16777216 bytes); "},
        {"nested deeper than the reader goes", deep,
         " could not be read (JSON nesting deeper than 512 levels); "},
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
