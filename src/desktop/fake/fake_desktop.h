// An in-memory desktop for tests: it records what the core asked and can be
// told to fail. Thread-safe; "the UI thread" is whichever thread is marked as
// such (by default the thread that created the framework), or, after
// start_ui_thread(), a thread of its own that keeps serving its queue: then
// every request that waits for the UI thread's answer (queries, window and
// tray operations, run_on_ui) goes through that queue, as on a real desktop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "desktop/framework.h"
#include "desktop/system.h"

namespace velko::desktop::fake {

struct EmittedEvent {
    std::string name;
    std::string payload;
};

class FakeFramework;

class FakeWindow : public WebWindow {
public:
    explicit FakeWindow(FakeFramework& owner) : owner_(owner) {}
    Status set_position(std::int32_t x, std::int32_t y) override;
    Status set_size(std::uint32_t width, std::uint32_t height) override;
    std::expected<double, std::string> scale_factor() override;
    Status show() override;
    Status hide() override;
    Status set_focus() override;
    std::expected<bool, std::string> is_focused() override;
    std::expected<bool, std::string> is_visible() override;

private:
    FakeFramework& owner_;
};

class FakeMenu : public TrayMenu {
public:
    explicit FakeMenu(std::vector<MenuItem> items) : items_(std::move(items)) {}
    std::vector<MenuItem> items() const override { return items_; }

private:
    std::vector<MenuItem> items_;
};

class FakeTrayIcon : public TrayIcon {
public:
    explicit FakeTrayIcon(FakeFramework& owner) : owner_(owner) {}
    Status set_tooltip(const std::string& text) override;
    Status set_menu(std::shared_ptr<TrayMenu> menu) override;

private:
    FakeFramework& owner_;
};

// The recorded state of the fake window and tray.
struct WindowRecord {
    bool exists = true;
    bool visible = false;
    bool focused = false;
    PhysicalRect geometry{0, 0, 520, 440};
    double scale = 1.0;
    int show_count = 0;
    int hide_count = 0;
};

struct TrayRecord {
    bool exists = false;
    TrayIconSpec spec;  // as created; tooltip and menu follow later updates
    std::vector<std::string> tooltips;  // every tooltip set after creation
};

class FakeFramework : public Framework {
public:
    FakeFramework();
    ~FakeFramework() override;

    // --- Framework
    bool on_ui_thread() const override;
    void post_to_ui(std::function<void()> task) override;
    void run_on_ui(std::function<void()> task) override;
    std::shared_ptr<WebWindow> find_window(std::string_view label) override;
    std::expected<PhysicalPoint, std::string> cursor_position() override;
    std::expected<std::optional<MonitorInfo>, std::string> monitor_from_point(PhysicalPoint point) override;
    Status emit_event(std::string_view name, std::string payload_json) override;
    std::expected<std::shared_ptr<TrayMenu>, std::string> create_menu(std::vector<MenuItem> items) override;
    Status create_tray_icon(TrayIconSpec spec) override;
    std::shared_ptr<TrayIcon> find_tray_icon(std::string_view id) override;
    std::expected<std::filesystem::path, std::string> app_data_dir() override;
    void exit(int code) override;
    void write_error_line(std::string_view line) override;

    // --- Test controls and records (all under the one mutex)
    std::mutex mutex;
    std::thread::id ui_thread;
    std::vector<MonitorInfo> monitors{{{0, 0, 1920, 1040}, 1.0}};
    PhysicalPoint cursor{100, 100};
    std::filesystem::path data_dir;
    std::map<std::string, std::string> failures;  // operation name -> error text
    WindowRecord window;
    TrayRecord tray;
    std::vector<EmittedEvent> events;
    std::vector<std::string> error_lines;
    std::optional<int> exit_code;
    std::vector<std::string> calls;  // window operations in order: "position", "size", "show", ...

    void fail(const std::string& operation, const std::string& text);
    std::vector<EmittedEvent> events_named(std::string_view name);
    // Runs the tasks posted to the UI thread so far (call it on the UI thread).
    void run_posted();

    // Starts a UI thread of its own that serves posted tasks until the
    // framework is destroyed. A wait for it that lasts more than
    // UI_ANSWER_LIMIT ends the process with a message naming the UI thread:
    // the program under test would have frozen.
    void start_ui_thread();
    static constexpr std::chrono::seconds UI_ANSWER_LIMIT{5};

private:
    friend class FakeWindow;
    friend class FakeTrayIcon;
    std::optional<std::string> failure(const std::string& operation);  // mutex held
    // A request that waits for the UI thread's answer: checks that no lock
    // of the shared state is held, and with a UI thread of its own, goes
    // there and back.
    void wait_for_ui(const char* what);
    // Runs `task` on the UI thread and waits for it, as wait_for_ui does;
    // at once without a UI thread of its own or when called there. `what`
    // names the request in the messages.
    void through_ui(const char* what, const std::function<void()>& task);
    void ui_loop();
    std::deque<std::function<void()>> posted_;
    std::condition_variable posted_cv_;
    std::thread ui_;
    bool stopping_ = false;
};

class FakeSystem : public System {
public:

    // --- System
    bool key_down(WatchedKey key) override;
    ForegroundWindow foreground_window() override;
    int send_copy_keystrokes() override;
    void release_control() override;
    std::uint32_t clipboard_sequence() override;
    std::expected<std::string, std::string> read_clipboard() override;
    std::expected<void, std::string> write_clipboard(const std::string& text) override;
    void set_shortcut_handler(ShortcutHandler handler) override;
    std::expected<void, std::string> register_shortcut(const ShortcutKey& key) override;
    std::expected<void, std::string> unregister_shortcut(const ShortcutKey& key) override;
    void play_information_sound() override;
    void show_error_box(const std::string& caption, const std::string& text) override;

    // --- Test controls and records
    std::mutex mutex;
    std::set<WatchedKey> keys_down;
    ForegroundWindow foreground{0x1234, 42};
    std::optional<std::string> clipboard = std::string();  // none: holds no text
    std::uint32_t sequence = 1;
    int copy_inserts = 4;  // what send_copy_keystrokes reports
    std::function<void()> on_copy;  // what the target application does on Ctrl+C
    std::optional<std::string> clipboard_failure;  // read and write fail with this text
    std::optional<std::string> write_failure;      // only writes fail with this text
    std::map<std::uint32_t, std::string> refused_shortcuts;  // id -> the service's text
    std::optional<std::string> unregister_failure;             // every unregistration fails
    std::vector<ShortcutKey> registered;
    std::vector<std::string> log;  // "copy", "release-control", "beep", "register <id>", ...
    ShortcutHandler handler;
    int beeps = 0;

    // Replaces the clipboard text as another application would.
    void set_clipboard(std::string text);
    // Reports a use of a registered shortcut as the service would.
    void press(const ShortcutKey& key);

    // --- What each thread last saw of the clipboard, and a hook on every
    // write, for long runs that check the writes as they happen. Nothing is
    // recorded unless `record_clipboard` is set.
    struct ClipboardView {
        std::optional<std::uint32_t> sequence;  // its last clipboard_sequence()
        std::optional<std::string> text;        // its last read_clipboard(), none when that failed
    };
    bool record_clipboard = false;
    std::map<std::thread::id, ClipboardView> clipboard_views;
    // Called by write_clipboard, with `mutex` held and before the text is
    // stored, with the text and what the writing thread last saw. It must not
    // call this object's methods (the mutex is held); its fields are its own.
    std::function<void(const std::string& text, const ClipboardView& seen)> on_write;

    // Called at the start of every clipboard read ("read") and write
    // ("write"), on the calling thread, with `mutex` free.
    std::function<void(std::string_view call)> on_clipboard_call;
    // When set, the clipboard is read and written on this framework's UI
    // thread, as on a desktop whose clipboard belongs to the UI thread. Set
    // it before the calls begin.
    Framework* clipboard_via_ui = nullptr;

private:
    std::expected<std::string, std::string> read_here();
    std::expected<void, std::string> write_here(const std::string& text);
    void clipboard_call(std::string_view call);
};

}  // namespace velko::desktop::fake
