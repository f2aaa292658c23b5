// A mutex that owns the value it guards, with the lock order of the shared
// state checked in debug builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace velko {

// The locks of AppState. The order in which they may nest:
//   registered_shortcuts before settings;
//   run_guard before cancel_token, moxal_state and settings (never with snapshot);
//   snapshot before moxal_state, settings and cancel_token;
//   moxal_state, settings, cancel_token and learning_state are innermost.
enum class LockId : std::uint8_t {
    registered_shortcuts,
    run_guard,
    snapshot,
    settings,
    moxal_state,
    cancel_token,
    learning_state,
    unchecked,  // locks outside the shared state
};

namespace lock_order {
// Whether `next` may be taken while `held` is held.
constexpr bool may_nest(LockId held, LockId next) {
    switch (held) {
        case LockId::registered_shortcuts: return next == LockId::settings;
        case LockId::run_guard:
            return next == LockId::cancel_token || next == LockId::moxal_state || next == LockId::settings;
        case LockId::snapshot:
            return next == LockId::moxal_state || next == LockId::settings || next == LockId::cancel_token;
        default: return false;
    }
}
#ifndef NDEBUG
void on_acquire(LockId id);  // aborts on a violation
void on_release(LockId id);
// How many locks of the shared state this thread holds.
std::size_t held_count();
#else
inline void on_acquire(LockId) {}
inline void on_release(LockId) {}
inline std::size_t held_count() { return 0; }
#endif
}  // namespace lock_order

template <typename T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Lock&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Lock& operator=(Lock&&) = delete;
        ~Lock() { unlock(); }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        void unlock() {
            if (!owner_) return;
            lock_order::on_release(owner_->id_);
            owner_->mutex_.unlock();
            owner_ = nullptr;
        }

    private:
        friend class Guarded;
        explicit Lock(Guarded* owner) : owner_(owner) {}
        Guarded* owner_;
    };

    explicit Guarded(LockId id, T value = T()) : id_(id), value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Waits for the lock.
    Lock lock() {
        lock_order::on_acquire(id_);
        mutex_.lock();
        return Lock(this);
    }
    // Takes the lock only when it is free.
    std::optional<Lock> try_lock() {
        if (!mutex_.try_lock()) return std::nullopt;
        lock_order::on_acquire(id_);
        return Lock(this);
    }

private:
    LockId id_;
    std::mutex mutex_;
    T value_;
};

}  // namespace velko
