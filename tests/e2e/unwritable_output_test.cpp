// Standard output that cannot be written, in both runners, one-shot and interactive: a write that
// fails (a full disk) ends the run with status 1 and one line on standard error naming the
// failure; a reader that goes away early (`| head -1`) ends it quietly. Either way the run ends
// at once, and what it saved (the session, a generated file) stays.

#include "support/fake_account_service.h"
#include "support/fake_agent_server.h"
#include "support/fake_http_service.h"
#include "support/pseudo_terminal.h"
#include "support/temp_home.h"
#include "support/zelkor_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace zelkor::e2e {
namespace {

using ::testing::HasSubstr;
using testing::Actions;
using testing::Json;
using testing::Script;
using testing::ZelkorOptions;
using testing::ZelkorResult;

constexpr const char* kToken = "tok-1";
constexpr const char* kUserId = "user-1";
constexpr const char* kThread = "thread-unwritable";
constexpr const char* kFullLine = "zelkor: cannot write to standard output: No space left on device\n";

enum class Runner { main, legacy };
enum class Input { one_shot, piped_lines, terminal };
enum class Output { full_disk, closed_early };

struct Case {
    std::string name;
    Runner runner;
    Input input;
    Output output;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

Json agent_text(const std::string& text) { return Json{{"type", "agent_message"}, {"content", text}}; }

class UnwritableOutput : public ::testing::TestWithParam<Case> {
protected:
    UnwritableOutput() {
        testing::serve_user_service(http_, {.tokens = {{kToken, kUserId}}});
        testing::serve_file_api(http_, {.accepted_tokens = {kToken}});
        // The thread is bound, a file generated, and then the answer goes on line by line and
        // never completes: only a run that ends at its failed write ends before it is killed.
        Actions answer;
        answer.send(Json{{"type", "metadata"}, {"thread_id", kThread}, {"is_new", true}})
            .send(Json{{"type", "file_monitor"}, {"file_type", "file"}, {"file_path", "notes.md"}, {"content", "# Notes\n"}});
        for (int i = 1; i <= 2000; ++i) answer.send(agent_text("line " + std::to_string(i))).pause(std::chrono::milliseconds(10));
        server_.default_script(Script{}.on("query", std::move(answer)));
    }

    ZelkorOptions options(const Case& c) const {
        std::vector<std::string> args{"--token", kToken, "--user-id", kUserId, "--timeout", "600"};
        if (c.input == Input::one_shot) args.insert(args.end(), {"--query", "write it"});
        ZelkorOptions run = testing::against_fakes(server_, http_, home_, std::move(args));
        if (c.runner == Runner::legacy) run.program = ZELKOR_LEGACY_BINARY;
        run.environment.insert({{"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
        if (c.input == Input::piped_lines) run.input = "write it\n";
        if (c.input == Input::terminal) run.terminal = ::ttyname(terminal_.slave());
        if (c.output == Output::full_disk) {
            run.output_path = "/dev/full";
        } else {
            run.output_closed_after_first_line = true;
        }
        return run;
    }

    testing::TempHome home_;
    testing::FakeHttpService http_;
    testing::FakeAgentServer server_;
    testing::PseudoTerminal terminal_{100, 30};
};

TEST_P(UnwritableOutput, EndsTheRunAtOnceKeepingWhatItSaved) {
    const Case& c = GetParam();
    const ZelkorResult result = testing::run_zelkor(options(c));
    ASSERT_FALSE(result.timed_out) << result.err;
    if (c.input == Input::terminal) {
        // Standard error is the terminal, where the shell's prompt would follow the line.
        terminal_.settle();
        EXPECT_EQ(result.status, 1) << terminal_.transcript();
        EXPECT_EQ(terminal_.transcript(), std::string(kFullLine, std::strlen(kFullLine) - 1) + "\r\n");
    } else if (c.output == Output::full_disk) {
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err, kFullLine);
    } else {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_NE(result.out.find('\n'), std::string::npos);  // the reader had its line
    }
    // The service was told the session ended (the run closed as any run closes).
    const std::vector<std::string> types = server_.frame_types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "terminate");
    // A one-shot run sends its query before it writes anything; the shell writes its prompt (or
    // banner) first, and on a full disk ends there. Its reader gone early, it may have sent it.
    const bool queried = std::count(types.begin(), types.end(), "query") == 1;
    if (c.input == Input::one_shot) {
        EXPECT_TRUE(queried);
    } else if (c.output == Output::full_disk) {
        EXPECT_FALSE(queried);
    }
    if (!queried) return;
    // The generated file was written before its announcement could not be, and stays.
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(home_.zelkor_dir() / kThread / "generated_files")) {
        files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1U);
    EXPECT_TRUE(files[0].filename().string().ends_with("notes.md")) << files[0];
    std::ifstream file(files[0]);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(), "# Notes\n");
    // The main runner saves the session it was bound to.
    if (c.runner == Runner::main) {
        std::ifstream sessions(home_.quisset_path());
        std::stringstream saved;
        saved << sessions.rdbuf();
        EXPECT_THAT(saved.str(), HasSubstr(kThread));
    }
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Runner runner : {Runner::main, Runner::legacy}) {
        const std::string runner_name = runner == Runner::main ? "Main" : "Legacy";
        all.push_back({runner_name + "_OneShot_FullDisk", runner, Input::one_shot, Output::full_disk});
        all.push_back({runner_name + "_OneShot_ClosedEarly", runner, Input::one_shot, Output::closed_early});
        all.push_back({runner_name + "_PipedLines_FullDisk", runner, Input::piped_lines, Output::full_disk});
        all.push_back({runner_name + "_PipedLines_ClosedEarly", runner, Input::piped_lines, Output::closed_early});
        all.push_back({runner_name + "_Terminal_FullDisk", runner, Input::terminal, Output::full_disk});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Runners, UnwritableOutput, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace zelkor::e2e
