// The keystroke that copies the selection of a window, told by its WM_CLASS.
// Most programs copy with Ctrl+C. In a terminal Ctrl+C interrupts the program
// running there, and even a terminal's own copy key (Ctrl+Shift+C) reaches
// that program, or empties the clipboard, when nothing is selected; in Emacs
// and gvim Ctrl+C starts a command. Those windows get no key at all. A local
// terminal is also known by its process (pty_master.h), whatever its name.
#pragma once

#include <string_view>

namespace velko::desktop::x11 {

enum class CopyKey {
    ControlC,
    // No key: selecting is copying there, to PRIMARY, and the window's own
    // PRIMARY selection is put on the clipboard in place of a keystroke.
    None,
};

// The copy key of a window whose WM_CLASS holds `instance` and `class_name`:
// the table of windows without a copy key is searched for either name,
// ignoring case; any other window copies with Ctrl+C.
CopyKey copy_key_for(std::string_view instance, std::string_view class_name);

}  // namespace velko::desktop::x11
