// Windows of our own and injected keys for the tests of the system functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/win32/windows_api.h"
#include "support/wait.h"

namespace velko::desktop::win32::testing {

using namespace std::chrono_literals;

using velko::testing::wait_until;

// Injects one key event (SendInput, scan code 0); returns the events inserted.
unsigned send_key(WORD virtual_key, bool down);

// Lets go of every key it pressed, when it is destroyed too, so that a failed
// test leaves no key down for the next one.
class KeyPresser {
public:
    ~KeyPresser();
    void press(WORD virtual_key);
    void release(WORD virtual_key);
    void release_all();

private:
    std::vector<WORD> down_;
};

// Whether the program runs under Wine.
bool running_under_wine();

// A top-level window with a multi-line edit control, on a thread of its own
// with its own message loop (which translates keys into characters, as
// applications do). The edit holds `text`, has [selection_start,
// selection_end) selected (UTF-16 positions) and the keyboard focus.
//
// Under Wine, a window that takes the focus is told the X server's key map a
// few milliseconds later, and Wine lifts every key that the X server does not
// see down, injected ones included: keys injected before that would be cut
// short. The constructor waits for it (see settled()).
class EditWindow {
public:
    EditWindow(const std::wstring& text, int selection_start, int selection_end);
    ~EditWindow();
    EditWindow(const EditWindow&) = delete;
    EditWindow& operator=(const EditWindow&) = delete;

    bool created() const { return top_ != nullptr; }
    // Whether injected keys are safe from the key map of the focus (at
    // once where there is no such thing).
    bool settled() const { return settled_; }
    HWND top() const { return top_; }
    HWND edit() const { return edit_; }
    DWORD thread_id() const { return thread_id_; }
    // Whether the window is the foreground window and the edit has the focus.
    bool focused() const;
    // Makes it the foreground window again and gives the edit the focus.
    void activate();

private:
    void run(const std::wstring& text, int selection_start, int selection_end);

    std::thread thread_;
    HWND top_ = nullptr;
    HWND edit_ = nullptr;
    DWORD thread_id_ = 0;
    bool settled_ = false;
};

// A hotkey held by a window of another thread, as another program would.
class ForeignHotkey {
public:
    ForeignHotkey(UINT modifiers, UINT virtual_key);
    ~ForeignHotkey();
    ForeignHotkey(const ForeignHotkey&) = delete;
    ForeignHotkey& operator=(const ForeignHotkey&) = delete;

    bool registered() const { return registered_; }
    DWORD error() const { return error_; }

private:
    std::thread thread_;
    DWORD thread_id_ = 0;
    bool registered_ = false;
    DWORD error_ = 0;
};

// The clipboard held open by another thread until release() or destruction.
class ClipboardHolder {
public:
    ClipboardHolder();
    ~ClipboardHolder();
    ClipboardHolder(const ClipboardHolder&) = delete;
    ClipboardHolder& operator=(const ClipboardHolder&) = delete;

    bool holding() const { return holding_; }
    void release();

private:
    std::thread thread_;
    HANDLE release_ = nullptr;
    bool holding_ = false;
};

// The text of a window (GetWindowTextW), in UTF-8.
std::string window_text(HWND window);

// The system's text for an error code as FormatMessageA gives it, without
// the line end.
std::string system_text(DWORD code);

}  // namespace velko::desktop::win32::testing
