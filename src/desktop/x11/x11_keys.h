// Keys of a shortcut in X11 terms: the keysym a W3C code value stands for and
// the core modifier masks a grab uses.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/system.h"

namespace velko::desktop::x11 {

// The keysym of the key a W3C KeyboardEvent code value names, as laid out on
// a US keyboard ("KeyX" -> XK_x, "Numpad7" -> XK_KP_7); 0 for an unknown name.
unsigned long keysym_for_code(std::string_view code_name);

// The keysyms of the keys that count as `key` being down (left and right
// Control, Alt or Shift; Super_L or Super_R alone).
std::span<const unsigned long> watched_keysyms(WatchedKey key);

// The core modifier mask (ShiftMask, ControlMask, Mod1Mask for Alt, Mod4Mask
// for Super) of Modifier bits.
std::uint16_t modifier_mask(std::uint8_t modifiers);

// The masks one combination is grabbed with so that it works whatever the
// state of CapsLock (LockMask) and NumLock (`num_lock_mask`, 0 when unknown).
// The first `count` masks are the distinct ones (NumLock unknown gives two).
struct LockVariants {
    std::array<std::uint16_t, 4> masks{};
    std::size_t count = 0;
};
LockVariants lock_variants(std::uint16_t mask, std::uint16_t num_lock_mask);

// The modifier bits of a key event's state that take part in matching: the
// eight key modifiers less CapsLock and NumLock.
std::uint16_t significant_modifiers(std::uint16_t state, std::uint16_t num_lock_mask);

}  // namespace velko::desktop::x11
