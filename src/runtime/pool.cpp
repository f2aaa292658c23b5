#include "runtime/pool.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

namespace velko::runtime {

namespace {

void run_guarded(Job& job) noexcept {
    try {
        job();
    } catch (...) {
        // A job that throws is treated as finished.
    }
}

// Idle timeouts beyond this would only risk overflowing the clock arithmetic.
constexpr std::chrono::milliseconds LONGEST_IDLE_TIMEOUT = std::chrono::hours(24);

}  // namespace

ThreadPool::ThreadPool(std::size_t threads) : ThreadPool(threads, threads, LONGEST_IDLE_TIMEOUT) {}

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : min_(std::min(min_threads, std::max<std::size_t>(max_threads, 1))),
      max_(std::max<std::size_t>(max_threads, 1)),
      idle_timeout_(std::clamp(idle_timeout, std::chrono::milliseconds(1), LONGEST_IDLE_TIMEOUT)) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < min_; ++i) {
        if (!start_thread_locked()) {
            break;  // spawn() tries again when work arrives
        }
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    // Threads leave once the queue is empty. A draining job may still spawn
    // (and so start threads), hence the loop.
    for (;;) {
        std::vector<std::thread> batch;
        {
            std::lock_guard lock(mutex_);
            batch = std::move(threads_);
            threads_.clear();
            std::move(retired_.begin(), retired_.end(), std::back_inserter(batch));
            retired_.clear();
        }
        if (batch.empty()) {
            break;
        }
        for (std::thread& thread : batch) {
            thread.join();
        }
    }
}

void ThreadPool::spawn(Job job) {
    if (!job) {
        return;
    }
    std::vector<std::thread> finished;
    bool orphaned = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        if (idle_ < queue_.size() && live_ < max_) {
            orphaned = !start_thread_locked() && live_ == 0;
        }
        finished.swap(retired_);
    }
    work_cv_.notify_one();
    for (std::thread& thread : finished) {
        thread.join();  // already out of worker_loop: returns at once
    }
    if (orphaned) {
        run_orphaned_jobs();
    }
}

std::size_t ThreadPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return live_;
}

bool ThreadPool::start_thread_locked() noexcept {
    try {
        threads_.reserve(threads_.size() + 1);
        threads_.emplace_back([this] { worker_loop(); });
    } catch (...) {
        return false;
    }
    ++live_;
    return true;
}

bool ThreadPool::retire_locked() noexcept {
    const auto self = std::this_thread::get_id();
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
    try {
        retired_.push_back(std::move(*it));
    } catch (...) {
        return false;  // out of memory: simply stay
    }
    threads_.erase(it);
    --live_;
    return true;
}

void ThreadPool::worker_loop() noexcept {
    std::unique_lock lock(mutex_);
    const auto ready = [this] { return !queue_.empty() || stopping_; };
    for (;;) {
        if (!queue_.empty()) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            run_guarded(job);
            job = nullptr;  // the job's captures are released outside the lock
            lock.lock();
            continue;
        }
        if (stopping_) {
            --live_;
            return;  // the destructor joins this thread
        }
        ++idle_;
        bool woken = true;
        if (live_ > min_) {
            woken = work_cv_.wait_for(lock, idle_timeout_, ready);
        } else {
            work_cv_.wait(lock, ready);
        }
        --idle_;
        if (!woken && live_ > min_ && retire_locked()) {
            return;  // whoever spawns next, or the destructor, joins this thread
        }
    }
}

void ThreadPool::run_orphaned_jobs() noexcept {
    std::unique_lock lock(mutex_);
    while (live_ == 0 && !queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        run_guarded(job);
        job = nullptr;
        lock.lock();
    }
}

}  // namespace velko::runtime
