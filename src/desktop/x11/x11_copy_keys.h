// The keystroke that copies the selection of a window, told by its WM_CLASS.
// Most programs copy with Ctrl+C; in a terminal, Ctrl+C interrupts the program
// running there, so a terminal is never sent it.
#pragma once

#include <string_view>

namespace velko::desktop::x11 {

enum class CopyKey {
    ControlC,
    ControlShiftC,
    // A terminal without a copy key: selecting is copying there, to PRIMARY,
    // and that selection is put on the clipboard in place of a keystroke.
    None,
};

// The copy key of a window whose WM_CLASS holds `instance` and `class_name`:
// the terminals' table is searched for either name, ignoring case; any other
// window copies with Ctrl+C.
CopyKey copy_key_for(std::string_view instance, std::string_view class_name);

}  // namespace velko::desktop::x11
