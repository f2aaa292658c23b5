// The HTTP client of the writing engine, on libcurl: one client per run or
// per model-list request, never shared, with fixed time limits, no proxy and
// no redirects.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "runtime/cancel_token.h"

namespace velko {

// Setting up a connection.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{3'000};
// One request as a whole, from the start of the connection to the last byte
// of the reply body.
inline constexpr std::chrono::milliseconds GENERATION_TIMEOUT{180'000};
// The model-list request's own total limit, in place of GENERATION_TIMEOUT.
inline constexpr std::chrono::milliseconds MODEL_LIST_TIMEOUT{6'000};

// Largest reply body kept in memory. A chat reply is bounded by the model's
// output limit (4096 tokens, well under 1 MiB even fully escaped) and a model
// list by the number of installed models; anything beyond this is a broken
// or hostile server, and reading it on would only exhaust memory.
inline constexpr std::size_t MAX_RESPONSE_BODY = 8u << 20;

// The client's own short texts.
inline constexpr std::string_view HTTP_BUILDER_ERROR = "builder error";
inline constexpr std::string_view HTTP_DECODE_ERROR = "error decoding response body";
inline constexpr std::string_view HTTP_BODY_READ_ERROR = "error reading response body";

// The time limits of the engine's requests. The program always uses the
// defaults; tests shorten them to exercise the time-outs quickly.
struct EngineLimits {
    std::chrono::milliseconds connect = CONNECT_TIMEOUT;
    std::chrono::milliseconds generation = GENERATION_TIMEOUT;  // the client's total limit
    std::chrono::milliseconds model_list = MODEL_LIST_TIMEOUT;  // the model list's per-request limit
};

enum class HttpMethod { get, post };

struct HttpRequest {
    HttpMethod method = HttpMethod::get;
    std::string url;
    std::string json_body;  // POST only: sent as is, with Content-Type application/json
    // Replaces the client's total limit for this request.
    std::optional<std::chrono::milliseconds> total_timeout;
};

// No response arrived: the connection, the sending of the request or the wait
// for the status line and headers failed.
struct HttpFailure {
    enum class Kind {
        timed_out,  // a time limit ran out, or the system reported a time-out
        other,      // refused, reset, closed early, not HTTP, ...
        abandoned,  // the caller's token fired; the transfer was torn down
    };
    Kind kind = Kind::other;
    std::string detail;  // libcurl's description, for diagnostics
};

// A response arrived: its status line and headers were read. The body was
// then read whole, unless `body_error` says why it could not be.
struct HttpResponse {
    std::string url;  // the request's URL
    long status = 0;
    std::string body;                       // what was read of it
    std::optional<std::string> body_error;  // the body could not be read whole

    // The body parsed as one JSON value; a failure gives the client's text
    // (HTTP_BODY_READ_ERROR, HTTP_DECODE_ERROR).
    std::expected<json::Value, std::string> json() const;

    // For a status of 400–599, the client's status text, for example
    // "HTTP status client error (404 Not Found) for url (http://127.0.0.1:11434/api/tags)".
    std::optional<std::string> status_error() const;
};

// The standard reason phrase of `status`, or "<unknown status code>".
std::string_view reason_phrase(long status);
// The code, one space and its reason phrase: "404 Not Found".
std::string status_text(long status);

struct HttpClientParts;

class HttpClient {
public:
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Sends the request and reads the reply whole, waiting until it is done
    // (one request at a time per client). When `abandon` fires, the transfer
    // is torn down at once (its connection closed) and the failure is
    // `abandoned`.
    std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request,
                                                  const runtime::CancellationToken& abandon) const;
    std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

private:
    friend std::expected<HttpClient, std::string> build_http_client(const EngineLimits& limits);
    explicit HttpClient(std::unique_ptr<HttpClientParts> parts) noexcept;

    std::unique_ptr<HttpClientParts> parts_;
};

// A new client: connect limit `limits.connect`, total limit
// `limits.generation`, no proxy whatever the environment says, no redirect
// followed. A failure gives HTTP_BUILDER_ERROR.
std::expected<HttpClient, std::string> build_http_client(const EngineLimits& limits = {});

}  // namespace velko
