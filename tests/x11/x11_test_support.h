// What the X11 tests run on: their own Xvfb, child programs ended by process
// id, a UI-thread-only Framework, and a raw X client playing "another program".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "desktop/framework.h"

struct _XDisplay;
union _XEvent;

namespace velko::testing::x11 {

using namespace std::chrono_literals;

// Core modifier masks, as the X protocol numbers them.
inline constexpr unsigned SHIFT_MASK = 1U << 0;
inline constexpr unsigned LOCK_MASK = 1U << 1;
inline constexpr unsigned CONTROL_MASK = 1U << 2;
inline constexpr unsigned MOD1_MASK = 1U << 3;  // Alt
inline constexpr unsigned MOD2_MASK = 1U << 4;  // NumLock on most keymaps
inline constexpr unsigned MOD4_MASK = 1U << 6;  // Super

// Keeps the Qt event loop turning until `done` holds or `limit` passes;
// returns the last value of `done`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms);

// An Xvfb on a display number it picks itself (-displayfd), ended by pid,
// with `options` added to its command line.
class XvfbServer {
public:
    explicit XvfbServer(const std::vector<std::string>& options = {});
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& display() const { return display_; }  // ":N"
    const std::string& error() const { return error_; }
    void stop();

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

// A child program; its standard input is fed `input` then closed, its
// standard output collected. Ended by its pid when still running at the end.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& input = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits (turning the Qt event loop) for the program to end; false on
    // time-out.
    bool wait(std::chrono::milliseconds limit = 10000ms);
    bool running();
    int exit_code() const { return exit_code_; }
    const std::string& output() const { return output_; }
    void stop();

private:
    void drain_output();
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int exit_code_ = -1;
    std::string output_;
};

struct RunResult {
    bool finished = false;
    int exit_code = -1;
    std::string output;
};
// Runs a program to its end, turning the Qt event loop meanwhile (so the
// test's own clipboard can answer it).
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              std::chrono::milliseconds limit = 10000ms);

// The UI thread is the Qt application's thread; run_on_ui waits on a
// blocking queued call from other threads, or, once stop_answering() was
// called, returns at once without running the task, as when the
// application closes. The rest is not needed here.
class TestFramework : public desktop::Framework {
public:
    void stop_answering() { answering_ = false; }

    bool on_ui_thread() const override;
    void post_to_ui(std::function<void()> task) override;
    void run_on_ui(std::function<void()> task) override;

    std::shared_ptr<desktop::WebWindow> find_window(std::string_view) override { return nullptr; }
    std::expected<desktop::PhysicalPoint, std::string> cursor_position() override;
    std::expected<std::optional<desktop::MonitorInfo>, std::string> monitor_from_point(
        desktop::PhysicalPoint) override;
    desktop::Status emit_event(std::string_view, std::string) override;
    std::expected<std::shared_ptr<desktop::TrayMenu>, std::string> create_menu(
        std::vector<desktop::MenuItem>) override;
    desktop::Status create_tray_icon(desktop::TrayIconSpec) override;
    std::shared_ptr<desktop::TrayIcon> find_tray_icon(std::string_view) override { return nullptr; }
    std::expected<std::filesystem::path, std::string> app_data_dir() override;
    void exit(int) override {}
    void write_error_line(std::string_view line) override;

private:
    std::atomic<bool> answering_{true};
};

struct KeyEventRecord {
    bool press = false;
    std::string keysym;  // "Control_L", "c", ...
    unsigned state = 0;   // modifier mask before the event

    bool operator==(const KeyEventRecord&) const = default;
};

inline void PrintTo(const KeyEventRecord& event, std::ostream* out) {
    *out << (event.press ? "press " : "release ") << event.keysym << " (state " << event.state << ")";
}

// An X client of its own, standing for another program on the desktop.
class RawClient {
public:
    explicit RawClient(const std::string& display);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return display_ != nullptr; }
    std::uint32_t root() const;
    unsigned keycode(const char* keysym_name) const;
    // The modifier bit NumLock sets; 0 when none.
    unsigned num_lock_mask() const;
    // The modifier state the server holds now (locks included).
    unsigned modifier_state() const;

    // Presses or releases the key carrying `keysym_name` through XTest.
    bool fake_key(const char* keysym_name, bool down);
    // Grabs a key on the root window; false when the server refuses it.
    bool grab_key(const char* keysym_name, unsigned modifiers);
    void ungrab_key(const char* keysym_name, unsigned modifiers);

    // A 200 x 100 top-level window, asked to be mapped, with _NET_WM_PID
    // when `pid` is given, listening to its key events when `record_keys`.
    std::uint32_t create_window(std::optional<std::uint32_t> pid, bool record_keys);
    // Mapped and viewable (under a window manager, once it framed the window).
    bool viewable(std::uint32_t window) const;
    // Sets WM_CLASS: the instance name, then the class name.
    void set_class(std::uint32_t window, const std::string& instance, const std::string& class_name);
    // Sets WM_CLIENT_MACHINE, the machine the window says it runs on.
    void set_client_machine(std::uint32_t window, const std::string& machine);
    // An unmapped window inside `parent`, as a program's inner window.
    std::uint32_t create_child(std::uint32_t parent);
    void map(std::uint32_t window);
    void destroy_window(std::uint32_t window);
    void focus(std::uint32_t window);
    std::uint32_t input_focus() const;
    // The next `count` key events of the client's windows, or fewer on time-out.
    std::vector<KeyEventRecord> key_events(std::size_t count, std::chrono::milliseconds limit);

    void set_active_window_property(std::uint32_t window);
    void delete_active_window_property();
    bool window_manager_running() const;

    // Makes CLIPBOARD owner-less, as when its owner quits.
    void clear_clipboard_owner();
    std::uint32_t clipboard_owner() const;

    // Takes CLIPBOARD with a window of its own, offering `text` as
    // UTF8_STRING only (TARGETS says so). Requests are handled one at a
    // time, as the test says: the next one answered, or held unanswered,
    // then refused.
    bool own_clipboard(const std::string& text);
    // Claims CLIPBOARD again with the window that owns it, now offering
    // `text` (GTK copies so).
    bool claim_clipboard_again(const std::string& text);
    // Takes PRIMARY with `window` (a selection made in it), offering `text`
    // as own_clipboard does; its requests are handled by the same calls.
    bool own_primary(std::uint32_t window, const std::string& text);
    bool serve_clipboard_request(std::chrono::milliseconds limit);
    bool hold_clipboard_request(std::chrono::milliseconds limit);
    void refuse_held_request();
    // Answers the next request as a busy program sends a long text: in
    // `steps` INCR steps, each `interval` after the requestor took the one
    // before. True once the requestor took the last (empty) step; a
    // requestor that takes no step for `limit` is given up.
    bool serve_clipboard_request_in_steps(std::size_t steps, std::chrono::milliseconds interval,
                                          std::chrono::milliseconds limit);
    // Serves every request for the clipboard it owns until `stop` is asked,
    // each as a program sending a text in INCR steps: step `i` of a transfer
    // is `step(i)` (an empty one is the last), written `pause(i)` after the
    // requestor took the step before. Transfers go on side by side; one whose
    // requestor window is gone ends there. Returns how many transfers the
    // requestor took to their last step.
    std::size_t serve_clipboard_requests_in_steps(std::stop_token stop,
                                                  const std::function<std::string(std::size_t)>& step,
                                                  const std::function<std::chrono::milliseconds(std::size_t)>& pause);
    // Serves the clipboard it owns as xclip does, until `stop` is asked: one
    // request at a time, its text in `steps` INCR steps and an empty last
    // one; a request that comes during a transfer is dropped. For transfer
    // `t` (from 0), the answer is written `pause(t, 0)` after the request
    // came, step `i` (from 1) `pause(t, i)` after the requestor took the one
    // before. A write to a requestor that is gone ends the serving, as it
    // ends xclip; a requestor that never takes the next step leaves it in
    // that transfer. Returns how many transfers the requestors took to their
    // last step.
    std::size_t serve_clipboard_requests_one_at_a_time(
        std::stop_token stop, std::size_t steps,
        const std::function<std::chrono::milliseconds(std::size_t, std::size_t)>& pause);

    // Asks for XKB bell notifications, then waits for one.
    bool watch_bell();
    bool wait_bell(std::chrono::milliseconds limit);

private:
    struct Request {
        std::uint32_t requestor = 0, selection = 0, target = 0, property = 0;
        unsigned long time = 0;
    };
    std::optional<Request> next_clipboard_request(std::chrono::milliseconds limit);
    static Request request_of(const ::_XEvent& event);
    // Whether the requests sent so far reached a requestor that is still
    // there (X errors trapped by the caller).
    bool delivered();
    // Hands each event already queued to `on_event`; true when there was one.
    bool take_queued(const std::function<void(const ::_XEvent&)>& on_event);
    // Tells the requestor the answer is in `property` (None: refused).
    void notify(const Request& request, std::uint32_t property);
    // Announces a text of `size` bytes sent in INCR steps.
    void start_steps(const Request& request, long size);
    void answer(const Request& request, bool with_text);

    ::_XDisplay* display_ = nullptr;
    int xkb_event_base_ = -1;
    std::uint32_t clipboard_window_ = 0;  // the owner of the selection it offers
    std::string clipboard_text_;
    std::optional<Request> held_;
};

}  // namespace velko::testing::x11
