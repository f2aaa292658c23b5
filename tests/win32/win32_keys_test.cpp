// Virtual-key codes and hotkey modifier flags of the shortcut keys.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "desktop/win32/win32_keys.h"
#include "desktop/win32/windows_api.h"

namespace velko::desktop::win32 {
namespace {

// Walks the KeyCode values up from 0 until `key_code_name` gives an empty name, so the values must
// follow each other without a gap: an empty name in between would end the walk there and leave the
// rest unchecked.
TEST(Win32Keys, EveryShortcutKeyButNumpadEnterHasItsOwnVirtualKey) {
    std::map<std::uint32_t, std::string> seen;
    std::size_t names = 0;
    bool numpad_enter = false;
    for (std::uint16_t i = 0;; ++i) {
        const std::string_view name = key_code_name(static_cast<KeyCode>(i));
        if (name.empty()) break;
        ++names;
        const std::uint32_t code = virtual_key_for_code(name);
        if (name == "NumpadEnter") {
            // Windows gives both Enter keys the code VK_RETURN, so this one has no code of its own
            // and must yield 0, the answer for "no virtual key".
            numpad_enter = true;
            EXPECT_EQ(code, 0u);
            continue;
        }
        EXPECT_NE(code, 0u) << name;
        const auto [it, inserted] = seen.emplace(code, std::string(name));
        EXPECT_TRUE(inserted) << name << " has the code of " << it->second;
    }
    EXPECT_TRUE(numpad_enter);
    // A name whose code was already in the map adds no entry, so the sum also falls short on a
    // duplicate. The 1 stands for NumpadEnter, which is counted in `names` but skipped before the
    // insertion.
    EXPECT_EQ(seen.size() + 1, names);
}

TEST(Win32Keys, KnownCodes) {
    // For letters and digits the virtual-key code equals the ASCII code of the capital letter or
    // the digit: 'A' is 0x41.
    EXPECT_EQ(virtual_key_for_code("KeyA"), static_cast<std::uint32_t>('A'));
    EXPECT_EQ(virtual_key_for_code("KeyZ"), static_cast<std::uint32_t>('Z'));
    EXPECT_EQ(virtual_key_for_code("Digit0"), static_cast<std::uint32_t>('0'));
    EXPECT_EQ(virtual_key_for_code("Digit5"), static_cast<std::uint32_t>('5'));
    EXPECT_EQ(virtual_key_for_code("F1"), static_cast<std::uint32_t>(VK_F1));
    EXPECT_EQ(virtual_key_for_code("F12"), static_cast<std::uint32_t>(VK_F12));
    EXPECT_EQ(virtual_key_for_code("F24"), static_cast<std::uint32_t>(VK_F24));
    EXPECT_EQ(virtual_key_for_code("Space"), static_cast<std::uint32_t>(VK_SPACE));
    EXPECT_EQ(virtual_key_for_code("Enter"), static_cast<std::uint32_t>(VK_RETURN));
    EXPECT_EQ(virtual_key_for_code("Tab"), static_cast<std::uint32_t>(VK_TAB));
    EXPECT_EQ(virtual_key_for_code("ArrowUp"), static_cast<std::uint32_t>(VK_UP));
    EXPECT_EQ(virtual_key_for_code("PageDown"), static_cast<std::uint32_t>(VK_NEXT));
    EXPECT_EQ(virtual_key_for_code("Numpad7"), static_cast<std::uint32_t>(VK_NUMPAD7));
    EXPECT_EQ(virtual_key_for_code("NumpadAdd"), static_cast<std::uint32_t>(VK_ADD));
    EXPECT_EQ(virtual_key_for_code("ContextMenu"), static_cast<std::uint32_t>(VK_APPS));
    EXPECT_EQ(virtual_key_for_code("IntlBackslash"), static_cast<std::uint32_t>(VK_OEM_102));
    EXPECT_EQ(virtual_key_for_code("keya"), 0u);  // names are matched exactly here
    EXPECT_EQ(virtual_key_for_code("Fn"), 0u);
    EXPECT_EQ(virtual_key_for_code(""), 0u);
}

// The punctuation keys, checked against the system's US keyboard layout.
TEST(Win32Keys, PunctuationMatchesTheUsLayout) {
    // The codes of punctuation keys depend on the layout, so the lookups below name this one
    // instead of using whichever is active.
    HKL us = LoadKeyboardLayoutW(L"00000409", 0);
    ASSERT_NE(us, nullptr);
    const std::pair<const char*, wchar_t> keys[] = {
        {"Minus", L'-'},     {"Equal", L'='},  {"BracketLeft", L'['}, {"BracketRight", L']'},
        {"Backslash", L'\\'}, {"Semicolon", L';'}, {"Quote", L'\''},  {"Backquote", L'`'},
        {"Comma", L','},     {"Period", L'.'}, {"Slash", L'/'},
    };
    for (const auto& [name, character] : keys) {
        // The low byte of the result is the virtual key, the high byte the shift state. For '-' it
        // is 0x00BD, and the mask leaves 0xBD.
        const SHORT scan = VkKeyScanExW(character, us);
        // -1 means that the layout has no key for the character; masked, it would pass for the
        // code 0xFF.
        ASSERT_NE(scan, -1) << name;
        EXPECT_EQ(virtual_key_for_code(name), static_cast<std::uint32_t>(scan & 0xFF)) << name;
    }
}

TEST(Win32Keys, WatchedKeys) {
    // Control, Alt and Shift are watched by the codes that cover both sides; the Windows key has
    // no such code, so left and right are separate.
    EXPECT_EQ(virtual_key_for(WatchedKey::Control), 0x11u);
    EXPECT_EQ(virtual_key_for(WatchedKey::Alt), 0x12u);
    EXPECT_EQ(virtual_key_for(WatchedKey::Shift), 0x10u);
    EXPECT_EQ(virtual_key_for(WatchedKey::LeftSuper), 0x5Bu);
    EXPECT_EQ(virtual_key_for(WatchedKey::RightSuper), 0x5Cu);
}

TEST(Win32Keys, HotkeyModifierFlags) {
    EXPECT_EQ(hotkey_modifiers(0), 0u);
    EXPECT_EQ(hotkey_modifiers(ModifierAlt), static_cast<UINT>(MOD_ALT));
    EXPECT_EQ(hotkey_modifiers(ModifierControl), static_cast<UINT>(MOD_CONTROL));
    EXPECT_EQ(hotkey_modifiers(ModifierShift), static_cast<UINT>(MOD_SHIFT));
    EXPECT_EQ(hotkey_modifiers(ModifierSuper), static_cast<UINT>(MOD_WIN));
    // The flags are single bits joined by OR: 0x2 | 0x4 | 0x8 gives 0xE.
    EXPECT_EQ(hotkey_modifiers(ModifierControl | ModifierShift | ModifierSuper), static_cast<UINT>(MOD_CONTROL) | static_cast<UINT>(MOD_SHIFT) | static_cast<UINT>(MOD_WIN));
    // The documented values of RegisterHotKey.
    EXPECT_EQ(static_cast<UINT>(MOD_ALT), 0x0001u);
    EXPECT_EQ(static_cast<UINT>(MOD_CONTROL), 0x0002u);
    EXPECT_EQ(static_cast<UINT>(MOD_SHIFT), 0x0004u);
    EXPECT_EQ(static_cast<UINT>(MOD_WIN), 0x0008u);
    // None of the results expected above contains this bit, so `hotkey_modifiers` must not add it
    // by itself.
    EXPECT_EQ(static_cast<UINT>(MOD_NOREPEAT), 0x4000u);
}

}  // namespace
}  // namespace velko::desktop::win32
