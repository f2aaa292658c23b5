/*
 * Simulates the desktop in memory: window, tray and framework calls read or change fields of one
 * FakeFramework under its mutex, and an operation can be made to fail by name. Calls that need the
 * UI thread first make a round trip through its task queue, then lock the state. FakeSystem keeps
 * keys, clipboard and shortcuts under a mutex of its own and logs many of its actions in order.
 * Its hooks let a caller step in at chosen moments, and its clipboard calls can be routed through
 * the UI thread.
 */
#include "desktop/fake/fake_desktop.h"

#include <cstdio>
#include <cstdlib>
#include <future>

#include "common/locks.h"

namespace velko::desktop::fake {
namespace {

// A request that waits for the UI thread must not be made while a lock of the
// shared state is held (debug builds check it).
void check_no_lock_held(const char* what) {
    if (lock_order::held_count() != 0) {
        std::fprintf(stderr, "%s waits for the UI thread while a lock of the shared state is held\n", what);
        std::abort();
    }
}

}  // namespace

// ------------------------------------------------------------------ window

Status FakeWindow::set_position(std::int32_t x, std::int32_t y) {
    // The round trip must come before the lock: the UI loop takes the same mutex to fetch its next
    // task, so waiting with it held would block both sides.
    owner_.wait_for_ui("set_position");
    std::lock_guard lock(owner_.mutex);
    // Recorded before the failure lookup, so a refused call still shows in `calls` while the
    // geometry stays as it was.
    owner_.calls.push_back("position");
    if (auto f = owner_.failure("position")) return std::unexpected(*f);
    owner_.window.geometry.x = x;
    owner_.window.geometry.y = y;
    return {};
}

Status FakeWindow::set_size(std::uint32_t width, std::uint32_t height) {
    owner_.wait_for_ui("set_size");
    std::lock_guard lock(owner_.mutex);
    owner_.calls.push_back("size");
    if (auto f = owner_.failure("size")) return std::unexpected(*f);
    owner_.window.geometry.width = width;
    owner_.window.geometry.height = height;
    return {};
}

std::expected<double, std::string> FakeWindow::scale_factor() {
    owner_.wait_for_ui("scale_factor");
    std::lock_guard lock(owner_.mutex);
    owner_.calls.push_back("scale");
    if (auto f = owner_.failure("scale")) return std::unexpected(*f);
    // The scale of the monitor the window now lies on.
    const auto& g = owner_.window.geometry;
    // The window's top-left corner decides, and the first match wins. Ranges exclude their far
    // edge: x 0 with width 1920 covers 0 to 1919. The casts keep the sums signed, so a monitor at
    // x -1920 ends at 0.
    for (const auto& m : owner_.monitors)
        if (g.x >= m.work_area.x && g.x < m.work_area.x + static_cast<std::int32_t>(m.work_area.width) &&
            g.y >= m.work_area.y && g.y < m.work_area.y + static_cast<std::int32_t>(m.work_area.height))
            return m.scale_factor;
    // Reached when the corner lies in no listed work area, for instance with an empty monitor
    // list.
    return owner_.window.scale;
}

Status FakeWindow::show() {
    owner_.wait_for_ui("show");
    std::lock_guard lock(owner_.mutex);
    owner_.calls.push_back("show");
    if (auto f = owner_.failure("show")) return std::unexpected(*f);
    owner_.window.visible = true;
    // Counts successful calls, not changes: showing a visible window adds one too.
    ++owner_.window.show_count;
    return {};
}

Status FakeWindow::hide() {
    owner_.wait_for_ui("hide");
    std::lock_guard lock(owner_.mutex);
    owner_.calls.push_back("hide");
    if (auto f = owner_.failure("hide")) return std::unexpected(*f);
    owner_.window.visible = false;
    // Hiding also takes the focus away, whereas show() does not give it back; that needs
    // set_focus().
    owner_.window.focused = false;
    ++owner_.window.hide_count;
    return {};
}

Status FakeWindow::set_focus() {
    owner_.wait_for_ui("set_focus");
    std::lock_guard lock(owner_.mutex);
    owner_.calls.push_back("focus");
    if (auto f = owner_.failure("focus")) return std::unexpected(*f);
    owner_.window.focused = true;
    return {};
}

std::expected<bool, std::string> FakeWindow::is_focused() {
    owner_.wait_for_ui("is_focused");
    std::lock_guard lock(owner_.mutex);
    if (auto f = owner_.failure("is_focused")) return std::unexpected(*f);
    return owner_.window.focused;
}

// Answers straight from the state, with no round trip, no entry in `calls` and no failure lookup.
std::expected<bool, std::string> FakeWindow::is_visible() {
    std::lock_guard lock(owner_.mutex);
    return owner_.window.visible;
}

// ------------------------------------------------------------------ tray

Status FakeTrayIcon::set_tooltip(const std::string& text) {
    owner_.wait_for_ui("set_tooltip");
    std::lock_guard lock(owner_.mutex);
    if (auto f = owner_.failure("tooltip")) return std::unexpected(*f);
    owner_.tray.spec.tooltip = text;
    // The spec holds only the latest text; this list keeps the accepted ones in order, repeats
    // included.
    owner_.tray.tooltips.push_back(text);
    return {};
}

Status FakeTrayIcon::set_menu(std::shared_ptr<TrayMenu> menu) {
    owner_.wait_for_ui("set_menu");
    std::lock_guard lock(owner_.mutex);
    if (auto f = owner_.failure("set_menu")) return std::unexpected(*f);
    owner_.tray.spec.menu = std::move(menu);
    return {};
}

// ------------------------------------------------------------------ framework

FakeFramework::FakeFramework() : ui_thread(std::this_thread::get_id()) {}

// Without a started thread there is nothing to stop, and tasks still queued are dropped unrun.
// Otherwise the loop finishes the queue before join() returns.
FakeFramework::~FakeFramework() {
    if (!ui_.joinable()) return;
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so that the loop cannot miss the wake-up between testing its
        // condition and going to sleep.
        stopping_ = true;
    }
    posted_cv_.notify_all();
    ui_.join();
}

void FakeFramework::start_ui_thread() {
    // Held until `ui_thread` is stored. The new thread needs this mutex before it can take a task,
    // so no task runs on it while the id is still the old one. A second call changes nothing.
    std::unique_lock lock(mutex);
    if (ui_.joinable()) return;
    ui_ = std::thread([this] { ui_loop(); });
    ui_thread = ui_.get_id();
}

void FakeFramework::ui_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex);
            posted_cv_.wait(lock, [this] { return stopping_ || !posted_.empty(); });
            // Stopping alone does not end the loop: tasks already queued run first.
            if (posted_.empty()) return;
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        // Run with the mutex released, since a task may lock the state or post further tasks.
        task();
    }
}

// An empty task is enough: with a live UI thread it completes only after the tasks queued before
// it, so a busy UI thread holds the caller up here.
void FakeFramework::wait_for_ui(const char* what) { through_ui(what, [] {}); }

void FakeFramework::through_ui(const char* what, const std::function<void()>& task) {
    // Checked even when the task will run inline, so the rule is enforced without a UI thread too.
    check_no_lock_held(what);
    bool live = false;
    {
        std::lock_guard lock(mutex);
        live = ui_.joinable();
    }
    // The UI thread would wait for itself if it queued the task, so it runs it directly. Without a
    // live thread, any caller does the same.
    if (!live || on_ui_thread()) return task();
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // `task` can be captured by reference because this frame outlives its run. The promise is
    // shared since std::function needs a copyable callable, and set_value may still be finishing
    // when the waiter wakes.
    post_to_ui([&task, done] {
        task();
        done->set_value();
    });
    if (future.wait_for(UI_ANSWER_LIMIT) != std::future_status::ready) {
        std::fprintf(stderr, "%s: the UI thread did not answer within %lld s\n", what,
                     static_cast<long long>(UI_ANSWER_LIMIT.count()));
        // Returning instead would leave a queued lambda with a dangling reference to `task`.
        std::abort();
    }
}

// Takes no lock itself: the caller must hold the mutex. An entry stays in force after use, so
// fail("size", "denied") makes later set_size calls fail with "denied" as long as it is in the
// map.
std::optional<std::string> FakeFramework::failure(const std::string& operation) {
    const auto it = failures.find(operation);
    if (it == failures.end()) return std::nullopt;
    return it->second;
}

void FakeFramework::fail(const std::string& operation, const std::string& text) {
    std::lock_guard lock(mutex);
    failures[operation] = text;
}

std::vector<EmittedEvent> FakeFramework::events_named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<EmittedEvent> found;
    for (const auto& e : events)
        if (e.name == name) found.push_back(e);
    return found;
}

// Until start_ui_thread() runs, the thread that constructed the framework counts as the UI thread.
bool FakeFramework::on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

// Returns without waiting. If no UI thread was started, the task stays queued until run_posted()
// is called.
void FakeFramework::post_to_ui(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        posted_.push_back(std::move(task));
    }
    posted_cv_.notify_all();
}

void FakeFramework::run_on_ui(std::function<void()> task) { through_ui("run_on_ui", task); }

// Runs queued tasks on the calling thread until none is left, including those that the tasks
// themselves post.
void FakeFramework::run_posted() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex);
            if (posted_.empty()) return;
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        task();
    }
}

std::shared_ptr<WebWindow> FakeFramework::find_window(std::string_view label) {
    std::lock_guard lock(mutex);
    if (label != "moxal" || !window.exists) return nullptr;
    // A new handle over the same state each time, so the framework must outlive it.
    return std::make_shared<FakeWindow>(*this);
}

std::expected<PhysicalPoint, std::string> FakeFramework::cursor_position() {
    wait_for_ui("cursor_position");
    std::lock_guard lock(mutex);
    if (auto f = failure("cursor")) return std::unexpected(*f);
    return cursor;
}

std::expected<std::optional<MonitorInfo>, std::string> FakeFramework::monitor_from_point(PhysicalPoint p) {
    wait_for_ui("monitor_from_point");
    std::lock_guard lock(mutex);
    if (auto f = failure("monitor")) return std::unexpected(*f);
    for (const auto& m : monitors) {
        // The whole monitor is taken as its work area plus nothing: tests
        // describe monitors by their work areas.
        const auto& a = m.work_area;
        // The far edge is excluded, so with two areas side by side, 0 to 1920 and 1920 to 3840, x
        // 1920 belongs to the second only.
        if (p.x >= a.x && p.x < a.x + static_cast<double>(a.width) && p.y >= a.y &&
            p.y < a.y + static_cast<double>(a.height))
            return m;
    }
    // A point outside the listed monitors is a success without a value, not an error.
    return std::optional<MonitorInfo>();
}

Status FakeFramework::emit_event(std::string_view name, std::string payload_json) {
    // No round trip here, so events can be emitted while the UI thread is busy. A failed emit
    // leaves no event behind.
    std::lock_guard lock(mutex);
    if (auto f = failure("emit")) return std::unexpected(*f);
    events.push_back({std::string(name), std::move(payload_json)});
    return {};
}

std::expected<std::shared_ptr<TrayMenu>, std::string> FakeFramework::create_menu(std::vector<MenuItem> items) {
    wait_for_ui("create_menu");
    std::lock_guard lock(mutex);
    if (auto f = failure("menu")) return std::unexpected(*f);
    return std::make_shared<FakeMenu>(std::move(items));
}

Status FakeFramework::create_tray_icon(TrayIconSpec spec) {
    wait_for_ui("create_tray_icon");
    std::lock_guard lock(mutex);
    if (auto f = failure("tray")) return std::unexpected(*f);
    tray.exists = true;
    // Creating again replaces the whole spec, id included, so find_tray_icon() then knows only the
    // new id.
    tray.spec = std::move(spec);
    return {};
}

std::shared_ptr<TrayIcon> FakeFramework::find_tray_icon(std::string_view id) {
    std::lock_guard lock(mutex);
    if (!tray.exists || id != tray.spec.id) return nullptr;
    return std::make_shared<FakeTrayIcon>(*this);
}

std::expected<std::filesystem::path, std::string> FakeFramework::app_data_dir() {
    std::lock_guard lock(mutex);
    if (auto f = failure("app_data_dir")) return std::unexpected(*f);
    return data_dir;
}

void FakeFramework::exit(int code) {
    std::lock_guard lock(mutex);
    // Only records the code; the process goes on and control returns to the caller.
    exit_code = code;
}

void FakeFramework::write_error_line(std::string_view line) {
    std::lock_guard lock(mutex);
    error_lines.emplace_back(line);
}

// ------------------------------------------------------------------ system

bool FakeSystem::key_down(WatchedKey key) {
    std::lock_guard lock(mutex);
    return keys_down.contains(key);
}

ForegroundWindow FakeSystem::foreground_window() {
    std::lock_guard lock(mutex);
    return foreground;
}

int FakeSystem::send_copy_keystrokes() {
    std::function<void()> copy;
    int inserted;
    {
        std::lock_guard lock(mutex);
        log.push_back("copy");
        copy = on_copy;
        inserted = copy_inserts;
    }
    // Called with the mutex released, so the hook can use set_clipboard(), which locks it. With
    // any other count, say 2, the hook is skipped, yet "copy" is logged and 2 is returned.
    if (copy && inserted == 4) copy();
    return inserted;
}

void FakeSystem::release_control() {
    std::lock_guard lock(mutex);
    log.push_back("release-control");
}

std::uint32_t FakeSystem::clipboard_sequence() {
    std::lock_guard lock(mutex);
    // Noted per thread, so that on_write can later be told what the writing thread had last seen.
    if (record_clipboard) clipboard_views[std::this_thread::get_id()].sequence = sequence;
    return sequence;
}

void FakeSystem::clipboard_call(std::string_view call) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(mutex);
        hook = on_clipboard_call;
    }
    // Runs before the clipboard is touched and outside the mutex, so a hook may change the text
    // that the read then returns.
    if (hook) hook(call);
}

std::expected<std::string, std::string> FakeSystem::read_clipboard() {
    clipboard_call("read");
    if (!clipboard_via_ui) return read_here();
    std::expected<std::string, std::string> result;
    // Capturing `result` by reference relies on run_on_ui() returning only after the task has run.
    // The view is then filed under the thread that ran the task.
    clipboard_via_ui->run_on_ui([&] { result = read_here(); });
    return result;
}

std::expected<void, std::string> FakeSystem::write_clipboard(const std::string& text) {
    clipboard_call("write");
    if (!clipboard_via_ui) return write_here(text);
    std::expected<void, std::string> result;
    clipboard_via_ui->run_on_ui([&] { result = write_here(text); });
    return result;
}

std::expected<std::string, std::string> FakeSystem::read_here() {
    std::lock_guard lock(mutex);
    const bool readable = !clipboard_failure && clipboard;
    // A failed or empty read clears the remembered text, so no stale text from an earlier read is
    // left in the view.
    if (record_clipboard)
        clipboard_views[std::this_thread::get_id()].text = readable ? clipboard : std::optional<std::string>();
    if (clipboard_failure) return std::unexpected(*clipboard_failure);
    if (!clipboard) return std::unexpected(std::string("the clipboard holds no text"));
    return *clipboard;
}

std::expected<void, std::string> FakeSystem::write_here(const std::string& text) {
    std::lock_guard lock(mutex);
    if (clipboard_failure) return std::unexpected(*clipboard_failure);
    if (write_failure) return std::unexpected(*write_failure);
    // Called before the new text is stored and, unlike the other hooks, with the mutex held: it
    // must not call back into methods that lock it.
    if (on_write) {
        const auto seen = clipboard_views.find(std::this_thread::get_id());
        on_write(text, seen == clipboard_views.end() ? ClipboardView{} : seen->second);
    }
    clipboard = text;
    // Moves only on success, so a refused write leaves both text and number unchanged.
    ++sequence;
    log.push_back("write-clipboard");
    return {};
}

// Changes the clipboard from outside: the sequence moves on, but there is no log entry, no
// on_write call and no failure check.
void FakeSystem::set_clipboard(std::string text) {
    std::lock_guard lock(mutex);
    clipboard = std::move(text);
    ++sequence;
}

void FakeSystem::set_shortcut_handler(ShortcutHandler h) {
    std::lock_guard lock(mutex);
    handler = std::move(h);
}

std::expected<void, std::string> FakeSystem::register_shortcut(const ShortcutKey& key) {
    std::lock_guard lock(mutex);
    // Logged before the refusal check, so the log shows attempts while `registered` holds only
    // accepted keys. Registering a key twice stores it twice.
    log.push_back("register " + std::to_string(key.id));
    if (const auto it = refused_shortcuts.find(key.id); it != refused_shortcuts.end())
        return std::unexpected(it->second);
    registered.push_back(key);
    return {};
}

std::expected<void, std::string> FakeSystem::unregister_shortcut(const ShortcutKey& key) {
    std::lock_guard lock(mutex);
    log.push_back("unregister " + std::to_string(key.id));
    if (unregister_failure) return std::unexpected(*unregister_failure);
    // Removes all equal entries at once. When unregister_failure is set this is not reached and
    // the key stays registered.
    std::erase(registered, key);
    return {};
}

void FakeSystem::play_information_sound() {
    std::lock_guard lock(mutex);
    ++beeps;
    log.push_back("beep");
}

void FakeSystem::show_error_box(const std::string& caption, const std::string& text) {
    std::lock_guard lock(mutex);
    log.push_back("box " + caption + ": " + text);
}

void FakeSystem::press(const ShortcutKey& key) {
    ShortcutHandler h;
    {
        std::lock_guard lock(mutex);
        // Copied so that it runs without the mutex and may itself register or unregister
        // shortcuts. Whether `key` is registered is not checked.
        h = handler;
    }
    if (!h) return;
    h(key, ShortcutState::Pressed);
    h(key, ShortcutState::Released);
}

}  // namespace velko::desktop::fake
