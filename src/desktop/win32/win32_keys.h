// Keys of a shortcut in Windows terms: virtual-key codes and the modifier
// flags of RegisterHotKey.
#pragma once

#include <cstdint>
#include <string_view>

#include "desktop/system.h"

namespace velko::desktop::win32 {

// The virtual-key code of the key a W3C KeyboardEvent code value names, as
// laid out on a US keyboard ("KeyX" -> 'X', "Quote" -> VK_OEM_7); 0 for an
// unknown name and for "NumpadEnter", which has no code of its own (it
// shares VK_RETURN with Enter).
std::uint32_t virtual_key_for_code(std::string_view code_name);

// The virtual-key code scanned for a watched modifier key.
std::uint32_t virtual_key_for(WatchedKey key);

// RegisterHotKey's modifier flags for Modifier bits (without MOD_NOREPEAT).
std::uint32_t hotkey_modifiers(std::uint8_t modifiers);

}  // namespace velko::desktop::win32
