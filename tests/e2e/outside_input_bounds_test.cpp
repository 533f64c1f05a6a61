// The real program against outside input far bigger or stranger than it should be: a huge saved
// login, frames whose parsed form would dwarf their bytes or that hide bytes after a NUL, a file
// API that never ends its answer, a huge `.env`. Each run ends as it should and its memory stays
// small.

#include "support/fake_account_service.h"
#include "support/fake_agent_server.h"
#include "support/fake_http_service.h"
#include "support/instrumented_build.h"
#include "support/temp_home.h"
#include "support/zelkor_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zelkor::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Actions;
using testing::FakeAgentServer;
using testing::FakeHttpService;
using testing::Json;
using testing::memory_bound_kib;
using testing::Script;
using testing::run_zelkor;
using testing::ZelkorOptions;
using testing::ZelkorResult;

constexpr const char* kToken = "tok-1";
constexpr const char* kUserId = "user-1";

Json agent_text(std::string_view text) { return Json{{"type", "agent_message"}, {"content", text}}; }
Json metadata(std::string_view thread_id) {
    return Json{{"type", "metadata"}, {"thread_id", thread_id}, {"is_new", true}};
}

class OutsideInputBounds : public ::testing::Test {
protected:
    OutsideInputBounds() { testing::serve_user_service(http_, {.tokens = {{kToken, kUserId}}}); }

    // A one-shot run of "hi" with plain output and the fakes as its services; `token` false
    // leaves the login to the saved one.
    ZelkorOptions options(std::vector<std::string> extra, bool token = true) const {
        std::vector<std::string> args{"--user-id", kUserId, "--plain-output", "--query", "hi"};
        if (token) args.insert(args.end(), {"--token", kToken});
        args.insert(args.end(), extra.begin(), extra.end());
        return testing::against_fakes(server_, http_, home_, std::move(args));
    }

    testing::TempHome home_;
    FakeHttpService http_;
    FakeAgentServer server_;
};

// A 2 GiB token file (sparse: it costs no disk) is refused by its size, as a damaged one is.
TEST_F(OutsideInputBounds, AHugeSavedLoginIsAMissingLogin) {
    fs::create_directories(home_.zelkor_dir());
    const fs::path auth = home_.zelkor_dir() / "auth.json";
    std::ofstream(auth) << R"({"accessToken": ")" << kToken << R"("})";
    ASSERT_EQ(::truncate(auth.c_str(), off_t{2} << 30), 0) << std::strerror(errno);

    const ZelkorResult result = run_zelkor(options({}, /*token=*/false));

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("Missing auth token."));
    EXPECT_TRUE(server_.frames().empty());
    EXPECT_LT(result.peak_memory_kib, memory_bound_kib(64));
}

std::string nested_empty_arrays(std::size_t count) {
    std::string text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "[]" : ",[]";
    return text;
}

// A frame that is not wholly one JSON object is no message, whatever its start says.
TEST_F(OutsideInputBounds, AFrameThatIsNotOneWholeJsonTextIsNotShown) {
    const std::string shown = R"({"type": "agent_message", "content": "HIDDEN"})";
    const struct {
        const char* name;
        std::string frame;
    } cases[] = {
        {"NUL and garbage after the object", shown + '\0' + "{{{"},
        // Just under the frame size limit; read whole, it would take some 500 MB.
        {"15 MB of nested empty arrays",
         R"({"type": "agent_message", "content": "HIDDEN", "pad": [)" + nested_empty_arrays(5'000'000) + "]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgentServer server;
        server.default_script(Script{}.on("query", Actions{}
                                                        .send(metadata("thread-1"))
                                                        .send_text(c.frame)
                                                        .send(agent_text("Done."))
                                                        .send(Json{{"type", "complete"}})));
        ZelkorOptions run = options({});
        run.args[1] = server.url("/v3");
        const ZelkorResult result = run_zelkor(run);

        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr("Done."));
        EXPECT_THAT(result.out, Not(HasSubstr("HIDDEN")));
        EXPECT_LT(result.peak_memory_kib, memory_bound_kib(160));
    }
}

TEST_F(OutsideInputBounds, AnUploadAnswerThatNeverEndsFailsTheRun) {
    http_.enqueue("POST", "/api/v2/upload_attachment",
                  {.status = 200, .body = std::string(64 * 1024, 'x'), .endless = true});
    std::ofstream(home_.work_dir() / "a.txt") << "a";

    const ZelkorResult result = run_zelkor(options({"--attachment", "a.txt", "--timeout", "5"}));

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_THAT(result.out,
                HasSubstr("failed to upload attachments: Upload failed: the service's answer was too large"));
    EXPECT_EQ(server_.frame_types(), std::vector<std::string>{"terminate"});
    EXPECT_LT(result.peak_memory_kib, memory_bound_kib(100));
}

TEST_F(OutsideInputBounds, AnEnvFileOverItsLimitIsNamedInOneWarning) {
    server_.default_script(
        Script{}.on("query", Actions{}.send(metadata("thread-1")).send(agent_text("Done.")).send(Json{{"type", "complete"}})));
    const fs::path dotenv = home_.work_dir() / ".env";
    std::ofstream(dotenv) << "ZELKOR_ENV=staging\n" << std::string(2 * 1024 * 1024, '#');

    const ZelkorResult result = run_zelkor(options({}));

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::string warning = "Warning: ignored " + dotenv.string() + ": it is larger than 1 MiB.\n";
    EXPECT_EQ(result.err, warning);
}

}  // namespace
}  // namespace zelkor::e2e
