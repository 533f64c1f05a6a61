/*
 * Tests the self-upgrade step end to end. Each test copies a small driver program into a temporary
 * folder, places a fake python3 shell script where needed, runs the driver as a child process with
 * a controlled PATH, and reads back what the script recorded. The fake records its own argument
 * list and replays chosen stdout, stderr and exit status. This lets each test check the exact pip
 * command line, the console lines on the driver's stdout, and the "ERROR[...]" text and status 3
 * that the driver reports on failure. The tests also show that only the python3 in the program's
 * own folder is run.
 */
#include "kavrel/startup/self_upgrade.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
    // Creates any missing parent folders first; binary mode keeps the content byte for byte.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A python3 that records its arguments (one per line, its own path first) in `args_file`,
// writes the given texts to its two outputs and exits with `status`.
void write_fake_python(const fs::path& path, const fs::path& args_file, const std::string& out,
                       const std::string& err, int status) {
    // The canned output files are named after the script, so several fakes in one folder do not
    // clash.
    const fs::path out_file = path.parent_path() / (path.filename().string() + ".out");
    const fs::path err_file = path.parent_path() / (path.filename().string() + ".err");
    write_file(out_file, out);
    write_file(err_file, err);
    // "$0" is the path the script was started by, so a symlink records the link's path. printf
    // '%s\n' writes each argument unchanged on its own line.
    write_file(path, "#!/bin/sh\n"
                     "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() +
                         "'\n"
                         "/bin/cat '" + out_file.string() + "'\n"
                         "/bin/cat '" + err_file.string() + "' >&2\n"
                         "exit " + std::to_string(status) + "\n");
    // Owner execute permission is needed to run the script.
    fs::permissions(path, fs::perms::owner_all);
}

// The driver program copied into `folder`, so the program's own folder is `folder`.
fs::path copy_driver(const fs::path& folder) {
    fs::create_directories(folder);
    // Named like the installed program. copy_file fails if the file already exists, so every test
    // uses a fresh TempDir.
    const fs::path copy = folder / "zelkor";
    fs::copy_file(SELF_UPGRADE_DRIVER, copy);
    return copy;
}

struct DriverRun {
    int status;
    std::string out;
    std::string err;
};

// The child gets PATH as its only variable and a 60-second limit. A missing exit code becomes -1.
DriverRun run_driver(const fs::path& driver, const std::string& url, const std::string& path_env,
               bool color = false, std::optional<fs::path> cwd = std::nullopt) {
    std::vector<std::string> argv{driver.string(), url};
    if (color) argv.emplace_back("--color");
    const platform::ProcessResult result = platform::run_process(
        argv, {.cwd = cwd, .environment = {{"PATH", path_env}}, .timeout = std::chrono::seconds(60)});
    return {result.exit_code.value_or(-1), result.stdout_text, result.stderr_text};
}

constexpr const char* URL = "http://127.0.0.1:11113";
const std::string STARTED = "Upgrading zelkor_cli from " + std::string(URL) + "\n";
const std::string FINISHED =
    "Upgrade complete.\nRestart the CLI to use the newest version.\n";

TEST(SelfUpgrade, InstallerOutcomes) {
    struct Case {
        std::string name;
        std::string out;
        std::string err;
        int status;
        std::string expected_out;
        std::string expected_err;
        int expected_status;
    };
    // Error text comes from stderr when it has anything beyond whitespace, otherwise from stdout,
    // and is trimmed either way. When both are empty a fixed message is used. On success only the
    // driver's own lines appear.
    const std::vector<Case> cases = {
        {"success shows none of the installer's output", "Collecting zelkor_cli\nInstalled\n",
         "WARNING: something\n", 0, STARTED + FINISHED, "", 0},
        {"failure writing only to stdout", "\n  ERROR: No matching distribution found \n\n", "", 1,
         STARTED, "ERROR[ERROR: No matching distribution found]", 3},
        {"stderr comes first", "out text", " \terr text\n", 2, STARTED, "ERROR[err text]", 3},
        {"blank stderr falls back to stdout", "out text", "  \n", 1, STARTED, "ERROR[out text]", 3},
        {"silent failure", "", "", 1, STARTED, "ERROR[pip install failed.]", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path bin = dir.path() / "venv" / "bin";
        const fs::path driver = copy_driver(bin);
        write_fake_python(bin / "python3", dir.path() / "args", c.out, c.err, c.status);
        // A PATH that leads nowhere, so the only python3 that can run is the one beside the
        // driver.
        const DriverRun run = run_driver(driver, URL, "/nonexistent");
        EXPECT_EQ(run.status, c.expected_status);
        EXPECT_EQ(run.out, c.expected_out);
        EXPECT_EQ(run.err, c.expected_err);
        // The interpreter path, as the script saw it in $0, followed by the eight arguments of the
        // pip call.
        const std::vector<std::string> expected_args{
            (bin / "python3").string(), "-m", "pip", "install", "--upgrade", "--no-cache-dir",
            "--find-links", URL, "zelkor_cli"};
        EXPECT_EQ(read_lines(dir.path() / "args"), expected_args);
    }
}

TEST(SelfUpgrade, PrintsItsLinesInMarkup) {
    testing::TempDir dir;
    const fs::path driver = copy_driver(dir.path());
    write_fake_python(dir.path() / "python3", dir.path() / "args", "noise", "noise", 0);
    const DriverRun run = run_driver(driver, URL, "/nonexistent", /*color=*/true);
    EXPECT_EQ(run.status, 0);
    // With --color, each line is rendered from its own markup and ends with a newline.
    const std::string expected =
        platform::render_markup(
            "[cyan]Upgrading zelkor_cli from[/cyan] [bold]" + std::string(URL) + "[/bold]", true) +
        "\n" + platform::render_markup("[bold green]Upgrade complete.[/bold green]", true) + "\n" +
        platform::render_markup("[dim]Restart the CLI to use the newest version.[/dim]", true) +
        "\n";
    EXPECT_EQ(run.out, expected);
}

TEST(SelfUpgrade, TheServerAddressReachesTheInstallerUnchanged) {
    // Addresses containing spaces, brackets, shell metacharacters and option-like text. Each one
    // must arrive as a single argument.
    const std::vector<std::string> urls = {
        "http://127.0.0.1:11113/simple/zelkor/",
        "http://127.0.0.1:9/a b?x=[1]&y=$HOME;`id`",
        "--not-an-option",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        testing::TempDir dir;
        const fs::path driver = copy_driver(dir.path());
        write_fake_python(dir.path() / "python3", dir.path() / "args", "", "", 0);
        const DriverRun run = run_driver(driver, url, "/nonexistent");
        EXPECT_EQ(run.status, 0);
        const std::vector<std::string> args = read_lines(dir.path() / "args");
        // The interpreter path plus eight arguments; index 7 follows --find-links.
        ASSERT_EQ(args.size(), 9u);
        EXPECT_EQ(args[6], "--find-links");
        EXPECT_EQ(args[7], url);
        // The address is shown as it is, whatever brackets it holds.
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "Upgrading zelkor_cli from " + url);
    }
}

TEST(SelfUpgrade, WithoutPythonBesideItNoOtherIsUsed) {
    testing::TempDir dir;
    const fs::path bin = dir.path() / "bin";
    const fs::path driver = copy_driver(bin);
    // A python3 on PATH and one in the working folder belong to other installations.
    write_fake_python(dir.path() / "abs" / "python3", dir.path() / "abs-args", "", "", 0);
    write_fake_python(dir.path() / "python3", dir.path() / "cwd-args", "", "", 0);
    // PATH holds the "abs" folder and ".", and the working folder also has a python3, so two
    // candidates are reachable. Neither may be run.
    const DriverRun run =
        run_driver(driver, URL, (dir.path() / "abs").string() + ":.", false, dir.path());
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, STARTED);
    // The error names the interpreter beside the program, which does not exist here.
    EXPECT_EQ(run.err, "ERROR[Cannot start " + (bin / "python3").string() +
                           ": No such file or directory]");
    EXPECT_FALSE(fs::exists(dir.path() / "abs-args"));
    EXPECT_FALSE(fs::exists(dir.path() / "cwd-args"));
}

TEST(SelfUpgrade, RunsThePythonOfTheInstallationItWasStartedFrom) {
    testing::TempDir dir;
    // venv/bin/python3 is a link to the base interpreter, as in a virtual environment; a link to
    // the installed program elsewhere (say ~/bin/zelkor) upgrades the installation.
    const fs::path bin = dir.path() / "venv" / "bin";
    const fs::path driver = copy_driver(bin);
    write_fake_python(dir.path() / "base" / "python3", dir.path() / "args", "", "", 0);
    // The folder's python3 is a symlink to the base fake, which writes to "args".
    fs::create_symlink(dir.path() / "base" / "python3", bin / "python3");
    fs::create_directories(dir.path() / "home-bin");
    // The program is started through a link in another folder. That folder also has a python3,
    // which must not be used.
    fs::create_symlink(driver, dir.path() / "home-bin" / "zelkor");
    write_fake_python(dir.path() / "home-bin" / "python3", dir.path() / "wrong-args", "", "", 0);

    const DriverRun run = run_driver(dir.path() / "home-bin" / "zelkor", URL, "/nonexistent");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, STARTED + FINISHED);
    EXPECT_FALSE(fs::exists(dir.path() / "wrong-args"));
    // The interpreter is started by the link's own path, which selects the environment.
    ASSERT_TRUE(fs::exists(dir.path() / "args"));
    // The recorded $0 is the link's path in venv/bin, not the base path it points to.
    EXPECT_EQ(read_lines(dir.path() / "args").at(0), (bin / "python3").string());
}

}  // namespace
}  // namespace zelkor::kavrel
