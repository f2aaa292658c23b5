/*
 * Ends a model run. finish_moxal_job drops a run that was cancelled or replaced, and otherwise
 * stores its outcome as a new session while holding run_guard and moxal_state. The result reaches
 * the clipboard if the captured text is still there. A note, set on any failure or newer copy,
 * brings up the window; without one the run's window is closed, and a correction goes to the
 * notebook.
 */
#include "app/delivery.h"

#include "app/app_state.h"
#include "app/capture.h"
#include "app/session.h"
#include "app/tray.h"

namespace velko {

std::expected<void, std::string> write_clipboard_text(App& app, const std::string& text) {
    if (!app.system.write_clipboard(text)) return std::unexpected(std::string(MSG_CLIPBOARD_BUSY));
    return {};
}

void finish_moxal_job(App& app, JobHandover handover) {
    AppState& state = app.state();
    const std::uint64_t run_session = handover.session.session_id;

    MoxalState next;
    {
        auto guard = state.run_guard.lock();
        auto current = state.moxal_state.lock();
        // Tested under both locks, so a new capture can't slip in between this test and the store
        // below.
        if (handover.cancel_token.is_cancelled() || current->session_id != run_session) return;

        // The finished session gets its own id: run 5 may become session 6, while the snapshot is
        // still matched against 5.
        next.session_id = state.next_session_id();
        next.source = handover.session.source;
        if (!handover.outcome) {
            next.note = std::move(handover.outcome.error());
        } else {
            // Kept even if the clipboard is not written, so that copy_result can deliver it later.
            next.result = std::move(*handover.outcome);
            // The result goes to the clipboard only while it still holds
            // exactly what was captured for this run.
            const bool unchanged = handover.clipboard_sequence &&
                                   app.system.clipboard_sequence() == *handover.clipboard_sequence && [&] {
                                       const auto text = read_clipboard_text(app);
                                       return text && *text == next.source;
                                   }();
            if (!unchanged) {
                next.note = std::string(MSG_NEW_COPY_KEPT);
            } else if (auto written = write_clipboard_text(app, next.result); !written) {
                next.note = written.error();
            }
        }
        *current = next;
    }

    if (next.note) {
        set_tray_status(app, STATUS_INTERRUPTED);
        (void)show_moxal_window(app, next, "result");
        return;
    }

    set_tray_status(app, STATUS_COPIED);
    bool was_open = false;
    {
        auto snapshot = state.snapshot.lock();
        // A window opened for another session stays open.
        if (*snapshot && (*snapshot)->session_id == run_session) {
            snapshot->reset();
            was_open = true;
        }
    }
    if (was_open) {
        (void)app.framework.emit_event(EVENT_MOXAL_FINISHED, std::to_string(run_session));
        if (auto window = find_moxal_window(app)) (void)window->hide();
    }
    app.system.play_information_sound();
    if (handover.action == Action::correct) {
        // The strings can be moved because moxal_state already holds its own copy.
        app.runtime.spawn_blocking([&app, source = std::move(next.source), result = std::move(next.result),
                                    generation = handover.generation]() mutable {
            app.state().notebook.observe_correction(app.clock, std::move(source), std::move(result), generation);
        });
    }
}

}  // namespace velko
