#include "desktop/x11/x11_system.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>

#include "desktop/x11/x11_clipboard.h"
#include "desktop/x11/x11_connections.h"
#include "desktop/x11/x11_copy_keys.h"
#include "desktop/x11/x11_keys.h"
#include "desktop/x11/pty_master.h"

#include <xcb/xcb.h>

namespace velko::desktop::x11 {
namespace {

// The release of a shortcut's key comes as the key-release event of the
// grab. Should that event never reach us (another filter of the process took
// it, or the UI thread is stuck), the watcher also asks the server this often
// whether the key is still down, and takes a key found up at two checks in a
// row as released.
constexpr auto RELEASE_CHECK_INTERVAL = std::chrono::milliseconds(500);

constexpr std::string_view MSG_NO_X11 = "global shortcuts need an X11 session";
constexpr std::string_view MSG_TAKEN = "the key combination is already taken by another program";
constexpr std::string_view MSG_ALREADY_REGISTERED = "the shortcut is already registered";
constexpr std::string_view MSG_NOT_REGISTERED = "the shortcut is not registered";

constexpr std::uint8_t X_BAD_ACCESS = 10;

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

// Sees the key presses and releases Qt's connection receives for our grabs.
class ShortcutFilter : public QAbstractNativeEventFilter {
public:
    explicit ShortcutFilter(X11System& system) : system_(system) {}

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t kind = event->response_type & 0x7f;
        if (kind == XCB_KEY_PRESS) {
            const auto* press = static_cast<const xcb_key_press_event_t*>(message);
            // Grabs are made with owner_events off, so their events always
            // name the root window, whichever window has the focus.
            if (press->event == system_.root_) system_.on_key_press(press->detail, press->state);
        } else if (kind == XCB_KEY_RELEASE) {
            // The grab that a press activated lasts until its key is up and
            // ends with this event. It is matched by key code alone (the
            // modifiers are often let go first) and whatever window it names.
            const auto* release = static_cast<const xcb_key_release_event_t*>(message);
            system_.on_key_release(release->detail);
        }
        // Qt goes on with the event: the root is none of its windows, and it
        // takes the event's time, which its next clipboard write is stamped with.
        return false;
    }

private:
    X11System& system_;
};

X11System::X11System(Framework& framework)
    : framework_(framework),
      // The press is reported on the UI thread; the release comes as the
      // key-release event of the grab, with the check as the safety net.
      uses_({.check_interval = RELEASE_CHECK_INTERVAL, .ups_needed = 2, .repeat_by_key = true},
            [this](std::uint32_t keycode) { return keyboard_->keycode_down(static_cast<std::uint8_t>(keycode)); }) {
    auto* application = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* qt_display = application ? application->display() : nullptr;
    const std::string name = display_name(qt_display);

    keyboard_ = std::make_unique<KeyboardConnection>(name);
    windows_ = std::make_unique<WindowQuery>(name);
    clipboard_ = std::make_unique<ClipboardService>(name);

    if (application && application->connection()) {
        connection_ = application->connection();
        root_ = keyboard_->root_window();
        if (root_ == 0) {
            const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
            if (screens.rem > 0) root_ = screens.data->root;
        }
        // A held key then repeats as presses only; the watcher ignores those.
        set_detectable_auto_repeat(qt_display);
        filter_ = std::make_unique<ShortcutFilter>(*this);
        QCoreApplication::instance()->installNativeEventFilter(filter_.get());
    }
}

X11System::~X11System() {
    if (filter_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(filter_.get());
    stop_shortcut_reports();
    std::lock_guard lock(shortcuts_mutex_);
    if (connection_ && QCoreApplication::instance())
        for (const Grab& grab : grabs_) ungrab(grab);
}

// ---------------------------------------------------------------- keys

bool X11System::key_down(WatchedKey key) { return keyboard_->any_down(watched_keysyms(key)); }

ForegroundWindow X11System::foreground_window() {
    const WindowQuery::Active active = windows_->active_window();
    return ForegroundWindow{active.window, active.process};
}

int X11System::send_copy_keystrokes() {
    // The window in front copies with Ctrl+C, unless that key does something
    // else there: a terminal, known by its process holding a pseudo-terminal
    // master or by its name, Emacs, gvim. Such a window gets no key at all.
    const WindowQuery::Active front = windows_->active_window();
    const WindowQuery::Class names = windows_->window_class(front.window);
    if (copy_key_for(names.instance, names.class_name) == CopyKey::None ||
        holds_pty_master(windows_->process_of(front.window))) {
        // Its own selection goes on the clipboard, as a copy key would have
        // put it there. Nothing selected there, nothing copied.
        if (auto selected = clipboard_->selection_of(static_cast<std::uint32_t>(front.window));
            selected && !selected->empty())
            (void)clipboard_->write(*selected);
        return 4;
    }
    // An owner that keeps the clipboard when it copies (Tk) is seen by its
    // text changing: the service notes the text before the keys go out.
    clipboard_->before_copy();
    const int sent = keyboard_->send_copy_keystrokes();
    clipboard_->after_copy(sent == 4);
    return sent;
}

void X11System::release_control() { keyboard_->release_control(); }

// ---------------------------------------------------------------- shortcuts

void X11System::stop_shortcut_reports() { uses_.stop(); }

void X11System::release_shortcuts() {
    uses_.stop_without_waiting();
    std::lock_guard lock(shortcuts_mutex_);
    if (connection_)
        for (const Grab& grab : grabs_) ungrab(grab);
    grabs_.clear();
}

void X11System::set_shortcut_handler(ShortcutHandler handler) { uses_.set_handler(std::move(handler)); }

// A grab request is answered by the UI thread; one it never ran (the
// application is closing) fails with the framework's text.
std::expected<void, std::string> X11System::register_shortcut(const ShortcutKey& key) {
    std::expected<void, std::string> result = failure(MSG_UI_UNAVAILABLE);
    framework_.run_on_ui([&] { result = register_on_ui(key); });
    return result;
}

std::expected<void, std::string> X11System::unregister_shortcut(const ShortcutKey& key) {
    std::expected<void, std::string> result = failure(MSG_UI_UNAVAILABLE);
    framework_.run_on_ui([&] { result = unregister_on_ui(key); });
    return result;
}

std::expected<void, std::string> X11System::register_on_ui(const ShortcutKey& key) {
    if (!connection_ || root_ == 0) return failure(MSG_NO_X11);
    std::lock_guard lock(shortcuts_mutex_);
    for (const Grab& grab : grabs_)
        if (grab.key == key) return failure(MSG_ALREADY_REGISTERED);

    const std::string_view name = key_code_name(key.key);
    const unsigned long keysym = keysym_for_code(name);
    if (keysym == 0) return std::unexpected("the key `" + std::string(name) + "` cannot be used in a global shortcut");
    Grab grab{key, keyboard_->keycode_for(keysym), modifier_mask(key.modifiers), keyboard_->num_lock_mask()};
    if (grab.keycode == 0) return std::unexpected("the key `" + std::string(name) + "` is not on this keyboard");

    const LockVariants variants = lock_variants(grab.mask, grab.num_lock);
    xcb_void_cookie_t cookies[4];
    for (std::size_t i = 0; i < variants.count; ++i)
        cookies[i] = xcb_grab_key_checked(connection_, 0, root_, variants.masks[i], grab.keycode,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    std::uint8_t error_code = 0;
    for (std::size_t i = 0; i < variants.count; ++i) {
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookies[i])) {
            if (error_code == 0) error_code = error->error_code;
            std::free(error);
        }
    }
    if (error_code != 0) {
        // Releases the variants that were granted; another client's grabs
        // are not touched by an ungrab of ours.
        ungrab(grab);
        if (error_code == X_BAD_ACCESS) return failure(MSG_TAKEN);
        return std::unexpected("the X server refused the key combination (error " + std::to_string(error_code) + ")");
    }
    grabs_.push_back(grab);
    return {};
}

std::expected<void, std::string> X11System::unregister_on_ui(const ShortcutKey& key) {
    if (!connection_) return failure(MSG_NO_X11);
    std::lock_guard lock(shortcuts_mutex_);
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
        if (it->key != key) continue;
        ungrab(*it);
        grabs_.erase(it);
        return {};
    }
    return failure(MSG_NOT_REGISTERED);
}

void X11System::ungrab(const Grab& grab) {
    const LockVariants variants = lock_variants(grab.mask, grab.num_lock);
    xcb_void_cookie_t cookies[4];
    for (std::size_t i = 0; i < variants.count; ++i)
        cookies[i] = xcb_ungrab_key_checked(connection_, grab.keycode, root_, variants.masks[i]);
    // Waiting for the answers means the combination is free for another
    // program once this returns.
    for (std::size_t i = 0; i < variants.count; ++i) std::free(xcb_request_check(connection_, cookies[i]));
}

void X11System::on_key_press(std::uint8_t keycode, std::uint16_t state) {
    ShortcutKey key;
    bool grabbed = false;
    bool found = false;
    {
        std::lock_guard lock(shortcuts_mutex_);
        for (const Grab& grab : grabs_) {
            if (grab.keycode != keycode) continue;
            grabbed = true;
            if (significant_modifiers(state, grab.num_lock) == grab.mask) {
                key = grab.key;
                found = true;
            }
        }
    }
    if (!grabbed) return;
    // While a use lasts the keyboard stays grabbed, so every press of the key
    // comes here, with or without the modifiers: the key's auto-repeat. Those
    // belong to the use under way.
    if (!found) {
        (void)uses_.repeat(keycode);
        return;
    }
    (void)uses_.press(key, keycode);
}

void X11System::on_key_release(std::uint8_t keycode) { uses_.released(keycode); }

// ---------------------------------------------------------------- clipboard

std::uint32_t X11System::clipboard_sequence() {
    // Off the UI thread (a capture, a delivery), every copy made before the
    // call is counted, whatever the service's thread has heard yet. The UI
    // thread never waits on the service: it gets the counter as heard.
    return framework_.on_ui_thread() ? clipboard_->sequence() : clipboard_->counted_sequence();
}

std::expected<std::string, std::string> X11System::read_clipboard() { return clipboard_->read(); }

std::expected<void, std::string> X11System::write_clipboard(const std::string& text) {
    return clipboard_->write(text);
}

// ---------------------------------------------------------------- the rest

void X11System::play_information_sound() { keyboard_->bell(); }

void X11System::set_error_box(ErrorBox box) {
    std::lock_guard lock(error_box_mutex_);
    error_box_ = std::move(box);
}

void X11System::show_error_box(const std::string& caption, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    ErrorBox box;
    {
        std::lock_guard lock(error_box_mutex_);
        box = error_box_;
    }
    if (!box) return;
    if (framework_.on_ui_thread())
        box(caption, text);
    else
        framework_.run_on_ui([&] { box(caption, text); });
}

}  // namespace velko::desktop::x11
