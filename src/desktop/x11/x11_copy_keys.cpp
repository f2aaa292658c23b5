#include "desktop/x11/x11_copy_keys.h"

#include <algorithm>
#include <cctype>

namespace velko::desktop::x11 {
namespace {

struct Window {
    std::string_view name;  // an instance or class name of WM_CLASS, lower case
    CopyKey key;
};

// The windows whose Ctrl+C is not a copy, by the names they carry in
// WM_CLASS, and what each gets. Add a program here: nothing else needs to
// change. A local terminal is known without its name, by its process holding
// a pseudo-terminal master; its name still tells when its process cannot be
// found (a program of another machine, shown here through ssh -X).
constexpr Window WINDOWS[] = {
    // terminals: Ctrl+C interrupts; their Ctrl+Shift+C, with nothing
    // selected, is sent on as ^C (terminator, konsole, terminology) or
    // empties the clipboard (xfce4-terminal, lxterminal)
    {"gnome-terminal", CopyKey::None},
    {"gnome-terminal-server", CopyKey::None},
    {"xfce4-terminal", CopyKey::None},
    {"lxterminal", CopyKey::None},
    {"mate-terminal", CopyKey::None},
    {"tilix", CopyKey::None},
    {"terminator", CopyKey::None},
    {"sakura", CopyKey::None},
    {"konsole", CopyKey::None},
    {"alacritty", CopyKey::None},
    {"kitty", CopyKey::None},
    {"org.wezfurlong.wezterm", CopyKey::None},
    {"wezterm", CopyKey::None},
    {"qterminal", CopyKey::None},
    {"terminology", CopyKey::None},
    {"xterm", CopyKey::None},
    {"uxterm", CopyKey::None},
    {"rxvt", CopyKey::None},
    {"urxvt", CopyKey::None},
    {"rxvt-unicode", CopyKey::None},
    {"st", CopyKey::None},
    {"st-256color", CopyKey::None},
    {"guake", CopyKey::None},
    {"tilda", CopyKey::None},
    {"yakuake", CopyKey::None},
    {"kgx", CopyKey::None},
    {"org.gnome.console", CopyKey::None},
    {"cool-retro-term", CopyKey::None},
    {"eterm", CopyKey::None},
    {"deepin-terminal", CopyKey::None},
    {"zutty", CopyKey::None},
    {"termit", CopyKey::None},
    {"pterm", CopyKey::None},
    {"mlterm", CopyKey::None},
    {"xiterm", CopyKey::None},
    {"ptyxis", CopyKey::None},
    {"org.gnome.ptyxis", CopyKey::None},
    {"ghostty", CopyKey::None},
    {"com.mitchellh.ghostty", CopyKey::None},
    {"tabby", CopyKey::None},
    {"hyper", CopyKey::None},
    {"io.elementary.terminal", CopyKey::None},
    {"foot", CopyKey::None},
    {"footclient", CopyKey::None},
    {"wezterm-gui", CopyKey::None},
    // editors where Ctrl+C starts a command (Emacs's prefix key) or leaves
    // insert mode (gvim); both export their region or visual selection as
    // PRIMARY
    {"emacs", CopyKey::None},
    {"xemacs", CopyKey::None},
    {"gvim", CopyKey::None},
};

bool same_ignoring_case(std::string_view lower, std::string_view name) {
    return lower.size() == name.size() && std::equal(lower.begin(), lower.end(), name.begin(), [](char a, char b) {
               return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
           });
}

const Window* find(std::string_view name) {
    if (name.empty()) return nullptr;
    for (const Window& window : WINDOWS)
        if (same_ignoring_case(window.name, name)) return &window;
    return nullptr;
}

}  // namespace

CopyKey copy_key_for(std::string_view instance, std::string_view class_name) {
    // The instance name may be changed by the user (xterm -name); the class
    // name stays the program's.
    if (const Window* window = find(class_name)) return window->key;
    if (const Window* window = find(instance)) return window->key;
    return CopyKey::ControlC;
}

}  // namespace velko::desktop::x11
