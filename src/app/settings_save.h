// Saving the settings: the check, the switch of the registered shortcuts with
// its journal and roll-back, the file write, then the new record in use.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"

namespace velko {

class App;

inline constexpr std::string_view EVENT_LANGUAGE_CHANGED = "language-changed";
inline constexpr std::string_view MSG_SAVE_FAILED = "Impossible d’enregistrer les réglages : ";
inline constexpr std::string_view MSG_INCOMPLETE_RESTORE =
    "Restauration incomplète des raccourcis. Ouvrez les réglages depuis l’icône et réessayez.";

// The text of settings.json for a save, or the save's refusal when the file
// would be larger than a start reads (MAX_SETTINGS_BYTES): a save that
// answers "ok" must load again.
std::expected<std::string, std::string> settings_file_text(const Settings& settings);

// The body of save_settings; runs on the blocking pool (it waits for the UI thread).
std::expected<void, std::string> apply_settings(App& app, const Settings& settings);

// Switches the registered shortcuts to `new_keys` and writes settings.json;
// on failure puts the shortcuts back. `registered` is the shared list, whose
// lock the caller holds.
std::expected<void, std::string> apply_shortcuts_and_persist(std::vector<ShortcutKey>& registered,
                                                             const std::vector<ShortcutKey>& new_keys, App& app,
                                                             const std::filesystem::path& folder,
                                                             const std::string& text);

std::expected<void, std::string> set_shortcut_registered(App& app, bool registered, const ShortcutKey& key);
std::expected<void, std::string> emit_language_changed(App& app, Language language);

}  // namespace velko
