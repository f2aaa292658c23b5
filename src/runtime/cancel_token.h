// Cancellation shared between a job and whoever may call it off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace velko::runtime {

// Anything callable with no arguments; std::function converts to it.
using Callback = std::move_only_function<void()>;

namespace detail {
struct CancelState;
}

// Keeps a callback registered with CancellationToken::on_cancel. Destroying
// the handle, or calling reset(), unregisters the callback. Once reset()
// returns, the callback is not running and never will:
// - if it has not run yet, it is dropped;
// - if another thread is running it at that moment, reset() waits for it to
//   return;
// - if reset() is called from inside the callback itself (on the thread that
//   runs it), reset() returns at once instead of waiting for itself; the
//   callback still runs to its end, and only that once.
// A default-constructed or moved-from handle holds nothing.
class CancelRegistration {
public:
    CancelRegistration() noexcept = default;
    CancelRegistration(CancelRegistration&& other) noexcept;
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration();

    void reset() noexcept;

private:
    friend class CancellationToken;
    CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id) noexcept;

    std::shared_ptr<detail::CancelState> state_;
    std::uint64_t id_ = 0;
};

// A cheap, copyable handle to a shared cancellation flag. Copies and clone()
// refer to the same flag: cancelling through any of them is seen by all.
// Every operation is thread-safe and none throws, except on_cancel when
// memory runs out.
class CancellationToken {
public:
    // A fresh token that is not cancelled (the same as create()).
    CancellationToken();
    static CancellationToken create();

    // Another handle to the same flag (not a child token).
    CancellationToken clone() const;

    // Sets the flag, wakes every waiter and runs the registered callbacks on
    // the calling thread, outside the token's lock, in registration order.
    // Only the first call does anything. A callback that throws is treated as
    // finished; the exception is dropped. A second, concurrent cancel() may
    // return before the first one has finished running the callbacks.
    void cancel() const noexcept;
    bool is_cancelled() const noexcept;

    // Blocks until the token is cancelled.
    void wait() const;
    // Blocks until the token is cancelled or the timeout passes; true if it
    // is cancelled.
    template <class Rep, class Period>
    bool wait_for(const std::chrono::duration<Rep, Period>& timeout) const;

    // Registers a callback run exactly once when the token is cancelled, on
    // the thread that calls cancel(). If the token is already cancelled, the
    // callback runs at once on the calling thread and the returned handle
    // holds nothing. Dropping the returned handle unregisters the callback.
    [[nodiscard]] CancelRegistration on_cancel(Callback callback) const;

    // True when both handles refer to the same flag.
    friend bool operator==(const CancellationToken& a, const CancellationToken& b) noexcept {
        return a.state_ == b.state_;
    }

private:
    bool wait_for_nanoseconds(std::chrono::nanoseconds timeout) const;

    std::shared_ptr<detail::CancelState> state_;
};

template <class Rep, class Period>
bool CancellationToken::wait_for(const std::chrono::duration<Rep, Period>& timeout) const {
    using namespace std::chrono;
    // Beyond this a wait is as good as unbounded; clamping keeps the clock
    // arithmetic from overflowing.
    constexpr auto unbounded = hours(24 * 365);
    if (duration<double>(timeout) >= duration<double>(unbounded)) {
        wait();
        return true;
    }
    if (timeout <= timeout.zero()) {
        return is_cancelled();
    }
    return wait_for_nanoseconds(ceil<nanoseconds>(timeout));
}

}  // namespace velko::runtime
