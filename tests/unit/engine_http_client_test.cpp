// The engine's HTTP client against the model-server stand-in: what it sends,
// what it refuses to do (proxies, redirects), how it tells failures apart and
// how fast it lets go of an abandoned transfer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "engine/http_client.h"
#include "support/wait.h"
#include "unit/engine_test_helpers.h"

namespace velko {
namespace {

using namespace testing;
using Kind = HttpFailure::Kind;

// Builds a client, by default with the program's own limits. A failed build throws, which makes
// the running test fail with the reason instead of using a client that does not exist.
HttpClient client(const EngineLimits& limits = {}) {
    auto built = build_http_client(limits);
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
}

// Sets the address alone and leaves the rest at its defaults, which send a GET without a body.
// Tests that need more change the request afterwards.
HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
public:
    // Not explicit, so that an array of these can be filled from pairs in braces, as the proxy
    // test does.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid after the variable changes.
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // Puts the old value back, or removes the variable if there was none: an empty variable and a
    // missing one are not the same to the code that reads them.
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    // A copy would restore the variable a second time, possibly over a value set since.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

// The cases sit on the edges of the ranges: 399 is no error, 400 to 499 are the client's, 500 to
// 599 the server's, and 600 is none again. A code without a standard phrase still falls into its
// range.
TEST(EngineHttpClient, StatusTexts) {
    const struct {
        long status;
        std::string text;
        std::optional<std::string> error;
    } cases[] = {
        {200, "200 OK", std::nullopt},
        {204, "204 No Content", std::nullopt},
        {301, "301 Moved Permanently", std::nullopt},
        {308, "308 Permanent Redirect", std::nullopt},
        {399, "399 <unknown status code>", std::nullopt},
        {400, "400 Bad Request", "HTTP status client error (400 Bad Request) for url (http://127.0.0.1:9/api/tags)"},
        {404, "404 Not Found", "HTTP status client error (404 Not Found) for url (http://127.0.0.1:9/api/tags)"},
        {429, "429 Too Many Requests",
         "HTTP status client error (429 Too Many Requests) for url (http://127.0.0.1:9/api/tags)"},
        {499, "499 <unknown status code>",
         "HTTP status client error (499 <unknown status code>) for url (http://127.0.0.1:9/api/tags)"},
        {500, "500 Internal Server Error",
         "HTTP status server error (500 Internal Server Error) for url (http://127.0.0.1:9/api/tags)"},
        {503, "503 Service Unavailable",
         "HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:9/api/tags)"},
        {599, "599 <unknown status code>",
         "HTTP status server error (599 <unknown status code>) for url (http://127.0.0.1:9/api/tags)"},
        {600, "600 <unknown status code>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(status_text(c.status), c.text);
        // Filled by hand, without a server: both texts depend on nothing but the status and the
        // address.
        HttpResponse response;
        response.url = "http://127.0.0.1:9/api/tags";
        response.status = c.status;
        EXPECT_EQ(response.status_error(), c.error);
    }
}

// Sends both requests through one client, so the POST also shows that nothing of the GET before it
// remains in the next request.
TEST(EngineHttpClient, GetAndPostAsSent) {
    ModelServer server(json_reply(R"({"ok":true})"));
    const HttpClient http = client();

    const auto got = http.send(get(server.address() + "/api/tags"));
    ASSERT_TRUE(got.has_value()) << got.error().detail;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, R"({"ok":true})");
    EXPECT_FALSE(got->body_error.has_value());

    // Starts from the GET request and turns it into a POST by setting the method and the body.
    HttpRequest post = get(server.address() + "/api/chat");
    post.method = HttpMethod::post;
    // 2u << 20 is 2,097,152 letters. The body is compared whole further down, so a partly sent one
    // would be noticed.
    post.json_body = R"({"big":")" + repeat("x", 2u << 20) + R"("})";  // large enough for "Expect: 100-continue"
    const auto posted = http.send(post);
    ASSERT_TRUE(posted.has_value()) << posted.error().detail;

    const auto requests = server.requests();
    // The lines below index both requests, so the test has to stop here if one is missing.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/tags");
    EXPECT_EQ(requests[0].body, "");
    // The type is announced only along with a JSON body, which a GET does not have here.
    EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/api/chat");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    // No wait for a 100 Continue: libcurl only waits for one it asked for.
    EXPECT_EQ(requests[1].header("Expect"), std::nullopt);
    EXPECT_EQ(requests[1].body, post.json_body);
}

TEST(EngineHttpClient, ProxySettingsOfTheEnvironmentAreIgnored) {
    ModelServer server(json_reply("{}"));
    ModelServer proxy(json_reply(R"({"from":"proxy"})"));
    ScopedEnv env[] = {
        {"http_proxy", proxy.address()}, {"HTTP_PROXY", proxy.address()}, {"all_proxy", proxy.address()},
        {"ALL_PROXY", proxy.address()},  {"no_proxy", "example.com"},    {"NO_PROXY", "example.com"},
    };
    // The client is built after the variables are set, so they are in place both when it is made
    // and when it sends.
    const auto got = client().send(get(server.address() + "/api/tags"));
    ASSERT_TRUE(got.has_value()) << got.error().detail;
    EXPECT_EQ(got->body, "{}");
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(proxy.request_count(), 0u);
    // Checked besides the requests, since a proxy could be contacted without receiving a complete
    // request.
    EXPECT_EQ(proxy.connection_count(), 0u);
}

TEST(EngineHttpClient, RedirectIsReturnedNotFollowed) {
    // Created first because the other server's Location needs its address. As a separate server,
    // it would count a followed redirect by itself.
    ModelServer target(json_reply(R"({"from":"target"})"));
    ModelServer server([&] {
        auto r = json_reply(R"({"moved":true})", "HTTP/1.1 302 Found");
        r.headers.emplace_back("Location", target.address() + "/api/tags");
        return r;
    }());
    const auto got = client().send(get(server.address() + "/api/tags"));
    ASSERT_TRUE(got.has_value()) << got.error().detail;
    EXPECT_EQ(got->status, 302);
    EXPECT_EQ(got->body, R"({"moved":true})");
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(target.request_count(), 0u);
}

TEST(EngineHttpClient, InterimResponseIsNotTheResponse) {
    ScriptedReply reply;
    // Two header blocks in one go: an interim 100, then the real 404 with its two-byte body. A
    // client that kept the first status line would report 100.
    reply.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}";
    ModelServer server(reply);
    const auto got = client().send(get(server.address() + "/x"));
    ASSERT_TRUE(got.has_value()) << got.error().detail;
    EXPECT_EQ(got->status, 404);
    EXPECT_EQ(got->body, "{}");
}

// The line between the two kinds of result is the end of the final headers. Before it, send
// returns a failure with its kind; after it, send returns a response with its status, and trouble
// with the body goes into body_error.
TEST(EngineHttpClient, FailuresAreToldApart) {
    struct Case {
        std::string name;
        // A function and not a reply, so that null can mean that no server is started.
        std::function<ScriptedReply()> reply;  // none: a refused connection
        std::optional<Kind> failure = std::nullopt;  // none: a response arrived
        long status = 0;
        std::optional<std::string> body_error = std::nullopt;
        // Ends by the time limit: the case runs with quick_limits(); every
        // other case runs with limits it never comes near.
        bool times_out = false;
    };
    const std::vector<Case> cases = {
        {"refused", nullptr, Kind::other},
        {"no reply",
         [] {
             ScriptedReply r;
             r.no_reply = true;
             return r;
         },
         Kind::timed_out, 0, std::nullopt, true},
        {"closed without reply",
         [] {
             ScriptedReply r;
             r.raw = "";
             r.close_after = true;
             return r;
         },
         Kind::other},
        {"not HTTP",
         [] {
             ScriptedReply r;
             r.raw = "hello\r\n\r\n";
             r.close_after = true;
             return r;
         },
         Kind::other},
        {"closed inside the headers",
         [] {
             ScriptedReply r;
             // The header line is whole but the blank line after it is missing, so the block is
             // not finished and there is no response.
             r.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
             r.close_after = true;
             return r;
         },
         Kind::other},
        {"headers stall",
         [] {
             ScriptedReply r;
             r.raw = "HTTP/1.1 200 OK\r\nContent-Le";
             // The status line with its line end takes 17 bytes, so the reply stops a little way
             // into the next line. A known status is not enough for a response.
             r.stall_at = 20;
             return r;
         },
         Kind::timed_out, 0, std::nullopt, true},
        {"body stalls",
         [] {
             auto r = json_reply(R"({"a":1})", "HTTP/1.1 500 Internal Server Error");
             // The headers are through, so the passed limit does not become Kind::timed_out: the
             // caller gets the 500 and a body error.
             r.stall_at = 2;
             return r;
         },
         std::nullopt, 500, std::string(HTTP_BODY_READ_ERROR), true},
        {"body cut",
         [] {
             auto r = json_reply(R"({"a":1})");
             r.close_at = 2;
             return r;
         },
         std::nullopt, 200, std::string(HTTP_BODY_READ_ERROR)},
        {"body whole", [] { return json_reply(R"({"a":1})", "HTTP/1.1 418 I'm a teapot"); }, std::nullopt, 418,
         std::nullopt},
        // Only the first line of a header block is a status line.
        {"header named like a status line",
         [] {
             auto r = json_reply(R"({"a":1})");
             // A header whose name begins like a status line must not replace the 200 by 404.
             r.headers.emplace_back("HTTP/Trick", "404");
             return r;
         },
         std::nullopt, 200, std::nullopt},
        {"interim reply with such a header",
         [] {
             ScriptedReply r;
             // The same trap in both blocks: reading any line that begins with "HTTP/" as a status
             // would give 500 in the first and 404 in the second, where 201 is right.
             r.raw = "HTTP/1.1 100 Continue\r\nHTTP/1.1: 500\r\n\r\nHTTP/1.1 201 Created\r\nHTTP/Trick: 404\r\n"
                     "Content-Length: 2\r\n\r\n{}";
             return r;
         },
         std::nullopt, 201, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ModelServer> server;
        // The address for the case without a server: connections to it are refused. It is
        // overwritten as soon as a server is started.
        std::string address = "http://127.0.0.1:" + std::to_string(closed_port());
        if (c.reply) {
            server.emplace(c.reply());
            address = server->address();
        }
        const auto got = client(c.times_out ? quick_limits() : patient_limits()).send(get(address + "/api/tags"));
        if (c.failure) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, *c.failure) << got.error().detail;
        } else {
            // A response is expected here even when its body failed, so the two fields below are
            // compared for whole and broken bodies alike.
            ASSERT_TRUE(got.has_value()) << got.error().detail;
            EXPECT_EQ(got->status, c.status);
            EXPECT_EQ(got->body_error, c.body_error);
        }
    }
}

TEST(EngineHttpClient, ConnectLimitIsATimeOut) {
    UnansweredListener unanswered;
    ASSERT_TRUE(unanswered.ready()) << "could not fill the listener's queue";
    EngineLimits limits;
    // Only the connect limit is shortened. The total limit keeps its default, so it cannot be what
    // ends the request this early.
    limits.connect = 200ms;
    const auto start = Clock::now();
    const auto got = client(limits).send(get(unanswered.address() + "/api/tags"));
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::timed_out) << got.error().detail;
    EXPECT_GE(elapsed, 200ms - SLACK);
    EXPECT_LT(elapsed, CONNECT_TIMEOUT - SLACK);  // the limit given, not the program's own
}

TEST(EngineHttpClient, RequestLimitReplacesTheClientLimit) {
    ScriptedReply hold;
    hold.no_reply = true;
    ModelServer server(hold);
    EngineLimits limits;
    // Far above the request's own 250 ms, so that the time taken shows which of the two limits was
    // applied: about 250 ms for one, 20 s for the other. The upper bound below, 10 s, lies between
    // them.
    limits.generation = 20s;
    const HttpClient http = client(limits);
    HttpRequest request = get(server.address() + "/api/tags");
    request.total_timeout = 250ms;
    const auto start = Clock::now();
    const auto got = http.send(request);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::timed_out);
    EXPECT_GE(elapsed, 250ms - SLACK);
    EXPECT_LT(elapsed, limits.generation / 2);  // not the client's limit
}

// The limit itself is still allowed, and one byte more is not. Going over it does not lose the
// response: it arrives with a body error, as a body cut on the way does.
TEST(EngineHttpClient, BodySizeLimit) {
    const struct {
        std::size_t size;
        bool whole;
    } cases[] = {{MAX_RESPONSE_BODY, true}, {MAX_RESPONSE_BODY + 1, false}, {MAX_RESPONSE_BODY * 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Spaces will do, because send does not parse the body; only json() would.
        ModelServer server(json_reply(std::string(c.size, ' ')));
        const auto got = client().send(get(server.address() + "/api/tags"));
        ASSERT_TRUE(got.has_value()) << got.error().detail;
        // Holds for the oversized bodies as well: what is kept in memory never exceeds the limit,
        // even when the server sends four times as much.
        EXPECT_LE(got->body.size(), MAX_RESPONSE_BODY);
        if (c.whole) {
            EXPECT_EQ(got->body.size(), c.size);
            EXPECT_FALSE(got->body_error.has_value());
        } else {
            EXPECT_EQ(got->body_error, std::string(HTTP_BODY_READ_ERROR));
        }
    }
}

// The last case has a body that is valid JSON along with a read error, and the read error wins: a
// body that was cut may still parse by chance.
TEST(EngineHttpClient, JsonOfTheBody) {
    const struct {
        std::string body;
        std::optional<std::string> body_error;
        std::optional<std::string> error;
    } cases[] = {
        {R"({"a":[1,"é"]})", std::nullopt, std::nullopt},
        {"", std::nullopt, std::string(HTTP_DECODE_ERROR)},
        {"not json", std::nullopt, std::string(HTTP_DECODE_ERROR)},
        {"\"caf\xe9\"", std::nullopt, std::string(HTTP_DECODE_ERROR)},
        {R"({"a":1})", std::string(HTTP_BODY_READ_ERROR), std::string(HTTP_BODY_READ_ERROR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Made by hand, as json() needs nothing but the body and its error.
        HttpResponse response;
        response.status = 200;
        response.body = c.body;
        response.body_error = c.body_error;
        const auto value = response.json();
        if (c.error) {
            ASSERT_FALSE(value.has_value());
            EXPECT_EQ(value.error(), *c.error);
        } else {
            ASSERT_TRUE(value.has_value()) << value.error();
            EXPECT_EQ((*value)["a"][1], "é");
        }
    }
}

// Abandoning has its own kind in both phases. While a body is being read this differs from a
// time-out, which would give a response with a body error.
TEST(EngineHttpClient, AbandonTearsTheTransferDown) {
    const struct {
        std::string name;
        ScriptedReply reply;
    } cases[] = {
        {"waiting for the reply",
         [] {
             ScriptedReply r;
             r.no_reply = true;
             return r;
         }()},
        {"reading the body",
         [] {
             auto r = json_reply(R"({"message":{"content":"Hello"}})");
             // The headers and a few bytes of the body come, then nothing more, so the transfer
             // cannot end by itself.
             r.stall_at = 5;
             return r;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelServer server(c.reply);
        runtime::CancellationToken abandon;
        // Empty until the sender has stored its result; inside it is either a response or a
        // failure. It is read only after join.
        std::optional<std::expected<HttpResponse, HttpFailure>> got;
        std::thread sender([&] { got = client(patient_limits()).send(get(server.address() + "/api/tags"), abandon); });
        // Makes sure that the transfer is under way; a token cancelled before that would stop it
        // from starting at all.
        ASSERT_TRUE(server.wait_for_requests(1, 5s));
        abandon.cancel();
        // Only the abandon can close it this early: the request's limit is far off.
        EXPECT_TRUE(server.wait_for_client_close(0, PATIENT_LIMIT / 2));
        sender.join();
        ASSERT_TRUE(got.has_value());
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error().kind, Kind::abandoned);
    }
}

TEST(EngineHttpClient, AbandonedBeforeSendingSendsNothing) {
    ModelServer server;
    runtime::CancellationToken abandon;
    // Cancelled before send is called, so send must look at the token before it opens a
    // connection.
    abandon.cancel();
    const auto got = client().send(get(server.address() + "/api/tags"), abandon);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::abandoned);
    // Stronger than counting requests: not even a connection was made.
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST(EngineHttpClient, DroppedClientClosesItsConnection) {
    ModelServer server(json_reply("{}"));
    {
        // The inner block ends the client's life at a known point, between the check that the
        // connection is open and the wait for its close.
        const HttpClient http = client();
        ASSERT_TRUE(http.send(get(server.address() + "/a")).has_value());
        EXPECT_FALSE(server.client_closed_at(0).has_value());  // kept alive while the client lives
    }
    // The server notices the close on its own time, hence a wait and not a single look.
    EXPECT_TRUE(server.wait_for_client_close(0, 2s));
}

// The connections to or from `port` on the loopback interface that wait in
// TIME_WAIT, each named by its two ends (as the kernel lists them).
std::set<std::string> waiting_connections(std::uint16_t port) {
    std::set<std::string> found;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the heading, whose words would otherwise be taken for the fields of a connection.
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // The first four columns are enough; reading with >> also skips the spaces that pad them.
        fields >> slot >> local >> remote >> state;
        // An end is written as address:port in hexadecimal, so 0100007F:1F90 gives 0x1F90, which
        // is 8080.
        const auto port_of = [](const std::string& end) {
            return static_cast<std::uint16_t>(std::stoul(end.substr(end.find(':') + 1), nullptr, 16));
        };
        // "06" is how the Linux kernel writes TIME_WAIT. The port is looked for at both ends,
        // because the entry belongs to the side that closed first: there the server's port is the
        // local one if the server closed, the remote one if the client did.
        if (state == "06" && (port_of(local) == port || port_of(remote) == port)) found.insert(local + " " + remote);
    }
    return found;
}

TEST(EngineHttpClient, StandInForManyConnectionsLeavesNoneWaiting) {
    // A loop of requests, one client and one connection each, as the fuzz
    // targets, the soak and the benchmarks make: a connection left in
    // TIME_WAIT holds its pair of ports for a minute, and on the client's
    // end an ephemeral port, of which a fast loop runs out.
    constexpr std::size_t REQUESTS = 20;
    ScriptedReply cut = json_reply(R"({"ok":true,"more":"))" + repeat("x", 100) + R"("})");
    // The body is over 100 bytes long, so stopping at 20 makes the server the first to close,
    // before the client has all it was promised.
    cut.close_at = 20;
    const struct {
        const char* name;
        ScriptedReply reply;  // who closes first: the client (a whole reply), the server (a cut one)
    } cases[] = {{"a whole reply", json_reply(R"({"ok":true})")}, {"a reply cut short", cut}};
    for (const auto& c : cases) {
        // The run with the default setting comes first as a control: it shows that such
        // connections do appear and are found, without which a count of zero would prove nothing.
        for (const bool leave_none : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (leave_none ? ", leaving none waiting" : ", as by default"));
            ModelServer server(c.reply, {.leave_no_time_wait = leave_none});
            // The port may have been used shortly before, so entries already there are noted and
            // left out of the count.
            const std::set<std::string> before = waiting_connections(server.port());
            // The client is a temporary that is dropped after each request, and its connection
            // with it. The result is ignored, since the cut reply is meant to fail and only the
            // connections matter here.
            for (std::size_t i = 0; i < REQUESTS; ++i) (void)client().send(get(server.address() + "/api/tags"));
            // Counting while connections are still open would find too few waiting, and the zero
            // below could pass too early.
            ASSERT_TRUE(server.wait_for_connections_ended(10s));
            EXPECT_EQ(server.connection_count(), REQUESTS);
            // Reads the table anew at each call and adds one for each entry that was not there
            // before.
            const auto waiting = [&] {
                std::size_t count = 0;
                for (const std::string& connection : waiting_connections(server.port()))
                    count += !before.contains(connection);
                return count;
            };
            // Zero is checked once, as the connections have all ended by now. The default case
            // polls instead, which gives the last entries time to show up in the table.
            if (leave_none) {
                EXPECT_EQ(waiting(), 0u);
            } else {
                // Each connection waits at the end that closed first.
                EXPECT_TRUE(wait_until([&] { return waiting() == REQUESTS; })) << waiting() << " waiting";
            }
        }
    }
}

}  // namespace
}  // namespace velko
