// The CLIPBOARD selection, on an X connection and an event thread of its own.
//
// Any thread may call it; nothing here waits for Qt or its UI thread. It
// - serves the text it owns to other programs (TARGETS, TIMESTAMP, MULTIPLE,
//   UTF8_STRING, STRING, TEXT; large texts in INCR steps);
// - reads another program's text with a bounded wait (on each step, and on
//   the whole read); an owner that goes away while it is asked leaves its
//   text, as when it went just before; a read given up leaves the owner its
//   window and takes the rest of what it sends there, and the next read of
//   that owner waits until it is done (xclip serves one request at a time);
// - claims the clipboard with a fresh server time and never takes it from an
//   owner that claimed after that time;
// - keeps the change counter, which rises once for every copy a user makes:
//   * a new owner is a copy, except a program that takes over the text the
//     previous owner had just copied or just left (a clipboard manager): a
//     claim by another client, within TAKEOVER_WINDOW of the last copy or of
//     the owner going away, of the very same text; the first claim within
//     WATCH_LIMIT of before_copy(), or by the owner being watched (below),
//     is always the injected copy;
//   * an owner that changes its text without claiming the clipboard again
//     (Tk does so) is seen around an injected Ctrl+C: before_copy() reads the
//     text first, after_copy() has the event thread read it again every
//     WATCH_INTERVAL until it differs, another owner claims, or WATCH_LIMIT;
//   * such an owner that copies the very text it holds changes nothing, and
//     its old text is no copy: on the wire, a text copied again looks the
//     same as one whose selection is gone (or deleted) long ago;
//   * the owner going away is no copy: its last text, as read here, stays
//     readable until someone else claims the clipboard;
//   * counted_sequence() includes every copy made before it was called.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace velko::desktop::x11 {

class ClipboardService {
public:
    // Longest wait for another program's text, or for the next step of a
    // text it sends in steps (INCR): a busy program may take seconds over a
    // long text, but it is never silent that long.
    static constexpr std::chrono::milliseconds READ_LIMIT{500};
    // However lively the program holding the clipboard, a read ends after this long.
    static constexpr std::chrono::milliseconds READ_TOTAL_LIMIT{4000};
    // Longest wait for the text before an injected copy.
    static constexpr std::chrono::milliseconds BASELINE_LIMIT{150};
    // Longest wait for a claim of the clipboard.
    static constexpr std::chrono::milliseconds WRITE_LIMIT{1000};
    static constexpr std::chrono::milliseconds TAKEOVER_WINDOW{1000};
    static constexpr std::chrono::milliseconds WATCH_INTERVAL{25};
    static constexpr std::chrono::milliseconds WATCH_LIMIT{1300};

    // Connects and starts the event thread; waits (briefly) until it runs.
    explicit ClipboardService(std::string display_name);
    // Stops the thread; a text we own is no longer served.
    ~ClipboardService();
    ClipboardService(const ClipboardService&) = delete;
    ClipboardService& operator=(const ClipboardService&) = delete;

    // False without a connection or without the XFixes extension.
    bool running() const;
    // The counter as the event thread has heard so far. Never blocks.
    std::uint32_t sequence() const;
    // The counter with every copy the X server saw before this call: the
    // events that came before a round trip are taken in, and a claim whose
    // text is being read (a copy, or a clipboard manager taking the text
    // over?) is waited for. Such a read ends within READ_TOTAL_LIMIT; past
    // that (the service is stuck), the counter as heard.
    std::uint32_t counted_sequence();
    // The clipboard's text as UTF-8, or this service's error text. `limit`
    // bounds each wait for the owner; the whole read takes READ_TOTAL_LIMIT
    // at most (`limit` when that is longer).
    std::expected<std::string, std::string> read(std::chrono::milliseconds limit = READ_LIMIT);
    // Claims the clipboard with `text`; fails when another program owns it
    // since after this call began.
    std::expected<void, std::string> write(const std::string& text);

    // The text selected in `window`: PRIMARY's, when its owner is a window
    // of the same X client, a window inside `window`, or a window of the
    // same process (as the X server tells it); none otherwise, or when the
    // owner does not answer within READ_LIMIT.
    std::optional<std::string> selection_of(std::uint32_t window);

    // Around an injected Ctrl+C: notes the current owner's text and expects
    // the copy's claim from then on; once the keys went out (`keys_sent`),
    // watches for a copy by an owner that keeps the clipboard.
    void before_copy();
    void after_copy(bool keys_sent);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velko::desktop::x11
