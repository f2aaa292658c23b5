// The Moxal window and its session: showing a view, hiding, cancelling a run.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/framework.h"
#include "app/moxal.h"

namespace velko {

class App;

inline constexpr std::string_view MOXAL_WINDOW_LABEL = "moxal";
inline constexpr std::string_view EVENT_MOXAL_OPEN = "moxal-open";
inline constexpr std::string_view EVENT_MOXAL_WORKING = "moxal-working";
inline constexpr std::string_view MSG_NO_WINDOW = "Fenêtre Moxal indisponible.";
inline constexpr std::string_view MSG_NO_SCREEN = "Écran du pointeur introuvable.";
inline constexpr std::string_view MSG_MENU_CLOSED = "Menu Moxal fermé.";
inline constexpr std::string_view MSG_SELECTION_EXPIRED = "Sélection expirée.";
inline constexpr std::string_view MSG_RUN_GOING = "Un traitement est déjà en cours.";
inline constexpr std::string_view MSG_NO_SELECTION =
    "Sélectionnez du texte dans votre application, puis ouvrez Moxal avec votre raccourci.";

std::shared_ptr<desktop::WebWindow> find_moxal_window(App& app);
std::expected<void, std::string> emit_moxal_open(App& app, const MoxalPayload& payload);

// Lays the window over the work area of the monitor under the pointer, stores
// the open payload, shows and focuses the window and sends "moxal-open".
std::expected<void, std::string> show_moxal_window(App& app, const MoxalState& record, std::string_view view);

// Starts a session without text on `view`; a failure goes to standard error.
void open_moxal_view(App& app, std::string_view view, std::optional<std::string> notice);

void hide_moxal(App& app);
// Starts a run of `action` on the open session `session_id`.
std::expected<void, std::string> moxal_action(App& app, std::uint64_t session_id, Action action);
void cancel_moxal_run(App& app);

}  // namespace velko
