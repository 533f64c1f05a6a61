/*
 * Tests the environment helpers and the dotenv loader. get_env reads the live process environment
 * and tells an empty value from an unset one. parse_dotenv turns text into ordered key/value
 * pairs. load_dotenv_file and load_dotenv apply those pairs without overriding variables that are
 * already set. The DotenvLoad fixture saves the working directory and clears three test variable
 * names around each test, so tests that change directory or set variables do not leak into later
 * ones. Loading tests write files into a temporary folder and collect warnings through a callback
 * to check which files and lines are reported.
 */
#include "platform/env.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zelkor::platform {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps embedded NUL bytes and \r\n sequences unchanged; the stream flushes and closes
// when out leaves scope, before the caller loads the file.
void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

TEST(Env, ReadsAreFreshAndTellEmptyFromUnset) {
    const char* name = "ZELKOR_TEST_ENV_FRESH";
    ::unsetenv(name);
    EXPECT_EQ(get_env(name), std::nullopt);
    ::setenv(name, "outside", 1);  // a change made behind our back is seen at the next read
    EXPECT_EQ(get_env(name), "outside");
    // An empty value must leave the variable present, so the next read yields an empty string
    // rather than nullopt.
    set_env(name, "");
    EXPECT_EQ(get_env(name), std::optional<std::string>(""));
    unset_env(name);
    EXPECT_EQ(get_env(name), std::nullopt);
    // A name containing '=' is rejected with std::system_error.
    EXPECT_THROW(set_env("BAD=NAME", "x"), std::system_error);
}

// ---- parsing ----

using Entries = std::vector<std::pair<std::string, std::string>>;

struct DotenvCase {
    std::string content;
    Entries expected;
};

TEST(Dotenv, ParseTable) {
    const std::vector<DotenvCase> cases = {
        {"A=1", {{"A", "1"}}},
        {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
        {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"  A  =  spaced value  \t", {{"A", "spaced value"}}},
        {"export A=1", {{"A", "1"}}},
        {"export   A = 1", {{"A", "1"}}},
        {"exportA=1", {{"exportA", "1"}}},
        {"A=", {{"A", ""}}},
        {"A=   ", {{"A", ""}}},
        {"# comment\n\n   \n  # indented comment\nA=1", {{"A", "1"}}},
        {"A=value # comment", {{"A", "value"}}},
        {"A=value\t# comment", {{"A", "value"}}},
        {"A=va#lue", {{"A", "va#lue"}}},
        {"A=#not-a-comment", {{"A", "#not-a-comment"}}},
        {"A=x=y", {{"A", "x=y"}}},
        {R"(A="quoted # kept")", {{"A", "quoted # kept"}}},
        {R"(A="a\nb")", {{"A", "a\nb"}}},
        {R"(A="say \"hi\" \\ \t")", {{"A", "say \"hi\" \\ \\t"}}},
        {R"(A="  padded  "   # comment)", {{"A", "  padded  "}}},
        {R"(A="x"#c)", {{"A", "x"}}},
        {R"(A='literal \n \"x\" # kept')", {{"A", R"(literal \n \"x\" # kept)"}}},
        {R"(A='it"s')", {{"A", "it\"s"}}},
        {"A=\"line1\nline2\"\nB=2", {{"A", "line1\nline2"}, {"B", "2"}}},
        {"A=''", {{"A", ""}}},
        // Invalid lines are skipped; their neighbours still count.
        {"JUSTAKEY\nB=2", {{"B", "2"}}},
        {"=novalue\nB=2", {{"B", "2"}}},
        {"A B=1\nC=3", {{"C", "3"}}},
        {"A=\"unterminated\nB=2", {{"B", "2"}}},
        {"A='x' trailing\nB=2", {{"B", "2"}}},
        {"export\nB=2", {{"B", "2"}}},
        {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
    };
    for (const auto& c : cases) {
        // The raw content is streamed with a failure so the failing row can be found.
        EXPECT_EQ(parse_dotenv(c.content), c.expected) << "content: " << c.content;
    }
}

// ---- loading ----

class DotenvLoad : public ::testing::Test {
protected:
    // Unsetting the names first keeps values from the outer environment from winning over file
    // values in these tests.
    void SetUp() override {
        saved_cwd_ = fs::current_path();
        for (const char* name : kNames) ::unsetenv(name);
    }
    void TearDown() override {
        // Restores the saved directory so later tests do not run inside this test's temp folder.
        fs::current_path(saved_cwd_);
        for (const char* name : kNames) ::unsetenv(name);
    }

    static constexpr const char* kNames[] = {"ZELKOR_TEST_DOTENV_A", "ZELKOR_TEST_DOTENV_B",
                                             "ZELKOR_TEST_DOTENV_C"};
    testing::TempDir temp_;
    fs::path saved_cwd_;
};

// A and B were set before loading and keep their values, even B's empty one. C is unset, so its
// later line wins and C ends as "last".
TEST_F(DotenvLoad, ExistingVariablesWinEvenWhenEmpty) {
    ::setenv("ZELKOR_TEST_DOTENV_A", "from-process", 1);
    ::setenv("ZELKOR_TEST_DOTENV_B", "", 1);
    const fs::path file = temp_.path() / "vars.env";
    write_file(file,
               "ZELKOR_TEST_DOTENV_A=from-file\n"
               "ZELKOR_TEST_DOTENV_B=from-file\n"
               "ZELKOR_TEST_DOTENV_C=first\n"
               "ZELKOR_TEST_DOTENV_A=again\n"
               "ZELKOR_TEST_DOTENV_C=last\n");
    EXPECT_TRUE(load_dotenv_file(file));
    EXPECT_EQ(get_env("ZELKOR_TEST_DOTENV_A"), "from-process");
    EXPECT_EQ(get_env("ZELKOR_TEST_DOTENV_B"), std::optional<std::string>(""));
    EXPECT_EQ(get_env("ZELKOR_TEST_DOTENV_C"), "last");
}

TEST_F(DotenvLoad, LinesWhoseKeyIsNoVariableNameAreSkippedWithAWarning) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::size_t> warned_lines;
        std::map<std::string, std::string> set;
    };
    const std::string utf16 = std::string("\xFF\xFE") + std::string("Z\0=\0" "1\0\r\0\n\0", 10);
    const std::vector<Case> cases = {
        {"NUL first", std::string("\0X=1\nZELKOR_TEST_DOTENV_A=ok\n", 29), {1}, {{"ZELKOR_TEST_DOTENV_A", "ok"}}},
        {"NUL inside", std::string("ZELKOR_TEST_DOTENV_A\0B=v\n", 25), {1}, {}},
        {"UTF-16", utf16, {1}, {}},
        {"among good lines",
         "ZELKOR_TEST_DOTENV_A=1\n1BAD=2\nZELKOR_TEST_DOTENV_B=\"x\ny\"\nBAD-KEY=3\r\nZELKOR_TEST_DOTENV_C=4",
         {2, 5},
         {{"ZELKOR_TEST_DOTENV_A", "1"}, {"ZELKOR_TEST_DOTENV_B", "x\ny"}, {"ZELKOR_TEST_DOTENV_C", "4"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so values set by an earlier case are cleared first.
        for (const char* name : kNames) ::unsetenv(name);
        ::unsetenv("X");
        // Every case overwrites the same .env file.
        const fs::path file = temp_.path() / ".env";
        write_file(file, c.content);
        std::vector<std::string> warnings;
        EXPECT_TRUE(load_dotenv_file(file, [&](const std::string& text) { warnings.push_back(text); }));
        ASSERT_EQ(warnings.size(), c.warned_lines.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            // Each warning must name its 1-based line number and the full file path, in order.
            EXPECT_NE(warnings[i].find("line " + std::to_string(c.warned_lines[i]) + " of " + file.string()),
                      std::string::npos)
                << warnings[i];
        }
        for (const char* name : kNames) {
            const auto wanted = c.set.find(name);
            EXPECT_EQ(get_env(name), wanted == c.set.end() ? std::nullopt : std::optional<std::string>(wanted->second))
                << name;
        }
        // The NUL-first line must not be read as X=1 by skipping past the NUL.
        EXPECT_EQ(get_env("X"), std::nullopt);
    }
}

TEST_F(DotenvLoad, AFileOverTheLimitIsIgnoredWithOneWarningNamingIt) {
    const std::string line = "ZELKOR_TEST_DOTENV_A=1\n";
    const struct {
        const char* name;
        std::size_t size;
        bool loaded;
    } cases[] = {
        {"at the limit", kMaxDotenvBytes, true},
        {"one byte over", kMaxDotenvBytes + 1, false},
        {"2 MiB", 2 * kMaxDotenvBytes, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unsetenv("ZELKOR_TEST_DOTENV_A");
        // The directory name carries an ESC control byte, which the expected warning shows removed
        // from the path.
        const fs::path file = temp_.path() / "dir\x1b[2J" / ".env";
        fs::create_directories(file.parent_path());
        // The '#' padding forms one comment line, so the file is exactly c.size bytes yet holds a
        // single assignment.
        write_file(file, line + std::string(c.size - line.size(), '#'));
        std::vector<std::string> warnings;
        // An oversized file returns false and sets nothing, even its valid first line.
        EXPECT_EQ(load_dotenv_file(file, [&](const std::string& text) { warnings.push_back(text); }), c.loaded);
        EXPECT_EQ(get_env("ZELKOR_TEST_DOTENV_A"), c.loaded ? std::optional<std::string>("1") : std::nullopt);
        if (c.loaded) {
            EXPECT_TRUE(warnings.empty());
        } else {
            const std::string shown = (temp_.path() / "dir[2J" / ".env").string();
            // Exactly one warning names the file; its individual lines produce none.
            EXPECT_EQ(warnings, std::vector<std::string>{"Warning: ignored " + shown + ": it is larger than 1 MiB."});
        }
    }
}

TEST_F(DotenvLoad, MissingFileLoadsNothing) {
    EXPECT_FALSE(load_dotenv_file(temp_.path() / "absent.env"));
}

TEST_F(DotenvLoad, FindsTheNearestFileUpward) {
    const fs::path top = temp_.path() / "top";
    const fs::path mid = top / "mid";
    const fs::path leaf = mid / "leaf";
    fs::create_directories(leaf);
    write_file(top / ".env", "ZELKOR_TEST_DOTENV_A=top\nZELKOR_TEST_DOTENV_B=top\n");
    write_file(mid / ".env", "ZELKOR_TEST_DOTENV_A=mid\n");
    fs::create_directory(leaf / ".env");  // a folder named .env is not a file: look further up

    fs::current_path(leaf);
    // The search starts in leaf and climbs. leaf/.env is a directory, so mid/.env is loaded and
    // top/.env is not applied.
    EXPECT_TRUE(load_dotenv());
    EXPECT_EQ(get_env("ZELKOR_TEST_DOTENV_A"), "mid");
    EXPECT_EQ(get_env("ZELKOR_TEST_DOTENV_B"), std::nullopt);  // only the first file found counts
}

TEST_F(DotenvLoad, CurrentFolderComesFirst) {
    write_file(temp_.path() / ".env", "ZELKOR_TEST_DOTENV_A=here\n");
    fs::current_path(temp_.path());
    EXPECT_TRUE(load_dotenv());
    EXPECT_EQ(get_env("ZELKOR_TEST_DOTENV_A"), "here");
}

TEST_F(DotenvLoad, NoFileAnywhereLoadsNothing) {
    // Climbs to the root, where parent_path() returns the same path. Any ancestor .env would be
    // found by load_dotenv, so the test is skipped then.
    for (fs::path dir = temp_.path();; dir = dir.parent_path()) {
        if (fs::exists(dir / ".env")) GTEST_SKIP() << "a .env exists above the temp folder: " << dir;
        if (dir == dir.parent_path()) break;
    }
    fs::current_path(temp_.path());
    // With no .env in the folder or any ancestor, load_dotenv returns false.
    EXPECT_FALSE(load_dotenv());
}

}  // namespace
}  // namespace zelkor::platform
