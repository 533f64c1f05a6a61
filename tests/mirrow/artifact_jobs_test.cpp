/*
 * Pins how file_monitor_to_artifact_jobs turns a file type, a path and JSON content into labelled
 * file bodies, and how artifact_labels and make_artifacts agree with it. Parameterised Dispatch
 * and Csv cases fix the exact label and bytes for each type. Other tests cover the errors raised
 * for bad tables and for oversized output. Several tests run both on parse_json values and on
 * platform::carried_json text, and the two must give the same bytes. The last test has
 * make_artifacts feed an ArtifactSink one file at a time in bounded pieces.
 */
#include "mirrow/artifact_jobs.h"

#include "support/json_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::mirrow {

// Defined in the mirrow namespace, where gtest finds it by argument lookup, so a failing
// comparison prints each job's label and data.
void PrintTo(const ArtifactJob& job, std::ostream* os) {
    *os << "{label=\"" << job.label << "\", data=\"" << job.data << "\"}";
}

namespace {

using platform::Json;
using platform::parse_json;
using Jobs = std::vector<ArtifactJob>;

struct DispatchCase {
    const char* name;
    std::string file_type;
    std::string file_path;
    std::string content;  // JSON text
    Jobs expected;
};

// Prints only the case name, which also names each instance through the generator passed after the
// values.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, GivesTheJobsInOrder) {
    const DispatchCase& c = GetParam();
    // Whole vectors are compared, so the order of the jobs matters as much as their labels and
    // bodies.
    EXPECT_EQ(file_monitor_to_artifact_jobs(c.file_type, c.file_path, parse_json(c.content)), c.expected);
}

// Type names match in any letter case but not with surrounding spaces. An empty or blank path
// gives output.json, output.csv or folder, and a path is trimmed with its line breaks turned into
// spaces. json pretty-prints with two spaces, writing 1E2 as 100.0 and 1e16 as 1e+16. Other types
// write a string as is, skip an empty one and pretty-print anything else. json_folder writes one
// job per map key, in map order, under the base without trailing slashes, each value as JSON, and
// gives no jobs for anything but a map. csv tables a list of maps and treats everything else as
// other types do. excel and binary give nothing.
INSTANTIATE_TEST_SUITE_P(
    Mirrow, Dispatch,
    ::testing::Values(
        DispatchCase{"json_map_default_label", "json", "", R"({"a": 1})", {{"output.json", "{\n  \"a\": 1\n}"}}},
        DispatchCase{"json_type_any_case", "JSON", "x.json", R"("abc")", {{"x.json", "\"abc\""}}},
        DispatchCase{"json_null", "json", "", "null", {{"output.json", "null"}}},
        DispatchCase{"json_nested_non_ascii_and_controls", "json", "d.json",
                     "{\"名\": [\"é\\u0001\\n\", {}, []], \"b\": {\"c\": \"\\\"\\\\/\"}}",
                     {{"d.json",
                       "{\n  \"名\": [\n    \"é\\u0001\\n\",\n    {},\n    []\n  ],\n"
                       "  \"b\": {\n    \"c\": \"\\\"\\\\/\"\n  }\n}"}}},
        DispatchCase{"json_numbers_keep_their_kind", "json", "n.json",
                     "[1, 100000.0, 1e16, 0.00001, 0.0001, 1E2, -0.0, 12345678901234567890]",
                     {{"n.json", "[\n  1,\n  100000.0,\n  1e+16,\n  1e-05,\n  0.0001,\n  100.0,\n  -0.0,\n"
                                 "  12345678901234567890\n]"}}},
        DispatchCase{"type_with_space_is_no_kind", " json", "", R"("abc")", {{"output.json", "abc"}}},
        DispatchCase{"other_type_text_unchanged", "markdown", "", "\"abc\\r\\n\"", {{"output.json", "abc\r\n"}}},
        DispatchCase{"empty_type_is_file", "", "notes.txt", R"("abc")", {{"notes.txt", "abc"}}},
        DispatchCase{"other_type_empty_text_no_job", "file", "a.txt", R"("")", {}},
        DispatchCase{"other_type_zero", "file", "", "0", {{"output.json", "0"}}},
        DispatchCase{"other_type_false", "file", "", "false", {{"output.json", "false"}}},
        DispatchCase{"other_type_map", "txt", "m", R"({"k": [true, null]})",
                     {{"m", "{\n  \"k\": [\n    true,\n    null\n  ]\n}"}}},
        DispatchCase{"folder_in_map_order", "json_folder", "out//", R"({"b": 1, "a": {"x": []}})",
                     {{"out/b", "1"}, {"out/a", "{\n  \"x\": []\n}"}}},
        DispatchCase{"folder_default_base", "json_folder", "", R"({"b": 1, "a": 2})",
                     {{"folder/b", "1"}, {"folder/a", "2"}}},
        DispatchCase{"folder_only_slashes", "json_folder", "///", R"({"b": 1, "a": 2})",
                     {{"folder/b", "1"}, {"folder/a", "2"}}},
        DispatchCase{"folder_empty_value_still_a_job", "json_folder", "f", R"({"e": ""})", {{"f/e", "\"\""}}},
        DispatchCase{"folder_empty_map", "json_folder", "out", "{}", {}},
        DispatchCase{"folder_null", "json_folder", "out", "null", {}},
        DispatchCase{"folder_list", "json_folder", "out", R"([{"a": 1}])", {}},
        DispatchCase{"folder_number", "json_folder", "out", "5", {}},
        DispatchCase{"csv_text_unchanged", "csv", "t.csv", "\"a,b\\n1,2\"", {{"t.csv", "a,b\n1,2"}}},
        DispatchCase{"csv_empty_text_no_job", "csv", "t.csv", R"("")", {}},
        DispatchCase{"csv_empty_list_is_json", "csv", "", "[]", {{"output.csv", "[]"}}},
        DispatchCase{"csv_map_is_json", "csv", "", R"({"a": 1})", {{"output.csv", "{\n  \"a\": 1\n}"}}},
        DispatchCase{"csv_list_of_scalars_is_json", "csv", "", "[1, 2]", {{"output.csv", "[\n  1,\n  2\n]"}}},
        DispatchCase{"csv_null_is_json", "csv", "", "null", {{"output.csv", "null"}}},
        DispatchCase{"excel_nothing", "excel", "x.xlsx", R"("abc")", {}},
        DispatchCase{"binary_nothing", "Binary", "x.bin", R"({"a": 1})", {}},
        DispatchCase{"path_trimmed", "file", " \t a.txt \u3000", R"("x")", {{"a.txt", "x"}}},
        DispatchCase{"path_line_breaks_become_spaces", "file", "a\r\nb\nc", R"("x")", {{"a  b c", "x"}}},
        DispatchCase{"path_only_white_space", "csv", " \n ", R"([{"a": 1}])", {{"output.csv", "a\r\n1\r\n"}}},
        DispatchCase{"folder_key_line_break_trimmed", "json_folder", "out", R"({"x\n": 1})", {{"out/x", "1"}}}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

struct CsvCase {
    const char* name;
    std::string rows;  // JSON text: a list whose first element is a map
    std::string expected;
};

void PrintTo(const CsvCase& c, std::ostream* os) { *os << c.name; }

class Csv : public ::testing::TestWithParam<CsvCase> {};

// With the csv type and a list of maps, exactly one job is expected, labelled with the path as
// given.
TEST_P(Csv, WritesTheSpreadsheetDialect) {
    const Jobs jobs = file_monitor_to_artifact_jobs("csv", "t.csv", parse_json(GetParam().rows));
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_EQ(jobs[0].label, "t.csv");
    EXPECT_EQ(jobs[0].data, GetParam().expected);
}

// The header is the first row's keys in order, and later rows fill its columns by key, leaving
// missing ones empty. A field is quoted only for a comma, a quote or a line break, with quotes
// doubled; spaces and tabs stay bare. null is empty, booleans are True and False, and lists and
// maps use a one-line JSON form with ", " and ": ". A row whose only field is empty is written as
// "" so the line is not blank, while two empty fields stay bare.
INSTANTIATE_TEST_SUITE_P(
    Mirrow, Csv,
    ::testing::Values(
        CsvCase{"minimal_quoting", R"([{"name": "a,b", "n": 1}, {"name": "say \"hi\"", "n": true}])",
                "name,n\r\n\"a,b\",1\r\n\"say \"\"hi\"\"\",True\r\n"},
        CsvCase{"missing_field_is_empty", R"([{"a": 1, "b": 2}, {"a": 3}])", "a,b\r\n1,2\r\n3,\r\n"},
        CsvCase{"missing_field_order_follows_header", R"([{"a": 1, "b": 2}, {"b": 3, "a": 4}])",
                "a,b\r\n1,2\r\n4,3\r\n"},
        CsvCase{"lone_empty_field_quoted", R"([{"v": "x"}, {"v": null}, {"v": ""}, {}])",
                "v\r\nx\r\n\"\"\r\n\"\"\r\n\"\"\r\n"},
        CsvCase{"two_empty_fields_bare", R"([{"a": null, "b": ""}])", "a,b\r\n,\r\n"},
        CsvCase{"line_breaks_quoted_spaces_not", R"([{"s": " padded ", "nl": "a\nb", "cr": "x\ry", "t": "a\tb"}])",
                "s,nl,cr,t\r\n padded ,\"a\nb\",\"x\ry\",a\tb\r\n"},
        CsvCase{"cell_forms", R"([{"f": 1.0, "e": 1e16, "i": -7, "b": false, "l": [1, "a"], "m": {"k": true}}])",
                "f,e,i,b,l,m\r\n1.0,1e+16,-7,False,\"[1, \"\"a\"\"]\",\"{\"\"k\"\": true}\"\r\n"},
        CsvCase{"non_ascii_as_utf8", R"([{"名前": "Ёж"}])", "名前\r\nЁж\r\n"},
        CsvCase{"nested_forms_quoted_only_when_needed",
                R"([{"a": [[1]], "b": [], "c": {}, "d": [[1, 2]], "e": [{}], "f": [{"k": 1}], "g": ["x"], "h": [[null]]}])",
                "a,b,c,d,e,f,g,h\r\n[[1]],[],{},\"[[1, 2]]\",[{}],\"[{\"\"k\"\": 1}]\",\"[\"\"x\"\"]\",[[null]]\r\n"},
        CsvCase{"header_needing_quotes", R"([{"a,b": 1, "": 2}])", "\"a,b\",\r\n1,2\r\n"}),
    [](const ::testing::TestParamInfo<CsvCase>& info) { return std::string(info.param.name); });

// Row keys absent from the header fail the call, and the message names each extra key in quotes,
// in row order.
TEST(MirrowCsv, RowWithExtraKeyFailsNamingIt) {
    try {
        file_monitor_to_artifact_jobs("csv", "", parse_json(R"([{"a": 1}, {"a": 1, "c": 2, "d": 3}])"));
        FAIL() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("'c', 'd'"), std::string::npos) << error.what();
    }
}

// A wide table from the server: each row is placed in the header's columns in time proportional
// to its width, whatever order its keys come in.
TEST(MirrowCsv, WideRowsInAnyKeyOrderFillTheHeaderColumns) {
    // Row two lists the same keys backwards with negated values and row three is empty, so each
    // column must find its value by key: column i gets -i, and the empty row gives 199,999 commas.
    constexpr int kColumns = 200'000;
    std::string header_json = "{";
    std::string reversed_row = "{";
    std::string header_line;
    std::string values_line;
    std::string reversed_line;
    for (int i = 0; i < kColumns; ++i) {
        const char* sep = i + 1 < kColumns ? ", " : "}";
        header_json += "\"c" + std::to_string(i) + "\": " + std::to_string(i) + sep;
        const int back = kColumns - 1 - i;
        reversed_row += "\"c" + std::to_string(back) + "\": " + std::to_string(-back) + sep;
        const char* end = i + 1 < kColumns ? "," : "\r\n";
        header_line += "c" + std::to_string(i) + end;
        values_line += std::to_string(i) + end;
        reversed_line += std::to_string(-i) + end;
    }
    const Jobs jobs = file_monitor_to_artifact_jobs(
        "csv", "", parse_json("[" + header_json + ", " + reversed_row + ", {}]"));
    ASSERT_EQ(jobs.size(), 1U);
    const std::string empty_line = std::string(kColumns - 1, ',') + "\r\n";
    EXPECT_EQ(jobs[0].data, header_line + values_line + reversed_line + empty_line);
}

// A cell larger than a piece is written as it is read, a piece at a time, and gives the field a
// small one gives: enclosed in quotes when its text holds a comma, a quote or a line break (also
// one that only an escape makes), its quotes doubled. Read whole or carried, the same bytes.
TEST(MirrowCsv, ACellLargerThanAPieceIsWrittenAsASmallOneIs) {
    // Builds an expected CSV field: the text in quotes, with each quote doubled.
    const auto quoted = [](const std::string& text) {
        std::string field = "\"";
        for (const char c : text) field += c == '"' ? std::string("\"\"") : std::string(1, c);
        return field + "\"";
    };
    std::string escapes = "\"";
    while (escapes.size() < 300'000) escapes += "ab\\\\ \\u00e9\xe4\xb8\xad\\ud83d\\ude00\\t";
    std::string empty_texts_field = "\"[";
    // The compact JSON of the list holds quotes, so the field is quoted and each "" element
    // becomes """".
    for (int i = 0; i < 100'000; ++i) empty_texts_field += i == 0 ? "\"\"\"\"" : ", \"\"\"\"";
    empty_texts_field += "]\"";
    // Three hundred nested lists around one number; 500 copies make the compact form
    // comma-separated, and so quoted.
    const std::string deep = std::string(300, '[') + "1" + std::string(300, ']');
    const struct {
        const char* name;
        std::string cell;   // JSON text
        std::string field;  // as written
    } cases[] = {
        {"a text that needs no quotes", escapes + '"', platform::decode_valid_json_string_literal(escapes + '"')},
        {"a text whose last character, an escape, is a comma", escapes + "\\u002c\"",
         quoted(platform::decode_valid_json_string_literal(escapes + "\\u002c\""))},
        {"a text with an escaped quote", escapes + "\\u0022\\\"\"", quoted(platform::decode_valid_json_string_literal(escapes + "\\u0022\\\"\""))},
        {"a text with a line break", escapes + "\\u000a\"", quoted(platform::decode_valid_json_string_literal(escapes + "\\u000a\""))},
        {"a list of empty texts", testing::json_array_of(100'000, "\"\""), empty_texts_field},
        {"lists nested deep", testing::json_array_of(500, deep), quoted(platform::write_json(parse_json(testing::json_array_of(500, deep))))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rows = R"([{"a": 1, "c": )" + c.cell + "}]";
        const std::string expected = "a,c\r\n1," + c.field + "\r\n";
        // Guards that every case really is large, with over 100,000 bytes of output.
        ASSERT_GT(expected.size(), 100'000U);
        // Parsed and carried content must give the same bytes.
        for (const Json& content : {parse_json(rows), platform::carried_json(rows)}) {
            const Jobs jobs = file_monitor_to_artifact_jobs("csv", "t.csv", content);
            ASSERT_EQ(jobs.size(), 1U);
            // EXPECT_TRUE on == keeps gtest from printing both huge strings, so only the offset of
            // the first differing byte is shown.
            EXPECT_TRUE(jobs[0].data == expected) << "differs from byte " << std::mismatch(jobs[0].data.begin(), jobs[0].data.end(), expected.begin(), expected.end()).first - jobs[0].data.begin();
        }
    }
}

TEST(MirrowCsv, RowThatIsNotAMapFails) {
    // A later row that is a number or a list rather than a map throws TypeError.
    EXPECT_THROW(file_monitor_to_artifact_jobs("csv", "", parse_json(R"([{"a": 1}, 5])")), TypeError);
    EXPECT_THROW(file_monitor_to_artifact_jobs("csv", "", parse_json(R"([{"a": 1}, ["a"]])")), TypeError);
}

// `copies` lists, each of `depth` nested empty lists: a few bytes that indent to depth squared.
Json nested(int copies, int depth) {
    Json list = Json::array();
    for (int i = 0; i < copies; ++i) {
        Json deep = Json::array();
        // Worked size: each copy indents two more spaces per level on an opening and a closing
        // line, about 4 times the sum of 1 to 500, or some 0.5 MB; 200 copies come to about 100
        // MB.
        for (int d = 1; d < depth; ++d) deep = Json::array({std::move(deep)});
        list.push_back(std::move(deep));
    }
    return list;
}

TEST(MirrowJobs, PayloadsThatWouldWriteTooMuchAreRefused) {
    // A wide header, then rows that fill every column with an empty field.
    Json wide_rows = Json::array();
    Json header = Json::object();
    // 2000 columns, then 40,000 empty rows of 1,999 commas and a CRLF each, come to about 80 MB,
    // over the 64 MiB cap.
    for (int i = 0; i < 2000; ++i) header["column" + std::to_string(i)] = 1;
    wide_rows.push_back(header);
    for (int i = 0; i < 40000; ++i) wide_rows.push_back(Json::object());
    Json folder = Json::object();
    // Six members of 100 copies are about 50 MB each, under the per-file cap, but some 300 MB
    // together, over the 256 MiB per-message cap.
    for (int i = 0; i < 6; ++i) folder["part" + std::to_string(i)] = nested(100, 500);

    struct Case {
        const char* file_type;
        Json content;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"json", nested(200, 500), "a generated file may hold at most 64 MiB"},
        {"file", nested(200, 500), "a generated file may hold at most 64 MiB"},
        {"csv", wide_rows, "a generated file may hold at most 64 MiB"},
        {"json_folder", folder, "the files of one message may hold at most 256 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_type);
        try {
            file_monitor_to_artifact_jobs(c.file_type, "big", c.content);
            ADD_FAILURE() << "no refusal";
        } catch (const GeneratedFileTooLarge& error) {
            // The message is a fixed prefix followed by the cap that was passed.
            EXPECT_EQ(std::string(error.what()), std::string("too large to save: ") + c.says);
        }
    }
    // Below the limits the same shapes are written.
    EXPECT_EQ(file_monitor_to_artifact_jobs("json", "small", nested(2, 500)).size(), 1U);
}

// ---- content carried as its JSON text ----

// A payload whose content arrived as its text gives the files of its parsed value, byte for byte.
TEST(MirrowCarried, GivesTheFilesOfTheParsedContent) {
    // Cases cover duplicate keys, escapes and non-ASCII keys, lone surrogates read as U+FFFD, and
    // shapes that each type rejects or writes as JSON.
    const struct {
        const char* file_type;
        std::string content;
    } cases[] = {
        {"csv", R"([{"name": "a,b", "n": 1}, {"name": "say \"hi\"", "n": true}])"},
        {"csv", R"([{"a": 1, "b": 2}, {"b": 3}, {}, {"a": null, "b": ""}])"},
        {"csv", R"([{"v": "x"}, {"v": null}, {"v": ""}])"},
        {"csv", R"([{"f": 1.0, "e": 1e16, "i": -7, "u": 18446744073709551615, "b": false, "t": true,
                     "l": [1, "a", {"k": [true]}], "m": {"k": "\u00e9\n"}, "s": " padded ", "nl": "a\nb\r"}])"},
        {"csv", "[{\"\\u540d\": \"\\u0416\\\\\", \"a\": 1, \"\\u540d\": \"last wins\"}, {\"a\": 2}]"},
        {"csv", R"([{"a,b": 1, "": 2}])"},
        {"csv", R"([{"c": "x\u002cy", "q": "\u0022", "lf": "\u000a", "cr": "\u000D", "e": "\/\\\t\b\f\u00e9", "b": "\"\""}])"},
        {"csv", R"([{"a": [[1]], "b": [], "c": {}, "d": [[1, 2]], "e": [{}], "f": [{"k": 1}], "g": ["x"], "h": [ [ null ] ]}])"},
        {"csv", "[{\"a\": 1}, {\"a\": 2}]"},
        {"csv", "\"a,b\\r\\n1,2\""},
        {"csv", R"("")"},
        {"csv", "[]"},
        {"csv", "[1, {\"a\": 1}]"},
        {"csv", R"({"a": [1, 2]})"},
        {"csv", "null"},
        {"json", R"({"a": 1})"},
        {"json", R"({"nested": {"list": [1, [2, [3, []]], {}], "empty": {}}, "u": "\u4e2d\u00e9 \ud83d\ude00 \/"})"},
        {"json", "[0.1, 1e16, 1E2, 0.00001, 0.0001, -0.0, 100000.0, 12345678901234567890, -0]"},
        {"json", std::string(300, '[') + R"({"deep": true})" + std::string(300, ']')},
        {"json", R"("text \" with \\ escapes \u0001")"},
        {"json", "null"},
        {"json", "false"},
        {"json_folder", R"({"b": 1, "a": {"x": [], "y": "\u00e9"}, "c": "", "b": [2]})"},
        {"json_folder", "{}"},
        {"json_folder", "[1]"},
        {"json_folder", "\"x\""},
        {"file", "\"abc\\r\\n\\u00e9\""},
        {"file", R"("")"},
        {"file", "0"},
        {"md", R"({"k": [true, null]})"},
        {"excel", "\"abc\""},
        {"binary", R"({"a": 1})"},
        // Half a surrogate pair alone: U+FFFD, read or carried.
        {"csv", R"([{"a": "lone \ud800 x", "\udc00": "\ud83d\ude00\udc00"}])"},
        {"json", R"(["\ud800", {"\udc00k": "\ud83d\ude00\udc00"}])"},
        {"json_folder", R"({"\ud800": ["\udc00"]})"},
        {"file", R"("text \udc00 end")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file_type) + " " + c.content.substr(0, 100));
        // Each case is run parsed and carried: the jobs must match exactly, and artifact_labels
        // must give the jobs' labels in order for both forms.
        const Jobs parsed = file_monitor_to_artifact_jobs(c.file_type, "out", parse_json(c.content));
        EXPECT_EQ(file_monitor_to_artifact_jobs(c.file_type, "out", platform::carried_json(c.content)), parsed);
        std::vector<std::string> labels;
        for (const ArtifactJob& job : parsed) labels.push_back(job.label);
        EXPECT_EQ(artifact_labels(c.file_type, "out", parse_json(c.content)), labels);
        EXPECT_EQ(artifact_labels(c.file_type, "out", platform::carried_json(c.content)), labels);
    }
}

TEST(MirrowCarried, ATableIsCheckedRowByRowAsAParsedOneIs) {
    try {
        // The third row has keys c, a, d, c: rows are counted from 1 with the header as row 1, and
        // c is named once, before d.
        file_monitor_to_artifact_jobs("csv", "", platform::carried_json(R"([{"a": 1}, {"a": 1}, {"c": 2, "a": 1, "d": 3, "c": 4}])"));
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "CSV row 3 has fields not in the header: 'c', 'd'");
    }
    EXPECT_THROW(file_monitor_to_artifact_jobs("csv", "", platform::carried_json(R"([{"a": 1}, 5])")), TypeError);
    EXPECT_THROW(file_monitor_to_artifact_jobs("csv", "", platform::carried_json(R"([{"a": 1}, ["a"]])")), TypeError);
}

TEST(MirrowCarried, PayloadsThatWouldWriteTooMuchAreRefused) {
    // Lists of `count` lists nested 500 deep: a few KB that indent to some 0.5 MB each.
    const auto copies = [](std::size_t count) {
        // 499 brackets inside the outer list nest each copy 500 deep, as nested(…, 500) does, so
        // the sizes match those above.
        return testing::json_array_of(count, std::string(499, '[') + std::string(499, ']'));
    };
    std::string folder = "{";
    for (int i = 0; i < 6; ++i) folder += (i == 0 ? "\"" : ", \"") + std::to_string(i) + "\": " + copies(100);
    folder += "}";
    const struct {
        const char* file_type;
        std::string content;
        const char* says;
    } cases[] = {
        {"json", copies(200), "a generated file may hold at most 64 MiB"},
        {"json_folder", folder, "the files of one message may hold at most 256 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_type);
        try {
            file_monitor_to_artifact_jobs(c.file_type, "big", platform::carried_json(c.content));
            ADD_FAILURE() << "no refusal";
        } catch (const GeneratedFileTooLarge& error) {
            EXPECT_EQ(std::string(error.what()), std::string("too large to save: ") + c.says);
        }
    }
}

// The files of a payload are made one after the other, each handed on in pieces of some KiB:
// the writer never holds more than a piece of one file.
TEST(MirrowStream, FilesAreMadeOneAtATimeInPieces) {
    // Checks the sink protocol, where open and close alternate and writes come only between them,
    // and records each file's label, total size and largest piece.
    class Recorder final : public ArtifactSink {
    public:
        void open(const std::string& label) override {
            EXPECT_FALSE(is_open) << label;
            is_open = true;
            labels.push_back(label);
            sizes.push_back(0);
        }
        void write(std::string_view piece) override {
            EXPECT_TRUE(is_open);
            largest_piece = std::max(largest_piece, piece.size());
            sizes.back() += piece.size();
        }
        void close() override {
            EXPECT_TRUE(is_open);
            is_open = false;
        }
        bool is_open = false;
        std::vector<std::string> labels;
        std::vector<std::size_t> sizes;
        std::size_t largest_piece = 0;
    };
    // Four members whose indented form is some 8 MB each.
    const std::string member = testing::json_array_of(50, std::string(400, '[') + std::string(400, ']'));
    std::string folder = "{";
    for (int i = 0; i < 4; ++i) folder += (i == 0 ? "\"m" : ", \"m") + std::to_string(i) + "\": " + member;
    folder += "}";
    // 20,000 rows of "x,y" plus the header make 20,001 lines of 5 bytes, or 100,005 bytes, just
    // over each_at_least.
    const std::string rows = testing::json_array_of(20'000, R"({"a": "x", "b": "y"})");

    const struct {
        const char* file_type;
        Json content;
        std::vector<std::string> labels;
        std::size_t each_at_least;
    } cases[] = {
        {"json_folder", parse_json(folder), {"f/m0", "f/m1", "f/m2", "f/m3"}, 8'000'000},
        {"json_folder", platform::carried_json(folder), {"f/m0", "f/m1", "f/m2", "f/m3"}, 8'000'000},
        {"csv", parse_json(rows), {"f"}, 100'000},
        {"csv", platform::carried_json(rows), {"f"}, 100'000},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        // make_artifacts hands the files to the recorder instead of returning jobs.
        make_artifacts(c.file_type, "f", c.content, recorder);
        // Every opened file must have been closed by the end.
        EXPECT_FALSE(recorder.is_open);
        EXPECT_EQ(recorder.labels, c.labels);
        for (const std::size_t size : recorder.sizes) EXPECT_GE(size, c.each_at_least);
        // No piece may exceed 128 KiB, though each folder member is several MB.
        EXPECT_LE(recorder.largest_piece, std::size_t{128 * 1024});
    }
}

}  // namespace
}  // namespace zelkor::mirrow
