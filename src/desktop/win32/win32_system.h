// The system functions on Windows.
//
// - Global shortcuts are hotkeys (RegisterHotKey) of a message-only window
//   that lives on a service thread of this object: the registrations, the
//   WM_HOTKEY messages and the unregistrations all happen on that thread.
//   Each use of a shortcut starts a short-lived watcher thread, which reports
//   it as pressed, polls the key (GetAsyncKeyState) every 50 ms until it is
//   up and reports it as released. A press that comes while a use of the
//   same shortcut is under way (the key's auto-repeat) is not reported.
// - The clipboard is opened on the service thread too, its window being the
//   owner of what is written.
// - Key state, the foreground window, injected keys, the clipboard change
//   counter, the sound and the message box are called from the caller's
//   thread.
//
// Any thread may construct it and call it. Destruction waits for the watcher
// threads: a handler that is reporting must not wait for the thread that
// destroys the object.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/platform.h"
#include "desktop/shortcut_uses.h"
#include "desktop/system.h"

namespace velko::desktop::win32 {

class ServiceWindow;

class Win32System : public Platform {
public:
    Win32System();
    ~Win32System() override;
    Win32System(const Win32System&) = delete;
    Win32System& operator=(const Win32System&) = delete;

    bool key_down(WatchedKey key) override;
    ForegroundWindow foreground_window() override;
    int send_copy_keystrokes() override;
    void release_control() override;

    std::uint32_t clipboard_sequence() override;
    std::expected<std::string, std::string> read_clipboard() override;
    std::expected<void, std::string> write_clipboard(const std::string& text) override;

    // Both reports of a use come on its watcher thread, never on the service
    // thread nor on the caller's.
    void set_shortcut_handler(ShortcutHandler handler) override;
    // A refusal of the system carries the system's own text.
    std::expected<void, std::string> register_shortcut(const ShortcutKey& key) override;
    std::expected<void, std::string> unregister_shortcut(const ShortcutKey& key) override;
    // Ends every report of a shortcut: waits for the uses under way, after
    // which the handler is never called again. Used when the program ends.
    void stop_shortcut_reports() override;
    // Nothing to do: the system gives the hotkeys back when the process ends.
    void release_shortcuts() override {}

    // MessageBeep(MB_ICONASTERISK).
    void play_information_sound() override;
    // A modal MessageBoxW with MB_ICONERROR and no owner; returns once it is
    // closed.
    void show_error_box(const std::string& caption, const std::string& text) override;
    // The box is the system's own: another one is not used.
    void set_error_box(ErrorBox) override {}

    // Whether the service thread and its window are running (when not, the
    // shortcuts are refused and the clipboard is opened without an owner).
    bool has_service_window() const;
    // The id of the service thread (0 when it did not start).
    std::uint32_t service_thread_id() const { return service_thread_id_; }
    // Presses of a shortcut that came while a use of it was under way.
    std::uint64_t repeated_presses() const { return uses_.repeated_presses(); }

private:
    friend class ServiceWindow;

    struct Registration {
        ShortcutKey key;
        int hotkey_id = 0;
        std::uint32_t virtual_key = 0;
    };

    // Runs `task` on the service thread and waits for it; at once when called
    // there. False when the service thread is not running (task not run).
    bool call_on_service(const std::function<void()>& task);
    struct ServiceStart {
        void* window = nullptr;
        std::uint32_t thread_id = 0;
    };
    void service_main(std::promise<ServiceStart>& started);
    // On the service thread: the tasks posted to it, a hotkey message, the end.
    void run_posted_tasks();
    void on_hotkey(int hotkey_id);
    void close_service();

    std::expected<void, std::string> register_on_service(const ShortcutKey& key);
    std::expected<void, std::string> unregister_on_service(const ShortcutKey& key);

    std::expected<std::string, std::string> read_clipboard_here();
    std::expected<void, std::string> write_clipboard_here(const std::string& text);
    // OpenClipboard with the service window as owner: six attempts 5 ms apart.
    std::expected<void, std::string> open_clipboard();

    std::thread service_thread_;
    std::uint32_t service_thread_id_ = 0;
    void* window_ = nullptr;  // HWND of the service window; set before the constructor returns

    std::mutex tasks_mutex_;  // guards tasks_ and accepting_tasks_
    std::deque<std::function<void()>> tasks_;
    bool accepting_tasks_ = false;

    std::mutex shortcuts_mutex_;  // guards registrations_ and next_hotkey_id_
    std::vector<Registration> registrations_;  // service thread writes
    int next_hotkey_id_ = 1;
    ShortcutUses uses_;
};

// The user's roaming application-data folder (FOLDERID_RoamingAppData).
std::expected<std::filesystem::path, std::string> roaming_app_data_dir();

// The system's text for an error code (FormatMessageW), without the line end;
// "system error N" when the system has none.
std::string system_message(std::uint32_t code);

}  // namespace velko::desktop::win32
