// One running program per user. The first start listens on a local socket
// named after the application identifier; a later start connects to it, asks
// the running program to show itself, and ends.
//
// The socket and its lock file live in a folder only the user can reach:
// $XDG_RUNTIME_DIR when it is a folder of the user's with mode 0700, else a
// folder of the user's under the temporary folder, created with mode 0700.
// The folder is looked at (lstat) every time it is used: a link, a folder of
// another user or one that others can enter is never used, and the program
// then runs without the check. No other user can plant a socket or a lock
// there, and both ends check who is at the other end (SO_PEERCRED): a start
// talks only to a program of the same user, and the running program serves
// only starts of the same user. The lock is waited for a bounded time.
//
// A socket file left by a program that crashed is noticed (nobody answers on
// it) and replaced. Checking and taking the socket happen under the lock, so
// two programs starting together cannot both win.
//
// acquire() uses plain POSIX calls: it runs before Qt or anything else is
// loaded. The socket is handed to a QLocalServer once the event loop exists.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

class QLocalServer;

namespace velko::desktop::qt {

// How long a start waits for the lock beside the socket.
inline constexpr std::chrono::milliseconds INSTANCE_LOCK_LIMIT{1'000};

// The one line a later start sends, and the running program's answer. A
// start sends nothing else: the running program uses neither its arguments
// nor its working folder.
inline constexpr char INSTANCE_REQUEST[] = "open\n";
inline constexpr char INSTANCE_ANSWER[] = "ok\n";

// Whether `folder` is a folder (not a link) owned by the current user with
// mode 0700; the error says what is wrong with it.
std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder);

// The folder of the socket and its lock: `runtime_dir` when it is given, is
// absolute and passes check_private_folder; else `<temp_dir>/<identifier>-<uid>.run`
// (temp_dir: "/tmp" when not given or not absolute), created with mode 0700
// when missing, and then checked.
std::expected<std::filesystem::path, std::string> instance_folder(const std::string& identifier,
                                                                  const char* runtime_dir, const char* temp_dir);
// The same with $XDG_RUNTIME_DIR and $TMPDIR.
std::expected<std::filesystem::path, std::string> instance_folder(const std::string& identifier);

class SingleInstance {
public:
    enum class Role { primary, secondary };

    // Becomes the primary instance on the socket `name` in `folder`, or asks
    // the running one to show itself (Role::secondary). A failure means
    // neither could be done; its text says why.
    static std::expected<SingleInstance, std::string> acquire(const std::filesystem::path& folder,
                                                              const std::string& name);

    SingleInstance(SingleInstance&& other) noexcept;
    SingleInstance& operator=(SingleInstance&&) = delete;
    ~SingleInstance();

    Role role() const { return role_; }
    const std::filesystem::path& socket_path() const { return path_; }

    // Primary only, on the UI thread: serves later starts of the same user,
    // calling `on_later_start` on the UI thread for each of them.
    std::expected<void, std::string> serve(std::function<void()> on_later_start);

    // Primary: stops serving and removes the socket (also done when destroyed;
    // call it on the UI thread while the application object still exists).
    void stop();

private:
    SingleInstance(Role role, std::filesystem::path path, int listen_fd)
        : role_(role), path_(std::move(path)), listen_fd_(listen_fd) {}

    Role role_;
    std::filesystem::path path_;
    int listen_fd_ = -1;  // until serve() hands it to the server
    QLocalServer* server_ = nullptr;
};

}  // namespace velko::desktop::qt
