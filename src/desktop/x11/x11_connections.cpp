/*
 * Answers keyboard and window questions, and injects keystrokes, over two private X connections:
 * an Xlib one for key state, key codes and XTest, and an xcb one for window properties and process
 * ids. Each class opens its connection on first use. A query or injection method takes the
 * object's mutex, calls open_locked() for a usable connection, and turns a null into a zero, false
 * or empty result. The _locked helpers count on that mutex being held and must not lock it again,
 * since std::mutex is not recursive. The free functions do no locking; that is up to whoever owns
 * the connection.
 */
#include "desktop/x11/x11_connections.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <unistd.h>
#include <string>
#include <string_view>

// X headers last: they define macros (None, Status, Bool, ...).
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

namespace velko::desktop::x11 {
namespace {

// A null name makes XOpenDisplay and xcb_connect fall back on the DISPLAY variable. The pointer is
// borrowed from `name`, so the string must outlive its use.
const char* name_or_default(const std::string& name) { return name.empty() ? nullptr : name.c_str(); }

// The server's key map holds 256 keys in 32 bytes, one bit each, lowest bit first: key code 37 is
// bit 5 of byte 4. The range check comes first, so a larger code never reads past the array.
bool key_bit(const char (&keys)[32], unsigned keycode) {
    return keycode < 256 && (static_cast<unsigned char>(keys[keycode / 8]) >> (keycode % 8)) & 1U;
}

}  // namespace

std::string display_name(_XDisplay* display) {
    if (!display) return {};
    const char* name = XDisplayString(display);
    return name ? std::string(name) : std::string();
}

bool set_detectable_auto_repeat(_XDisplay* display) {
    if (!display) return false;
    int supported = 0;
    // The call returns the state now in force, while `supported` tells whether the server can do
    // it at all; it took only when both are true.
    return XkbSetDetectableAutoRepeat(display, True, &supported) && supported;
}

// ---------------------------------------------------------------- keyboard

KeyboardConnection::KeyboardConnection(std::string display_name) : name_(std::move(display_name)) {}

// Takes no lock: no other thread may still be inside a method by now.
KeyboardConnection::~KeyboardConnection() {
    if (display_) XCloseDisplay(display_);
}

// Needs mutex_ held. A failed open leaves display_ null, so the next call tries again; once open,
// the same connection is kept until destruction.
_XDisplay* KeyboardConnection::open_locked() {
    if (!display_) {
        display_ = XOpenDisplay(name_or_default(name_));
        if (!display_) return nullptr;
    }
    // Nothing is selected on this connection, but the server still tells
    // every client about keyboard mapping changes: take them in so that key
    // codes stay current and the queue does not grow.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        // Xlib answers XKeysymToKeycode from a cached table; without this refresh, lookups would
        // go on using the layout from before the change.
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
    return display_;
}

// Asks the server once and remembers the answer in xtest_, which stays valid because display_ is
// never replaced once open. Needs mutex_ held.
bool KeyboardConnection::xtest_locked(_XDisplay* display) {
    if (xtest_ < 0) {
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        xtest_ = XTestQueryExtension(display, &event_base, &error_base, &major, &minor) ? 1 : 0;
    }
    return xtest_ == 1;
}

std::uint32_t KeyboardConnection::root_window() {
    std::lock_guard lock(mutex_);
    Display* display = open_locked();
    return display ? static_cast<std::uint32_t>(DefaultRootWindow(display)) : 0;
}

std::uint8_t KeyboardConnection::keycode_for(unsigned long keysym) {
    std::lock_guard lock(mutex_);
    Display* display = open_locked();
    // Keysym 0 is NoSymbol, which also marks empty places in the keyboard map, so it is turned
    // away before the lookup. The 0 that keysym_for_code() gives for an unknown name thus ends as
    // "no key" here.
    if (!display || keysym == 0) return 0;
    return XKeysymToKeycode(display, keysym);
}

std::uint16_t KeyboardConnection::num_lock_mask() {
    std::lock_guard lock(mutex_);
    Display* display = open_locked();
    if (!display) return 0;
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    // Unused places in the modifier map hold 0, so searching for key code 0 would match one of
    // them and report a wrong modifier.
    if (num_lock == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return 0;
    std::uint16_t mask = 0;
    // Eight modifiers (Shift, Lock, Control, Mod1 .. Mod5), each with up to
    // max_keypermod key codes.
    for (int modifier = 0; modifier < 8 && mask == 0; ++modifier)
        for (int i = 0; i < map->max_keypermod; ++i)
            if (map->modifiermap[modifier * map->max_keypermod + i] == num_lock) {
                // The row number is the bit number: with max_keypermod 4, a match at entries 16 to
                // 19 is row 4 (Mod2), giving 1 << 4 = 0x10. A mask other than 0 also ends the
                // outer loop.
                mask = static_cast<std::uint16_t>(1U << modifier);
                break;
            }
    XFreeModifiermap(map);
    return mask;
}

bool KeyboardConnection::any_down(std::span<const unsigned long> keysyms) {
    std::lock_guard lock(mutex_);
    Display* display = open_locked();
    if (!display) return false;
    char keys[32] = {};
    // One snapshot serves the whole loop, so the keysyms are all judged at the same moment.
    XQueryKeymap(display, keys);
    for (const unsigned long keysym : keysyms) {
        const KeyCode code = XKeysymToKeycode(display, keysym);
        // A keysym that no key carries has code 0 and counts as not down.
        if (code != 0 && key_bit(keys, code)) return true;
    }
    return false;
}

bool KeyboardConnection::keycode_down(std::uint8_t keycode) {
    std::lock_guard lock(mutex_);
    Display* display = open_locked();
    if (!display || keycode == 0) return false;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    return key_bit(keys, keycode);
}

// Looks up both key codes before injecting anything, so a missing key sends nothing rather than
// half a shortcut. A result of 1 to 3 means Control_L was sent down but not up again;
// release_control() sends that release.
int KeyboardConnection::send_copy_keystrokes() {
    std::lock_guard lock(mutex_);
    Display* display = open_locked();
    if (!display || !xtest_locked(display)) return 0;
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode c = XKeysymToKeycode(display, XK_c);
    if (control == 0 || c == 0) return 0;
    struct Stroke {
        KeyCode code;
        Bool down;
    };
    // C goes down and up inside Control's press, so that the program sees it with Control held.
    const Stroke strokes[] = {{control, True}, {c, True}, {c, False}, {control, False}};
    int sent = 0;
    for (const Stroke& stroke : strokes) {
        // The last argument is a delay in milliseconds; CurrentTime is 0, so the event goes
        // without one.
        if (!XTestFakeKeyEvent(display, stroke.code, stroke.down, CurrentTime)) break;
        ++sent;
    }
    // Waits until the server has processed the strokes, so they are not still sitting in Xlib's
    // buffer when the count is returned.
    XSync(display, False);
    return sent;
}

void KeyboardConnection::release_control() {
    std::lock_guard lock(mutex_);
    Display* display = open_locked();
    if (!display || !xtest_locked(display)) return;
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    if (control == 0) return;
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
}

void KeyboardConnection::bell() {
    std::lock_guard lock(mutex_);
    Display* display = open_locked();
    if (!display) return;
    XBell(display, 0);
    // Bell requests wait in Xlib's output buffer until something sends them. A flush does that
    // without the round trip of XSync.
    XFlush(display);
}

// ---------------------------------------------------------------- windows

WindowQuery::WindowQuery(std::string display_name) : name_(std::move(display_name)) {}

WindowQuery::~WindowQuery() {
    if (connection_) xcb_disconnect(connection_);
}

std::uint32_t intern(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (!reply) return 0;
    const std::uint32_t atom = reply->atom;
    std::free(reply);
    return atom;
}

namespace {

// Reads the first 32-bit item of a property of `type`; false when the window
// or the property is missing.
bool read_card32(xcb_connection_t* connection, std::uint32_t window, std::uint32_t property, std::uint32_t type,
                 std::uint32_t& value) {
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, type, 0, 1), &error);
    // A window that is gone comes back as an error here, with a null reply; the error is ours to
    // free, and freeing null does nothing.
    std::free(error);
    if (!reply) return false;
    // A missing property answers with type None, and one of another type with its own type and no
    // data; both fail here. `value` is written only when this test passes.
    const bool found = reply->type == type && reply->format == 32 && xcb_get_property_value_length(reply) >= 4;
    if (found) std::memcpy(&value, xcb_get_property_value(reply), sizeof value);
    std::free(reply);
    return found;
}

}  // namespace

std::uint32_t client_process(xcb_connection_t* connection, std::uint32_t window) {
    if (!connection || window == 0) return 0;
    // A request of an extension the server lacks would close the connection.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_res_id);
    if (!extension || !extension->present) return 0;
    const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    xcb_generic_error_t* error = nullptr;
    xcb_res_query_client_ids_reply_t* reply =
        xcb_res_query_client_ids_reply(connection, xcb_res_query_client_ids(connection, 1, &spec), &error);
    std::free(error);
    if (!reply) return 0;  // no such window, or no X-Resource extension
    std::uint32_t pid = 0;
    for (xcb_res_client_id_value_iterator_t ids = xcb_res_query_client_ids_ids_iterator(reply); ids.rem > 0;
         xcb_res_client_id_value_next(&ids)) {
        // `length` counts bytes, so 4 is one 32-bit pid. Entries of another kind are passed over.
        if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && ids.data->length >= 4) {
            pid = *xcb_res_client_id_value_value(ids.data);
            break;
        }
    }
    std::free(reply);
    return pid;
}

// Needs mutex_ held. An xcb connection never recovers from an error, so a broken one is dropped
// and opened anew. The root and the atoms are then fetched again, since their ids belong to the
// server that gave them.
xcb_connection_t* WindowQuery::open_locked() {
    if (connection_ && xcb_connection_has_error(connection_)) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
    }
    if (connection_) return connection_;
    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(name_or_default(name_), &screen_number);
    // xcb_connect does not return null on failure but a connection in an error state, which still
    // has to be disconnected.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Steps to the default screen: screen_number 1 moves on once from screen 0.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    root_ = screens.data->root;
    active_atom_ = intern(connection, "_NET_ACTIVE_WINDOW");
    pid_atom_ = intern(connection, "_NET_WM_PID");
    machine_atom_ = intern(connection, "WM_CLIENT_MACHINE");
    // Stored only after the root is known. An atom that could not be had stays 0, which the
    // methods using it check for.
    connection_ = connection;
    return connection_;
}

WindowQuery::Class WindowQuery::window_class(std::uint64_t window) {
    std::lock_guard lock(mutex_);
    Class names;
    xcb_connection_t* connection = open_locked();
    // X window ids have 32 bits; casting a larger number would silently ask about some other
    // window.
    if (!connection || window == 0 || window > UINT32_MAX) return names;
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, static_cast<std::uint32_t>(window), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
        &error);
    std::free(error);
    if (!reply) return names;
    if (reply->type == XCB_ATOM_STRING && reply->format == 8) {
        // Two strings, each ended by a NUL.
        const std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                                static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        // For "xterm\0XTerm\0", `end` is 5 and class_end 11, so the class is the 5 characters from
        // 6 on. Without a second NUL the class runs to the end; without a first one, everything is
        // the instance.
        const std::size_t end = value.find('\0');
        names.instance = value.substr(0, end);
        if (end != std::string::npos) {
            const std::size_t class_end = value.find('\0', end + 1);
            names.class_name = value.substr(end + 1, class_end == std::string::npos ? std::string::npos : class_end - end - 1);
        }
    }
    std::free(reply);
    return names;
}

std::uint32_t WindowQuery::process_of(std::uint64_t window) {
    std::lock_guard lock(mutex_);
    xcb_connection_t* connection = open_locked();
    if (!connection || window == 0 || window > UINT32_MAX) return 0;
    const auto id = static_cast<std::uint32_t>(window);
    if (const std::uint32_t pid = client_process(connection, id)) return pid;
    // A pid the window states itself names a process of the machine it
    // says it runs on: of use only when that is this one.
    std::uint32_t pid = 0;
    if (pid_atom_ == 0 || machine_atom_ == 0 || !read_card32(connection, id, pid_atom_, XCB_ATOM_CARDINAL, pid))
        return 0;
    // The last byte is kept out of gethostname's reach and stays 0, so even a cut-off name is
    // terminated.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return 0;
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, id, machine_atom_, XCB_ATOM_STRING, 0, 64), &error);
    std::free(error);
    if (!reply) return 0;
    std::string_view machine;
    if (reply->type == XCB_ATOM_STRING && reply->format == 8)
        machine = std::string_view(static_cast<const char*>(xcb_get_property_value(reply)),
                                   static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    // Some clients count the closing NUL as part of the property; left in, it would make the
    // comparison with `host` fail.
    if (machine.ends_with('\0')) machine.remove_suffix(1);
    // `machine` points into the reply, so the comparison has to come before the free.
    const bool here = !machine.empty() && machine == host;
    std::free(reply);
    return here ? pid : 0;
}

WindowQuery::Active WindowQuery::active_window() {
    std::lock_guard lock(mutex_);
    Active active;
    xcb_connection_t* connection = open_locked();
    if (!connection || active_atom_ == 0) return active;
    std::uint32_t window = 0;
    if (!read_card32(connection, root_, active_atom_, XCB_ATOM_WINDOW, window) || window == 0) return active;
    active.window = window;
    std::uint32_t pid = 0;
    // The window may vanish between the two requests; it is then still returned, with process 0.
    if (pid_atom_ != 0 && read_card32(connection, window, pid_atom_, XCB_ATOM_CARDINAL, pid)) active.process = pid;
    return active;
}

}  // namespace velko::desktop::x11
