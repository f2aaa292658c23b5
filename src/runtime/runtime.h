// The task runtime: a pool of worker threads for short jobs, a pool of
// blocking threads for jobs that wait (network, disk, sleeps), and the helpers
// that hand work from one to the other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/cancel_token.h"
#include "runtime/pool.h"

namespace velko::runtime {

struct RuntimeOptions {
    // Worker threads; 0 means std::thread::hardware_concurrency(), at least 2.
    std::size_t worker_threads = 0;
    // The blocking pool is elastic: it keeps blocking_min_threads warm, grows
    // on demand up to blocking_max_threads, and lets extra threads end after
    // blocking_idle_timeout without work. Blocking jobs may sleep or poll for
    // seconds; with room for 64 of them at once, one slow job never holds up
    // the next.
    std::size_t blocking_min_threads = 2;
    std::size_t blocking_max_threads = 64;
    std::chrono::milliseconds blocking_idle_timeout{10'000};
};

namespace detail {

// Where a blocking job leaves its result for the thread waiting on it.
template <class Result>
class Handoff {
public:
    void publish(Result result) {
        std::lock_guard lock(mutex_);
        result_.emplace(std::move(result));
        ready_.notify_all();
    }

    Result take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return result_.has_value(); });
        return std::move(*result_);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Result> result_;
};

// The shared state of one race: whichever of "the job completed" and "the
// token fired" moves it out of `pending` first decides the outcome.
template <class T>
class RaceState {
public:
    // Set once the race has given up on the job.
    const CancellationToken& abandon_token() const noexcept { return abandon_; }

    // The job's value is kept only if nothing was decided yet.
    void complete(T&& value) {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::pending) {
            value_.emplace(std::move(value));
            phase_ = Phase::completed;
            decided_.notify_all();
        }
    }

    void fail() {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::pending) {
            phase_ = Phase::failed;
            decided_.notify_all();
        }
    }

    void give_up() {
        {
            std::lock_guard lock(mutex_);
            if (phase_ != Phase::pending) {
                return;
            }
            phase_ = Phase::abandoned;
            decided_.notify_all();
        }
        abandon_.cancel();
    }

    bool decided() {
        std::lock_guard lock(mutex_);
        return phase_ != Phase::pending;
    }

    std::optional<T> outcome() {
        std::unique_lock lock(mutex_);
        decided_.wait(lock, [this] { return phase_ != Phase::pending; });
        if (phase_ != Phase::completed) {
            return std::nullopt;
        }
        return std::move(value_);
    }

private:
    enum class Phase { pending, completed, failed, abandoned };

    CancellationToken abandon_;
    std::mutex mutex_;
    std::condition_variable decided_;
    Phase phase_ = Phase::pending;
    std::optional<T> value_;
};

}  // namespace detail

// Owns the worker pool (fixed size) and the blocking pool (elastic, see
// RuntimeOptions). Every method is thread-safe and may be called from jobs.
//
// Destroying a Runtime first waits until no job it has been given is queued
// or running, including jobs spawned by jobs and jobs that a race() gave up
// on, then stops both pools. It must not be destroyed from one of its own
// jobs, and jobs that may run long should be told to stop (through their
// tokens) before it is.
class Runtime {
public:
    explicit Runtime(const RuntimeOptions& options = {});
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Fire and forget. A job that throws is caught and treated as finished;
    // the exception is dropped. An empty job is ignored. Only running out of
    // memory (std::bad_alloc) can make these throw.
    void spawn(Job job);
    void spawn_blocking(Job job);

    // Runs `job` on the blocking pool and waits for it. Returns the job's
    // value, or what it threw as the error; nothing is thrown from here. Meant
    // for a worker job that must wait for blocking work; called from a
    // blocking job it holds two blocking threads.
    template <class F>
    auto run_blocking(F job) -> std::expected<std::invoke_result_t<F&>, std::exception_ptr>;

    // Runs `job(abandon)` on the blocking pool and waits for whichever comes
    // first: the job's value, or `token` being cancelled.
    // - If the job completes first, its value is returned.
    // - If the token fires first, race() returns std::nullopt at once, without
    //   waiting for the job. Before it returns, `abandon` is cancelled (on the
    //   thread that cancelled `token`, so its on_cancel callbacks should be
    //   quick, e.g. waking a poll loop). The job may go on in the background;
    //   whatever it returns then is dropped. It runs until it returns, so
    //   whatever it uses must stay alive on its own (capture shared_ptr, not
    //   references to the caller's stack).
    // - If the token is already cancelled, the job is not started.
    // - If the job throws, std::nullopt is returned.
    // Both sides are decided under one lock: a value is returned only if the
    // job completed before race() saw the token fired, and `abandon` is
    // cancelled exactly when race() gave up on a started job.
    template <class F>
    auto race(const CancellationToken& token, F job)
        -> std::optional<std::invoke_result_t<F&, const CancellationToken&>>;

    std::size_t worker_count() const noexcept { return workers_.max_threads(); }
    std::size_t blocking_thread_count() const { return blocking_.thread_count(); }

private:
    void submit(ThreadPool& pool, Job job);
    void finished() noexcept;

    // Declared before the pools so that it outlives them.
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t outstanding_ = 0;  // jobs given and not yet finished

    ThreadPool workers_;
    ThreadPool blocking_;
};

template <class F>
auto Runtime::run_blocking(F job) -> std::expected<std::invoke_result_t<F&>, std::exception_ptr> {
    using R = std::invoke_result_t<F&>;
    using Result = std::expected<R, std::exception_ptr>;
    static_assert(!std::is_reference_v<R>, "run_blocking returns values, not references");

    auto handoff = std::make_shared<detail::Handoff<Result>>();
    spawn_blocking([handoff, job = std::move(job)]() mutable {
        const auto run = [&job]() -> Result {
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                    return Result();
                } else {
                    return Result(std::in_place, job());
                }
            } catch (...) {
                return Result(std::unexpect, std::current_exception());
            }
        };
        handoff->publish(run());
    });
    return handoff->take();
}

template <class F>
auto Runtime::race(const CancellationToken& token, F job)
    -> std::optional<std::invoke_result_t<F&, const CancellationToken&>> {
    using T = std::invoke_result_t<F&, const CancellationToken&>;
    static_assert(!std::is_void_v<T> && !std::is_reference_v<T>, "a raced job returns a value");

    if (token.is_cancelled()) {
        return std::nullopt;
    }
    auto state = std::make_shared<detail::RaceState<T>>();
    CancelRegistration watch = token.on_cancel([state] { state->give_up(); });
    if (state->decided()) {
        return std::nullopt;  // the token fired while registering
    }
    spawn_blocking([state, job = std::move(job)]() mutable {
        try {
            state->complete(job(state->abandon_token()));
        } catch (...) {
            state->fail();
        }
    });
    std::optional<T> outcome = state->outcome();
    // Waits for give_up() if it is still running on the cancelling thread, so
    // that `abandon` is cancelled by the time a std::nullopt is returned.
    watch.reset();
    return outcome;
}

}  // namespace velko::runtime
