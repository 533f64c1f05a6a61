/*
 * Each test gets a fresh TempDir holding HOME and the store path that ZELKOR_QUISSET names, with
 * TZ set to UTC. The store's clock is pinned to now_, which a test may move between calls, and
 * TearDown restores the real clock. Helpers plant raw bytes or entries in the store file, read it
 * back as bytes or JSON, list where damaged copies go and build upsert arguments.
 */
#pragma once
// A temporary HOME and ZELKOR_QUISSET for the store tests, a settable clock, and file helpers.

#include "platform/env.h"
#include "platform/files.h"
#include "platform/json.h"
#include "quisset/zelkor_quisset.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::quisset::testing {

namespace fs = std::filesystem;
using platform::Json;

// A UTC time point from its calendar parts.
inline std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                                                 int second = 0, int microsecond = 0) {
    using namespace std::chrono;
    // sys_days counts from the system clock's epoch, so the result does not depend on TZ. For
    // example, utc(2025, 1, 2, 3, 4, 5) is 2025-01-02T03:04:05Z.
    return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{hour} +
           minutes{minute} + seconds{second} + microseconds{microsecond};
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = dir_.path() / "home";
        fs::create_directories(home_);
        // Setting TZ, then calling tzset, makes the process's local time UTC, so times the store
        // formats are the same on any machine.
        platform::set_env("HOME", home_.native());
        store_path_ = dir_.path() / "state" / "sessions.json";
        platform::set_env("ZELKOR_QUISSET", store_path_.native());
        platform::set_env("TZ", "UTC");
        ::tzset();
        now_ = utc(2025, 1, 2, 3, 4, 5);
        // The lambda captures this, so assigning now_ later moves the store's clock. It must be
        // cleared in TearDown before the fixture is destroyed.
        detail::set_now_function([this] { return now_; });
    }
    void TearDown() override { detail::set_now_function({}); }

    void write_store(const std::string& bytes) const {
        fs::create_directories(store_path_.parent_path());
        // Truncates and writes bytes as given, so tests can plant text that is not JSON.
        std::ofstream(store_path_, std::ios::binary | std::ios::trunc) << bytes;
    }
    void write_entries(const Json& list) const { write_store(list.dump(2)); }

    // Where copies of damaged stores are kept, oldest first.
    std::vector<fs::path> kept_copy_names() const {
        // The first name is the store path plus ".bad", and the later ones add ".1", ".2" and so
        // on, up to kMaxKeptUnreadableCopies names in all.
        std::vector<fs::path> names = {store_path_.native() + ".bad"};
        for (std::size_t i = 1; i < kMaxKeptUnreadableCopies; ++i) {
            names.emplace_back(names[0].native() + "." + std::to_string(i));
        }
        return names;
    }

    std::optional<std::string> store_bytes() const { return platform::read_file_if_exists(store_path_); }
    Json store_json() const { return platform::parse_json(platform::read_file(store_path_)); }

    // The thread_id values of a list of entries, as a JSON array.
    static Json ids_of(const std::vector<Json>& entries) {
        Json ids = Json::array();
        // An entry without thread_id yields null at its place, so positions stay aligned with the
        // entries.
        for (const Json& entry : entries) ids.push_back(entry.value("thread_id", Json()));
        return ids;
    }
    static Json ids_of(const Json& list) { return ids_of(list.get<std::vector<Json>>()); }

    static UpsertSessionArgs args_for(std::string thread_id) {
        // Only the thread id varies, so entries built here differ from one another by that alone.
        return {.thread_id = std::move(thread_id), .endpoint = "https://api.example", .user_id = "u1"};
    }

    zelkor::testing::TempDir dir_;
    fs::path home_;
    fs::path store_path_;
    std::chrono::system_clock::time_point now_;
};

}  // namespace zelkor::quisset::testing
