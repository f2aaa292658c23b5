/*
 * Takes the program from its settings file to a running tray icon with its shortcuts. The settings
 * and the book are loaded first and moved into the managed AppState, and the tray icon and
 * shortcuts follow. A failure to get the config folder, parse the bindings, build the menu or
 * create the icon ends the setup with an error text. Unusable settings or a refused shortcut only
 * add a notice, and the notices are shown together in the settings view at the end.
 */
#include "app/startup.h"

#include <sys/stat.h>

#include "common/files.h"
#include "app/app_state.h"
#include "app/session.h"
#include "app/tray.h"

namespace velko {

std::expected<std::filesystem::path, std::string> app_config_dir(App& app) {
    auto base = app.framework.app_data_dir();
    if (!base) return std::unexpected(base.error());
    return *base / std::string(APP_IDENTIFIER);
}

LoadedSettings load_settings(const std::filesystem::path& path) {
    // The name itself is looked at: a link there, even one that leads
    // nowhere, is a file the user has, not a missing one.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {default_settings(), std::nullopt};

    const auto unusable = [] { return LoadedSettings{default_settings(), std::string(MSG_SETTINGS_UNUSABLE)}; };
    // Only a regular file of bounded size: a FIFO, a device or a folder in
    // its place would block or flood the start-up.
    const auto text = files::read_regular_file(path, MAX_SETTINGS_BYTES);
    if (!text) return unusable();
    auto settings = read_settings(*text);
    // The order matters: the settings may be dereferenced only once the parse is known to have
    // succeeded.
    if (!settings || !validate_settings(*settings)) return unusable();
    return {std::move(*settings), std::nullopt};
}

bool has_background_flag(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments)
        if (argument == BACKGROUND_FLAG) return true;
    return false;
}

std::expected<void, std::string> setup_app(App& app) {
    auto config_dir = app_config_dir(app);
    if (!config_dir) return std::unexpected(config_dir.error());

    LoadedSettings loaded = load_settings(*config_dir / "settings.json");
    // The tooltip, the bindings and the language are taken now because loaded.settings is moved
    // into AppState below.
    const std::string tooltip = tray_tooltip_text(loaded.settings);
    auto bindings = parse_bindings(loaded.settings.shortcuts);
    if (!bindings) return std::unexpected(bindings.error());
    const Language language = loaded.settings.language;

    config_dir = app_config_dir(app);
    if (!config_dir) return std::unexpected(config_dir.error());
    LoadedBook book = load_book(*config_dir);

    // Only the settings member is moved out, so loaded.warning can still be read further down.
    app.manage(std::make_unique<AppState>(std::move(loaded.settings), std::move(book.path), std::move(book.state)));
    AppState& state = app.state();

    auto menu = build_tray_menu(app, language);
    if (!menu) return std::unexpected(menu.error());
    desktop::TrayIconSpec icon;
    icon.id = std::string(TRAY_ICON_ID);
    icon.width = icon.height = TRAY_ICON_SIZE;
    icon.rgba = draw_tray_icon();
    icon.tooltip = tooltip;
    icon.menu = std::move(*menu);
    // The callback keeps a reference to app, which must therefore outlive the icon.
    icon.on_menu = [&app](const std::string& id) { on_tray_menu(app, id); };
    if (auto created = app.framework.create_tray_icon(std::move(icon)); !created)
        return std::unexpected(created.error());

    std::vector<std::string> notices = app.startup_notices;
    if (loaded.warning) notices.push_back(*loaded.warning);
    for (const ParsedBinding& binding : *bindings) {
        // A shortcut that is refused does not stop the others. Only keys that were really
        // registered enter the shared list, and the lock is taken after the registration call,
        // just for the append.
        if (auto registered = app.system.register_shortcut(binding.key); registered) {
            auto shortcuts = state.registered_shortcuts.lock();
            shortcuts->push_back(binding.key);
        } else {
            notices.push_back("Raccourci " + shortcut_label(binding.key) + " indisponible : " + registered.error());
        }
    }

    // Notices override the background flag: a start with "--background" and one refused shortcut
    // still opens the settings view.
    if (!has_background_flag(app.arguments) || !notices.empty()) {
        std::optional<std::string> notice;
        // Two notices "a" and "b" become one text of two lines; with none, the optional stays
        // empty.
        for (const auto& line : notices) notice = notice ? *notice + "\n" + line : line;
        open_moxal_view(app, "settings", std::move(notice));
    }
    return {};
}

void on_second_instance(App& app) { open_moxal_view(app, "settings", std::nullopt); }

}  // namespace velko
