/*
 * Draws the tray icon, builds its menu, reacts to the menu and sets the tooltip. The ids given to
 * the menu items are the ones on_tray_menu compares, so both places must change together. The
 * tooltip functions read what they need under the settings lock, release it, and then look the
 * icon up by its id; when there is no icon they do nothing.
 */
#include "app/tray.h"

#include <cstdlib>

#include "app/app_state.h"
#include "app/session.h"

namespace velko {

std::vector<std::uint8_t> draw_tray_icon() {
    std::vector<std::uint8_t> image(TRAY_ICON_SIZE * TRAY_ICON_SIZE * 4, 0);
    // The buffer starts as all zeros, so the four pixels left untouched on each side stay
    // transparent around a 24 x 24 square.
    for (int y = 4; y <= 27; ++y) {
        for (int x = 4; x <= 27; ++x) {
            // The stroke is a band around the rising diagonal x + y = 31, cut off at columns 8 and
            // 24. In row 16 it covers columns 12 to 18.
            const bool stroke = x >= 8 && x <= 24 && std::abs(x + y - 31) <= 3;
            std::uint8_t* pixel = &image[(static_cast<std::size_t>(y) * TRAY_ICON_SIZE + x) * 4];
            if (stroke) {
                pixel[0] = pixel[1] = pixel[2] = pixel[3] = 0xFF;
            } else {
                pixel[0] = 0xAD;
                pixel[1] = 0x4F;
                pixel[2] = 0xE5;
                pixel[3] = 0xFF;
            }
        }
    }
    return image;
}

std::vector<desktop::MenuItem> tray_menu_items(Language language) {
    const bool fr = language == Language::fr;
    return {{"open", fr ? "Ouvrir Moxal" : "Open Moxal"},
            {"settings", fr ? "Réglages" : "Settings"},
            {"quit", fr ? "Quitter" : "Quit"}};
}

std::expected<std::shared_ptr<desktop::TrayMenu>, std::string> build_tray_menu(App& app, Language language) {
    return app.framework.create_menu(tray_menu_items(language));
}

void on_tray_menu(App& app, std::string_view id) {
    // An id that matches none of the three is ignored.
    if (id == "settings") open_moxal_view(app, "settings", std::nullopt);
    else if (id == "open") open_moxal_view(app, "menu", std::nullopt);
    else if (id == "quit") app.framework.exit(0);
}

std::string tray_tooltip_text(const Settings& settings) {
    std::string label;
    // Only the first binding is shown, so the order parse_bindings returns decides the label.
    if (const auto bindings = parse_bindings(settings.shortcuts); bindings && !bindings->empty())
        label = shortcut_label(bindings->front().key);
    const std::string_view hint = settings.language == Language::fr ? "0 pour les réglages" : "0 for settings";
    return "Velko Moxal · " + label + " · " + std::string(hint);
}

std::shared_ptr<desktop::TrayIcon> find_tray_icon(App& app) { return app.framework.find_tray_icon(TRAY_ICON_ID); }

void refresh_tray_tooltip(App& app) {
    std::string text;
    {
        // The lock ends with this block, so the icon is changed without holding the settings.
        auto settings = app.state().settings.lock();
        text = tray_tooltip_text(*settings);
    }
    if (auto icon = find_tray_icon(app)) (void)icon->set_tooltip(text);
}

void set_tray_status(App& app, const StatusPair& status) {
    Language language;
    {
        auto settings = app.state().settings.lock();
        language = settings->language;
    }
    // This text replaces the idle tooltip until another one is set; refresh_tray_tooltip brings
    // the idle one back.
    if (auto icon = find_tray_icon(app))
        (void)icon->set_tooltip(std::string(language == Language::fr ? status.french : status.english));
}

}  // namespace velko
