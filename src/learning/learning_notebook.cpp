/*
 * Carries out reads and changes of the notebook held by a Notebook object. Each change locks
 * state_, edits a separate Book and lets commit write it to path_ before it replaces the one in
 * memory. Switching and clearing also move generation_, which observe_correction compares under
 * the same lock.
 */
#include "learning/learning_notebook.h"

#include <algorithm>
#include <utility>

namespace velko {

namespace {

// The text a refused change after a failed load gives: the load's own.
std::string load_failure_text(const LearningState& notebook) {
    return notebook.error.value_or(std::string(MSG_NOTEBOOK_UNREADABLE));
}

}  // namespace

std::expected<void, std::string> Notebook::commit(LearningState& notebook, Book book) {
    auto saved = save_book(path_, book);
    if (!saved) return saved;
    notebook.book = std::move(book);
    notebook.error.reset();
    return {};
}

std::expected<NotebookView, std::string> Notebook::view() {
    auto notebook = state_.lock();
    return build_notebook_view(*notebook);
}

std::expected<NotebookView, std::string> Notebook::set_enabled(bool enabled) {
    auto notebook = state_.lock();
    if (notebook->load_failed) return std::unexpected(load_failure_text(*notebook));
    // The edit is made on a copy, so a failed save leaves the live book as it was.
    Book book = notebook->book;
    book.enabled = enabled;
    if (auto done = commit(*notebook, std::move(book)); !done) return std::unexpected(std::move(done.error()));
    // A correction that started before this switch now holds an old number and is dropped, even if
    // collection went off and on again meanwhile (0 became 2).
    generation_.fetch_add(1);
    return build_notebook_view(*notebook);
}

std::expected<NotebookView, std::string> Notebook::set_mastered(std::uint64_t id, bool mastered) {
    auto notebook = state_.lock();
    if (notebook->load_failed) return std::unexpected(load_failure_text(*notebook));
    Book book = notebook->book;
    const auto entry = std::find_if(book.entries.begin(), book.entries.end(), [id](const Entry& e) { return e.id == id; });
    if (entry == book.entries.end()) return std::unexpected(std::string(MSG_CARD_GONE));
    entry->mastered = mastered;
    if (auto done = commit(*notebook, std::move(book)); !done) return std::unexpected(std::move(done.error()));
    return build_notebook_view(*notebook);
}

std::expected<NotebookView, std::string> Notebook::reset() {
    auto notebook = state_.lock();
    if (auto done = commit(*notebook, new_book(notebook->book.enabled)); !done)
        return std::unexpected(std::move(done.error()));
    notebook->load_failed = false;
    generation_.fetch_add(1);
    return build_notebook_view(*notebook);
}

}  // namespace velko
