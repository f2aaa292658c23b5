#include "desktop/qt/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <nlohmann/json.hpp>

namespace velko::desktop::qt {

namespace {

// How long a later start waits for the running program to take its message.
constexpr std::chrono::milliseconds HANDOVER_LIMIT{10'000};
// How long the running program waits for a connected start to send its line.
constexpr int RECEIVE_LIMIT_MS = 5'000;
constexpr qsizetype MESSAGE_LIMIT = 1 << 20;
constexpr int ATTEMPTS = 3;

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Holds an exclusive lock on the file beside the socket while it lives.
std::expected<Fd, std::string> lock_beside(const std::filesystem::path& path) {
    const std::string lock_path = path.string() + ".lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) return std::unexpected(system_error(("cannot open " + lock_path).c_str()));
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return std::unexpected(system_error("cannot lock the instance socket"));
    return lock;
}

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return std::unexpected("the instance socket path is too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

enum class Handover { delivered, gone, no_answer };

// Sends the message line and waits for the running program's "ok".
Handover hand_over(int fd, const std::string& line) {
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Handover::gone;
        sent += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + HANDOVER_LIMIT;
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Handover::no_answer;
        pollfd watch{fd, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Handover::no_answer;
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Handover::gone;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer.starts_with("ok\n") ? Handover::delivered : Handover::gone;
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& message) {
    nlohmann::json json = {{"args", message.arguments}, {"cwd", message.working_directory}};
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<InstanceMessage, std::string> decode_instance_message(std::string_view line) {
    const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::unexpected("not a JSON object");
    const auto args = json.find("args");
    const auto cwd = json.find("cwd");
    if (args == json.end() || !args->is_array() || cwd == json.end() || !cwd->is_string())
        return std::unexpected("args or cwd missing");
    InstanceMessage message;
    for (const auto& argument : *args) {
        if (!argument.is_string()) return std::unexpected("an argument is not a string");
        message.arguments.push_back(argument.get<std::string>());
    }
    message.working_directory = cwd->get<std::string>();
    return message;
}

std::filesystem::path SingleInstance::socket_path(const std::string& identifier) {
    std::filesystem::path folder = "/tmp";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        folder = runtime;
    } else if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') {
        folder = tmp;
    }
    return folder / (identifier + "-" + std::to_string(::getuid()));
}

std::expected<SingleInstance, std::string> SingleInstance::acquire(const std::filesystem::path& path,
                                                                   const InstanceMessage& message) {
    auto address = address_of(path);
    if (!address) return std::unexpected(address.error());
    const std::string line = encode_instance_message(message);

    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        auto lock = lock_beside(path);
        if (!lock) return std::unexpected(lock.error());
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return std::unexpected(system_error("cannot create the instance socket"));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            lock->reset();  // let the running program take it while it shuts down
            switch (hand_over(fd.get(), line)) {
                case Handover::delivered:
                case Handover::no_answer:  // it holds the socket but is busy: it stays the one
                    return SingleInstance(Role::secondary, path, -1);
                case Handover::gone:
                    continue;  // it was ending: try again
            }
        }
        if (errno != ECONNREFUSED && errno != ENOENT) return std::unexpected(system_error("cannot reach the instance socket"));
        // Nobody listens: the file, if any, was left by a program that ended.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(system_error("cannot remove the stale instance socket"));
        Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (server.get() < 0) return std::unexpected(system_error("cannot create the instance socket"));
        const mode_t previous = ::umask(0077);
        const int bound = ::bind(server.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
        ::umask(previous);
        if (bound != 0) return std::unexpected(system_error("cannot bind the instance socket"));
        if (::listen(server.get(), 16) != 0) return std::unexpected(system_error("cannot listen on the instance socket"));
        return SingleInstance(Role::primary, path, server.release());
    }
    return std::unexpected("the running instance keeps closing its socket");
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : role_(other.role_),
      path_(std::exchange(other.path_, {})),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      server_(std::exchange(other.server_, nullptr)) {}

SingleInstance::~SingleInstance() { stop(); }

void SingleInstance::stop() {
    if (role_ != Role::primary || path_.empty()) return;
    // Under the lock, so that a start racing with this exit either reaches
    // us (and retries when we close) or finds the socket gone.
    auto lock = lock_beside(path_);
    delete server_;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    server_ = nullptr;
    listen_fd_ = -1;
    ::unlink(path_.c_str());
    path_.clear();
}

std::expected<void, std::string> SingleInstance::serve(std::function<void(InstanceMessage)> on_message) {
    if (role_ != Role::primary || listen_fd_ < 0) return std::unexpected("not the primary instance");
    server_ = new QLocalServer;
    if (!server_->listen(static_cast<qintptr>(listen_fd_)))
        return std::unexpected("cannot serve the instance socket: " + server_->errorString().toStdString());
    listen_fd_ = -1;

    auto handler = std::make_shared<std::function<void(InstanceMessage)>>(std::move(on_message));
    QObject::connect(server_, &QLocalServer::newConnection, server_, [server = server_, handler] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(RECEIVE_LIMIT_MS, socket, [socket] { socket->abort(); });
            auto received = std::make_shared<QByteArray>();
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, received, handler] {
                received->append(socket->readAll());
                const qsizetype end = received->indexOf('\n');
                if (end < 0) {
                    if (received->size() > MESSAGE_LIMIT) socket->abort();
                    return;
                }
                auto message = decode_instance_message(std::string_view(received->constData(), std::size_t(end)));
                received->clear();
                if (!message) {
                    socket->abort();
                    return;
                }
                socket->write("ok\n");
                socket->flush();
                socket->disconnectFromServer();
                (*handler)(std::move(*message));
            });
        }
    });
    return {};
}

}  // namespace velko::desktop::qt
