#include "app/settings_save.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/files.h"
#include "app/app_state.h"
#include "app/startup.h"
#include "app/tray.h"

namespace velko {

std::expected<void, std::string> set_shortcut_registered(App& app, bool registered, const ShortcutKey& key) {
    return registered ? app.system.register_shortcut(key) : app.system.unregister_shortcut(key);
}

std::expected<void, std::string> emit_language_changed(App& app, Language language) {
    return app.framework.emit_event(EVENT_LANGUAGE_CHANGED, json::quote(language_name(language)));
}

namespace {

// A new settings file is the user's alone; a replaced one keeps its mode,
// but always with read and write for its owner: a file that the next start
// could not read would lose this save and every later one.
constexpr mode_t NEW_SETTINGS_MODE = 0600;
constexpr mode_t OWNER_READ_WRITE = 0600;

mode_t mode_to_keep(const std::filesystem::path& target) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return (info.st_mode & 0777) | OWNER_READ_WRITE;
    return NEW_SETTINGS_MODE;
}

// Writes `text` whole to a new `folder/<tmp_name>` (a file or link left
// there is removed, never written through), then renames it over
// `folder/<name>`. The new file keeps the mode of the regular file it
// replaces (with read and write for its owner), or is 0600. The failure is
// the system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& folder, std::string_view name,
                                              std::string_view tmp_name, std::string_view text) {
    const std::filesystem::path target = folder / std::string(name);
    if (const auto failed = files::replace_file(target, folder / std::string(tmp_name), text, mode_to_keep(target)))
        return std::unexpected(files::error_text(failed->error));
    return {};
}

}  // namespace

std::expected<void, std::string> apply_shortcuts_and_persist(std::vector<ShortcutKey>& registered,
                                                             const std::vector<ShortcutKey>& new_keys, App& app,
                                                             const std::filesystem::path& folder,
                                                             const std::string& text) {
    struct Change {
        bool registered;
        ShortcutKey key;
    };
    const std::vector<ShortcutKey> old_set = registered;
    std::vector<Change> journal;
    const auto contains = [](const std::vector<ShortcutKey>& keys, const ShortcutKey& key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };

    std::string message;
    [&] {
        for (const auto& key : new_keys) {
            if (contains(old_set, key)) continue;
            if (auto done = set_shortcut_registered(app, true, key); !done) {
                message = "Raccourci " + shortcut_label(key) + " indisponible : " + done.error();
                return;
            }
            registered.push_back(key);
            journal.push_back({true, key});
        }
        for (const auto& key : old_set) {
            if (contains(new_keys, key)) continue;
            if (auto done = set_shortcut_registered(app, false, key); !done) {
                message = done.error();
                return;
            }
            std::erase(registered, key);
            journal.push_back({false, key});
        }
        if (auto saved = replace_file(folder, "settings.json", "settings.json.tmp", text); !saved)
            message = std::string(MSG_SAVE_FAILED) + saved.error();
    }();
    if (message.empty()) return {};

    bool complete = true;
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        if (!set_shortcut_registered(app, !it->registered, it->key)) {
            complete = false;
            continue;
        }
        if (it->registered) std::erase(registered, it->key);
        else registered.push_back(it->key);
    }
    if (!complete) message += "\n" + std::string(MSG_INCOMPLETE_RESTORE);
    return std::unexpected(message);
}

std::expected<std::string, std::string> settings_file_text(const Settings& settings) {
    std::string text = settings_to_json(settings);
    if (text.size() > MAX_SETTINGS_BYTES)
        return std::unexpected(std::string(MSG_SAVE_FAILED) + files::error_text(EFBIG));
    return text;
}

std::expected<void, std::string> apply_settings(App& app, const Settings& settings) {
    if (auto valid = validate_settings(settings); !valid) return std::unexpected(valid.error());
    // Refused before anything changes, the folder and the shortcuts included.
    auto text = settings_file_text(settings);
    if (!text) return std::unexpected(text.error());
    auto menu = build_tray_menu(app, settings.language);
    if (!menu) return std::unexpected(menu.error());
    auto folder = app_config_dir(app);
    if (!folder) return std::unexpected(folder.error());
    if (const int error = files::create_private_folders(*folder); error != 0)
        return std::unexpected(files::error_text(error));

    AppState& state = app.state();
    {
        auto registered = state.registered_shortcuts.lock();
        // The record passed validate_settings, so its bindings parse.
        const auto bindings = parse_bindings(settings.shortcuts);
        std::vector<ShortcutKey> new_keys;
        for (const auto& binding : *bindings) new_keys.push_back(binding.key);
        if (auto done = apply_shortcuts_and_persist(*registered, new_keys, app, *folder, *text); !done)
            return std::unexpected(done.error());
        auto stored = state.settings.lock();
        *stored = clone_settings(settings);
    }
    {
        auto snapshot = state.snapshot.lock();
        if (*snapshot) (*snapshot)->language = settings.language;
    }
    if (auto icon = find_tray_icon(app)) (void)icon->set_menu(std::move(*menu));
    refresh_tray_tooltip(app);
    (void)emit_language_changed(app, settings.language);
    return {};
}

}  // namespace velko
