#pragma once
// The MIME type of an attachment, guessed from its file name.
//
// The lookup goes by the last extension of the name, case-insensitively. A compression suffix
// (.gz, .Z, .bz2, .xz, .br; matched with case) is looked through: "notes.txt.gz" is text/plain,
// "archive.tgz" is application/x-tar, and a bare "data.gz" has no type. The table is a small
// built-in one overlaid with the system's /etc/mime.types, whose entries win.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelkor::pellor {

// The MIME type for `local_path`, or "file" when the table knows none. "file" is not a MIME type
// but is what the file API is sent in that case.
std::string _guess_type(std::string_view local_path);

namespace detail {

// Extension (lower case, with its dot) to MIME type.
class MimeTable {
public:
    // The built-in entries only.
    static MimeTable builtin();

    // Adds the entries of a text in mime.types form ("type ext1 ext2 ...", "#" starts a comment);
    // an extension already known takes the later type.
    void read(std::string_view mime_types_text);

    // The type for the file name at the end of `path`, compression suffixes looked through.
    std::optional<std::string> lookup(std::string_view path) const;

private:
    std::unordered_map<std::string, std::string> types_;
};

// The built-in table overlaid with /etc/mime.types (when it can be read), built once.
const MimeTable& system_mime_table();

}  // namespace detail

}  // namespace zelkor::pellor
