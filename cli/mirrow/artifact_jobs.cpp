#include "mirrow/artifact_jobs.h"

#include "platform/json_text.h"
#include "platform/unicode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zelkor::mirrow {
namespace {

using platform::Json;

// Pieces handed on at a time; what one file holds in memory while it is made.
constexpr std::size_t kPieceBytes = 64 * 1024;

// The content as given: its decoded value, or the JSON text it was carried as.
struct Content {
    enum class Kind { text, list, map, other };

    explicit Content(const Json& content) : value(content), carried(platform::carried_json_text(content)) {
        if (!carried) {
            kind = content.is_string() ? Kind::text : content.is_array() ? Kind::list : content.is_object() ? Kind::map : Kind::other;
            return;
        }
        platform::JsonTokenizer tokens(*carried);
        const platform::JsonToken first = tokens.next();
        if (first == platform::JsonToken::string) literal = tokens.token();
        kind = first == platform::JsonToken::string        ? Kind::text
               : first == platform::JsonToken::begin_array  ? Kind::list
               : first == platform::JsonToken::begin_object ? Kind::map
                                                            : Kind::other;
        // A table: a list whose first element is a map.
        if (kind == Kind::list) first_is_map = tokens.next() == platform::JsonToken::begin_object;
    }

    bool empty_text() const {
        if (kind != Kind::text) return false;
        return carried ? literal == "\"\"" : value.get_ref<const std::string&>().empty();
    }
    bool table() const {
        if (kind != Kind::list) return false;
        return carried ? first_is_map : !value.empty() && value.front().is_object();
    }

    const Json& value;
    std::optional<std::string_view> carried;
    Kind kind = Kind::other;
    std::string_view literal;  // a carried text's string literal
    bool first_is_map = false;
};

[[noreturn]] void not_valid_json() { throw platform::JsonSyntaxError("the carried content is not valid JSON"); }

// The members of a carried object, a key given twice in its first place with its last value, as
// the reader keeps them.
std::vector<std::pair<std::string, std::string_view>> members_of(std::string_view object_text) {
    std::vector<std::pair<std::string, std::string_view>> members;
    std::unordered_map<std::string, std::size_t> positions;
    const platform::JsonWalk walk =
        platform::for_each_json_member(object_text, [&](std::string&& key, std::string_view value) {
            const auto [found, added] = positions.try_emplace(key, members.size());
            if (added) {
                members.emplace_back(std::move(key), value);
            } else {
                members[found->second].second = value;
            }
            return true;
        });
    if (walk != platform::JsonWalk::done) not_valid_json();
    return members;
}

// A label made one trimmed line, "(artifact)" when nothing is left of it, because the
// announcement line carries it.
std::string one_line_label(std::string label) {
    for (char& c : label) {
        if (c == '\n') c = ' ';
    }
    for (char& c : label) {
        if (c == '\r') c = ' ';
    }
    label = platform::trim_white_space(label);
    if (label.empty()) label = "(artifact)";
    return label;
}

// The sink behind the size limits: a file is refused as soon as its bytes would pass what it may
// hold, before they are handed on.
class Budgeted {
public:
    explicit Budgeted(ArtifactSink& sink) : sink_(sink) {}

    void open(std::string label) {
        limit_ = std::min(kMaxGeneratedFileBytes, left_);
        bytes_ = 0;
        sink_.open(one_line_label(std::move(label)));
    }

    void write(std::string_view piece) {
        if (piece.size() > limit_ - bytes_) refuse();
        bytes_ += piece.size();
        sink_.write(piece);
    }

    void close() {
        left_ -= bytes_;
        sink_.close();
    }

    platform::JsonPieceSink pieces() {
        return [this](std::string_view piece) { write(piece); };
    }

private:
    [[noreturn]] void refuse() const {
        if (left_ >= kMaxGeneratedFileBytes) {
            throw GeneratedFileTooLarge("too large to save: a generated file may hold at most " +
                                        std::to_string(kMaxGeneratedFileBytes >> 20) + " MiB");
        }
        throw GeneratedFileTooLarge("too large to save: the files of one message may hold at most " +
                                    std::to_string(kMaxGeneratedPayloadBytes >> 20) + " MiB");
    }

    ArtifactSink& sink_;
    std::size_t left_ = kMaxGeneratedPayloadBytes;
    std::size_t limit_ = 0;
    std::size_t bytes_ = 0;
};

// A text file: the text as it is; none for an empty text.
void text_file(std::string label, const Content& content, Budgeted& out) {
    if (content.empty_text()) return;
    std::string decoded;
    if (content.carried) decoded = platform::decode_valid_json_string_literal(content.literal);
    const std::string_view text = content.carried ? std::string_view(decoded) : content.value.get_ref<const std::string&>();
    out.open(std::move(label));
    for (std::size_t at = 0; at < text.size(); at += kPieceBytes) out.write(text.substr(at, kPieceBytes));
    out.close();
}

// Indented by two, non-ASCII kept as UTF-8. The writer has a form for every value (it never
// refuses one), so no fall-back to a text form is needed.
constexpr platform::JsonWriteOptions kJsonForm{.layout = platform::JsonLayout::indented,
                                                .non_ascii = platform::NonAscii::utf8};

void json_file(std::string label, const Json& value, Budgeted& out) {
    out.open(std::move(label));
    if (const auto carried = platform::carried_json_text(value)) {
        platform::write_json_text_to(*carried, kJsonForm, out.pieces());
    } else {
        platform::write_json_to(value, kJsonForm, out.pieces());
    }
    out.close();
}

void json_text_file(std::string label, std::string_view text, Budgeted& out) {
    out.open(std::move(label));
    platform::write_json_text_to(text, kJsonForm, out.pieces());
    out.close();
}

// ---- CSV: the common spreadsheet dialect, minimal quoting, CRLF after every record ----

// Whether a field holding `text` is enclosed in double quotes.
bool needs_quotes(std::string_view text) { return text.find_first_of(",\"\r\n") != std::string_view::npos; }

// The records of one table, field by field, handed on a few KiB at a time. A field is written as
// it is read, a piece at a time, so that a large cell costs no more than a piece; whether it is
// enclosed in quotes is decided before its first piece.
class CsvOut {
public:
    explicit CsvOut(Budgeted& out) : out_(out) { buffer_.reserve(kPieceBytes); }

    // A field whose text is at hand.
    void field(std::string_view text) {
        begin_field(needs_quotes(text));
        piece(text);
        end_field();
    }

    // A field given in pieces; `quoted` when any of them holds a character that needs quotes.
    void begin_field(bool quoted) {
        if (fields_++ > 0) put(",");
        quoted_ = quoted;
        if (quoted_) put("\"");
    }

    void piece(std::string_view text) {
        if (!quoted_) {
            put(text);
            return;
        }
        for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"')) {
            put(text.substr(0, at + 1));
            put("\"");
            text.remove_prefix(at + 1);
        }
        put(text);
    }

    void end_field() {
        if (quoted_) put("\"");
    }

    void end_record() {
        // A lone empty field would read back as an empty line, not as a record.
        if (fields_ == 1 && record_bytes_ == 0) put("\"\"");
        put("\r\n");
        fields_ = 0;
        record_bytes_ = 0;
    }

    void flush() {
        if (!buffer_.empty()) out_.write(buffer_);
        buffer_.clear();
    }

private:
    // The buffer is handed on whenever it is full, so it never grows past a piece.
    void put(std::string_view text) {
        record_bytes_ += text.size();
        while (!text.empty()) {
            const std::size_t taken = std::min(text.size(), kPieceBytes - buffer_.size());
            buffer_.append(text.substr(0, taken));
            text.remove_prefix(taken);
            if (buffer_.size() == kPieceBytes) flush();
        }
    }

    Budgeted& out_;
    std::string buffer_;
    std::size_t fields_ = 0;        // in the record being written
    std::size_t record_bytes_ = 0;  // written for it so far
    bool quoted_ = false;           // the field being written
};

std::string quoted_keys(const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) {
        if (!text.empty()) text += ", ";
        text += '\'' + key + '\'';
    }
    return text;
}

[[noreturn]] void not_a_map(std::size_t number) {
    throw TypeError("CSV row " + std::to_string(number) + " is not a map");
}

[[noreturn]] void extra_fields(std::size_t number, const std::vector<std::string>& extra) {
    throw std::invalid_argument("CSV row " + std::to_string(number) + " has fields not in the header: " + quoted_keys(extra));
}

// Nested lists and maps go into a cell as compact JSON, non-ASCII kept.
constexpr platform::JsonWriteOptions kCompactForm{.layout = platform::JsonLayout::compact,
                                                  .non_ascii = platform::NonAscii::utf8};

// Whether a valid string literal, decoded, holds a character that needs quotes in a field.
bool decoded_needs_quotes(std::string_view literal) {
    const std::string_view body = literal.substr(1, literal.size() - 2);
    if (body.find(',') != std::string_view::npos) return true;
    for (std::size_t at = body.find('\\'); at != std::string_view::npos; at = body.find('\\', at)) {
        const char escape = body[at + 1];
        if (escape == '"' || escape == 'n' || escape == 'r') return true;
        if (escape != 'u') {
            at += 2;
            continue;
        }
        const int unit = platform::json_hex4_at(body, at + 2);
        if (unit == ',' || unit == '"' || unit == '\r' || unit == '\n') return true;
        at += 6;
    }
    return false;
}

// Whether the compact form of a parsed list or map holds a comma or a quote: it does when some
// list in it holds two items or more, or it holds a string or a map with a member (whose key is
// one).
bool compact_form_needs_quotes(const Json& value) {
    const Json* inner = &value;
    for (;;) {
        if (const auto carried = platform::carried_json_text(*inner)) return needs_quotes(*carried);
        if (inner->is_object()) return !inner->empty();
        if (!inner->is_array()) return inner->is_string();
        if (inner->size() != 1) return inner->size() > 1;
        inner = &inner->front();
    }
}

// A cell of a value's JSON text, written as it is read.
void cell(std::string_view text, CsvOut& out) {
    switch (text.front()) {
    case '"':
        out.begin_field(decoded_needs_quotes(text));
        platform::decode_valid_json_string_literal_in_pieces(text, kPieceBytes, [&out](std::string_view piece) { out.piece(piece); });
        out.end_field();
        return;
    case 't':
        out.field("True");
        return;
    case 'f':
        out.field("False");
        return;
    case 'n':
        out.field({});
        return;
    case '[':
    case '{':
        // Whitespace is left out and strings are quoted anew, so the compact form holds a comma
        // or a quote exactly when the text does (and never a line break).
        out.begin_field(text.find_first_of(",\"") != std::string_view::npos);
        platform::write_json_text_to(text, kCompactForm, [&out](std::string_view piece) { out.piece(piece); });
        out.end_field();
        return;
    default:
        out.field(platform::json_number_form(text));
        return;
    }
}

// Text unchanged, integers in decimal, floats as 1.0 / 1e+16, True/False, null empty, and nested
// lists and maps as compact JSON.
void cell(const Json& value, CsvOut& out) {
    if (const auto carried = platform::carried_json_text(value)) {
        cell(*carried, out);
        return;
    }
    switch (value.type()) {
    case Json::value_t::null:
        out.field({});
        return;
    case Json::value_t::string:
        out.field(value.get_ref<const std::string&>());
        return;
    case Json::value_t::array:
    case Json::value_t::object:
        out.begin_field(compact_form_needs_quotes(value));
        platform::write_json_to(value, kCompactForm, [&out](std::string_view piece) { out.piece(piece); });
        out.end_field();
        return;
    default:
        out.field(platform::text_form(value));
        return;
    }
}

// The columns of a table: the first row's keys, each once, in that row's order. A column is a view
// of its key where the rows lie (a carried key with an escape is decoded and kept here), and a row
// is placed member by member through an index of column numbers (looking each key up in the other
// map would make a wide row quadratic). A wide table costs some 40 bytes a column (its name, its
// slots in the index, its cell's place in the row being written), not a copy of its key and a node.
class Columns {
public:
    // `most`: how many keys the first row gives at most.
    explicit Columns(std::size_t most) {
        if (most >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many CSV columns");
        names_.reserve(most);
        // Open addressing, linear probing; filled to two thirds at most.
        std::size_t slots = 2;
        while (slots < most + most / 2 + 1) slots *= 2;
        slots_.assign(slots, 0);
    }

    // A name that outlives the columns, or one to be kept (`copy`).
    void add(std::string_view name, bool copy) {
        std::size_t slot = home(name);
        for (; slots_[slot] != 0; slot = next(slot)) {
            if (names_[slots_[slot] - 1] == name) return;
        }
        if (copy) name = kept_.emplace_back(name);
        names_.push_back(name);
        slots_[slot] = static_cast<std::uint32_t>(names_.size());
    }

    std::optional<std::size_t> find(std::string_view name) const {
        for (std::size_t slot = home(name); slots_[slot] != 0; slot = next(slot)) {
            if (names_[slots_[slot] - 1] == name) return slots_[slot] - 1;
        }
        return std::nullopt;
    }

    const std::vector<std::string_view>& names() const { return names_; }

private:
    std::size_t home(std::string_view name) const { return std::hash<std::string_view>{}(name) & (slots_.size() - 1); }
    std::size_t next(std::size_t slot) const { return (slot + 1) & (slots_.size() - 1); }

    std::vector<std::string_view> names_;
    std::vector<std::uint32_t> slots_;  // a column's number + 1; 0 for none
    std::deque<std::string> kept_;
};

// `rows` is a non-empty list whose first element is a map.
void csv_rows(const Json& rows, CsvOut& out) {
    const auto& first = rows.front().get_ref<const Json::object_t&>();
    Columns columns(first.size());
    for (const auto& [key, value] : first) columns.add(key, false);
    for (const std::string_view name : columns.names()) out.field(name);
    out.end_record();

    std::size_t number = 0;
    std::vector<const Json*> placed;
    for (const Json& row : rows) {
        ++number;
        if (!row.is_object()) not_a_map(number);
        placed.assign(columns.names().size(), nullptr);
        std::vector<std::string> extra;
        for (const auto& [key, value] : row.get_ref<const Json::object_t&>()) {
            if (const auto column = columns.find(key)) {
                placed[*column] = &value;
            } else {
                extra.push_back(key);
            }
        }
        if (!extra.empty()) extra_fields(number, extra);
        for (const Json* value : placed) {
            if (value == nullptr) {
                out.field({});
            } else {
                cell(*value, out);
            }
        }
        out.end_record();
    }
}

// The same from the text of such a list, one row at a time, each read where it lies.
void csv_rows(std::string_view rows_text, CsvOut& out) {
    std::optional<Columns> columns;
    std::size_t number = 0;
    std::vector<std::string_view> placed;  // a member's text (a key given twice: the last); empty when missing
    std::vector<std::string> extra;
    std::unordered_set<std::string> extra_seen;
    std::string scratch;
    const platform::JsonWalk walk = platform::for_each_json_element(rows_text, [&](std::string_view row) {
        ++number;
        if (row.front() != '{') not_a_map(number);
        if (number == 1) {
            std::size_t keys = 0;
            platform::for_each_json_member_literal(row, [&keys](std::string_view, std::string_view) {
                ++keys;
                return true;
            });
            columns.emplace(keys);
            platform::for_each_json_member_literal(row, [&](std::string_view key, std::string_view) {
                const std::string_view name = platform::json_key_name(key, scratch);
                columns->add(name, name.data() == scratch.data());
                return true;
            });
            for (const std::string_view name : columns->names()) out.field(name);
            out.end_record();
        }
        placed.assign(columns->names().size(), std::string_view());
        const platform::JsonWalk members = platform::for_each_json_member_literal(row, [&](std::string_view key, std::string_view value) {
            const std::string_view name = platform::json_key_name(key, scratch);
            if (const auto column = columns->find(name)) {
                placed[*column] = value;
            } else if (extra_seen.emplace(name).second) {
                extra.emplace_back(name);
            }
            return true;
        });
        if (members != platform::JsonWalk::done) not_valid_json();
        if (!extra.empty()) extra_fields(number, extra);
        for (const std::string_view value : placed) {
            if (value.empty()) {
                out.field({});
            } else {
                cell(value, out);
            }
        }
        out.end_record();
        return true;
    });
    if (walk != platform::JsonWalk::done) not_valid_json();
}

void csv_file(std::string label, const Content& content, Budgeted& out) {
    out.open(std::move(label));
    CsvOut csv(out);
    if (content.carried) {
        csv_rows(*content.carried, csv);
    } else {
        csv_rows(content.value, csv);
    }
    csv.flush();
    out.close();
}

std::string or_default(const std::string& path, const char* fallback) {
    return path.empty() ? std::string(fallback) : path;
}

// The folder's base: the path without its trailing "/", "folder" when nothing is left.
std::string folder_base(const std::string& path) {
    std::string base = path;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) base = "folder";
    return base;
}

// The type compared lower-cased, "file" when empty; it is not trimmed: " json" is no known kind.
std::string kind_of(std::string_view file_type) {
    return file_type.empty() ? std::string("file") : platform::to_lower(file_type);
}

}  // namespace

void make_artifacts(std::string_view file_type, std::string_view file_path, const Json& content, ArtifactSink& sink) {
    const std::string ft = kind_of(file_type);
    const std::string fp = platform::trim_white_space(file_path);
    const Content given(content);
    Budgeted out(sink);

    if (ft == "json") {
        json_file(or_default(fp, "output.json"), content, out);
        return;
    }
    if (ft == "json_folder") {
        if (given.kind != Content::Kind::map) return;
        const std::string base = folder_base(fp);
        if (given.carried) {
            for (const auto& [key, value] : members_of(*given.carried)) json_text_file(base + "/" + key, value, out);
            return;
        }
        for (auto it = content.begin(); it != content.end(); ++it) json_file(base + "/" + it.key(), it.value(), out);
        return;
    }
    if (ft == "csv") {
        std::string label = or_default(fp, "output.csv");
        if (given.kind == Content::Kind::text) {
            text_file(std::move(label), given, out);
        } else if (given.table()) {
            csv_file(std::move(label), given, out);
        } else {
            json_file(std::move(label), content, out);
        }
        return;
    }
    if (ft == "excel" || ft == "binary") return;

    std::string label = or_default(fp, "output.json");
    if (given.kind == Content::Kind::text) {
        text_file(std::move(label), given, out);
        return;
    }
    json_file(std::move(label), content, out);
}

std::vector<ArtifactJob> file_monitor_to_artifact_jobs(std::string_view file_type, std::string_view file_path,
                                                       const Json& content) {
    class Collect final : public ArtifactSink {
    public:
        void open(const std::string& label) override { jobs.push_back({label, {}}); }
        void write(std::string_view piece) override { jobs.back().data += piece; }
        void close() override {}
        std::vector<ArtifactJob> jobs;
    };
    Collect collect;
    make_artifacts(file_type, file_path, content, collect);
    return std::move(collect.jobs);
}

std::vector<std::string> artifact_labels(std::string_view file_type, std::string_view file_path, const Json& content) {
    const std::string ft = kind_of(file_type);
    const std::string fp = platform::trim_white_space(file_path);
    const Content given(content);
    std::vector<std::string> labels;
    if (ft == "json_folder") {
        if (given.kind != Content::Kind::map) return labels;
        const std::string base = folder_base(fp);
        if (given.carried) {
            for (const auto& member : members_of(*given.carried)) labels.push_back(one_line_label(base + "/" + member.first));
        } else {
            for (auto it = content.begin(); it != content.end(); ++it) labels.push_back(one_line_label(base + "/" + it.key()));
        }
        return labels;
    }
    if (ft == "excel" || ft == "binary") return labels;
    if (ft != "json" && given.empty_text()) return labels;
    labels.push_back(one_line_label(or_default(fp, ft == "csv" ? "output.csv" : "output.json")));
    return labels;
}

}  // namespace zelkor::mirrow
