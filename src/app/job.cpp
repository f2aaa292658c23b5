/*
 * Runs a writing action against the model server away from the caller. run_moxal_job starts a
 * worker task that races the request against the job's cancel token, then waits while
 * finish_moxal_job delivers the outcome on the blocking pool. Both request functions validate the
 * settings first, so bad settings give an error text and no request is made.
 */
#include "app/job.h"

#include <utility>

#include "common/unicode.h"
#include "engine/chat.h"
#include "engine/models.h"
#include "app/app_state.h"
#include "app/delivery.h"

namespace velko {

JobOutcome run_action_with(const Settings& settings, std::string_view selection, Action action,
                           const runtime::CancellationToken& abandon, const EngineLimits& limits) {
    auto address = validate_settings(settings);
    if (!address) return std::unexpected(std::move(address.error()));
    return run_action(*address, trim_white_space(settings.model), selection, action, abandon, limits);
}

std::expected<std::string, std::string> list_models_with(const Settings& settings,
                                                         const runtime::CancellationToken& abandon,
                                                         const EngineLimits& limits) {
    auto address = validate_settings(settings);
    if (!address) return std::unexpected(std::move(address.error()));
    return list_models(*address, abandon, limits);
}

void run_moxal_job(App& app, MoxalJob job) {
    app.runtime.spawn([&app, job = std::move(job)]() mutable {
        // Read before the request starts, so the notebook receives the generation the run began
        // under, not the one current at its end.
        const std::uint64_t generation = app.state().notebook.generation();

        // The request runs on the blocking pool with its own copies; if the
        // token fires first, it is torn down and nothing is handed on.
        std::optional<JobOutcome> outcome = app.runtime.race(
            job.cancel_token, [settings = std::move(job.settings), selection = job.session.source,
                               action = job.action](const runtime::CancellationToken& abandon) {
                return run_action_with(settings, selection, action, abandon);
            });
        // Empty means the token fired. A failed request is not empty: its error is handed on and
        // becomes the session's note.
        if (!outcome) return;

        // The session can be moved now because the request was given its own copy of the source.
        JobHandover handover{std::move(*outcome), std::move(job.session), job.clipboard_sequence,
                             std::move(job.cancel_token), generation, job.action};
        // finish_moxal_job tests the token itself; what it reports is not looked at.
        (void)app.runtime.run_blocking(
            [&app, handover = std::move(handover)]() mutable { finish_moxal_job(app, std::move(handover)); });
    });
}

}  // namespace velko
