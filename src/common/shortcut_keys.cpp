/*
 * Turns shortcut texts such as "ctrl+shift+k" into a ShortcutKey and back into a label. Both
 * directions rest on one table of key names, in which a KeyCode is simply a position. Parsing
 * splits the text at the plus signs, reads the last word as the key and those before it as
 * modifiers, and reports the first word it cannot accept.
 */
#include "common/shortcut_keys.h"

#include <array>
#include <vector>

namespace velko {
namespace {

// Every key a shortcut may name, by W3C KeyboardEvent code value.
const std::vector<std::string>& key_names() {
    // Built once, on the first call, and not changed afterwards, so the views that key_code_name
    // returns stay valid. The order matters: KeyA is 0, Digit0 is 26, F1 is 36 and Space is 60,
    // and an entry inserted in the middle would shift the code of each one after it.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (char c = 'A'; c <= 'Z'; ++c) n.push_back(std::string("Key") + c);
        for (char c = '0'; c <= '9'; ++c) n.push_back(std::string("Digit") + c);
        for (int i = 1; i <= 24; ++i) n.push_back("F" + std::to_string(i));
        for (const char* name :
             {"Space", "Tab", "Enter", "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp",
              "PageDown", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Minus", "Equal", "BracketLeft",
              "BracketRight", "Backslash", "Semicolon", "Quote", "Backquote", "Comma", "Period", "Slash",
              "IntlBackslash", "PrintScreen", "ScrollLock", "Pause", "ContextMenu", "NumpadAdd",
              "NumpadSubtract", "NumpadMultiply", "NumpadDivide", "NumpadDecimal", "NumpadEnter"})
            n.emplace_back(name);
        for (char c = '0'; c <= '9'; ++c) n.push_back(std::string("Numpad") + c);
        return n;
    }();
    return names;
}

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 sequences,
// pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const auto begin = s.find_first_not_of(SPACE);
    // A word of nothing but blanks becomes empty, which parse_shortcut reports as a missing key
    // when it comes last.
    if (begin == std::string_view::npos) return {};
    // For " Ctrl " the first kept index is 1 and the last is 4, so the length is 4 - 1 + 1 = 4.
    return s.substr(begin, s.find_last_not_of(SPACE) - begin + 1);
}

std::optional<std::uint8_t> modifier_from_word(std::string_view word) {
    struct Alias {
        std::string_view word;
        std::uint8_t flag;
    };
    static constexpr std::array<Alias, 10> ALIASES{{
        {"Control", ModifierControl},
        {"Ctrl", ModifierControl},
        {"Alt", ModifierAlt},
        {"Option", ModifierAlt},
        {"Shift", ModifierShift},
        {"Super", ModifierSuper},
        {"Win", ModifierSuper},
        {"Meta", ModifierSuper},
        {"Cmd", ModifierSuper},
        {"Command", ModifierSuper},
    }};
    for (const auto& alias : ALIASES)
        if (equal_ignoring_case(word, alias.word)) return alias.flag;
    return std::nullopt;
}

}  // namespace

std::string_view key_code_name(KeyCode key) {
    const auto& names = key_names();
    const auto index = static_cast<std::size_t>(key);
    // A code beyond the table gives an empty name instead of reading out of bounds.
    return index < names.size() ? std::string_view(names[index]) : std::string_view();
}

std::optional<KeyCode> key_code_from_name(std::string_view name) {
    const auto& names = key_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (equal_ignoring_case(name, names[i])) return static_cast<KeyCode>(i);
    return std::nullopt;
}

ShortcutKey make_shortcut_key(std::uint8_t modifiers, KeyCode key) {
    // The modifiers sit above the low 16 bits and the key code within them, so different
    // combinations get different numbers as long as the code stays below 65536. Modifiers 3 with
    // key 10 give 3 * 65536 + 10 = 196618.
    return ShortcutKey{modifiers, key,
                       (static_cast<std::uint32_t>(modifiers) << 16) | static_cast<std::uint32_t>(key)};
}

std::expected<ShortcutKey, std::string> parse_shortcut(std::string_view text) {
    std::vector<std::string_view> words;
    // At least one word is added even for an empty text, so words.back() below is valid. "Ctrl+"
    // gives "Ctrl" and an empty word, and so fails with a missing key.
    for (std::size_t start = 0;;) {
        const auto plus = text.find('+', start);
        words.push_back(trim_ascii(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    std::uint8_t modifiers = 0;
    // Stops before the last word, which is the key. A single word such as "F5" is accepted with no
    // modifiers.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const auto flag = modifier_from_word(words[i]);
        if (!flag) return std::unexpected("unknown modifier `" + std::string(words[i]) + "`");
        // The flags are compared, not the words, so "Ctrl+Control+K" is refused as a repeat too.
        if (modifiers & *flag) return std::unexpected("repeated modifier `" + std::string(words[i]) + "`");
        modifiers |= *flag;
    }
    const std::string_view word = words.back();
    if (word.empty()) return std::unexpected(std::string("missing key"));
    std::optional<KeyCode> key = key_code_from_name(word);
    // Full names are tried first; a lone letter or digit is then a short form. "k" is looked up as
    // "Keyk", which matches KeyK because case is ignored, and "5" as "Digit5".
    if (!key && word.size() == 1) {
        const char c = lower(word[0]);
        if (c >= 'a' && c <= 'z') key = key_code_from_name(std::string("Key") + c);
        if (c >= '0' && c <= '9') key = key_code_from_name(std::string("Digit") + c);
    }
    if (!key) return std::unexpected("unknown key `" + std::string(word) + "`");
    return make_shortcut_key(modifiers, *key);
}

std::string shortcut_label(const ShortcutKey& key) {
    std::string label;
    const auto add = [&](std::string_view part) {
        if (!label.empty()) label.push_back('+');
        label += part;
    };
    // The order is fixed here, whatever order the user typed: "shift+ctrl+k" is shown as
    // "Ctrl+Shift+K".
    if (key.modifiers & ModifierControl) add("Ctrl");
    if (key.modifiers & ModifierAlt) add("Alt");
    if (key.modifiers & ModifierShift) add("Shift");
    if (key.modifiers & ModifierSuper) add("Win");
    // KeyK is shortened to K and Digit5 to 5, while F5 and Numpad5 stay whole. For a key in the
    // table, parse_shortcut can read the label back.
    std::string_view name = key_code_name(key.key);
    while (name.starts_with("Key")) name.remove_prefix(3);
    while (name.starts_with("Digit")) name.remove_prefix(5);
    add(name);
    return label;
}

}  // namespace velko
