/*
 * Runs the notebook commands in two layers. The lower functions hold the lock on learning_state
 * until the view is built, so a view shows exactly the state its own command left. Changes go
 * through commit, and a refusal at any step returns before the notebook in memory is altered. The
 * upper functions fetch the AppState from App and pass the result through answer.
 */
#include "learning/commands.h"

#include <algorithm>

#include "main/app_state.h"

namespace velko {

namespace {

// The text a refused change after a failed load gives: the load's own.
std::string load_failure_text(const LearningState& notebook) {
    return notebook.error.value_or(std::string(MSG_NOTEBOOK_UNREADABLE));
}

// Saves `book`; on success it becomes the notebook and the error goes.
std::expected<void, std::string> commit(AppState& state, LearningState& notebook, Book book) {
    // Nothing in memory is touched until the file is written: a failed save returns its text and
    // leaves the old book and the old error in place.
    auto saved = save_book(state.learning_path, book);
    if (!saved) return saved;
    notebook.book = std::move(book);
    notebook.error.reset();
    return {};
}

std::expected<std::string, std::string> answer(std::expected<NotebookView, std::string> view) {
    if (!view) return std::unexpected(std::move(view.error()));
    return serialize_notebook_view(*view);
}

}  // namespace

std::expected<NotebookView, std::string> read_notebook_view(AppState& state) {
    auto notebook = state.learning_state.lock();
    return build_notebook_view(*notebook);
}

std::expected<NotebookView, std::string> set_notebook_enabled(AppState& state, bool enabled) {
    auto notebook = state.learning_state.lock();
    if (notebook->load_failed) return std::unexpected(load_failure_text(*notebook));
    Book book = notebook->book;
    book.enabled = enabled;
    if (auto done = commit(state, *notebook, std::move(book)); !done) return std::unexpected(std::move(done.error()));
    // Moves even when `enabled` already had this value, but not when the save failed.
    state.learning_generation.fetch_add(1);
    return build_notebook_view(*notebook);
}

std::expected<NotebookView, std::string> set_entry_mastered(AppState& state, std::uint64_t id, bool mastered) {
    auto notebook = state.learning_state.lock();
    if (notebook->load_failed) return std::unexpected(load_failure_text(*notebook));
    Book book = notebook->book;
    const auto entry = std::find_if(book.entries.begin(), book.entries.end(), [id](const Entry& e) { return e.id == id; });
    // An unknown id is refused before anything is written.
    if (entry == book.entries.end()) return std::unexpected(std::string(MSG_CARD_GONE));
    entry->mastered = mastered;
    if (auto done = commit(state, *notebook, std::move(book)); !done) return std::unexpected(std::move(done.error()));
    return build_notebook_view(*notebook);
}

std::expected<NotebookView, std::string> reset_notebook(AppState& state) {
    auto notebook = state.learning_state.lock();
    // load_failed is not checked: clearing is the one change still accepted after a failed load.
    // Only `enabled` survives; the counters return to 0 and next_id to 1.
    if (auto done = commit(state, *notebook, new_book(notebook->book.enabled)); !done)
        return std::unexpected(std::move(done.error()));
    // Lifted only once the save has replaced the unusable file; lifted earlier, a failed save
    // would let the next change overwrite it.
    notebook->load_failed = false;
    state.learning_generation.fetch_add(1);
    return build_notebook_view(*notebook);
}

std::expected<std::string, std::string> get_learning(App& app) { return answer(read_notebook_view(app.state())); }

std::expected<std::string, std::string> set_learning_enabled(App& app, bool enabled) {
    return answer(set_notebook_enabled(app.state(), enabled));
}

std::expected<std::string, std::string> mark_learned(App& app, std::uint64_t id, bool mastered) {
    return answer(set_entry_mastered(app.state(), id, mastered));
}

std::expected<std::string, std::string> clear_learning(App& app) { return answer(reset_notebook(app.state())); }

}  // namespace velko
