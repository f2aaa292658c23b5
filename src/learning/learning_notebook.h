// The learning notebook as the running program holds it: the path of its
// file, the notebook in memory under its own lock (learning_state) and the
// generation that switching collection or clearing the notebook moves. The
// bodies of the page's notebook commands and the observation of a correction
// work on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/locks.h"
#include "learning/cards.h"
#include "learning/notebook.h"

namespace velko {

namespace desktop {
class Clock;
}

inline constexpr std::string_view MSG_CARD_GONE = "Cette fiche n’existe plus.";

class Notebook {
public:
    Notebook(std::filesystem::path path, LearningState loaded)
        : path_(std::move(path)), state_(LockId::learning_state, std::move(loaded)) {}
    Notebook(const Notebook&) = delete;
    Notebook& operator=(const Notebook&) = delete;

    // learning.json in the configuration folder.
    const std::filesystem::path& path() const { return path_; }
    // Moves each time collection is switched or the notebook is cleared.
    std::uint64_t generation() const { return generation_.load(); }
    // The notebook in memory, under learning_state.
    Guarded<LearningState>::Lock lock() { return state_.lock(); }

    // The bodies of the commands: read the notebook, switch collection on or
    // off, mark a card as learned, clear the notebook. Each takes
    // learning_state for its whole run, saves before any change becomes
    // visible in memory, and answers with the notebook view or a refusal text.
    std::expected<NotebookView, std::string> view();
    std::expected<NotebookView, std::string> set_enabled(bool enabled);
    std::expected<NotebookView, std::string> set_mastered(std::uint64_t id, bool mastered);
    std::expected<NotebookView, std::string> reset();

    // Hands the input and the result of a finished `correct` run to the
    // notebook. `generation` is generation() read when the run's model job
    // started: if it has moved since, or collection is off, or the notebook
    // failed to load, nothing is recorded. Otherwise the notebook is updated
    // and saved; a failed save goes to the notebook's `error`; new and
    // seen-again entries are stamped with the wall-clock time of `clock`.
    // Runs on the blocking pool; takes learning_state only for the merge and
    // the save.
    void observe_correction(desktop::Clock& clock, std::string source, std::string result, std::uint64_t generation);

private:
    // Saves `book`; on success it becomes the notebook and the error goes.
    std::expected<void, std::string> commit(LearningState& notebook, Book book);

    const std::filesystem::path path_;
    Guarded<LearningState> state_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace velko
