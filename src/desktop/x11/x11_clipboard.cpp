#include "desktop/x11/x11_clipboard.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "common/utf8.h"
#include "desktop/x11/x11_connections.h"

namespace velko::desktop::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TextResult = std::expected<std::string, std::string>;
using ClaimResult = std::expected<void, std::string>;

constexpr std::string_view MSG_NO_CONNECTION = "the clipboard is not available";
constexpr std::string_view MSG_NO_TEXT = "the clipboard holds no text";
constexpr std::string_view MSG_NO_ANSWER = "the program holding the clipboard does not answer";
constexpr std::string_view MSG_TOO_LARGE = "the clipboard text is too large";
constexpr std::string_view MSG_TAKEN = "another program took the clipboard in the meantime";

// Texts beyond this size are not read.
constexpr std::size_t MAX_TEXT_BYTES = 64U << 20;
// Largest piece of text sent in one property; larger texts go in INCR steps.
constexpr std::size_t MAX_CHUNK = 256U << 10;
// Reads made for the change counter wait this long at most for each step
// (a program under load may take a while to answer); the whole read ends
// after ClipboardService::READ_TOTAL_LIMIT, as any other.
constexpr auto INTERNAL_READ_LIMIT = 500ms;
// A requestor that takes no INCR step for this long is given up.
constexpr auto SEND_STEP_LIMIT = 5s;
// A read given up leaves its window to the owner, which may answer there
// still, or send the rest of its text in steps: each step is taken (and
// dropped) until the owner has sent its last, or is silent for
// DRAIN_STEP_LIMIT, or DRAIN_LIMIT has passed. Left in its transfer, an
// owner that serves one request at a time (xclip) would answer no one else;
// told of a window that is gone, xclip ends.
constexpr auto DRAIN_STEP_LIMIT = 5s;
constexpr auto DRAIN_LIMIT = 10s;
// How long the constructor waits for the event thread to run.
constexpr auto START_LIMIT = 2s;
// Beyond its own limit, how long a caller waits for the event thread.
constexpr auto CALL_MARGIN = 200ms;

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char byte : bytes) append_utf8(out, static_cast<unsigned char>(byte));
    return out;
}

// Characters beyond Latin-1 become '?'.
std::string utf8_to_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t scalar = next_scalar(text, pos);
        out.push_back(scalar <= 0xFF ? static_cast<char>(scalar) : '?');
    }
    return out;
}

struct Atoms {
    xcb_atom_t clipboard = 0, targets = 0, multiple = 0, timestamp = 0, incr = 0, atom_pair = 0;
    xcb_atom_t utf8_string = 0, text = 0, compound_text = 0;
    xcb_atom_t stamp = 0;  // our own property, changed to learn the server time
    xcb_atom_t reading = 0;  // where the owner puts the text a read asks for
};

}  // namespace

struct ClipboardService::Impl {
    enum class ReadKind { Caller, Internal };
    struct Read {
        ReadKind kind = ReadKind::Internal;
        std::chrono::milliseconds silence{};  // the longest wait for each step
        Clock::time_point cap;                // the end of the whole read
        Clock::time_point deadline;           // the next step is due by then
        std::function<void(TextResult)> done;
        xcb_atom_t selection = 0;  // CLIPBOARD, or PRIMARY
        xcb_window_t owner = 0;    // the owner of CLIPBOARD when asked; none for PRIMARY
        std::size_t target = 0;  // index into the targets tried in turn
        bool started = false;
        bool waiting = false;  // for its owner to be done with a read given up
        bool incremental = false;
        xcb_atom_t type = 0;
        std::string data;
    };
    struct Drain {  // the window of a read given up, left to its owner (DRAIN_LIMIT)
        xcb_window_t window = 0;
        xcb_window_t owner = 0;    // as the read's
        bool incremental = false;  // the owner answered, and sends its text in steps
        Clock::time_point deadline;  // the owner's next answer or step is due by then
        Clock::time_point end;
    };
    struct Send {  // an INCR transfer of our text to a requestor
        xcb_window_t requestor = 0;
        xcb_atom_t property = 0;
        xcb_atom_t type = 0;
        std::string data;
        std::size_t offset = 0;
        bool ended = false;
        Clock::time_point deadline;
    };
    struct Claim {
        std::string text;
        std::function<void(ClaimResult)> done;
        Clock::time_point deadline;
    };
    struct Watch {
        xcb_window_t owner = 0;
        std::string baseline;
        Clock::time_point until;
        Clock::time_point next;
        bool reading = false;
    };
    struct Baseline {
        xcb_window_t owner = 0;
        std::string text;
    };

    // Set by the event thread before `running`, then fixed.
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_window_t window = 0;  // owns our text, and hears the server's time
    std::uint32_t id_mask = 0;
    std::uint8_t xfixes_event = 0;
    Atoms atoms;
    std::array<xcb_atom_t, 3> text_targets{};

    std::atomic<bool> running{false};
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<xcb_window_t> owner{0};  // as the event thread last heard

    std::thread thread;
    int wake_read = -1;
    int wake_write = -1;
    std::mutex mutex;  // guards commands, stopping, started
    std::condition_variable started_cv;
    bool started = false;
    bool stopping = false;
    std::deque<std::function<void()>> commands;

    std::mutex baseline_mutex;
    std::optional<Baseline> baseline;

    // ------------------------------------------ event thread only
    std::deque<std::unique_ptr<Read>> reads;  // the front one is under way, or waits
    // The window our reads ask for text on. An owner still in a transfer we
    // gave up on writes each next step into its property on this window,
    // now or much later: a given-up read leaves it to that owner (a drain)
    // and puts a new one in its place, never fed by the old owner.
    xcb_window_t reader = 0;
    std::vector<Drain> drains;
    std::vector<Send> sends;
    std::deque<Claim> claims;
    bool asking_time = false;
    bool owned = false;
    std::string owned_text;
    xcb_timestamp_t owned_time = 0;
    // The last copy: who holds it, its text once known, when it was counted.
    xcb_window_t copy_owner = 0;
    std::optional<std::string> copy_text;
    std::uint64_t copy_id = 0;
    bool copy_reading = false;
    Clock::time_point copy_time{};
    Clock::time_point owner_gone_at{};  // when the clipboard was last left without owner
    Clock::time_point expect_claim_until{};
    std::optional<Watch> watch;
    // Claims whose text is being read to tell a copy from a takeover, and
    // the callers of counted_sequence() waiting for them.
    int deciding = 0;
    std::vector<std::function<void(std::uint32_t)>> counted_waiters;

    // ------------------------------------------ any thread
    void post(std::function<void()> command) {
        {
            std::lock_guard lock(mutex);
            commands.push_back(std::move(command));
        }
        wake();
    }
    void wake() {
        const char byte = 1;
        while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    template <typename T>
    T call(std::function<void(std::function<void(T)>)> start, std::chrono::milliseconds limit, T on_time_out) {
        if (!running.load()) return on_time_out;
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        post([start = std::move(start), promise]() mutable {
            start([promise](T value) { promise->set_value(std::move(value)); });
        });
        if (future.wait_for(limit + CALL_MARGIN) != std::future_status::ready) return on_time_out;
        try {
            return future.get();
        } catch (const std::future_error&) {
            return on_time_out;  // the thread ended without running it
        }
    }

    // ------------------------------------------ event thread
    void run(const std::string& display_name);
    bool connect(const std::string& display_name);
    void handle(xcb_generic_event_t* event);
    void tick(Clock::time_point now);
    int timeout_ms(Clock::time_point now) const;
    void shut_down();

    std::uint32_t client_of(xcb_window_t w) const { return w & ~id_mask; }
    void count_copy(Clock::time_point now) {
        sequence.fetch_add(1, std::memory_order_acq_rel);
        copy_time = now;
    }
    // A new copy, `new_owner`'s, whose text is known already (none when it could not be read).
    void copied(xcb_window_t new_owner, std::optional<std::string> text, Clock::time_point now) {
        count_copy(now);
        copy_owner = new_owner;
        ++copy_id;
        copy_reading = false;
        copy_text = std::move(text);
    }
    // The last copy is now `new_owner`'s; its text is read in the background.
    void follow_copy(xcb_window_t new_owner);
    void new_copy(xcb_window_t new_owner, Clock::time_point now);
    void on_owner_change(const xcb_xfixes_selection_notify_event_t& event);
    // Answers the callers of counted_sequence() once no claim is being decided.
    void answer_counted() {
        if (deciding > 0) return;
        for (auto& waiter : std::exchange(counted_waiters, {})) waiter(sequence.load());
    }

    void read_for_caller(std::chrono::milliseconds silence, Clock::time_point cap,
                         std::function<void(TextResult)> done);
    // Reads CLIPBOARD, or `selection` when given. The owner may stay silent
    // for `silence` before each step of the read; the whole read ends at
    // `cap`, by default READ_TOTAL_LIMIT from now.
    void queue_read(ReadKind kind, std::chrono::milliseconds silence, std::function<void(TextResult)> done,
                    std::optional<Clock::time_point> cap = std::nullopt, xcb_atom_t selection = XCB_NONE);
    // A step of the read was heard: the owner has `silence` again for the next one.
    static void heard(Read& read) { read.deadline = std::min(Clock::now() + read.silence, read.cap); }
    void start_read(Read& read);
    // The owner `read` asks: CLIPBOARD's now; none for PRIMARY.
    xcb_window_t owner_asked(const Read& read) const {
        return read.selection == atoms.clipboard ? owner.load() : XCB_NONE;
    }
    // Starts the front read, unless its owner is still busy with a read
    // given up (drains): an owner may serve one request at a time, and drop
    // the others meanwhile. The read waits then, for as long as its owner
    // is never silent for its `silence`.
    void start_front();
    // An unmapped window that hears its property changes.
    xcb_window_t hidden_window();
    // Ends the read under way with `error`; the owner may still be sending,
    // to a drain.
    void give_up_read(std::string_view error);
    // An answer or a step of the owner came to `drain`'s window.
    void drain_answered(Drain& drain, const xcb_selection_notify_event_t& event);
    void drain_step(Drain& drain);
    void drain_heard(Drain& drain);
    void end_drain(xcb_window_t window);
    void next_target(Read& read);
    void finish_read(TextResult result);
    void on_converted(const xcb_selection_notify_event_t& event);
    void on_read_chunk();
    void decode_and_finish(Read& read);

    void serve(const xcb_selection_request_event_t& request);
    bool convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property, bool in_multiple);
    // The most text one property change may carry on this connection.
    std::size_t chunk_limit() const {
        return std::min<std::size_t>(MAX_CHUNK, static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 64);
    }
    void put_text(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::string data);
    void send_step(Send& send);

    void ask_time();
    void on_time(xcb_timestamp_t time);

    xcb_window_t owner_of(xcb_atom_t selection);
    // Whether `w` is `ancestor` or a window inside it.
    bool inside(xcb_window_t w, xcb_window_t ancestor);
    // A read of the watch on `watched` came back: true when the watch goes
    // on with its result (the watch is still on that owner, which still owns
    // the clipboard; a watch whose owner left ends here).
    bool watch_read_back(xcb_window_t watched);
};

// ================================================================ set-up

bool ClipboardService::Impl::connect(const std::string& display_name) {
    int screen_number = 0;
    c = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
    if (xcb_connection_has_error(c)) return false;
    const xcb_setup_t* setup = xcb_get_setup(c);
    id_mask = setup->resource_id_mask;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return false;
    root = screens.data->root;

    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) return false;
    xfixes_event = xfixes->first_event;
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));

    const char* names[] = {"CLIPBOARD", "TARGETS",     "MULTIPLE",      "TIMESTAMP",       "INCR",
                           "ATOM_PAIR", "UTF8_STRING", "TEXT",          "COMPOUND_TEXT",   "VELKO_CLIPBOARD_TIME",
                           "VELKO_CLIPBOARD"};
    constexpr std::size_t COUNT = sizeof names / sizeof names[0];
    xcb_intern_atom_cookie_t cookies[COUNT];
    for (std::size_t i = 0; i < COUNT; ++i)
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
    xcb_atom_t values[COUNT] = {};
    for (std::size_t i = 0; i < COUNT; ++i) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookies[i], nullptr);
        if (!reply) return false;
        values[i] = reply->atom;
        std::free(reply);
    }
    atoms.clipboard = values[0];
    atoms.targets = values[1];
    atoms.multiple = values[2];
    atoms.timestamp = values[3];
    atoms.incr = values[4];
    atoms.atom_pair = values[5];
    atoms.utf8_string = values[6];
    atoms.text = values[7];
    atoms.compound_text = values[8];
    atoms.stamp = values[9];
    atoms.reading = values[10];
    text_targets = {atoms.utf8_string, XCB_ATOM_STRING, atoms.text};

    window = hidden_window();
    reader = hidden_window();
    xcb_xfixes_select_selection_input(c, root, atoms.clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_get_selection_owner_reply_t* current =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms.clipboard), nullptr);
    if (!current) return false;
    owner.store(current->owner);
    std::free(current);
    return !xcb_connection_has_error(c);
}

void ClipboardService::Impl::run(const std::string& display_name) {
    const bool connected = connect(display_name);
    if (connected) {
        running.store(true);
        // What the clipboard holds at start stays readable if its owner goes.
        if (const xcb_window_t current = owner.load(); current != 0) follow_copy(current);
    }
    {
        std::lock_guard lock(mutex);
        started = true;
    }
    started_cv.notify_all();
    if (!connected) {
        if (c) xcb_disconnect(c);
        c = nullptr;
        return;
    }

    std::array<pollfd, 2> fds{};
    fds[0].fd = xcb_get_file_descriptor(c);
    fds[0].events = POLLIN;
    fds[1].fd = wake_read;
    fds[1].events = POLLIN;
    for (;;) {
        bool busy = false;
        std::deque<std::function<void()>> pending;
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            pending.swap(commands);
        }
        for (auto& command : pending) {
            command();
            busy = true;
        }
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            handle(event);
            std::free(event);
            busy = true;
        }
        if (xcb_connection_has_error(c)) break;
        tick(Clock::now());
        xcb_flush(c);
        // Round trips made above may have queued events in xcb's memory,
        // which poll() would not see.
        if (busy) continue;
        const int ready = poll(fds.data(), fds.size(), timeout_ms(Clock::now()));
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            char buffer[64];
            while (::read(wake_read, buffer, sizeof buffer) > 0) {
            }
        }
    }
    shut_down();
}

void ClipboardService::Impl::shut_down() {
    running.store(false);
    while (!reads.empty()) finish_read(failure(MSG_NO_CONNECTION));
    deciding = 0;
    answer_counted();
    for (Claim& claim : claims) claim.done(failure(MSG_NO_CONNECTION));
    claims.clear();
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard lock(mutex);
        pending.swap(commands);
    }
    // Commands not run: their callers see the time-out text when their wait ends.
    xcb_disconnect(c);
    c = nullptr;
}

int ClipboardService::Impl::timeout_ms(Clock::time_point now) const {
    Clock::time_point next = now + 1s;
    if (!reads.empty()) next = std::min(next, reads.front()->deadline);
    for (const Drain& drain : drains) next = std::min(next, drain.deadline);
    for (const Send& send : sends) next = std::min(next, send.deadline);
    if (!claims.empty()) next = std::min(next, claims.front().deadline);
    if (watch) next = std::min(next, watch->reading ? watch->until : std::min(watch->next, watch->until));
    if (next <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void ClipboardService::Impl::tick(Clock::time_point now) {
    // A read whose time is up: a late answer goes to its drain.
    while (!reads.empty() && reads.front()->deadline <= now) give_up_read(MSG_NO_ANSWER);
    std::erase_if(drains, [this, now](const Drain& drain) {
        if (drain.deadline > now) return false;
        xcb_destroy_window(c, drain.window);
        return true;
    });
    // A read that waited for its owner to be done with a drain asks it now
    // (a drain ended, or the clipboard has another owner).
    start_front();
    std::erase_if(sends, [now](const Send& send) { return send.deadline <= now; });
    while (!claims.empty() && !asking_time && claims.front().deadline <= now) {
        claims.front().done(failure(MSG_TAKEN));
        claims.pop_front();
    }
    if (watch) {
        if (now >= watch->until) {
            watch.reset();
        } else if (!watch->reading && now >= watch->next) {
            watch->reading = true;
            const xcb_window_t watched = watch->owner;
            queue_read(ReadKind::Internal, INTERNAL_READ_LIMIT, [this, watched](TextResult text) {
                if (!watch_read_back(watched)) return;
                // The same text is no copy: the owner copied nothing, or the
                // very text it held, and the two look alike.
                if (!text || *text == watch->baseline) return;
                // The owner copied without claiming the clipboard again.
                copied(watched, std::move(*text), Clock::now());
                expect_claim_until = {};
                watch.reset();
            });
        }
    }
}

bool ClipboardService::Impl::watch_read_back(xcb_window_t watched) {
    if (!watch || watch->owner != watched) return false;
    watch->reading = false;
    watch->next = Clock::now() + WATCH_INTERVAL;
    if (owner.load() == watched) return true;
    watch.reset();
    return false;
}

xcb_window_t ClipboardService::Impl::owner_of(xcb_atom_t selection) {
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const xcb_window_t found = reply ? reply->owner : XCB_NONE;
    std::free(reply);
    return found;
}

bool ClipboardService::Impl::inside(xcb_window_t w, xcb_window_t ancestor) {
    // Window trees are shallow; the bound only guards against a loop.
    for (int depth = 0; depth < 64 && w != XCB_NONE && w != root; ++depth) {
        if (w == ancestor) return true;
        xcb_query_tree_reply_t* reply = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        if (!reply) return false;  // the window is gone
        w = reply->parent;
        std::free(reply);
    }
    return false;
}

// ================================================================ events

void ClipboardService::Impl::handle(xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == 0) {
        // An error, such as a requestor window that is gone.
        const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event);
        if (error->error_code == XCB_WINDOW)
            std::erase_if(sends, [&](const Send& send) { return send.requestor == error->resource_id; });
        return;
    }
    if (type == xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) {
        on_owner_change(*reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event));
        return;
    }
    switch (type) {
    case XCB_SELECTION_REQUEST:
        serve(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
        break;
    case XCB_SELECTION_CLEAR: {
        const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
        if (clear->selection == atoms.clipboard && clear->owner == window) owned = false;
        break;
    }
    case XCB_SELECTION_NOTIFY: {
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
        for (Drain& drain : drains)
            if (drain.window == notify->requestor) return drain_answered(drain, *notify);
        on_converted(*notify);
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (change->window == window) {
            if (change->atom == atoms.stamp && change->state == XCB_PROPERTY_NEW_VALUE && asking_time)
                on_time(change->time);
            break;
        }
        if (change->window == reader) {
            if (!reads.empty() && reads.front()->incremental && change->atom == atoms.reading &&
                change->state == XCB_PROPERTY_NEW_VALUE)
                on_read_chunk();
            break;
        }
        for (Drain& drain : drains)
            if (drain.window == change->window) {
                if (drain.incremental && change->atom == atoms.reading && change->state == XCB_PROPERTY_NEW_VALUE)
                    drain_step(drain);
                return;
            }
        if (change->state != XCB_PROPERTY_DELETE) break;
        for (Send& send : sends)
            if (send.requestor == change->window && send.property == change->atom) {
                send_step(send);
                break;
            }
        std::erase_if(sends, [](const Send& send) { return send.ended; });
        break;
    }
    default:
        break;
    }
}

// ================================================================ the change counter

void ClipboardService::Impl::follow_copy(xcb_window_t new_owner) {
    copy_owner = new_owner;
    copy_text.reset();
    const std::uint64_t id = ++copy_id;
    copy_reading = true;
    // Its text: to tell a later takeover from a copy, and to keep it
    // readable once its owner has gone.
    queue_read(ReadKind::Internal, INTERNAL_READ_LIMIT, [this, id](TextResult text) {
        if (copy_id != id) return;
        copy_reading = false;
        if (text) copy_text = std::move(*text);
    });
}

void ClipboardService::Impl::new_copy(xcb_window_t new_owner, Clock::time_point now) {
    count_copy(now);
    follow_copy(new_owner);
}

void ClipboardService::Impl::on_owner_change(const xcb_xfixes_selection_notify_event_t& event) {
    if (event.selection != atoms.clipboard) return;
    const xcb_window_t new_owner =
        event.subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER ? event.owner : XCB_NONE;
    owner.store(new_owner);
    if (watch && watch->owner != new_owner) watch.reset();
    // An owner that lost the clipboard keeps no read waiting (its read under
    // way may yet be given up), even were its window's number given to the
    // next one.
    if (!reads.empty() && reads.front()->owner != new_owner) reads.front()->owner = XCB_NONE;
    for (Drain& drain : drains)
        if (drain.owner != new_owner) drain.owner = XCB_NONE;
    // The owner went away: nothing was copied, and its last text stays.
    if (new_owner == XCB_NONE) {
        owner_gone_at = Clock::now();
        return;
    }
    // Our own claim was counted when it was made.
    if (new_owner == window) return;
    const Clock::time_point now = Clock::now();
    if (now < expect_claim_until || (watch && watch->owner == new_owner)) {
        // The first claim after an injected Ctrl+C is that copy. An owner
        // that claims again with the window it owned the clipboard with
        // (GTK does) is watched no more: its new text is this same copy.
        // The watch starts once the keys are sent and may outlast the
        // expectation: a claim by the watched owner is the copy all the same.
        expect_claim_until = {};
        watch.reset();
        new_copy(new_owner, now);
        return;
    }
    // A clipboard manager takes the text over right after a copy, or right
    // after its owner went away (to keep it).
    const bool recent = copy_owner != XCB_NONE &&
                        (now - copy_time < TAKEOVER_WINDOW || now - owner_gone_at < TAKEOVER_WINDOW);
    if (recent && client_of(new_owner) != client_of(copy_owner) && (copy_text || copy_reading)) {
        // Perhaps a clipboard manager taking over the text just copied: a
        // copy only if its text differs. Reads run in turn, so the text of
        // the last copy is known by the time this one ends.
        ++deciding;
        queue_read(ReadKind::Internal, INTERNAL_READ_LIMIT, [this, new_owner, now](TextResult text) {
            --deciding;
            if (owner.load() != new_owner) {
                // Superseded by a newer claim.
            } else if (text && copy_text && *text == *copy_text) {
                copy_owner = new_owner;
            } else {
                copied(new_owner, text ? std::optional<std::string>(std::move(*text)) : std::nullopt, now);
            }
            answer_counted();
        });
        return;
    }
    new_copy(new_owner, now);
}

// ================================================================ reading

void ClipboardService::Impl::read_for_caller(std::chrono::milliseconds silence, Clock::time_point cap,
                                             std::function<void(TextResult)> done) {
    if (owned) return done(owned_text);
    const xcb_window_t asked = owner.load();
    if (asked == XCB_NONE) {
        // Its owner has gone: what it held, as read last, stays.
        if (copy_text) return done(*copy_text);
        return done(failure(MSG_NO_TEXT));
    }
    auto on_read = [this, asked, silence, cap, done](TextResult text) {
        if (text) {
            // The freshest text of the last copy's owner.
            if (copy_owner == asked && owner.load() == asked) copy_text = *text;
            return done(std::move(text));
        }
        // The owner changed while it was asked: it went away (and refused,
        // or will never answer), or another program claimed the clipboard.
        // A refusal because the owner had gone comes after the news of it,
        // so the clipboard is now as the next read finds it.
        if (owner.load() != asked) return read_for_caller(silence, cap, done);
        done(std::move(text));
    };
    queue_read(ReadKind::Caller, silence, std::move(on_read), cap);
}

void ClipboardService::Impl::queue_read(ReadKind kind, std::chrono::milliseconds silence,
                                        std::function<void(TextResult)> done, std::optional<Clock::time_point> cap,
                                        xcb_atom_t selection) {
    auto read = std::make_unique<Read>();
    read->kind = kind;
    read->selection = selection != XCB_NONE ? selection : atoms.clipboard;
    read->silence = silence;
    read->cap = cap.value_or(Clock::now() + READ_TOTAL_LIMIT);
    read->done = std::move(done);
    if (kind == ReadKind::Caller && reads.size() > 1) {
        // Ahead of the counter's own reads that have not started.
        auto position = reads.begin() + 1;
        while (position != reads.end() && (*position)->kind == ReadKind::Caller) ++position;
        reads.insert(position, std::move(read));
        return;
    }
    reads.push_back(std::move(read));
    if (reads.size() == 1) start_front();
}

void ClipboardService::Impl::start_front() {
    if (reads.empty() || reads.front()->started) return;
    Read& read = *reads.front();
    const xcb_window_t current = owner_asked(read);
    const bool busy = current != XCB_NONE && std::any_of(drains.begin(), drains.end(), [&](const Drain& drain) {
                          return drain.owner == current;
                      });
    if (!busy) return start_read(read);
    if (!read.waiting) {
        read.waiting = true;
        heard(read);
    }
}

void ClipboardService::Impl::start_read(Read& read) {
    read.started = true;
    read.owner = owner_asked(read);
    read.incremental = false;
    read.data.clear();
    heard(read);
    xcb_delete_property(c, reader, atoms.reading);
    xcb_convert_selection(c, reader, read.selection, text_targets[read.target], atoms.reading, XCB_CURRENT_TIME);
}

xcb_window_t ClipboardService::Impl::hidden_window() {
    const xcb_window_t created = xcb_generate_id(c);
    const std::uint32_t attributes[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};  // override-redirect, events
    xcb_create_window(c, XCB_COPY_FROM_PARENT, created, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, attributes);
    return created;
}

void ClipboardService::Impl::give_up_read(std::string_view error) {
    const Read& read = *reads.front();
    if (read.started) {
        const Clock::time_point now = Clock::now();
        drains.push_back(Drain{reader, read.owner, read.incremental, now + DRAIN_STEP_LIMIT, now + DRAIN_LIMIT});
        reader = hidden_window();
    }
    finish_read(failure(error));
}

void ClipboardService::Impl::drain_answered(Drain& drain, const xcb_selection_notify_event_t& event) {
    if (drain.incremental) return;
    bool steps = false;
    if (event.property != XCB_NONE) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, drain.window, event.property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
        steps = reply && reply->type == atoms.incr;
        std::free(reply);
        // For a text in steps, this asks for the first.
        xcb_delete_property(c, drain.window, event.property);
    }
    if (!steps) return end_drain(drain.window);
    drain.incremental = true;
    drain_heard(drain);
}

void ClipboardService::Impl::drain_step(Drain& drain) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, drain.window, atoms.reading, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    const bool last = !reply || reply->bytes_after == 0;  // the empty step ends the text
    std::free(reply);
    if (last) return end_drain(drain.window);
    xcb_delete_property(c, drain.window, atoms.reading);
    drain_heard(drain);
}

void ClipboardService::Impl::drain_heard(Drain& drain) {
    drain.deadline = std::min(Clock::now() + DRAIN_STEP_LIMIT, drain.end);
    // The owner a read waits for is alive: the read waits on.
    if (drain.owner != XCB_NONE && drain.owner == owner.load() && !reads.empty() && reads.front()->waiting &&
        !reads.front()->started)
        heard(*reads.front());
}

void ClipboardService::Impl::end_drain(xcb_window_t window) {
    xcb_destroy_window(c, window);
    std::erase_if(drains, [window](const Drain& drain) { return drain.window == window; });
}

void ClipboardService::Impl::next_target(Read& read) {
    if (++read.target < text_targets.size()) {
        start_read(read);
        return;
    }
    finish_read(failure(MSG_NO_TEXT));
}

void ClipboardService::Impl::finish_read(TextResult result) {
    std::unique_ptr<Read> read = std::move(reads.front());
    reads.pop_front();
    read->done(std::move(result));
    start_front();
}

void ClipboardService::Impl::on_converted(const xcb_selection_notify_event_t& event) {
    if (event.requestor != reader || reads.empty()) return;
    Read& read = *reads.front();
    if (event.selection != read.selection || !read.started || read.incremental) return;
    if (event.property == XCB_NONE) {
        if (event.target == text_targets[read.target]) next_target(read);
        return;
    }
    if (event.property != atoms.reading) return;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 1, reader, atoms.reading, XCB_GET_PROPERTY_TYPE_ANY, 0, MAX_TEXT_BYTES / 4 + 1),
        nullptr);
    if (!reply || reply->type == XCB_NONE) {
        std::free(reply);
        next_target(read);
        return;
    }
    if (reply->type == atoms.incr) {
        // The owner sends the text in steps, each time we delete the
        // property (the read above deleted it).
        std::free(reply);
        read.incremental = true;
        heard(read);
        return;
    }
    const bool too_large = reply->bytes_after > 0;
    const bool bytes = reply->format == 8 || xcb_get_property_value_length(reply) == 0;
    if (!too_large && bytes) {
        read.type = reply->type;
        read.data.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    if (too_large) return finish_read(failure(MSG_TOO_LARGE));
    if (!bytes) return next_target(read);
    decode_and_finish(read);
}

void ClipboardService::Impl::on_read_chunk() {
    Read& read = *reads.front();
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 1, reader, atoms.reading, XCB_GET_PROPERTY_TYPE_ANY, 0, MAX_TEXT_BYTES / 4 + 1),
        nullptr);
    if (!reply) return;
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply));
    if (length == 0) {
        std::free(reply);
        decode_and_finish(read);
        return;
    }
    if (read.data.size() + length > MAX_TEXT_BYTES || reply->format != 8) {
        std::free(reply);
        give_up_read(MSG_TOO_LARGE);
        return;
    }
    read.type = reply->type;
    read.data.append(static_cast<const char*>(xcb_get_property_value(reply)), length);
    std::free(reply);
    heard(read);
}

void ClipboardService::Impl::decode_and_finish(Read& read) {
    // Some programs end their text with a NUL byte, which is not part of it.
    if (!read.data.empty() && read.data.back() == '\0') read.data.pop_back();
    if (read.type == XCB_ATOM_STRING) return finish_read(latin1_to_utf8(read.data));
    if (read.type == atoms.compound_text) {
        // Only its ASCII form is read; anything else is asked for in another form.
        for (const char byte : read.data)
            if (static_cast<unsigned char>(byte) >= 0x80 || byte == 0x1B) return next_target(read);
        return finish_read(std::move(read.data));
    }
    // UTF8_STRING, as most programs give it; Tk writes characters beyond
    // U+FFFF as two encoded surrogate halves. A program that answers with
    // data of another kind (an image under any name asked for) gave no text.
    if (read.type != atoms.utf8_string && read.type != atoms.text) return next_target(read);
    finish_read(utf8_from_cesu8(read.data));
}

// ================================================================ serving our text

void ClipboardService::Impl::serve(const xcb_selection_request_event_t& request) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = XCB_NONE;
    const bool ours = request.selection == atoms.clipboard && owned && request.owner == window &&
                      (request.time == XCB_CURRENT_TIME || request.time >= owned_time);
    if (ours) {
        // Clients older than the ICCCM leave the property out.
        const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
        if (convert(request.requestor, request.target, property, false)) notify.property = property;
    }
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
}

bool ClipboardService::Impl::convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property,
                                     bool in_multiple) {
    if (target == atoms.targets) {
        const xcb_atom_t offered[] = {atoms.targets,    atoms.timestamp, atoms.multiple,
                                      atoms.utf8_string, XCB_ATOM_STRING, atoms.text};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                            sizeof offered / sizeof offered[0], offered);
        return true;
    }
    if (target == atoms.timestamp) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &owned_time);
        return true;
    }
    if (target == atoms.utf8_string || target == atoms.text) {
        put_text(requestor, property, atoms.utf8_string, owned_text);
        return true;
    }
    if (target == XCB_ATOM_STRING) {
        put_text(requestor, property, XCB_ATOM_STRING, utf8_to_latin1(owned_text));
        return true;
    }
    if (target == atoms.multiple && !in_multiple) {
        // Pairs of (target, property) in the requestor's property; a pair
        // we cannot convert gets None as its property.
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, requestor, property, atoms.atom_pair, 0, 1024), nullptr);
        if (!reply || reply->format != 32) {
            std::free(reply);
            return false;
        }
        const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply)) / 4;
        std::vector<xcb_atom_t> pairs(static_cast<const xcb_atom_t*>(xcb_get_property_value(reply)),
                                      static_cast<const xcb_atom_t*>(xcb_get_property_value(reply)) + count);
        std::free(reply);
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
            if (pairs[i + 1] == XCB_NONE || !convert(requestor, pairs[i], pairs[i + 1], true))
                pairs[i + 1] = XCB_NONE;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atoms.atom_pair, 32,
                            static_cast<std::uint32_t>(pairs.size()), pairs.data());
        return true;
    }
    return false;
}

void ClipboardService::Impl::put_text(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::string data) {
    if (data.size() <= chunk_limit()) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                            static_cast<std::uint32_t>(data.size()), data.data());
        return;
    }
    // INCR: announce the size; each time the requestor deletes the
    // property, the next piece goes in; an empty piece ends the transfer.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &events);
    const auto size = static_cast<std::uint32_t>(data.size());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atoms.incr, 32, 1, &size);
    std::erase_if(sends, [&](const Send& send) { return send.requestor == requestor && send.property == property; });
    sends.push_back(Send{requestor, property, type, std::move(data), 0, false, Clock::now() + SEND_STEP_LIMIT});
}

void ClipboardService::Impl::send_step(Send& send) {
    const std::size_t length = std::min(chunk_limit(), send.data.size() - send.offset);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, send.requestor, send.property, send.type, 8,
                        static_cast<std::uint32_t>(length), send.data.data() + send.offset);
    send.offset += length;
    send.deadline = Clock::now() + SEND_STEP_LIMIT;
    if (length == 0) {
        send.ended = true;
        const bool more = std::any_of(sends.begin(), sends.end(), [&](const Send& other) {
            return &other != &send && other.requestor == send.requestor && !other.ended;
        });
        if (!more) {
            const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(c, send.requestor, XCB_CW_EVENT_MASK, &none);
        }
    }
}

// ================================================================ claiming

void ClipboardService::Impl::ask_time() {
    // An empty append changes nothing but brings a PropertyNotify with the server's time.
    asking_time = true;
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, atoms.stamp, XCB_ATOM_STRING, 8, 0, nullptr);
}

void ClipboardService::Impl::on_time(xcb_timestamp_t time) {
    asking_time = false;
    if (claims.empty()) return;
    Claim claim = std::move(claims.front());
    claims.pop_front();
    if (!claims.empty()) ask_time();
    // A claim stamped with this time has no effect when another program
    // claimed the clipboard after it: that newer copy is never replaced.
    xcb_set_selection_owner(c, window, atoms.clipboard, time);
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms.clipboard), nullptr);
    const bool taken = reply && reply->owner == window;
    std::free(reply);
    if (!taken) {
        claim.done(failure(MSG_TAKEN));
        return;
    }
    owned = true;
    owned_text = claim.text;
    owned_time = time;
    owner.store(window);
    watch.reset();
    copied(window, std::move(claim.text), Clock::now());
    claim.done({});
}

// ================================================================ the service

ClipboardService::ClipboardService(std::string display_name) : impl_(std::make_unique<Impl>()) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    impl_->wake_read = fds[0];
    impl_->wake_write = fds[1];
    Impl* impl = impl_.get();
    impl_->thread = std::thread([impl, name = std::move(display_name)] { impl->run(name); });
    std::unique_lock lock(impl_->mutex);
    impl_->started_cv.wait_for(lock, START_LIMIT, [impl] { return impl->started; });
}

ClipboardService::~ClipboardService() {
    if (impl_->thread.joinable()) {
        {
            std::lock_guard lock(impl_->mutex);
            impl_->stopping = true;
        }
        impl_->wake();
        impl_->thread.join();
    }
    if (impl_->wake_read >= 0) close(impl_->wake_read);
    if (impl_->wake_write >= 0) close(impl_->wake_write);
}

bool ClipboardService::running() const { return impl_->running.load(); }

std::uint32_t ClipboardService::sequence() const { return impl_->sequence.load(std::memory_order_acquire); }

std::uint32_t ClipboardService::counted_sequence() {
    Impl* impl = impl_.get();
    const std::optional<std::uint32_t> counted = impl->call<std::optional<std::uint32_t>>(
        [impl](std::function<void(std::optional<std::uint32_t>)> done) {
            // The server sends every event that came before a request ahead
            // of its answer: once the answer is in, they are all queued here.
            std::free(xcb_get_input_focus_reply(impl->c, xcb_get_input_focus(impl->c), nullptr));
            while (xcb_generic_event_t* event = xcb_poll_for_queued_event(impl->c)) {
                impl->handle(event);
                std::free(event);
            }
            impl->counted_waiters.push_back([done](std::uint32_t value) { done(value); });
            impl->answer_counted();
        },
        READ_TOTAL_LIMIT, std::nullopt);
    return counted.value_or(sequence());
}

std::expected<std::string, std::string> ClipboardService::read(std::chrono::milliseconds limit) {
    Impl* impl = impl_.get();
    const auto total = std::max(limit, READ_TOTAL_LIMIT);
    const Clock::time_point cap = Clock::now() + total;
    return impl->call<TextResult>(
        [impl, limit, cap](std::function<void(TextResult)> done) {
            impl->read_for_caller(limit, cap, std::move(done));
        },
        total, failure(running() ? MSG_NO_ANSWER : MSG_NO_CONNECTION));
}

std::expected<void, std::string> ClipboardService::write(const std::string& text) {
    Impl* impl = impl_.get();
    return impl->call<ClaimResult>(
        [impl, text](std::function<void(ClaimResult)> done) {
            impl->claims.push_back(Impl::Claim{text, std::move(done), Clock::now() + WRITE_LIMIT});
            if (!impl->asking_time) impl->ask_time();
        },
        WRITE_LIMIT, failure(running() ? MSG_TAKEN : MSG_NO_CONNECTION));
}

std::optional<std::string> ClipboardService::selection_of(std::uint32_t window) {
    using Selected = std::optional<std::string>;
    if (window == XCB_NONE) return std::nullopt;
    Impl* impl = impl_.get();
    const Clock::time_point cap = Clock::now() + READ_TOTAL_LIMIT;
    return impl->call<Selected>(
        [impl, window, cap](std::function<void(Selected)> done) {
            // Toolkits own their selections with a hidden window of their
            // own (GTK, Qt), others with the window holding the text (Xt),
            // and some programs from a second X connection (alacritty,
            // LibreOffice): the same process all the same.
            const xcb_window_t selection_owner = impl->owner_of(XCB_ATOM_PRIMARY);
            if (selection_owner == XCB_NONE) return done(std::nullopt);
            if (impl->client_of(selection_owner) != impl->client_of(window) && !impl->inside(selection_owner, window)) {
                const std::uint32_t process = client_process(impl->c, selection_owner);
                if (process == 0 || process != client_process(impl->c, window)) return done(std::nullopt);
            }
            impl->queue_read(
                Impl::ReadKind::Caller, READ_LIMIT,
                [done](TextResult text) { done(text ? Selected(std::move(*text)) : std::nullopt); }, cap,
                XCB_ATOM_PRIMARY);
        },
        READ_TOTAL_LIMIT, std::nullopt);
}

void ClipboardService::before_copy() {
    {
        std::lock_guard lock(impl_->baseline_mutex);
        impl_->baseline.reset();
    }
    if (!running()) return;
    Impl* impl = impl_.get();
    const xcb_window_t current = impl->owner.load();
    if (current != XCB_NONE && current != impl->window) {
        auto text = read(BASELINE_LIMIT);
        if (text && impl->owner.load() == current) {
            std::lock_guard lock(impl->baseline_mutex);
            impl->baseline = Impl::Baseline{current, std::move(*text)};
        }
    }
    // The application may claim the clipboard, and the event thread hear of
    // it, before the thread sending the keys goes on: the claim is expected
    // from now on, once the event thread has taken note.
    (void)impl->call<bool>(
        [impl](std::function<void(bool)> done) {
            impl->expect_claim_until = Clock::now() + WATCH_LIMIT;
            impl->watch.reset();
            done(true);
        },
        0ms, false);
}

void ClipboardService::after_copy(bool keys_sent) {
    if (!running()) return;
    std::optional<Impl::Baseline> noted;
    {
        std::lock_guard lock(impl_->baseline_mutex);
        noted.swap(impl_->baseline);
    }
    Impl* impl = impl_.get();
    impl->post([impl, keys_sent, noted = std::move(noted)]() mutable {
        if (!keys_sent) {
            impl->expect_claim_until = {};
            return;
        }
        // The copy's claim, if already heard, was counted and ended the
        // expectation: nothing is left to watch. Until then, an owner that
        // keeps the clipboard is watched.
        const Clock::time_point now = Clock::now();
        if (noted && impl->owner.load() == noted->owner && now < impl->expect_claim_until)
            impl->watch = Impl::Watch{noted->owner, std::move(noted->text), now + WATCH_LIMIT, now + WATCH_INTERVAL};
    });
}

}  // namespace velko::desktop::x11
