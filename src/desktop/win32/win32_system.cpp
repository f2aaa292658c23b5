/*
 * Runs a service thread with a message-only window, to which the work bound to that thread is
 * sent. A caller queues a task in tasks_, posts a message and waits until the task has run, so it
 * looks like a plain call. WM_HOTKEY reaches the same window, is looked up in registrations_ and
 * goes to uses_, whose watcher threads make the reports. tasks_mutex_ guards the queue,
 * shortcuts_mutex_ the registrations. Shutdown stops the reports first, then the queue, then the
 * window. Key state, injected input and message boxes are handled on the calling thread.
 */
#include "desktop/win32/win32_system.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>

#include "desktop/win32/utf16.h"
#include "desktop/win32/win32_keys.h"
#include "desktop/win32/windows_api.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace velko::desktop::win32 {
namespace {

// The clipboard is tried this many times, this far apart, before giving up.
constexpr int CLIPBOARD_ATTEMPTS = 6;
// There is no pause before the first attempt, so six attempts sleep at most 5 x 5 = 25 ms in all.
constexpr auto CLIPBOARD_RETRY_DELAY = std::chrono::milliseconds(5);
// How often a watcher thread looks whether the shortcut's key is up.
constexpr auto RELEASE_POLL_INTERVAL = std::chrono::milliseconds(50);
// Application hotkey ids lie in 0x0000 .. 0xBFFF.
constexpr int LAST_HOTKEY_ID = 0xBFFF;

// Messages from WM_APP upwards are left to applications, so these two cannot clash with the
// system's own.
constexpr UINT WM_SERVICE_TASKS = WM_APP + 1;
constexpr UINT WM_SERVICE_CLOSE = WM_APP + 2;
constexpr const wchar_t* SERVICE_WINDOW_CLASS = L"VelkoServiceWindow";

constexpr std::string_view MSG_NO_SERVICE = "the global shortcut service is not running";
constexpr std::string_view MSG_ALREADY_REGISTERED = "the shortcut is already registered";
constexpr std::string_view MSG_NOT_REGISTERED = "the shortcut is not registered";
constexpr std::string_view MSG_NO_TEXT = "the clipboard holds no text";
constexpr std::string_view MSG_NO_MEMORY = "no memory is left for the clipboard text";

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }
// Appends the system's own words for the code after a colon.
std::unexpected<std::string> failure(std::string_view text, DWORD code) {
    return std::unexpected(std::string(text) + ": " + system_message(code));
}

HWND as_window(void* window) { return static_cast<HWND>(window); }

bool is_down(std::uint32_t virtual_key) {
    // The most significant bit of the 16-bit result: down now.
    return (static_cast<std::uint16_t>(GetAsyncKeyState(static_cast<int>(virtual_key))) & 0x8000) != 0;
}

// With a virtual key given and no scan-code flag, wScan is not needed; a time of 0 lets the system
// stamp the event.
INPUT key_input(WORD virtual_key, DWORD flags) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    input.ki.wScan = 0;
    input.ki.dwFlags = flags;
    input.ki.time = 0;
    input.ki.dwExtraInfo = 0;
    return input;
}

}  // namespace

// The window procedure of the service window.
class ServiceWindow {
public:
    // CreateWindowExW's last argument arrives with WM_NCCREATE and is kept in the window's user
    // data, which is how later messages find their object. Until then the pointer is null and
    // messages get the default handling. WM_NCCREATE itself also goes on to DefWindowProcW, whose
    // answer lets the creation proceed.
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* system = reinterpret_cast<Win32System*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (system) {
            switch (message) {
                case WM_SERVICE_TASKS: system->run_posted_tasks(); return 0;
                case WM_HOTKEY: system->on_hotkey(static_cast<int>(wparam)); return 0;
                case WM_SERVICE_CLOSE: system->close_service(); return 0;
                default: break;
            }
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    static bool register_class() {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = &ServiceWindow::procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = SERVICE_WINDOW_CLASS;
        // Each Win32System registers it; the first registration stays.
        return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }
};

// ---------------------------------------------------------------- the service thread

// Both reports of a use come on its watcher thread; Windows sends no release,
// so the watcher looks whether the key is up at once and then every 50 ms.
Win32System::Win32System()
    : uses_({.check_interval = RELEASE_POLL_INTERVAL, .check_at_once = true, .press_on_watcher = true},
            [](std::uint32_t virtual_key) { return is_down(virtual_key); }) {
    // The constructor waits on this future, so it returns only when the service window exists or
    // could not be made.
    std::promise<ServiceStart> started;
    std::future<ServiceStart> start = started.get_future();
    service_thread_ = std::thread([this, promise = std::move(started)]() mutable { service_main(promise); });
    const ServiceStart result = start.get();
    // The thread has left service_main, or is about to, so the join is short. No tasks are
    // accepted from here on: registering answers MSG_NO_SERVICE.
    if (!result.window) {
        service_thread_.join();
        return;
    }
    // Both members are set before accepting_tasks_ goes true under the lock, so a task that runs
    // on the service thread sees them.
    window_ = result.window;
    service_thread_id_ = result.thread_id;
    std::lock_guard lock(tasks_mutex_);
    accepting_tasks_ = true;
}

// The reports end while the service still runs, because a handler under way may be waiting for a
// register or unregister call. Only then is the queue closed, and the close message is posted
// after that.
Win32System::~Win32System() {
    stop_shortcut_reports();
    // Without a window the constructor has already joined the thread.
    if (!window_) return;
    {
        std::lock_guard lock(tasks_mutex_);
        accepting_tasks_ = false;
    }
    PostMessageW(as_window(window_), WM_SERVICE_CLOSE, 0, 0);
    service_thread_.join();
}

// The window is created on this thread because Windows delivers a window's messages to the thread
// that created it.
void Win32System::service_main(std::promise<ServiceStart>& started) {
    HWND window = nullptr;
    if (ServiceWindow::register_class())
        window = CreateWindowExW(0, SERVICE_WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), this);
    // Set on failure too, with a null window; otherwise the constructor would wait for ever.
    started.set_value(ServiceStart{window, static_cast<std::uint32_t>(GetCurrentThreadId())});
    if (!window) return;
    MSG message;
    // GetMessageW returns 0 for WM_QUIT and -1 for an error; either ends the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

bool Win32System::has_service_window() const { return window_ != nullptr; }

// Runs the task on the service thread and returns true once it has finished; false means it was
// not run. On the service thread itself the task runs directly, since waiting there for its own
// message loop would never end.
bool Win32System::call_on_service(const std::function<void()>& task) {
    if (window_ && GetCurrentThreadId() == service_thread_id_) {
        task();
        return true;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the queued task: the waiter may wake and return while the task is still
    // unlocking the mutex, which must outlive that.
    auto done = std::make_shared<Done>();
    {
        std::lock_guard lock(tasks_mutex_);
        if (!accepting_tasks_) return false;
        // The task is held by reference, which is valid because the caller does not return before
        // it is done.
        tasks_.push_back([&task, done] {
            task();
            std::lock_guard done_lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        });
    }
    // One message per task; the first one that arrives runs every task queued.
    PostMessageW(as_window(window_), WM_SERVICE_TASKS, 0, 0);
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
    return true;
}

// Each task is taken out under the lock and run without it, so other threads can queue more
// meanwhile. If three are queued before the first message is handled, that message runs all three
// and the other two find the queue empty.
void Win32System::run_posted_tasks() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(tasks_mutex_);
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

// Must run on the service thread: Windows lets only the creating thread destroy a window.
void Win32System::close_service() {
    // No task is queued after accepting_tasks_ went false: these are the last.
    run_posted_tasks();
    {
        std::lock_guard lock(shortcuts_mutex_);
        for (const Registration& registration : registrations_)
            UnregisterHotKey(as_window(window_), registration.hotkey_id);
        registrations_.clear();
    }
    // The window goes after its hotkeys, whose release needs the handle. The quit message then
    // ends the loop in service_main.
    DestroyWindow(as_window(window_));
    PostQuitMessage(0);
}

// ---------------------------------------------------------------- keys

bool Win32System::key_down(WatchedKey key) { return is_down(virtual_key_for(key)); }

// With no foreground window the handle is null and both fields come out as 0.
ForegroundWindow Win32System::foreground_window() {
    HWND window = GetForegroundWindow();
    DWORD process = 0;
    if (window) GetWindowThreadProcessId(window, &process);
    return ForegroundWindow{static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window)),
                            static_cast<std::uint32_t>(process)};
}

int Win32System::send_copy_keystrokes() {
    INPUT inputs[4] = {
        key_input(VK_CONTROL, 0),
        key_input('C', 0),
        key_input('C', KEYEVENTF_KEYUP),
        key_input(VK_CONTROL, KEYEVENTF_KEYUP),
    };
    // One call keeps the four events together, with no other input between them. A result of 1 to
    // 3 means that Ctrl went down but its release was not inserted, which is the case for
    // release_control.
    return static_cast<int>(SendInput(4, inputs, sizeof(INPUT)));
}

void Win32System::release_control() { keybd_event(VK_CONTROL, 0, KEYEVENTF_KEYUP, 0); }

// ---------------------------------------------------------------- shortcuts

void Win32System::set_shortcut_handler(ShortcutHandler handler) { uses_.set_handler(std::move(handler)); }

void Win32System::stop_shortcut_reports() { uses_.stop(); }

std::expected<void, std::string> Win32System::register_shortcut(const ShortcutKey& key) {
    // Stays the answer when the service takes no task; otherwise the task overwrites it before the
    // call returns.
    std::expected<void, std::string> result = failure(MSG_NO_SERVICE);
    call_on_service([&] { result = register_on_service(key); });
    return result;
}

std::expected<void, std::string> Win32System::unregister_shortcut(const ShortcutKey& key) {
    std::expected<void, std::string> result = failure(MSG_NO_SERVICE);
    call_on_service([&] { result = unregister_on_service(key); });
    return result;
}

// Runs on the service thread, since RegisterHotKey accepts a window only from the thread that
// created it. The key is compared with the existing registrations first, and nothing is stored
// until Windows has accepted it.
std::expected<void, std::string> Win32System::register_on_service(const ShortcutKey& key) {
    std::lock_guard lock(shortcuts_mutex_);
    for (const Registration& registration : registrations_)
        if (registration.key == key) return failure(MSG_ALREADY_REGISTERED);
    const std::string_view name = key_code_name(key.key);
    const std::uint32_t virtual_key = virtual_key_for_code(name);
    if (virtual_key == 0) return std::unexpected("the key `" + std::string(name) + "` cannot be used in a global shortcut");
    // Ids only count up and are not reused after an unregistration, so this limits the successful
    // registrations over the object's life.
    if (next_hotkey_id_ > LAST_HOTKEY_ID) return std::unexpected(std::string("no hotkey id is left"));
    const int hotkey_id = next_hotkey_id_;
    // MOD_NOREPEAT: a held key gives one message (where the system knows it).
    if (!RegisterHotKey(as_window(window_), hotkey_id, hotkey_modifiers(key.modifiers) | MOD_NOREPEAT, virtual_key))
        return std::unexpected(system_message(GetLastError()));
    // Advanced only on success: a refused shortcut leaves its id for the next one.
    ++next_hotkey_id_;
    registrations_.push_back(Registration{key, hotkey_id, virtual_key});
    return {};
}

std::expected<void, std::string> Win32System::unregister_on_service(const ShortcutKey& key) {
    std::lock_guard lock(shortcuts_mutex_);
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
        if (it->key != key) continue;
        // When Windows refuses, the entry stays, so the list still matches what is registered.
        if (!UnregisterHotKey(as_window(window_), it->hotkey_id)) return std::unexpected(system_message(GetLastError()));
        // Erasing invalidates the iterator, so the function returns at once.
        registrations_.erase(it);
        return {};
    }
    return failure(MSG_NOT_REGISTERED);
}

// The key is copied out because the pointer into registrations_ holds only under the lock. The
// lock is released before press, which may have to wait for an earlier watcher thread to finish.
void Win32System::on_hotkey(int hotkey_id) {
    ShortcutKey key;
    std::uint32_t virtual_key = 0;
    {
        std::lock_guard lock(shortcuts_mutex_);
        const Registration* found = nullptr;
        for (const Registration& registration : registrations_)
            if (registration.hotkey_id == hotkey_id) found = &registration;
        // A hotkey message may still be in the queue when its shortcut is unregistered; it is
        // dropped here.
        if (!found) return;
        key = found->key;
        virtual_key = found->virtual_key;
    }
    (void)uses_.press(key, virtual_key);
}

// ---------------------------------------------------------------- clipboard

std::uint32_t Win32System::clipboard_sequence() { return static_cast<std::uint32_t>(GetClipboardSequenceNumber()); }

std::expected<std::string, std::string> Win32System::read_clipboard() {
    std::expected<std::string, std::string> result;
    // When the service takes no task, the clipboard is read on the calling thread instead.
    if (!call_on_service([&] { result = read_clipboard_here(); })) result = read_clipboard_here();
    return result;
}

std::expected<void, std::string> Win32System::write_clipboard(const std::string& text) {
    std::expected<void, std::string> result;
    if (!call_on_service([&] { result = write_clipboard_here(text); })) result = write_clipboard_here(text);
    return result;
}

std::expected<void, std::string> Win32System::open_clipboard() {
    // The service window owns what is written; elsewhere the clipboard is
    // opened for the calling thread alone.
    HWND owner = window_ && GetCurrentThreadId() == service_thread_id_ ? as_window(window_) : nullptr;
    DWORD error = 0;
    // Only one program can have the clipboard open at a time, so a failure is often brief. The
    // error reported is that of the last attempt.
    for (int attempt = 0; attempt < CLIPBOARD_ATTEMPTS; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(CLIPBOARD_RETRY_DELAY);
        if (OpenClipboard(owner)) return {};
        error = GetLastError();
    }
    return failure("the clipboard could not be opened", error);
}

std::expected<std::string, std::string> Win32System::read_clipboard_here() {
    if (auto opened = open_clipboard(); !opened) return std::unexpected(opened.error());
    // Closes the clipboard on each return below. The return value is built before this destructor
    // runs, so the GetLastError codes are read before CloseClipboard can change them.
    struct Closer {
        ~Closer() { CloseClipboard(); }
    } closer;
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return failure(MSG_NO_TEXT);
    // The handle belongs to the clipboard: it is not freed here, and the text is copied out before
    // the clipboard is closed.
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data) return failure("the clipboard's text cannot be read", GetLastError());
    const SIZE_T bytes = GlobalSize(data);
    const auto* units = static_cast<const wchar_t*>(GlobalLock(data));
    if (!units) return failure("the clipboard's text cannot be read", GetLastError());
    // The text ends at its terminating NUL, or with the memory that holds it.
    std::size_t length = 0;
    // A size of 0 gives no limit to search within, so the terminating NUL alone decides.
    if (bytes == 0) {
        length = std::wcslen(units);
    } else {
        // A 12-byte block holds at most 6 units: "hello" with its NUL stops at 5, and six letters
        // without a NUL stop at 6.
        const std::size_t limit = bytes / sizeof(wchar_t);
        while (length < limit && units[length] != L'\0') ++length;
    }
    // The view points into the locked memory, so the conversion comes before the unlock.
    std::string text = from_wide(std::wstring_view(units, length));
    GlobalUnlock(data);
    return text;
}

// The memory is filled before the clipboard is opened, so others are kept out only briefly and a
// failed allocation leaves the old content in place.
std::expected<void, std::string> Win32System::write_clipboard_here(const std::string& text) {
    const std::wstring units = to_wide(text);
    // "hi" needs (2 + 1) * 2 = 6 bytes.
    const std::size_t bytes = (units.size() + 1) * sizeof(wchar_t);  // with the terminating NUL
    // SetClipboardData requires movable memory, which has to be locked to get an address to write
    // to.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!memory) return failure(MSG_NO_MEMORY);
    void* target = GlobalLock(memory);
    if (!target) {
        GlobalFree(memory);
        return failure(MSG_NO_MEMORY);
    }
    std::memcpy(target, units.c_str(), bytes);
    GlobalUnlock(memory);

    // Until SetClipboardData succeeds the block is still this function's, so each failure from
    // here on frees it.
    if (auto opened = open_clipboard(); !opened) {
        GlobalFree(memory);
        return std::unexpected(opened.error());
    }
    if (!EmptyClipboard()) {
        // Saved first, because the two clean-up calls may replace the thread's last error.
        const DWORD error = GetLastError();
        CloseClipboard();
        GlobalFree(memory);
        return failure("the clipboard could not be emptied", error);
    }
    // CF_UNICODETEXT alone; from here the system owns the memory.
    if (!SetClipboardData(CF_UNICODETEXT, memory)) {
        const DWORD error = GetLastError();
        CloseClipboard();
        GlobalFree(memory);
        return failure("the clipboard did not take the text", error);
    }
    CloseClipboard();
    return {};
}

// ---------------------------------------------------------------- the rest

void Win32System::play_information_sound() { MessageBeep(MB_ICONASTERISK); }

// Blocks the calling thread until the user closes the box; the converted strings live until the
// call returns.
void Win32System::show_error_box(const std::string& caption, const std::string& text) {
    MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(caption).c_str(), MB_OK | MB_ICONERROR);
}

std::expected<std::filesystem::path, std::string> roaming_app_data_dir() {
    PWSTR folder = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
    if (FAILED(result)) {
        // The folder string is the caller's to free even after a failure; freeing a null pointer
        // does nothing.
        CoTaskMemFree(folder);
        return failure("the roaming application-data folder is unknown", static_cast<DWORD>(result));
    }
    std::filesystem::path path{std::wstring(folder)};
    CoTaskMemFree(folder);
    return path;
}

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address through
// the buffer argument, hence the cast of a pointer to the pointer. LocalFree releases it.
std::string system_message(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    // A code with no text still gives a usable message: 12345 would become "system error 12345".
    if (length == 0 || !buffer) {
        if (buffer) LocalFree(buffer);
        return "system error " + std::to_string(code);
    }
    // System texts usually end in a line break: "Access is denied.\r\n" is cut back to its full
    // stop, so it can stand inside a longer message.
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.remove_suffix(1);
    // Copied out before the buffer under the view is freed.
    std::string message = from_wide(text);
    LocalFree(buffer);
    return message;
}

}  // namespace velko::desktop::win32
