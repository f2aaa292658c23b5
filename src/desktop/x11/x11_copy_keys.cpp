#include "desktop/x11/x11_copy_keys.h"

#include <algorithm>
#include <cctype>

namespace velko::desktop::x11 {
namespace {

struct Terminal {
    std::string_view name;  // an instance or class name of WM_CLASS, lower case
    CopyKey key;
};

// The terminals, by the names their windows carry in WM_CLASS. Add a terminal
// here: nothing else needs to change.
constexpr Terminal TERMINALS[] = {
    // VTE-based
    {"gnome-terminal", CopyKey::ControlShiftC},
    {"gnome-terminal-server", CopyKey::ControlShiftC},
    {"xfce4-terminal", CopyKey::ControlShiftC},
    {"lxterminal", CopyKey::ControlShiftC},
    {"mate-terminal", CopyKey::ControlShiftC},
    {"tilix", CopyKey::ControlShiftC},
    {"terminator", CopyKey::ControlShiftC},
    {"sakura", CopyKey::ControlShiftC},
    // others that copy with Ctrl+Shift+C
    {"konsole", CopyKey::ControlShiftC},
    {"alacritty", CopyKey::ControlShiftC},
    {"kitty", CopyKey::ControlShiftC},
    {"org.wezfurlong.wezterm", CopyKey::ControlShiftC},
    {"wezterm", CopyKey::ControlShiftC},
    {"qterminal", CopyKey::ControlShiftC},
    {"terminology", CopyKey::ControlShiftC},
    // no copy key
    {"xterm", CopyKey::None},
    {"uxterm", CopyKey::None},
    {"rxvt", CopyKey::None},
    {"urxvt", CopyKey::None},
    {"rxvt-unicode", CopyKey::None},
    {"st", CopyKey::None},
    {"st-256color", CopyKey::None},
};

bool same_ignoring_case(std::string_view lower, std::string_view name) {
    return lower.size() == name.size() && std::equal(lower.begin(), lower.end(), name.begin(), [](char a, char b) {
               return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
           });
}

const Terminal* find(std::string_view name) {
    if (name.empty()) return nullptr;
    for (const Terminal& terminal : TERMINALS)
        if (same_ignoring_case(terminal.name, name)) return &terminal;
    return nullptr;
}

}  // namespace

CopyKey copy_key_for(std::string_view instance, std::string_view class_name) {
    // The instance name may be changed by the user (xterm -name); the class
    // name stays the program's.
    if (const Terminal* terminal = find(class_name)) return terminal->key;
    if (const Terminal* terminal = find(instance)) return terminal->key;
    return CopyKey::ControlC;
}

}  // namespace velko::desktop::x11
