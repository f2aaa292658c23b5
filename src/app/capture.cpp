/*
 * Turns a released global shortcut into a session. on_global_shortcut matches the key against the
 * stored bindings, then either acts on the open session or calls start_capture, which fixes the
 * target window and queues capture_selection on the blocking pool. There copy_selection simulates
 * a copy and polls the clipboard, under run_guard so that two captures can't overlap. The outcome
 * becomes a new session in moxal_state: a failure or the menu binding shows the window, another
 * binding starts a model job.
 */
#include "app/capture.h"

#include <array>
#include <optional>

#include "common/unicode.h"
#include "app/job.h"
#include "app/app_state.h"
#include "app/session.h"
#include "app/tray.h"

namespace velko {

void on_global_shortcut(App& app, const ShortcutKey& key, desktop::ShortcutState report) {
    if (report == desktop::ShortcutState::Pressed) return;
    AppState& state = app.state();
    // A settings save that is switching the shortcuts makes this use void.
    if (!state.registered_shortcuts.try_lock()) return;

    std::optional<std::vector<ParsedBinding>> bindings;
    {
        auto settings = state.settings.try_lock();
        if (!settings) return;
        auto parsed = parse_bindings((*settings)->shortcuts);
        if (!parsed) return;
        bindings = std::move(*parsed);
    }
    const ParsedBinding* binding = nullptr;
    // If two bindings share a key, the first one wins.
    for (const auto& candidate : *bindings)
        if (candidate.key == key) {
            binding = &candidate;
            break;
        }
    if (!binding) return;

    std::optional<std::uint64_t> open_session;
    {
        // The id is copied out so that the snapshot lock is free again before the calls below.
        auto snapshot = state.snapshot.lock();
        if (*snapshot) open_session = (*snapshot)->session_id;
    }
    if (binding->code == MENU_BINDING_CODE) {
        if (open_session) hide_moxal(app);
        else start_capture(app, MENU_BINDING_CODE);
        return;
    }
    if (open_session) (void)moxal_action(app, *open_session, static_cast<Action>(binding->code));
    else start_capture(app, binding->code);
}

void start_capture(App& app, std::uint8_t binding_code) {
    // The target is fixed before the task is queued, so copy_selection notices a window switch
    // made while the task waits its turn.
    CaptureRequest request{app.system.foreground_window(), binding_code};
    if (auto window = find_moxal_window(app)) {
        const auto focused = window->is_focused();
        // With the focus on our own window there is no foreign selection to copy. A focus query
        // that fails counts as unfocused and the capture goes on.
        if (focused && *focused) return;
    }
    app.runtime.spawn_blocking([&app, request] { capture_selection(app, request); });
}

std::expected<void, std::string> wait_for_key_release(App& app) {
    static constexpr std::array<desktop::WatchedKey, 5> WATCHED{
        desktop::WatchedKey::Control, desktop::WatchedKey::Alt, desktop::WatchedKey::Shift,
        desktop::WatchedKey::LeftSuper, desktop::WatchedKey::RightSuper};
    const auto start = app.clock.now();
    for (;;) {
        bool any_down = false;
        for (const auto key : WATCHED)
            if (app.system.key_down(key)) {
                any_down = true;
                break;
            }
        // The keys are tested before the clock, so a release during the last sleep still succeeds
        // even if the limit has passed by then.
        if (!any_down) return {};
        if (app.clock.now() - start > KEY_RELEASE_WAIT_LIMIT) return std::unexpected(std::string(MSG_RELEASE_KEYS));
        app.clock.sleep_for(KEY_RELEASE_POLL_INTERVAL);
    }
}

std::expected<std::string, std::string> read_clipboard_text(App& app) {
    auto text = app.system.read_clipboard();
    if (!text) return std::unexpected(std::string(MSG_CLIPBOARD_NO_TEXT));
    return text;
}

namespace {

// Steps 3 to 8 of a capture: the selection, or the failure text.
std::expected<std::string, std::string> copy_selection(App& app, const desktop::ForegroundWindow& target) {
    if (auto released = wait_for_key_release(app); !released) return std::unexpected(released.error());
    if (app.system.foreground_window() != target) return std::unexpected(std::string(MSG_WINDOW_CHANGED));
    // Taken before the keystrokes; read later, it could already include the copy, and the loop
    // below would wait for a change that never comes.
    const std::uint32_t start_sequence = app.system.clipboard_sequence();
    if (auto released = wait_for_key_release(app); !released) return std::unexpected(released.error());

    if (app.system.send_copy_keystrokes() < 4) {
        // A short count can leave Control pressed, so it is released before the failure is
        // reported.
        app.system.release_control();
        return std::unexpected(std::string(MSG_INPUT_BLOCKED));
    }
    const auto start = app.clock.now();
    for (;;) {
        if (app.clock.now() - start >= COPY_WAIT_LIMIT) return std::unexpected(std::string(MSG_NOTHING_COPIED));
        if (app.system.foreground_window() != target)
            return std::unexpected(std::string(MSG_WINDOW_CHANGED_DURING_COPY));
        // An unreadable or blank text does not end the wait: start_sequence stays as it was, so
        // later rounds read the clipboard again until the limit. With rounds about 25 ms apart, a
        // copy that lands after 60 ms is picked up at about 75 ms.
        if (app.system.clipboard_sequence() != start_sequence) {
            auto text = read_clipboard_text(app);
            if (text && !is_blank(*text)) return text;
        }
        app.clock.sleep_for(COPY_POLL_INTERVAL);
    }
}

}  // namespace

void capture_selection(App& app, const CaptureRequest& request) {
    AppState& state = app.state();
    auto guard = state.run_guard.try_lock();
    if (!guard) return;

    runtime::CancellationToken job_token;
    {
        auto token = state.cancel_token.lock();
        // Cancels the previous run even if this capture then fails. The job gets a clone of the
        // new token, so cancelling the one in the state reaches it.
        token->cancel();
        *token = runtime::CancellationToken::create();
        job_token = token->clone();
    }

    auto captured = copy_selection(app, request.target);

    MoxalState record;
    if (captured) record.source = std::move(*captured);
    else record.note = std::move(captured.error());
    {
        auto current = state.moxal_state.lock();
        // The new id also makes finish_moxal_job drop an older run, whose id no longer matches.
        record.session_id = state.next_session_id();
        *current = record;
    }

    if (!captured || request.binding_code == MENU_BINDING_CODE) {
        // Released first, so that nothing waiting for run_guard has to wait for the window too.
        guard->unlock();
        (void)show_moxal_window(app, record, "menu");
        return;
    }

    MoxalJob job;
    {
        auto settings = state.settings.lock();
        job.settings = clone_settings(*settings);
    }
    // finish_moxal_job compares this number with the one at the end of the run to detect a newer
    // copy.
    job.clipboard_sequence = app.system.clipboard_sequence();
    guard->unlock();

    set_tray_status(app, STATUS_WORKING);
    job.session = std::move(record);
    job.cancel_token = std::move(job_token);
    // The menu code, which is no action, has already returned above.
    job.action = static_cast<Action>(request.binding_code);
    run_moxal_job(app, std::move(job));
}

}  // namespace velko
