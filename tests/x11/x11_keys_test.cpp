// The X11 names of shortcut keys and modifiers, and the copy key of a window
// by its WM_CLASS (no display needed).
#include <gtest/gtest.h>

#include "desktop/x11/x11_copy_keys.h"
#include "desktop/x11/x11_keys.h"
#include "common/shortcut_keys.h"

#include <X11/keysym.h>

namespace velko::desktop::x11 {
namespace {

// The cases call pure lookup and mask functions with literal arguments, so they need no set-up and
// share no state. They go from key names to keysyms, from the program's modifiers to X masks,
// through the lock combinations and back to the modifiers that count, and end with the choice of a
// copy key. The constants are the modifier bits of the X protocol; the cases expect Alt on MOD1
// and Super on MOD4, and pass MOD2 as the Num Lock mask.
constexpr std::uint16_t SHIFT = 1U << 0, LOCK = 1U << 1, CONTROL = 1U << 2, MOD1 = 1U << 3, MOD2 = 1U << 4,
                        MOD4 = 1U << 6;

// Walks the key codes upward from 0 until one has no name, so it relies on the codes being
// contiguous: a gap would end the walk early and leave later keys unchecked.
TEST(X11Keys, EveryShortcutKeyHasAKeysym) {
    std::size_t names = 0;
    for (std::uint16_t i = 0;; ++i) {
        const std::string_view name = key_code_name(static_cast<KeyCode>(i));
        if (name.empty()) break;
        ++names;
        EXPECT_NE(keysym_for_code(name), 0UL) << name;
    }
    // Guards against a pass that proves nothing: if code 0 had no name, the loop would end before
    // its first check.
    EXPECT_GT(names, 100U);
}

TEST(X11Keys, KeysymsFollowTheUsLayout) {
    // Letters map to the lower-case keysym, the one the key gives without Shift.
    EXPECT_EQ(keysym_for_code("KeyA"), static_cast<unsigned long>(XK_a));
    EXPECT_EQ(keysym_for_code("KeyX"), static_cast<unsigned long>(XK_x));
    EXPECT_EQ(keysym_for_code("Digit0"), static_cast<unsigned long>(XK_0));
    EXPECT_EQ(keysym_for_code("Digit5"), static_cast<unsigned long>(XK_5));
    // Keypad keys have keysyms of their own, distinct from those of the digit row.
    EXPECT_EQ(keysym_for_code("Numpad7"), static_cast<unsigned long>(XK_KP_7));
    EXPECT_EQ(keysym_for_code("Space"), static_cast<unsigned long>(XK_space));
    EXPECT_EQ(keysym_for_code("Enter"), static_cast<unsigned long>(XK_Return));
    EXPECT_EQ(keysym_for_code("F1"), static_cast<unsigned long>(XK_F1));
    EXPECT_EQ(keysym_for_code("F24"), static_cast<unsigned long>(XK_F24));
    EXPECT_EQ(keysym_for_code("ArrowUp"), static_cast<unsigned long>(XK_Up));
    // XK_Next is X's older name for Page Down and has the same value as XK_Page_Down.
    EXPECT_EQ(keysym_for_code("PageDown"), static_cast<unsigned long>(XK_Next));
    EXPECT_EQ(keysym_for_code("Quote"), static_cast<unsigned long>(XK_apostrophe));
    EXPECT_EQ(keysym_for_code("Backquote"), static_cast<unsigned long>(XK_grave));
    EXPECT_EQ(keysym_for_code("NumpadEnter"), static_cast<unsigned long>(XK_KP_Enter));
    EXPECT_EQ(keysym_for_code("ContextMenu"), static_cast<unsigned long>(XK_Menu));
    // Code values are matched exactly here; the parser already normalised them.
    EXPECT_EQ(keysym_for_code("keyx"), 0UL);
    // Zero is NoSymbol, the answer for a name that matches no key.
    EXPECT_EQ(keysym_for_code(""), 0UL);
}

TEST(X11Keys, ModifierMasks) {
    EXPECT_EQ(modifier_mask(0), 0);
    EXPECT_EQ(modifier_mask(ModifierControl | ModifierShift), CONTROL | SHIFT);
    EXPECT_EQ(modifier_mask(ModifierAlt), MOD1);
    EXPECT_EQ(modifier_mask(ModifierSuper), MOD4);
    // Each modifier adds its own bit: 4 + 8 + 1 + 64 = 77.
    EXPECT_EQ(modifier_mask(ModifierControl | ModifierAlt | ModifierShift | ModifierSuper), CONTROL | MOD1 | SHIFT | MOD4);
}

TEST(X11Keys, LockVariantsCoverCapsLockAndNumLock) {
    const LockVariants both = lock_variants(CONTROL | SHIFT, MOD2);
    // Stops the test before any mask past the count is read.
    ASSERT_EQ(both.count, 4U);
    // The order is part of what is checked: plain, Caps Lock, Num Lock, then both. With Control
    // and Shift (4 + 1) the masks are 5, 7, 21 and 23.
    EXPECT_EQ(both.masks[0], CONTROL | SHIFT);
    EXPECT_EQ(both.masks[1], CONTROL | SHIFT | LOCK);
    EXPECT_EQ(both.masks[2], CONTROL | SHIFT | MOD2);
    EXPECT_EQ(both.masks[3], CONTROL | SHIFT | LOCK | MOD2);

    // A Num Lock mask of 0 means that no modifier carries it. The last two variants would then
    // repeat the first two, so only two are expected.
    const LockVariants no_num_lock = lock_variants(CONTROL, 0);
    ASSERT_EQ(no_num_lock.count, 2U);
    EXPECT_EQ(no_num_lock.masks[0], CONTROL);
    EXPECT_EQ(no_num_lock.masks[1], CONTROL | LOCK);
}

TEST(X11Keys, SignificantModifiersDropLocksAndButtons) {
    // X reports held pointer buttons in the same state field as the modifiers, from bit 8 up.
    constexpr std::uint16_t BUTTON1 = 1U << 8;
    // The state 279 (4 + 1 + 2 + 16 + 256) comes down to 5.
    EXPECT_EQ(significant_modifiers(CONTROL | SHIFT | LOCK | MOD2 | BUTTON1, MOD2), CONTROL | SHIFT);
    // With no Num Lock mask given, MOD2 is a modifier like the others and stays.
    EXPECT_EQ(significant_modifiers(CONTROL | MOD2, 0), CONTROL | MOD2);
    EXPECT_EQ(significant_modifiers(LOCK, MOD2), 0);
}

TEST(X11CopyKeys, TerminalsAndEditorsWhoseControlCIsNoCopyGetNoKey) {
    struct Case {
        std::string_view instance, class_name;
        CopyKey key;
    };
    // Names are expected to match whole: "xterms" still gets Ctrl+C though it begins with "xterm",
    // and "vim" does though "gvim" gets no key. A window with both names empty gets Ctrl+C too, so
    // the default is to copy.
    const Case cases[] = {
        {"gnome-terminal-server", "Gnome-terminal", CopyKey::None},
        {"xfce4-terminal", "Xfce4-terminal", CopyKey::None},
        {"lxterminal", "Lxterminal", CopyKey::None},
        {"mate-terminal", "Mate-terminal", CopyKey::None},
        {"tilix", "Tilix", CopyKey::None},
        {"terminator", "Terminator", CopyKey::None},
        {"konsole", "konsole", CopyKey::None},
        {"Alacritty", "Alacritty", CopyKey::None},
        {"kitty", "kitty", CopyKey::None},
        {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", CopyKey::None},
        {"qterminal", "qterminal", CopyKey::None},
        {"terminology", "terminology", CopyKey::None},
        {"sakura", "Sakura", CopyKey::None},
        {"xterm", "XTerm", CopyKey::None},
        {"xterm", "UXTerm", CopyKey::None},
        {"rxvt", "Rxvt", CopyKey::None},
        {"urxvt", "URxvt", CopyKey::None},
        {"st", "St", CopyKey::None},
        {"st-256color", "st-256color", CopyKey::None},
        {"guake", "Guake", CopyKey::None},
        {"tilda", "Tilda", CopyKey::None},
        {"yakuake", "yakuake", CopyKey::None},
        {"kgx", "Kgx", CopyKey::None},
        {"cool-retro-term", "cool-retro-term", CopyKey::None},
        {"Eterm", "Eterm", CopyKey::None},
        {"deepin-terminal", "deepin-terminal", CopyKey::None},
        {"zutty", "Zutty", CopyKey::None},
        {"termit", "Termit", CopyKey::None},
        {"pterm", "Pterm", CopyKey::None},
        {"xterm", "mlterm", CopyKey::None},
        {"xiterm", "XTerm", CopyKey::None},
        {"ptyxis", "org.gnome.Ptyxis", CopyKey::None},
        {"ghostty", "com.mitchellh.ghostty", CopyKey::None},
        {"foot", "foot", CopyKey::None},
        {"io.elementary.terminal", "Io.elementary.terminal", CopyKey::None},
        // Ctrl+C is a prefix key in Emacs, and leaves insert mode in gvim.
        {"emacs", "Emacs", CopyKey::None},
        {"xemacs", "XEmacs", CopyKey::None},
        {"gvim", "Gvim", CopyKey::None},
        // A renamed instance (xterm -name notes): the class still tells.
        {"notes", "XTerm", CopyKey::None},
        {"notes", "Lxterminal", CopyKey::None},
        // Everything else copies with Ctrl+C.
        {"gedit", "Gedit", CopyKey::ControlC},
        {"velko-tk-copy", "Tk", CopyKey::ControlC},
        {"vim", "Vim", CopyKey::ControlC},
        {"", "", CopyKey::ControlC},
        {"xterms", "XTerms", CopyKey::ControlC},
        {"x", "", CopyKey::ControlC},
    };
    // A failed row does not stop the loop, and the message gives both names, so one run shows
    // every wrong row.
    for (const Case& c : cases)
        EXPECT_EQ(copy_key_for(c.instance, c.class_name), c.key) << c.instance << " / " << c.class_name;
}

}  // namespace
}  // namespace velko::desktop::x11
