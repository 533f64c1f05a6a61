/*
 * Exercises the single-file upload through _upload_attachment_sync. The checks cover the exact
 * multipart body and header order, how file names and content types are chosen, and how the
 * reply's relative_path becomes the entry. They also cover which exception type, text and nested
 * cause each failure produces, that local problems are caught before any connection, that a large
 * file is streamed rather than held in memory, and the debug line. SetUp pins the UUID source so
 * the boundary is fixed. Each test queues replies on a fake service and reads back the recorded
 * requests through helpers that pick fields out of the raw body.
 */
#include "pellor/upload.h"

#include "pellor/multipart_body.h"
#include "platform/http.h"
#include "platform/json.h"
#include "support/fake_http_service.h"
#include "support/instrumented_build.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <vector>

namespace zelkor::pellor {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using testing::FakeHttpService;
using testing::FakeResponse;
using testing::HttpFields;

// Every upload in these tests targets this path; the last test of the reply cases checks that no
// other target was ever requested.
constexpr const char* kUploadPath = "/api/v2/upload_attachment";
// The boundary expected once SetUp pins the UUID source; its tail is the pinned UUID's hex digits
// without the dashes.
const std::string kBoundary = "----kavrel-upload-3f1a2b4c5d6e4f708a9b0c1d2e3f4a5b";

// Binary mode keeps embedded NULs and high bytes exactly as given.
void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// What a call threw: its kind, its text and the kind of its nested cause, if any.
struct Failure {
    // Stays false when the call returned normally; cause_kind stays empty when the exception
    // carries no nested cause.
    bool thrown = false;
    std::string kind;
    std::string text;
    std::string cause_kind;
};

template <typename T>
bool is_a(const std::exception& error) {
    return dynamic_cast<const T*>(&error) != nullptr;
}

// Checks run in this order and the first match wins, so a type that derives from a later one still
// gets its own label. Anything unlisted falls back to the implementation-defined typeid name.
std::string kind_of(const std::exception& error) {
    if (is_a<AttachmentNotFoundError>(error)) return "not-found";
    if (is_a<ReplyNotAnObjectError>(error)) return "not-an-object";
    if (is_a<platform::HttpStatusError>(error)) return "http-status";
    if (is_a<platform::HttpNetworkError>(error)) return "http-network";
    if (is_a<platform::JsonSyntaxError>(error)) return "json-syntax";
    if (is_a<fs::filesystem_error>(error)) return "filesystem";
    if (is_a<std::invalid_argument>(error)) return "invalid-argument";
    if (is_a<std::range_error>(error)) return "range";
    if (is_a<std::runtime_error>(error)) return "runtime";  // also the nested-exception wrapper
    return typeid(error).name();
}

// rethrow_if_nested rethrows only when the error also derives from std::nested_exception;
// otherwise it does nothing and cause_kind stays empty.
Failure failure_of(const std::function<void()>& call) {
    Failure failure;
    try {
        call();
    } catch (const std::exception& error) {
        failure.thrown = true;
        failure.kind = kind_of(error);
        failure.text = error.what();
        try {
            std::rethrow_if_nested(error);
        } catch (const std::exception& cause) {
            failure.cause_kind = kind_of(cause);
        }
    }
    return failure;
}

class Upload : public ::testing::Test {
protected:
    // The working folder's a.txt holds "hello", 5 bytes, which the golden request below counts on.
    void SetUp() override {
        // Requests go straight to the loopback fake, whatever the machine's proxy settings.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
        detail::set_uuid_source([] { return boost::uuids::string_generator()("3f1a2b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b"); });
        write_bytes(home.work_dir() / "a.txt", "hello");
    }

    // Passes an empty source so the pin from SetUp does not outlast this test.
    void TearDown() override { detail::set_uuid_source({}); }

    UploadAttachmentOptions options(LocalAttachment attachment) const {
        return {.base_url = service.base_url(),
                .user_id = "u22",
                .thread_id = "t1",
                .attachment = std::move(attachment),
                .token = "tok-123"};
    }

    // Each queued response answers one later POST on the upload path, in queue order, so every
    // case queues exactly one reply.
    void reply(FakeResponse response) { service.enqueue("POST", kUploadPath, std::move(response)); }

    // The request's headers other than Host, which the HTTP client adds.
    HttpFields headers_without_host(std::size_t index = 0) const {
        HttpFields headers = service.requests().at(index).headers;
        std::erase_if(headers, [](const auto& header) { return header.first == "Host"; });
        return headers;
    }

    // The file name and the content type the file part announced.
    std::pair<std::string, std::string> file_part(std::size_t index = 0) const {
        const std::string body = service.requests().at(index).body;
        const std::string name_start = "filename=\"";
        const auto name = body.find(name_start) + name_start.size();
        const auto name_end = body.find("\"\r\n", name);
        const std::string type_start = "Content-Type: ";
        const auto type = body.find(type_start, name_end) + type_start.size();
        return {body.substr(name, name_end - name), body.substr(type, body.find("\r\n", type) - type)};
    }

    testing::TempHome home;
    FakeHttpService service;
};

// Body length traced: the fixed frame is 402 bytes, plus "a.txt" (5), "text/plain" (10), "t1" (2),
// "u22" (3) and "hello" (5), giving 427. Content-Length must equal it.
TEST_F(Upload, GoldenRequestAndEntry) {
    reply({.body = R"({"relative_path": "uploads/t1/a.txt", "size": 5})"});
    UploadAttachmentOptions call = options({.path = "a.txt", .description = "my notes"});
    const AttachmentEntry entry = _upload_attachment_sync(call);

    ASSERT_EQ(service.requests().size(), 1u);
    const auto request = service.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kUploadPath);
    const std::string expected_body =
        "--" + kBoundary + "\r\n" +
        "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "hello\r\n"
        "--" + kBoundary + "\r\n" +
        "Content-Disposition: form-data; name=\"thread_id\"\r\n"
        "\r\n"
        "t1\r\n"
        "--" + kBoundary + "\r\n" +
        "Content-Disposition: form-data; name=\"user_id\"\r\n"
        "\r\n"
        "u22\r\n"
        "--" + kBoundary + "--\r\n";
    EXPECT_EQ(request.body, expected_body);
    EXPECT_EQ(request.body.size(), 427u);
    // Order matters: Content-Type first, then the token under two names, then the user id, and
    // Content-Length last.
    const HttpFields expected_headers = {
        {"Content-Type", "multipart/form-data; boundary=" + kBoundary},
        {"Zelkor-Authorization", "tok-123"},
        {"x-user-token", "tok-123"},
        {"x-user-id", "u22"},
        {"Content-Length", "427"},
    };
    EXPECT_EQ(headers_without_host(), expected_headers);
    EXPECT_EQ(platform::write_json(entry),
              R"({"file_path": "uploads/t1/a.txt", "type": "text/plain", "description": "my notes"})");
}

// An empty token counts as no token, and an empty user id drops x-user-id. index follows the
// fake's growing request list across cases.
TEST_F(Upload, TokenAndUserHeadersOnlyWhenGiven) {
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::string user_id;
        HttpFields after_content_type;
    };
    const Case cases[] = {
        {"no token", std::nullopt, "u22", {{"x-user-id", "u22"}}},
        {"empty token", "", "u22", {{"x-user-id", "u22"}}},
        {"token, empty user",
         "tok-xyz",
         "",
         {{"Zelkor-Authorization", "tok-xyz"}, {"x-user-token", "tok-xyz"}}},
        {"nothing", std::nullopt, "", {}},
    };
    std::size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply({.body = R"({"relative_path": "p"})"});
        UploadAttachmentOptions call = options({.path = "a.txt"});
        call.token = c.token;
        call.user_id = c.user_id;
        _upload_attachment_sync(call);
        HttpFields headers = headers_without_host(index);
        ASSERT_EQ(headers.front().first, "Content-Type");
        // Takes the headers between the first (Content-Type) and the last (Content-Length); this
        // relies on the order checked in the golden test.
        HttpFields middle(headers.begin() + 1, headers.end() - 1);  // Content-Length comes last
        EXPECT_EQ(middle, c.after_content_type);
        const std::string body = service.requests().at(index).body;
        // The token never travels as a form field; the user id field is there even when empty.
        if (c.token && !c.token->empty()) {
            EXPECT_EQ(body.find(*c.token), std::string::npos);
        }
        EXPECT_NE(body.find("name=\"user_id\"\r\n\r\n" + c.user_id + "\r\n--"), std::string::npos);
        ++index;
    }
}

// A ~ path resolves under home.path(). A symlink sends its target's name and type. An unknown
// extension gets "file". notes.txt.gz counts as text/plain. A given type is sent verbatim, spaces
// included. A quote and a line feed in the name are percent-encoded. Extra slashes on the base URL
// still reach the same target.
TEST_F(Upload, FileNameTypeAndEndpointCases) {
    fs::create_directories(home.path() / "docs");
    write_bytes(home.path() / "docs" / "r.md", "# r");
    write_bytes(home.work_dir() / "y.bin", std::string("\0\x01\xff", 3));
    fs::create_symlink("y.bin", home.work_dir() / "x.txt");
    write_bytes(home.work_dir() / "blob.zzqqx", "?");
    write_bytes(home.work_dir() / "notes.txt.gz", "gz");
    write_bytes(home.work_dir() / "q\"uo\nte.txt", "q");
    write_bytes(home.work_dir() / "empty.txt", "");
    fs::create_directories(home.work_dir() / "sub");

    struct Case {
        const char* name;
        LocalAttachment attachment;
        std::string base_suffix;  // appended to the fake's base URL
        std::string filename;     // as sent in the part
        std::string type;         // as sent and as in the entry
    };
    const Case cases[] = {
        {"home-relative", {.path = "~/docs/r.md"}, "", "r.md", "text/markdown"},
        {"dot-dot path", {.path = "sub/../a.txt"}, "", "a.txt", "text/plain"},
        {"symlink sends its target", {.path = "x.txt"}, "", "y.bin", "application/octet-stream"},
        {"unknown extension", {.path = "blob.zzqqx"}, "", "blob.zzqqx", "file"},
        {"compressed text", {.path = "notes.txt.gz"}, "", "notes.txt.gz", "text/plain"},
        {"type given", {.path = "a.txt", .type = " not a mime type "}, "", "a.txt", " not a mime type "},
        {"quote and line feed in name", {.path = "q\"uo\nte.txt"}, "", "q%22uo%0Ate.txt", "text/plain"},
        {"trailing slashes of the base URL", {.path = "a.txt"}, "///", "a.txt", "text/plain"},
        {"empty file", {.path = "empty.txt"}, "/", "empty.txt", "text/plain"},
    };
    std::size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply({.body = R"({"relative_path": "stored"})"});
        UploadAttachmentOptions call = options(c.attachment);
        call.base_url += c.base_suffix;
        const AttachmentEntry entry = _upload_attachment_sync(call);
        ASSERT_EQ(service.requests().size(), index + 1);
        EXPECT_EQ(service.requests()[index].target, kUploadPath);
        EXPECT_EQ(file_part(index), std::make_pair(c.filename, c.type));
        // The entry's type must match what the part announced, including the verbatim and fallback
        // cases.
        EXPECT_EQ(entry.at("type"), c.type);
        ++index;
    }
    // The symlinked file's bytes went unchanged, and an empty file still has its (empty) content.
    EXPECT_NE(service.requests()[2].body.find(std::string("\r\n\r\n\0\x01\xff\r\n--", 11)), std::string::npos);
    EXPECT_NE(service.requests()[8].body.find("Content-Type: text/plain\r\n\r\n\r\n--"), std::string::npos);
}

TEST_F(Upload, RelativePathOfTheReply) {
    struct Case {
        const char* reply;
        const char* file_path;
    };
    const Case cases[] = {
        {R"({"relative_path": "a/b.txt"})", "a/b.txt"},
        {R"({"relative_path": " spaced "})", " spaced "},
        {R"({"ok": true, "relative_path": 42})", "42"},
        {R"({"relative_path": "\u00e9t\u00e9.txt"})", "\xc3\xa9t\xc3\xa9.txt"},
    };
    for (const Case& c : cases) {
        reply({.body = c.reply});
        UploadAttachmentOptions call = options({.path = "a.txt"});
        EXPECT_EQ(_upload_attachment_sync(call).at("file_path"), c.file_path) << c.reply;
    }
}

// HTTP errors become a runtime error "Upload failed (status): body" wrapping the status error.
// Undecodable bytes in an error body become U+FFFD. A 302 is reported, not followed. Non-JSON
// wraps the syntax error. Empty, null or 0 relative_path counts as missing, and the message
// re-serializes the reply, e.g. {"relative_path":"", "n":1} becomes {"relative_path": "", "n": 1}.
// A non-object and non-UTF-8 success reply get their own types with no cause.
TEST_F(Upload, ReplyFailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        FakeResponse response;
        std::string kind;
        std::string text;
        std::string cause_kind;
    };
    const Case cases[] = {
        {"server error", {.status = 500, .body = "boom"}, "runtime", "Upload failed (500): boom", "http-status"},
        {"rejected token",
         {.status = 401, .body = R"({"detail": "Invalid token"})"},
         "runtime",
         R"(Upload failed (401): {"detail": "Invalid token"})",
         "http-status"},
        {"error body not UTF-8",
         {.status = 400, .body = "bad \xff\xfe end"},
         "runtime",
         "Upload failed (400): bad \xef\xbf\xbd\xef\xbf\xbd end",
         "http-status"},
        {"redirect not followed",
         {.status = 302, .headers = {{"Location", "/elsewhere"}}, .body = "moved"},
         "runtime",
         "Upload failed (302): moved",
         "http-status"},
        {"not JSON", {.body = "<html>oops</html>"}, "runtime", "Upload returned non-JSON response: <html>oops</html>",
         "json-syntax"},
        {"empty reply", {.body = ""}, "runtime", "Upload returned non-JSON response: ", "json-syntax"},
        {"empty object", {.body = "{}"}, "runtime", "Upload response missing relative_path: {}", ""},
        {"empty relative_path",
         {.body = R"({"relative_path":"", "n":1})"},
         "runtime",
         R"(Upload response missing relative_path: {"relative_path": "", "n": 1})",
         ""},
        {"null relative_path",
         {.body = R"({"relative_path": null})"},
         "runtime",
         R"(Upload response missing relative_path: {"relative_path": null})",
         ""},
        {"false, zero and empty containers",
         {.body = R"({"relative_path": 0, "x": [false, {}, []], "y": "\u00fc"})"},
         "runtime",
         "Upload response missing relative_path: {\"relative_path\": 0, \"x\": [false, {}, []], \"y\": \"\xc3\xbc\"}",
         ""},
        {"JSON but not an object", {.body = "[\"relative_path\"]"}, "not-an-object",
         "Upload reply is not a JSON object: [\"relative_path\"]", ""},
        {"success reply not UTF-8", {.body = "{\"relative_path\": \"\xff\"}"}, "range",
         "Upload reply is not valid UTF-8", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply(c.response);
        UploadAttachmentOptions call = options({.path = "a.txt"});
        const Failure failure = failure_of([&] { _upload_attachment_sync(call); });
        EXPECT_TRUE(failure.thrown);
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.text, c.text);
        EXPECT_EQ(failure.cause_kind, c.cause_kind);
    }
    // Each case was one request: the redirect's target was never asked for.
    EXPECT_EQ(service.requests().size(), std::size(cases));
    for (const auto& request : service.requests()) EXPECT_EQ(request.target, kUploadPath);
}

// The fake is destroyed at the end of its scope, so its URL no longer has that service behind it.
// The error must read "Upload failed: " plus a non-empty reason and wrap a network error.
TEST_F(Upload, UnreachableServiceIsUploadFailedWithTheReason) {
    std::string closed_base;
    {
        FakeHttpService gone;
        closed_base = gone.base_url();
    }
    UploadAttachmentOptions call = options({.path = "a.txt"});
    call.base_url = closed_base;
    const Failure failure = failure_of([&] { _upload_attachment_sync(call); });
    EXPECT_EQ(failure.kind, "runtime");
    EXPECT_EQ(failure.text.rfind("Upload failed: ", 0), 0u) << failure.text;
    EXPECT_GT(failure.text.size(), std::string("Upload failed: ").size());
    EXPECT_EQ(failure.cause_kind, "http-network");
}

// A file API for one upload that keeps none of it: it counts the body's bytes, keeps its first
// and last bytes, and answers with a relative path.
class CountingFileApi {
public:
    // At most this many bytes are kept from each end of the body; everything else is only counted.
    static constexpr std::size_t kKept = 512;

    // The zeroed address asks for port 0, so the kernel picks a free loopback port, which
    // getsockname then reports. The serving thread starts only after port_ is set.
    CountingFileApi() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down makes a still-blocked accept4 fail, so serve returns and join can
    // finish; the listener is closed only after the join.
    ~CountingFileApi() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    // Runs f under the mutex and returns its result, so the test thread reads values the serving
    // thread is still writing.
    template <typename F>
    auto locked(F f) const {
        const std::lock_guard lock(mutex_);
        return f();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint64_t announced() const { return locked([&] { return announced_; }); }
    std::uint64_t received() const { return locked([&] { return received_; }); }
    std::string first_bytes() const { return locked([&] { return first_; }); }
    std::string last_bytes() const { return locked([&] { return last_; }); }

private:
    // Serves exactly one connection. Bytes read past the blank line already belong to the body.
    // The length comes from a case-sensitive "Content-Length: " (16 characters); stoull stops at
    // the following \r, and a missing field counts as 0.
    void serve() {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::string headers;
        std::vector<char> buffer(64 * 1024);
        std::string body_start;
        while (headers.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(connection, buffer.data(), buffer.size());
            if (n <= 0) break;
            headers.append(buffer.data(), static_cast<std::size_t>(n));
        }
        const std::size_t end = headers.find("\r\n\r\n");
        if (end != std::string::npos) {
            body_start = headers.substr(end + 4);
            headers.resize(end);
        }
        const std::size_t field = headers.find("Content-Length: ");
        const std::uint64_t length = field == std::string::npos ? 0 : std::stoull(headers.substr(field + 16));
        locked([&] { return announced_ = length; });
        take(body_start);
        // Stops once the announced length has arrived or the client closes early, so received can
        // be compared with announced.
        while (received() < length) {
            const ssize_t n = ::read(connection, buffer.data(), buffer.size());
            if (n <= 0) break;
            take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        const std::string reply_body = R"({"relative_path": "uploads/big.bin"})";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                  "Content-Length: " + std::to_string(reply_body.size()) + "\r\n\r\n" + reply_body;
        [[maybe_unused]] const ssize_t sent = ::write(connection, reply.data(), reply.size());
        ::shutdown(connection, SHUT_WR);
        while (::read(connection, buffer.data(), buffer.size()) > 0) {
        }
        ::close(connection);
    }

    // first_ fills up to 512 bytes and then stops. last_ takes at most the chunk's last 512 bytes
    // and is trimmed back to 512, e.g. 512 held plus a 1000-byte chunk gives 1024, then the first
    // 512 are erased.
    void take(std::string_view bytes) {
        const std::lock_guard lock(mutex_);
        received_ += bytes.size();
        if (first_.size() < kKept) first_.append(bytes.substr(0, kKept - first_.size()));
        last_.append(bytes.substr(bytes.size() - std::min(bytes.size(), kKept)));
        if (last_.size() > kKept) last_.erase(0, last_.size() - kKept);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::uint64_t announced_ = 0;
    std::uint64_t received_ = 0;
    std::string first_;
    std::string last_;
};

// ru_maxrss is the peak resident size, in KiB on Linux, so the difference measures how far the
// high-water mark rose.
long peak_resident_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A 256 MiB sparse file with BEGIN at the start and END at the end. It passes only if the peak
// grows by less than memory_bound_kib(64) and every byte arrives between the multipart frames.
TEST_F(Upload, ALargeFileIsStreamedFromDiskAndMemoryStaysFlat) {
    constexpr std::uint64_t kSize = 256ULL * 1024 * 1024;
    const fs::path big = home.work_dir() / "big.bin";
    {
        // Sparse: the test's disk use stays small too.
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
        ASSERT_EQ(::pwrite(fd, "BEGIN", 5, 0), 5);
        ASSERT_EQ(::pwrite(fd, "END", 3, static_cast<off_t>(kSize - 3)), 3);
        ::close(fd);
    }
    CountingFileApi api;
    UploadAttachmentOptions call = options({.path = "big.bin", .type = "x/y"});
    call.base_url = api.base_url();

    const long before = peak_resident_kib();
    const AttachmentEntry entry = _upload_attachment_sync(call);
    const long grown_kib = peak_resident_kib() - before;

    EXPECT_EQ(entry["file_path"], "uploads/big.bin");
    EXPECT_LT(grown_kib, zelkor::testing::memory_bound_kib(64)) << "the file was held in memory";
    // The bytes on the wire: the fixed multipart frame around the whole file.
    const std::uint64_t expected = 402 + std::string("big.bin").size() + std::string("x/y").size() + 2 + 3 + kSize;
    EXPECT_EQ(api.announced(), expected);
    EXPECT_EQ(api.received(), expected);
    // The body opens with the boundary line, and the file's first bytes follow its part headers
    // directly.
    EXPECT_EQ(api.first_bytes().substr(0, 2 + kBoundary.size() + 2), "--" + kBoundary + "\r\n");
    EXPECT_NE(api.first_bytes().find("Content-Type: x/y\r\n\r\nBEGIN"), std::string::npos);
    const std::string last = api.last_bytes();
    // END must be followed by the next boundary, and the body must close with the user id field
    // and the final boundary.
    EXPECT_NE(last.find("END\r\n--" + kBoundary + "\r\n"), std::string::npos) << last;
    EXPECT_TRUE(last.ends_with("u22\r\n--" + kBoundary + "--\r\n")) << last;
}

// Every case must fail before any connection, which the single accepted-connections check at the
// end proves for all of them. Folders, a path into a file, dangling links and link loops all count
// as not found, and an empty path names the working folder. A non-UTF-8 name is a range error. A
// bad base URL or a CR or LF in a header value is an invalid argument.
TEST_F(Upload, LocalFailuresHappenBeforeAnyRequest) {
    fs::create_directories(home.work_dir() / "folder");
    fs::create_directories(home.path() / "docs");
    fs::create_symlink("nowhere.txt", home.work_dir() / "dangling.txt");
    fs::create_symlink("loop-b", home.work_dir() / "loop-a");
    fs::create_symlink("loop-a", home.work_dir() / "loop-b");
    write_bytes(home.work_dir() / "bad-\xff-name.txt", "x");

    struct Case {
        const char* name;
        std::string path;
        std::function<void(UploadAttachmentOptions&)> change;
        std::string kind;
        std::string text;  // empty: not checked
    };
    const auto keep = [](UploadAttachmentOptions&) {};
    const Case cases[] = {
        {"missing file", "missing.txt", keep, "not-found", "Attachment not found: missing.txt"},
        {"missing under home", "~/missing.txt", keep, "not-found", "Attachment not found: ~/missing.txt"},
        {"folder", "folder", keep, "not-found", "Attachment not found: folder"},
        {"folder with slash", "folder/", keep, "not-found", "Attachment not found: folder/"},
        {"home folder", "~/docs", keep, "not-found", "Attachment not found: ~/docs"},
        {"empty path is the working folder", "", keep, "not-found", "Attachment not found: "},
        {"file used as a folder", "a.txt/x", keep, "not-found", "Attachment not found: a.txt/x"},
        {"dangling link", "dangling.txt", keep, "not-found", "Attachment not found: dangling.txt"},
        {"link loop", "loop-a", keep, "not-found", "Attachment not found: loop-a"},
        {"name not UTF-8", "bad-\xff-name.txt", keep, "range", ""},
        {"empty base URL", "a.txt", [](UploadAttachmentOptions& o) { o.base_url = ""; }, "invalid-argument", ""},
        {"base URL without scheme", "a.txt", [](UploadAttachmentOptions& o) { o.base_url = "files.example"; },
         "invalid-argument", ""},
        {"line feed in token", "a.txt", [](UploadAttachmentOptions& o) { o.token = "tok\nX-Evil: 1"; },
         "invalid-argument", ""},
        {"carriage return in token", "a.txt", [](UploadAttachmentOptions& o) { o.token = "tok\r"; },
         "invalid-argument", ""},
        {"line feed in user id", "a.txt", [](UploadAttachmentOptions& o) { o.user_id = "u\n"; },
         "invalid-argument", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadAttachmentOptions call = options({.path = c.path});
        c.change(call);
        const Failure failure = failure_of([&] { _upload_attachment_sync(call); });
        EXPECT_TRUE(failure.thrown);
        EXPECT_EQ(failure.kind, c.kind);
        if (!c.text.empty()) {
            EXPECT_EQ(failure.text, c.text);
        }
        // A refused header value is never echoed into the error text.
        EXPECT_EQ(failure.text.find("X-Evil"), std::string::npos);
    }
    EXPECT_EQ(service.connections_accepted(), 0u);
}

// A 300-character name exceeds the 255-byte name limit of common Linux file systems. The error
// comes back as the file system's own error, not as not-found.
TEST_F(Upload, UninspectablePathIsTheFileSystemsError) {
    UploadAttachmentOptions call = options({.path = std::string(300, 'n') + ".txt"});
    const Failure failure = failure_of([&] { _upload_attachment_sync(call); });
    EXPECT_EQ(failure.kind, "filesystem") << failure.text;
    EXPECT_NE(failure.text.find("File name too long"), std::string::npos) << failure.text;
    EXPECT_EQ(service.connections_accepted(), 0u);
}

TEST_F(Upload, UnreadableFileIsTheFileSystemsError) {
    // Permission bits do not stop root from reading, so the failure could not occur.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    write_bytes(home.work_dir() / "secret.txt", "s");
    fs::permissions(home.work_dir() / "secret.txt", fs::perms::none);
    UploadAttachmentOptions call = options({.path = "secret.txt"});
    const Failure failure = failure_of([&] { _upload_attachment_sync(call); });
    EXPECT_EQ(failure.kind, "filesystem");
    EXPECT_EQ(service.connections_accepted(), 0u);
}

// The debug line is printed before parsing, so a non-JSON success reply is still printed; error
// statuses print nothing. The escape byte is dropped from the printed text while the rest is kept,
// and that case still fails.
TEST_F(Upload, DebugLinePrecedesParsingAndOnlyForSuccessReplies) {
    struct Case {
        const char* name;
        FakeResponse response;
        std::string printed;
        bool fails;
    };
    const Case cases[] = {
        {"not JSON", {.body = "not json"}, "[DEBUG][FILE_API][RESPONSE] not json\n", true},
        {"success", {.body = R"({"relative_path": "p"})"}, "[DEBUG][FILE_API][RESPONSE] {\"relative_path\": \"p\"}\n",
         false},
        {"control characters of the reply are not printed",
         {.body = "\x1b[2J{\"relative_path\": \"p\"}"},
         "[DEBUG][FILE_API][RESPONSE] [2J{\"relative_path\": \"p\"}\n",
         true},
        {"error reply prints nothing", {.status = 500, .body = "boom"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply(c.response);
        UploadAttachmentOptions call = options({.path = "a.txt"});
        call.debug = true;
        ::testing::internal::CaptureStdout();
        const Failure failure = failure_of([&] { _upload_attachment_sync(call); });
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(failure.thrown, c.fails);
    }
    // The same failing reply with debug left off must print nothing.
    reply({.body = "not json"});
    UploadAttachmentOptions quiet = options({.path = "a.txt"});
    ::testing::internal::CaptureStdout();
    failure_of([&] { _upload_attachment_sync(quiet); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace zelkor::pellor
