// The platform on Windows: the system functions; the calls the Qt layer makes
// to the display server have nothing to do here.
#include "desktop/win32/windows_api.h"

#include "desktop/platform.h"
#include "desktop/win32/win32_system.h"

namespace velko::desktop {

std::unique_ptr<Platform> make_platform(Framework&) { return std::make_unique<win32::Win32System>(); }

std::expected<void, std::string> check_display() { return {}; }

void sync_with_display() {}

// A Qt::Tool window has no task bar button on Windows.
void keep_off_taskbar(std::uint64_t) {}

bool has_input_focus(std::uint64_t native_window) {
    return native_window != 0 && GetForegroundWindow() == reinterpret_cast<HWND>(native_window);
}

void release_free_memory() {}

std::expected<std::filesystem::path, std::string> app_data_dir() { return win32::roaming_app_data_dir(); }

}  // namespace velko::desktop
