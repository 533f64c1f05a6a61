#pragma once
// zelkor as a user has it: the real program on a pseudo-terminal of its own, against the loopback
// agent service and its HTTP side, in a temporary home, in one of its two ways of reading the
// user: the line editor (a capable terminal) or plain output (NO_COLOR=1: lines read in the
// terminal's own line mode). Tests type, watch the transcript and the screen, and send signals.

#include "support/fake_agent_server.h"
#include "support/fake_http_service.h"
#include "support/instrumented_build.h"
#include "support/pseudo_terminal.h"
#include "support/temp_home.h"
#include "support/zelkor_process.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::testing {

enum class OutputMode { LineEditor, Plain };

void PrintTo(OutputMode mode, std::ostream* out);
// "LineEditor" or "Plain", for the names of parameterised tests.
std::string output_mode_name(OutputMode mode);

class PtySession {
public:
    static constexpr const char* kToken = "tok-1";
    static constexpr const char* kUserId = "user-1";
    static constexpr const char* kThread = "thread-pty-1";
    // Both the line editor's toolbar and the placeholder line over the plain prompt say it.
    static constexpr std::string_view kPromptText = "type / for commands";
    static constexpr std::chrono::milliseconds kWait = scaled_wait(std::chrono::milliseconds(10000));

    // The service binds every connection to kThread and answers every query with
    // "echo: <query>" and the turn's end, until a test scripts it otherwise.
    explicit PtySession(OutputMode mode);
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    OutputMode mode() const noexcept { return mode_; }
    FakeAgentServer& server() noexcept { return server_; }
    PseudoTerminal& terminal() noexcept { return terminal_; }
    ZelkorProcess& process() { return *process_; }
    // Added to zelkor's environment (over the mode's own) at the next start.
    std::map<std::string, std::string>& environment() noexcept { return environment_; }

    // Saved sessions of this user and endpoint, newest first, for /resume to offer.
    void save_sessions(const std::vector<std::string>& thread_ids);

    // Starts zelkor with `args` and waits for its first prompt (a failed wait fails the test).
    void start(const std::vector<std::string>& args = {});

    // Types `bytes`; true once `expected` shows after them.
    bool type_and_wait(std::string_view bytes, std::string_view expected);
    // True once `text` appears in the transcript at or after `from`.
    bool wait_for(std::string_view text, std::size_t from = 0) const;
    // How many times `text` appears in the transcript at or after `from`.
    std::size_t count(std::string_view text, std::size_t from = 0) const;

    // The screen's lines (100 columns) once everything written so far has arrived.
    std::vector<std::string> screen();
    // True once a line of the screen holds `text`.
    bool screen_shows(std::string_view text);
    // True once `ready` holds for the screen's lines.
    bool screen_comes_to(const std::function<bool(const std::vector<std::string>&)>& ready);

    // True once the server has accepted connection `index` as a WebSocket.
    bool connection_open(std::size_t index) const;
    // The types of the frames connection `index` sent.
    std::vector<std::string> frame_types(std::size_t index) const;

private:
    OutputMode mode_;
    std::map<std::string, std::string> environment_;
    TempHome home_;
    FakeHttpService http_;
    FakeAgentServer server_;
    PseudoTerminal terminal_{100, 30};
    std::unique_ptr<ZelkorProcess> process_;
};

// The index of the first screen line holding `text` at or after line `from`; -1 when none does.
int screen_line_of(const std::vector<std::string>& lines, std::string_view text, int from = 0);

}  // namespace zelkor::testing
