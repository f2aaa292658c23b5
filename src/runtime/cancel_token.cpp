#include "runtime/cancel_token.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace velko::runtime {

namespace detail {

struct CancelState {
    std::atomic<bool> cancelled{false};

    std::mutex mutex;
    std::condition_variable cancelled_cv;
    std::condition_variable callback_done_cv;
    // Registered callbacks not yet run, in registration order.
    std::map<std::uint64_t, Callback> callbacks;
    std::uint64_t next_id = 1;
    // The callback being run by cancel() (0: none), and the thread running it.
    std::uint64_t running_id = 0;
    std::thread::id running_thread;
};

}  // namespace detail

namespace {

void run_guarded(Callback& callback) noexcept {
    try {
        callback();
    } catch (...) {
        // A callback that throws is treated as finished.
    }
}

}  // namespace

CancelRegistration::CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id) noexcept
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() noexcept {
    if (!state_) {
        return;
    }
    std::shared_ptr<detail::CancelState> state = std::move(state_);
    const std::uint64_t id = std::exchange(id_, 0);

    Callback dropped;  // destroyed after the lock is released
    std::unique_lock lock(state->mutex);
    if (auto it = state->callbacks.find(id); it != state->callbacks.end()) {
        dropped = std::move(it->second);
        state->callbacks.erase(it);
    } else if (state->running_thread != std::this_thread::get_id()) {
        // Another thread may be running it right now: wait until it returns.
        // On the thread that runs callbacks, a running callback with this id
        // is the caller itself, and waiting would never end.
        state->callback_done_cv.wait(lock, [&] { return state->running_id != id; });
    }
    lock.unlock();
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

CancellationToken CancellationToken::create() { return CancellationToken(); }

CancellationToken CancellationToken::clone() const { return *this; }

void CancellationToken::cancel() const noexcept {
    detail::CancelState& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.cancelled.load(std::memory_order_relaxed)) {
        return;
    }
    s.cancelled.store(true, std::memory_order_release);
    s.running_thread = std::this_thread::get_id();
    s.cancelled_cv.notify_all();

    while (!s.callbacks.empty()) {
        auto node = s.callbacks.extract(s.callbacks.begin());
        s.running_id = node.key();
        lock.unlock();
        run_guarded(node.mapped());
        node = {};  // the callback's captures are released outside the lock
        lock.lock();
        s.running_id = 0;
        s.callback_done_cv.notify_all();
    }
}

bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

void CancellationToken::wait() const {
    detail::CancelState& s = *state_;
    std::unique_lock lock(s.mutex);
    s.cancelled_cv.wait(lock, [&] { return s.cancelled.load(std::memory_order_relaxed); });
}

bool CancellationToken::wait_for_nanoseconds(std::chrono::nanoseconds timeout) const {
    detail::CancelState& s = *state_;
    std::unique_lock lock(s.mutex);
    return s.cancelled_cv.wait_for(lock, timeout, [&] { return s.cancelled.load(std::memory_order_relaxed); });
}

CancelRegistration CancellationToken::on_cancel(Callback callback) const {
    if (!callback) {
        return {};
    }
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load(std::memory_order_relaxed)) {
            const std::uint64_t id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(callback));
            return CancelRegistration(state_, id);
        }
    }
    run_guarded(callback);
    return {};
}

}  // namespace velko::runtime
