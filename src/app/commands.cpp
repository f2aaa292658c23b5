/*
 * Carries out the page's commands and answers them through a reply callback. dispatch_command_text
 * bounds and parses the argument text, then dispatch_command picks a branch by name. Short
 * commands reply before it returns; saving settings, listing models and the notebook commands go
 * through run_blocking_async, whose body reads its own arguments and replies from the blocking
 * pool. A refused argument is answered with its text and counts as handled, so a false return
 * means just an unknown name.
 */
#include "app/commands.h"

#include "common/unicode.h"
#include "learning/learning_notebook.h"
#include "app/app_state.h"
#include "app/command_args.h"
#include "app/delivery.h"
#include "app/job.h"
#include "app/session.h"
#include "app/settings_save.h"

namespace velko {
namespace {

// Gives null for a missing key or a non-object. A key that holds JSON null still gives a pointer,
// so the readers refuse it as a wrong type, not as missing. The pointer leads into args and lasts
// no longer than args does.
const json::Value* find_argument(const json::Value& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

// The JSON answer of a command that succeeds with nothing to return.
constexpr std::string_view NULL_REPLY = "null";

CommandResult done(std::expected<void, std::string> result) {
    if (!result) return std::unexpected(result.error());
    return std::string(NULL_REPLY);
}

CommandResult answer(std::expected<NotebookView, std::string> view) {
    if (!view) return std::unexpected(std::move(view.error()));
    return serialize_notebook_view(*view);
}

}  // namespace

std::expected<std::string, std::string> get_learning(App& app) { return answer(app.state().notebook.view()); }

std::expected<std::string, std::string> set_learning_enabled(App& app, bool enabled) {
    return answer(app.state().notebook.set_enabled(enabled));
}

std::expected<std::string, std::string> mark_learned(App& app, std::uint64_t id, bool mastered) {
    return answer(app.state().notebook.set_mastered(id, mastered));
}

std::expected<std::string, std::string> clear_learning(App& app) { return answer(app.state().notebook.reset()); }

std::expected<std::uint64_t, std::string> read_u64_argument(const json::Value& args, std::string_view command,
                                                            std::string_view key) {
    const json::Value* value = find_argument(args, key);
    if (!value) return std::unexpected(missing_argument_text(command, key));
    // The reader keeps digits-only numbers within 64 bits as unsigned; a sign,
    // a fraction, an exponent or a larger number gives another kind.
    if (!value->is_number_unsigned())
        return std::unexpected(bad_argument_text(command, key, json::invalid_type(*value, "u64")));
    return value->get<std::uint64_t>();
}

std::expected<bool, std::string> read_bool_argument(const json::Value& args, std::string_view command,
                                                    std::string_view key) {
    const json::Value* value = find_argument(args, key);
    if (!value) return std::unexpected(missing_argument_text(command, key));
    // There is no conversion: 0, 1 and the string \"true\" are refused.
    if (!value->is_boolean())
        return std::unexpected(bad_argument_text(command, key, json::invalid_type(*value, "a boolean")));
    return value->get<bool>();
}

std::expected<void, std::string> copy_result(App& app, std::uint64_t session_id) {
    AppState& state = app.state();
    // Waits for a capture in progress, which gives the session a new id before it lets go; the
    // call then ends with the expired text. The order, run_guard before moxal_state, is the one
    // finish_moxal_job uses, and both must keep it or they could deadlock.
    auto guard = state.run_guard.lock();
    auto session = state.moxal_state.lock();
    if (session->session_id != session_id) return std::unexpected(std::string(MSG_RESULT_EXPIRED));
    if (is_blank(session->result)) return std::unexpected(std::string(MSG_NO_RESULT));
    // Both locks are still held here, so the session can't be replaced between the id check and
    // the write.
    return write_clipboard_text(app, session->result);
}

bool on_window_event(App& app, WindowEvent event) {
    if (event != WindowEvent::CloseRequested) return false;
    hide_moxal(app);
    return true;
}

namespace {

// An asynchronous command: its arguments are read inside its task, and a
// body that blocks runs on the blocking pool.
template <typename Body>
void run_blocking_async(App& app, CommandReply reply, Body body) {
    // The worker task just passes the body on, so a slow body doesn't hold a worker. Both lambdas
    // are mutable because they move reply and body out of their captures. A body runs after the
    // dispatcher may have returned, so it must own what it uses, apart from app, which has to
    // outlive the task.
    app.runtime.spawn([&app, reply = std::move(reply), body = std::move(body)]() mutable {
        app.runtime.spawn_blocking([reply = std::move(reply), body = std::move(body)]() mutable { reply(body()); });
    });
}

}  // namespace

bool dispatch_command(App& app, std::string_view name, const json::Value& args, CommandReply reply) {
    if (name == "hide_moxal") {
        hide_moxal(app);
        reply(std::string(NULL_REPLY));
    } else if (name == "moxal_snapshot") {
        std::optional<MoxalPayload> open;
        {
            auto snapshot = app.state().snapshot.lock();
            // Copied under the lock, so that the JSON is built and the reply runs without it.
            open = *snapshot;
        }
        reply(open ? moxal_payload_json(*open) : std::string(NULL_REPLY));
    } else if (name == "moxal_action") {
        const auto session_id = read_u64_argument(args, name, "sessionId");
        // The comma operator runs the reply first and then yields true: the command was
        // recognised, though its argument was refused.
        if (!session_id) return reply(std::unexpected(session_id.error())), true;
        const json::Value* value = find_argument(args, "action");
        if (!value) return reply(std::unexpected(missing_argument_text(name, "action"))), true;
        const auto action = read_action(*value);
        if (!action) return reply(std::unexpected(bad_argument_text(name, "action", action.error()))), true;
        reply(done(moxal_action(app, *session_id, *action)));
    } else if (name == "copy_result") {
        const auto session_id = read_u64_argument(args, name, "sessionId");
        if (!session_id) return reply(std::unexpected(session_id.error())), true;
        reply(done(copy_result(app, *session_id)));
    } else if (name == "get_settings") {
        Settings copy;
        {
            auto settings = app.state().settings.lock();
            // The lock covers just the copy; the text is written from the copy afterwards.
            copy = clone_settings(*settings);
        }
        std::string out;
        write_settings(copy, out);
        reply(std::move(out));
    } else if (name == "shortcut_defaults") {
        std::string out;
        write_bindings(default_bindings(), out);
        reply(std::move(out));
    } else if (name == "save_settings") {
        // args is captured by value because the object parsed in dispatch_command_text is gone
        // once that function returns, possibly before this body runs.
        run_blocking_async(app, std::move(reply), [&app, args]() -> CommandResult {
            auto settings = read_settings_value(args, "save_settings", "settings");
            if (!settings) return std::unexpected(settings.error());
            return done(apply_settings(app, *settings));
        });
    } else if (name == "list_models") {
        // The request may take seconds: it waits on the blocking pool, not on a worker.
        run_blocking_async(app, std::move(reply), [args]() -> CommandResult {
            auto settings = read_settings_value(args, "list_models", "settings");
            if (!settings) return std::unexpected(settings.error());
            return list_models_with(*settings);
        });
    } else if (name == "get_learning") {
        run_blocking_async(app, std::move(reply), [&app]() -> CommandResult { return get_learning(app); });
    } else if (name == "set_learning_enabled") {
        run_blocking_async(app, std::move(reply), [&app, args]() -> CommandResult {
            auto enabled = read_bool_argument(args, "set_learning_enabled", "enabled");
            if (!enabled) return std::unexpected(enabled.error());
            return set_learning_enabled(app, *enabled);
        });
    } else if (name == "mark_learned") {
        run_blocking_async(app, std::move(reply), [&app, args]() -> CommandResult {
            auto id = read_u64_argument(args, "mark_learned", "id");
            if (!id) return std::unexpected(id.error());
            // Both arguments are read before the notebook is touched, so a bad second one changes
            // nothing.
            auto mastered = read_bool_argument(args, "mark_learned", "mastered");
            if (!mastered) return std::unexpected(mastered.error());
            return mark_learned(app, *id, *mastered);
        });
    } else if (name == "clear_learning") {
        run_blocking_async(app, std::move(reply), [&app]() -> CommandResult { return clear_learning(app); });
    } else {
        // The reply has not been called on this path; answering is left to the caller.
        return false;
    }
    return true;
}

bool dispatch_command_text(App& app, std::string_view name, std::string_view args_json, CommandReply reply) {
    // Reading a text of many megabytes would hold the UI thread (and every
    // command behind it) for seconds: it is refused before it is read.
    if (args_json.size() > MAX_COMMAND_ARGS_BYTES) {
        // The shift turns bytes into MiB for the message: 4194304 >> 20 is 4. A text of exactly
        // that size is still read.
        reply(std::unexpected(invalid_args_text(
            name, "the argument text is larger than " + std::to_string(MAX_COMMAND_ARGS_BYTES >> 20) + " MiB")));
        return true;
    }
    auto args = json::parse_strict(args_json);
    if (!args) {
        reply(std::unexpected(invalid_args_text(name, args.error())));
        return true;
    }
    // A text such as [1] parses well but holds no named arguments. Refusing it here gives one
    // clear message; find_argument would report a missing key instead.
    if (!args->is_object()) {
        reply(std::unexpected(invalid_args_text(name, "expected a JSON object")));
        return true;
    }
    return dispatch_command(app, name, *args, std::move(reply));
}

}  // namespace velko
