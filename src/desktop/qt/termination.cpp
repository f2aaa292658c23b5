/*
 * Turns a signal into an ordinary event: the handler writes a byte to a pipe, and a socket
 * notifier on the UI thread reads it and ends the event loop.
 */
#include "desktop/qt/termination.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace velko::desktop::qt {

namespace {

// Read end, then write end; -1 until the pipe exists.
int signal_pipe[2] = {-1, -1};

// Async-signal-safe: one byte into the pipe, read back on the UI thread.
void on_signal(int) {
    // The interrupted code may be about to read errno, which write() can change.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

std::expected<void, std::string> end_loop_on_termination_signals(int code) {
    if (signal_pipe[0] >= 0) return {};
    // Non-blocking, so a full pipe cannot stall the handler and the draining loop below stops once
    // the pipe is empty.
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(std::string("cannot create the signal pipe: ") + std::strerror(errno));
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [code] {
        char buffer[16];
        while (::read(signal_pipe[0], buffer, sizeof buffer) > 0) {
        }
        QCoreApplication::exit(code);
    });
    // Installed after the pipe and notifier, so the handler always has a pipe to write to.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        if (::sigaction(signal_number, &action, nullptr) != 0)
            return std::unexpected(std::string("cannot handle a termination signal: ") + std::strerror(errno));
    return {};
}

}  // namespace velko::desktop::qt
