// The commands the page calls, and the window-event handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/json_text.h"

namespace velko {

class App;

// The reply of a command: compact JSON, or the refusal's message text.
using CommandResult = std::expected<std::string, std::string>;
using CommandReply = std::function<void(CommandResult)>;

inline constexpr std::string_view MSG_RESULT_EXPIRED = "Résultat expiré. Relancez une action.";
inline constexpr std::string_view MSG_NO_RESULT = "Aucun résultat à copier.";

// Runs the command `name` with its argument object. Returns false when the
// name is not one of the program's commands (the caller then refuses the call
// with its not-found text). Synchronous commands have replied when it returns;
// asynchronous ones reply later, from another thread.
bool dispatch_command(App& app, std::string_view name, const json::Value& args, CommandReply reply);

// The largest argument text read, in bytes (a whole number of MiB). The
// largest argument the page sends is a settings record, whose file a save
// keeps within MAX_SETTINGS_BYTES (1 MiB); the page writes it with the same
// escapes as the file and without its indentation, so its text is no longer
// than the file but for a few bytes. The bound leaves four times that room.
inline constexpr std::size_t MAX_COMMAND_ARGS_BYTES = 4u << 20;

// The same with the argument object as the page sends it, as JSON text: a
// text over MAX_COMMAND_ARGS_BYTES is refused unread, at once; any other is
// read once, by the strict reader, and must hold an object. A refused text
// counts as handled.
bool dispatch_command_text(App& app, std::string_view name, std::string_view args_json, CommandReply reply);

enum class WindowEvent { CloseRequested, Other };
// Returns whether the framework must refuse the close.
bool on_window_event(App& app, WindowEvent event);

// Argument readers; the failure is the refusal text naming the command and the key.
std::expected<std::uint64_t, std::string> read_u64_argument(const json::Value& args, std::string_view command,
                                                            std::string_view key);
std::expected<bool, std::string> read_bool_argument(const json::Value& args, std::string_view command,
                                                    std::string_view key);

std::expected<void, std::string> copy_result(App& app, std::uint64_t session_id);

// The notebook commands with their decoded arguments, on the state's notebook:
// the answer is the view as compact JSON, or the refusal text. They run
// synchronously; the dispatcher runs them on the blocking pool.
std::expected<std::string, std::string> get_learning(App& app);
std::expected<std::string, std::string> set_learning_enabled(App& app, bool enabled);
std::expected<std::string, std::string> mark_learned(App& app, std::uint64_t id, bool mastered);
std::expected<std::string, std::string> clear_learning(App& app);

}  // namespace velko
