// The platform on X11: the system functions and the calls the Qt layer makes
// to the X server.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include <algorithm>

#include <xcb/xcb.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QDir>
#include <QGuiApplication>

#include "desktop/platform.h"
#include "desktop/x11/x11_connections.h"
#include "desktop/x11/x11_system.h"

namespace velko::desktop {

std::unique_ptr<Platform> make_platform(Framework& framework) { return std::make_unique<x11::X11System>(framework); }

// The program runs on X11 (XWayland included): Qt's xcb plugin is chosen
// unless another one is, and the display is tried on a connection of its own.
std::expected<void, std::string> check_display() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || !*platform) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        platform = "xcb";
    }
    if (std::strncmp(platform, "xcb", 3) != 0) return {};
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (!failed) return {};
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::unexpected(std::string("cannot open the X display: DISPLAY is not set"));
    return std::unexpected("cannot open the X display " + std::string(display));
}

namespace {

// Qt's X connection; null off X11.
xcb_connection_t* qt_connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

}  // namespace

void sync_with_display() {
    xcb_connection_t* connection = qt_connection();
    if (!connection) return;
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

// The server's focus, then up its window tree. Errors are taken here (a
// window may go away meanwhile) so that none reaches Qt's event queue.
bool has_input_focus(std::uint64_t native_window) {
    xcb_connection_t* connection = qt_connection();
    if (!connection || native_window == 0) return false;
    xcb_generic_error_t* error = nullptr;
    xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), &error);
    std::free(error);
    if (!focus) return false;
    xcb_window_t window = focus->focus;
    std::free(focus);
    // None and PointerRoot name no window; the walk ends at the root.
    while (window != XCB_NONE && window != XCB_INPUT_FOCUS_POINTER_ROOT) {
        if (window == native_window) return true;
        error = nullptr;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), &error);
        std::free(error);
        if (!tree) return false;
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        window = parent;  // XCB_NONE above the root
    }
    return false;
}

// Qt::Tool makes a utility window; task bars and pagers are also told to
// leave it out (EWMH _NET_WM_STATE_SKIP_TASKBAR and _SKIP_PAGER), on a window
// not mapped yet, over Qt's X connection.
void keep_off_taskbar(std::uint64_t window) {
    xcb_connection_t* connection = qt_connection();
    if (!connection) return;
    const xcb_atom_t state = x11::intern(connection, "_NET_WM_STATE");
    const xcb_atom_t wanted[] = {x11::intern(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 x11::intern(connection, "_NET_WM_STATE_SKIP_PAGER")};
    if (state == XCB_ATOM_NONE || wanted[0] == XCB_ATOM_NONE || wanted[1] == XCB_ATOM_NONE) return;

    std::vector<xcb_atom_t> atoms;
    const auto cookie = xcb_get_property(connection, 0, static_cast<xcb_window_t>(window), state, XCB_ATOM_ATOM, 0, 1024);
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr)) {
        if (reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
            const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            atoms.assign(values, values + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
    }
    for (xcb_atom_t atom : wanted)
        if (std::find(atoms.begin(), atoms.end(), atom) == atoms.end()) atoms.push_back(atom);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window), state, XCB_ATOM_ATOM,
                        32, static_cast<std::uint32_t>(atoms.size()), atoms.data());
}


void release_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

std::expected<std::filesystem::path, std::string> app_data_dir() {
    // The XDG rules: XDG_CONFIG_HOME counts only when it is an absolute path
    // (a relative one would follow the folder the program was started from);
    // otherwise the folder is ~/.config.
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString location = !configured.isEmpty() && QDir::isAbsolutePath(configured)
                                 ? configured
                                 : QDir::homePath() + QStringLiteral("/.config");
    return std::filesystem::path(location.toStdString());
}

}  // namespace velko::desktop
