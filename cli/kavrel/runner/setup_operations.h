#pragma once
// Small operations of the run's set-up that later steps call again: the idle-finish threshold of
// a one-shot run and the git branch of the working folder.

#include "kavrel/startup/args.h"

#include <chrono>
#include <filesystem>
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

}  // namespace zelkor::kavrel
