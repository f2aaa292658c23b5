/*
 * Shows, hides and starts work from one window, with its state shared through locked members of
 * AppState. Opening a view stores a session record, lays the window over a monitor, keeps the
 * payload as the snapshot and sends it as an event. An action is accepted while that snapshot
 * exists and the session ids agree; it then leaves as a job with its own copies of the settings
 * and record. Hiding empties the snapshot, so later actions are refused.
 */
#include "app/session.h"

#include "common/unicode.h"
#include "app/job.h"
#include "app/app_state.h"
#include "app/tray.h"

namespace velko {

std::shared_ptr<desktop::WebWindow> find_moxal_window(App& app) {
    return app.framework.find_window(MOXAL_WINDOW_LABEL);
}

std::expected<void, std::string> emit_moxal_open(App& app, const MoxalPayload& payload) {
    return app.framework.emit_event(EVENT_MOXAL_OPEN, moxal_payload_json(payload));
}

std::expected<void, std::string> show_moxal_window(App& app, const MoxalState& record, std::string_view view) {
    auto window = find_moxal_window(app);
    if (!window) return std::unexpected(std::string(MSG_NO_WINDOW));

    const auto pointer = app.framework.cursor_position();
    if (!pointer) return std::unexpected(pointer.error());
    const auto monitor = app.framework.monitor_from_point(*pointer);
    if (!monitor) return std::unexpected(monitor.error());
    if (!*monitor) return std::unexpected(std::string(MSG_NO_SCREEN));
    const desktop::PhysicalRect area = (*monitor)->work_area;

    if (auto moved = window->set_position(area.x, area.y); !moved) return std::unexpected(moved.error());
    if (auto sized = window->set_size(area.width, area.height); !sized) return std::unexpected(sized.error());
    const auto scale = window->scale_factor();
    if (!scale) return std::unexpected(scale.error());

    MoxalPayload payload;
    payload.view = std::string(view);
    payload.result = record.result;
    payload.error = record.note;
    payload.session_id = record.session_id;
    payload.characters = count_scalars(record.source);
    // Physical pixels become logical ones, counted from the corner of the work area: pointer x
    // 2520, area x 1920 and scale 1.5 give 600 / 1.5 = 400.
    payload.x = (pointer->x - static_cast<double>(area.x)) / *scale;
    payload.y = (pointer->y - static_cast<double>(area.y)) / *scale;
    AppState& state = app.state();
    {
        auto settings = state.settings.lock();
        payload.language = settings->language;
        payload.clipboard_sequence = app.system.clipboard_sequence();
    }
    {
        // Stored before the window is shown and the event is sent, so that an action sent in
        // answer finds a snapshot. The fresh payload carries no action, which also clears the mark
        // of an earlier run.
        auto snapshot = state.snapshot.lock();
        *snapshot = clone_moxal_payload(payload);
    }
    if (auto shown = window->show(); !shown) return std::unexpected(shown.error());
    if (auto focused = window->set_focus(); !focused) return std::unexpected(focused.error());
    return emit_moxal_open(app, payload);
}

void open_moxal_view(App& app, std::string_view view, std::optional<std::string> notice) {
    cancel_moxal_run(app);
    AppState& state = app.state();
    MoxalState record;
    record.note = std::move(notice);
    {
        // The id is taken under the lock, so that a newer session is never
        // replaced by an older one.
        auto current = state.moxal_state.lock();
        record.session_id = state.next_session_id();
        *current = record;
    }
    if (auto shown = show_moxal_window(app, record, view); !shown)
        app.framework.write_error_line("Velko Moxal : " + shown.error());
}

void hide_moxal(App& app) {
    if (AppState* state = app.try_state()) {
        // The swap takes the payload out and leaves the snapshot empty. A second hide finds
        // nothing to cancel but still hides the window.
        std::optional<MoxalPayload> open;
        {
            auto snapshot = state->snapshot.lock();
            open.swap(*snapshot);
        }
        if (open) cancel_moxal_run(app);
    }
    if (auto window = find_moxal_window(app)) (void)window->hide();
}

std::expected<void, std::string> moxal_action(App& app, std::uint64_t session_id, Action action) {
    AppState& state = app.state();
    MoxalJob job;
    {
        // This is the outer lock: the session, settings and token locks are taken inside it. Code
        // that holds one of those must not then wait for the snapshot, or the two could deadlock.
        auto snapshot = state.snapshot.lock();
        if (!*snapshot) return std::unexpected(std::string(MSG_MENU_CLOSED));
        MoxalPayload& open = **snapshot;
        MoxalState record;
        {
            auto current = state.moxal_state.lock();
            record = *current;
        }
        // Both ids are compared because open_moxal_view stores the new record before the snapshot
        // follows. With record 8 and snapshot 7, a request for 7 fails on the record and one for 8
        // on the snapshot.
        if (record.session_id != session_id || open.session_id != session_id)
            return std::unexpected(std::string(MSG_SELECTION_EXPIRED));
        if (open.action) return std::unexpected(std::string(MSG_RUN_GOING));
        if (is_blank(record.source)) return std::unexpected(std::string(MSG_NO_SELECTION));

        // Marked under the snapshot lock and after the last refusal, so a second call for this
        // payload gets MSG_RUN_GOING and a refused call leaves no mark.
        open.action = action;
        (void)app.framework.emit_event(EVENT_MOXAL_WORKING, moxal_payload_json(open));
        {
            auto settings = state.settings.lock();
            job.settings = clone_settings(*settings);
        }
        {
            auto token = state.cancel_token.lock();
            job.cancel_token = token->clone();
        }
        job.session = std::move(record);
        job.clipboard_sequence = open.clipboard_sequence;
    }
    set_tray_status(app, STATUS_WORKING);
    job.action = action;
    run_moxal_job(app, std::move(job));
    return {};
}

void cancel_moxal_run(App& app) {
    {
        auto token = app.state().cancel_token.lock();
        token->cancel();
    }
    refresh_tray_tooltip(app);
}

}  // namespace velko
