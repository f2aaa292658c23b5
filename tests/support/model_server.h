// A stand-in for the model server in tests: a small HTTP/1.1 server on
// 127.0.0.1 with an ephemeral port whose replies are scripted per request.
// It records every request it received and notices when a client closes its
// connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velko::testing {

using Clock = std::chrono::steady_clock;

struct ReceivedRequest {
    std::string method;
    std::string target;   // as on the request line, e.g. "/api/chat"
    std::string version;  // e.g. "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    std::size_t connection = 0;  // which connection it came on (0, 1, ... in accept order)

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// What the server does with one request.
struct ScriptedReply {
    static constexpr std::size_t ALL = static_cast<std::size_t>(-1);

    std::string status_line = "HTTP/1.1 200 OK";
    std::vector<std::pair<std::string, std::string>> headers;  // after the status line, as given
    std::string body;
    // A Content-Length header with the body's size is added unless this is
    // false; `declared_length` states another length (a body cut short).
    bool content_length = true;
    std::optional<std::size_t> declared_length;
    // Sent as it is instead of the status line, headers and body.
    std::optional<std::string> raw;

    // Waits this long before the first byte.
    std::chrono::milliseconds delay{0};
    // Never replies: holds the connection until the client closes it.
    bool no_reply = false;
    // Bytes of the body (of `raw` when given) sent before the server stops
    // sending and holds the connection open until the client closes it.
    std::size_t stall_at = ALL;
    // Bytes of the body (of `raw` when given) sent before the server closes
    // the connection.
    std::size_t close_at = ALL;
    // Closes the connection after a complete reply (otherwise it is kept
    // open for another request, as HTTP/1.1 allows).
    bool close_after = false;
};

// A reply with a JSON body and "Content-Type: application/json".
ScriptedReply json_reply(std::string body, std::string status_line = "HTTP/1.1 200 OK");

// How the server keeps track of its connections and ends them. The defaults
// suit a test that looks at what one server received.
struct ServerOptions {
    // Keeps every request and connection for requests(), client_closed_at()
    // and wait_for_client_close(). Without it only the counts are kept (and
    // last_request_at()): for a server that lives through very many
    // connections, such as a fuzz target's.
    bool keep_records = true;
    // Ends every connection so that neither end is left in TIME_WAIT, which
    // lands on the end that closes first and holds the pair of ports for a
    // minute (on the client's end, an ephemeral port: a loop of connections
    // would run out of them). When the client closes first, the server
    // resets the connection. When the server ends it (close_at; close_after,
    // once the client has had a moment to close first), its FIN still
    // follows the whole reply, and once the client has acknowledged that
    // FIN the kernel drops the server's end and answers the client's own FIN
    // with a reset. Either way the client reads the whole reply and its end.
    bool leave_no_time_wait = false;
};

class ModelServer {
public:
    using Handler = std::function<ScriptedReply(const ReceivedRequest&)>;

    // Listens at once; every request gets `reply` until told otherwise.
    explicit ModelServer(ScriptedReply reply = json_reply("{}"), ServerOptions options = {});
    ~ModelServer();  // stops, closing every connection

    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string address() const;

    void set_reply(ScriptedReply reply);
    void set_handler(Handler handler);

    // Empty without keep_records.
    std::vector<ReceivedRequest> requests() const;
    std::size_t request_count() const;
    std::size_t connection_count() const;

    // Each waits until the condition holds or `timeout` has passed; true if it holds.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    bool wait_for_client_close(std::size_t connection, std::chrono::milliseconds timeout) const;
    // Until the server has ended every connection it accepted; their
    // threads are then over and joined, with all they allocated freed.
    bool wait_for_connections_ended(std::chrono::milliseconds timeout);

    // When the server noticed that the client closed connection `connection`
    // (end of stream or reset), if it has (never without keep_records).
    std::optional<Clock::time_point> client_closed_at(std::size_t connection) const;
    // When the server finished reading the last request it received.
    std::optional<Clock::time_point> last_request_at() const;

private:
    struct Connection {
        int fd = -1;
        std::optional<Clock::time_point> client_closed_at;
    };
    // The thread of one connection; joined once it has ended.
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    void accept_loop();
    void serve(std::size_t index, int fd);
    ScriptedReply reply_for(const ReceivedRequest& request);
    void note_client_closed(std::size_t index);
    // Takes the workers whose connection ended, to be joined without the lock.
    std::list<Worker> take_ended_workers();
    // Closes connection `fd` at its end; `client_closed` when the server saw
    // the client close it.
    void end_connection(int fd, bool client_closed) const;

    // Waits until `fd` is readable or `deadline` passes; false when the
    // server is stopping.
    enum class Wake { readable, timeout, stopping };
    Wake wait_readable(int fd, std::optional<Clock::time_point> deadline) const;

    const ServerOptions options_;
    int listener_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    Handler handler_;
    std::vector<ReceivedRequest> requests_;    // with keep_records
    std::vector<Connection> connections_;      // with keep_records
    std::size_t request_total_ = 0;
    std::size_t connection_total_ = 0;
    std::optional<Clock::time_point> last_request_at_;
    std::list<Worker> workers_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens (a connection is refused).
std::uint16_t closed_port();

// A listener on 127.0.0.1 whose queue of pending connections is full: a new
// connection attempt gets no answer, so it only ends by the client's own
// connect limit.
class UnansweredListener {
public:
    UnansweredListener();
    ~UnansweredListener();
    UnansweredListener(const UnansweredListener&) = delete;
    UnansweredListener& operator=(const UnansweredListener&) = delete;

    // False if the queue could not be filled (the test cannot run).
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string address() const;

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

}  // namespace velko::testing
