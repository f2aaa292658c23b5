// The end of a run: the drop test, the clipboard check and delivery of the
// result, and the one routine that replaces the clipboard's content.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/moxal.h"
#include "runtime/cancel_token.h"

namespace velko {

class App;

inline constexpr std::string_view MSG_CLIPBOARD_BUSY = "Presse-papiers occupé. Réessayez.";
inline constexpr std::string_view MSG_NEW_COPY_KEPT =
    "Votre nouvelle copie est conservée. Utilisez Copier le résultat pour récupérer le texte généré.";
inline constexpr std::string_view EVENT_MOXAL_FINISHED = "moxal-finished";

// What a model job hands to the end of its run.
struct JobHandover {
    JobOutcome outcome;
    MoxalState session;  // the session as it stood when the run started
    std::optional<std::uint32_t> clipboard_sequence;
    runtime::CancellationToken cancel_token;
    std::uint64_t generation = 0;  // learning_generation when the job first ran
    Action action = Action::correct;
};

// Runs on the blocking pool; the job waits for it.
void finish_moxal_job(App& app, JobHandover handover);

std::expected<void, std::string> write_clipboard_text(App& app, const std::string& text);

}  // namespace velko
