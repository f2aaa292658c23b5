// Start-up: the setup step, the settings load and the second start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"

namespace velko {

class App;

inline constexpr std::string_view APP_IDENTIFIER = "local.velko.desktop";
inline constexpr std::string_view BACKGROUND_FLAG = "--background";
inline constexpr std::string_view MSG_SETTINGS_UNUSABLE =
    "Réglages illisibles ou invalides. Vérifiez les valeurs avant d’enregistrer.";
// The single-instance check could not be set up: the program runs without it.
inline constexpr std::string_view MSG_NO_INSTANCE_CHECK =
    "Impossible de vérifier qu’une seule copie de Velko est lancée. Si une autre copie est ouverte, quittez-la.";

// settings.json holds a few short texts (well under a kilobyte): a larger
// file is not one the program wrote, and is not read.
inline constexpr std::uintmax_t MAX_SETTINGS_BYTES = 1u << 20;

// The roaming application-data folder joined with the identifier.
std::expected<std::filesystem::path, std::string> app_config_dir(App& app);

struct LoadedSettings {
    Settings settings;
    std::optional<std::string> warning;
};
// Reads settings.json from `path`; never writes it.
LoadedSettings load_settings(const std::filesystem::path& path);

bool has_background_flag(const std::vector<std::string>& arguments);

// Runs once on the UI thread before any other event.
std::expected<void, std::string> setup_app(App& app);

void on_second_instance(App& app);

}  // namespace velko
