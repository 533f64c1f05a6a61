#pragma once
// Small operations of the run's set-up that later steps call again: the idle-finish threshold of
// a one-shot run, the git branch of the working folder, and the one forced token refresh behind
// every authentication recovery of the runner.

#include "kavrel/runner/runner_timings.h"
#include "kavrel/startup/args.h"
#include "kavrel/startup/runtime_config.h"
#include "tessly/tessly_config.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zelkor::kavrel {

struct IdleFinishOptions {
    bool non_interactive;  // taken, but does not change the result
};

// --idle-finish-seconds when it is greater than 0; 0.0 (idle finish off) when absent, zero,
// negative or not a number.
double _resolve_idle_finish_seconds(const ParsedArgs& args, const IdleFinishOptions& options);

// How long the branch probe may take before git is killed.
inline constexpr std::chrono::milliseconds GIT_BRANCH_PROBE_TIMEOUT{2000};

// `git rev-parse --abbrev-ref HEAD` run in `cwd` (no shell, 2 s at most, the whole process group
// killed at the deadline): its output trimmed, "HEAD" for a detached head, and "-" for every
// failure (no git, not a repository, a missing folder, the time-out, empty output). Never throws
// an ordinary error; Ctrl+C still propagates.
std::string _detect_git_branch(const std::filesystem::path& cwd);

// One forced refresh of the saved login for the configuration's user service: the new access
// token (already saved), or absent when there is no saved login, no refresh token or the refresh
// failed. Without a base URL or a client id it returns absent and makes no request. Writes
// nothing into `cfg`: on a token the caller stores it and retries once. Only a failure to save
// the refreshed token is raised.
std::optional<std::string> _try_refresh_token(const RuntimeConfig& cfg);

struct AgentClientConfigOptions {
    bool debug;
    // Whether the configuration's thread counts as one the user named.
    bool explicit_thread_id;
};

// The agent client's configuration for a run: endpoint, user, token, thread and language from
// `cfg`, the connection settings from `timings`. The client keeps the object, so a refreshed
// token written into it reaches the next connection.
std::shared_ptr<tessly::TesslyConfig> _build_agent_client_config(const RuntimeConfig& cfg, const RunnerTimings& timings,
                                                                  const AgentClientConfigOptions& options);

}  // namespace zelkor::kavrel
