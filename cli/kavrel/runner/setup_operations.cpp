/*
 * Small set-up steps the runner calls again later: the idle-finish threshold, a git branch probe,
 * one forced token refresh, and the agent client's configuration. They read the parsed arguments
 * and the runtime configuration without changing them. The client configuration is a new shared
 * object filled from `cfg` and the timings.
 */
#include "kavrel/runner/setup_operations.h"

#include "oauth/refresh.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/unicode.h"

#include <exception>

namespace zelkor::kavrel {

double _resolve_idle_finish_seconds(const ParsedArgs& args, const IdleFinishOptions& /*options*/) {
    if (!args.idle_finish_seconds) return 0.0;
    const double seconds = *args.idle_finish_seconds;
    // A negative or zero value gives 0.0, and NaN also gives 0.0 because it fails the comparison.
    // For example, 2.5 stays 2.5 and -1 becomes 0.0.
    return seconds > 0.0 ? seconds : 0.0;
}

std::string _detect_git_branch(const std::filesystem::path& cwd) {
    try {
        const platform::ProcessResult result = platform::run_process(
            {"git", "rev-parse", "--abbrev-ref", "HEAD"}, {.cwd = cwd, .timeout = GIT_BRANCH_PROBE_TIMEOUT});
        // A non-zero exit, such as outside a repository, reports "-".
        if (!result.succeeded()) return "-";
        std::string branch = platform::trim_white_space(result.stdout_text);
        return branch.empty() ? "-" : branch;
    } catch (const std::exception& error) {
        // Cancellation is rethrown; every other exception becomes "-".
        platform::rethrow_if_cancellation(error);
        return "-";
    }
}

std::optional<std::string> _try_refresh_token(const RuntimeConfig& cfg) {
    // Without a base URL or a client id no request is made.
    if (cfg.oauth_base_url.empty() || cfg.oauth_client_id.empty()) return std::nullopt;
    return oauth::force_refresh_token(cfg.oauth_base_url, cfg.oauth_client_id);
}

std::shared_ptr<tessly::TesslyConfig> _build_agent_client_config(const RuntimeConfig& cfg, const RunnerTimings& timings,
                                                                  const AgentClientConfigOptions& options) {
    auto config = std::make_shared<tessly::TesslyConfig>();
    config->base_url = cfg.url;
    // A missing user id or token becomes an empty string.
    config->user_id = cfg.user_id.value_or("");
    config->user_token = cfg.token.value_or("");
    config->thread_id = cfg.thread_id;
    config->explicit_thread_id = options.explicit_thread_id;
    config->user_language = cfg.language;
    config->debug = options.debug;
    // The connection settings come from the timings, so shortened test values reach the client.
    config->connect_timeout_seconds = timings.connect_timeout_seconds;
    config->reconnect_attempts = timings.reconnect_attempts;
    config->reconnect_backoff_seconds = timings.reconnect_backoff_seconds;
    return config;
}

}  // namespace zelkor::kavrel
