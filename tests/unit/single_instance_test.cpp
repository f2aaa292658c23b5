// The single-instance check on real sockets, locks and folders. The squatting
// tests run as root only: they create a second user (useradd, removed at the
// end) whose process plants sockets, locks, files and links where the
// program might look, listens on what it planted, and reports what reached it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "desktop/qt/single_instance.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velko::desktop::qt {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::TempDir;

// The program starts, or says why it cannot use the check, within 2 s.
constexpr milliseconds START_LIMIT{2'000};
constexpr milliseconds WAIT_LIMIT{5'000};

std::string identifier() { return "velko.test-" + std::to_string(::getpid()); }

// Runs the Qt event loop until `done` holds; false after `limit`.
template <class Done>
bool pump_until(Done&& done, milliseconds limit = WAIT_LIMIT) {
    return testing::wait_until(done, limit, [] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(milliseconds(1));
    });
}

// A later start of the same user, run on a thread while the event loop runs
// here (the running program answers from it).
std::expected<SingleInstance::Role, std::string> later_start(const fs::path& folder, const std::string& name) {
    std::expected<SingleInstance::Role, std::string> outcome = std::unexpected(std::string("no answer"));
    std::atomic<bool> done{false};
    std::thread start([&] {
        auto acquired = SingleInstance::acquire(folder, name);
        if (acquired)
            outcome = acquired->role();
        else
            outcome = std::unexpected(acquired.error());
        done = true;
    });
    const bool finished = pump_until([&] { return done.load(); }, milliseconds(15'000));
    start.join();
    EXPECT_TRUE(finished);
    return outcome;
}

mode_t mode_of(const fs::path& path) {
    struct stat status{};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

fs::path make_folder(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
}

// The address of a local socket at `path`.
sockaddr_un socket_address(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    return address;
}

int connect_to(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = socket_address(path.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the other end closes; what it sent, or nullopt after `limit`.
std::optional<std::string> read_until_closed(int fd, milliseconds limit = WAIT_LIMIT) {
    std::string text;
    bool closed = false;
    pump_until(
        [&] {
            pollfd watch{fd, POLLIN, 0};
            if (::poll(&watch, 1, 0) <= 0) return false;
            char buffer[64];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                text.append(buffer, std::size_t(n));
                return false;
            }
            closed = n == 0 || errno == ECONNRESET;
            return closed;
        },
        limit);
    if (!closed) return std::nullopt;
    return text;
}

// ---------------------------------------------------------------------------
// The folder

TEST(InstanceFolder, OnlyAFolderOfTheUserWithMode0700Passes) {
    TempDir temp;
    const fs::path good = make_folder(temp.path() / "good", 0700);
    const fs::path open = make_folder(temp.path() / "open", 0755);
    const fs::path sticky = make_folder(temp.path() / "sticky", 01700);
    const fs::path file = temp.path() / "file";
    testing::write_file(file, "");
    const fs::path link = temp.path() / "link";
    fs::create_directory_symlink(good, link);

    struct Case {
        fs::path folder;
        std::string error;  // empty: passes
    };
    for (const Case& item : std::vector<Case>{
             {good, ""},
             {open, open.string() + " has mode 0755, not 0700"},
             {sticky, sticky.string() + " has mode 1700, not 0700"},
             {file, file.string() + " is not a folder"},
             {link, link.string() + " is a link"},
             {link.string() + "/", link.string() + " is a link"},
             {good.string() + "//", ""},
             {temp.path() / "missing", "cannot look at " + (temp.path() / "missing").string() + ": No such file or directory"},
         }) {
        SCOPED_TRACE(item.folder);
        const auto checked = check_private_folder(item.folder);
        if (item.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), item.error);
        }
    }
}

TEST(InstanceFolder, TheRuntimeFolderWhenPrivateElseOneMadeUnderTheTemporaryFolder) {
    TempDir temp;
    const fs::path runtime = make_folder(temp.path() / "run", 0700);
    const fs::path shared = make_folder(temp.path() / "shared", 0777);
    const fs::path tmp = make_folder(temp.path() / "tmp", 01777);
    const fs::path made = tmp / (identifier() + "-" + std::to_string(::geteuid()) + ".run");

    EXPECT_EQ(instance_folder(identifier(), runtime.c_str(), tmp.c_str()), runtime);
    // A runtime folder that others can enter, or a relative one, is not used.
    const mode_t umask_before = ::umask(0277);  // the folder is made 0700 whatever the umask
    EXPECT_EQ(instance_folder(identifier(), shared.c_str(), tmp.c_str()), made);
    ::umask(umask_before);
    EXPECT_EQ(mode_of(made), 0700u);
    EXPECT_EQ(instance_folder(identifier(), "run", tmp.c_str()), made);
    EXPECT_EQ(instance_folder(identifier(), nullptr, tmp.c_str()), made);

    // A folder of that name that fails the check is never used.
    ::chmod(made.c_str(), 0755);
    const auto refused = instance_folder(identifier(), nullptr, tmp.c_str());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), made.string() + " has mode 0755, not 0700");
    EXPECT_FALSE(SingleInstance::acquire(made, identifier()).has_value());

    // A temporary folder where no folder can be made.
    const fs::path missing = temp.path() / "missing";
    const auto unmade = instance_folder(identifier(), nullptr, missing.c_str());
    ASSERT_FALSE(unmade.has_value());
    EXPECT_EQ(unmade.error(), "cannot create " + (missing / made.filename()).string() + ": No such file or directory");
}

TEST(InstanceFolder, ASocketPathTooLongForTheSystemIsSaidSo) {
    TempDir temp;
    const fs::path folder = make_folder(temp.path() / std::string(120, 'r'), 0700);
    const auto acquired = SingleInstance::acquire(folder, identifier());
    ASSERT_FALSE(acquired.has_value());
    EXPECT_EQ(acquired.error(), "the instance socket path is too long: " + (folder / identifier()).string());
}

// ---------------------------------------------------------------------------
// The hand-over and the lock, within one user

// A listening socket of the test's own at `path`, like a running program's.
int listen_at(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = socket_address(path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

TEST(SingleInstance, ALaterStartSendsOnlyItsRequest) {
    TempDir temp;
    const fs::path folder = make_folder(temp.path() / "run", 0700);
    const int listener = listen_at(folder / identifier());
    std::expected<SingleInstance::Role, std::string> outcome = std::unexpected(std::string("no answer"));
    std::thread start([&] {
        auto acquired = SingleInstance::acquire(folder, identifier());
        if (acquired) outcome = acquired->role();
    });
    pollfd watch{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&watch, 1, int(WAIT_LIMIT.count())), 1);
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string received;
    while (received.find('\n') == std::string::npos) {
        char buffer[256];
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, std::size_t(n));
    }
    ASSERT_EQ(::send(connection, "ok\n", 3, MSG_NOSIGNAL), 3);
    start.join();
    // Neither the arguments nor the working folder: the running program uses neither.
    EXPECT_EQ(received, "open\n");
    EXPECT_EQ(outcome, SingleInstance::Role::secondary);
    ::close(connection);
    ::close(listener);
}

TEST(SingleInstance, TheRunningOneServesLaterStartsAndRemovesItsSocketWhenItStops) {
    TempDir temp;
    const fs::path folder = make_folder(temp.path() / "run", 0700);
    auto first = SingleInstance::acquire(folder, identifier());
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->role(), SingleInstance::Role::primary);
    const fs::path socket = folder / identifier();
    EXPECT_EQ(first->socket_path(), socket);
    EXPECT_EQ(mode_of(socket), 0700u);
    int later_starts = 0;
    ASSERT_TRUE(first->serve([&] { ++later_starts; }).has_value());

    EXPECT_EQ(later_start(folder, identifier()), SingleInstance::Role::secondary);
    EXPECT_EQ(later_starts, 1);

    // Anything but the request line is closed unanswered.
    for (const std::string& line : {std::string(R"({"args":["velko"],"cwd":"/home"})") + "\n", std::string("opened\n"),
                                   std::string("ok\n")}) {
        SCOPED_TRACE(line);
        const int fd = connect_to(socket);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
        EXPECT_EQ(read_until_closed(fd), std::string());
        ::close(fd);
    }
    EXPECT_EQ(later_starts, 1);

    first->stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    EXPECT_EQ(later_start(folder, identifier()), SingleInstance::Role::primary);
}

TEST(SingleInstance, ALeftSocketIsTakenOver) {
    TempDir temp;
    const fs::path folder = make_folder(temp.path() / "run", 0700);
    ::close(listen_at(folder / identifier()));  // a program that crashed
    auto acquired = SingleInstance::acquire(folder, identifier());
    ASSERT_TRUE(acquired.has_value()) << acquired.error();
    EXPECT_EQ(acquired->role(), SingleInstance::Role::primary);
}

TEST(SingleInstance, AHeldLockIsWaitedForABoundedTime) {
    TempDir temp;
    const fs::path folder = make_folder(temp.path() / "run", 0700);
    const fs::path lock = folder / (identifier() + ".lock");
    const int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    const auto started = Clock::now();
    const auto acquired = SingleInstance::acquire(folder, identifier());
    const auto took = Clock::now() - started;
    ASSERT_FALSE(acquired.has_value());
    EXPECT_EQ(acquired.error(), lock.string() + " is still locked after 1000 ms");
    EXPECT_GE(took, INSTANCE_LOCK_LIMIT);
    EXPECT_LT(took, START_LIMIT);

    // Let go, the check works again.
    ::close(holder);
    const auto again = SingleInstance::acquire(folder, identifier());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->role(), SingleInstance::Role::primary);
}

// ---------------------------------------------------------------------------
// Another local user

// A second user, created for this process's tests and removed after them.
class SecondUser {
public:
    static SecondUser* get() {
        static SecondUser user;
        return user.uid_ ? &user : nullptr;
    }
    static std::string skip_reason() {
        return ::geteuid() == 0 ? "the second user could not be created (useradd failed)"
                                : "runs as root only: it creates a second user with useradd";
    }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    ~SecondUser() {
        if (uid_) std::system(("userdel " + name_).c_str());
    }

private:
    SecondUser() {
        if (::geteuid() != 0) return;
        name_ = "velkosq" + std::to_string(::getpid());
        const std::string add = "useradd --system --user-group --no-create-home --shell /usr/sbin/nologin " + name_;
        if (std::system(add.c_str()) != 0) return;
        if (const passwd* entry = ::getpwnam(name_.c_str())) {
            uid_ = entry->pw_uid;
            gid_ = entry->pw_gid;
        }
    }

    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// What the second user does, in order, before it waits and listens.
struct Step {
    enum class Kind {
        make_folder,      // path, with mode
        link,             // path -> target
        listen,           // a socket at path that anyone may connect to
        listen_bound,     // a socket bound at path by root, listened on by the second user
        hold_lock,        // path, created if needed, flock'ed
        create_file,      // path, with mode
        connect_and_send  // connects to path, sends the request, reads until closed
    };
    Kind kind;
    fs::path path;
    fs::path target = {};
    mode_t mode = 0;
};

struct Report {
    int connections = 0;  // accepted on the planted sockets
    long received = 0;    // bytes read from them
    long answered = -1;   // connect_and_send: bytes the program sent back, -1 when it never closed
};

// A process of the second user running `steps`, then counting what reaches
// its sockets until finish(). Between fork and exit the child makes system
// calls only.
class Squatter {
public:
    Squatter(const SecondUser& user, const std::vector<Step>& steps) {
        if (::pipe2(control_, O_CLOEXEC) != 0 || ::pipe2(report_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) run(user.uid(), user.gid(), steps);
        ::close(control_[0]);
        ::close(report_[1]);
        // Ready once every step is done; the event loop runs meanwhile, for
        // a step that talks to the program of this process.
        char status = 0;
        const bool answered = pump_until([&] {
            pollfd watch{report_[0], POLLIN, 0};
            return ::poll(&watch, 1, 0) > 0 && ::read(report_[0], &status, 1) == 1;
        });
        if (!answered || status != 'R') {
            char step = -1;
            (void)::read(report_[0], &step, 1);
            error_ = "the second user's step " + std::to_string(int(step)) + " failed (" + status + ")";
        }
    }
    ~Squatter() {
        if (pid_ > 0) finish();
    }
    const std::string& error() const { return error_; }

    Report finish() {
        Report report;
        if (pid_ <= 0) return report;
        ::close(control_[1]);
        pollfd watch{report_[0], POLLIN, 0};
        if (::poll(&watch, 1, int(WAIT_LIMIT.count())) == 1) (void)::read(report_[0], &report, sizeof report);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(report_[0]);
        pid_ = -1;
        return report;
    }

private:
    [[noreturn]] void fail(int step) {
        const char message[2] = {'E', char(step)};
        (void)::write(report_[1], message, 2);
        ::_exit(1);
    }

    static int bind_at(const fs::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = socket_address(path.c_str());
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
        return fd;
    }

    [[noreturn]] void run(uid_t uid, gid_t gid, const std::vector<Step>& plan) {
        ::close(control_[1]);
        ::close(report_[0]);
        constexpr int MAX = 16;
        int bound[MAX] = {};
        pollfd watched[1 + 2 * MAX];
        int count = 0;
        Report report;
        watched[count++] = {control_[0], POLLIN, 0};
        const int steps = int(plan.size());
        if (steps > MAX) fail(-1);
        for (int i = 0; i < steps; ++i)
            if (plan[i].kind == Step::Kind::listen_bound && (bound[i] = bind_at(plan[i].path)) < 0) fail(i);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) fail(-2);
        for (int i = 0; i < steps; ++i) {
            const Step& step = plan[i];
            const char* path = step.path.c_str();
            switch (step.kind) {
                case Step::Kind::make_folder:
                    if (::mkdir(path, step.mode) != 0 || ::chmod(path, step.mode) != 0) fail(i);
                    break;
                case Step::Kind::link:
                    if (::symlink(step.target.c_str(), path) != 0) fail(i);
                    break;
                case Step::Kind::listen: {
                    const int fd = bind_at(step.path);
                    if (fd < 0 || ::chmod(path, 0777) != 0 || ::listen(fd, 8) != 0) fail(i);
                    watched[count++] = {fd, POLLIN, 0};
                    break;
                }
                case Step::Kind::listen_bound:
                    if (::listen(bound[i], 8) != 0) fail(i);
                    watched[count++] = {bound[i], POLLIN, 0};
                    break;
                case Step::Kind::hold_lock: {
                    const int fd = ::open(path, O_RDWR | O_CREAT, 0644);
                    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) fail(i);
                    break;
                }
                case Step::Kind::create_file: {
                    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, step.mode);
                    if (fd < 0 || ::fchmod(fd, step.mode) != 0) fail(i);
                    break;
                }
                case Step::Kind::connect_and_send: {
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    const sockaddr_un address = socket_address(path);
                    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail(i);
                    // The program may close the connection before the request
                    // goes out: the send then fails with EPIPE or ECONNRESET.
                    // Either way the reading below sees the close.
                    if (::send(fd, INSTANCE_REQUEST, sizeof INSTANCE_REQUEST - 1, MSG_NOSIGNAL) < 0 && errno != EPIPE &&
                        errno != ECONNRESET)
                        fail(i);
                    long answered = 0;
                    for (;;) {
                        pollfd watch{fd, POLLIN, 0};
                        if (::poll(&watch, 1, int(WAIT_LIMIT.count())) != 1) break;
                        char buffer[64];
                        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                        if (n > 0) {
                            answered += n;
                            continue;
                        }
                        // Closed, by an end of stream or a reset.
                        if (n == 0 || errno == ECONNRESET) report.answered = answered;
                        break;
                    }
                    break;
                }
            }
        }
        if (::write(report_[1], "R", 1) != 1) ::_exit(1);
        const int listeners = count;
        for (;;) {
            if (::poll(watched, nfds_t(count), -1) < 0) continue;
            if (watched[0].revents) break;  // the test closed its end: report
            for (int i = 1; i < count; ++i) {
                if (!(watched[i].revents & (POLLIN | POLLHUP))) continue;
                if (i < listeners) {
                    const int connection = ::accept(watched[i].fd, nullptr, nullptr);
                    if (connection >= 0 && count < int(std::size(watched))) {
                        ++report.connections;
                        watched[count++] = {connection, POLLIN, 0};
                    }
                } else {
                    char buffer[256];
                    const ssize_t n = ::recv(watched[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n > 0) report.received += n;
                    else watched[i].events = 0;
                }
            }
        }
        (void)::write(report_[1], &report, sizeof report);
        ::_exit(0);
    }

    int control_[2] = {-1, -1};
    int report_[2] = {-1, -1};
    pid_t pid_ = -1;
    std::string error_;
};

class AnotherUser : public ::testing::Test {
protected:
    void SetUp() override {
        user_ = SecondUser::get();
        if (!user_) GTEST_SKIP() << SecondUser::skip_reason();
        // A shared temporary folder, as /tmp is.
        ::chmod(temp_.path().c_str(), 01777);
    }

    const SecondUser* user_ = nullptr;
    TempDir temp_;
};

// The places a squatter knows in the shared temporary folder.
struct Places {
    std::string id;
    fs::path tmp;
    fs::path old_socket;      // where earlier versions put the socket
    fs::path private_folder;  // where the program makes its folder
    fs::path decoy;           // a folder of the other user's, open to all
    fs::path mine;            // a folder of the user's with mode 0700
    uid_t other = 0;
};

struct Squat {
    const char* name;
    std::vector<Step> (*steps)(const Places&);
    const char* runtime_dir;                      // under tmp; none when null
    std::string (*error)(const Places&) = nullptr;  // none: the program becomes the running one
};

const Squat SQUATS[] = {
    {"ListeningSocketAtTheOldPath", [](const Places& at) { return std::vector<Step>{{Step::Kind::listen, at.old_socket}}; },
     nullptr},
    {"HeldLockAtTheOldPath",
     [](const Places& at) { return std::vector<Step>{{Step::Kind::hold_lock, at.old_socket.string() + ".lock"}}; },
     nullptr},
    {"LockFileOfMode0600AtTheOldPath",
     [](const Places& at) {
         return std::vector<Step>{{Step::Kind::create_file, at.old_socket.string() + ".lock", {}, 0600}};
     },
     nullptr},
    {"LinkInPlaceOfTheFolder",
     [](const Places& at) {
         return std::vector<Step>{{Step::Kind::make_folder, at.decoy, {}, 0777},
                                  {Step::Kind::listen, at.decoy / at.id},
                                  {Step::Kind::link, at.private_folder, at.decoy}};
     },
     nullptr, [](const Places& at) { return at.private_folder.string() + " is a link"; }},
    {"LinkInPlaceOfTheFolderToAFolderOfTheUser",
     [](const Places& at) { return std::vector<Step>{{Step::Kind::link, at.private_folder, at.mine}}; }, nullptr,
     [](const Places& at) { return at.private_folder.string() + " is a link"; }},
    {"FolderOfTheOtherUserInPlaceOfTheFolder",
     [](const Places& at) {
         return std::vector<Step>{{Step::Kind::make_folder, at.private_folder, {}, 0700},
                                  {Step::Kind::listen, at.private_folder / at.id}};
     },
     nullptr,
     [](const Places& at) { return at.private_folder.string() + " belongs to user " + std::to_string(at.other); }},
    {"LinkAsTheRuntimeFolder",
     [](const Places& at) {
         return std::vector<Step>{{Step::Kind::make_folder, at.decoy, {}, 0777},
                                  {Step::Kind::listen, at.decoy / at.id},
                                  {Step::Kind::link, at.tmp / "run", at.decoy}};
     },
     "run"},
    {"RuntimeFolderOfTheOtherUser",
     [](const Places& at) {
         return std::vector<Step>{{Step::Kind::make_folder, at.tmp / "run", {}, 0700},
                                  {Step::Kind::listen, at.tmp / "run" / at.id}};
     },
     "run"},
};

class Squatting : public AnotherUser, public ::testing::WithParamInterface<Squat> {};

// One squatting attempt on the temporary folder: the program becomes the
// running one, or says why it runs without the check, within 2 s, and nothing
// reaches what the other user planted.
TEST_P(Squatting, NeitherBlocksNorFoolsNorReadsTheProgram) {
    const Squat& squat = GetParam();
    Places at;
    at.id = identifier();
    at.tmp = temp_.path();
    at.old_socket = at.tmp / (at.id + "-" + std::to_string(::geteuid()));
    at.private_folder = at.tmp / (at.id + "-" + std::to_string(::geteuid()) + ".run");
    at.decoy = at.tmp / "decoy";
    at.mine = make_folder(at.tmp / "mine", 0700);
    at.other = user_->uid();
    const std::vector<Step> steps = squat.steps(at);
    Squatter squatter(*user_, steps);
    ASSERT_EQ(squatter.error(), "");

    const std::string runtime = squat.runtime_dir ? (at.tmp / squat.runtime_dir).string() : "";
    const auto started = Clock::now();
    auto folder = instance_folder(at.id, squat.runtime_dir ? runtime.c_str() : nullptr, at.tmp.c_str());
    std::expected<SingleInstance, std::string> acquired =
        folder ? SingleInstance::acquire(*folder, at.id) : std::unexpected(folder.error());
    EXPECT_LT(Clock::now() - started, START_LIMIT);

    if (!squat.error) {
        ASSERT_TRUE(acquired.has_value()) << acquired.error();
        EXPECT_EQ(acquired->role(), SingleInstance::Role::primary);
        EXPECT_EQ(acquired->socket_path(), at.private_folder / at.id);
        // It is the running one for the next start of its user.
        int later_starts = 0;
        ASSERT_TRUE(acquired->serve([&] { ++later_starts; }).has_value());
        EXPECT_EQ(later_start(at.private_folder, at.id), SingleInstance::Role::secondary);
        EXPECT_EQ(later_starts, 1);
    } else {
        ASSERT_FALSE(acquired.has_value());
        EXPECT_EQ(acquired.error(), squat.error(at));
    }
    EXPECT_TRUE(fs::is_empty(at.mine));
    const Report report = squatter.finish();
    EXPECT_EQ(report.connections, 0);
    EXPECT_EQ(report.received, 0);
}

INSTANTIATE_TEST_SUITE_P(AnotherUser, Squatting, ::testing::ValuesIn(SQUATS),
                         [](const ::testing::TestParamInfo<Squat>& info) { return std::string(info.param.name); });

// Only root can put a socket into the user's folder; if one of another user
// is there all the same, a start does not talk to it.
TEST_F(AnotherUser, AStartTalksOnlyToARunningProgramOfItsUser) {
    const fs::path folder = make_folder(temp_.path() / "run", 0700);
    Squatter squatter(*user_, {{Step::Kind::listen_bound, folder / identifier()}});
    ASSERT_EQ(squatter.error(), "");

    const auto started = Clock::now();
    auto acquired = SingleInstance::acquire(folder, identifier());
    EXPECT_LT(Clock::now() - started, START_LIMIT);
    ASSERT_TRUE(acquired.has_value()) << acquired.error();
    EXPECT_EQ(acquired->role(), SingleInstance::Role::primary);
    const Report report = squatter.finish();
    EXPECT_EQ(report.received, 0);
}

// The running program closes a connection of another user before it reads
// anything from it. (The test opens the folder and the socket to others, as
// only a mistake or root could.)
TEST_F(AnotherUser, TheRunningProgramServesOnlyItsUser) {
    const fs::path folder = make_folder(temp_.path() / "run", 0700);
    auto running = SingleInstance::acquire(folder, identifier());
    ASSERT_TRUE(running.has_value()) << running.error();
    int later_starts = 0;
    ASSERT_TRUE(running->serve([&] { ++later_starts; }).has_value());
    ::chmod(folder.c_str(), 0711);
    ::chmod(running->socket_path().c_str(), 0777);

    Squatter squatter(*user_, {{Step::Kind::connect_and_send, running->socket_path()}});
    ASSERT_EQ(squatter.error(), "");
    // The second user has seen the close (its step waits for it while the
    // event loop runs here), so the program is done with that connection.
    const Report report = squatter.finish();
    EXPECT_EQ(report.answered, 0) << "closed without an answer";
    EXPECT_EQ(later_starts, 0);

    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(later_start(folder, identifier()), SingleInstance::Role::secondary);
    EXPECT_EQ(later_starts, 1);
}

}  // namespace
}  // namespace velko::desktop::qt

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
