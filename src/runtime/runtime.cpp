#include "runtime/runtime.h"

#include <algorithm>
#include <thread>

namespace velko::runtime {

namespace {

std::size_t worker_thread_count(std::size_t requested) {
    if (requested != 0) {
        return requested;
    }
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
}

}  // namespace

Runtime::Runtime(const RuntimeOptions& options)
    : workers_(worker_thread_count(options.worker_threads)),
      blocking_(options.blocking_min_threads, options.blocking_max_threads, options.blocking_idle_timeout) {}

Runtime::~Runtime() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return outstanding_ == 0; });
}

void Runtime::spawn(Job job) { submit(workers_, std::move(job)); }

void Runtime::spawn_blocking(Job job) { submit(blocking_, std::move(job)); }

void Runtime::submit(ThreadPool& pool, Job job) {
    if (!job) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ++outstanding_;
    }
    try {
        pool.spawn([this, job = std::move(job)]() mutable {
            try {
                job();
            } catch (...) {
                // A job that throws is treated as finished.
            }
            job = nullptr;  // its captures are released before the job counts as finished
            finished();
        });
    } catch (...) {
        finished();  // out of memory: the job was not queued
        throw;
    }
}

void Runtime::finished() noexcept {
    std::lock_guard lock(mutex_);
    if (--outstanding_ == 0) {
        idle_.notify_all();
    }
}

}  // namespace velko::runtime
