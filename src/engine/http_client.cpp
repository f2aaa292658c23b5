/*
 * Runs HTTP requests one at a time on a libcurl multi handle, blocking the caller until each ends.
 * build_http_client puts the lasting options on a prototype easy handle; send duplicates it, adds
 * the request's own options and drives the copy in a loop of perform, read messages, poll. During
 * perform, libcurl calls on_header and on_body, which fill a Transfer on send's stack. Whether
 * that Transfer saw a complete final header block then decides between an HttpFailure and an
 * HttpResponse. The cancellation token is tested before the transfer and on each turn of the loop.
 */
#include "engine/http_client.h"

#include <cerrno>
#include <charconv>
#include <mutex>
#include <new>
#include <utility>

#include <curl/curl.h>

namespace velko {

// Sole owner of the two libcurl handles behind a client. Copying is deleted because two copies
// would free the same handles. The multi handle outlives each single transfer, so a later send can
// reuse a connection it still holds.
struct HttpClientParts {
    CURLM* multi = nullptr;
    CURL* prototype = nullptr;  // an easy handle holding the client's options

    HttpClientParts() = default;
    HttpClientParts(const HttpClientParts&) = delete;
    HttpClientParts& operator=(const HttpClientParts&) = delete;
    // Either pointer may be null here: build_http_client drops a half-built object when one of the
    // two init calls fails.
    ~HttpClientParts() {
        if (prototype) curl_easy_cleanup(prototype);
        if (multi) curl_multi_cleanup(multi);  // closes every connection it still holds
    }
};

namespace {

// Global initialisation is tried once per process, and call_once makes concurrent first callers
// wait for it. The result is kept, so after a failed first try each later client is refused too.
bool curl_ready() {
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result == CURLE_OK;
}

// Examples: 3000 ms gives 3000, while 0 and -5 both give 1, so that an exhausted limit fails
// quickly instead of waiting for ever.
long as_curl_ms(std::chrono::milliseconds limit) {
    // libcurl reads 0 as "no limit": a limit is never shorter than 1 ms.
    return limit.count() < 1 ? 1L : static_cast<long>(limit.count());
}

// What one transfer has received so far.
struct Transfer {
    // Never longer than MAX_RESPONSE_BODY; the subtraction in on_body relies on it.
    std::string body;
    bool body_too_large = false;
    bool out_of_memory = false;
    long block_status = 0;      // status of the header block being read
    bool block_start = true;    // the next line opens a header block: a status line
    // Once set, status no longer changes, and send reports a response even if the body then fails.
    bool headers_done = false;  // the final response's header block is complete
    long status = 0;
};

// Each header line, the status lines included. A block opens with its
// status line and ends with an empty line; the final block is the first one
// whose status is not 1xx. A header whose name starts with "HTTP/" is only a
// header.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    // libcurl aborts the transfer when a callback returns another count than it was given, so each
    // path here returns the full length, even for a line it cannot parse.
    const std::size_t length = size * count;
    // The data has no terminating zero; its length is the only bound.
    const std::string_view line(data, length);
    // libcurl passes the trailers of a chunked body to this same callback; without this exit they
    // would be taken for header lines.
    if (transfer.headers_done) return length;  // trailers
    if (transfer.block_start) {
        transfer.block_start = false;
        // Cleared for each block, so that the code of an earlier interim block cannot pass for
        // this one's.
        transfer.block_status = 0;
        if (!line.starts_with("HTTP/")) return length;
        const std::size_t space = line.find(' ');
        // The three digits after the space must be inside the line. In "HTTP/1.1 404 Not Found"
        // the space is at index 8, so at least 12 characters are needed and the digits are at 9 to
        // 11.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            long code = 0;
            const char* first = line.data() + space + 1;
            const auto parsed = std::from_chars(first, first + 3, code);
            // All three characters must be consumed: "20x" stops after two and leaves the status
            // at 0.
            if (parsed.ec == std::errc() && parsed.ptr == first + 3) transfer.block_status = code;
        }
    } else if (line == "\r\n" || line == "\n") {
        // A status of 0, from an unreadable status line, also counts as final. For a 103 block
        // followed by a 200 block, the first blank line goes to the other branch and the second
        // one stores 200.
        if (transfer.block_status < 100 || transfer.block_status >= 200) {
            transfer.headers_done = true;
            transfer.status = transfer.block_status;
        } else {
            // The interim block is dropped, and the next line is read as a new status line.
            transfer.block_start = true;
        }
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Comparing with the room left avoids an overflowing sum, and cannot wrap because the body
    // never exceeds the limit. With 8,388,600 bytes held out of 8,388,608, a chunk of 8 is
    // accepted and one of 9 is refused whole.
    if (length > MAX_RESPONSE_BODY - transfer.body.size()) {
        transfer.body_too_large = true;
        return 0;  // a short count stops the transfer with CURLE_WRITE_ERROR
    }
    // An exception must not travel through libcurl's C frames, so a failed allocation becomes a
    // short count.
    try {
        transfer.body.append(data, length);
    } catch (const std::bad_alloc&) {
        transfer.out_of_memory = true;
        return 0;
    }
    return length;
}

// Cleans up one transfer on whichever path send returns. It owns the easy handle and the header
// list; the multi handle is only borrowed from the client.
struct EasyHandle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    // True only after curl_multi_add_handle succeeded, so an earlier return does not remove a
    // handle that was never added.
    bool attached = false;

    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    EasyHandle(CURLM* m, CURL* e) : multi(m), easy(e) {}
    // The order matters: the transfer leaves the multi handle before its easy handle is freed, and
    // the header list goes last because libcurl keeps a pointer to it without copying it.
    ~EasyHandle() {
        // Removing a transfer that is still under way closes its connection.
        if (attached) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }
};

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// expects: 1L and not 1 for a long, curl_off_t for a _LARGE option.
template <class T>
bool set(CURL* easy, CURLoption option, T value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

HttpFailure failure(HttpFailure::Kind kind, std::string detail) { return HttpFailure{kind, std::move(detail)}; }

}  // namespace

// The views point to string literals, so they stay valid for the whole program.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// A code outside the table still gives a full text: 418 becomes "418 <unknown status code>".
std::string status_text(long status) {
    std::string text = std::to_string(status);
    text += ' ';
    text += reason_phrase(status);
    return text;
}

// A body that was cut short is refused before parsing, even if the part received happens to be
// valid JSON.
std::expected<json::Value, std::string> HttpResponse::json() const {
    if (body_error) return std::unexpected(*body_error);
    auto value = json::parse_strict(body);
    if (!value) return std::unexpected(std::string(HTTP_DECODE_ERROR));
    return std::move(*value);
}

std::optional<std::string> HttpResponse::status_error() const {
    // Each literal leaves a parenthesis open, which the text after the status closes. Statuses
    // such as 0, 204, 302 and 600 are no error here.
    std::string_view kind;
    if (status >= 400 && status <= 499) kind = "HTTP status client error (";
    else if (status >= 500 && status <= 599) kind = "HTTP status server error (";
    else return std::nullopt;
    std::string text(kind);
    text += status_text(status);
    text += ") for url (";
    text += url;
    text += ')';
    return text;
}

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// HttpClientParts to destroy it, and the header only declares it. A moved-from client has null
// parts_, which send dereferences, so it must not send again.
HttpClient::HttpClient(std::unique_ptr<HttpClientParts> parts) noexcept : parts_(std::move(parts)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
    return send(request, runtime::CancellationToken());
}

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request,
                                                          const runtime::CancellationToken& abandon) const {
    using Kind = HttpFailure::Kind;
    // A token that has already fired ends the call before a handle is created or a connection
    // opened.
    if (abandon.is_cancelled()) return std::unexpected(failure(Kind::abandoned, "abandoned"));

    // Declared before the handle: libcurl may use them until it lets go of it.
    Transfer transfer;
    // Zeroed so that a non-empty first character later shows that libcurl wrote a message. It must
    // outlive the easy handle, which keeps its address.
    char error_text[CURL_ERROR_SIZE] = {};
    // A local copy for the cancellation callback to capture. curl_multi_wakeup is the multi
    // function that libcurl allows from another thread during a poll.
    CURLM* multi = parts_->multi;
    // The copy inherits the client's options, and the settings below touch only the copy, so
    // nothing leaks into the next request.
    EasyHandle handle(multi, curl_easy_duphandle(parts_->prototype));
    if (!handle.easy) return std::unexpected(failure(Kind::other, "out of memory"));

    bool ok = set(handle.easy, CURLOPT_URL, request.url.c_str()) &&
              set(handle.easy, CURLOPT_ERRORBUFFER, static_cast<char*>(error_text)) &&
              set(handle.easy, CURLOPT_HEADERFUNCTION, &on_header) &&
              set(handle.easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer)) &&
              set(handle.easy, CURLOPT_WRITEFUNCTION, &on_body) &&
              set(handle.easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    // Overrides the total limit inherited from the prototype: with the defaults, a model-list
    // request gets 6000 ms in place of 180000.
    if (ok && request.total_timeout) ok = set(handle.easy, CURLOPT_TIMEOUT_MS, as_curl_ms(*request.total_timeout));
    if (ok && request.method == HttpMethod::post) {
        // "Expect:" keeps libcurl from waiting for a 100 Continue before a
        // large body.
        for (const char* line : {"Content-Type: application/json", "Expect:"}) {
            // On failure the append returns null and leaves the old list alone, so the result is
            // checked before it replaces the pointer that the destructor frees.
            curl_slist* grown = curl_slist_append(handle.headers, line);
            if (!grown) {
                ok = false;
                break;
            }
            handle.headers = grown;
        }
        // libcurl does not copy the POSTFIELDS data: request.json_body must stay unchanged until
        // the transfer ends, which holds as long as the caller leaves it alone while send blocks.
        // The explicit size keeps libcurl from measuring the body with strlen.
        ok = ok && set(handle.easy, CURLOPT_HTTPHEADER, handle.headers) &&
             set(handle.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body.size())) &&
             set(handle.easy, CURLOPT_POSTFIELDS, request.json_body.data());
    } else if (ok) {
        ok = set(handle.easy, CURLOPT_HTTPGET, 1L);
    }
    if (!ok) return std::unexpected(failure(Kind::other, "request options refused"));

    if (curl_multi_add_handle(multi, handle.easy) != CURLM_OK)
        return std::unexpected(failure(Kind::other, "transfer not started"));
    handle.attached = true;

    // The token's callback only wakes the loop below, which then tears the
    // transfer down. Declared after `handle` so that it is unregistered first.
    runtime::CancelRegistration wake = abandon.on_cancel([multi] { curl_multi_wakeup(multi); });

    // Stays empty until libcurl reports this transfer as done, whether it succeeded or failed.
    std::optional<CURLcode> result;
    while (!result) {
        // A wake-up ends the poll below and leads back here. Returning unregisters the callback
        // first, then removes the unfinished transfer.
        if (abandon.is_cancelled()) return std::unexpected(failure(Kind::abandoned, "abandoned"));
        int running = 0;
        // Does the work that is possible now without waiting, callbacks included. An error here
        // concerns the multi handle itself; the transfer's own failure arrives as a message.
        if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK)
            return std::unexpected(failure(Kind::other, curl_multi_strerror(code)));
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle.easy) result = message->data.result;
        }
        // Leaving before the poll spares a finished transfer a wait of up to one second.
        if (result) break;
        // libcurl shortens the wait to its own next time-out.
        if (const CURLMcode code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); code != CURLM_OK)
            return std::unexpected(failure(Kind::other, curl_multi_strerror(code)));
    }
    // From here on a firing token no longer changes the outcome: a transfer that finished first
    // keeps its result.
    wake.reset();

    const CURLcode code = *result;
    // The headers are tested before the code, so a time limit that runs out during the body gives
    // a response with body_error, not a timed_out failure.
    if (!transfer.headers_done) {
        // libcurl ends a reply whose connection closes inside the headers
        // without an error; without its blank line, no response arrived.
        std::string detail = code == CURLE_OK   ? std::string("connection closed before the end of the headers")
                             : error_text[0]    ? std::string(error_text)
                                                : std::string(curl_easy_strerror(code));
        // A connection attempt that the system itself gives up on comes back as a plain connect
        // error; only the OS error number shows that it was a time-out.
        long os_error = 0;
        curl_easy_getinfo(handle.easy, CURLINFO_OS_ERRNO, &os_error);
        const bool timed_out = code == CURLE_OPERATION_TIMEDOUT || os_error == ETIMEDOUT;
        return std::unexpected(failure(timed_out ? Kind::timed_out : Kind::other, std::move(detail)));
    }

    HttpResponse response;
    response.url = request.url;
    response.status = transfer.status;
    response.body = std::move(transfer.body);
    // A time-out, a reset and a stop by on_body during the body all get this one text; the status
    // and the bytes already received are kept.
    if (code != CURLE_OK) response.body_error = std::string(HTTP_BODY_READ_ERROR);
    return response;
}

std::expected<HttpClient, std::string> build_http_client(const EngineLimits& limits) {
    const auto refused = [] { return std::unexpected(std::string(HTTP_BUILDER_ERROR)); };
    if (!curl_ready()) return refused();
    // Owns the handles from here on, so each refusal below frees whatever was created.
    auto parts = std::make_unique<HttpClientParts>();
    parts->multi = curl_multi_init();
    parts->prototype = curl_easy_init();
    if (!parts->multi || !parts->prototype) return refused();
    CURL* easy = parts->prototype;
    // NOSIGNAL keeps libcurl from using signals for its time-outs, which is unsuited to a program
    // with several threads. The chain stops at the first option refused.
    const bool ok = set(easy, CURLOPT_NOSIGNAL, 1L) &&
                    // No proxy: neither a configured one nor one from the environment.
                    set(easy, CURLOPT_PROXY, "") && set(easy, CURLOPT_NOPROXY, "*") &&
                    // A 3xx is returned as it is.
                    set(easy, CURLOPT_FOLLOWLOCATION, 0L) &&
                    set(easy, CURLOPT_CONNECTTIMEOUT_MS, as_curl_ms(limits.connect)) &&
                    set(easy, CURLOPT_TIMEOUT_MS, as_curl_ms(limits.generation));
    if (!ok) return refused();
    return HttpClient(std::move(parts));
}

}  // namespace velko
