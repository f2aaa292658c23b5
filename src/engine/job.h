// One model job: a writing action of a session run against the model server.
#pragma once

#include <cstdint>
#include <optional>

#include "main/moxal.h"
#include "main/settings.h"
#include "runtime/cancel_token.h"

namespace velko {

class App;

// The inputs of one model job, moved into the job by its starter.
struct MoxalJob {
    MoxalState session;  // the session as it stood when the run started
    Settings settings;   // the settings as they stood when the run started
    std::optional<std::uint32_t> clipboard_sequence;
    runtime::CancellationToken cancel_token;  // a clone of the session's token
    Action action = Action::correct;
};

// Starts the job on the runtime's workers; its handle is not kept.
void run_moxal_job(App& app, MoxalJob job);

}  // namespace velko
