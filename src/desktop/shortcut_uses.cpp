/*
 * Keeps one watch per shortcut id: the current use and the thread that waits for its key to come
 * up. A press stores the use first and starts the watcher last; a release event marks the use
 * under mutex_ and wakes the watchers through changed_. The watcher also polls the key between
 * waits, reports the release, and clears the use's active flag as its final step. Handlers run
 * with neither mutex held, so they may call back into this object.
 */
#include "desktop/shortcut_uses.h"

#include <utility>
#include <vector>

namespace velko::desktop {

ShortcutUses::ShortcutUses(Rules rules, KeyDown key_down) : rules_(rules), key_down_(std::move(key_down)) {}

// The watcher threads use this object's members, so they are joined before the members go.
ShortcutUses::~ShortcutUses() { stop(); }

void ShortcutUses::set_handler(ShortcutHandler handler) {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
}

// Returns a copy, so the handler runs without handler_mutex_ and may itself replace the handler.
ShortcutHandler ShortcutUses::handler() {
    std::lock_guard lock(handler_mutex_);
    return handler_;
}

// Takes mutex_, which is not recursive: code that holds it reads stopping_ directly.
bool ShortcutUses::stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool ShortcutUses::press(const ShortcutKey& key, std::uint32_t native_key) {
    std::shared_ptr<Use> use;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, watch] : watches_) {
            if (!watch.use || !watch.use->active.load()) continue;
            if (rules_.repeat_by_key ? watch.use->native_key == native_key : id == key.id) {
                repeated_presses_.fetch_add(1);
                return false;
            }
        }
        Watch& watch = watches_[key.id];
        if (watch.thread.joinable()) watch.thread.join();  // finished: its use is not active
        if (stopping_ && rules_.press_on_watcher) return true;
        use = std::make_shared<Use>();
        use->native_key = native_key;
        // Stored before the lock is dropped, so a release event that comes while the pressed
        // handler runs is kept in the use and ends the watcher's first wait.
        watch.use = use;
    }
    if (!rules_.press_on_watcher)
        if (ShortcutHandler h = handler()) h(key, ShortcutState::Pressed);
    std::lock_guard lock(mutex_);
    // Checked under the same lock that stores the thread: stop either is seen here or finds the
    // thread to join. No watcher will clear active, so it is done here.
    if (stopping_) {
        use->active.store(false);
        return true;
    }
    watches_[key.id].thread = std::thread(&ShortcutUses::watch, this, key, use);
    return true;
}

bool ShortcutUses::repeat(std::uint32_t native_key) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, watch] : watches_) {
        if (watch.use && watch.use->active.load() && watch.use->native_key == native_key) {
            repeated_presses_.fetch_add(1);
            return true;
        }
    }
    return false;
}

// Shortcuts that differ only in modifiers share a native key, so more than one use may end.
void ShortcutUses::released(std::uint32_t native_key) {
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, watch] : watches_) {
            if (!watch.use || watch.use->native_key != native_key || !watch.use->active.load()) continue;
            watch.use->released = true;
            found = true;
        }
    }
    if (found) changed_.notify_all();
}

void ShortcutUses::watch(ShortcutKey key, std::shared_ptr<Use> use) {
    if (rules_.press_on_watcher && !stopping())
        if (ShortcutHandler h = handler()) h(key, ShortcutState::Pressed);
    {
        // The release is matched by the key only: the modifiers are often
        // let go first.
        std::unique_lock lock(mutex_);
        const auto ended = [&] { return stopping_ || use->released; };
        int ups = 0;
        bool check_now = rules_.check_at_once;
        for (;;) {
            // With ups_needed 2 and a 50 ms interval, a key found up once is asked again 50 ms
            // later, and only a second "up" ends the use.
            if (check_now ? ended() : changed_.wait_for(lock, rules_.check_interval, ended)) break;
            check_now = false;
            // The system is asked without the lock, so a release event can be recorded meanwhile;
            // the count below then leaves that use out.
            lock.unlock();
            const bool down = key_down_(use->native_key);
            lock.lock();
            // A key found up may have its event on the way: with more than one
            // check needed, it counts only when it is still up, with no event,
            // at the next check.
            if (down) {
                ups = 0;
                continue;
            }
            if (++ups < rules_.ups_needed) continue;
            if (!use->released) released_by_check_.fetch_add(1);
            use->released = true;
        }
    }
    if (!stopping())
        if (ShortcutHandler h = handler()) h(key, ShortcutState::Released);
    // Last on purpose: press may join this thread while holding mutex_, so nothing after this may
    // take that lock.
    use->active.store(false);
}

void ShortcutUses::stop_without_waiting() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

// A second call finds no joinable thread and returns. Not to be called from a handler on a watcher
// thread, which would join itself.
void ShortcutUses::stop() {
    stop_without_waiting();
    // Joined without the lock: a handler may still register or unregister.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, watch] : watches_)
            if (watch.thread.joinable()) threads.push_back(std::move(watch.thread));
    }
    for (std::thread& thread : threads) thread.join();
}

}  // namespace velko::desktop
