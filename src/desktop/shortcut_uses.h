// The uses of the global shortcuts, shared by the platforms: each use of a
// shortcut, from the press of its key to its release, is watched by a
// short-lived thread that reports the release. A press that comes while a use
// of the same key (or shortcut) is under way is the key's auto-repeat and is
// not reported.
//
// How the release is found is the platform's: a key-release event (released)
// and/or asking the system whether the key is still down, every
// `check_interval`; a key found up at `ups_needed` checks in a row is
// released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/shortcut_keys.h"
#include "desktop/system.h"

namespace velko::desktop {

class ShortcutUses {
public:
    struct Rules {
        std::chrono::milliseconds check_interval{50};
        int ups_needed = 1;            // checks in a row that find the key up
        bool check_at_once = false;    // the first check comes before the first wait
        bool press_on_watcher = false;  // the press is reported on the watcher thread, not the caller's
        bool repeat_by_key = false;     // a press is a repeat when a use of the same key is under way
                                        // (otherwise: of the same shortcut)
    };
    using KeyDown = std::function<bool(std::uint32_t native_key)>;

    ShortcutUses(Rules rules, KeyDown key_down);
    ~ShortcutUses();
    ShortcutUses(const ShortcutUses&) = delete;
    ShortcutUses& operator=(const ShortcutUses&) = delete;

    void set_handler(ShortcutHandler handler);

    // A press of `key`, whose key is `native_key` for the system. Returns
    // false when it is a repeat (counted, not reported).
    bool press(const ShortcutKey& key, std::uint32_t native_key);
    // A press of `native_key` that names no shortcut: counted as a repeat
    // when a use of that key is under way (the answer).
    bool repeat(std::uint32_t native_key);
    // The release event of `native_key`: ends the uses of that key under way.
    void released(std::uint32_t native_key);

    // Ends every report: waits for the uses under way, after which the
    // handler is never called again.
    void stop();
    // The same without waiting for the uses under way.
    void stop_without_waiting();

    std::uint64_t repeated_presses() const { return repeated_presses_.load(); }
    // Uses whose end was found by a check rather than by a release event.
    std::uint64_t releases_found_by_check() const { return released_by_check_.load(); }

private:
    // One use of a shortcut: from the press to the end of its released report.
    struct Use {
        std::uint32_t native_key = 0;
        std::atomic<bool> active{true};
        bool released = false;  // guarded by mutex_
    };
    struct Watch {
        std::thread thread;
        std::shared_ptr<Use> use;
    };

    void watch(ShortcutKey key, std::shared_ptr<Use> use);
    ShortcutHandler handler();
    bool stopping();

    const Rules rules_;
    const KeyDown key_down_;

    std::mutex handler_mutex_;
    ShortcutHandler handler_;

    std::mutex mutex_;  // guards watches_, stopping_ and each use's `released`
    std::condition_variable changed_;
    std::map<std::uint32_t, Watch> watches_;  // by shortcut id
    bool stopping_ = false;
    std::atomic<std::uint64_t> repeated_presses_{0};
    std::atomic<std::uint64_t> released_by_check_{0};
};

}  // namespace velko::desktop
