// The platform the program runs on: its system functions with what the
// desktop program needs of them beyond System, and the few calls the Qt layer
// makes to the display server. Each platform folder (x11, win32) defines
// them; the build links one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/framework.h"
#include "desktop/system.h"

namespace velko::desktop {

class Platform : public System {
public:
    // Ends every report of a shortcut: waits for the uses under way, after
    // which the handler is never called again. Used when the program ends.
    virtual void stop_shortcut_reports() = 0;
    // UI thread, when the program ends at once: no use is reported any more
    // and every combination is free for other programs when this returns.
    virtual void release_shortcuts() = 0;
    // The dialog of show_error_box, where the platform has none of its own.
    using ErrorBox = std::function<void(const std::string& caption, const std::string& text)>;
    virtual void set_error_box(ErrorBox box) = 0;
};

// The platform's system functions, on the framework's UI thread.
std::unique_ptr<Platform> make_platform(Framework& framework);

// Before the GUI starts: picks the GUI's display plugin where it is not
// chosen, and tells whether the display can be reached (the GUI ends the
// process by itself when it cannot).
std::expected<void, std::string> check_display();
// Returns once the display server has carried out every request made so far.
void sync_with_display();
// Asks task bars and pagers to leave the window out; called before the window
// is shown.
void keep_off_taskbar(std::uint64_t native_window);
// Whether the keyboard focus is on `native_window` or a window inside it, as
// the display server has it now: a toolkit's own idea of its active window
// can outlive the focus (a window hidden before the focus came stays active
// for Qt on X11). UI thread.
bool has_input_focus(std::uint64_t native_window);
// Gives the heap's free memory back to the system.
void release_free_memory();
// The user's roaming application-data folder (not created here).
std::expected<std::filesystem::path, std::string> app_data_dir();

}  // namespace velko::desktop
