// What telling a terminal by its process costs the capture: the look through
// a process's open descriptors for a pseudo-terminal master, over a process
// holding DESCRIPTORS descriptors and none of them a master (a browser's
// case, where every descriptor is looked at), then over one holding a master
// among them. Prints the median and the worst of RUNS looks for each.
//
//   terminal_check_bench [RUNS]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "desktop/x11/pty_master.h"

namespace {

constexpr int DESCRIPTORS = 5000;

struct Figures {
    double median_us = 0, worst_us = 0;
    bool found = false;
};

Figures measure(int runs) {
    std::vector<double> times;
    bool found = false;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        found = velko::desktop::x11::holds_pty_master(static_cast<std::uint32_t>(getpid()));
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back(), found};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < DESCRIPTORS + 64) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, DESCRIPTORS + 64);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    int held = 3;  // standard input, output and error
    while (held < DESCRIPTORS && open("/dev/null", O_RDONLY) >= 0) ++held;
    if (held < DESCRIPTORS) {
        std::fprintf(stderr, "could hold only %d descriptors\n", held);
        return 1;
    }
    const Figures none = measure(runs);
    // A master opened last: found at the end of the look.
    if (posix_openpt(O_RDWR | O_NOCTTY) < 0) return 1;
    const Figures last = measure(runs);
    if (none.found || !last.found) {
        std::fprintf(stderr, "wrong answer: %d without a master, %d with one\n", none.found, last.found);
        return 1;
    }
    std::printf("descriptors %d, runs %d\n", held, runs);
    std::printf("no master: median %.1f us, worst %.1f us\n", none.median_us, none.worst_us);
    std::printf("master last: median %.1f us, worst %.1f us\n", last.median_us, last.worst_us);
    return 0;
}
