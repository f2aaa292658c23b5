#include "x11_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>

#include "support/wait.h"

namespace velko::testing::x11 {
namespace {

// Waits for `pid` to end for up to `limit`; true when it has.
bool reap(pid_t pid, std::chrono::milliseconds limit, int* exit_code = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, so it counts as ended, with -1 as
        // its exit code. While the child runs, waitpid returns 0 and the loop goes on.
        if (done == pid || (done < 0 && errno == ECHILD)) {
            if (exit_code) *exit_code = (done == pid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

void end_process(pid_t pid) {
    // kill() gives 0 and -1 a wider meaning: the caller's whole process group, and every process
    // it may signal. The -1 of an object without a child must not get that far.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // SIGKILL cannot be caught, so it follows when SIGTERM had no effect within 5 s; both waits
    // together take about 10 s at most.
    if (!reap(pid, 5000ms)) {
        kill(pid, SIGKILL);
        reap(pid, 5000ms);
    }
}

// The pointers lead into the strings of `argv`, which must outlive the result unchanged. The
// closing nullptr is the end mark execvp needs.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // Qt's events are handled between two looks: the grabs' key events come through them.
    return testing::wait_until(done, limit, [] {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(2ms);
    });
}

// ---------------------------------------------------------------- Xvfb

XvfbServer::XvfbServer(const std::vector<std::string>& options) {
    int fds[2];
    if (pipe(fds) != 0) {
        error_ = "pipe failed";
        return;
    }
    std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                  "-noreset", "-screen", "0", "1280x800x24"};
    argv.insert(argv.end(), options.begin(), options.end());
    // Built before the fork, so the child allocates no memory between fork and exec.
    const auto args = c_argv(argv);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvp(args[0], args.data());
        // Reached only when execvp failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // With the parent's write end closed, the read below sees end of file as soon as Xvfb quits,
    // instead of waiting out the 15 s.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        error_ = "fork failed";
        return;
    }
    pid_ = pid;
    // Xvfb writes the display number it took, then a line feed.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 15000ms;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{fds[0], POLLIN, 0};
        // The short poll lets the loop look at its deadline again even when nothing arrives.
        if (poll(&fd, 1, 100) <= 0) continue;
        char buffer[32];
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        error_ = "Xvfb did not start (is the xvfb package installed?)";
        stop();
        return;
    }
    // For example, "99\n" read from the pipe becomes ":99".
    display_ = ":" + number.substr(0, number.find('\n'));
}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::stop() {
    end_process(pid_);
    pid_ = -1;
}

// ---------------------------------------------------------------- children

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& input) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    const auto args = c_argv(argv);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[0]);
        // If the child kept this write end, its standard input would never reach end of file.
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return;
    }
    pid_ = pid;
    out_fd_ = out[0];
    // Non-blocking, so that drain_output() returns once the pipe is empty while the program still
    // runs.
    fcntl(out_fd_, F_SETFL, fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    // The inputs of these tests are far below a pipe's capacity.
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // The test main ignores SIGPIPE, so a child that closed its input shows up here as a
        // failed write, and the rest of the input is dropped.
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    close(in[1]);
}

ChildProcess::~ChildProcess() {
    stop();
    if (out_fd_ >= 0) close(out_fd_);
}

void ChildProcess::drain_output() {
    if (out_fd_ < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(out_fd_, buffer, sizeof buffer);
        if (got > 0) {
            output_.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
}

// Also does the collecting: each call empties the output pipe, so a program that writes a lot does
// not stay blocked on a full one while it is polled. The call that finds the program ended reaps
// it and stores its exit code, -1 if a signal ended it.
bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    drain_output();
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        // Takes what the program wrote between the first drain and its end.
        drain_output();
        return false;
    }
    return true;
}

bool ChildProcess::wait(std::chrono::milliseconds limit) {
    return wait_until([this] { return !running(); }, limit);
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    // The status is not recorded here, so exit_code() stays -1 for a program that had to be
    // stopped.
    end_process(pid_);
    pid_ = -1;
    drain_output();
}

RunResult run(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds limit) {
    ChildProcess child(argv, input);
    RunResult result;
    result.finished = child.wait(limit);
    // Does nothing when the wait saw the program end; after a time-out it ends the program and
    // collects its remaining output.
    child.stop();
    result.exit_code = child.exit_code();
    result.output = child.output();
    return result;
}

// ---------------------------------------------------------------- framework

bool TestFramework::on_ui_thread() const {
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

void TestFramework::post_to_ui(std::function<void()> task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

void TestFramework::run_on_ui(std::function<void()> task) {
    // A blocking queued call from the UI thread to itself would deadlock, so the task runs
    // directly there.
    if (on_ui_thread()) {
        task();
        return;
    }
    if (!answering_) return;
    // Capturing `task` by reference holds because this call returns only after the task has run.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&task] { task(); }, Qt::BlockingQueuedConnection);
}

std::expected<desktop::PhysicalPoint, std::string> TestFramework::cursor_position() {
    return std::unexpected(std::string("no pointer in this test"));
}

std::expected<std::optional<desktop::MonitorInfo>, std::string> TestFramework::monitor_from_point(
    desktop::PhysicalPoint) {
    return std::unexpected(std::string("no monitors in this test"));
}

desktop::Status TestFramework::emit_event(std::string_view, std::string) {
    return std::unexpected(std::string("no page in this test"));
}

std::expected<std::shared_ptr<desktop::TrayMenu>, std::string> TestFramework::create_menu(
    std::vector<desktop::MenuItem>) {
    return std::unexpected(std::string("no tray in this test"));
}

desktop::Status TestFramework::create_tray_icon(desktop::TrayIconSpec) {
    return std::unexpected(std::string("no tray in this test"));
}

std::expected<std::filesystem::path, std::string> TestFramework::app_data_dir() {
    return std::unexpected(std::string("no application folder in this test"));
}

void TestFramework::write_error_line(std::string_view line) {
    // A string_view need not end in a null character, so the length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace velko::testing::x11
