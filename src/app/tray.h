// The tray icon: its image, its menu and every tooltip text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework.h"
#include "app/settings.h"

namespace velko {

class App;

inline constexpr std::string_view TRAY_ICON_ID = "velko";
inline constexpr std::uint32_t TRAY_ICON_SIZE = 32;

struct StatusPair {
    std::string_view french;
    std::string_view english;
};

inline constexpr StatusPair STATUS_WORKING{
    "Velko Moxal · traitement en cours, attendez le signal avant de coller",
    "Velko Moxal · working, wait for the signal before pasting"};
inline constexpr StatusPair STATUS_COPIED{"Velko Moxal · résultat copié, prêt à coller avec Ctrl+V",
                                          "Velko Moxal · result copied, ready to paste with Ctrl+V"};
inline constexpr StatusPair STATUS_INTERRUPTED{"Velko Moxal · traitement interrompu, voir le menu",
                                               "Velko Moxal · action interrupted, see the menu"};

// 32 x 32 RGBA, rows top to bottom.
std::vector<std::uint8_t> draw_tray_icon();

// The items "open", "settings", "quit" labelled in `language`.
std::vector<desktop::MenuItem> tray_menu_items(Language language);
std::expected<std::shared_ptr<desktop::TrayMenu>, std::string> build_tray_menu(App& app, Language language);
void on_tray_menu(App& app, std::string_view id);

// The idle tooltip: "Velko Moxal · <menu shortcut> · <hint>".
std::string tray_tooltip_text(const Settings& settings);
void refresh_tray_tooltip(App& app);
void set_tray_status(App& app, const StatusPair& status);
std::shared_ptr<desktop::TrayIcon> find_tray_icon(App& app);

}  // namespace velko
