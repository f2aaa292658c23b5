/*
 * Translates the program's key names, watched modifiers and modifier bits into the numbers Windows
 * expects. Names go through a hash table built on first use; the other two are plain mappings. No
 * state changes after the table is built, so any thread may call these functions.
 */
#include "desktop/win32/win32_keys.h"

#include <string>
#include <unordered_map>

#include "desktop/win32/windows_api.h"

namespace velko::desktop::win32 {
namespace {

// The static is initialised once, even when threads race to the first call, and is only read
// afterwards.
const std::unordered_map<std::string, std::uint32_t>& named_keys() {
    static const std::unordered_map<std::string, std::uint32_t> table = [] {
        std::unordered_map<std::string, std::uint32_t> t{
            {"Space", VK_SPACE},
            {"Tab", VK_TAB},
            {"Enter", VK_RETURN},
            {"Escape", VK_ESCAPE},
            {"Backspace", VK_BACK},
            {"Delete", VK_DELETE},
            {"Insert", VK_INSERT},
            {"Home", VK_HOME},
            {"End", VK_END},
            {"PageUp", VK_PRIOR},
            {"PageDown", VK_NEXT},
            {"ArrowUp", VK_UP},
            {"ArrowDown", VK_DOWN},
            {"ArrowLeft", VK_LEFT},
            {"ArrowRight", VK_RIGHT},
            {"Minus", VK_OEM_MINUS},
            {"Equal", VK_OEM_PLUS},
            {"BracketLeft", VK_OEM_4},
            {"BracketRight", VK_OEM_6},
            {"Backslash", VK_OEM_5},
            {"Semicolon", VK_OEM_1},
            {"Quote", VK_OEM_7},
            {"Backquote", VK_OEM_3},
            {"Comma", VK_OEM_COMMA},
            {"Period", VK_OEM_PERIOD},
            {"Slash", VK_OEM_2},
            // The key between left Shift and Z on 102-key keyboards.
            {"IntlBackslash", VK_OEM_102},
            {"PrintScreen", VK_SNAPSHOT},
            {"ScrollLock", VK_SCROLL},
            {"Pause", VK_PAUSE},
            {"ContextMenu", VK_APPS},
            {"NumpadAdd", VK_ADD},
            {"NumpadSubtract", VK_SUBTRACT},
            {"NumpadMultiply", VK_MULTIPLY},
            {"NumpadDivide", VK_DIVIDE},
            {"NumpadDecimal", VK_DECIMAL},
        };
        // Letters and digits are their own ASCII codes.
        for (int i = 0; i < 26; ++i)
            t.emplace(std::string("Key") + static_cast<char>('A' + i), static_cast<std::uint32_t>('A' + i));
        // The two rows of digits have different codes: "Digit5" gives '5' (0x35), "Numpad5" gives
        // VK_NUMPAD0 + 5 (0x65).
        for (int i = 0; i < 10; ++i) {
            t.emplace(std::string("Digit") + static_cast<char>('0' + i), static_cast<std::uint32_t>('0' + i));
            t.emplace(std::string("Numpad") + static_cast<char>('0' + i), static_cast<std::uint32_t>(VK_NUMPAD0 + i));
        }
        // The function keys' codes are consecutive, so "F1" gives VK_F1 and "F24" gives VK_F1 + 23
        // (0x87).
        for (int i = 1; i <= 24; ++i) t.emplace("F" + std::to_string(i), static_cast<std::uint32_t>(VK_F1 + i - 1));
        return t;
    }();
    return table;
}

}  // namespace

// The lookup is exact and case-sensitive. The map is keyed by std::string, hence the temporary
// copy. Registration relies on 0 for an unknown name to refuse the key.
std::uint32_t virtual_key_for_code(std::string_view code_name) {
    const auto& table = named_keys();
    const auto it = table.find(std::string(code_name));
    return it == table.end() ? 0 : it->second;
}

// Control, Alt and Shift use the codes that stand for either side; Windows has no such common code
// for its logo keys, so left and right are scanned apart.
std::uint32_t virtual_key_for(WatchedKey key) {
    switch (key) {
        case WatchedKey::Control: return VK_CONTROL;
        case WatchedKey::Alt: return VK_MENU;
        case WatchedKey::Shift: return VK_SHIFT;
        case WatchedKey::LeftSuper: return VK_LWIN;
        case WatchedKey::RightSuper: return VK_RWIN;
    }
    // Reached only by a value outside the enumeration.
    return 0;
}

// Each bit is tested by itself, so the program's bit values need not equal the MOD_ ones, and bits
// not tested here are dropped.
std::uint32_t hotkey_modifiers(std::uint8_t modifiers) {
    std::uint32_t flags = 0;
    if (modifiers & ModifierAlt) flags |= MOD_ALT;
    if (modifiers & ModifierControl) flags |= MOD_CONTROL;
    if (modifiers & ModifierShift) flags |= MOD_SHIFT;
    if (modifiers & ModifierSuper) flags |= MOD_WIN;
    return flags;
}

}  // namespace velko::desktop::win32
