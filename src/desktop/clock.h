// Time as the core sees it: a monotonic clock, sleeps and the wall clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace velko::desktop {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
    // Whole seconds since 1970-01-01 UTC (0 when the clock is earlier).
    virtual std::uint64_t unix_seconds() = 0;
};

class SystemClock final : public Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
    std::uint64_t unix_seconds() override {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
        return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
    }
    static SystemClock& instance() {
        static SystemClock clock;
        return clock;
    }
};

}  // namespace velko::desktop
