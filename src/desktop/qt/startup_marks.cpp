/*
 * Keeps one switch and one start time for the process; until begin() has run the switch is off and
 * marks print nothing.
 */
#include "desktop/qt/startup_marks.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velko::desktop::qt::startup_marks {

namespace {

bool enabled = false;
std::chrono::steady_clock::time_point started;

}  // namespace

void begin() {
    const char* flag = std::getenv("VELKO_BENCH");
    enabled = flag && std::strcmp(flag, "1") == 0;
    started = std::chrono::steady_clock::now();
}

void mark(std::string_view name) {
    if (!enabled) return;
    // The steady clock measures the interval, unaffected by clock changes; the system clock below
    // gives a time comparable with other processes.
    const auto since = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    const auto epoch = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The precision bounds the name, since a string_view need not end in a null.
    std::fprintf(stderr, "velko-bench %.*s since_main_ms=%.1f epoch_us=%lld\n", static_cast<int>(name.size()),
                 name.data(), since.count(), static_cast<long long>(epoch.count()));
    std::fflush(stderr);
}

}  // namespace velko::desktop::qt::startup_marks
