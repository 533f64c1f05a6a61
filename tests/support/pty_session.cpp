/*
 * Runs the real program on its own pseudo-terminal against a fake agent server and fake HTTP
 * service, in a temporary home. The constructor prepares both fakes before anything starts.
 * `start` then builds the command line and environment, launches the process on the terminal's
 * slave side and waits for the first prompt. After that, tests type and wait on transcript marks,
 * or replay the transcript onto a 100×30 screen. `connection_open` and `frame_types` poll the
 * connection records the agent server keeps.
 */
#include "support/pty_session.h"

#include "support/fake_account_service.h"
#include "support/pty_screen.h"
#include "support/saved_sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace zelkor::testing {

void PrintTo(OutputMode mode, std::ostream* out) { *out << output_mode_name(mode); }

std::string output_mode_name(OutputMode mode) { return mode == OutputMode::LineEditor ? "LineEditor" : "Plain"; }

PtySession::PtySession(OutputMode mode) : mode_(mode) {
    // Only kToken is known to both services, and the user service maps it to kUserId, the same
    // pair `start` passes on the command line.
    serve_user_service(http_, {.tokens = {{kToken, kUserId}}});
    serve_file_api(http_, {.accepted_tokens = {kToken}});
    // Reads the frame's "query" field, or "?" when it has none, and answers with an agent_message
    // and then the turn's end.
    const Reply echo = [](const ReceivedFrame& frame, const ConnectionRecord&) {
        const Json query = frame.json();
        return Actions{}
            .send(Json{{"type", "agent_message"}, {"content", "echo: " + query.value("query", std::string("?"))}})
            .send(Json{{"type", "complete"}});
    };
    // Every connection first gets metadata binding it to kThread as a new thread, then each
    // "query" frame is answered by `echo`.
    server_.default_script(
        Script{}.send(Json{{"type", "metadata"}, {"thread_id", kThread}, {"is_new", true}}).on("query", echo));
}

void PtySession::save_sessions(const std::vector<std::string>& thread_ids) {
    Json saved = Json::array();
    // Each entry uses this server's /v3 URL and kUserId, so the sessions match the endpoint and
    // user that `start` runs against.
    for (const std::string& thread_id : thread_ids) saved.push_back(saved_session(thread_id, kUserId, server_.url("/v3")));
    testing::save_sessions(home_, saved);
}

void PtySession::start(const std::vector<std::string>& args) {
    // The credentials come first and `args` follow them.
    std::vector<std::string> all{"--token", kToken, "--user-id", kUserId};
    all.insert(all.end(), args.begin(), args.end());
    ZelkorOptions run = against_fakes(server_, http_, home_, std::move(all));
    run.environment.insert({{"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
    if (mode_ == OutputMode::Plain) run.environment["NO_COLOR"] = "1";
    // Assigned last, so a test's own entries override both the inherited ones and the mode's
    // NO_COLOR.
    for (const auto& [name, value] : environment_) run.environment[name] = value;
    run.terminal = ::ttyname(terminal_.slave());
    // The mark is taken before the process exists, so the prompt wait only matches output from
    // this start and not an earlier run's prompt.
    const std::size_t from = terminal_.mark();
    process_ = std::make_unique<ZelkorProcess>(run);
    // ASSERT_TRUE returns from `start` when it fails, printing the whole transcript.
    ASSERT_TRUE(wait_for(kPromptText, from)) << terminal_.transcript();
}

bool PtySession::type_and_wait(std::string_view bytes, std::string_view expected) {
    // Marking before typing keeps an earlier copy of `expected` from counting.
    const std::size_t from = terminal_.mark();
    terminal_.type(bytes);
    return wait_for(expected, from);
}

bool PtySession::wait_for(std::string_view text, std::size_t from) const { return terminal_.wait_for(text, from, kWait); }

std::size_t PtySession::count(std::string_view text, std::size_t from) const {
    const std::string transcript = terminal_.transcript();
    std::size_t n = 0;
    // The search resumes one byte past each match, so overlapping matches count: "aa" in "aaa"
    // gives 2.
    for (std::size_t at = transcript.find(text, from); at != std::string::npos; at = transcript.find(text, at + 1)) ++n;
    return n;
}

// Each call settles the terminal and replays the whole transcript on a fresh emulator.
std::vector<std::string> PtySession::screen() { return screen_lines(terminal_, 100, 30); }

bool PtySession::screen_shows(std::string_view text) {
    return screen_comes_to([&](const std::vector<std::string>& lines) { return screen_line_of(lines, text) >= 0; });
}

bool PtySession::screen_comes_to(const std::function<bool(const std::vector<std::string>&)>& ready) {
    // The final screen is checked again, so a wait that ends at the deadline returns false.
    return ready(wait_for_screen(terminal_, 100, 30, ready, kWait));
}

bool PtySession::connection_open(std::size_t index) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The count is checked first, so `connection(index)` is only read once that connection exists;
    // polling stops at kWait.
    while (server_.connection_count() <= index || !server_.connection(index).upgraded) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> PtySession::frame_types(std::size_t index) const {
    std::vector<std::string> types;
    // No waiting here: connection `index` must already be recorded.
    for (const ReceivedFrame& frame : server_.connection(index).frames) types.push_back(frame.type());
    return types;
}

int screen_line_of(const std::vector<std::string>& lines, std::string_view text, int from) {
    // A negative `from` starts at the first line.
    for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i) {
        if (lines[static_cast<std::size_t>(i)].find(text) != std::string::npos) return i;
    }
    return -1;
}

}  // namespace zelkor::testing
