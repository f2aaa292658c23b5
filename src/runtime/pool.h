// A pool of threads that runs fire-and-forget jobs in submission order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velko::runtime {

// Anything callable with no arguments; std::function converts to it.
using Job = std::move_only_function<void()>;

// Runs jobs on its own threads. Two shapes:
// - fixed: ThreadPool(n) keeps n threads (at least 1) for its whole life;
// - elastic: ThreadPool(min, max, idle_timeout) keeps `min` threads, starts
//   another one (up to `max`) whenever a job arrives and no thread is free to
//   take it, and lets a thread beyond `min` end after it has waited
//   `idle_timeout` without work.
// A job that throws is caught and treated as finished; the exception is
// dropped and the thread goes on with the next job.
//
// The destructor drains: it waits until every job submitted so far, and
// every job those jobs submit while the pool drains, has run, then joins the
// threads. A job is never dropped while the pool exists. So the pool must not
// be destroyed from one of its own jobs, and a job that never returns keeps
// the destructor waiting; tell long jobs to stop (CancellationToken) first.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t threads);
    ThreadPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_timeout);
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a job. An empty job is ignored. In the unlikely case that the
    // system refuses to start any thread at all, the queued jobs run on the
    // calling thread rather than being lost. Only running out of memory
    // (std::bad_alloc) can make it throw.
    void spawn(Job job);

    // Threads alive at this moment.
    std::size_t thread_count() const;
    std::size_t min_threads() const noexcept { return min_; }
    std::size_t max_threads() const noexcept { return max_; }

private:
    bool start_thread_locked() noexcept;
    bool retire_locked() noexcept;
    void worker_loop() noexcept;
    void run_orphaned_jobs() noexcept;

    const std::size_t min_;
    const std::size_t max_;
    const std::chrono::milliseconds idle_timeout_;

    mutable std::mutex mutex_;
    std::condition_variable work_cv_;
    std::deque<Job> queue_;
    std::vector<std::thread> threads_;  // started and not retired
    std::vector<std::thread> retired_;  // ended for idleness, not yet joined
    std::size_t live_ = 0;              // threads that have not left worker_loop
    std::size_t idle_ = 0;              // threads waiting for work
    bool stopping_ = false;
};

}  // namespace velko::runtime
