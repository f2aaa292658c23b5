// The system functions on Windows, run against the system itself (Wine on
// an X server of its own in CI: see run.sh).
//
// The tests that hold injected keys down show no window: under Wine a window
// that has just taken the focus is told the X server's key map a moment
// later, and Wine then lifts every key the X server does not see down,
// injected ones included. Injected keys reach the key state and the hotkeys
// without a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "desktop/win32/utf16.h"
#include "desktop/win32/win32_system.h"
#include "win32_test_support.h"

namespace velko::desktop::win32 {
namespace {

using namespace std::chrono_literals;
using testing::ClipboardHolder;
using testing::EditWindow;
using testing::ForeignHotkey;
using testing::KeyPresser;
using testing::wait_until;

// A fatal assertion needs a void function, so a text that does not parse is recorded as a failure
// and the test goes on with a default key.
ShortcutKey shortcut(const char* text) {
    auto key = parse_shortcut(text);
    EXPECT_TRUE(key.has_value()) << text;
    return key.value_or(ShortcutKey{});
}

// What the shortcut handler was told, and on which thread.
class Reports {
public:
    struct Report {
        ShortcutKey key;
        ShortcutState state;
        DWORD thread;
    };

    // The returned function keeps a pointer to this object, which must therefore outlive every
    // system it is handed to. The thread id is taken inside the call, so it names the thread that
    // reports.
    ShortcutHandler handler() {
        return [this](const ShortcutKey& key, ShortcutState state) {
            std::lock_guard lock(mutex_);
            reports_.push_back(Report{key, state, GetCurrentThreadId()});
        };
    }
    // Hands out a copy made under the lock, so a test can walk through it while further reports
    // arrive.
    std::vector<Report> all() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Counts the reports of all shortcuts, the barrier's included, so it suits only the time
    // before the first `use_barrier`.
    std::size_t count(ShortcutState state) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(reports_.begin(), reports_.end(), [&](const Report& r) { return r.state == state; }));
    }
    // Counts the reports of one shortcut, which uses of the barrier leave unchanged.
    std::size_t count(const ShortcutKey& key, ShortcutState state) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(reports_.begin(), reports_.end(), [&](const Report& r) {
            return r.key == key && r.state == state;
        }));
    }

private:
    // Reports arrive on the system's threads while the test thread counts them, so each access to
    // the list takes this lock.
    std::mutex mutex_;
    std::vector<Report> reports_;
};

// Each test gets a fresh system and an empty list of reports. Keys, hotkeys and the clipboard
// belong to the whole session, though, so what a test leaves there is met by the next one.
class Win32SystemTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(system_.has_service_window()); }

    // Puts a text of a format of our own on the clipboard, outside the object.
    static void place_private_format(UINT format) {
        ASSERT_TRUE(OpenClipboard(nullptr));
        EmptyClipboard();
        // The clipboard takes only movable memory. Once `SetClipboardData` succeeds the system
        // owns the block, so it is not freed here.
        HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, 4);
        ASSERT_NE(memory, nullptr);
        std::memset(GlobalLock(memory), 'x', 4);
        GlobalUnlock(memory);
        EXPECT_NE(SetClipboardData(format, memory), nullptr);
        CloseClipboard();
    }

    // A full use of another shortcut of `system`, waited for until its
    // release is reported. The service reads the key events in the order they
    // were injected and every release watcher polls the keys at the same pace,
    // so once the barrier's release is reported, whatever the keys injected
    // before it were going to bring has been reported too. Registers the
    // barrier's shortcut on first use.
    static void use_barrier(Win32System& system, Reports& reports) {
        const ShortcutKey barrier = shortcut("Control+Shift+F9");
        // Without a reported release the barrier may not be registered yet. It may also be, if an
        // earlier use was never reported, which is why that one error is accepted.
        if (reports.count(barrier, ShortcutState::Released) == 0) {
            auto registered = system.register_shortcut(barrier);
            if (!registered) {
                ASSERT_EQ(registered.error(), "the shortcut is already registered");
            }
        }
        // Taken before the keys are injected, so that the wait is for the release of this very use
        // and not of an earlier one.
        const std::size_t before = reports.count(barrier, ShortcutState::Released);
        // Its destructor lifts Control and Shift when the function ends. Key state is shared by
        // the whole session, so they are then up for a caller that was holding them too.
        KeyPresser keys;
        keys.press(VK_CONTROL);
        keys.press(VK_SHIFT);
        keys.press(VK_F9);
        keys.release(VK_F9);
        ASSERT_TRUE(wait_until([&] { return reports.count(barrier, ShortcutState::Released) == before + 1; }))
            << "the barrier shortcut was not reported";
    }
    void use_barrier() { use_barrier(system_, reports_); }

    // Before the system: its watcher threads end before the reports go.
    Reports reports_;
    Win32System system_;
};

// ---------------------------------------------------------------- the service thread

TEST_F(Win32SystemTest, ServiceThreadIsNotTheCallersThread) {
    // 0 is never the id of a running thread, so this also shows that the thread was started.
    EXPECT_NE(system_.service_thread_id(), 0u);
    EXPECT_NE(system_.service_thread_id(), GetCurrentThreadId());
}

// ---------------------------------------------------------------- keys and windows

TEST_F(Win32SystemTest, WatchedKeysAreUpAtRest) {
    for (WatchedKey key :
         {WatchedKey::Control, WatchedKey::Alt, WatchedKey::Shift, WatchedKey::LeftSuper, WatchedKey::RightSuper})
        EXPECT_FALSE(system_.key_down(key)) << static_cast<int>(key);
}

TEST_F(Win32SystemTest, InjectedKeyReadsDownThenUp) {
    // The code to inject for each watched key; VK_MENU is the Alt key.
    const std::pair<WatchedKey, WORD> keys[] = {
        {WatchedKey::Control, VK_CONTROL}, {WatchedKey::Alt, VK_MENU},   {WatchedKey::Shift, VK_SHIFT},
        {WatchedKey::LeftSuper, VK_LWIN},  {WatchedKey::RightSuper, VK_RWIN},
    };
    for (const auto& [key, virtual_key] : keys) {
        // Made anew in each round, so its destructor lifts the key before the next one is tried,
        // even after a failed expectation.
        KeyPresser keys_down;
        keys_down.press(virtual_key);
        // An injected event may reach the key state only after the call that sent it has returned,
        // so the state is polled.
        EXPECT_TRUE(wait_until([&] { return system_.key_down(key); })) << static_cast<int>(key);
        // One key down must not read as another; the left and the right Windows key in particular
        // have to be told apart.
        for (const auto& [other, unused] : keys) {
            if (other != key) {
                EXPECT_FALSE(system_.key_down(other)) << static_cast<int>(key) << " " << static_cast<int>(other);
            }
        }
        keys_down.release(virtual_key);
        EXPECT_TRUE(wait_until([&] { return !system_.key_down(key); })) << static_cast<int>(key);
    }
}

TEST_F(Win32SystemTest, ReleaseControlLetsGoOfControl) {
    KeyPresser keys_down;
    keys_down.press(VK_CONTROL);
    ASSERT_TRUE(wait_until([&] { return system_.key_down(WatchedKey::Control); }));
    // The presser still lists Control, so its destructor sends one more key-up for a key that is
    // already up.
    system_.release_control();
    EXPECT_TRUE(wait_until([&] { return !system_.key_down(WatchedKey::Control); }));
}

TEST_F(Win32SystemTest, ForegroundWindowIsOurWindowAndProcess) {
    EditWindow window(L"front", 0, 0);
    ASSERT_TRUE(window.created());
    // The focus may arrive a little later than the window, and asking earlier could give the
    // window that was in front before.
    ASSERT_TRUE(wait_until([&] { return window.focused(); }));
    const ForegroundWindow front = system_.foreground_window();
    // The handle goes through `uintptr_t` to 64 bits, so the comparison is the same whatever the
    // size of a pointer.
    EXPECT_EQ(front.window, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window.top())));
    EXPECT_EQ(front.process, static_cast<std::uint32_t>(GetCurrentProcessId()));
}

// ---------------------------------------------------------------- clipboard

TEST_F(Win32SystemTest, SequenceNumberRisesOnWrite) {
    const std::uint32_t before = system_.clipboard_sequence();
    ASSERT_TRUE(system_.write_clipboard("one"));
    const std::uint32_t after_first = system_.clipboard_sequence();
    // Only a rise is asked for, not its size, since one write can count as more than one change.
    EXPECT_GT(after_first, before);
    ASSERT_TRUE(system_.write_clipboard("two"));
    EXPECT_GT(system_.clipboard_sequence(), after_first);
}

TEST_F(Win32SystemTest, WrittenTextReadsBackExactly) {
    // Chosen for what a conversion could spoil: blanks and empty lines at the ends, characters
    // that take two UTF-16 units, and line feeds that must not become CR LF. The empty text must
    // read back as a text, not fail as a clipboard without one.
    const std::string texts[] = {
        "  Grüße aus Köln,\r\nzweite Zeile\r\n\r\n",
        "\xF0\x9F\x98\x80 emoji, \xF0\x9D\x84\x9E clef, 日本語\ttab ",
        "lone\nline feeds\nstay",
        "",
    };
    for (const std::string& text : texts) {
        ASSERT_TRUE(system_.write_clipboard(text)) << text;
        const auto read = system_.read_clipboard();
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, text);
    }
}

TEST_F(Win32SystemTest, InvalidUtf8IsWrittenWithReplacements) {
    // 0xFF never occurs in UTF-8, and E2 82 is the start of a three-byte character cut short. The
    // literal is split because `b` is a hex digit and would otherwise be taken into the escape.
    ASSERT_TRUE(system_.write_clipboard("a\xFF" "b\xE2\x82"));
    const auto read = system_.read_clipboard();
    ASSERT_TRUE(read.has_value()) << read.error();
    // EF BF BD is U+FFFD. The cut character becomes a single replacement, not one for each of its
    // two bytes.
    EXPECT_EQ(*read, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST_F(Win32SystemTest, WritePlacesUnicodeTextAlone) {
    const UINT private_format = RegisterClipboardFormatW(L"Velko test format");
    ASSERT_NE(private_format, 0u);
    place_private_format(private_format);
    // Makes sure that the format is there before the write; otherwise its absence afterwards would
    // prove nothing.
    ASSERT_TRUE(IsClipboardFormatAvailable(private_format));

    const std::string text = "Zeile\r\n\xF0\x9F\x98\x80";
    ASSERT_TRUE(system_.write_clipboard(text));

    ASSERT_TRUE(OpenClipboard(nullptr));
    // What was there before is gone; nothing but Unicode text was placed.
    // The system may offer its own conversions of it (CF_TEXT, CF_OEMTEXT,
    // CF_LOCALE), never a registered format.
    const std::set<UINT> allowed = {CF_UNICODETEXT, CF_TEXT, CF_OEMTEXT, CF_LOCALE};
    bool unicode = false;
    // The enumeration starts from 0, takes the previous format each time and ends with 0. It works
    // only while the clipboard is open.
    for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
        EXPECT_TRUE(allowed.contains(format)) << "format " << format;
        unicode = unicode || format == CF_UNICODETEXT;
    }
    EXPECT_TRUE(unicode);
    // UTF-16 with its terminating NUL.
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    // The handle still belongs to the clipboard, so it is locked, read and unlocked but not freed,
    // and it is used only until the clipboard is closed.
    ASSERT_NE(data, nullptr);
    const std::wstring expected = to_wide(text);
    // The five letters, CR LF and the two units of the emoji make 9 units, with the NUL 10, so at
    // least 20 bytes. More is accepted, as the system may round the size of a block up.
    ASSERT_GE(GlobalSize(data), (expected.size() + 1) * sizeof(wchar_t));
    const auto* units = static_cast<const wchar_t*>(GlobalLock(data));
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(std::wstring(units, expected.size()), expected);
    EXPECT_EQ(units[expected.size()], L'\0');
    GlobalUnlock(data);
    CloseClipboard();
}

TEST_F(Win32SystemTest, ReadOfAClipboardWithoutTextFails) {
    const UINT private_format = RegisterClipboardFormatW(L"Velko test format");
    // Empties the clipboard first, so no text of an earlier test is left to be read.
    place_private_format(private_format);
    const auto read = system_.read_clipboard();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "the clipboard holds no text");
}

TEST_F(Win32SystemTest, ClipboardHeldByAnotherThreadIsTriedSixTimes) {
    // Placed before the clipboard is blocked, so that the last read can show that the refused
    // write changed nothing.
    ASSERT_TRUE(system_.write_clipboard("kept"));
    ClipboardHolder holder;
    ASSERT_TRUE(holder.holding());

    const auto start = std::chrono::steady_clock::now();
    const auto written = system_.write_clipboard("refused");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(written.has_value());
    // Only the start is compared; what follows the colon is left open.
    EXPECT_TRUE(written.error().starts_with("the clipboard could not be opened: ")) << written.error();
    EXPECT_GE(elapsed, 25ms);  // five pauses of 5 ms between the six attempts

    const auto read = system_.read_clipboard();
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with("the clipboard could not be opened: ")) << read.error();

    // Returns only after the holder's thread has closed the clipboard and ended, so the read below
    // needs no polling.
    holder.release();
    const auto after = system_.read_clipboard();
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(*after, "kept");
}

TEST_F(Win32SystemTest, InjectedCopyPutsTheSelectionOnTheClipboard) {
    const std::wstring text = L"Erste Zeile\r\nGrüße aus Köln \U0001F600\r\nletzte Zeile";
    const std::wstring selected = L"Grüße aus Köln \U0001F600\r\nletzte";
    // Positions count UTF-16 units, as the edit control does. The first line with its CR LF takes
    // 13, and the selection has 25, two of them for the emoji, so it runs from 13 to 38.
    const auto begin = static_cast<int>(text.find(selected));
    EditWindow window(text, begin, begin + static_cast<int>(selected.size()));
    ASSERT_TRUE(window.created());
    ASSERT_TRUE(wait_until([&] { return window.focused(); }));
    // Under Wine the keys may still be lifted shortly after the focus arrives; a Control lifted
    // halfway through would spoil the copy.
    ASSERT_TRUE(window.settled());

    ASSERT_TRUE(system_.write_clipboard("before the copy"));
    const std::uint32_t before = system_.clipboard_sequence();
    const ForegroundWindow target = system_.foreground_window();

    EXPECT_EQ(system_.send_copy_keystrokes(), 4);
    std::string copied;
    // The edit control copies on its own thread, and the sequence number can move before the new
    // text is there. A failed read or the old text therefore means "not yet", and the wait goes
    // on.
    const bool arrived = wait_until([&] {
        if (system_.clipboard_sequence() == before) return false;
        const auto read = system_.read_clipboard();
        if (!read || *read == "before the copy") return false;
        copied = *read;
        return true;
    });
    ASSERT_TRUE(arrived);
    EXPECT_EQ(copied, from_wide(selected));
    // The window in front must be the same as before the keystrokes.
    EXPECT_EQ(system_.foreground_window(), target);
    // A Control left down would turn the user's next key into a shortcut.
    EXPECT_TRUE(wait_until([&] { return !system_.key_down(WatchedKey::Control); }));
}

// ---------------------------------------------------------------- shortcuts

TEST_F(Win32SystemTest, ShortcutHeldByAnotherWindowIsRefusedWithTheSystemsText) {
    const ShortcutKey key = shortcut("Control+Alt+J");
    {
        // Lives only in this block; its destructor waits until the hotkey is free again, so the
        // registration after the block can follow at once.
        ForeignHotkey other(MOD_CONTROL | MOD_ALT, 'J');
        ASSERT_TRUE(other.registered()) << testing::system_text(other.error());
        const auto refused = system_.register_shortcut(key);
        ASSERT_FALSE(refused.has_value());
        EXPECT_FALSE(refused.error().empty());
        EXPECT_EQ(refused.error(), testing::system_text(ERROR_HOTKEY_ALREADY_REGISTERED));
    }
    // Once the other window let go of it, it can be had.
    EXPECT_TRUE(system_.register_shortcut(key));
}

TEST_F(Win32SystemTest, RegistrationIsKeptUntilUnregistered) {
    const ShortcutKey key = shortcut("Control+Shift+F7");
    ASSERT_TRUE(system_.register_shortcut(key));
    {
        const auto again = system_.register_shortcut(key);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), "the shortcut is already registered");
        // A second window being refused shows that the hotkey is held in the system and not merely
        // noted in the object.
        ForeignHotkey other(MOD_CONTROL | MOD_SHIFT, VK_F7);
        EXPECT_FALSE(other.registered());
    }
    ASSERT_TRUE(system_.unregister_shortcut(key));
    {
        ForeignHotkey other(MOD_CONTROL | MOD_SHIFT, VK_F7);
        EXPECT_TRUE(other.registered()) << testing::system_text(other.error());
    }
    // Unregistering twice is reported as an error instead of passing silently.
    const auto missing = system_.unregister_shortcut(key);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "the shortcut is not registered");
}

TEST_F(Win32SystemTest, EndOfTheObjectFreesItsShortcuts) {
    {
        // The destructor must have freed the hotkey by the time it returns: the attempt after the
        // block is made once, without waiting.
        Win32System other;
        ASSERT_TRUE(other.register_shortcut(shortcut("Control+Shift+F8")));
        ForeignHotkey held(MOD_CONTROL | MOD_SHIFT, VK_F8);
        EXPECT_FALSE(held.registered());
    }
    ForeignHotkey free(MOD_CONTROL | MOD_SHIFT, VK_F8);
    EXPECT_TRUE(free.registered()) << testing::system_text(free.error());
}

TEST_F(Win32SystemTest, KeyWithoutAVirtualKeyIsRefused) {
    // The parser accepts this key, so the refusal comes from the registration, where
    // `virtual_key_for_code` has no code for it.
    const auto refused = system_.register_shortcut(shortcut("Control+NumpadEnter"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the key `NumpadEnter` cannot be used in a global shortcut");
}

TEST_F(Win32SystemTest, UseOfAShortcutIsReportedPressedThenReleased) {
    system_.set_shortcut_handler(reports_.handler());
    const ShortcutKey key = shortcut("Control+Shift+K");
    ASSERT_TRUE(system_.register_shortcut(key));

    KeyPresser keys;
    keys.press(VK_CONTROL);
    keys.press(VK_SHIFT);
    keys.press('K');
    // Counting every shortcut works here only because the barrier has not been used yet.
    ASSERT_TRUE(wait_until([&] { return reports_.count(ShortcutState::Pressed) == 1; }));
    // Held: no release yet, after a whole use of another shortcut.
    use_barrier();
    EXPECT_EQ(reports_.count(key, ShortcutState::Released), 0u);

    // The modifiers first, as people often do: the release follows the key.
    keys.release(VK_SHIFT);
    keys.release(VK_CONTROL);
    // K is still down, so a release reported during this barrier would have come from the
    // modifiers alone.
    use_barrier();
    EXPECT_EQ(reports_.count(key, ShortcutState::Released), 0u);
    keys.release('K');
    ASSERT_TRUE(wait_until([&] { return reports_.count(key, ShortcutState::Released) == 1; }));

    // Nothing more comes of that one use.
    use_barrier();
    std::vector<Reports::Report> all;
    // The three barriers have left reports of their own in the list, so those of the shortcut
    // under test are picked out.
    for (const auto& report : reports_.all())
        if (report.key == key) all.push_back(report);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].state, ShortcutState::Pressed);
    EXPECT_EQ(all[1].state, ShortcutState::Released);
    EXPECT_EQ(all[0].key, key);
    EXPECT_EQ(all[1].key, key);
    // The release comes from a watcher thread, neither the service's nor the test's, so a handler
    // has to cope with calls from several threads.
    EXPECT_NE(all[1].thread, system_.service_thread_id());
    EXPECT_NE(all[1].thread, GetCurrentThreadId());
}

TEST_F(Win32SystemTest, RepeatedPressesOfAHeldKeyAreOneUse) {
    system_.set_shortcut_handler(reports_.handler());
    const ShortcutKey key = shortcut("Control+Shift+L");
    ASSERT_TRUE(system_.register_shortcut(key));

    KeyPresser keys;
    keys.press(VK_CONTROL);
    keys.press(VK_SHIFT);
    keys.press('L');
    ASSERT_TRUE(wait_until([&] { return reports_.count(ShortcutState::Pressed) == 1; }));
    // The key's auto-repeat: more presses, no release in between.
    // (the pace of auto-repeat, not a wait for the service)
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(40ms);
        // Sent directly, because `KeyPresser::press` would enter L in its list again with every
        // repeat.
        testing::send_key('L', true);
    }
    use_barrier();
    EXPECT_EQ(reports_.count(key, ShortcutState::Released), 0u);
    keys.release_all();
    ASSERT_TRUE(wait_until([&] { return reports_.count(key, ShortcutState::Released) == 1; }));
    use_barrier();
    // Checked after the barrier, so a Pressed report caused by one of the repeats would have
    // arrived by now.
    EXPECT_EQ(reports_.count(key, ShortcutState::Pressed), 1u);
    EXPECT_EQ(reports_.count(key, ShortcutState::Released), 1u);

    // The next use is reported again.
    keys.press(VK_CONTROL);
    keys.press(VK_SHIFT);
    keys.press('L');
    // The keys go up without waiting for the Pressed report; even so short a use must bring both
    // reports.
    keys.release_all();
    EXPECT_TRUE(wait_until([&] { return reports_.count(key, ShortcutState::Released) == 2; }));
    EXPECT_EQ(reports_.count(key, ShortcutState::Pressed), 2u);
}

TEST_F(Win32SystemTest, NoReportAfterReportsWereStopped) {
    system_.set_shortcut_handler(reports_.handler());
    const ShortcutKey key = shortcut("Control+Shift+M");
    ASSERT_TRUE(system_.register_shortcut(key));
    // One complete use of the shortcut, with every key up again at its end.
    const auto use = [] {
        KeyPresser keys;
        keys.press(VK_CONTROL);
        keys.press(VK_SHIFT);
        keys.press('M');
        keys.release_all();
    };
    // Reported while reports are on: the shortcut does reach the service.
    use();
    // The release is the last report of a use, so from here on the list holds exactly two entries.
    ASSERT_TRUE(wait_until([&] { return reports_.count(key, ShortcutState::Released) == 1; }));

    system_.stop_shortcut_reports();
    // The shortcut has not been unregistered; only its reports were stopped.
    use();
    // The barrier is another service's: this one reports nothing any more.
    Reports other_reports;
    // Declared after its reports, so it is destroyed before them and its threads cannot call into
    // a list that is gone.
    Win32System other;
    other.set_shortcut_handler(other_reports.handler());
    use_barrier(other, other_reports);
    // The two are the Pressed and Released of the first use; the second has added nothing.
    EXPECT_EQ(reports_.all().size(), 2u);
}

// ---------------------------------------------------------------- the rest

TEST_F(Win32SystemTest, ErrorBoxShowsCaptionTextAndErrorIcon) {
    const std::string caption = "Velko Moxal";
    const std::string text = "Unable to start Velko Moxal: dossier introuvable — «ä»";
    std::atomic<bool> returned{false};
    // The call returns only when the box is closed, so it needs a thread of its own while the test
    // looks at the box and closes it.
    std::thread box_thread([&] {
        system_.show_error_box(caption, text);
        returned = true;
    });

    HWND box = nullptr;
    const bool shown = wait_until([&] {
        // #32770 is the window class of the system's dialogs, message boxes included; the caption
        // picks out this one.
        box = FindWindowW(L"#32770", to_wide(caption).c_str());
        return box != nullptr && IsWindowVisible(box);
    });
    std::vector<std::string> texts;
    bool error_icon = false;
    if (shown) {
        // The message is a static control; the icon a static control with SS_ICON.
        struct Found {
            std::vector<std::string>* texts;
            bool* error_icon;
        } found{&texts, &error_icon};
        EnumChildWindows(
            box,
            [](HWND child, LPARAM parameter) -> BOOL {
                // A system callback cannot capture, so the results travel through a pointer to
                // `found`. It stays valid because the enumeration ends before `EnumChildWindows`
                // returns.
                auto* f = reinterpret_cast<Found*>(parameter);
                wchar_t class_name[32] = {};
                GetClassNameW(child, class_name, 32);
                if (std::wstring_view(class_name) != L"Static") return TRUE;
                // The type of a static control is a number in the low bits of its style, not a
                // flag, so it is masked out and compared.
                if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
                    const auto icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
                    *f->error_icon = *f->error_icon || icon == LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_ERROR));
                } else {
                    f->texts->push_back(testing::window_text(child));
                }
                // TRUE keeps the enumeration going; stopping at the first match would miss either
                // the icon or the text.
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&found));
    }
    EXPECT_FALSE(returned.load());  // modal: waits for the user
    // Has the effect of a click on OK. It is posted, so the test does not wait inside the box's
    // own message handling.
    if (box) PostMessageW(box, WM_COMMAND, IDOK, 0);
    const bool closed = wait_until([&] { return returned.load(); });
    // The thread must be joined or detached before the assertion below can leave the function,
    // because destroying a joinable `std::thread` ends the process.
    if (closed)
        box_thread.join();
    else
        box_thread.detach();  // the process ends with the failure below
    ASSERT_TRUE(shown);
    EXPECT_TRUE(closed);
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end());
    EXPECT_TRUE(error_icon);
}

TEST(RoamingAppData, IsTheUsersAppDataFolder) {
    const auto folder = roaming_app_data_dir();
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_TRUE(folder->is_absolute());
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
    // The environment names the same folder.
    const wchar_t* app_data = _wgetenv(L"APPDATA");
    ASSERT_NE(app_data, nullptr);
    // Compares the folders on disk, not their spelling, so differences in case or separators do
    // not matter.
    EXPECT_TRUE(std::filesystem::equivalent(*folder, std::filesystem::path(app_data)));
}

TEST(SystemMessage, GivesTheSystemsTextWithoutLineEnd) {
    const std::string text = system_message(ERROR_ACCESS_DENIED);
    EXPECT_EQ(text, testing::system_text(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    // A code without a text from the system falls back to its decimal number: 0xDEAD is 57005.
    EXPECT_EQ(system_message(0xDEADu), "system error 57005");
}

}  // namespace
}  // namespace velko::desktop::win32
