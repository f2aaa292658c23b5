/*
 * Drives an X server as a separate, plain Xlib client, so that a test can press and grab keys,
 * make windows, set properties, own selections and listen for the bell. Requests are buffered by
 * Xlib, so methods that change something end with XSync, which makes the server handle them before
 * the test goes on. The waiting methods share one event queue and discard the events they are not
 * looking for, so waits for different things must follow the order in which the events come.
 * Selection serving rests on the window and text stored when ownership was claimed; incoming
 * requests are matched against that window. Error checks need an ErrorTrap alive, a sync, and then
 * a look at the calling thread's last trapped error.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "x11_test_support.h"

// X headers last: they define macros (None, Status, Bool, ...).
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace velko::testing::x11 {
namespace {

// Per thread, because the handler is shared by the whole process: Xlib runs it in the thread that
// is reading the connection, so threads with their own connections don't see each other's errors.
thread_local int trapped_error = 0;

// Keeps just the latest error code; Xlib ignores the return value. Returning at all is what lets
// the process live on, since Xlib's default handler exits.
int trap_error(Display*, XErrorEvent* event) {
    trapped_error = event->error_code;
    return 0;
}

// Passing False creates the atom when it doesn't exist yet, so the result is usable even if no
// other client has named it before.
Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// The next event of `display`, or false once `deadline` has passed.
bool next_event(Display* display, std::chrono::steady_clock::time_point deadline, XEvent& event) {
    // The deadline is tested before the queue, so a limit of zero gives false even when an event
    // is already waiting.
    while (std::chrono::steady_clock::now() < deadline) {
        // XNextEvent blocks without a time limit, so it is called only once XPending reports an
        // event. XPending also flushes the output buffer, which sends requests that are still
        // unsent.
        if (XPending(display) == 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        XNextEvent(display, &event);
        return true;
    }
    return false;
}

// Keeps X errors from ending the process while a thread needs them trapped
// (the handler is the whole process's, so it stays until the last one goes).
class ErrorTrap {
public:
    ErrorTrap() {
        std::lock_guard lock(mutex_);
        // Only the first user saves the old handler. A second one would save trap_error itself,
        // and the last destructor would then put that back instead of the original.
        if (users_++ == 0) previous_ = XSetErrorHandler(trap_error);
    }
    ~ErrorTrap() {
        std::lock_guard lock(mutex_);
        if (--users_ == 0) XSetErrorHandler(previous_);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

private:
    // Guards the count and the saved handler together, as traps may be made and dropped in several
    // threads at once.
    static inline std::mutex mutex_;
    static inline int users_ = 0;
    static inline XErrorHandler previous_ = nullptr;
};

}  // namespace

// A failed open leaves a null display_. The destructor allows for that, but the other methods hand
// it to Xlib as it is, so they need an open connection.
RawClient::RawClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

RawClient::~RawClient() {
    if (display_) XCloseDisplay(display_);
}

std::uint32_t RawClient::root() const { return static_cast<std::uint32_t>(DefaultRootWindow(display_)); }

// Gives 0 when the name is no known keysym or no key of the current layout produces it; fake_key
// relies on that.
unsigned RawClient::keycode(const char* keysym_name) const {
    return XKeysymToKeycode(display_, XStringToKeysym(keysym_name));
}

// Finds which modifier bit NumLock sits on, as this depends on the server's mapping. The map has
// eight rows of max_keypermod keycodes: with 2 per row and NumLock at index 8, the row is 8 / 2 =
// 4 and the mask 1 << 4 = 16. The result is 0 when NumLock is on no modifier. Unused slots hold
// keycode 0, so a missing NumLock key, also 0, must not be compared with them.
unsigned RawClient::num_lock_mask() const {
    const KeyCode num_lock = XKeysymToKeycode(display_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display_);
    unsigned mask = 0;
    for (int modifier = 0; modifier < 8; ++modifier)
        for (int i = 0; i < map->max_keypermod; ++i)
            if (num_lock != 0 && map->modifiermap[modifier * map->max_keypermod + i] == num_lock)
                mask = 1U << modifier;
    XFreeModifiermap(map);
    return mask;
}

unsigned RawClient::modifier_state() const {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    // The locked modifiers (CapsLock, NumLock) with the ones held down.
    return static_cast<unsigned>(state.mods);
}

bool RawClient::fake_key(const char* keysym_name, bool down) {
    const unsigned code = keycode(keysym_name);
    // The last argument is a delay in milliseconds, not a time stamp; CurrentTime is 0, so the key
    // event happens at once.
    if (code == 0 || !XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime)) return false;
    XSync(display_, False);
    return true;
}

// Tells whether the grab was granted. The server refuses with an error when another client already
// holds the same key and modifiers, and that error arrives only during the XSync, so the trap must
// be in place and the old code cleared before the request goes out.
bool RawClient::grab_key(const char* keysym_name, unsigned modifiers) {
    const ErrorTrap trap;
    trapped_error = 0;
    XGrabKey(display_, static_cast<int>(keycode(keysym_name)), modifiers, DefaultRootWindow(display_), False,
             GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    return trapped_error == 0;
}

void RawClient::ungrab_key(const char* keysym_name, unsigned modifiers) {
    XUngrabKey(display_, static_cast<int>(keycode(keysym_name)), modifiers, DefaultRootWindow(display_));
    XSync(display_, False);
}

// Maps a top-level window and returns its id. A window manager may take over the mapping, so the
// window need not be visible yet on return; viewable() tells when it is.
std::uint32_t RawClient::create_window(std::optional<std::uint32_t> pid, bool record_keys) {
    const int screen = DefaultScreen(display_);
    const Window window = XCreateSimpleWindow(display_, RootWindow(display_, screen), 10, 10, 200, 100, 0,
                                              BlackPixel(display_, screen), WhitePixel(display_, screen));
    if (pid) {
        // For format 32 Xlib reads an array of long, whatever its size. On 64-bit systems a
        // pointer to the 32-bit pid would make it read past the value, hence the wider copy.
        const unsigned long value = *pid;
        XChangeProperty(display_, window, atom(display_, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    }
    XStoreName(display_, window, "velko x11 test window");
    long mask = StructureNotifyMask;
    // Without these masks key events are not reported for this window, and key_events() would have
    // nothing to collect from it.
    if (record_keys) mask |= KeyPressMask | KeyReleaseMask;
    XSelectInput(display_, window, mask);
    XMapWindow(display_, window);
    XSync(display_, False);
    return static_cast<std::uint32_t>(window);
}

// Being mapped is not enough: IsViewable needs the ancestors mapped as well, so a mapped child of
// an unmapped parent gives false.
bool RawClient::viewable(std::uint32_t window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
}

// WM_CLASS holds two strings in a row, each with its own terminating null. For "a" and "B" the
// value is a, null, B, null, and its length of 4 counts both nulls.
void RawClient::set_class(std::uint32_t window, const std::string& instance, const std::string& class_name) {
    std::string value = instance;
    value.push_back('\0');
    value += class_name;
    value.push_back('\0');
    XChangeProperty(display_, window, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
    XSync(display_, False);
}

void RawClient::set_client_machine(std::uint32_t window, const std::string& machine) {
    XChangeProperty(display_, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(machine.data()), static_cast<int>(machine.size()));
    XSync(display_, False);
}

// The child starts unmapped and stays invisible until map() is called on it.
std::uint32_t RawClient::create_child(std::uint32_t parent) {
    const Window window = XCreateSimpleWindow(display_, parent, 0, 0, 100, 50, 0, 0, 0);
    XSync(display_, False);
    return static_cast<std::uint32_t>(window);
}

void RawClient::map(std::uint32_t window) {
    XMapWindow(display_, window);
    XSync(display_, False);
}

void RawClient::destroy_window(std::uint32_t window) {
    XDestroyWindow(display_, window);
    XSync(display_, False);
}

// The window must be viewable by now, or the server answers with an error. If it later stops being
// viewable, focus falls back to the pointer root.
void RawClient::focus(std::uint32_t window) {
    XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
}

// The result need not be a window: the server may report None (0) or PointerRoot (1).
std::uint32_t RawClient::input_focus() const {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return static_cast<std::uint32_t>(focus);
}

// Returns up to `count` key events, fewer if the limit runs out first. Other events met on the way
// are lost to later waits.
std::vector<KeyEventRecord> RawClient::key_events(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<KeyEventRecord> events;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    XEvent event;
    while (events.size() < count && next_event(display_, deadline, event)) {
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        // Index 0 is the unshifted symbol, so Shift with the A key is recorded as "a", with the
        // Shift bit in the state.
        const KeySym keysym = XLookupKeysym(&event.xkey, 0);
        const char* name = XKeysymToString(keysym);
        events.push_back({event.type == KeyPress, name ? name : "?", event.xkey.state});
    }
    return events;
}

void RawClient::set_active_window_property(std::uint32_t window) {
    // Widened to long for the same reason as the pid: format 32 data is passed as longs.
    const unsigned long value = window;
    XChangeProperty(display_, DefaultRootWindow(display_), atom(display_, "_NET_ACTIVE_WINDOW"), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(display_, False);
}

void RawClient::delete_active_window_property() {
    XDeleteProperty(display_, DefaultRootWindow(display_), atom(display_, "_NET_ACTIVE_WINDOW"));
    XSync(display_, False);
}

// Judges by the root window's property alone. An absent property still gives Success, but with
// type None and no items, so the type and the count must be checked too.
bool RawClient::window_manager_running() const {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display_, DefaultRootWindow(display_),
                                          atom(display_, "_NET_SUPPORTING_WM_CHECK"), 0, 1, False, XA_WINDOW,
                                          &type, &format, &items, &after, &data);
    const bool found = status == Success && type == XA_WINDOW && items == 1;
    if (data) XFree(data);
    return found;
}

void RawClient::clear_clipboard_owner() {
    XSetSelectionOwner(display_, atom(display_, "CLIPBOARD"), None, CurrentTime);
    XSync(display_, False);
}

std::uint32_t RawClient::clipboard_owner() const {
    return static_cast<std::uint32_t>(XGetSelectionOwner(display_, atom(display_, "CLIPBOARD")));
}

// Makes a new, never mapped window to own the clipboard and remembers it with the text for the
// serving methods. XSetSelectionOwner reports no refusal, so ownership is read back from the
// server.
bool RawClient::own_clipboard(const std::string& text) {
    const int screen = DefaultScreen(display_);
    clipboard_window_ = static_cast<std::uint32_t>(
        XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 1, 1, 0, 0, 0));
    clipboard_text_ = text;
    const Atom clipboard = atom(display_, "CLIPBOARD");
    XSetSelectionOwner(display_, clipboard, clipboard_window_, CurrentTime);
    XSync(display_, False);
    return XGetSelectionOwner(display_, clipboard) == clipboard_window_;
}

// Needs own_clipboard() first, since it claims the selection for the same window again, with new
// text.
bool RawClient::claim_clipboard_again(const std::string& text) {
    clipboard_text_ = text;
    const Atom clipboard = atom(display_, "CLIPBOARD");
    XSetSelectionOwner(display_, clipboard, clipboard_window_, CurrentTime);
    XSync(display_, False);
    return XGetSelectionOwner(display_, clipboard) == clipboard_window_;
}

// Replaces the stored window and text, so from here on the serving methods answer requests to
// `window` and skip those to an earlier clipboard window.
bool RawClient::own_primary(std::uint32_t window, const std::string& text) {
    clipboard_window_ = window;
    clipboard_text_ = text;
    XSetSelectionOwner(display_, XA_PRIMARY, window, CurrentTime);
    XSync(display_, False);
    return XGetSelectionOwner(display_, XA_PRIMARY) == window;
}

// Matches on the owner window and not on the selection, which is why it works for PRIMARY too.
// Events of other kinds are dropped while it waits.
std::optional<RawClient::Request> RawClient::next_clipboard_request(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    XEvent event;
    while (next_event(display_, deadline, event)) {
        if (event.type != SelectionRequest || event.xselectionrequest.owner != clipboard_window_) continue;
        return request_of(event);
    }
    return std::nullopt;
}

RawClient::Request RawClient::request_of(const XEvent& event) {
    const XSelectionRequestEvent& request = event.xselectionrequest;
    return Request{static_cast<std::uint32_t>(request.requestor), static_cast<std::uint32_t>(request.selection),
                   static_cast<std::uint32_t>(request.target), static_cast<std::uint32_t>(request.property),
                   request.time};
}

// Tells whether the server accepted the requests still in flight. Call it right after them, in the
// same thread and with an ErrorTrap alive; without the trap an error would go to the handler
// installed before.
bool RawClient::delivered() {
    trapped_error = 0;
    XSync(display_, False);
    return trapped_error == 0;
}

// Handles what is waiting without blocking and tells whether there was anything. The queue is
// asked again after each event, so events that arrive while `on_event` talks to the server are
// taken in the same call.
bool RawClient::take_queued(const std::function<void(const XEvent&)>& on_event) {
    bool any = false;
    while (XPending(display_) > 0) {
        any = true;
        XEvent event;
        XNextEvent(display_, &event);
        on_event(event);
    }
    return any;
}

// Tells the requestor that its request is settled; a property of None means refused. The
// selection, target and time are copied back so that it can match the reply to its request. The
// event is only buffered here, so the caller has to sync.
void RawClient::notify(const Request& request, std::uint32_t property) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = property;
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

// Opens an incremental (INCR) transfer: the property first carries a size instead of text, and the
// requestor's deleting it asks for the first piece. Property changes must be selected before the
// notification goes out, or a quick deletion would be missed and the transfer would stall.
void RawClient::start_steps(const Request& request, long size) {
    XSelectInput(display_, request.requestor, PropertyChangeMask);
    XChangeProperty(display_, request.requestor, request.property, atom(display_, "INCR"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    notify(request, request.property);
}

void RawClient::answer(const Request& request, bool with_text) {
    // A requestor that gave up long ago may be gone: that is no error of the
    // test, and X's own handler would end its process.
    const ErrorTrap trap;
    // Stays None, a refusal, unless one of the branches below has written an answer: text for
    // UTF8_STRING, or the list of targets.
    std::uint32_t property = None;
    const Atom utf8 = atom(display_, "UTF8_STRING");
    const Atom targets = atom(display_, "TARGETS");
    if (with_text && request.target == utf8 && request.property != None) {
        XChangeProperty(display_, request.requestor, request.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(clipboard_text_.data()),
                        static_cast<int>(clipboard_text_.size()));
        property = request.property;
    } else if (with_text && request.target == targets && request.property != None) {
        // What it offers, for the programs that ask first (GTK's).
        const Atom offered[] = {targets, utf8};
        XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
        property = request.property;
    }
    // Comes after the property is written, because the requestor reads it as soon as it is
    // notified.
    notify(request, property);
    XSync(display_, False);
}

bool RawClient::serve_clipboard_request(std::chrono::milliseconds limit) {
    const auto request = next_clipboard_request(limit);
    if (request) answer(*request, true);
    return request.has_value();
}

// Takes a request but leaves it unanswered, so the requestor is kept waiting until
// refuse_held_request(). On a timeout any request held before is forgotten.
bool RawClient::hold_clipboard_request(std::chrono::milliseconds limit) {
    held_ = next_clipboard_request(limit);
    return held_.has_value();
}

void RawClient::refuse_held_request() {
    if (held_) answer(*held_, false);
    // Cleared so that a second call doesn't refuse the same request again.
    held_.reset();
}

// Serves one request piece by piece and returns true only if the closing empty piece was written.
// `limit` applies anew to the wait for the request and to each wait for a deletion, so the whole
// call can last much longer.
bool RawClient::serve_clipboard_request_in_steps(std::size_t steps, std::chrono::milliseconds interval,
                                                 std::chrono::milliseconds limit) {
    const auto request = next_clipboard_request(limit);
    if (!request) return false;
    const Atom utf8 = atom(display_, "UTF8_STRING");
    if (request->target != utf8 || request->property == None) {
        answer(*request, false);
        return false;
    }
    const Window requestor = request->requestor;
    const Atom property = request->property;
    start_steps(*request, static_cast<long>(clipboard_text_.size()));
    XSync(display_, False);

    // Each step goes in once the requestor has deleted the property; the
    // last one is empty.
    const std::size_t piece = (clipboard_text_.size() + steps - 1) / std::max<std::size_t>(steps, 1);
    std::size_t offset = 0;
    bool ended = false;
    bool taken = true;
    while (taken && !ended) {
        taken = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        XEvent event;
        while (next_event(display_, deadline, event)) {
            if (event.type == PropertyNotify && event.xproperty.window == requestor &&
                event.xproperty.atom == property && event.xproperty.state == PropertyDelete) {
                taken = true;
                break;
            }
        }
        if (!taken) break;
        std::this_thread::sleep_for(interval);
        // At the end of the text this is 0. That empty piece still has to be written, since it is
        // what tells the requestor that the transfer is over.
        const std::size_t length = std::min(piece, clipboard_text_.size() - offset);
        XChangeProperty(display_, requestor, property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(clipboard_text_.data() + offset),
                        static_cast<int>(length));
        XSync(display_, False);
        offset += length;
        ended = length == 0;
    }
    // Stops the reports about the requestor's window, whether the transfer ended or timed out.
    XSelectInput(display_, requestor, NoEventMask);
    XSync(display_, False);
    return ended;
}


// Serves any number of requestors side by side until `stop` is set, and returns how many transfers
// reached their empty piece. `step` gives the text for a piece number and ends the transfer by
// returning an empty string; `pause` gives the delay before that piece. Both are called in this
// thread, so a slow callback holds up all transfers.
std::size_t RawClient::serve_clipboard_requests_in_steps(
    std::stop_token stop, const std::function<std::string(std::size_t)>& step,
    const std::function<std::chrono::milliseconds(std::size_t)>& pause) {
    struct Transfer {
        Window requestor;
        Atom property;
        std::size_t next = 0;        // the step to write next
        bool taken = false;          // the requestor took the step before
        std::chrono::steady_clock::time_point due{};
    };
    // Kept for the whole loop, as delivered() needs it. The trap inside answer() only raises the
    // count and leaves this one working.
    const ErrorTrap trap;
    const Atom utf8 = atom(display_, "UTF8_STRING");
    std::vector<Transfer> transfers;
    std::size_t ended = 0;
    while (!stop.stop_requested()) {
        bool busy = take_queued([&](const XEvent& event) {
            if (event.type == SelectionRequest && event.xselectionrequest.owner == clipboard_window_) {
                const Request request = request_of(event);
                if (request.target != utf8 || request.property == None) {
                    answer(request, false);
                    return;
                }
                // The total length isn't known beforehand, because `step` makes the pieces as they
                // are needed; a fixed size of 1048576 is announced instead.
                start_steps(request, 1L << 20);
                // A requestor that has already gone gets no entry, so no step is ever made for it.
                if (delivered()) transfers.push_back(Transfer{request.requestor, request.property});
            } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
                // A deletion is matched by window and property together, so one window can have
                // several transfers under way through different properties. Those already marked
                // as taken keep their due time.
                for (Transfer& transfer : transfers)
                    if (transfer.requestor == event.xproperty.window && transfer.property == event.xproperty.atom &&
                        !transfer.taken) {
                        transfer.taken = true;
                        transfer.due = std::chrono::steady_clock::now() + pause(transfer.next);
                    }
            }
        });
        const auto now = std::chrono::steady_clock::now();
        for (Transfer& transfer : transfers) {
            // A piece is written only after the one before was taken and its pause is over;
            // overwriting earlier would lose text the requestor has not read.
            if (!transfer.taken || transfer.due > now) continue;
            busy = true;
            const std::string piece = step(transfer.next++);
            transfer.taken = false;
            XChangeProperty(display_, transfer.requestor, transfer.property, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
            if (!delivered()) {
                // None marks the entry for removal below, as erasing here would upset the loop
                // over the vector. A transfer that breaks off this way isn't counted in `ended`.
                transfer.requestor = None;  // the requestor is gone
            } else if (piece.empty()) {
                ++ended;
                transfer.requestor = None;
            }
        }
        std::erase_if(transfers, [](const Transfer& transfer) { return transfer.requestor == None; });
        // Sleeps only after a round with nothing to do, so that waiting costs little but queued
        // work goes on at once.
        if (!busy) std::this_thread::sleep_for(1ms);
    }
    return ended;
}

// Serves a single requestor at a time from the stored text and returns the number of completed
// transfers. `pause` gets the transfer's number and the step about to be written, where step 0 is
// the first answer. With 10 bytes and 3 steps, step 0 announces the transfer, steps 1 to 3 write
// 4, 4 and 2 bytes, and step 4 writes the empty piece.
std::size_t RawClient::serve_clipboard_requests_one_at_a_time(
    std::stop_token stop, std::size_t steps,
    const std::function<std::chrono::milliseconds(std::size_t, std::size_t)>& pause) {
    using Clock = std::chrono::steady_clock;
    const ErrorTrap trap;
    const Atom utf8 = atom(display_, "UTF8_STRING");
    const std::size_t piece = (clipboard_text_.size() + steps - 1) / std::max<std::size_t>(steps, 1);
    std::optional<Request> current;  // the request under way
    std::size_t transfer = 0;        // its number
    std::size_t step = 0;            // what is written next: 0 the answer, then the steps
    std::size_t offset = 0;
    // When that is written; never while the requestor has yet to take the step before.
    Clock::time_point due = Clock::time_point::max();
    std::size_t ended = 0;
    while (!stop.stop_requested()) {
        bool busy = take_queued([&](const XEvent& event) {
            if (event.type == SelectionRequest && event.xselectionrequest.owner == clipboard_window_) {
                if (current) return;  // dropped, as xclip drops it
                current = request_of(event);
                step = 0;
                offset = 0;
                due = Clock::now() + pause(transfer, 0);
            } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete && current &&
                       step > 0 && event.xproperty.window == current->requestor &&
                       event.xproperty.atom == current->property) {
                due = Clock::now() + pause(transfer, step);
            }
        });
        if (current && due <= Clock::now()) {
            busy = true;
            // Disarmed before writing, so the next step waits until a deletion sets a new time.
            due = Clock::time_point::max();
            // A refused request still waits for its pause and uses up a transfer number, but it
            // isn't counted in `ended`.
            if (step == 0 && (current->target != utf8 || current->property == None)) {
                answer(*current, false);
                current.reset();
                ++transfer;
                continue;
            }
            bool last = false;
            if (step == 0) {
                start_steps(*current, static_cast<long>(clipboard_text_.size()));
            } else {
                const std::size_t length = std::min(piece, clipboard_text_.size() - offset);
                XChangeProperty(display_, current->requestor, current->property, utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(clipboard_text_.data() + offset),
                                static_cast<int>(length));
                offset += length;
                last = length == 0;
            }
            // A requestor that vanishes in the middle ends the serving altogether, not just its
            // own transfer.
            if (!delivered()) return ended;
            ++step;
            if (last) {
                // The requestor may have closed its window already: no matter.
                XSelectInput(display_, current->requestor, NoEventMask);
                (void)delivered();
                ++ended;
                ++transfer;
                current.reset();
            }
        }
        if (!busy) std::this_thread::sleep_for(1ms);
    }
    return ended;
}

// Must succeed before wait_bell(), which needs the event base stored here. The version numbers go
// in as those of the headers this was built with, and come back as the server's.
bool RawClient::watch_bell() {
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display_, &opcode, &xkb_event_base_, &error_base, &major, &minor)) return false;
    const bool selected = XkbSelectEvents(display_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    XSync(display_, False);
    return selected;
}

bool RawClient::wait_bell(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    XEvent event;
    while (next_event(display_, deadline, event)) {
        // Xkb events all share one event type, the base, and differ in xkb_type, so both have to
        // match.
        if (event.type == xkb_event_base_ && reinterpret_cast<XkbAnyEvent*>(&event)->xkb_type == XkbBellNotify)
            return true;
    }
    return false;
}

}  // namespace velko::testing::x11
