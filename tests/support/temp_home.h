#pragma once
// A throw-away home for one test: a fresh temporary folder set as HOME, ZELKOR_QUISSET pointing
// at <home>/.zelkor/sessions.json, and the working directory moved to <home>/work. Everything is
// restored (and the folder removed) on destruction. Not thread-safe: it changes process state.

#include "support/temp_dir.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zelkor::testing {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const noexcept { return dir_.path(); }  // the home folder
    std::filesystem::path zelkor_dir() const { return path() / ".zelkor"; }     // not created
    std::filesystem::path quisset_path() const { return zelkor_dir() / "sessions.json"; }
    std::filesystem::path work_dir() const { return path() / "work"; }          // the cwd

private:
    TempDir dir_;
    std::optional<std::string> old_home_;
    std::optional<std::string> old_quisset_;
    std::filesystem::path old_cwd_;
};

}  // namespace zelkor::testing
