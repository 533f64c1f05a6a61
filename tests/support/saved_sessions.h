#pragma once
// Saved sessions as the store keeps them, written into a test's home before zelkor starts.

#include "support/fake_agent_server.h"
#include "support/temp_home.h"

#include <filesystem>
#include <fstream>
#include <string_view>

namespace zelkor::testing {

// The saved session of `thread_id` for `user_id` at `endpoint`, made and last used at `when`.
inline Json saved_session(std::string_view thread_id, std::string_view user_id, std::string_view endpoint,
                          std::string_view when = "2026-01-01T00:00:00Z") {
    return Json{{"thread_id", thread_id}, {"user_id", user_id},  {"endpoint", endpoint},
                {"created_at", when},     {"updated_at", when}};
}

// `sessions` (a list) as the saved-session file of `home`.
inline void save_sessions(const TempHome& home, const Json& sessions) {
    std::filesystem::create_directories(home.zelkor_dir());
    std::ofstream(home.quisset_path()) << sessions.dump();
}

}  // namespace zelkor::testing
