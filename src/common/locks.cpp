/*
 * In debug builds, records which checked locks each thread holds and aborts on a forbidden
 * nesting, so a wrong order shows up even when no two threads actually collide. Guarded::lock()
 * reports here before it waits, which lets the message appear instead of a deadlock.
 */
#include "common/locks.h"

#ifndef NDEBUG
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velko::lock_order {
namespace {
thread_local std::vector<LockId> held_locks;

const char* name(LockId id) {
    switch (id) {
        case LockId::registered_shortcuts: return "registered_shortcuts";
        case LockId::run_guard: return "run_guard";
        case LockId::snapshot: return "snapshot";
        case LockId::settings: return "settings";
        case LockId::moxal_state: return "moxal_state";
        case LockId::cancel_token: return "cancel_token";
        case LockId::learning_state: return "learning_state";
        case LockId::unchecked: return "unchecked";
    }
    return "?";
}
}  // namespace

void on_acquire(LockId id) {
    if (id == LockId::unchecked) return;
    // Each held lock is compared, not just the latest. No lock may nest in itself, so taking the
    // same one twice also aborts.
    for (const LockId held : held_locks) {
        if (held != LockId::unchecked && !may_nest(held, id)) {
            std::fprintf(stderr, "lock order violated: %s taken while %s is held\n", name(id), name(held));
            std::abort();
        }
    }
    held_locks.push_back(id);
}

std::size_t held_count() { return held_locks.size(); }

void on_release(LockId id) {
    if (id == LockId::unchecked) return;
    // Searched from the newest, as locks are mostly released in reverse; next(it).base() is the
    // forward iterator to the element found.
    const auto it = std::find(held_locks.rbegin(), held_locks.rend(), id);
    if (it != held_locks.rend()) held_locks.erase(std::next(it).base());
}

}  // namespace velko::lock_order
#endif
