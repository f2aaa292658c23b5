// One model job: a writing action of a session run against the model server.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/action.h"
#include "engine/http_client.h"
#include "app/moxal.h"
#include "app/settings.h"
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

// The model requests, each after the check of the settings it is made with
// (validate_settings), whose failure is the reply: the engine's action with
// their address and trimmed model name, and the body of the command
// list_models for the given settings (never the stored ones).
JobOutcome run_action_with(const Settings& settings, std::string_view selection, Action action,
                           const runtime::CancellationToken& abandon, const EngineLimits& limits = {});
std::expected<std::string, std::string> list_models_with(const Settings& settings,
                                                         const runtime::CancellationToken& abandon = {},
                                                         const EngineLimits& limits = {});

}  // namespace velko
