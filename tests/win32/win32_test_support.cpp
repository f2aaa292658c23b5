/*
 * Gives the Windows tests what they need from outside the code under test: injected keys, a
 * focused edit window, a hotkey held by another window, a blocked clipboard, and the system's own
 * texts to compare with. The three helpers that hold something each do so on a thread of their
 * own, since windows, hotkeys and an open clipboard belong to the thread that took them. Their
 * constructors wait on a promise until that thread has succeeded or failed, so the results can be
 * read at once. Their destructors tell the thread to finish and join it, so nothing is held
 * afterwards.
 */
#include "win32_test_support.h"

#include <algorithm>
#include <future>

#include "desktop/win32/utf16.h"

namespace velko::desktop::win32::testing {
namespace {

// Messages from WM_APP upwards are left to applications, so this one cannot clash with a message
// of the system.
constexpr UINT WM_TEST_ACTIVATE = WM_APP + 1;
constexpr const wchar_t* EDIT_WINDOW_CLASS = L"VelkoTestEditWindow";

LRESULT CALLBACK edit_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_TEST_ACTIVATE: {
            // Handled here because `SetFocus` works only on the thread that owns the window; the
            // edit control's handle comes in `lparam`.
            SetForegroundWindow(window);
            SetFocus(reinterpret_cast<HWND>(lparam));
            return 0;
        }
        // Ends `run_message_loop` and with it the window's thread, which the destructor is waiting
        // for.
        case WM_DESTROY: PostQuitMessage(0); return 0;
        default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

void run_message_loop() {
    MSG message;
    // `GetMessageW` gives 0 for WM_QUIT and -1 for an error, so a plain test for non-zero would
    // loop on errors.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace

// Returns the number of events the system accepted: 1, or 0 when the input was blocked.
unsigned send_key(WORD virtual_key, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    return SendInput(1, &input, sizeof(INPUT));
}

KeyPresser::~KeyPresser() { release_all(); }

void KeyPresser::press(WORD virtual_key) {
    send_key(virtual_key, true);
    down_.push_back(virtual_key);
}

void KeyPresser::release(WORD virtual_key) {
    send_key(virtual_key, false);
    // Removes every entry of the key, so a single release also settles repeated presses.
    down_.erase(std::remove(down_.begin(), down_.end(), virtual_key), down_.end());
}

void KeyPresser::release_all() {
    // Lifts the keys in reverse order: after Control, Shift, K it is K that goes up first, then
    // Shift, then Control.
    for (auto it = down_.rbegin(); it != down_.rend(); ++it) send_key(*it, false);
    down_.clear();
}

// ---------------------------------------------------------------- EditWindow

bool running_under_wine() {
    // Only Wine's ntdll exports this function. The module handle is not counted, so there is
    // nothing to free.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

EditWindow::EditWindow(const std::wstring& text, int selection_start, int selection_end) {
    // A Shift held from before the window exists: its lifting tells that
    // Wine has applied the key map of the focus.
    const bool wine = running_under_wine();
    if (wine) send_key(VK_SHIFT, true);
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    // The text is captured by value because the thread goes on after the constructor has returned.
    // The members it sets are written before `set_value`, so they can be read once the wait is
    // over.
    thread_ = std::thread([this, text, selection_start, selection_end, promise = std::move(ready)]() mutable {
        thread_id_ = GetCurrentThreadId();
        run(text, selection_start, selection_end);
        promise.set_value();  // the window exists, or failed to
        if (top_) run_message_loop();
    });
    started.wait();
    if (!wine) {
        settled_ = true;
        return;
    }
    // The top bit tells whether the key is down now. If Shift is not lifted within two seconds,
    // the window counts as not settled.
    settled_ = top_ && wait_until([] { return (GetAsyncKeyState(VK_SHIFT) & 0x8000) == 0; }, 2000ms);
    // Sent in either case, or a Shift that was not lifted would stay down for the tests that
    // follow.
    send_key(VK_SHIFT, false);
}

void EditWindow::run(const std::wstring& text, int selection_start, int selection_end) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &edit_window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.lpszClassName = EDIT_WINDOW_CLASS;
    // The class stays registered for the life of the process, so from the second window on this
    // error is expected.
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;

    HWND top = CreateWindowExW(0, EDIT_WINDOW_CLASS, L"Velko test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 480,
                               240, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!top) return;
    HWND edit = CreateWindowExW(0, L"EDIT", text.c_str(),
                                WS_CHILD | WS_VISIBLE | WS_BORDER | ES_MULTILINE | ES_AUTOVSCROLL | ES_NOHIDESEL, 10,
                                10, 440, 160, top, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!edit) {
        DestroyWindow(top);
        return;
    }
    SendMessageW(edit, EM_SETSEL, static_cast<WPARAM>(selection_start), static_cast<LPARAM>(selection_end));
    SetForegroundWindow(top);
    SetFocus(edit);
    // Set only when both windows exist, so a non-null `top_` also vouches for `edit_`.
    edit_ = edit;
    top_ = top;
}

EditWindow::~EditWindow() {
    // A window can be destroyed only by its own thread. The default handling of WM_CLOSE does
    // that, and WM_DESTROY then ends the loop.
    if (top_) PostMessageW(top_, WM_CLOSE, 0, 0);
    thread_.join();
}

bool EditWindow::focused() const {
    if (!top_ || GetForegroundWindow() != top_) return false;
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    // `GetFocus` would tell only about the calling thread, so the focus of the window's thread is
    // asked for by its id.
    return GetGUIThreadInfo(thread_id_, &info) && info.hwndFocus == edit_;
}

void EditWindow::activate() {
    // Sent rather than posted, so the call returns after the window's thread has handled it.
    if (top_) SendMessageW(top_, WM_TEST_ACTIVATE, 0, reinterpret_cast<LPARAM>(edit_));
}

// ---------------------------------------------------------------- ForeignHotkey

ForeignHotkey::ForeignHotkey(UINT modifiers, UINT virtual_key) {
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    thread_ = std::thread([this, modifiers, virtual_key, promise = std::move(ready)]() mutable {
        thread_id_ = GetCurrentThreadId();
        HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
        if (window && RegisterHotKey(window, 1, modifiers, virtual_key))
            registered_ = true;
        else
            error_ = GetLastError();
        // The thread's queue exists (GetMessage below); WM_QUIT ends it.
        MSG message;
        // Posting WM_QUIT to a thread without a message queue fails, and the destructor's join
        // would then never end.
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        promise.set_value();
        run_message_loop();
        // A hotkey can be given back only by the thread that registered it.
        if (registered_) UnregisterHotKey(window, 1);
        if (window) DestroyWindow(window);
    });
    started.wait();
}

ForeignHotkey::~ForeignHotkey() {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
}

// ---------------------------------------------------------------- ClipboardHolder

ClipboardHolder::ClipboardHolder() {
    // A manual-reset event stays set, so a release that comes before the thread starts to wait is
    // not lost.
    release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    thread_ = std::thread([this, promise = std::move(ready)]() mutable {
        holding_ = OpenClipboard(nullptr) != 0;
        promise.set_value();
        if (!holding_) return;
        WaitForSingleObject(release_, INFINITE);
        CloseClipboard();
    });
    started.wait();
}

ClipboardHolder::~ClipboardHolder() {
    // Joins the thread before the event it waits on is closed.
    release();
    CloseHandle(release_);
}

void ClipboardHolder::release() {
    SetEvent(release_);
    // After the first call the thread is no longer joinable, so the destructor can call this again
    // after a test has.
    if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------- texts

std::string window_text(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    // The length asked for first may be larger than the text, so the string is cut to what was
    // really copied, without the NUL.
    text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
    return from_wide(text);
}

// Gives an empty string for a code the system has no text for.
std::string system_text(DWORD code) {
    char* buffer = nullptr;
    // With this allocation flag the function stores the address of its own buffer, so it is passed
    // a pointer to the pointer, and the buffer must be freed with `LocalFree`.
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    std::string text = length > 0 && buffer ? std::string(buffer, length) : std::string();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace velko::desktop::win32::testing
