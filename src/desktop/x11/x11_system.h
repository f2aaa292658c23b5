// The system functions on an X11 desktop.
//
// - Global shortcuts are key grabs on the root window made on Qt's own X
//   connection (so Qt's event thread receives them), with every combination
//   of CapsLock and NumLock; a native event filter sees the presses and the
//   key-release events the grabs deliver, and a short-lived watcher thread
//   per use reports the release.
// - Key state, injected keys (XTest) and the bell go through a private Xlib
//   connection; the active window through a private xcb connection.
// - The clipboard, its text and its change counter, is a service with a
//   connection and an event thread of its own (x11_clipboard.h): no clipboard
//   call waits for the UI thread.
//
// Construct it on the UI thread once QGuiApplication (or QApplication) exists,
// and destroy it on the UI thread before the application object. Destruction
// waits for the watcher threads; a release is not reported once it began, but
// a handler already reporting one must not wait on the UI thread then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/framework.h"
#include "desktop/platform.h"
#include "desktop/shortcut_uses.h"
#include "desktop/system.h"

struct xcb_connection_t;

namespace velko::desktop::x11 {

class KeyboardConnection;
class ClipboardService;
class WindowQuery;
class ShortcutFilter;

class X11System : public Platform {
public:
    explicit X11System(Framework& framework);
    ~X11System() override;
    X11System(const X11System&) = delete;
    X11System& operator=(const X11System&) = delete;

    bool key_down(WatchedKey key) override;
    ForegroundWindow foreground_window() override;
    int send_copy_keystrokes() override;
    void release_control() override;

    std::uint32_t clipboard_sequence() override;
    std::expected<std::string, std::string> read_clipboard() override;
    std::expected<void, std::string> write_clipboard(const std::string& text) override;

    // Presses are reported on the UI thread, releases on the watcher thread.
    void set_shortcut_handler(ShortcutHandler handler) override;
    // Ends every report of a shortcut: waits for the uses under way, after
    // which the handler is never called again. Used when the program ends.
    void stop_shortcut_reports() override;
    // UI thread, when the program ends at once: no use is reported any more
    // and every combination is free for other programs when this returns.
    // Uses under way are not waited for.
    void release_shortcuts() override;
    std::expected<void, std::string> register_shortcut(const ShortcutKey& key) override;
    std::expected<void, std::string> unregister_shortcut(const ShortcutKey& key) override;

    void play_information_sound() override;
    // Writes "caption: text" on standard error, then opens the dialog set with
    // set_error_box (on the UI thread), if any.
    void show_error_box(const std::string& caption, const std::string& text) override;

    // The dialog of show_error_box; the Qt layer sets a QMessageBox::critical.
    void set_error_box(ErrorBox box) override;

    // Whether the program runs on an X11 connection (false on another Qt
    // platform, where global shortcuts are missing).
    bool has_x11() const { return connection_ != nullptr; }
    // Presses of a shortcut's key that came while a use of it was under way
    // (the key's auto-repeat) and were therefore not reported.
    std::uint64_t repeated_presses() const { return uses_.repeated_presses(); }
    // Uses whose end was found by asking the server for the key's state,
    // as no key-release event came for it.
    std::uint64_t releases_found_by_check() const { return uses_.releases_found_by_check(); }

private:
    friend class ShortcutFilter;

    struct Grab {
        ShortcutKey key;
        std::uint8_t keycode = 0;
        std::uint16_t mask = 0;      // core modifier mask of the shortcut
        std::uint16_t num_lock = 0;  // NumLock's modifier bit when it was grabbed
    };
    std::expected<void, std::string> register_on_ui(const ShortcutKey& key);
    std::expected<void, std::string> unregister_on_ui(const ShortcutKey& key);
    void ungrab(const Grab& grab);
    // Called on the UI thread for each key press on the root window.
    void on_key_press(std::uint8_t keycode, std::uint16_t state);
    // Called on the UI thread for each key release Qt's connection receives.
    void on_key_release(std::uint8_t keycode);

    Framework& framework_;
    xcb_connection_t* connection_ = nullptr;  // Qt's; null off X11
    std::uint32_t root_ = 0;

    std::unique_ptr<KeyboardConnection> keyboard_;
    std::unique_ptr<WindowQuery> windows_;
    std::unique_ptr<ClipboardService> clipboard_;
    std::unique_ptr<ShortcutFilter> filter_;

    std::mutex error_box_mutex_;
    ErrorBox error_box_;

    std::mutex shortcuts_mutex_;
    std::vector<Grab> grabs_;
    ShortcutUses uses_;
};

}  // namespace velko::desktop::x11
