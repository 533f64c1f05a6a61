/*
 * Assembles a multipart/form-data body in one string, part by part, and closes it with the final
 * delimiter. Every part opens with append_delimiter, and file parts add a file name and
 * Content-Type through append_file_head. A streamed file part records in content_at_ the offset
 * where its bytes belong. finish_around_content cuts the finished body at that offset, so the
 * caller can send head, file and tail. Boundaries come from new_boundary, whose UUIDs a test can
 * replace through set_uuid_source.
 */
#include "pellor/multipart_body.h"

#include <boost/uuid/random_generator.hpp>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace zelkor::pellor {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kBoundaryPrefix = "----kavrel-upload-";

std::mutex uuid_source_mutex;
detail::UuidSource uuid_source;  // empty: the random generator

boost::uuids::uuid next_uuid() {
    {
        // The lock guards only the test source; the random generator is used after the lock is
        // released.
        const std::lock_guard lock(uuid_source_mutex);
        if (uuid_source) return uuid_source();
    }
    // A generator per call: it reads the system's entropy source and holds no shared state.
    return boost::uuids::random_generator()();
}

}  // namespace

MultipartBody::MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

void MultipartBody::append_delimiter() {
    body_ += "--";
    body_ += boundary_;
    body_ += kCrLf;
}

void MultipartBody::append_disposition(std::string_view name) {
    body_ += "Content-Disposition: form-data; name=\"";
    // Escaping quotes, CR and LF keeps the name from ending the quoted value or the header line:
    // a"b becomes a%22b.
    body_ += escape_disposition_value(name);
    body_ += '"';
}

void MultipartBody::_append_field(std::string_view name, std::string_view value) {
    append_delimiter();
    append_disposition(name);
    body_ += kCrLf;
    body_ += kCrLf;
    body_ += value;
    body_ += kCrLf;
}

void MultipartBody::append_file_head(std::string_view name, std::string_view filename,
                                     std::string_view content_type) {
    append_delimiter();
    append_disposition(name);
    body_ += "; filename=\"";
    body_ += escape_disposition_value(filename);
    body_ += '"';
    body_ += kCrLf;
    body_ += "Content-Type: ";
    body_ += content_type;
    body_ += kCrLf;
    body_ += kCrLf;
}

void MultipartBody::_append_file(std::string_view name, std::string_view filename, std::string_view content,
                                 std::string_view content_type) {
    append_file_head(name, filename, content_type);
    body_ += content;
    body_ += kCrLf;
}

void MultipartBody::_append_streamed_file(std::string_view name, std::string_view filename,
                                          std::string_view content_type) {
    // content_at_ holds a value even when the offset is 0, so any second streamed part is refused.
    if (content_at_) throw std::logic_error("a multipart body streams one file at most");
    append_file_head(name, filename, content_type);
    // The offset lies after the blank line that ends the part's headers and before the CR LF that
    // closes its content, so that CR LF starts the tail.
    content_at_ = body_.size();
    body_ += kCrLf;
}

std::string MultipartBody::finish() && {
    body_ += "--";
    body_ += boundary_;
    body_ += "--";
    body_ += kCrLf;
    // Callable only on an rvalue: the body string is moved out rather than copied.
    return std::move(body_);
}

MultipartBody::AroundContent MultipartBody::finish_around_content() && {
    if (!content_at_) throw std::logic_error("the multipart body has no streamed file");
    const std::size_t split = *content_at_;
    std::string whole = std::move(*this).finish();
    AroundContent parts;
    // Parts appended after the streamed file, and the closing delimiter, all land in the tail: CR
    // LF, those parts, then "--boundary--" CR LF.
    parts.tail = whole.substr(split);
    whole.resize(split);
    parts.head = std::move(whole);
    return parts;
}

std::string escape_disposition_value(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '"': escaped += "%22"; break;
            case '\r': escaped += "%0D"; break;
            case '\n': escaped += "%0A"; break;
            default: escaped += c; break;
        }
    }
    return escaped;
}

std::string new_boundary() {
    static constexpr char kHex[] = "0123456789abcdef";
    const boost::uuids::uuid id = next_uuid();
    std::string boundary(kBoundaryPrefix);
    // Each of the UUID's 16 bytes gives two digits, high half first, so a byte 0x3f adds "3f".
    for (const std::uint8_t byte : id) {
        boundary += kHex[byte >> 4];
        boundary += kHex[byte & 0x0f];
    }
    return boundary;
}

namespace detail {

void set_uuid_source(UuidSource source) {
    const std::lock_guard lock(uuid_source_mutex);
    uuid_source = std::move(source);
}

}  // namespace detail

}  // namespace zelkor::pellor
