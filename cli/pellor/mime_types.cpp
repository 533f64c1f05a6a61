/*
 * Guesses an attachment's MIME type from its file name. A MimeTable maps extensions, each with its
 * dot, to types. system_mime_table builds one on first use from the built-in pairs and lets the
 * text of /etc/mime.types overwrite them. lookup splits off the name's last extension, rewrites
 * archive aliases to their long form, steps past one compression suffix and looks up the remaining
 * extension. _guess_type is the entry point and substitutes "file" when nothing matches.
 */
#include "pellor/mime_types.h"

#include "platform/files.h"
#include "platform/unicode.h"

#include <array>
#include <exception>
#include <tuple>
#include <utility>

namespace zelkor::pellor {

namespace {

// Read only once, by system_mime_table; a missing file simply leaves the built-in entries.
constexpr std::string_view kSystemTable = "/etc/mime.types";

// For machines without the system table: the types people attach most, as the system table
// names them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 44> kBuiltinTypes{{
    {".txt", "text/plain"},
    {".md", "text/markdown"},
    {".markdown", "text/markdown"},
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".tsv", "text/tab-separated-values"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".py", "text/x-python"},
    {".c", "text/x-csrc"},
    {".h", "text/x-chdr"},
    {".cpp", "text/x-c++src"},
    {".sh", "text/x-sh"},
    {".json", "application/json"},
    {".xml", "application/xml"},
    {".pdf", "application/pdf"},
    {".rtf", "application/rtf"},
    {".zip", "application/zip"},
    {".tar", "application/x-tar"},
    {".gz", "application/gzip"},
    {".wasm", "application/wasm"},
    {".bin", "application/octet-stream"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/x-wav"},
    {".ogg", "audio/ogg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
}};

// Short names of compressed archives, rewritten to their long form before the lookup.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSuffixAliases{{
    {".svgz", ".svg.gz"},
    {".tgz", ".tar.gz"},
    {".taz", ".tar.gz"},
    {".tz", ".tar.gz"},
    {".tbz2", ".tar.bz2"},
    {".txz", ".tar.xz"},
}};

// Content encodings: these say how the file is compressed, not what it holds.
constexpr std::array<std::string_view, 5> kCompressionSuffixes{".gz", ".Z", ".bz2", ".xz", ".br"};

// Splits `path` before the last dot of its last component; leading dots of the component do not
// start an extension (".bashrc" has none). The extension keeps its dot.
std::pair<std::string, std::string> split_extension(std::string_view path) {
    // Only the last path component is searched, so a dot in a folder name such as "v1.2/readme"
    // gives no extension.
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    if (dot != std::string_view::npos && dot > name_start) {
        // The dot counts only when some character other than a dot precedes it inside the
        // component: ".bashrc" and "..x" have none, while "a.b" splits into "a" and ".b".
        for (std::size_t i = name_start; i < dot; ++i) {
            if (path[i] != '.') return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
        }
    }
    // With no extension the whole path is the base and the extension is empty, which no key
    // matches because every key starts with a dot.
    return {std::string(path), std::string()};
}

// The six ASCII white-space characters; every other byte, non-ASCII ones included, belongs to a
// word.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

std::string _guess_type(std::string_view local_path) {
    return detail::system_mime_table().lookup(local_path).value_or("file");
}

namespace detail {

MimeTable MimeTable::builtin() {
    MimeTable table;
    for (const auto& [extension, type] : kBuiltinTypes) table.types_[std::string(extension)] = type;
    return table;
}

void MimeTable::read(std::string_view mime_types_text) {
    std::size_t pos = 0;
    while (pos < mime_types_text.size()) {
        // Lines end at LF, and a final line without one is still read. A CR at a line's end is
        // skipped as a blank by the word scan.
        std::size_t end = mime_types_text.find('\n', pos);
        if (end == std::string_view::npos) end = mime_types_text.size();
        const std::string_view line = mime_types_text.substr(pos, end - pos);
        pos = end + 1;

        std::string type;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_blank(line[i])) ++i;
            if (i >= line.size()) break;
            std::size_t word_end = i;
            while (word_end < line.size() && !is_blank(line[word_end])) ++word_end;
            const std::string_view word = line.substr(i, word_end - i);
            i = word_end;
            // A word starting with '#' ends the line wherever it appears, so "text/x a b #c d"
            // adds only .a and .b.
            if (word.front() == '#') break;
            if (type.empty()) {
                // The first word of a line is its type; a line with a type and no extensions adds
                // nothing.
                type = word;
            } else {
                // Keys get their dot added here. A later line overwrites an earlier entry, which
                // is how the system table wins over the built-ins.
                types_["." + std::string(word)] = type;
            }
        }
    }
}

std::optional<std::string> MimeTable::lookup(std::string_view path) const {
    auto [base, extension] = split_extension(path);
    // Repeats until no alias matches, re-splitting the rewritten name each time. "a.tgz" becomes
    // base "a.tar" with ".gz", and ".gz" is no alias, so the loop stops after one rewrite. Aliases
    // compare lowered, so "A.TGZ" is rewritten too.
    for (bool rewritten = true; rewritten;) {
        rewritten = false;
        const std::string lowered = platform::to_lower(extension);
        for (const auto& [alias, long_form] : kSuffixAliases) {
            if (lowered == alias) {
                std::tie(base, extension) = split_extension(base + std::string(long_form));
                rewritten = true;
                break;
            }
        }
    }
    // Only one compression suffix is stripped. "x.txt.gz" continues as ".txt", and "data.gz"
    // continues with an empty extension, which finds nothing.
    for (const std::string_view compression : kCompressionSuffixes) {
        if (extension == compression) {
            std::tie(base, extension) = split_extension(base);
            break;
        }
    }
    // The key is lowered, so "PHOTO.JPG" finds the ".jpg" entry.
    const auto found = types_.find(platform::to_lower(extension));
    if (found == types_.end()) return std::nullopt;
    return found->second;
}

const MimeTable& system_mime_table() {
    // As a function-local static, the table is built on first use only, once even with concurrent
    // callers, and every later call returns the same object.
    static const MimeTable table = [] {
        MimeTable built = MimeTable::builtin();
        try {
            if (const auto text = platform::read_file_if_exists(std::string(kSystemTable))) built.read(*text);
        } catch (const std::exception&) {
            // An unreadable system table leaves the built-in one; it must not fail an upload.
        }
        return built;
    }();
    return table;
}

}  // namespace detail

}  // namespace zelkor::pellor
