#include "desktop/qt/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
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

namespace velko::desktop::qt {

namespace {

// How long a later start waits for the running program to answer. The
// running program answers once its set-up step is over.
constexpr std::chrono::milliseconds HANDOVER_LIMIT{10'000};
// How long the running program waits for a connected start to send its line.
constexpr int RECEIVE_LIMIT_MS = 5'000;
constexpr std::chrono::milliseconds LOCK_POLL{10};
constexpr int ATTEMPTS = 3;

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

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

// Whether the user at the other end of a connected local socket, as it was
// when that end connected or started listening, is this one; false when the
// socket cannot tell.
bool same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::geteuid();
}

// An exclusive lock on the file beside the socket, held while it lives,
// waited for at most INSTANCE_LOCK_LIMIT.
std::expected<Fd, std::string> lock_beside(const std::filesystem::path& path) {
    const std::string lock_path = path.string() + ".lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return std::unexpected(system_error("cannot open " + lock_path));
    const auto deadline = std::chrono::steady_clock::now() + INSTANCE_LOCK_LIMIT;
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(system_error("cannot lock " + lock_path));
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(lock_path + " is still locked after " +
                                   std::to_string(INSTANCE_LOCK_LIMIT.count()) + " ms");
        std::this_thread::sleep_for(LOCK_POLL);
    }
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

// Sends the request and waits for the running program's answer.
Handover hand_over(int fd) {
    const std::string_view request = INSTANCE_REQUEST;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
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
        char buffer[16];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Handover::gone;
        answer.append(buffer, static_cast<std::size_t>(n));
        if (answer.size() > sizeof INSTANCE_ANSWER) break;
    }
    return answer == INSTANCE_ANSWER ? Handover::delivered : Handover::gone;
}

// Hands over to Qt only the connections of the same user; any other is closed
// before anything is read from it.
class SameUserServer : public QLocalServer {
protected:
    void incomingConnection(quintptr descriptor) override {
        if (!same_user(static_cast<int>(descriptor))) {
            ::close(static_cast<int>(descriptor));
            return;
        }
        QLocalServer::incomingConnection(descriptor);
    }
};

}  // namespace

std::expected<void, std::string> check_private_folder(const std::filesystem::path& given) {
    // lstat follows a link named with a trailing slash.
    std::string folder = given.string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat status{};
    if (::lstat(folder.c_str(), &status) != 0) return std::unexpected(system_error("cannot look at " + folder));
    if (S_ISLNK(status.st_mode)) return std::unexpected(folder + " is a link");
    if (!S_ISDIR(status.st_mode)) return std::unexpected(folder + " is not a folder");
    if (status.st_uid != ::geteuid()) return std::unexpected(folder + " belongs to user " + std::to_string(status.st_uid));
    if ((status.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return std::unexpected(folder + " has mode " + mode + ", not 0700");
    }
    return {};
}

std::expected<std::filesystem::path, std::string> instance_folder(const std::string& identifier,
                                                                  const char* runtime_dir, const char* temp_dir) {
    if (runtime_dir && runtime_dir[0] == '/' && check_private_folder(runtime_dir)) return std::filesystem::path(runtime_dir);
    const std::filesystem::path base = temp_dir && temp_dir[0] == '/' ? temp_dir : "/tmp";
    const std::filesystem::path folder = base / (identifier + "-" + std::to_string(::geteuid()) + ".run");
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // The umask may have taken bits away.
        Fd created(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (created.get() < 0 || ::fchmod(created.get(), 0700) != 0)
            return std::unexpected(system_error("cannot set the mode of " + folder.string()));
    } else if (errno != EEXIST) {
        return std::unexpected(system_error("cannot create " + folder.string()));
    }
    if (auto usable = check_private_folder(folder); !usable) return std::unexpected(usable.error());
    return folder;
}

std::expected<std::filesystem::path, std::string> instance_folder(const std::string& identifier) {
    return instance_folder(identifier, std::getenv("XDG_RUNTIME_DIR"), std::getenv("TMPDIR"));
}

std::expected<SingleInstance, std::string> SingleInstance::acquire(const std::filesystem::path& folder,
                                                                   const std::string& name) {
    if (auto usable = check_private_folder(folder); !usable) return std::unexpected(usable.error());
    const std::filesystem::path path = folder / name;
    auto address = address_of(path);
    if (!address) return std::unexpected(address.error());

    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        auto lock = lock_beside(path);
        if (!lock) return std::unexpected(lock.error());
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return std::unexpected(system_error("cannot create the instance socket"));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            // A socket of another user (only root could have put it here) is
            // no running program of ours: it is replaced below.
            if (same_user(fd.get())) {
                lock->reset();  // let the running program take it while it shuts down
                switch (hand_over(fd.get())) {
                    case Handover::delivered:
                    case Handover::no_answer:  // it holds the socket but is busy: it stays the one
                        return SingleInstance(Role::secondary, path, -1);
                    case Handover::gone:
                        continue;  // it was ending: try again
                }
            }
        } else if (errno != ECONNREFUSED && errno != ENOENT) {
            return std::unexpected(system_error("cannot reach the instance socket"));
        }
        fd.reset();
        // Nobody of ours listens: the file, if any, was left by a program that ended.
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
    // us (and retries when we close) or finds the socket gone. Without it
    // after the bounded wait, the socket goes all the same.
    auto lock = lock_beside(path_);
    delete server_;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    server_ = nullptr;
    listen_fd_ = -1;
    if (check_private_folder(path_.parent_path())) ::unlink(path_.c_str());
    path_.clear();
}

std::expected<void, std::string> SingleInstance::serve(std::function<void()> on_later_start) {
    if (role_ != Role::primary || listen_fd_ < 0) return std::unexpected("not the primary instance");
    server_ = new SameUserServer;
    if (!server_->listen(static_cast<qintptr>(listen_fd_)))
        return std::unexpected("cannot serve the instance socket: " + server_->errorString().toStdString());
    listen_fd_ = -1;

    auto handler = std::make_shared<std::function<void()>>(std::move(on_later_start));
    QObject::connect(server_, &QLocalServer::newConnection, server_, [server = server_, handler] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(RECEIVE_LIMIT_MS, socket, [socket] { socket->abort(); });
            auto received = std::make_shared<QByteArray>();
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, received, handler] {
                const qsizetype room = qsizetype(sizeof INSTANCE_REQUEST) - 1 - received->size();
                received->append(socket->read(room));
                if (!received->endsWith('\n')) {
                    if (received->size() >= qsizetype(sizeof INSTANCE_REQUEST) - 1) socket->abort();
                    return;
                }
                if (*received != QByteArray(INSTANCE_REQUEST)) {
                    socket->abort();
                    return;
                }
                received->clear();
                socket->write(INSTANCE_ANSWER);
                socket->flush();
                socket->disconnectFromServer();
                (*handler)();
            });
        }
    });
    return {};
}

}  // namespace velko::desktop::qt
