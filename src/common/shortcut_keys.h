// Shortcut texts ("Control+Shift+Space") and the keys they name.
//
// Grammar: words joined by "+", white space around a word ignored, letter case
// ignored. Every word but the last is a distinct modifier: Control (or Ctrl),
// Alt (or Option), Shift, Super (or Win, Meta, Cmd, Command). The last word is
// a key, named by its W3C KeyboardEvent code value ("KeyX", "Digit5", "Space",
// "F5", ...); a single letter or digit stands for KeyX / Digit5.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velko {

// The modifier keys of a shortcut, as bits of ShortcutKey::modifiers. Each
// desktop turns them into its own masks or flags.
enum Modifier : std::uint8_t {
    ModifierAlt = 1,
    ModifierControl = 2,
    ModifierShift = 4,
    ModifierSuper = 8,
};

// Index into the table of key names (see key_code_name).
enum class KeyCode : std::uint16_t {};

struct ShortcutKey {
    std::uint8_t modifiers = 0;  // Modifier bits
    KeyCode key{};
    std::uint32_t id = 0;  // derived from modifiers and key

    bool operator==(const ShortcutKey&) const = default;
};

// The W3C code value of a key ("KeyX").
std::string_view key_code_name(KeyCode key);
// The key with this code value, compared without regard to letter case.
std::optional<KeyCode> key_code_from_name(std::string_view name);

ShortcutKey make_shortcut_key(std::uint8_t modifiers, KeyCode key);

// Parses a shortcut text; the failure names what was wrong (English).
std::expected<ShortcutKey, std::string> parse_shortcut(std::string_view text);

// "Ctrl", "Alt", "Shift", "Win" for the modifiers present, in this order, then
// the key name without a leading "Key" or "Digit", joined with "+".
std::string shortcut_label(const ShortcutKey& key);

}  // namespace velko
