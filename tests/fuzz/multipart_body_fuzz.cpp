// The multipart body of an upload with any field name, value, file name and content: a value
// never breaks out of its quoted parameter or its header line, and the streamed form gives the
// same bytes as the whole one.
// Input: name, 0x1F, value, 0x1F, file name, 0x1F, content.

#include "fuzz_support.h"
#include "pellor/mime_types.h"
#include "pellor/multipart_body.h"

#include <string>
#include <vector>

using namespace zelkor;

namespace {

const std::string kBoundary = "----kavrel-upload-0123456789abcdef0123456789abcdef";

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = fuzz::fields(fuzz::as_text(data, size), 4);
    const std::string_view name = parts[0], value = parts[1], filename = parts[2], content = parts[3];
    const std::string content_type = pellor::_guess_type(filename);

    for (const std::string_view outside : {name, filename}) {
        const std::string escaped = pellor::escape_disposition_value(outside);
        FUZZ_CHECK(escaped.find_first_of("\"\r\n") == std::string::npos);
    }
    FUZZ_CHECK(content_type.find_first_of("\r\n") == std::string::npos);

    pellor::MultipartBody whole(kBoundary);
    whole._append_file("file", filename, content, content_type);
    whole._append_field(name, value);
    const std::string body = std::move(whole).finish();

    pellor::MultipartBody streamed(kBoundary);
    streamed._append_streamed_file("file", filename, content_type);
    streamed._append_field(name, value);
    const pellor::MultipartBody::AroundContent around = std::move(streamed).finish_around_content();
    FUZZ_CHECK(around.head + std::string(content) + around.tail == body);

    // The file part's head: delimiter, disposition and type lines, then the empty line; nothing
    // from outside adds a line of its own.
    FUZZ_CHECK(around.head.starts_with("--" + kBoundary + "\r\n"));
    FUZZ_CHECK(around.head.ends_with("\r\n\r\n"));
    FUZZ_CHECK(count(around.head, "\r") == 4 && count(around.head, "\n") == 4);
    // The field's head in the tail: CR LF ending the file, delimiter, disposition, empty line.
    const std::string_view tail = around.tail;
    const std::size_t value_at = tail.find("\r\n\r\n");
    FUZZ_CHECK(value_at != std::string_view::npos);
    FUZZ_CHECK(count(tail.substr(0, value_at + 4), "\r") == 4 && count(tail.substr(0, value_at + 4), "\n") == 4);
    FUZZ_CHECK(body.ends_with("--" + kBoundary + "--\r\n"));
    return 0;
}
