// A clock whose time moves only when the code under test sleeps, so that
// timing rules can be checked exactly and at once.
#pragma once

#include <functional>
#include <mutex>

#include "desktop/clock.h"

namespace velko::desktop::fake {

class FakeClock final : public Clock {
public:
    using duration = std::chrono::nanoseconds;

    time_point now() override {
        std::lock_guard lock(mutex_);
        return start_ + elapsed_;
    }
    void sleep_for(duration d) override {
        std::function<void(duration)> hook;
        duration elapsed;
        {
            std::lock_guard lock(mutex_);
            elapsed_ += d;
            elapsed = elapsed_;
            hook = on_sleep;
        }
        if (hook) hook(elapsed);
    }
    std::uint64_t unix_seconds() override {
        std::lock_guard lock(mutex_);
        return wall_seconds;
    }
    duration elapsed() {
        std::lock_guard lock(mutex_);
        return elapsed_;
    }
    void advance(duration d) {
        std::lock_guard lock(mutex_);
        elapsed_ += d;
    }

    // Called after each sleep with the total time elapsed so far.
    std::function<void(duration)> on_sleep;
    std::uint64_t wall_seconds = 1'700'000'000;

private:
    std::mutex mutex_;
    time_point start_{};
    duration elapsed_{0};
};

}  // namespace velko::desktop::fake
