// The local agent simulator of scripts/demo, with the real program asking it one question.

#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/zelkor_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace zelkor::e2e {
namespace {

using ::testing::HasSubstr;
using testing::run_zelkor;
using testing::ZelkorOptions;
using testing::ZelkorProcess;
using testing::ZelkorResult;

TEST(AgentSimulator, AnswersAQueryWithAReplyAQuestionAndAGeneratedFile) {
    testing::TempHome home;
    testing::TempDir sim_dir;
    const std::filesystem::path env_file = sim_dir.path() / "sim.env";
    ZelkorOptions sim_options;
    sim_options.program = AGENT_SIM_BINARY;
    sim_options.args = {"--token", "demo-token", "--user-id", "demo-user", "--flood", "3", "--env-file",
                        env_file.string()};
    sim_options.home = home.path();
    ZelkorProcess simulator(sim_options);
    for (int i = 0; i < 500 && !std::filesystem::exists(env_file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(env_file));

    // The settings zelkor needs, as the simulator wrote them: NAME=value lines.
    ZelkorOptions run;
    run.home = home.path();
    run.args = {"--query", "What can you do?"};
    std::ifstream in(env_file);
    for (std::string line; std::getline(in, line);) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) run.environment[line.substr(0, equals)] = line.substr(equals + 1);
    }
    EXPECT_EQ(run.environment.count("KAVREL_URL"), 1u);
    const ZelkorResult result = run_zelkor(run);

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("Flood message 3 of 3."));
    EXPECT_THAT(result.out, HasSubstr("Hello from the local agent simulator. You asked: What can you do?"));
    EXPECT_THAT(result.out, HasSubstr("Generated a file: summary.md ("));
    EXPECT_THAT(result.out, HasSubstr("I wrote the summary to summary.md."));
    EXPECT_THAT(result.out, HasSubstr("thread_id="));
}

}  // namespace
}  // namespace zelkor::e2e
