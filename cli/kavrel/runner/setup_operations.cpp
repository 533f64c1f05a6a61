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
    return seconds > 0.0 ? seconds : 0.0;
}

std::string _detect_git_branch(const std::filesystem::path& cwd) {
    try {
        const platform::ProcessResult result = platform::run_process(
            {"git", "rev-parse", "--abbrev-ref", "HEAD"}, {.cwd = cwd, .timeout = GIT_BRANCH_PROBE_TIMEOUT});
        if (!result.succeeded()) return "-";
        std::string branch = platform::trim_white_space(result.stdout_text);
        return branch.empty() ? "-" : branch;
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
        return "-";
    }
}

std::optional<std::string> _try_refresh_token(const RuntimeConfig& cfg) {
    if (cfg.oauth_base_url.empty() || cfg.oauth_client_id.empty()) return std::nullopt;
    return oauth::force_refresh_token(cfg.oauth_base_url, cfg.oauth_client_id);
}

}  // namespace zelkor::kavrel
