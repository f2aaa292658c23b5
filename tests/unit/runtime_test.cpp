/*
 * Checks, from the bottom up, cancellation tokens with their registered callbacks, thread pools, a
 * runtime that owns a worker pool and a blocking pool, and races between a job and a token. The
 * tests run real threads: jobs and callbacks report through atomics or mutex-guarded fields, and
 * the test thread polls these with a generous limit, so timing decides how long a test takes and
 * seldom what it concludes. Blocked jobs are held by a flag or a second token that the test
 * releases. State used by a job is either declared outside the pool's lifetime, waited for before
 * it goes, or shared with the job through a shared_ptr.
 */
#include "support/wait.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velko::runtime {
namespace {

using namespace std::chrono_literals;

// The runtime's tests allow for a loaded machine.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 20s) {
    return testing::wait_until(done, limit);
}

// True if `happened` stays false for the whole window.
template <class Pred>
bool stays_false(Pred happened, std::chrono::milliseconds window) {
    // The window limits only what can be noticed. Something that happens after it goes unseen, so
    // a slow machine may hide a failure here but cannot produce a false one.
    return !eventually(happened, window);
}

// `rounds` pauses of a few microseconds (about what a yield takes on an idle
// machine) spent on the processor, to shift the two sides of a race against
// each other. Not yields: on a loaded machine each yield hands the processor
// to another process for its whole time slice, and the thousands of pauses
// then take minutes.
void spin(unsigned rounds) {
    // The deadline is wall time: spin(3) ends 15 microseconds from now, and time during which the
    // thread is descheduled counts too. With zero rounds the loop body is not entered.
    const auto until = std::chrono::steady_clock::now() + rounds * std::chrono::microseconds(5);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// ---------------------------------------------------------------- tokens

TEST(CancellationToken, StartsClearAndCancelIsIdempotent) {
    const auto token = CancellationToken::create();
    EXPECT_FALSE(token.is_cancelled());
    token.cancel();
    EXPECT_TRUE(token.is_cancelled());
    token.cancel();
    EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationToken, EveryHandleSharesTheFlag) {
    // Cancelling through any one handle is seen through all of them.
    for (int canceller = 0; canceller < 4; ++canceller) {
        SCOPED_TRACE(canceller);
        const auto original = CancellationToken::create();
        const auto cloned = original.clone();
        const CancellationToken copied = original;  // NOLINT(performance-unnecessary-copy-initialization)
        const auto clone_of_clone = cloned.clone();
        // The list copies each handle once more, so copies of copies take part as well. Index 0
        // cancels through the original, 1 through the clone, 2 through the plain copy and 3
        // through the clone of the clone.
        const std::vector<CancellationToken> handles{original, cloned, copied, clone_of_clone};
        const auto unrelated = CancellationToken::create();

        handles[canceller].cancel();
        for (const auto& handle : handles) {
            EXPECT_TRUE(handle.is_cancelled());
            EXPECT_TRUE(handle == original);
        }
        EXPECT_FALSE(unrelated.is_cancelled());
        EXPECT_FALSE(unrelated == original);
    }
}

TEST(CancellationToken, WaitForReportsWhetherCancelled) {
    const auto token = CancellationToken::create();
    // Zero and negative limits act as a plain poll of the flag, and a limit that runs out reports
    // false.
    EXPECT_FALSE(token.wait_for(0ms));
    EXPECT_FALSE(token.wait_for(-5ms));
    EXPECT_FALSE(token.wait_for(20ms));
    token.cancel();
    EXPECT_TRUE(token.wait_for(0ms));
    EXPECT_TRUE(token.wait_for(20ms));
    // The largest hour count does not fit into a nanosecond clock, so adding it to the current
    // time would overflow. The wait must cope with such a limit and still report the cancellation.
    EXPECT_TRUE(token.wait_for(std::chrono::hours::max()));
    token.wait();  // returns at once
}

TEST(CancellationToken, WaitersWakeWhenAnotherThreadCancels) {
    const auto token = CancellationToken::create();
    std::atomic<int> woken{0};
    std::atomic<int> timed_waits_cancelled{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i) {
        waiters.emplace_back([&, i] {
            // Even indices wait without a limit and odd ones with one, giving three of each. The
            // 60 s limit is well above the 20 s polling limit below, so a timed waiter that wakes
            // in time was woken by the cancellation.
            if (i % 2 == 0) {
                token.wait();
            } else if (token.wait_for(60s)) {
                ++timed_waits_cancelled;
            }
            // Counted last, so that once six wake-ups are seen the timed counter has its final
            // value.
            ++woken;
        });
    }
    EXPECT_TRUE(stays_false([&] { return woken.load() > 0; }, 20ms));
    std::thread([token] { token.cancel(); }).join();
    ASSERT_TRUE(eventually([&] { return woken.load() == 6; }));
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(timed_waits_cancelled.load(), 3);
}

TEST(CancellationToken, CallbacksRunOnceInOrderOnTheCancellingThread) {
    const auto token = CancellationToken::create();
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> runs;
    // The registrations must stay alive until after the cancellation, because destroying one
    // unregisters its callback and the list of runs would come out short.
    std::vector<CancelRegistration> registrations;
    for (int i = 0; i < 3; ++i) {
        registrations.push_back(token.on_cancel([&, i] {
            std::lock_guard lock(mutex);
            runs.emplace_back(i, std::this_thread::get_id());
        }));
    }
    EXPECT_TRUE(runs.empty());

    std::thread::id canceller_id;
    std::thread canceller([&] {
        canceller_id = std::this_thread::get_id();
        token.cancel();
        // This repeat, and the one from the test thread after the join, would add entries beyond
        // the third if a callback could run twice.
        token.cancel();
    });
    canceller.join();
    token.cancel();

    ASSERT_EQ(runs.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runs[i].first, i);
        EXPECT_EQ(runs[i].second, canceller_id);
    }
}

TEST(CancellationToken, CallbackOnCancelledTokenRunsAtOnceOnTheCaller) {
    const auto token = CancellationToken::create();
    token.cancel();
    // Plain variables are enough here: the callback runs inside on_cancel(), on this thread,
    // before the call returns.
    int runs = 0;
    std::thread::id ran_on;
    CancelRegistration registration = token.on_cancel([&] {
        ++runs;
        ran_on = std::this_thread::get_id();
    });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // Dropping a registration whose callback has already run has no effect, and neither does the
    // further cancel().
    registration.reset();
    token.cancel();
    EXPECT_EQ(runs, 1);
}

TEST(CancellationToken, UnregisteredCallbackNeverRuns) {
    using Unregister = std::function<void(CancelRegistration&)>;
    // Each entry is one way for a registration to end. "destroyed" moves it into a local that dies
    // with the lambda, which shows that ownership goes along with the move, and "assigned over"
    // replaces it with an empty one.
    const std::vector<std::pair<const char*, Unregister>> ways{
        {"reset", [](CancelRegistration& r) { r.reset(); }},
        {"destroyed", [](CancelRegistration& r) { CancelRegistration gone = std::move(r); }},
        {"assigned over", [](CancelRegistration& r) { r = CancelRegistration(); }},
        {"reset twice", [](CancelRegistration& r) {
             r.reset();
             r.reset();
         }},
    };
    for (const auto& [name, unregister] : ways) {
        SCOPED_TRACE(name);
        const auto token = CancellationToken::create();
        int dropped_runs = 0;
        int kept_runs = 0;
        CancelRegistration dropped = token.on_cancel([&] { ++dropped_runs; });
        // A second callback on the same token proves that unregistering takes out just the one
        // entry and that the cancellation itself did run callbacks.
        CancelRegistration kept = token.on_cancel([&] { ++kept_runs; });
        unregister(dropped);
        token.cancel();
        EXPECT_EQ(dropped_runs, 0);
        EXPECT_EQ(kept_runs, 1);
    }
}

TEST(CancellationToken, CallbackMayUnregisterItselfAndOthers) {
    const auto token = CancellationToken::create();
    // A callback is handed over before its registration exists, so it reaches the registration
    // through a holder that is filled in once on_cancel() returns. Callbacks run in order of
    // registration, so the second is still pending when the first drops it.
    auto own = std::make_shared<CancelRegistration>();
    auto later = std::make_shared<CancelRegistration>();
    int own_runs = 0;
    int later_runs = 0;
    *own = token.on_cancel([&] {
        ++own_runs;
        own->reset();    // its own registration: must not wait for itself
        later->reset();  // one that has not run yet: dropped
    });
    *later = token.on_cancel([&] { ++later_runs; });
    token.cancel();
    EXPECT_EQ(own_runs, 1);
    EXPECT_EQ(later_runs, 0);
}

// Once reset() returns, the owner may destroy whatever the callback uses, so reset() has to block
// while the callback is running on another thread. The test holds the callback open, checks that
// reset() does not return, and then lets the callback go.
TEST(CancellationToken, UnregisterWaitsForTheCallbackRunningElsewhere) {
    const auto token = CancellationToken::create();
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> callback_finished{false};
    CancelRegistration registration = token.on_cancel([&] {
        entered = true;
        while (!release) {
            std::this_thread::yield();
        }
        callback_finished = true;
    });
    std::thread canceller([&] { token.cancel(); });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));

    std::atomic<bool> reset_returned{false};
    // A plain bool is enough, since the unregistering thread writes it and the test reads it after
    // joining that thread.
    bool finished_when_reset_returned = false;
    std::thread unregisterer([&] {
        registration.reset();
        finished_when_reset_returned = callback_finished.load();
        reset_returned = true;
    });
    EXPECT_TRUE(stays_false([&] { return reset_returned.load(); }, 50ms));
    // Must come before both joins: the callback loops until this flag is set, and the other two
    // threads are waiting for the callback.
    release = true;
    unregisterer.join();
    canceller.join();
    EXPECT_TRUE(finished_when_reset_returned);
}

TEST(CancellationToken, ThrowingCallbackDoesNotStopTheOthers) {
    const auto token = CancellationToken::create();
    int after = 0;
    // Registered first, so it throws before the second callback has had its turn. The exception
    // must stay inside cancel(), or it would end this test.
    CancelRegistration first = token.on_cancel([] { throw std::runtime_error("callback failed"); });
    CancelRegistration second = token.on_cancel([&] { ++after; });
    token.cancel();
    EXPECT_EQ(after, 1);
    // Already cancelled: runs (and throws) on this thread, caught inside.
    CancelRegistration third = token.on_cancel([] { throw std::runtime_error("late callback failed"); });
    EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationToken, RegistrationsRacingCancellation) {
    // Threads register and unregister callbacks while another thread
    // cancels. A callback runs at most once, never after its reset() has
    // returned, and exactly once if it stayed registered.
    constexpr int registrars = 4;
    constexpr int rounds = 150;
    constexpr int per_round = 24;
    // Each round needs a token of its own, as one cancelled in an earlier round would leave
    // nothing to race against.
    std::vector<CancellationToken> tokens(rounds);
    // Four registrars and the cancelling thread meet here twice a round, once to start together
    // and once after cancel() has returned.
    std::barrier sync(registrars + 1);
    std::atomic<int> violations{0};

    struct Slot {
        std::atomic<int> runs{0};
        std::atomic<bool> unregistered{false};
        std::atomic<bool> ran_late{false};
    };

    std::vector<std::thread> threads;
    for (int r = 0; r < registrars; ++r) {
        threads.emplace_back([&, r] {
            // Fixed seeds repeat the same pauses on every run, though the way the threads
            // interleave still varies.
            std::mt19937 rng(r);
            for (int round = 0; round < rounds; ++round) {
                // Declared before the kept registrations and so destroyed after them. The
                // callbacks refer to these slots, which must outlive every registration of the
                // round.
                std::vector<Slot> slots(per_round);
                std::vector<CancelRegistration> kept;
                sync.arrive_and_wait();
                for (int k = 0; k < per_round; ++k) {
                    Slot& slot = slots[k];
                    CancelRegistration registration = tokens[round].on_cancel([&slot] {
                        if (slot.unregistered.load()) {
                            slot.ran_late = true;
                        }
                        ++slot.runs;
                    });
                    // Of the 24 callbacks in a round, the 12 with even numbers are unregistered
                    // and the 12 with odd numbers stay until the counts have been checked.
                    if (k % 2 == 0) {
                        spin(rng() % 3);
                        registration.reset();
                        // Set only after reset() has returned. A callback that finds it true has
                        // therefore run too late, whereas one that ran before or during reset() is
                        // allowed.
                        slot.unregistered = true;
                    } else {
                        kept.push_back(std::move(registration));
                    }
                }
                sync.arrive_and_wait();  // the token is cancelled by now
                for (int k = 0; k < per_round; ++k) {
                    // A dropped callback may have run zero times or once, depending on who won,
                    // while a kept one must have run exactly once: in cancel(), or inside
                    // on_cancel() if the token was already cancelled.
                    const int runs = slots[k].runs.load();
                    if (runs > 1 || slots[k].ran_late || (k % 2 == 1 && runs != 1)) {
                        ++violations;
                    }
                }
            }
        });
    }
    std::mt19937 rng(99);
    for (int round = 0; round < rounds; ++round) {
        sync.arrive_and_wait();
        // Pauses of 0 to 195 microseconds, against at most 12 x 10 = 120 microseconds of pauses in
        // a registrar, spread the cancellation before, among and after the registrations.
        spin(rng() % 40);
        tokens[round].cancel();
        sync.arrive_and_wait();
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(violations.load(), 0);
}

// ---------------------------------------------------------------- pools

struct PoolShape {
    const char* name;
    std::size_t min;
    std::size_t max;
};

// The shapes cover strict one-at-a-time running, a fixed set of threads, and a pool that may start
// with no thread at all.
const std::vector<PoolShape> POOL_SHAPES{
    {"fixed 1", 1, 1},
    {"fixed 4", 4, 4},
    {"elastic 0..8", 0, 8},
};

// Equal bounds choose the constructor for a fixed size and different bounds the elastic one. Its
// idle limit of 10 s is long compared with these tests, so shrinking plays little part in them.
std::unique_ptr<ThreadPool> make_pool(const PoolShape& shape) {
    if (shape.min == shape.max) {
        return std::make_unique<ThreadPool>(shape.max);
    }
    return std::make_unique<ThreadPool>(shape.min, shape.max, 10s);
}

TEST(ThreadPool, RunsEveryJobFromManySubmitters) {
    constexpr int submitters = 4;
    constexpr int per_submitter = 2000;
    for (const auto& shape : POOL_SHAPES) {
        SCOPED_TRACE(shape.name);
        auto pool = make_pool(shape);
        std::atomic<int> ran{0};
        std::vector<std::thread> threads;
        for (int s = 0; s < submitters; ++s) {
            threads.emplace_back([&] {
                for (int i = 0; i < per_submitter; ++i) {
                    pool->spawn([&] { ++ran; });
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_TRUE(eventually([&] { return ran.load() == submitters * per_submitter; }));
        EXPECT_LE(pool->thread_count(), shape.max);
        // The counter is declared after the pool and would be destroyed before it, so the pool is
        // ended here explicitly. The second check then also catches a job that ran twice or late.
        pool.reset();
        EXPECT_EQ(ran.load(), submitters * per_submitter);
    }
}

TEST(ThreadPool, DestructorRunsQueuedJobsAndWhatTheySpawn) {
    constexpr int parents = 500;
    for (const auto& shape : POOL_SHAPES) {
        SCOPED_TRACE(shape.name);
        std::atomic<int> ran{0};
        {
            auto pool = make_pool(shape);
            // The jobs keep a raw pointer because they go on spawning while the pool is being
            // destroyed, when the unique_ptr that owned it should no longer be used.
            ThreadPool* raw = pool.get();
            // Keeps the queue full while the destructor starts; not needed
            // for the outcome.
            pool->spawn([] { std::this_thread::sleep_for(5ms); });
            for (int i = 0; i < parents; ++i) {
                pool->spawn([&ran, raw] {
                    ++ran;
                    raw->spawn([&ran] { ++ran; });
                });
            }
        }
        // Each of the 500 parents counts itself and spawns one child, so 1000 shows that jobs
        // added during the destructor were accepted and run too.
        EXPECT_EQ(ran.load(), 2 * parents);
    }
}

TEST(ThreadPool, ThrowingJobLeavesThePoolWorking) {
    // With a single thread, all jobs pass through the one that met the exceptions. Had it died,
    // the counting job would not run.
    ThreadPool pool(1);
    std::atomic<int> ran{0};
    pool.spawn([] { throw std::runtime_error("job failed"); });
    // Not derived from std::exception, so a handler for that type alone would let it escape.
    pool.spawn([] { throw 42; });
    pool.spawn([&] { ++ran; });
    pool.spawn(Job());  // ignored
    EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
    EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(ThreadPool, ElasticPoolRunsBlockingJobsSideBySide) {
    // Each job blocks until all of them have started: a pool that could not
    // grow to run them together would never finish them. Only the test gives
    // up on them, after a wait no slow start of threads comes near.
    constexpr int jobs = 48;
    ThreadPool pool(0, 64, 10s);
    std::atomic<int> entered{0};
    std::atomic<bool> give_up{false};
    std::atomic<int> saw_all{0};
    std::atomic<int> done{0};
    for (int i = 0; i < jobs; ++i) {
        pool.spawn([&] {
            ++entered;
            while (entered.load() != jobs && !give_up.load()) {
                std::this_thread::sleep_for(200us);
            }
            // Checked again because the loop also ends when the test gives up, and such a job must
            // not count as having seen all the others.
            if (entered.load() == jobs) {
                ++saw_all;
            }
            ++done;
        });
    }
    const bool all_started = eventually([&] { return entered.load() == jobs; }, 60s);
    // Read before giving up, since jobs that leave their wait free threads for queued ones, which
    // would then raise the count.
    const int side_by_side = entered.load();
    give_up = true;
    ASSERT_TRUE(eventually([&] { return done.load() == jobs; }));
    EXPECT_TRUE(all_started) << side_by_side << " of " << jobs << " jobs ran side by side";
    EXPECT_EQ(saw_all.load(), jobs);
    // Exact on both sides: 48 jobs blocked together need 48 threads, a 49th would have had no
    // work, and the idle limit of 10 s keeps them alive until this check.
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(jobs));
}

TEST(ThreadPool, ElasticPoolStaysWithinItsMaximum) {
    constexpr int jobs = 12;
    constexpr int cap = 3;
    ThreadPool pool(0, cap, 10s);
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    std::atomic<int> entered{0};
    std::atomic<int> done{0};
    for (int i = 0; i < jobs; ++i) {
        pool.spawn([&] {
            const int now = ++running;
            int seen = most_running.load();
            // Raises the recorded peak to this job's count unless it is already as high. A failed
            // exchange reloads the current peak into `seen`: with now = 2 and another thread
            // having just stored 3, the loop ends and 3 stays.
            while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
            }
            ++entered;
            // Holds the first jobs until three have started, so the peak is certain to reach the
            // cap; later jobs pass straight through. The wait is bounded, so a pool that failed to
            // grow would fail the check on the peak and not hang.
            eventually([&] { return entered.load() >= cap; });
            --running;
            ++done;
        });
    }
    ASSERT_TRUE(eventually([&] { return done.load() == jobs; }));
    EXPECT_EQ(most_running.load(), cap);
    EXPECT_LE(pool.thread_count(), static_cast<std::size_t>(cap));
}

TEST(ThreadPool, ElasticPoolShrinksBackWhenIdle) {
    constexpr int peak = 6;
    // Between 1 and 8 threads, with an idle limit of 30 ms so that the shrinking can be seen
    // quickly.
    ThreadPool pool(1, 8, 30ms);
    EXPECT_EQ(pool.thread_count(), 1u);
    std::atomic<int> entered{0};
    std::atomic<bool> release{false};
    std::atomic<int> done{0};
    for (int i = 0; i < peak; ++i) {
        pool.spawn([&] {
            ++entered;
            eventually([&] { return release.load(); });
            ++done;
        });
    }
    ASSERT_TRUE(eventually([&] { return entered.load() == peak; }));
    // Six jobs are blocked at once and each occupies a thread, so the count cannot be lower.
    EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(peak));
    EXPECT_LE(pool.thread_count(), pool.max_threads());
    release = true;
    ASSERT_TRUE(eventually([&] { return done.load() == peak; }));
    // Shrinking stops at the minimum of one thread, not at zero.
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 1; }));

    // Still serves work after shrinking.
    pool.spawn([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done.load() == peak + 1; }));
}

// ---------------------------------------------------------------- runtime

TEST(Runtime, RunsManyJobsOnBothPools) {
    constexpr int per_pool = 3000;
    std::atomic<int> on_workers{0};
    std::atomic<int> on_blocking{0};
    // Declared after the counters and thus destroyed before them, so jobs still unfinished when
    // the test ends have somewhere to count.
    Runtime rt;
    EXPECT_GE(rt.worker_count(), 2u);
    std::vector<std::thread> submitters;
    for (int s = 0; s < 3; ++s) {
        submitters.emplace_back([&] {
            // Three submitters each send 1000 jobs to either pool, which makes 3000 per pool.
            for (int i = 0; i < per_pool / 3; ++i) {
                rt.spawn([&] { ++on_workers; });
                rt.spawn_blocking([&] { ++on_blocking; });
            }
        });
    }
    for (auto& thread : submitters) {
        thread.join();
    }
    EXPECT_TRUE(eventually([&] { return on_workers.load() == per_pool && on_blocking.load() == per_pool; }));
    EXPECT_LE(rt.blocking_thread_count(), RuntimeOptions{}.blocking_max_threads);
}

TEST(Runtime, DestructorWaitsForChainedJobs) {
    constexpr int chains = 200;
    std::atomic<int> ends{0};
    {
        Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_min_threads = 0, .blocking_max_threads = 4});
        for (int i = 0; i < chains; ++i) {
            rt.spawn([&rt, &ends] {
                // Keeps chains unfinished while the destructor starts; not
                // needed for the outcome.
                std::this_thread::sleep_for(500us);
                // Each step spawns the next from within a running job, going from the workers to
                // the blocking pool and back. Draining one pool and then the other would lose the
                // last step, so the destructor must wait until neither has work left, and both
                // must accept jobs meanwhile.
                rt.spawn_blocking([&rt, &ends] {
                    std::this_thread::yield();
                    rt.spawn([&ends] { ++ends; });
                });
            });
        }
    }
    EXPECT_EQ(ends.load(), chains);
}

TEST(Runtime, ThrowingJobsCountAsFinished) {
    std::atomic<int> after{0};
    {
        // Leaving this block is part of the test: if a job that throws were not counted as
        // finished, the destructor would wait for it for ever.
        Runtime rt(RuntimeOptions{.worker_threads = 2});
        for (int i = 0; i < 10; ++i) {
            rt.spawn([] { throw std::runtime_error("worker job failed"); });
            rt.spawn_blocking([] { throw std::runtime_error("blocking job failed"); });
        }
        rt.spawn([&] { ++after; });
        rt.spawn_blocking([&] { ++after; });
    }
    EXPECT_EQ(after.load(), 2);
}

TEST(Runtime, RunBlockingReturnsTheJobsResult) {
    Runtime rt;
    EXPECT_EQ(rt.run_blocking([] { return 6 * 7; }).value(), 42);
    EXPECT_EQ(rt.run_blocking([] { return std::string("texte corrigé"); }).value(), "texte corrigé");

    auto owned = std::make_unique<int>(5);
    // Both the job and its result are move-only here, so neither may be copied on the way to the
    // other thread and back.
    auto moved = rt.run_blocking([p = std::move(owned)]() mutable { return std::move(p); });
    ASSERT_TRUE(moved.has_value());
    ASSERT_NE(moved->get(), nullptr);
    EXPECT_EQ(**moved, 5);

    std::thread::id ran_on;
    // A job without a result still yields a filled return value. `ran_on` needs no lock, because
    // run_blocking() returns only after the job has finished.
    auto nothing = rt.run_blocking([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_TRUE(nothing.has_value());
    EXPECT_NE(ran_on, std::this_thread::get_id());

    auto failed = rt.run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    ASSERT_FALSE(failed.has_value());
    try {
        // The error is the job's own exception, carried over as an exception_ptr. Rethrowing it
        // shows that its type and message survive.
        std::rethrow_exception(failed.error());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk gone");
    }
}

TEST(Runtime, WorkerJobsHandWorkToTheBlockingPool) {
    constexpr int jobs = 200;
    std::atomic<long> sum{0};
    std::atomic<int> done{0};
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    for (int i = 0; i < jobs; ++i) {
        rt.spawn([&, i] {
            // Both workers spend this call waiting, so the inner job has to run on other threads.
            // If it were queued behind the workers' own jobs, two waiting workers would be enough
            // to stop everything.
            auto square = rt.run_blocking([i] { return static_cast<long>(i) * i; });
            // The largest square is 199 x 199 = 39601, so a single failed job pulls the sum far
            // from the expected value.
            sum += square.value_or(-1'000'000);
            ++done;
        });
    }
    ASSERT_TRUE(eventually([&] { return done.load() == jobs; }));
    // Sum of the squares from 0 to n - 1, with n = 200: 199 x 200 x 399 / 6 = 2646700.
    EXPECT_EQ(sum.load(), static_cast<long>(jobs - 1) * jobs * (2 * jobs - 1) / 6);
}

// ---------------------------------------------------------------- race

TEST(Race, ReturnsTheValueWhenTheJobFinishesFirst) {
    Runtime rt;
    const auto token = CancellationToken::create();
    // Lets the job pass a copy of its abandon token out. Copies share one flag, so the test can go
    // on watching it after the job has ended.
    auto abandon = std::make_shared<CancellationToken>();
    auto value = rt.race(token, [abandon](const CancellationToken& a) {
        *abandon = a;
        return std::make_unique<std::string>("réponse");
    });
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(**value, "réponse");
    EXPECT_FALSE(abandon->is_cancelled());
    token.cancel();  // after the fact: nothing to abandon any more
    EXPECT_FALSE(abandon->is_cancelled());
}

TEST(Race, AlreadyCancelledTokenDoesNotStartTheJob) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    {
        Runtime rt;
        const auto token = CancellationToken::create();
        token.cancel();
        auto value = rt.race(token, [started](const CancellationToken&) {
            *started = true;
            return 1;
        });
        EXPECT_FALSE(value.has_value());
    }
    // Checked after the runtime is gone. Its destructor waits for queued jobs, so a job that had
    // been queued in spite of the token would have set the flag by now.
    EXPECT_FALSE(started->load());
}

TEST(Race, ThrowingJobGivesNothing) {
    Runtime rt;
    const auto token = CancellationToken::create();
    auto value = rt.race(token, [](const CancellationToken&) -> int { throw std::runtime_error("refused"); });
    EXPECT_FALSE(value.has_value());
    // The empty result looks the same for a job that threw and for a cancelled race; the caller's
    // token tells them apart. The exception itself is not passed on, unlike with run_blocking().
    EXPECT_FALSE(token.is_cancelled());
}

TEST(Race, CancelledRaceReturnsWhileTheJobIsStillBlocked) {
    struct Probe {
        std::mutex mutex;
        std::optional<CancellationToken> abandon;
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        std::atomic<bool> abandoned_when_released{false};
    };
    // Shared with the job, which goes on using it after race() has returned to the caller.
    auto probe = std::make_shared<Probe>();
    const auto token = CancellationToken::create();
    const auto release = CancellationToken::create();
    Runtime rt;

    std::atomic<bool> race_returned{false};
    // Starts out filled, so an empty value at the end can only have come from race(). The two
    // flags below likewise start with the values that would fail the test.
    std::optional<int> outcome{-1};
    bool job_finished_when_race_returned = true;
    bool abandoned_when_race_returned = false;
    std::thread caller([&] {
        outcome = rt.race(token, [probe, release](const CancellationToken& abandon) {
            {
                // The job may still be running when the caller reads this field, so both sides
                // take the lock.
                std::lock_guard lock(probe->mutex);
                probe->abandon = abandon;
            }
            probe->started = true;
            release.wait();  // only the test ends this wait, after race returned
            probe->abandoned_when_released = abandon.is_cancelled();
            probe->finished = true;
            return 7;
        });
        job_finished_when_race_returned = probe->finished.load();
        std::lock_guard lock(probe->mutex);
        abandoned_when_race_returned = probe->abandon && probe->abandon->is_cancelled();
        race_returned = true;
    });

    ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
    token.cancel();
    ASSERT_TRUE(eventually([&] { return race_returned.load(); }));
    caller.join();
    EXPECT_FALSE(outcome.has_value());
    EXPECT_FALSE(job_finished_when_race_returned);
    EXPECT_TRUE(abandoned_when_race_returned);

    // Needed before the runtime is destroyed: the job is still blocked, and the destructor would
    // wait for it for ever.
    release.cancel();
    EXPECT_TRUE(eventually([&] { return probe->finished.load(); }));
    // The job's own copy shows the cancellation as well, so it could have stopped early. Its
    // return value of 7 is dropped, because race() has already answered.
    EXPECT_TRUE(probe->abandoned_when_released.load());
}

TEST(Race, AbandonWakesAJobWaitingInItsOwnLoop) {
    // The shape of a network request: the job sleeps in its own wait and is
    // woken through on_cancel on the abandon token.
    const auto token = CancellationToken::create();
    struct Loop {
        std::mutex mutex;
        std::condition_variable wake;
        // Remembers the wake-up. The callback may run before the job has begun to wait, and a
        // notification alone would then be lost; the wait checks this flag first.
        bool woken = false;
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
    };
    auto loop = std::make_shared<Loop>();
    std::atomic<int> outcome{0};  // 0: pending, 1: value, 2: nothing
    Runtime rt(RuntimeOptions{.worker_threads = 2});

    rt.spawn([&rt, &outcome, token, loop] {
        auto value = rt.race(token, [loop](const CancellationToken& abandon) {
            CancelRegistration wake_up = abandon.on_cancel([loop] {
                std::lock_guard lock(loop->mutex);
                loop->woken = true;
                loop->wake.notify_all();
            });
            // Set after registering, so the cancellation that follows finds the callback in place.
            loop->started = true;
            std::unique_lock lock(loop->mutex);
            loop->wake.wait(lock, [&] { return loop->woken; });
            loop->finished = true;
            return std::string("late answer");
        });
        outcome = value ? 1 : 2;
    });
    ASSERT_TRUE(eventually([&] { return loop->started.load(); }));
    token.cancel();
    EXPECT_TRUE(eventually([&] { return outcome.load() != 0; }));
    EXPECT_EQ(outcome.load(), 2);
    // Being abandoned does not end a job. It wakes, runs to its own end and returns a string that
    // nobody receives.
    EXPECT_TRUE(eventually([&] { return loop->finished.load(); }));
}

TEST(Race, CancellationRacingCompletionNeverReportsLate) {
    // Callers race jobs against tokens cancelled at random moments from the
    // worker pool. A job checks its abandon token while it works and gives
    // -1 once told to abandon; that value must never come out of race().
    constexpr int callers = 4;
    constexpr int iterations = 1000;
    Runtime rt(RuntimeOptions{.worker_threads = 4});

    struct Probe {
        std::mutex mutex;
        std::optional<CancellationToken> abandon;
        std::atomic<bool> cancel_returned{false};
    };
    std::atomic<int> violations{0};
    std::atomic<int> values{0};
    std::atomic<int> abandoned_jobs{0};
    std::atomic<int> not_started{0};

    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            std::mt19937 rng(1234 + c);
            for (int i = 0; i < iterations; ++i) {
                const auto token = CancellationToken::create();
                auto probe = std::make_shared<Probe>();
                // Both delays are drawn from 0 to 47 pauses, up to 235 microseconds, so either
                // side has a fair chance of finishing first.
                const unsigned cancel_delay = rng() % 48;
                const unsigned job_length = rng() % 48;

                // Captures by value, since race() can return while cancel() is still under way,
                // and this job then still writes to the probe.
                rt.spawn([token, probe, cancel_delay] {
                    spin(cancel_delay);
                    token.cancel();
                    probe->cancel_returned = true;
                });
                auto result = rt.race(token, [probe, job_length, i](const CancellationToken& abandon) {
                    {
                        std::lock_guard lock(probe->mutex);
                        probe->abandon = abandon;
                    }
                    for (unsigned k = 0; k < job_length; ++k) {
                        // Checked before each pause but not after the last one, so a job can
                        // return its number although it has just been told to abandon. In that
                        // case race() must drop the number.
                        if (abandon.is_cancelled()) {
                            return -1;
                        }
                        spin(1);
                    }
                    return i;
                });

                // A snapshot, taken under the lock because an abandoned job may only now be
                // starting. An empty one means that the job had not stored its token by this
                // moment.
                std::optional<CancellationToken> abandon;
                {
                    std::lock_guard lock(probe->mutex);
                    abandon = probe->abandon;
                }
                if (result.has_value()) {
                    ++values;
                    // Reported: the job completed before the race saw the token.
                    if (*result != i || !abandon) {
                        ++violations;
                    }
                    // Once cancel() has fully returned, the race still never
                    // told this job to abandon.
                    if (!eventually([&] { return probe->cancel_returned.load(); }) || abandon->is_cancelled()) {
                        ++violations;
                    }
                } else {
                    // These jobs do not throw, so the only accepted reason for an empty result is
                    // a cancelled token.
                    if (!token.is_cancelled()) {
                        ++violations;
                    }
                    if (!abandon) {
                        ++not_started;
                    } else if (abandon->is_cancelled()) {
                        ++abandoned_jobs;
                    } else {
                        ++violations;  // given up on without telling the job
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::printf("race outcomes: %d values, %d abandoned jobs, %d not started by then\n", values.load(),
                abandoned_jobs.load(), not_started.load());
    EXPECT_EQ(violations.load(), 0);
    // Every iteration must fall into exactly one of the three groups, 4 x 1000 = 4000 in all. One
    // that was given up on without its job being told is left out and makes the sum fall short.
    EXPECT_EQ(values.load() + abandoned_jobs.load() + not_started.load(), callers * iterations);
    // Both outcomes of a started job occur; the deterministic tests above
    // pin each of them down on its own.
    EXPECT_GT(values.load(), 0);
    EXPECT_GT(abandoned_jobs.load(), 0);
}

}  // namespace
}  // namespace velko::runtime
