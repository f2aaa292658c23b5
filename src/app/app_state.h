// The one shared state of the program and the handle through which the core
// reaches the desktop, the system and the task runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "desktop/clock.h"
#include "desktop/framework.h"
#include "desktop/system.h"
#include "learning/learning_notebook.h"
#include "common/locks.h"
#include "app/moxal.h"
#include "app/settings.h"
#include "runtime/runtime.h"

namespace velko {

// Every mutable field has its own lock (see LockId in locks.h for the order in
// which they may nest); the counters are atomic.
struct AppState {
    AppState(Settings loaded, std::filesystem::path notebook_path, LearningState loaded_notebook)
        : settings(LockId::settings, std::move(loaded)),
          notebook(std::move(notebook_path), std::move(loaded_notebook)) {}

    Guarded<Settings> settings;
    Guarded<std::vector<ShortcutKey>> registered_shortcuts{LockId::registered_shortcuts};
    Guarded<MoxalState> moxal_state{LockId::moxal_state};
    Guarded<runtime::CancellationToken> cancel_token{LockId::cancel_token, runtime::CancellationToken::create()};
    std::atomic<std::uint64_t> session_counter{1};
    Guarded<std::optional<MoxalPayload>> snapshot{LockId::snapshot};
    Notebook notebook;  // learning.json, learning_state and the learning generation
    Guarded<std::monostate> run_guard{LockId::run_guard};

    // A new session id: the counter's value before adding one.
    std::uint64_t next_session_id() { return session_counter.fetch_add(1); }
};

// The application handle handed to every command, handler and task.
class App {
public:
    App(desktop::Framework& framework, desktop::System& system, runtime::Runtime& runtime,
        std::vector<std::string> arguments, desktop::Clock& clock = desktop::SystemClock::instance())
        : framework(framework), system(system), runtime(runtime), clock(clock), arguments(std::move(arguments)) {}

    desktop::Framework& framework;
    desktop::System& system;
    runtime::Runtime& runtime;
    desktop::Clock& clock;
    const std::vector<std::string> arguments;  // the command line, the program path first
    // Notices known before the setup step, shown first among its notices; set
    // on the UI thread before the event loop starts.
    std::vector<std::string> startup_notices;

    // Registers the shared state; done once by the setup step.
    void manage(std::unique_ptr<AppState> state);
    // The shared state. Fetching it before the setup step registered it is a
    // programming error that ends the process.
    AppState& state() const;
    AppState* try_state() const { return state_.load(std::memory_order_acquire); }

    ~App();

private:
    std::atomic<AppState*> state_{nullptr};
};

}  // namespace velko
