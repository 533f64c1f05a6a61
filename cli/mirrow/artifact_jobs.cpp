#include "mirrow/artifact_jobs.h"

#include "platform/unicode.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zelkor::mirrow {
namespace {

using platform::Json;

// What the payload's files may still hold.
class SizeBudget {
public:
    // The most the next file may hold.
    std::size_t next_file() const { return std::min(kMaxGeneratedFileBytes, left_); }

    void charge(std::size_t bytes) {
        if (bytes > next_file()) refuse();
        left_ -= bytes;
    }

    // The next file would pass what is left.
    [[noreturn]] void refuse() const {
        if (left_ >= kMaxGeneratedFileBytes) {
            throw GeneratedFileTooLarge("too large to save: a generated file may hold at most " +
                                        std::to_string(kMaxGeneratedFileBytes >> 20) + " MiB");
        }
        throw GeneratedFileTooLarge("too large to save: the files of one message may hold at most " +
                                    std::to_string(kMaxGeneratedPayloadBytes >> 20) + " MiB");
    }

private:
    std::size_t left_ = kMaxGeneratedPayloadBytes;
};

// At most one job: none for empty data; the label made one trimmed line, "(artifact)" when
// nothing is left of it, because the announcement line carries it.
std::vector<ArtifactJob> one(std::string label, std::string data, SizeBudget& budget) {
    if (data.empty()) return {};
    budget.charge(data.size());
    for (char& c : label) {
        if (c == '\n') c = ' ';
    }
    for (char& c : label) {
        if (c == '\r') c = ' ';
    }
    label = platform::trim_white_space(label);
    if (label.empty()) label = "(artifact)";
    std::vector<ArtifactJob> jobs;
    jobs.push_back({std::move(label), std::move(data)});
    return jobs;
}

// Indented by two, non-ASCII kept as UTF-8. The writer has a form for every value (it never
// refuses one), so no fall-back to a text form is needed. Building stops at what the budget
// allows.
std::string json_form(const Json& value, const SizeBudget& budget) {
    try {
        return platform::write_json(value, {.layout = platform::JsonLayout::indented,
                                            .non_ascii = platform::NonAscii::utf8,
                                            .max_bytes = budget.next_file()});
    } catch (const platform::JsonTooLarge&) {
        budget.refuse();
    }
}

// ---- CSV: the common spreadsheet dialect, minimal quoting, CRLF after every record ----

void append_field(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (const char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void append_record(std::string& out, const std::vector<std::string>& fields) {
    // A lone empty field would read back as an empty line, not as a record.
    if (fields.size() == 1 && fields.front().empty()) {
        out += "\"\"\r\n";
        return;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        append_field(out, fields[i]);
    }
    out += "\r\n";
}

std::string cell(const Json& value) {
    if (value.is_null()) return {};
    // Text unchanged, integers in decimal, floats as 1.0 / 1e+16, True/False, and nested lists
    // and maps as compact JSON.
    return platform::text_form(value);
}

std::string quoted_keys(const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) {
        if (!text.empty()) text += ", ";
        text += '\'' + key + '\'';
    }
    return text;
}

// `rows` is a non-empty list whose first element is a map; its keys are the columns.
std::string csv_form(const Json& rows, const SizeBudget& budget) {
    std::vector<std::string> fields;
    // Column of each header key: a row is placed member by member, since looking each key up in
    // the other map would make a wide row quadratic.
    std::unordered_map<std::string_view, std::size_t> columns;
    const auto& header = rows.front().get_ref<const Json::object_t&>();
    fields.reserve(header.size());
    columns.reserve(header.size());
    for (const auto& [key, value] : header) {
        columns.emplace(key, fields.size());
        fields.push_back(key);
    }

    std::string out;
    append_record(out, fields);
    std::size_t number = 0;
    std::vector<const Json*> placed;
    for (const Json& row : rows) {
        ++number;
        if (!row.is_object()) {
            throw TypeError("CSV row " + std::to_string(number) + " is not a map");
        }
        placed.assign(fields.size(), nullptr);
        std::vector<std::string> extra;
        for (const auto& [key, value] : row.get_ref<const Json::object_t&>()) {
            const auto column = columns.find(key);
            if (column == columns.end()) {
                extra.push_back(key);
            } else {
                placed[column->second] = &value;
            }
        }
        if (!extra.empty()) {
            throw std::invalid_argument("CSV row " + std::to_string(number) +
                                        " has fields not in the header: " + quoted_keys(extra));
        }
        std::vector<std::string> record;
        record.reserve(fields.size());
        for (const Json* value : placed) record.push_back(value == nullptr ? std::string() : cell(*value));
        append_record(out, record);
        // Short rows of a wide table widen to the header: the table can outgrow its payload.
        if (out.size() > budget.next_file()) budget.refuse();
    }
    return out;
}

std::string or_default(const std::string& path, const char* fallback) {
    return path.empty() ? std::string(fallback) : path;
}

}  // namespace

std::vector<ArtifactJob> file_monitor_to_artifact_jobs(std::string_view file_type,
                                                       std::string_view file_path,
                                                       const Json& content) {
    // The type is not trimmed: " json" is no known kind.
    const std::string ft = file_type.empty() ? std::string("file") : platform::to_lower(file_type);
    const std::string fp = platform::trim_white_space(file_path);
    SizeBudget budget;

    if (ft == "json") {
        return one(or_default(fp, "output.json"), json_form(content, budget), budget);
    }
    if (ft == "json_folder") {
        if (!content.is_object()) return {};
        std::string base = fp;
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (base.empty()) base = "folder";
        std::vector<ArtifactJob> jobs;
        for (auto it = content.begin(); it != content.end(); ++it) {
            for (auto& job : one(base + "/" + it.key(), json_form(it.value(), budget), budget)) {
                jobs.push_back(std::move(job));
            }
        }
        return jobs;
    }
    if (ft == "csv") {
        std::string label = or_default(fp, "output.csv");
        if (content.is_string()) return one(std::move(label), content.get<std::string>(), budget);
        if (content.is_array() && !content.empty() && content.front().is_object()) {
            return one(std::move(label), csv_form(content, budget), budget);
        }
        return one(std::move(label), json_form(content, budget), budget);
    }
    if (ft == "excel" || ft == "binary") return {};

    std::string data = content.is_string() ? content.get<std::string>() : json_form(content, budget);
    return one(or_default(fp, "output.json"), std::move(data), budget);
}

}  // namespace zelkor::mirrow
