/*
 * Checks what TempHome changes inside its scope and that every change is undone after it, once
 * with ZELKOR_QUISSET already set and once with it unset.
 */
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zelkor::testing {
namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(TempHome, PointsHomeQuissetAndCwdIntoAFreshFolderAndRestoresThem) {
    // Both cases matter: restoring must put back a set value and must also unset a variable that
    // was absent rather than leave it empty.
    for (const bool quisset_was_set : {true, false}) {
        SCOPED_TRACE(quisset_was_set);
        if (quisset_was_set) {
            ::setenv("ZELKOR_QUISSET", "/somewhere/else.json", 1);
        } else {
            ::unsetenv("ZELKOR_QUISSET");
        }
        // Snapshots taken after this round's setup, so the checks after the scope compare against
        // exactly the state TempHome found.
        const auto home_before = env("HOME");
        const auto quisset_before = env("ZELKOR_QUISSET");
        const auto cwd_before = std::filesystem::current_path();
        std::filesystem::path home;
        {
            TempHome temp;
            home = temp.path();
            EXPECT_TRUE(std::filesystem::is_directory(home));
            EXPECT_TRUE(std::filesystem::is_empty(temp.work_dir()));
            // env returns an optional, so the comparison also fails if HOME is unset instead of
            // matching an empty string.
            EXPECT_EQ(env("HOME"), home.string());
            EXPECT_EQ(env("ZELKOR_QUISSET"), (home / ".zelkor" / "sessions.json").string());
            EXPECT_EQ(temp.quisset_path(), home / ".zelkor" / "sessions.json");
            EXPECT_EQ(std::filesystem::current_path(), temp.work_dir());
            EXPECT_FALSE(std::filesystem::exists(temp.zelkor_dir()));
            // A file left in the home checks that removal takes the folder's contents too, not
            // only an empty folder.
            std::ofstream(home / "left-behind") << "x";
        }
        EXPECT_FALSE(std::filesystem::exists(home));
        EXPECT_EQ(env("HOME"), home_before);
        EXPECT_EQ(env("ZELKOR_QUISSET"), quisset_before);
        EXPECT_EQ(std::filesystem::current_path(), cwd_before);
    }
}

}  // namespace
}  // namespace zelkor::testing
