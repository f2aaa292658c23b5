// From a global shortcut to a Moxal session: the shortcut handler and the
// capture of the selection of the foreground application.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "desktop/system.h"
#include "common/shortcut_keys.h"

namespace velko {

class App;

using namespace std::chrono_literals;
inline constexpr auto KEY_RELEASE_WAIT_LIMIT = 3s;
inline constexpr auto KEY_RELEASE_POLL_INTERVAL = 15ms;
inline constexpr auto COPY_WAIT_LIMIT = 1100ms;
inline constexpr auto COPY_POLL_INTERVAL = 25ms;

inline constexpr std::string_view MSG_RELEASE_KEYS = "Relâchez les touches du raccourci, puis réessayez.";
inline constexpr std::string_view MSG_WINDOW_CHANGED = "La fenêtre active a changé. Resélectionnez le texte.";
inline constexpr std::string_view MSG_INPUT_BLOCKED =
    "Windows bloque la saisie simulée (application administrateur ou champ protégé).";
inline constexpr std::string_view MSG_NOTHING_COPIED =
    "Aucune sélection copiée. Sélectionnez du texte dans un champ qui accepte Ctrl+C.";
inline constexpr std::string_view MSG_WINDOW_CHANGED_DURING_COPY = "La fenêtre active a changé pendant la copie.";
inline constexpr std::string_view MSG_CLIPBOARD_NO_TEXT = "Le presse-papiers ne contient pas de texte.";

struct CaptureRequest {
    desktop::ForegroundWindow target;  // the foreground window when the shortcut was handled
    std::uint8_t binding_code = 0;
};

// The handler of the global hotkey service; acts on the released report.
void on_global_shortcut(App& app, const ShortcutKey& key, desktop::ShortcutState state);
void start_capture(App& app, std::uint8_t binding_code);
void capture_selection(App& app, const CaptureRequest& request);
std::expected<void, std::string> wait_for_key_release(App& app);
// The clipboard's text exactly as stored, or the one no-text message.
std::expected<std::string, std::string> read_clipboard_text(App& app);

}  // namespace velko
