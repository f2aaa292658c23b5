// One running program per user. The first start listens on a local socket
// named after the application identifier and the user; a later start connects
// to it, hands over its arguments and working folder, and ends.
//
// The socket lives in $XDG_RUNTIME_DIR (private to the user), else in the
// temporary folder. A socket file left by a program that crashed is noticed
// (nobody answers on it) and replaced. Checking and taking the socket happen
// under a lock file, so two programs starting together cannot both win.
//
// acquire() uses plain POSIX calls: it runs before Qt or anything else is
// loaded. The socket is handed to a QLocalServer once the event loop exists.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QLocalServer;

namespace velko::desktop::qt {

struct InstanceMessage {
    std::vector<std::string> arguments;
    std::string working_directory;
};

class SingleInstance {
public:
    enum class Role { primary, secondary };

    // The socket path for `identifier` and the current user.
    static std::filesystem::path socket_path(const std::string& identifier);

    // Becomes the primary instance, or hands `message` to the running one
    // (Role::secondary). A failure means neither could be done.
    static std::expected<SingleInstance, std::string> acquire(const std::filesystem::path& path,
                                                              const InstanceMessage& message);

    SingleInstance(SingleInstance&& other) noexcept;
    SingleInstance& operator=(SingleInstance&&) = delete;
    ~SingleInstance();

    Role role() const { return role_; }

    // Primary only, on the UI thread: serves later starts, calling `on_message`
    // on the UI thread for each of them.
    std::expected<void, std::string> serve(std::function<void(InstanceMessage)> on_message);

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

// The wire format: one line of JSON, answered by the line "ok".
std::string encode_instance_message(const InstanceMessage& message);
std::expected<InstanceMessage, std::string> decode_instance_message(std::string_view line);

}  // namespace velko::desktop::qt
