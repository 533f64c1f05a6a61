/*
 * Sends one HTTP request through libcurl and turns the outcome into a response or an exception.
 * send_http_request checks the request and URL and builds the header list. It then points curl's
 * body, header, read and progress callbacks at one Transfer that collects the reply, and hands the
 * easy handle to run_transfer. run_transfer polls curl's sockets beside the SIGINT eventfd and
 * bounds each wait for data. The body, read and header callbacks store any exception in the
 * Transfer rather than throwing through curl, and it is rethrown once curl has returned; RAII
 * wrappers free each curl object on every path.
 */
#include "platform/http.h"

#include "platform/errors.h"
#include "platform/sigint.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string_view>

namespace zelkor::platform {

// Held through a shared pointer to const, so copies of the error share one unchanging reply.
struct HttpStatusError::Reply {
    long status;
    HttpHeaders headers;
    std::string body;
};

// For status 404, what() reads "HTTP 404"; headers and body are moved into the shared reply.
HttpStatusError::HttpStatusError(long status, HttpHeaders headers, std::string body)
    : std::runtime_error("HTTP " + std::to_string(status)),
      reply_(std::make_shared<const Reply>(Reply{status, std::move(headers), std::move(body)})) {}

long HttpStatusError::status() const noexcept { return reply_->status; }
const HttpHeaders& HttpStatusError::headers() const noexcept { return reply_->headers; }
const std::string& HttpStatusError::body() const noexcept { return reply_->body; }

void http_global_init() {
    static std::once_flag once;
    // If curl_global_init fails, the throw leaves the once_flag unset, so a later call tries
    // again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("libcurl could not be initialised");
        }
    });
}

namespace {

// RAII owners of the curl objects of one request.
struct EasyHandle {
    // May be nullptr; send_http_request checks this before any option is set.
    CURL* handle = curl_easy_init();
    EasyHandle() = default;
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    ~EasyHandle() {
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
};

struct MultiHandle {
    CURLM* handle = curl_multi_init();
    // The easy handle once it has been added; the destructor detaches it before freeing the multi
    // handle.
    CURL* attached = nullptr;
    MultiHandle() = default;
    MultiHandle(const MultiHandle&) = delete;
    MultiHandle& operator=(const MultiHandle&) = delete;
    ~MultiHandle() {
        if (attached != nullptr) curl_multi_remove_handle(handle, attached);
        if (handle != nullptr) curl_multi_cleanup(handle);
    }
};

struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }

    void append(const std::string& line) {
        // On failure curl returns NULL and leaves the old list intact, so `list` is replaced only
        // on success and the destructor still frees what was built.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) throw std::bad_alloc();
        list = grown;
    }
};

struct UrlHandle {
    CURLU* handle = curl_url();
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;
    ~UrlHandle() {
        if (handle != nullptr) curl_url_cleanup(handle);
    }
};

// Locale-independent, so header names compare the same whatever the process locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Rejects empty text, controls, space, DEL, bytes from 0x80 up and the separator characters:
// "PATCH" passes, "GE T" and "GET:" fail.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return false;
        return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
    });
}

bool has_line_break_or_nul(std::string_view text) {
    // The explicit length of 3 is needed: built from the literal alone, the view would stop at its
    // NUL.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Field values may hold no control character but the tab: servers answer such a request with
// 400 or not at all.
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

void validate(const HttpRequest& request) {
    if (!is_token(request.method)) {
        throw std::invalid_argument("Invalid HTTP method: " + request.method);
    }
    if ((request.method == "GET" || request.method == "HEAD") && (!request.body.empty() || request.body_stream)) {
        throw std::invalid_argument("A " + request.method + " request cannot carry a body");
    }
    // A stream excludes `body`, and a stream without a reader could never send its announced size.
    if (request.body_stream && (!request.body.empty() || !request.body_stream->read)) {
        throw std::invalid_argument("A streamed HTTP body needs a reader and no body beside it");
    }
    // isfinite also catches NaN, which would slip past the `<= 0` test because every comparison
    // with NaN is false.
    if (!std::isfinite(request.timeout_seconds) || request.timeout_seconds <= 0) {
        throw std::invalid_argument("The HTTP time-out must be a positive number of seconds");
    }
    for (const auto& [name, value] : request.headers) {
        // A line break would let a value smuggle in further header lines.
        if (name.empty() || name.find(':') != std::string::npos || has_line_break_or_nul(name)) {
            throw std::invalid_argument("Invalid HTTP header name");
        }
        // Tabs pass, while CR, LF and other controls are refused here, since they are all below
        // 0x20.
        if (has_control_character(value)) {
            throw std::invalid_argument("HTTP header " + name + " holds a control character");
        }
    }
}

// Parses the URL strictly (no scheme guessing) and accepts http and https only.
void parse_url(const std::string& url, UrlHandle& parsed) {
    if (parsed.handle == nullptr) throw std::bad_alloc();
    if (has_line_break_or_nul(url) || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        throw std::invalid_argument("Invalid URL: " + url);
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        throw std::invalid_argument("Invalid URL: " + url);
    }
    // The scheme comes back lower-cased by curl's parser; the string must be released with
    // curl_free.
    const bool web = std::string_view(scheme) == "http" || std::string_view(scheme) == "https";
    curl_free(scheme);
    if (!web) throw std::invalid_argument("Unsupported URL scheme: " + url);
}

void build_header_list(const HttpHeaders& headers, HeaderList& list) {
    for (const auto& [name, value] : headers) {
        // curl reads "Name:" (nothing after the colon) as "drop this header"; "Name;" is its
        // spelling for a header sent with an empty value.
        list.append(is_blank(value) ? name + ";" : name + ": " + value);
    }
    // curl's own defaults, dropped unless the caller sets them.
    for (const char* own : {"Accept", "Content-Type", "Expect"}) {
        // Case-insensitive, so a caller's "accept" keeps curl's Accept default from being dropped.
        const bool given = std::any_of(headers.begin(), headers.end(),
                                       [&](const auto& header) { return iequals(header.first, own); });
        if (!given) list.append(std::string(own) + ":");
    }
}

// State shared with curl's callbacks. Exceptions must not cross curl's C frames: the callbacks
// record what happened and the request rethrows once curl has returned.
struct Transfer {
    using Clock = std::chrono::steady_clock;

    std::string body;
    HttpHeaders headers;
    std::exception_ptr failure;
    bool interrupted = false;
    // Moments data last moved either way; a wait for data ends when it lies too far back.
    Clock::time_point last_activity = Clock::now();
    // The last progress totals seen, so on_progress can tell whether data actually moved since its
    // previous call.
    curl_off_t downloaded = 0;
    curl_off_t uploaded = 0;
    // A streamed body and how much of it is still to be sent.
    const HttpBodyStream* body_stream = nullptr;
    // Starts at the stream's size and falls with each read; on_body_wanted never asks for more
    // than this.
    std::uint64_t body_left = 0;

    void saw_activity() { last_activity = Clock::now(); }
};

// Returning fewer bytes than offered makes curl end the transfer with a write error; the stored
// failure then wins in send_http_request.
extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer->saw_activity();
    try {
        // Written as a subtraction so the sum cannot overflow; body.size() never exceeds the cap.
        // With 10 bytes of room left, a 20-byte chunk throws HttpResponseTooLarge.
        if (bytes > kMaxHttpResponseBytes - transfer->body.size()) throw HttpResponseTooLarge();
        transfer->body.append(data, bytes);
    } catch (...) {
        transfer->failure = std::current_exception();
        return 0;
    }
    return bytes;
}

extern "C" size_t on_body_wanted(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // Capped at body_left, so the reader never gets room past the announced length; 0 tells curl
    // the body is complete.
    const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, transfer->body_left));
    if (capacity == 0) return 0;
    try {
        const std::size_t given = transfer->body_stream->read(buffer, capacity);
        // A reader that stops early or claims more than it was given is an error. With 100 bytes
        // left and 0 returned, the message says 100 bytes were missing.
        if (given == 0 || given > capacity) {
            throw std::runtime_error("The request body ended " + std::to_string(transfer->body_left) +
                                     " bytes before its announced length");
        }
        transfer->body_left -= given;
        return given;
    } catch (...) {
        transfer->failure = std::current_exception();
        // curl then ends the transfer as aborted by callback, and send_http_request rethrows the
        // stored exception.
        return CURL_READFUNC_ABORT;
    }
}

extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer->saw_activity();
    try {
        std::string_view line(data, bytes);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // curl passes each header line here, including every status line, so the headers of the
        // final reply are the ones kept.
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line: the headers of an interim reply (100 Continue) are not kept.
            transfer->headers.clear();
        } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // A continuation line before any header is dropped; otherwise it is joined to the
            // previous value with one space.
            if (!transfer->headers.empty()) {  // obsolete line folding
                auto& value = transfer->headers.back().second;
                value += ' ';
                value += trim_blanks(line);
            }
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            // Split at the first colon only: "X: a:b" gives name "X" and value "a:b". Lines
            // without a colon, such as the blank end line, are skipped.
            transfer->headers.emplace_back(std::string(line.substr(0, colon)),
                                           std::string(trim_blanks(line.substr(colon + 1))));
        }
    } catch (...) {
        transfer->failure = std::current_exception();
        return 0;
    }
    return bytes;
}

// curl also calls this periodically while nothing moves, so only changed totals count as activity.
extern "C" int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(user);
    if (downloaded != transfer->downloaded || uploaded != transfer->uploaded) {
        transfer->downloaded = downloaded;
        transfer->uploaded = uploaded;
        transfer->saw_activity();
    }
    try {
        check_interrupt();
    } catch (const KeyboardInterrupt&) {
        // The interrupt is recorded rather than thrown, because an exception must not cross curl's
        // C frames.
        transfer->interrupted = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

template <typename Value>
void set_option(CURL* easy, CURLoption option, Value value) {
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK) {
        throw std::runtime_error(std::string("libcurl option refused: ") + curl_easy_strerror(code));
    }
}

void check_multi(CURLMcode code) {
    if (code != CURLM_OK) throw std::runtime_error(std::string("libcurl failed: ") + curl_multi_strerror(code));
}

// Drives the transfer with curl's multi interface, which lets this loop
//  - wake at once on Ctrl+C: the SIGINT owner's eventfd is polled next to curl's sockets;
//  - bound each wait for data exactly. (curl's low-speed limit averages over several seconds,
//    so after a burst of data a stall would outlast the time-out by seconds, and a slow trickle
//    would be cut although no single wait was too long.)
CURLcode run_transfer(CURL* easy, Transfer& transfer, std::chrono::milliseconds idle_limit, char* error_text) {
    MultiHandle multi;
    if (multi.handle == nullptr) throw std::bad_alloc();
    // `attached` is set only after the add succeeds, so the destructor removes only a handle that
    // was actually added.
    check_multi(curl_multi_add_handle(multi.handle, easy));
    multi.attached = easy;

    bool watch_sigint = true;
    bool connected = false;  // until then curl's connect time-out is the bound
    int running = 0;
    // The first perform starts name lookup and connecting; `running` falls to 0 once the transfer
    // is done.
    check_multi(curl_multi_perform(multi.handle, &running));
    while (running != 0 && !transfer.interrupted) {
        int wait_ms = 1000;
        if (!connected) {
            curl_off_t pretransfer_us = 0;
            // Stays 0 until connecting and any TLS handshake are complete, so the idle bound only
            // starts after that.
            curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
            connected = pretransfer_us > 0;
            if (connected) transfer.saw_activity();
        }
        if (connected) {
            const auto idle_for = Transfer::Clock::now() - transfer.last_activity;
            // With a 20000 ms limit and no data for 20005 ms, the request ends here with curl's
            // time-out code and this message.
            if (idle_for >= idle_limit) {
                const auto idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle_for).count();
                std::snprintf(error_text, CURL_ERROR_SIZE,
                              "Operation timed out after %lld milliseconds with no data received",
                              static_cast<long long>(idle_ms));
                return CURLE_OPERATION_TIMEDOUT;
            }
            // Rounded up so a wait never wakes just before the limit: 1500.4 ms left becomes 1501,
            // then the 1000 ms cap applies.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(idle_limit - idle_for);
            wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), wait_ms));
        }

        curl_waitfd extra{};
        unsigned extra_count = 0;
        const int sigint_fd = sigint_eventfd();
        // In loop mode presses belong to the event loop and leave the eventfd readable.
        if (watch_sigint && sigint_fd >= 0 && !sigint_loop_mode()) {
            extra.fd = sigint_fd;
            extra.events = CURL_WAIT_POLLIN;
            extra_count = 1;
        }
        check_multi(curl_multi_poll(multi.handle, &extra, extra_count, wait_ms, nullptr));
        if (extra_count == 1 && (extra.revents & CURL_WAIT_POLLIN) != 0 && sigint_pending_presses() == 0) {
            // A wake-up whose press is already consumed: stop watching rather than spin on it.
            watch_sigint = false;
        }
        // Can throw KeyboardInterrupt out of this function; MultiHandle's destructor still
        // detaches the easy handle.
        check_interrupt();
        check_multi(curl_multi_perform(multi.handle, &running));
    }
    if (transfer.interrupted) return CURLE_ABORTED_BY_CALLBACK;

    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.handle, &queued)) {
        // Only the message for this easy handle carries the result.
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
    }
    throw std::runtime_error("libcurl ended the transfer without a result");
}

}  // namespace

HttpResponse send_http_request(const HttpRequest& request) {
    // Checked before libcurl is touched, so an invalid request sends nothing and allocates no curl
    // objects.
    validate(request);
    http_global_init();
    UrlHandle url;
    parse_url(request.url, url);

    HeaderList headers;
    build_header_list(request.headers, headers);

    // Declared before the handle that points at them, so they outlive it.
    Transfer transfer;
    // curl writes its failure description here; run_transfer also writes its own time-out message
    // here.
    char error_text[CURL_ERROR_SIZE] = {};
    EasyHandle easy;
    if (easy.handle == nullptr) throw std::bad_alloc();
    CURL* const h = easy.handle;

    set_option(h, CURLOPT_CURLU, url.handle);
    set_option(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set_option(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A 3xx reply is returned as is, and so becomes an HttpStatusError.
    set_option(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals, such as an alarm for name-lookup time-outs.
    set_option(h, CURLOPT_NOSIGNAL, 1L);
    set_option(h, CURLOPT_VERBOSE, 0L);
    set_option(h, CURLOPT_ERRORBUFFER, error_text);

    // Connecting (name lookup and TLS handshake included) is bounded by curl; each wait for data
    // afterwards by run_transfer.
    const auto timeout_ms = static_cast<long>(std::min(std::ceil(request.timeout_seconds * 1000.0), 1e9));
    // 20.0 s gives 20000 ms; 0.0004 s rounds up to 1 ms. The 1e9 cap keeps the conversion within a
    // long.
    set_option(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);

    if (request.method == "HEAD") {
        set_option(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET") {
        set_option(h, CURLOPT_HTTPGET, 1L);
    } else if (request.body_stream) {
        // Points into the caller's request, which outlives the transfer because this call blocks
        // until it ends.
        transfer.body_stream = &*request.body_stream;
        transfer.body_left = request.body_stream->size;
        // POST with a known size makes curl send a Content-Length and pull the bytes through
        // on_body_wanted.
        set_option(h, CURLOPT_POST, 1L);
        set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_stream->size));
        set_option(h, CURLOPT_READFUNCTION, on_body_wanted);
        set_option(h, CURLOPT_READDATA, &transfer);
        // Keeps POST's body handling while sending the caller's method name, such as PUT.
        if (request.method != "POST") set_option(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        // Size set explicitly so bytes after an embedded NUL are sent; an empty body gives
        // Content-Length 0.
        set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set_option(h, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") set_option(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // The list is declared before the easy handle, so it is still alive while curl reads it.
    set_option(h, CURLOPT_HTTPHEADER, headers.list);

    set_option(h, CURLOPT_WRITEFUNCTION, on_body);
    set_option(h, CURLOPT_WRITEDATA, &transfer);
    set_option(h, CURLOPT_HEADERFUNCTION, on_header);
    set_option(h, CURLOPT_HEADERDATA, &transfer);
    // Without this curl never calls on_progress, and neither activity tracking nor Ctrl+C checks
    // would run.
    set_option(h, CURLOPT_NOPROGRESS, 0L);
    set_option(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    set_option(h, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = run_transfer(h, transfer, std::chrono::milliseconds(timeout_ms), error_text);
    // Order matters: an interrupt wins, then a callback's own error (a reply that grew too large,
    // a failing reader), and only then curl's code.
    if (transfer.interrupted) throw KeyboardInterrupt{};
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (result != CURLE_OK) {
        // Uses curl's detailed error text when present, else the generic description of the code.
        throw HttpNetworkError(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(result));
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Only 200 to 299 succeed: 204 returns normally, while 304 or 404 throw with the reply's
    // headers and body.
    if (status < 200 || status > 299) {
        throw HttpStatusError(status, std::move(transfer.headers), std::move(transfer.body));
    }
    return HttpResponse{status, std::move(transfer.headers), std::move(transfer.body)};
}

}  // namespace zelkor::platform
