// What the core asks of the operating system: keys, the foreground window,
// injected input, the clipboard, the global hotkey service and the sound.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "common/shortcut_keys.h"

namespace velko::desktop {

// The modifier keys a capture waits for, in the order they are scanned.
enum class WatchedKey { Control, Alt, Shift, LeftSuper, RightSuper };

struct ForegroundWindow {
    std::uint64_t window = 0;  // 0 when there is none
    std::uint32_t process = 0;  // 0 when unknown

    bool operator==(const ForegroundWindow&) const = default;
};

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(const ShortcutKey&, ShortcutState)>;

class System {
public:
    virtual ~System() = default;

    virtual bool key_down(WatchedKey key) = 0;
    virtual ForegroundWindow foreground_window() = 0;
    // Sends the foreground window's copy keystroke: Ctrl down, C down, C up,
    // Ctrl up; returns how many of these were inserted. A system may know
    // windows whose Ctrl+C is no copy (on X11, terminals and some editors:
    // no key is sent and their own selection is put on the clipboard); it
    // then returns 4 when nothing was blocked.
    virtual int send_copy_keystrokes() = 0;
    // Releases Ctrl after a cut-short injection.
    virtual void release_control() = 0;

    // Rises each time the clipboard's content changes.
    virtual std::uint32_t clipboard_sequence() = 0;
    // Unicode text exactly as stored (tries to open the clipboard up to six
    // times, 5 ms apart), or the service's error text.
    virtual std::expected<std::string, std::string> read_clipboard() = 0;
    virtual std::expected<void, std::string> write_clipboard(const std::string& text) = 0;

    // The global hotkey service: each use of a registered shortcut is
    // reported as pressed, then as released on a short-lived watcher thread.
    virtual void set_shortcut_handler(ShortcutHandler handler) = 0;
    virtual std::expected<void, std::string> register_shortcut(const ShortcutKey& key) = 0;
    virtual std::expected<void, std::string> unregister_shortcut(const ShortcutKey& key) = 0;

    virtual void play_information_sound() = 0;
    virtual void show_error_box(const std::string& caption, const std::string& text) = 0;
};

}  // namespace velko::desktop
