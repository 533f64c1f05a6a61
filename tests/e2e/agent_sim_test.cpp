// The local agent simulator of scripts/demo, with the real program asking it one question.

#include "kavrel/runner/runner_timings.h"
#include "platform/async.h"
#include "platform/json.h"
#include "support/interactive_bash.h"
#include "support/pseudo_terminal.h"
#include "support/pty_screen.h"
#include "support/run_loop.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/zelkor_process.h"
#include "tessly/agent_ws_v3_client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace zelkor::e2e {
namespace {

using ::testing::HasSubstr;
using testing::run_zelkor;
using testing::ZelkorOptions;
using testing::ZelkorProcess;
using testing::ZelkorResult;

// The simulator running for one test, and the settings it wrote for zelkor.
class Simulator {
public:
    explicit Simulator(const testing::TempHome& home, std::vector<std::string> extra = {}) {
        ZelkorOptions sim_options;
        sim_options.program = AGENT_SIM_BINARY;
        sim_options.args = {"--token", "demo-token", "--user-id", "demo-user", "--env-file", env_file_.string()};
        sim_options.args.insert(sim_options.args.end(), extra.begin(), extra.end());
        sim_options.home = home.path();
        process_ = std::make_unique<ZelkorProcess>(sim_options);
        for (int i = 0; i < 500 && !std::filesystem::exists(env_file_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The settings zelkor needs, as the simulator wrote them: NAME=value lines.
        std::ifstream in(env_file_);
        for (std::string line; std::getline(in, line);) {
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos) environment_[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }

    const std::map<std::string, std::string>& environment() const { return environment_; }

private:
    testing::TempDir dir_;
    std::filesystem::path env_file_ = dir_.path() / "sim.env";
    std::unique_ptr<ZelkorProcess> process_;
    std::map<std::string, std::string> environment_;
};

TEST(AgentSimulator, AnswersAQueryWithAReplyAQuestionAndAGeneratedFile) {
    testing::TempHome home;
    const Simulator simulator(home, {"--flood", "3"});
    ZelkorOptions run;
    run.home = home.path();
    run.args = {"--query", "What can you do?"};
    run.environment = simulator.environment();
    ASSERT_EQ(run.environment.count("KAVREL_URL"), 1u);
    const ZelkorResult result = run_zelkor(run);

    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("Flood message 3 of 3."));
    EXPECT_THAT(result.out, HasSubstr("Hello from the local agent simulator. You asked: What can you do?"));
    EXPECT_THAT(result.out, HasSubstr("Generated a file: summary.md ("));
    EXPECT_THAT(result.out, HasSubstr("I wrote the summary to summary.md."));
    EXPECT_THAT(result.out, HasSubstr("thread_id="));
}

// The first record a client of the protocol gets on a connection that names no thread (zelkor
// always names one; a script-language client need not); absent when none comes in time.
platform::awaitable<std::optional<platform::Json>> first_record_without_a_thread(std::string url) {
    auto config = std::make_shared<tessly::TesslyConfig>(
        tessly::TesslyConfig{.base_url = std::move(url), .user_id = "demo-user", .user_token = "demo-token"});
    tessly::AgentWsV3Client client(config);
    co_await client.connect();
    using namespace boost::asio::experimental::awaitable_operators;
    auto record = client.incoming_queue().get();
    auto bound = platform::sleep_for(std::chrono::seconds(10));
    std::variant<platform::Json, std::monostate> first = co_await (std::move(record) || std::move(bound));
    const tessly::CloseOptions close{.send_terminate = false};
    co_await client.close(close);
    if (first.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

// A connection that names no thread gets a new thread of its own, as the service gives one: a
// later one is neither bound to an earlier one's thread nor replayed its history.
TEST(AgentSimulator, AConnectionThatNamesNoThreadGetsAThreadOfItsOwn) {
    testing::TempHome home;
    const Simulator simulator(home);
    std::vector<std::string> threads;
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        const std::optional<platform::Json> binding =
            testing::run_loop(first_record_without_a_thread(simulator.environment().at("KAVREL_URL")));
        ASSERT_TRUE(binding);
        EXPECT_EQ(binding->value("type", ""), "metadata") << binding->dump();
        EXPECT_EQ(binding->value("is_new", false), true) << binding->dump();
        threads.push_back(binding->value("thread_id", ""));
        EXPECT_FALSE(threads.back().empty()) << binding->dump();
    }
    EXPECT_NE(threads[0], threads[1]);
}

// --help shows the usage and succeeds; an unknown argument fails with the usage on stderr.
TEST(AgentSimulator, HelpShowsTheUsageAndAnUnknownArgumentFailsWithIt) {
    const std::string usage = "usage: agent-sim [--token T] [--user-id U] [--flood N] [--env-file PATH]\n";
    const struct {
        std::string argument;
        int status;
        bool usage_on_stdout;
    } cases[] = {{"--help", 0, true}, {"-h", 0, true}, {"--nope", 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        testing::TempDir home;
        ZelkorOptions run;
        run.program = AGENT_SIM_BINARY;
        run.home = home.path();
        run.args = {"--token", "t", c.argument};
        const ZelkorResult result = run_zelkor(run, std::chrono::seconds(10));

        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        const std::string& shown = c.usage_on_stdout ? result.out : result.err;
        EXPECT_TRUE(shown.starts_with(c.usage_on_stdout ? usage : "agent-sim: unknown argument --nope\n" + usage))
            << shown;
        EXPECT_THAT(shown, HasSubstr("--env-file PATH  also writes the settings to PATH"));
        EXPECT_EQ(c.usage_on_stdout ? result.err : result.out, "");
    }
}

// The resume flows of the README, in the real shell on a pseudo-terminal against the simulator:
// /new, /resume <id> and a start with --thread-id each reach a prompt that answers the next line,
// and a resumed thread shows its earlier answers first.
class AgentSimulatorShell : public ::testing::Test {
protected:
    static constexpr std::chrono::seconds kWait{10};
    static constexpr const char* kToolbar = "type / for commands";

    std::unique_ptr<ZelkorProcess> start(std::vector<std::string> args) {
        ZelkorOptions run;
        run.home = home_.path();
        run.args = std::move(args);
        run.environment = simulator_.environment();
        run.environment["TERM"] = "xterm-256color";
        run.environment["LANG"] = "C.UTF-8";
        run.environment["LC_ALL"] = "C.UTF-8";
        // The question comes right after the query's Enter: the user here answers it at once.
        run.environment[std::string(kavrel::kAskDialogTypingPauseVariable)] = "0.001";
        run.terminal = ::ttyname(terminal_.slave());
        return std::make_unique<ZelkorProcess>(run);
    }

    // True once the prompt is open: its toolbar is the last line on the screen.
    bool prompt_is_back() {
        const auto open = [](const std::vector<std::string>& lines) {
            for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
                if (line->find_first_not_of(' ') == std::string::npos) continue;
                return line->find(kToolbar) != std::string::npos;
            }
            return false;
        };
        return open(testing::wait_for_screen(terminal_, 100, 30, open));
    }

    // Sends `line` as a query, picks the first answer to the simulator's question, and waits for
    // the end of the turn.
    bool ask(const std::string& line) {
        const std::size_t from = terminal_.mark();
        terminal_.type(line + "\r");
        if (!terminal_.wait_for("You asked: " + line, from, kWait)) return false;
        if (!terminal_.wait_for("Which format should the summary file use?", from, kWait)) return false;
        // A key typed before the dialog is drawn is not its key.
        if (!terminal_.wait_for("Enter to confirm", from, kWait)) return false;
        terminal_.type("\r");
        return terminal_.wait_for("I wrote the summary to summary.md.", from, kWait) && prompt_is_back();
    }

    // Types `line` and Enter; true once `expected` shows after it.
    bool enter(const std::string& line, std::string_view expected) {
        const std::size_t from = terminal_.mark();
        terminal_.type(line + "\r");
        return terminal_.wait_for(expected, from, kWait);
    }

    void end_input(ZelkorProcess& process) {
        ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
        terminal_.type("\x04");
        EXPECT_EQ(process.wait(kWait).status, 0) << terminal_.transcript();
    }

    testing::TempHome home_;
    Simulator simulator_{home_};
    testing::PseudoTerminal terminal_{100, 30};
};

TEST_F(AgentSimulatorShell, NewResumeAndAStartOnANamedThreadEachReachAPromptThatAnswers) {
    std::unique_ptr<ZelkorProcess> first = start({});
    ASSERT_TRUE(terminal_.wait_for(kToolbar, 0, kWait)) << terminal_.transcript();
    ASSERT_TRUE(ask("first question")) << terminal_.transcript();

    // The thread the first question went to.
    std::size_t from = terminal_.mark();
    ASSERT_TRUE(enter("/thread", "thread_id=")) << terminal_.transcript();
    ASSERT_TRUE(prompt_is_back()) << terminal_.transcript();
    const std::string shown = terminal_.transcript().substr(terminal_.transcript().find("thread_id=", from) + 10);
    const std::string thread = shown.substr(0, shown.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"));
    ASSERT_FALSE(thread.empty()) << terminal_.transcript();

    ASSERT_TRUE(enter("/new", "started fresh session")) << terminal_.transcript();
    ASSERT_TRUE(ask("on a new thread")) << terminal_.transcript();

    // The resumed thread's history comes first, then the prompt.
    from = terminal_.mark();
    ASSERT_TRUE(enter("/resume " + thread, "You asked: first question")) << terminal_.transcript();
    ASSERT_TRUE(ask("after resume")) << terminal_.transcript();
    EXPECT_EQ(terminal_.transcript().find("on a new thread", from), std::string::npos)
        << "another thread's history was replayed";
    end_input(*first);

    from = terminal_.mark();
    std::unique_ptr<ZelkorProcess> second = start({"--thread-id", thread});
    ASSERT_TRUE(terminal_.wait_for("You asked: after resume", from, kWait)) << terminal_.transcript();
    ASSERT_TRUE(terminal_.wait_for(kToolbar, from, kWait)) << terminal_.transcript();
    ASSERT_TRUE(ask("after a restart")) << terminal_.transcript();
    end_input(*second);

    // Every held prompt was opened by the simulator's own binding and replay, not by the bound.
    EXPECT_EQ(terminal_.transcript().find("No history came"), std::string::npos) << terminal_.transcript();
}

// The lines of the README's shell block that starts the simulator by hand.
std::vector<std::string> readme_by_hand_steps() {
    std::ifstream readme(std::string(ZELKOR_SOURCE_DIR) + "/README.md");
    std::vector<std::string> steps;
    bool after_intro = false;
    bool in_block = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.find("start it by hand") != std::string::npos) after_intro = true;
        if (!after_intro) continue;
        if (line.starts_with("```")) {
            if (in_block) break;
            in_block = line == "```sh";
            continue;
        }
        if (in_block) steps.push_back(line);
    }
    return steps;
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The README's by-hand steps, pasted at once into a real interactive bash (the lines reach it
// while the earlier ones still run): zelkor starts with the simulator's settings, the settings and
// zelkor's home are in a folder only the user can read (not a fixed name in the shared temporary
// folder), the simulator is job %1 and zelkor job %2, and `kill %2` ends a suspended zelkor while
// the simulator goes on.
TEST(ReadmeByHand, StepsPastedAtOnceStartZelkorWithTheSimulatorsSettingsInAPrivateFolder) {
    const std::vector<std::string> steps = readme_by_hand_steps();
    ASSERT_EQ(steps.size(), 4u);
    testing::TempHome home;
    const testing::TempDir tmp;  // the TMPDIR of the shell: mktemp makes its folders here
    ZelkorOptions options;
    options.home = home.path();
    options.environment = {{"TMPDIR", tmp.path().string()}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"},
                           {"LC_ALL", "C.UTF-8"}, {std::string(kavrel::kAskDialogTypingPauseVariable), "0.001"}};
    testing::PseudoTerminal terminal(100, 30);
    testing::InteractiveBash bash(terminal, testing::program_environment(options));
    std::string block;
    for (const std::string& step : steps) {
        block += replaced(replaced(step, "build/bin/agent-sim", AGENT_SIM_BINARY), "build/bin/zelkor",
                          testing::program_path({})) +
                 "\r";
    }

    std::size_t from = terminal.mark();
    terminal.type(block);
    // The simulator's own endpoint in the banner: zelkor did not start without its settings.
    ASSERT_TRUE(terminal.wait_for("ws://127.0.0.1:", from, std::chrono::seconds(10))) << terminal.transcript();
    ASSERT_TRUE(terminal.wait_for("type / for commands", from, std::chrono::seconds(10))) << terminal.transcript();
    EXPECT_EQ(terminal.transcript().find("No such file", from), std::string::npos) << terminal.transcript();

    std::vector<std::filesystem::path> made;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) made.push_back(entry.path());
    ASSERT_EQ(made.size(), 1u) << "the steps make one folder of their own";
    struct stat folder {};
    ASSERT_EQ(::stat(made[0].c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(made[0] / "sim.env")) << "the settings are not in the folder made";

    terminal.type("\x1a");
    ASSERT_TRUE(bash.wait_for_job_report("Stopped")) << terminal.transcript();
    from = terminal.mark();
    ASSERT_TRUE(bash.run("echo \"zelkor=$(jobs -p %2).\"")) << terminal.transcript();
    // The output, not the command line.
    ASSERT_TRUE(terminal.wait_for(".\r\n", from, std::chrono::seconds(10))) << terminal.transcript();
    const std::string& shown = terminal.transcript();
    std::size_t at = shown.find("zelkor=", from);
    while (at != std::string::npos && !std::isdigit(static_cast<unsigned char>(shown[at + 7]))) at = shown.find("zelkor=", at + 1);
    ASSERT_NE(at, std::string::npos) << shown;
    const pid_t zelkor = static_cast<pid_t>(std::atol(shown.c_str() + at + 7));
    ASSERT_GT(zelkor, 0) << terminal.transcript();
    ASSERT_TRUE(bash.run("kill %2")) << terminal.transcript();
    // The process, not the shell's report of it: bash reaps a job that ends in the background only
    // when it next waits for a child.
    ASSERT_TRUE(testing::InteractiveBash::wait_until_gone(zelkor)) << terminal.transcript();
    from = terminal.mark();
    ASSERT_TRUE(bash.run("kill -0 %1 && echo simulator-running")) << terminal.transcript();
    EXPECT_TRUE(terminal.wait_for("simulator-running\r\n", from, std::chrono::seconds(0))) << "the simulator ended too";
    ASSERT_TRUE(bash.run("kill %1; wait %1")) << terminal.transcript();
}

}  // namespace
}  // namespace zelkor::e2e
