#include "pellor/mime_types.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zelkor::pellor {
namespace {

// A small table in the system file's form, comments and blank lines included.
constexpr std::string_view kFixture =
    "# comment line\n"
    "\n"
    "text/plain\t\t\t\ttxt text\n"
    "application/x-tar\t\t\ttar\n"
    "image/svg+xml\t\t\t\tsvg svgz\n"
    "application/gzip\t\t\tgz\n"
    "application/x-sh\t\t\tsh\n"
    "text/x-sh\t\t\t\tsh   # the later line wins\n"
    "application/json json # trailing comment\n"
    "text/x-readme  # only a comment after the type\n"
    "   \t  \n"
    "text/csv csv";  // no final line break

TEST(MimeTable, LookupByExtensionWithCompressionSuffixesLookedThrough) {
    detail::MimeTable table;
    table.read(kFixture);
    struct Case {
        const char* path;
        std::optional<std::string> type;
    };
    const Case cases[] = {
        {"/w/a.txt", "text/plain"},
        {"/w/A.TXT", "text/plain"},            // extensions compare without case
        {"/w/notes.text", "text/plain"},
        {"/w/x.txt.gz", "text/plain"},         // compressed: the type of the name before .gz
        {"/w/x.txt.bz2", "text/plain"},
        {"/w/x.txt.xz", "text/plain"},
        {"/w/x.txt.br", "text/plain"},
        {"/w/x.txt.Z", "text/plain"},
        {"/w/x.gz", std::nullopt},             // compressed, nothing before: no type
        {"/w/x.GZ", "application/gzip"},       // encodings match with case, so this is a plain .gz
        {"/w/x.txt.GZ", "application/gzip"},
        {"/w/x.tar.gz", "application/x-tar"},
        {"/w/x.tgz", "application/x-tar"},     // short archive names are expanded first
        {"/w/x.TGZ", "application/x-tar"},
        {"/w/x.svgz", "image/svg+xml"},
        {"/w/x.tbz2", "application/x-tar"},
        {"/w/run.sh", "text/x-sh"},
        {"/w/data.json", "application/json"},
        {"/w/t.csv", "text/csv"},
        {"/w/README", std::nullopt},
        {"/w/.txt", std::nullopt},             // a leading dot starts no extension
        {"/w/..txt", std::nullopt},
        {"/w/.hidden.txt", "text/plain"},
        {"/w/a.", std::nullopt},
        {"/dir.txt/file", std::nullopt},       // only the last component counts
        {"/w/x.unknownext", std::nullopt},
        {"/w/double.json.txt", "text/plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(table.lookup(c.path), c.type) << c.path;
}

TEST(MimeTable, BuiltinTableCoversCommonTypesWithoutTheSystemFile) {
    const detail::MimeTable table = detail::MimeTable::builtin();
    EXPECT_EQ(table.lookup("/w/a.txt"), "text/plain");
    EXPECT_EQ(table.lookup("/w/a.txt.gz"), "text/plain");
    EXPECT_EQ(table.lookup("/w/page.HTML"), "text/html");
    EXPECT_EQ(table.lookup("/w/doc.pdf"), "application/pdf");
    EXPECT_EQ(table.lookup("/w/img.jpeg"), "image/jpeg");
    EXPECT_EQ(table.lookup("/w/a.tgz"), "application/x-tar");
    EXPECT_EQ(table.lookup("/w/a.nosuchext"), std::nullopt);
}

TEST(MimeTable, GuessTypeFallsBackToFile) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/w/x.txt.gz", "text/plain"},
        {"/w/x.gz", "file"},
        {"/w/report.pdf", "application/pdf"},
        {"/w/archive.tar.gz", "application/x-tar"},
        {"/w/Makefile", "file"},
        {"/w/blob.zzqqx", "file"},
    };
    for (const Case& c : cases) EXPECT_EQ(_guess_type(c.path), c.type) << c.path;
}

TEST(MimeTable, SystemTableOverridesTheBuiltinOne) {
    if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types on this machine";
    // The built-in table lacks these; the system table of media-types has them.
    EXPECT_EQ(detail::MimeTable::builtin().lookup("/w/a.odt"), std::nullopt);
    EXPECT_EQ(_guess_type("/w/a.odt"), "application/vnd.oasis.opendocument.text");
    EXPECT_EQ(_guess_type("/w/a.tar.xz"), "application/x-tar");
}

}  // namespace
}  // namespace zelkor::pellor
