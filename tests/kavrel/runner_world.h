#pragma once
// The world of the session runner's in-process tests: a temporary home, a clean environment, the
// agent service's WebSocket side (FakeAgentServer) and HTTP side (user service and file API) on
// loopback, a console that records what it prints, a recording renderer, and run state built the
// way run_cli builds it, with timings scaled down.

#include "kavrel/runner/run_cli.h"
#include "kavrel/runner/run_state.h"
#include "kavrel/runner/session_notices.h"
#include "oauth/tokens.h"
#include "platform/async.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/json.h"
#include "support/env_guard.h"
#include "support/fake_account_service.h"
#include "support/fake_agent_server.h"
#include "support/fake_http_service.h"
#include "support/recording_renderer.h"
#include "support/run_loop.h"
#include "support/temp_home.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::kavrel::testing {

using platform::Json;
using zelkor::testing::Actions;
using zelkor::testing::FakeAgentServer;
using zelkor::testing::FakeHttpService;
using zelkor::testing::RecordingRenderer;
using zelkor::testing::Script;

inline constexpr const char* kToken = "tok-1";
inline constexpr const char* kRefreshToken = "ref-1";
inline constexpr const char* kRefreshedToken = "tok-2";
inline constexpr const char* kUserId = "user-1";
inline constexpr const char* kThreadId = "thread-1";

// Timings a hundredth (or so) of the real ones.
inline RunnerTimings scaled_timings() {
    RunnerTimings timings;
    timings.replay_idle_seconds = 0.1;
    timings.replay_hard_idle_seconds = 0.4;
    timings.held_prompt_bound_seconds = 0.5;
    timings.connect_timeout_seconds = 5.0;
    timings.reconnect_attempts = 3;
    timings.reconnect_backoff_seconds = 0.02;
    timings.thread_id_wait_seconds = 0.5;
    timings.sigint_window_seconds = 2.0;
    timings.sigint_exit_delay_seconds = 0.05;
    timings.one_shot_replay_wait_seconds = 2.0;
    return timings;
}

inline Json message(std::string_view type) { return Json{{"type", type}}; }

inline Json agent_text(std::string_view text) { return Json{{"type", "agent_message"}, {"content", text}}; }

inline Json metadata(std::string_view thread_id, std::optional<bool> is_new) {
    Json m{{"type", "metadata"}, {"thread_id", thread_id}};
    if (is_new) m["is_new"] = *is_new;
    return m;
}

// Thread ids a binding may offer, and whether a runner takes them: one past the length limit or
// holding a control character is no real thread's.
struct OfferedThreadId {
    const char* name;
    std::string thread_id;
    bool taken;
};

inline std::vector<OfferedThreadId> offered_thread_ids() {
    return {
        {"over the length limit", std::string(kMaxThreadIdBytes + 1, 'x'), false},
        {"at the length limit", std::string(kMaxThreadIdBytes, 'x'), true},
        {"escape sequence", "tid\x1b[2J", false},
        {"line break", "tid\nnext", false},
        {"C1 control", "tid\xc2\x9b" "2J", false},
        {"DEL", "tid\x7f", false},
        {"ordinary id", "thread-9", true},
    };
}

class RunnerWorld {
public:
    RunnerWorld() {
        platform::set_env("ZELKOR_OAUTH_BASE_URL", oauth_base());
        platform::set_env("ZELKOR_DISABLE_PROMPT_SHELL", "1");
        zelkor::testing::serve_user_service(
            http, {.tokens = {{kToken, kUserId}, {kRefreshedToken, kUserId}},
                   .refreshes = {{kRefreshToken, kRefreshedToken}}});
    }

    std::string oauth_base() const { return http.base_url() + "/"; }

    // A saved login of the fake user service whose refresh token it exchanges for kRefreshedToken.
    void save_login() const {
        oauth::save_tokens(oauth::OAuthTokens{.access_token = kToken,
                                              .refresh_token = kRefreshToken,
                                              .expires_in = 3600,
                                              .saved_at = platform::wall_time(),
                                              .oauth_base_url = oauth_base(),
                                              .client_id = "zelkor-cli"});
    }

    // The configuration a run with --token, --user-id and --thread-id gets.
    RuntimeConfig config(bool explicit_thread = false) const {
        RuntimeConfig cfg;
        cfg.url = server.url("/v3");
        cfg.token = kToken;
        cfg.file_api_url = http.base_url();
        cfg.user_id = kUserId;
        cfg.thread_id = kThreadId;
        cfg.explicit_thread_id = explicit_thread;
        cfg.scenario = "general";
        cfg.oauth_base_url = oauth_base();
        cfg.oauth_client_id = "zelkor-cli";
        return cfg;
    }

    // Run state as run_cli leaves it before the mode branch: plain output, no shell input, the
    // prompt gate open, the client built (not connected) with the scaled timings.
    std::shared_ptr<RunState> make_state(const platform::Executor& executor, RuntimeConfig cfg) {
        auto state = std::make_shared<RunState>(ParsedArgs{}, scaled_timings());
        state->exit_process_now = [this](int status) { exits.push_back(status); };
        state->bootstrap_console = std::make_unique<platform::Console>(
            platform::ConsoleOptions{.force_terminal = false, .no_color = true, .soft_wrap = true},
            [this](std::string_view text) { printed += text; });
        state->console = state->bootstrap_console.get();
        auto recorder = std::make_unique<RecordingRenderer>(zelkor::testing::RecordingRendererOptions{.plain_output = true});
        renderer = recorder.get();
        state->renderer = std::move(recorder);
        state->cfg = std::move(cfg);
        state->non_interactive = true;
        state->plain_output = true;
        state->loop = executor;
        state->last_activity_ts = platform::loop_time();
        state->quisset.emplace();
        state->workspace_cwd = home.work_dir().string();
        state->workspace_branch = "-";
        state->base_live_status_enabled = true;
        state->prompt_ready_event.set();
        auto config = std::make_shared<tessly::TesslyConfig>();
        config->base_url = state->cfg.url;
        config->user_id = state->cfg.user_id.value_or("");
        config->user_token = state->cfg.token.value_or("");
        config->thread_id = state->cfg.thread_id;
        config->explicit_thread_id = state->cfg.explicit_thread_id;
        config->connect_timeout_seconds = state->timings.connect_timeout_seconds;
        config->reconnect_attempts = state->timings.reconnect_attempts;
        config->reconnect_backoff_seconds = state->timings.reconnect_backoff_seconds;
        state->client = std::make_unique<tessly::AgentWsV3Client>(std::move(config));
        // Kept for the checks after the run (the recording renderer lives in it).
        last_state = state;
        return state;
    }

    // Runs `actions` on connection `index` as soon as the server holds it open.
    bool act_on(std::size_t index, const Actions& actions) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (server.connection_count() > index && server.run(index, actions)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // The calls of one renderer method.
    std::vector<zelkor::testing::RendererCall> calls_to(std::string_view name) const { return renderer->calls_to(name); }

    zelkor::testing::TempHome home;
    zelkor::testing::AccountEnvironment account_environment;
    zelkor::testing::ScopedEnvironment run_environment{
        "KAVREL_URL",      "ZELKOR_AUTH_TOKEN", "KAVREL_FILE_API_URL",     "KAVREL_USER_ID",
        "KAVREL_LANGUAGE", "KAVREL_SCENARIO",   "KAVREL_WHEEL_SERVER_URL", "KAVREL_SOURCE",
        "KAVREL_HIDE_SESSION_DETAILS", "ZELKOR_ENABLE_PROMPT_SHELL", "ZELKOR_DISABLE_PROMPT_SHELL",
    };
    FakeHttpService http;
    FakeAgentServer server;
    std::string printed;
    std::shared_ptr<RunState> last_state;
    RecordingRenderer* renderer = nullptr;
    std::vector<int> exits;
};

// Polls `done` on the loop every few milliseconds for at most `timeout`; true once it holds.
template <typename Predicate>
platform::awaitable<bool> eventually(Predicate done, std::chrono::duration<double> timeout = std::chrono::seconds(5)) {
    const double deadline = platform::loop_time() + timeout.count();
    while (!done()) {
        if (platform::loop_time() >= deadline) co_return false;
        co_await platform::sleep_for(std::chrono::milliseconds(5));
    }
    co_return true;
}

// A clock the test moves by hand for the sleeps handed to it (the replay gate's quiet periods):
// each sleep is listed with its length and ends only when the test fires it.
class ManualSleeps {
public:
    std::function<platform::awaitable<void>(std::chrono::duration<double>)> sleeper() {
        return [this](std::chrono::duration<double> length) { return sleep(this, length.count()); };
    }

    // The lengths of the sleeps still waiting (neither fired nor cancelled), oldest first.
    std::vector<double> waiting() const {
        std::vector<double> lengths;
        for (const Sleep& entry : sleeps_) {
            if (*entry.waiting) lengths.push_back(entry.seconds);
        }
        return lengths;
    }

    // Ends every sleep still waiting, as if its time had passed.
    void fire_waiting() {
        for (const Sleep& entry : sleeps_) {
            if (*entry.waiting) entry.fire->set();
        }
    }

private:
    struct Sleep {
        double seconds;
        std::shared_ptr<platform::Event> fire;
        std::shared_ptr<bool> waiting;
    };

    static platform::awaitable<void> sleep(ManualSleeps* self, double seconds) {
        Sleep entry{seconds, std::make_shared<platform::Event>(), std::make_shared<bool>(true)};
        self->sleeps_.push_back(entry);
        struct Ended {
            std::shared_ptr<bool> waiting;
            ~Ended() { *waiting = false; }
        } ended{entry.waiting};
        co_await entry.fire->wait();
    }

    std::vector<Sleep> sleeps_;
};

}  // namespace zelkor::kavrel::testing
