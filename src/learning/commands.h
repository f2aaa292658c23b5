// The notebook commands of the page: read the notebook, switch collection on
// or off, mark a card as learned, clear the notebook. Each body takes
// learning_state for its whole run, saves before any change becomes visible in
// memory, and answers with the notebook view or a refusal text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "learning/cards.h"

namespace velko {

class App;
struct AppState;

inline constexpr std::string_view MSG_CARD_GONE = "Cette fiche n’existe plus.";

// The bodies, on the shared state.
std::expected<NotebookView, std::string> read_notebook_view(AppState& state);
std::expected<NotebookView, std::string> set_notebook_enabled(AppState& state, bool enabled);
std::expected<NotebookView, std::string> set_entry_mastered(AppState& state, std::uint64_t id, bool mastered);
std::expected<NotebookView, std::string> reset_notebook(AppState& state);

// The commands with their decoded arguments: the answer is the view as compact
// JSON, or the refusal text. They run synchronously; the dispatcher runs them
// on the blocking pool.
std::expected<std::string, std::string> get_learning(App& app);
std::expected<std::string, std::string> set_learning_enabled(App& app, bool enabled);
std::expected<std::string, std::string> mark_learned(App& app, std::uint64_t id, bool mastered);
std::expected<std::string, std::string> clear_learning(App& app);

}  // namespace velko
