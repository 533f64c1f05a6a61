/*
 * Tests the multipart/form-data body builder: a file part followed by two text fields, each part
 * opened by a boundary line, with a closing boundary line ending in --. A fixed boundary makes
 * bodies comparable byte for byte and their length predictable from the variable parts. The tests
 * also check how disposition values are escaped and the boundaries built from version 4 UUIDs,
 * including the seam that replaces the UUID source.
 */
#include "pellor/multipart_body.h"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include <regex>
#include <set>
#include <string>

namespace zelkor::pellor {
namespace {

// Delimiter lines are -- plus this boundary, which is why the expected text shows six dashes.
const std::string kBoundary = "----kavrel-upload-0123456789abcdef0123456789abcdef";

std::string body_of(std::string_view filename, std::string_view content, std::string_view type,
                    std::string_view thread_id, std::string_view user_id) {
    MultipartBody body(kBoundary);
    body._append_file("file", filename, content, type);
    body._append_field("thread_id", thread_id);
    body._append_field("user_id", user_id);
    return std::move(body).finish();
}

TEST(MultipartBody, GoldenBodyOfAFiveByteTextFile) {
    const std::string expected =
        "------kavrel-upload-0123456789abcdef0123456789abcdef\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "hello\r\n"
        "------kavrel-upload-0123456789abcdef0123456789abcdef\r\n"
        "Content-Disposition: form-data; name=\"thread_id\"\r\n"
        "\r\n"
        "t1\r\n"
        "------kavrel-upload-0123456789abcdef0123456789abcdef\r\n"
        "Content-Disposition: form-data; name=\"user_id\"\r\n"
        "\r\n"
        "u22\r\n"
        "------kavrel-upload-0123456789abcdef0123456789abcdef--\r\n";
    const std::string body = body_of("a.txt", "hello", "text/plain", "t1", "u22");
    EXPECT_EQ(body, expected);
    // 427 bytes is the 402 fixed bytes plus 5 for the filename, 10 for the type, 2 for the thread
    // id, 3 for the user id and 5 for the content.
    EXPECT_EQ(body.size(), 427u);
}

TEST(MultipartBody, LengthIsFixedOverheadPlusTheVariableParts) {
    struct Case {
        std::string filename;
        std::string escaped_filename;
        std::string content;
        std::string type;
        std::string thread_id;
        std::string user_id;
    };
    const Case cases[] = {
        {"a.txt", "a.txt", "hello", "text/plain", "t1", "u22"},
        {"empty.bin", "empty.bin", "", "file", "", ""},
        {"q\"uo\"te.txt", "q%22uo%22te.txt", "x", "text/plain", "thread", "user"},
        {"line\r\nbreak", "line%0D%0Abreak", std::string("\0\r\n--", 5), "a", "b", "c"},
        {"r\xc3\xa9sum\xc3\xa9.pdf", "r\xc3\xa9sum\xc3\xa9.pdf", "%PDF", "application/pdf", "\xe2\x9c\x93", "u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filename);
        const std::string body = body_of(c.filename, c.content, c.type, c.thread_id, c.user_id);
        // Only the escaped filename counts, so each quote grows from one byte to three; the
        // content is copied raw, NUL and CRLF included.
        EXPECT_EQ(body.size(), 402 + c.escaped_filename.size() + c.type.size() + c.thread_id.size() +
                                   c.user_id.size() + c.content.size());
        EXPECT_NE(body.find("filename=\"" + c.escaped_filename + "\"\r\n"), std::string::npos);
    }
}

TEST(MultipartBody, EmptyFileAndEmptyFieldsStillHaveTheirParts) {
    const std::string body = body_of("e.txt", "", "text/plain", "", "");
    EXPECT_NE(body.find("Content-Type: text/plain\r\n\r\n\r\n--"), std::string::npos);
    EXPECT_NE(body.find("name=\"thread_id\"\r\n\r\n\r\n--"), std::string::npos);
    EXPECT_NE(body.find("name=\"user_id\"\r\n\r\n\r\n--"), std::string::npos);
}

// Only quote, CR and LF are percent-encoded; %, backslash, tab and UTF-8 bytes pass through
// unchanged.
TEST(MultipartBody, DispositionValuesEscapeOnlyQuoteCarriageReturnAndLineFeed) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain.txt", "plain.txt"},
        {"a\"b", "a%22b"},
        {"a\rb\nc", "a%0Db%0Ac"},
        {"100%;\\'<>\t.txt", "100%;\\'<>\t.txt"},
        {"\xe6\x97\xa5\xe6\x9c\xac.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt"},
    };
    for (const auto& [raw, escaped] : cases) EXPECT_EQ(escape_disposition_value(raw), escaped) << raw;
}

TEST(MultipartBody, FreshBoundariesAreRandomVersion4UuidsInHex) {
    // The 18 prefix characters plus 32 hex digits make 50; the fixed 4 marks version 4, and the 8,
    // 9, a or b marks the variant.
    const std::regex form("----kavrel-upload-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string boundary = new_boundary();
        EXPECT_EQ(boundary.size(), 50u);
        EXPECT_TRUE(std::regex_match(boundary, form)) << boundary;
        seen.insert(boundary);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(MultipartBody, UuidSourceSeamFixesTheBoundary) {
    // The replaced source makes the boundary deterministic; it is reset right after one call, so
    // the final check sees random boundaries again.
    detail::set_uuid_source([] { return boost::uuids::string_generator()("3f1a2b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b"); });
    const std::string fixed = new_boundary();
    detail::set_uuid_source({});
    // The UUID's hyphens are dropped from the boundary.
    EXPECT_EQ(fixed, "----kavrel-upload-3f1a2b4c5d6e4f708a9b0c1d2e3f4a5b");
    EXPECT_NE(new_boundary(), fixed);
}

}  // namespace
}  // namespace zelkor::pellor
