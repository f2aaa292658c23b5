// Private connections to the X server, apart from Qt's: keyboard queries and
// injected input, the active window.
//
// Qt reads its own connection on a thread of its own and owns its event
// queue; these connections are ours alone, so they can be used from any
// thread without disturbing Qt. None of the X headers leak out of here.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

struct _XDisplay;
struct xcb_connection_t;

namespace velko::desktop::x11 {

// The name `display` was opened with (":0"); empty for none.
std::string display_name(_XDisplay* display);

// The atom named `name`, made if new; 0 (None) when the request fails.
std::uint32_t intern(xcb_connection_t* connection, const char* name);

// The process of the X client that made `window`, as the X server tells it
// (the X-Resource extension; it knows the processes of local clients only);
// 0 when it tells none.
std::uint32_t client_process(xcb_connection_t* connection, std::uint32_t window);

// Asks the server to send no release events for auto-repeated keys to the
// client of `display` (XKB detectable auto-repeat). Returns whether it took.
bool set_detectable_auto_repeat(_XDisplay* display);

// An Xlib connection for keyboard queries and injected input. Every call may
// come from any thread; calls are serialised by a mutex. The connection is
// opened at the first call and again after a failed attempt.
class KeyboardConnection {
public:
    explicit KeyboardConnection(std::string display_name);
    ~KeyboardConnection();
    KeyboardConnection(const KeyboardConnection&) = delete;
    KeyboardConnection& operator=(const KeyboardConnection&) = delete;

    // The default screen's root window; 0 without a connection.
    std::uint32_t root_window();
    // The first key code carrying `keysym`; 0 when no key does.
    std::uint8_t keycode_for(unsigned long keysym);
    // The modifier bit NumLock sets (Mod2Mask on most keyboards); 0 when
    // NumLock is no modifier.
    std::uint16_t num_lock_mask();
    // Whether a key carrying one of `keysyms` is down now.
    bool any_down(std::span<const unsigned long> keysyms);
    // Whether the key `keycode` is down now; false without a connection.
    bool keycode_down(std::uint8_t keycode);

    // Injects Control_L down, C down, C up, Control_L up through XTest, and
    // returns how many of the four were sent (0 without the extension).
    int send_copy_keystrokes();
    // Injects Control_L up.
    void release_control();
    // Rings the bell at the base volume (nothing when there is none).
    void bell();

private:
    _XDisplay* open_locked();
    bool xtest_locked(_XDisplay* display);

    std::mutex mutex_;
    std::string name_;
    _XDisplay* display_ = nullptr;
    int xtest_ = -1;  // -1 not asked yet, 0 missing, 1 present
};

// The active window (_NET_ACTIVE_WINDOW of the root), its process
// (_NET_WM_PID) and its WM_CLASS through an xcb connection of its own, where a
// request about a window that is gone fails by itself instead of reaching an
// error handler.
class WindowQuery {
public:
    explicit WindowQuery(std::string display_name);
    ~WindowQuery();
    WindowQuery(const WindowQuery&) = delete;
    WindowQuery& operator=(const WindowQuery&) = delete;

    struct Active {
        std::uint64_t window = 0;
        std::uint32_t process = 0;
    };
    Active active_window();

    // The two names of WM_CLASS; empty when the window has none.
    struct Class {
        std::string instance;
        std::string class_name;
    };
    Class window_class(std::uint64_t window);

    // The process that made `window`: the X server's word (client_process);
    // where the server tells none, the window's _NET_WM_PID when its
    // WM_CLIENT_MACHINE names this machine. 0 when unknown.
    std::uint32_t process_of(std::uint64_t window);

private:
    xcb_connection_t* open_locked();

    std::mutex mutex_;
    std::string name_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t active_atom_ = 0;
    std::uint32_t pid_atom_ = 0;
    std::uint32_t machine_atom_ = 0;
};

}  // namespace velko::desktop::x11
