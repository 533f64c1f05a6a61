// The saved-session file end to end: the real program's one-shot run records its thread in a
// store another writer filled up to the read limit.

#include "platform/files.h"
#include "quisset/zelkor_quisset.h"
#include "support/fake_account_service.h"
#include "support/fake_agent_server.h"
#include "support/fake_http_service.h"
#include "support/instrumented_build.h"
#include "support/json_shapes.h"
#include "support/json_texts.h"
#include "support/temp_home.h"
#include "support/zelkor_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelkor::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Actions;
using testing::Json;
using testing::Script;

constexpr const char* kToken = "tok-1";
constexpr const char* kUserId = "user-1";

// A store of 16 MiB but for the room of one more entry, one of whose entries carries another
// writer's members: one member of 5.6 million numbers written compact (hundreds of MiB once parsed,
// 56 MB laid out one value a line), or 1.6 million small members (one a line they would not fit).
// The run reads it, records its thread, writes the members back as they came and stays small. The
// answer waits for the save, so that a loaded machine cannot push it past the end's bound; the
// time it took is shown.
TEST(SavedSessionStore, AStoreAtTheReadLimitIsReadAndSavedAndStaysSmall) {
    const std::string head =
        R"([{"thread_id": "older", "endpoint": "e", "user_id": "u", "updated_at": "2025-01-01T00:00:01+00:00"},)"
        R"( {"thread_id": "large", )";
    const std::string tail = R"(, "updated_at": "2025-01-01T00:00:02+00:00"}])";
    const std::size_t filling = quisset::kMaxStoreBytes - head.size() - tail.size() - 4097;
    const struct {
        const char* name;
        std::string others;  // the other writer's members, as the file holds them
    } cases[] = {
        {"one member of 5.6 million numbers", R"("other_writer": )" + testing::small_numbers((filling - 16) / 3)},
        {"1.6 million small members", testing::json_shape_members(testing::JsonShape::small_members, filling)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempHome home;
        testing::FakeHttpService http;
        testing::FakeAgentServer server;
        testing::serve_user_service(http, {.tokens = {{kToken, kUserId}}});
        server.default_script(Script{}.on(
            "query", Actions{}.send(Json{{"type", "metadata"}, {"thread_id", "thread-new"}, {"is_new", true}})));
        const std::string store = head + c.others + tail;
        ASSERT_GT(store.size(), quisset::kMaxStoreBytes - 8192);
        std::filesystem::create_directories(home.zelkor_dir());
        std::ofstream(home.quisset_path(), std::ios::binary) << store;
        const auto written_before = std::filesystem::last_write_time(home.quisset_path());

        testing::ZelkorOptions options = testing::against_fakes(
            server, http, home, {"--token", kToken, "--user-id", kUserId, "--plain-output", "--query", "hi"});
        options.environment.merge(testing::peak_memory_environment());
        testing::ZelkorProcess run(options);
        server.wait_for_frame("query", std::chrono::seconds(30));
        const auto bound = std::chrono::steady_clock::now();
        // The old file until the new one is renamed onto it.
        const auto give_up = bound + testing::scaled_wait(std::chrono::seconds(60));
        while (std::filesystem::last_write_time(home.quisset_path()) == written_before &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto saved_after = std::chrono::steady_clock::now() - bound;
        ASSERT_TRUE(server.run(0, Actions{}.send(Json{{"type", "agent_message"}, {"content", "Done."}}).send(Json{{"type", "complete"}})));
        const testing::ZelkorResult result = run.wait();

        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr("Done."));
        EXPECT_THAT(result.out + result.err, Not(HasSubstr("saved-session"))) << "nothing left out, nothing failed";
        const std::string saved = platform::read_file(home.quisset_path());
        const quisset::ZelkorQuisset reader(home.quisset_path());
        EXPECT_EQ(reader.list_sessions({.limit = 3}).front()["thread_id"], "thread-new");
        EXPECT_EQ(reader._load_entries().size(), 3U);
        EXPECT_NE(saved.find(c.others), std::string::npos) << "written back as they came";
        EXPECT_FALSE(std::filesystem::exists(home.quisset_path().string() + ".bad"));
        EXPECT_FALSE(std::filesystem::exists(home.quisset_path().string() + ".full"));
        EXPECT_LT(result.peak_memory_kib, testing::memory_bound_kib(160));
        std::cout << "[ MEASURED ] a 16 MiB saved-session file, " << c.name << ": saved "
                  << std::chrono::duration<double>(saved_after).count() << " s after the binding, peak "
                  << result.peak_memory_kib / 1024 << " MiB\n";
    }
}

}  // namespace
}  // namespace zelkor::e2e
