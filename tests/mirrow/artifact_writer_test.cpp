/*
 * Exercises write_mirrow, and its older name write_artifacts_to_tmp, end to end against a
 * temporary HOME. The tests check where each file lands, its name and content, what is refused
 * before any folder exists, and what is left after a failure. The fixture points HOME at a fresh
 * temporary folder and sets umask 022 for each test, so the expected layout
 * HOME/.zelkor/<segment>/generated_files and the rw-r--r-- file mode are fixed. Several tests
 * confirm afterwards that the data folder was never created.
 */
#include "mirrow/artifact_writer.h"

#include "mirrow/artifact_jobs.h"
#include "platform/files.h"
#include "platform/unicode.h"
#include "support/json_texts.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::mirrow {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using platform::parse_json;
using testing::TempDir;

// Lists the direct entries of a folder in the iterator's order, so a test can demand exactly the
// files it expects.
std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
    return out;
}

// Both paths are made canonical first, so symlinks and ".." cannot make an outside path look
// inside. lexically_relative gives an empty path when the two cannot be related, and a path
// starting with ".." when the path lies above the folder. The folder itself yields "." and counts
// as inside.
bool is_inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = fs::canonical(path).lexically_relative(fs::canonical(folder));
    return !relative.empty() && *relative.begin() != "..";
}

class MirrowWriter : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", home_.path().c_str(), 1);
        // The umask is fixed so new files get rw-r--r-- whatever the caller's umask is; TearDown
        // puts the old one back.
        old_umask_ = ::umask(022);
    }
    void TearDown() override { ::umask(old_umask_); }

    // The folder a given thread segment is expected to map to, below the temporary HOME.
    fs::path folder_of(const std::string& segment) const {
        return home_.path() / ".zelkor" / segment / "generated_files";
    }

    TempDir home_;
    mode_t old_umask_ = 0;
};

TEST_F(MirrowWriter, WritesUnderTheThreadFolderAndAnnouncesTheFile) {
    // A value holding a comma checks CSV quoting, and the expected text checks the CRLF line ends.
    const Json rows = parse_json(R"([{"name": "a,b", "n": 1}])");
    const auto written = write_mirrow(
        {.file_type = "csv", .file_path = "reports/Q1 summary.csv", .content = rows, .thread_hint = "thr-1"});

    ASSERT_EQ(written.size(), 1U);
    EXPECT_EQ(written[0].label, "reports/Q1 summary.csv");
    const fs::path path = written[0].absolute_path;
    EXPECT_EQ(path.parent_path(), folder_of("thr-1"));
    // Ten hex characters, "_", then the sanitized base name; the label keeps the path as it was
    // given.
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("[0-9a-f]{10}_Q1_summary\\.csv")))
        << path;
    EXPECT_EQ(entries_of(folder_of("thr-1")), std::vector<fs::path>{path});
    EXPECT_EQ(platform::read_file(path), "name,n\r\n\"a,b\",1\r\n");
    // rw-r--r-- is what a umask of 022 leaves.
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    EXPECT_EQ(format_generated_line(written[0].label, written[0].absolute_path),
              "Generated a file: reports/Q1 summary.csv (" + home_.path().string() + "/.zelkor/thr-1/generated_files/" +
                  path.filename().string() + ")");
}

TEST_F(MirrowWriter, OlderNameWritesTheSameWay) {
    const Json content("hello");
    // With no thread hint the file goes to the "unknown-thread" segment.
    const auto written = write_artifacts_to_tmp({.file_type = "file", .file_path = "a.txt", .content = content});
    ASSERT_EQ(written.size(), 1U);
    EXPECT_EQ(fs::path(written[0].absolute_path).parent_path(), folder_of("unknown-thread"));
    EXPECT_EQ(platform::read_file(written[0].absolute_path), "hello");
}

TEST(MirrowLine, Form) {
    EXPECT_EQ(format_generated_line("a", "/x"), "Generated a file: a (/x)");
    // Empty inputs still produce the fixed frame, leaving two spaces before the parentheses.
    EXPECT_EQ(format_generated_line("", ""), "Generated a file:  ()");
}

TEST_F(MirrowWriter, ThreadSegment) {
    struct Case {
        std::optional<std::string> hint;
        std::string segment;
    };
    // Hints that are missing, blank, or made only of dots after trimming fall back to
    // "unknown-thread". Dots next to other characters are kept, and slashes become "_", so "../.."
    // stays a single segment named ".._..".
    const Case cases[] = {
        {std::nullopt, "unknown-thread"},
        {"", "unknown-thread"},
        {" \t ", "unknown-thread"},
        {".", "unknown-thread"},
        {"..", "unknown-thread"},
        {" ... ", "unknown-thread"},
        {".a", ".a"},
        {"a..b", "a..b"},
        {"  a/b c  ", "a_b_c"},
        {"../..", ".._.."},
        {"/etc", "_etc"},
        {"线程-Поток", "线程-Поток"},
        {std::string(300, 'q'), std::string(128, 'q')},
    };
    for (const auto& c : cases) {
        // _artifact_dir also creates the folder, which the is_directory check below relies on.
        const fs::path folder = _artifact_dir(c.hint);
        EXPECT_EQ(folder, folder_of(c.segment)) << c.hint.value_or("(absent)");
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
        EXPECT_TRUE(is_inside(folder, home_.path() / ".zelkor")) << folder;
    }
    // An existing folder is accepted.
    EXPECT_EQ(_artifact_dir("a..b"), folder_of("a..b"));
}

TEST_F(MirrowWriter, HostileNamesStayInsideTheThreadFolder) {
    struct Case {
        std::string file_path;
        std::string thread_hint;
        std::string name_suffix;  // after the prefix and "_"
    };
    // Thread hints such as "..", "../..", "/etc" and "~" are sanitized to one segment. A file path
    // of "/" or "." has no usable component, so the writer's default name "artifact" is used
    // instead of the sanitizer's own "output".
    const Case cases[] = {
        {"../x", "t", "x"},
        {"/etc/passwd", "t", "passwd"},
        {"..", "t", ".."},
        {"../../..", "t", ".."},
        {"a/../../b", "..", "b"},
        {"..\\..\\evil", "../..", ".._.._evil"},
        {"/", "/etc", "artifact"},
        {".", "t", "artifact"},
        {"~/.bashrc", "~", ".bashrc"},
    };
    const Json content("data");
    for (const auto& c : cases) {
        const auto written =
            write_mirrow({.file_type = "file", .file_path = c.file_path, .content = content, .thread_hint = c.thread_hint});
        ASSERT_EQ(written.size(), 1U) << c.file_path;
        const fs::path path = written[0].absolute_path;
        EXPECT_EQ(written[0].label, c.file_path);
        // The expected parent is made canonical because the writer reports resolved paths.
        EXPECT_EQ(path.parent_path(), fs::canonical(_artifact_dir(c.thread_hint))) << c.file_path;
        EXPECT_TRUE(is_inside(path, home_.path() / ".zelkor")) << path;
        EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("[0-9a-f]{10}_.*"))) << path;
        // substr(11) skips the ten hex characters and the "_", leaving the sanitized name.
        EXPECT_EQ(path.filename().string().substr(11), c.name_suffix) << c.file_path;
        EXPECT_EQ(platform::read_file(path), "data");
    }
    // Folder payload keys are labels too.
    const Json folder = parse_json(R"({"..": 1, "../..": 2, "": 3, "/etc/passwd": 4})");
    for (const auto& item :
         write_mirrow({.file_type = "json_folder", .file_path = "..", .content = folder, .thread_hint = "t"})) {
        EXPECT_EQ(fs::path(item.absolute_path).parent_path(), folder_of("t")) << item.label;
    }
    // Nothing but the data folder appeared in the home folder.
    EXPECT_EQ(entries_of(home_.path()), std::vector<fs::path>{home_.path() / ".zelkor"});
}

TEST_F(MirrowWriter, SameLabelTwiceGivesTwoFiles) {
    // "x" and "x\n" both give the label "out/x", so labels are not unique. The differing hex
    // prefixes still keep the two files apart.
    const Json content = parse_json(R"({"x": 1, "x\n": 2})");
    const auto written = write_mirrow({.file_type = "json_folder", .file_path = "out", .content = content});
    ASSERT_EQ(written.size(), 2U);
    EXPECT_EQ(written[0].label, "out/x");
    EXPECT_EQ(written[1].label, "out/x");
    EXPECT_NE(written[0].absolute_path, written[1].absolute_path);
    EXPECT_EQ(platform::read_file(written[0].absolute_path), "1");
    EXPECT_EQ(platform::read_file(written[1].absolute_path), "2");
}

TEST_F(MirrowWriter, NoJobCreatesNothing) {
    const Json text("abc");
    const Json empty_text("");
    // "excel" and "binary" types, and a "file" whose text is empty, yield no job: the result is
    // empty and the data folder is not created.
    EXPECT_TRUE(write_mirrow({.file_type = "excel", .file_path = "x.xlsx", .content = text, .thread_hint = "t"}).empty());
    EXPECT_TRUE(write_mirrow({.file_type = "binary", .file_path = "x", .content = text, .thread_hint = "t"}).empty());
    EXPECT_TRUE(write_mirrow({.file_type = "file", .file_path = "x", .content = empty_text}).empty());
    EXPECT_FALSE(fs::exists(home_.path() / ".zelkor"));
}

TEST_F(MirrowWriter, CsvErrorCreatesNothing) {
    // The second row's keys differ from the first row's, and the error comes before any folder
    // exists.
    const Json rows = parse_json(R"([{"a": 1}, {"a": 1, "c": 2}])");
    EXPECT_THROW(write_mirrow({.file_type = "csv", .file_path = "x.csv", .content = rows, .thread_hint = "t"}),
                 std::invalid_argument);
    EXPECT_FALSE(fs::exists(home_.path() / ".zelkor"));
}

// Rows carried as text are written as they are read; a fault in the last of them (megabytes of
// rows after the first) still leaves no file, as does a refusal for size.
TEST_F(MirrowWriter, ACarriedPayloadThatFailsLateCreatesNothing) {
    // 100,000 rows. substr drops the closing "]" so one more element can be appended at the end:
    // an object with a new key, or a bare number.
    const std::string rows = testing::json_array_of(100'000, R"({"a": "x", "b": "y"})");
    const Json extra_key = platform::carried_json(rows.substr(0, rows.size() - 1) + R"(, {"a": 1, "c": 2}])");
    const Json not_a_map = platform::carried_json(rows.substr(0, rows.size() - 1) + ", 5]");
    // Each of the 300 elements is 499 nested arrays; written as JSON, this payload is refused with
    // GeneratedFileTooLarge.
    const Json too_large = platform::carried_json(
        testing::json_array_of(300, std::string(499, '[') + std::string(499, ']')));
    EXPECT_THROW(write_mirrow({.file_type = "csv", .file_path = "x.csv", .content = extra_key, .thread_hint = "t"}),
                 std::invalid_argument);
    EXPECT_THROW(write_mirrow({.file_type = "csv", .file_path = "x.csv", .content = not_a_map, .thread_hint = "t"}),
                 TypeError);
    EXPECT_THROW(write_mirrow({.file_type = "json", .file_path = "x.json", .content = too_large, .thread_hint = "t"}),
                 GeneratedFileTooLarge);
    // In all three cases the data folder is absent afterwards, even though the fault sits after
    // megabytes of valid rows.
    EXPECT_FALSE(fs::exists(home_.path() / ".zelkor"));
}

std::size_t crlf_lines(const std::string& text) {
    std::size_t lines = 0;
    // Counts non-overlapping "\r\n" pairs; each CSV line here ends with one, so this is the line
    // count.
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
    return lines;
}

// Tables that fill a message (16 MiB), carried as their text, are written whole.
TEST_F(MirrowWriter, TablesThatFillAMessageAreWrittenWhole) {
    // 16 << 20 is 16,777,216 bytes, and each payload must stay below it.
    constexpr std::size_t kMessageLimit = 16U << 20;
    constexpr std::size_t kFlagRows = 240'000;
    const std::string flags = testing::json_array_of(
        kFlagRows, R"({"f1": "Y", "f2": "N", "f3": "Y", "f4": "N", "f5": "Y", "f6": "N"})");
    // One cell 1,000 bytes under the limit, to leave room for the JSON around it.
    const std::string one_cell = R"([{"text": ")" + std::string(kMessageLimit - 1000, 'x') + R"("}])";
    std::string wide_row = "{";
    // 700,000 keys "0" to "699999", each with the value 1.
    for (int i = 0; i < 700'000; ++i) wide_row += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":1";
    wide_row += "}";
    // Expected lines: 240,000 rows plus a header give 240,001. One cell gives a header and a row,
    // 2. The wide row followed by {} gives a header, the row and an empty row, 3; that empty row
    // of 700,000 columns is 699,999 commas, so the file ends in commas.
    const struct {
        const char* name;
        std::string rows;
        std::size_t lines;
        std::string last_line;
    } cases[] = {
        {"240,000 rows of six flags", flags, kFlagRows + 1, "Y,N,Y,N,Y,N\r\n"},
        {"one cell of 16 MB", one_cell, 2, std::string(100, 'x') + "\r\n"},
        {"one row of 700,000 columns", "[" + wide_row + ", {}]", 3, std::string(100, ',') + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.rows.size(), kMessageLimit);
        const Json content = platform::carried_json(c.rows);
        const auto written = write_mirrow({.file_type = "csv", .file_path = "t.csv", .content = content, .thread_hint = "t"});
        ASSERT_EQ(written.size(), 1U);
        const std::string csv = platform::read_file(written[0].absolute_path);
        EXPECT_EQ(crlf_lines(csv), c.lines);
        EXPECT_TRUE(csv.ends_with(c.last_line));
        // Each multi-megabyte file is removed before the next case.
        fs::remove(written[0].absolute_path);
    }
}

TEST_F(MirrowWriter, SymlinkedDataFolderIsReportedAsItsTarget) {
    TempDir elsewhere;
    const fs::path target = elsewhere.path() / "data";
    fs::create_directory(target);
    // The data folder is a symlink to a folder outside HOME.
    fs::create_directory_symlink(target, home_.path() / ".zelkor");

    const Json content("x");
    const auto written = write_mirrow({.file_type = "file", .file_path = "a.txt", .content = content, .thread_hint = "t"});
    ASSERT_EQ(written.size(), 1U);
    const fs::path path = written[0].absolute_path;
    // The reported path goes through the symlink's target, not through HOME.
    EXPECT_EQ(path.parent_path(), target / "t" / "generated_files");
    EXPECT_EQ(format_generated_line(written[0].label, written[0].absolute_path),
              "Generated a file: a.txt (" + path.string() + ")");
    EXPECT_EQ(platform::read_file(path), "x");
}

TEST_F(MirrowWriter, FailureStopsAtTheFailingFileAndKeepsEarlierOnes) {
    // The process may write no file past 1 KiB: the second file fails.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 1024;
    // SIGXFSZ is ignored so that passing the limit makes the write fail with an error instead of
    // ending the process.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // "a" fits under 1 KiB, "b" at 4,096 bytes does not, and "c" is never reached.
    Json content = Json::object();
    content["a"] = 1;
    content["b"] = std::string(4096, 'x');
    content["c"] = 3;
    EXPECT_THROW(write_mirrow({.file_type = "json_folder", .file_path = "f", .content = content, .thread_hint = "t"}),
                 fs::filesystem_error);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    const auto left = entries_of(folder_of("t"));
    // Only "a" is left: no partial "b" and no "c".
    ASSERT_EQ(left.size(), 1U);
    EXPECT_TRUE(std::regex_match(left[0].filename().string(), std::regex("[0-9a-f]{10}_a")));
}

TEST_F(MirrowWriter, NamesLongInBytesAreCutAtAWholeCodePoint) {
    struct Case {
        std::string file_path;
        std::string thread_hint;
    };
    // wide is 600 bytes and wider is 512 bytes, both over the 255-byte name limit.
    std::string wide;     // 200 three-byte letters
    std::string wider;    // 128 four-byte letters
    for (int i = 0; i < 200; ++i) wide += "\u4e2d";
    for (int i = 0; i < 128; ++i) wider += "\U00010000";
    // Covers a long file name, a long thread hint, and both at once.
    const Case cases[] = {{wide, "t"}, {"a.txt", wider}, {wider, wide}};
    for (const auto& c : cases) {
        const Json content("x");
        const auto written =
            write_mirrow({.file_type = "file", .file_path = c.file_path, .content = content, .thread_hint = c.thread_hint});
        ASSERT_EQ(written.size(), 1U);
        const fs::path path = written[0].absolute_path;
        EXPECT_EQ(platform::read_file(path), "x");
        // Checks the file name and the thread segment folder two levels up.
        for (const fs::path& name : {path.filename(), path.parent_path().parent_path().filename()}) {
            EXPECT_LE(name.native().size(), 255U) << name;
            EXPECT_TRUE(platform::is_valid_utf8(name.native())) << name;
        }
    }
}

TEST_F(MirrowWriter, TheAppFolderIsPrivateWhenTheWriterCreatesIt) {
    const Json content("x");
    const auto written = write_mirrow({.file_type = "file", .file_path = "a.txt", .content = content, .thread_hint = "t"});
    ASSERT_EQ(written.size(), 1U);
    // The data folder gets owner-only access, although the umask of 022 would have left read and
    // execute for group and others.
    EXPECT_EQ(fs::status(home_.path() / ".zelkor").permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace zelkor::mirrow
