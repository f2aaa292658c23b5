// Waiting in tests: poll a condition until it holds or a limit passes, never
// a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace velko::testing {

// Polls `done` until it holds or `limit` has passed, and returns its last
// value. `between` runs between two polls (a pause, or a turn of an event loop).
template <class Done, class Between>
bool wait_until(Done&& done, std::chrono::milliseconds limit, Between&& between) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        between();
    }
    return true;
}

template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return wait_until(done, limit, [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
}

}  // namespace velko::testing
