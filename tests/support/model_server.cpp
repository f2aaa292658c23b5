#include "support/model_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace velko::testing {

namespace {

// A request larger than this is not a test's request: the server drops it.
constexpr std::size_t MAX_REQUEST_BYTES = 64u << 20;

// With leave_no_time_wait, how long the server waits after a reply it ends
// (close_after) for the client to close first, as a client that can tell
// where the reply ends does at once; only then does it send its FIN, which a
// client reading to the end of the stream waits for. Both ways leave nothing
// in TIME_WAIT; the wait keeps the two closes from crossing, which would
// leave both ends in it. It bounds no outcome: the client reads the same.
constexpr std::chrono::milliseconds CLIENT_CLOSE_GRACE{10};

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

void set_non_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail("fcntl");
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A socket bound to 127.0.0.1 with an ephemeral port.
int bound_socket(std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_in address = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        close(fd);
        fail("bind");
    }
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        close(fd);
        fail("getsockname");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Parses the head of a request (up to and without the blank line).
bool parse_head(std::string_view head, ReceivedRequest& request, std::size_t& content_length) {
    const std::size_t line_end = head.find("\r\n");
    const std::string_view first = head.substr(0, line_end);
    const std::size_t a = first.find(' ');
    const std::size_t b = a == std::string_view::npos ? a : first.find(' ', a + 1);
    if (b == std::string_view::npos) return false;
    request.method = first.substr(0, a);
    request.target = first.substr(a + 1, b - a - 1);
    request.version = first.substr(b + 1);
    content_length = 0;
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        std::string name(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (same_name(name, "content-length")) {
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), content_length);
            if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size()) return false;
        }
        request.headers.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

ScriptedReply json_reply(std::string body, std::string status_line) {
    ScriptedReply reply;
    reply.status_line = std::move(status_line);
    reply.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    reply.body = std::move(body);
    return reply;
}

ModelServer::ModelServer(ScriptedReply reply, ServerOptions options) : options_(options) {
    set_reply(std::move(reply));
    listener_ = bound_socket(port_);
    set_non_blocking(listener_);
    if (listen(listener_, 64) < 0) fail("listen");
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) < 0) fail("pipe2");
    wake_read_ = pipe_ends[0];
    wake_write_ = pipe_ends[1];
    acceptor_ = std::thread([this] { accept_loop(); });
}

ModelServer::~ModelServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The pipe is never drained: every wait sees it readable from now on.
    [[maybe_unused]] const auto written = write(wake_write_, "x", 1);
    acceptor_.join();
    for (Worker& worker : workers_) worker.thread.join();
    close(listener_);
    close(wake_read_);
    close(wake_write_);
}

std::string ModelServer::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ModelServer::set_reply(ScriptedReply reply) {
    set_handler([reply = std::move(reply)](const ReceivedRequest&) { return reply; });
}

void ModelServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<ReceivedRequest> ModelServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ModelServer::request_count() const {
    std::lock_guard lock(mutex_);
    return request_total_;
}

std::size_t ModelServer::connection_count() const {
    std::lock_guard lock(mutex_);
    return connection_total_;
}

bool ModelServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return request_total_ >= count; });
}

bool ModelServer::wait_for_client_close(std::size_t connection, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return connection < connections_.size() && connections_[connection].client_closed_at.has_value();
    });
}

std::optional<Clock::time_point> ModelServer::client_closed_at(std::size_t connection) const {
    std::lock_guard lock(mutex_);
    if (connection >= connections_.size()) return std::nullopt;
    return connections_[connection].client_closed_at;
}

std::optional<Clock::time_point> ModelServer::last_request_at() const {
    std::lock_guard lock(mutex_);
    return last_request_at_;
}

ModelServer::Wake ModelServer::wait_readable(int fd, std::optional<Clock::time_point> deadline) const {
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return Wake::timeout;
            timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        const int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) return Wake::stopping;
        if (fds[1].revents) return Wake::stopping;
        if (ready > 0 && fds[0].revents) return Wake::readable;
    }
}

void ModelServer::accept_loop() {
    for (;;) {
        if (wait_readable(listener_, std::nullopt) == Wake::stopping) return;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;  // EAGAIN, EINTR, an aborted connection
        std::list<Worker> ended;
        {
            std::lock_guard lock(mutex_);
            // The threads of connections that ended are joined here, so that
            // a server that lives through many connections holds only the
            // threads of the open ones.
            ended = take_ended_workers();
            const std::size_t index = connection_total_++;
            if (options_.keep_records) connections_.push_back(Connection{fd, std::nullopt});
            // The thread marks its end under the lock, which is held until
            // its std::thread is in place.
            Worker& worker = workers_.emplace_back();
            worker.thread = std::thread([this, index, fd, &worker] {
                serve(index, fd);
                std::lock_guard end_lock(mutex_);
                worker.done = true;
                changed_.notify_all();
            });
            changed_.notify_all();
        }
        for (Worker& worker : ended) worker.thread.join();
    }
}

std::list<ModelServer::Worker> ModelServer::take_ended_workers() {
    std::list<Worker> ended;
    for (auto it = workers_.begin(); it != workers_.end();) {
        const auto next = std::next(it);
        if (it->done) ended.splice(ended.end(), workers_, it);
        it = next;
    }
    return ended;
}

bool ModelServer::wait_for_connections_ended(std::chrono::milliseconds timeout) {
    std::list<Worker> ended;
    bool all = false;
    {
        std::unique_lock lock(mutex_);
        all = changed_.wait_for(lock, timeout, [&] {
            return std::all_of(workers_.begin(), workers_.end(), [](const Worker& worker) { return worker.done; });
        });
        ended = take_ended_workers();
    }
    for (Worker& worker : ended) worker.thread.join();
    return all;
}

ScriptedReply ModelServer::reply_for(const ReceivedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    return handler(request);
}

void ModelServer::note_client_closed(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (options_.keep_records && !connections_[index].client_closed_at)
        connections_[index].client_closed_at = Clock::now();
    changed_.notify_all();
}

void ModelServer::end_connection(int fd, bool client_closed) const {
    if (!options_.leave_no_time_wait) {
        close(fd);
        return;
    }
    if (!client_closed) {
        // The client may have closed meanwhile, unseen.
        char byte = 0;
        const ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        client_closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    if (client_closed) {
        // A reset from CLOSE_WAIT: the client's end, which sent its FIN
        // first, goes at once instead of waiting in TIME_WAIT.
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else {
        // A FIN after the whole reply. With no FIN_WAIT2 time, the kernel
        // drops this end (orphaned by close) once the client acknowledges
        // the FIN, that is once the client's end holds every byte and the
        // end of the stream, and answers the client's own FIN with a reset.
        const int no_fin_wait = -1;
        setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &no_fin_wait, sizeof no_fin_wait);
    }
    close(fd);
}

void ModelServer::serve(std::size_t index, int fd) {
    std::string buffer;
    bool client_closed = false;
    enum class Read { more, closed, stopping };

    // Reads what is there into `buffer`.
    const auto read_some = [&](std::optional<Clock::time_point> deadline) -> std::optional<Read> {
        const Wake wake = wait_readable(fd, deadline);
        if (wake == Wake::stopping) return Read::stopping;
        if (wake == Wake::timeout) return std::nullopt;
        char chunk[65536];
        const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            if (buffer.size() + static_cast<std::size_t>(got) > MAX_REQUEST_BYTES) return Read::stopping;
            buffer.append(chunk, static_cast<std::size_t>(got));
            return Read::more;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            client_closed = true;
            note_client_closed(index);
            return Read::closed;
        }
        return Read::more;
    };

    // Holds the connection (reading and dropping whatever comes) until the
    // client closes it or the server stops, or until `deadline`. True when
    // the deadline passed with the connection still open.
    const auto hold = [&](std::optional<Clock::time_point> deadline) {
        for (;;) {
            const auto read = read_some(deadline);
            if (!read) return true;
            if (*read != Read::more) return false;
        }
    };

    // Sends all of `bytes`; false when the client went away or the server stops.
    const auto send_all = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            if (errno == EAGAIN || errno == EINTR) {
                pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_read_, POLLIN, 0}};
                if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
                if (fds[1].revents) return false;
                continue;
            }
            client_closed = true;
            note_client_closed(index);
            return false;
        }
        return true;
    };

    const auto serve_one = [&]() -> bool {
        std::size_t head_end = std::string::npos;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (*read_some(std::nullopt) != Read::more) return false;

        ReceivedRequest request;
        std::size_t content_length = 0;
        if (!parse_head(std::string_view(buffer).substr(0, head_end), request, content_length)) return false;
        const std::size_t body_start = head_end + 4;
        if (content_length > MAX_REQUEST_BYTES) return false;
        while (buffer.size() - body_start < content_length)
            if (*read_some(std::nullopt) != Read::more) return false;
        request.body = buffer.substr(body_start, content_length);
        buffer.erase(0, body_start + content_length);
        request.connection = index;
        {
            std::lock_guard lock(mutex_);
            ++request_total_;
            if (options_.keep_records) requests_.push_back(request);
            last_request_at_ = Clock::now();
            changed_.notify_all();
        }

        const ScriptedReply reply = reply_for(request);
        if (reply.delay.count() > 0 && !hold(Clock::now() + reply.delay)) return false;
        if (reply.no_reply) return hold(std::nullopt);

        std::string bytes;
        std::size_t payload_start = 0;
        if (reply.raw) {
            bytes = *reply.raw;
        } else {
            bytes = reply.status_line + "\r\n";
            for (const auto& [name, value] : reply.headers) bytes += name + ": " + value + "\r\n";
            if (reply.content_length)
                bytes += "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) + "\r\n";
            if (reply.close_after) bytes += "Connection: close\r\n";
            bytes += "\r\n";
            payload_start = bytes.size();
            bytes += reply.body;
        }
        const auto cut = [&](std::size_t at) {
            return at == ScriptedReply::ALL ? bytes.size() : std::min(bytes.size(), payload_start + at);
        };
        const std::size_t stall = cut(reply.stall_at);
        const std::size_t end = std::min(stall, cut(reply.close_at));
        if (!send_all(std::string_view(bytes).substr(0, end))) return false;
        if (end < bytes.size() && end == cut(reply.close_at)) return false;  // the server closes
        if (end < bytes.size()) {  // stalls until the client goes
            hold(std::nullopt);
            return false;
        }
        if (reply.close_after && options_.leave_no_time_wait) hold(Clock::now() + CLIENT_CLOSE_GRACE);
        return !reply.close_after;
    };

    while (serve_one()) {
    }
    end_connection(fd, client_closed);
}

std::uint16_t closed_port() {
    std::uint16_t port = 0;
    close(bound_socket(port));
    return port;
}

UnansweredListener::UnansweredListener() {
    listener_ = bound_socket(port_);
    if (listen(listener_, 0) < 0) fail("listen");
    // Connections that are never accepted fill the queue; once one attempt
    // gets no answer, the next ones get none either.
    for (int attempt = 0; attempt < 64 && !ready_; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        fillers_.push_back(fd);
        sockaddr_in address = loopback(port_);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
        if (errno != EINPROGRESS) break;
        pollfd pending{fd, POLLOUT, 0};
        if (poll(&pending, 1, 200) == 0) ready_ = true;
    }
}

UnansweredListener::~UnansweredListener() {
    for (const int fd : fillers_) close(fd);
    close(listener_);
}

std::string UnansweredListener::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace velko::testing
