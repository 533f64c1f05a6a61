/*
 * Saves HOME, ZELKOR_QUISSET and the working directory, points them into a fresh TempDir, and puts
 * them back on destruction; a variable that was absent is unset again, not left empty.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <system_error>

namespace zelkor::testing {
namespace {

std::optional<std::string> read_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void restore_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

}  // namespace

// dir_ is declared first, so the folder exists before these initialisers run and is removed only
// after the destructor body has moved the working directory out of it.
TempHome::TempHome()
    : old_home_(read_env("HOME")), old_quisset_(read_env("ZELKOR_QUISSET")), old_cwd_(std::filesystem::current_path()) {
    std::filesystem::create_directory(work_dir());
    std::filesystem::current_path(work_dir());  // the only step that can fail: before any setenv
    ::setenv("HOME", path().c_str(), 1);
    ::setenv("ZELKOR_QUISSET", quisset_path().c_str(), 1);
}

TempHome::~TempHome() {
    std::error_code ignored;
    std::filesystem::current_path(old_cwd_, ignored);
    restore_env("HOME", old_home_);
    restore_env("ZELKOR_QUISSET", old_quisset_);
}

}  // namespace zelkor::testing
