/*
 * Translates key names and modifier flags into X keysyms and modifier masks, and deals with the
 * lock keys that X mixes into those masks. It needs no connection: the NumLock bit, which depends
 * on the keyboard, is passed in. lock_variants() and significant_modifiers() are counterparts: the
 * first spreads a mask over the lock states, the second strips the locks from an event's state so
 * that it can be compared with the plain mask.
 */
#include "desktop/x11/x11_keys.h"

#include <string>
#include <unordered_map>

#include "common/shortcut_keys.h"

// After the project's headers: X.h defines macros (None, KeyPress, ...).
#include <X11/X.h>
#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

namespace velko::desktop::x11 {
namespace {

// Built on the first call, which C++ makes safe across threads, and only read afterwards.
const std::unordered_map<std::string, unsigned long>& named_keysyms() {
    static const std::unordered_map<std::string, unsigned long> table = [] {
        std::unordered_map<std::string, unsigned long> t{
            {"Space", XK_space},
            {"Tab", XK_Tab},
            {"Enter", XK_Return},
            {"Escape", XK_Escape},
            {"Backspace", XK_BackSpace},
            {"Delete", XK_Delete},
            {"Insert", XK_Insert},
            {"Home", XK_Home},
            {"End", XK_End},
            {"PageUp", XK_Prior},
            {"PageDown", XK_Next},
            {"ArrowUp", XK_Up},
            {"ArrowDown", XK_Down},
            {"ArrowLeft", XK_Left},
            {"ArrowRight", XK_Right},
            {"Minus", XK_minus},
            {"Equal", XK_equal},
            {"BracketLeft", XK_bracketleft},
            {"BracketRight", XK_bracketright},
            {"Backslash", XK_backslash},
            {"Semicolon", XK_semicolon},
            {"Quote", XK_apostrophe},
            {"Backquote", XK_grave},
            {"Comma", XK_comma},
            {"Period", XK_period},
            {"Slash", XK_slash},
            // The key between left Shift and Z on 102-key keyboards.
            {"IntlBackslash", XK_less},
            {"PrintScreen", XK_Print},
            {"ScrollLock", XK_Scroll_Lock},
            {"Pause", XK_Pause},
            {"ContextMenu", XK_Menu},
            {"NumpadAdd", XK_KP_Add},
            {"NumpadSubtract", XK_KP_Subtract},
            {"NumpadMultiply", XK_KP_Multiply},
            {"NumpadDivide", XK_KP_Divide},
            {"NumpadDecimal", XK_KP_Decimal},
            {"NumpadEnter", XK_KP_Enter},
        };
        // Letters use the lower-case keysyms, which are consecutive: i = 2 adds "KeyC" as XK_a +
        // 2, that is XK_c.
        for (int i = 0; i < 26; ++i)
            t.emplace(std::string("Key") + static_cast<char>('A' + i), XK_a + static_cast<unsigned long>(i));
        for (int i = 0; i < 10; ++i) {
            t.emplace(std::string("Digit") + static_cast<char>('0' + i), XK_0 + static_cast<unsigned long>(i));
            t.emplace(std::string("Numpad") + static_cast<char>('0' + i), XK_KP_0 + static_cast<unsigned long>(i));
        }
        // F1 .. F24 have consecutive keysyms.
        for (int i = 1; i <= 24; ++i) t.emplace("F" + std::to_string(i), XK_F1 + static_cast<unsigned long>(i - 1));
        return t;
    }();
    return table;
}

}  // namespace

// The arrays are static because the returned span only points at them; a plain local array would
// be gone on return.
std::span<const unsigned long> watched_keysyms(WatchedKey key) {
    static constexpr unsigned long CONTROL[] = {XK_Control_L, XK_Control_R};
    static constexpr unsigned long ALT[] = {XK_Alt_L, XK_Alt_R};
    static constexpr unsigned long SHIFT[] = {XK_Shift_L, XK_Shift_R};
    static constexpr unsigned long LEFT_SUPER[] = {XK_Super_L};
    static constexpr unsigned long RIGHT_SUPER[] = {XK_Super_R};
    switch (key) {
        case WatchedKey::Control: return CONTROL;
        case WatchedKey::Alt: return ALT;
        case WatchedKey::Shift: return SHIFT;
        case WatchedKey::LeftSuper: return LEFT_SUPER;
        case WatchedKey::RightSuper: return RIGHT_SUPER;
    }
    // Reached only by a value outside the cases above. KeyboardConnection::any_down() finds no key
    // down for an empty span.
    return {};
}

// The match is exact, case included; an unknown name gives 0, which is NoSymbol.
unsigned long keysym_for_code(std::string_view code_name) {
    const auto& table = named_keysyms();
    const auto it = table.find(std::string(code_name));
    return it == table.end() ? 0 : it->second;
}

// Takes Alt as Mod1 and Super as Mod4, the usual X layout. Control with Shift gives 4 | 1 = 5.
std::uint16_t modifier_mask(std::uint8_t modifiers) {
    std::uint16_t mask = 0;
    if (modifiers & ModifierControl) mask |= ControlMask;
    if (modifiers & ModifierAlt) mask |= Mod1Mask;
    if (modifiers & ModifierShift) mask |= ShiftMask;
    if (modifiers & ModifierSuper) mask |= Mod4Mask;
    return mask;
}

// X key grabs match the modifier state exactly, so CapsLock or NumLock being on calls for a mask
// of its own. Control (0x04) with NumLock on 0x10 yields 0x04, 0x06, 0x14 and 0x16.
LockVariants lock_variants(std::uint16_t mask, std::uint16_t num_lock_mask) {
    LockVariants v;
    const std::uint16_t locks[4] = {0, LockMask, num_lock_mask, static_cast<std::uint16_t>(LockMask | num_lock_mask)};
    for (const std::uint16_t lock : locks) {
        const auto m = static_cast<std::uint16_t>(mask | lock);
        bool seen = false;
        for (std::size_t i = 0; i < v.count; ++i) seen = seen || v.masks[i] == m;
        // Duplicates are dropped: with num_lock_mask 0, the last two repeat the first two, and
        // only 0x04 and 0x06 remain.
        if (!seen) v.masks[v.count++] = m;
    }
    return v;
}

// An event's state also carries mouse button bits, which the first mask removes. With NumLock on
// 0x10, state 0x116 (button 1, NumLock, Control, CapsLock) becomes 0x16 and then 0x04, plain
// Control.
std::uint16_t significant_modifiers(std::uint16_t state, std::uint16_t num_lock_mask) {
    constexpr std::uint16_t KEY_MODIFIERS =
        ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
    return static_cast<std::uint16_t>(state & KEY_MODIFIERS & ~(LockMask | num_lock_mask));
}

}  // namespace velko::desktop::x11
