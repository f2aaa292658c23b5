// The user's settings: record, defaults, JSON forms, readers and checks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "common/shortcut_keys.h"

namespace velko {

enum class Language { en, fr };

struct Bindings {
    std::string menu = "Control+Shift+Space";
    std::string correct = "Control+Alt+KeyX";
    std::string english = "Control+Alt+KeyC";
    std::string improve = "Control+Alt+KeyV";

    bool operator==(const Bindings&) const = default;
};

struct Settings {
    std::string endpoint = "http://127.0.0.1:11434";
    std::string model = "qwen3.5:9b";
    Language language = Language::en;
    Bindings shortcuts;

    bool operator==(const Settings&) const = default;
};

inline constexpr std::uint8_t MENU_BINDING_CODE = 255;

struct ParsedBinding {
    ShortcutKey key;
    std::uint8_t code = 0;  // MENU_BINDING_CODE, or the number of the direct action

    bool operator==(const ParsedBinding&) const = default;
};

inline constexpr std::string_view MSG_BAD_ADDRESS = "Adresse Ollama invalide.";
inline constexpr std::string_view MSG_LOCAL_ADDRESS =
    "Utilisez une adresse locale : http://127.0.0.1:11434 ou http://[::1]:11434.";
inline constexpr std::string_view MSG_NO_MODEL = "Choisissez un modèle Ollama.";
inline constexpr std::string_view MSG_NEEDS_MODIFIER = "Un raccourci doit inclure Ctrl, Alt ou Cmd/Win.";
inline constexpr std::string_view MSG_DUPLICATE_SHORTCUT = "Chaque action doit avoir un raccourci différent.";

Settings default_settings();
Bindings default_bindings();
Settings clone_settings(const Settings& settings);

std::string_view language_name(Language language);  // "en" / "fr"

// The text of settings.json: two-space indentation, no final line feed.
std::string settings_to_json(const Settings& settings);
// Compact forms (no white space between tokens), appended to `out`.
void write_settings(const Settings& settings, std::string& out);
void write_bindings(const Bindings& bindings, std::string& out);

// Readers of JSON values (object or positional array form).
std::expected<Settings, std::string> read_settings_json(const json::Value& value);
std::expected<Bindings, std::string> read_bindings_value(const json::Value& value);
std::expected<Language, std::string> read_language_value(const json::Value& value);

// Readers of JSON text (settings.json): the value rules plus the strict text
// rules (no byte-order mark, no repeated member, nothing after the value).
std::expected<Settings, std::string> read_settings(std::string_view text);
std::expected<Bindings, std::string> read_bindings(std::string_view text);
std::expected<Language, std::string> read_language(std::string_view text);

// Reads the argument `key` of a command's argument object as a Settings. A
// missing or unreadable argument gives the command refusal text.
std::expected<Settings, std::string> read_settings_value(const json::Value& args, std::string_view command,
                                                         std::string_view key);

// Up to four bindings in the order menu, correct, english, improve.
std::expected<std::vector<ParsedBinding>, std::string> parse_bindings(const Bindings& bindings);

// Checks shortcuts, then address, then model; gives the normalised address.
std::expected<std::string, std::string> validate_settings(const Settings& settings);

}  // namespace velko
