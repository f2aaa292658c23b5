/*
 * Converts between actions and their text names through one table, so that reading a command
 * argument and writing a name cannot disagree.
 */
#include "engine/action.h"

#include <array>
#include <cstddef>

namespace velko {
namespace {
// Indexed by the enum's numeric value, so the order must follow Action: "improve" sits at index 3
// because Action::improve is 3. A new action needs its name at the matching place and in
// read_action's message.
constexpr std::array<std::string_view, 6> ACTION_NAMES{"correct", "english", "french",
                                                       "improve", "english_improve", "prompt"};
}  // namespace

std::string_view action_name(Action action) { return ACTION_NAMES[static_cast<std::size_t>(action)]; }

std::optional<Action> action_from_name(std::string_view name) {
    for (std::size_t i = 0; i < ACTION_NAMES.size(); ++i)
        if (ACTION_NAMES[i] == name) return static_cast<Action>(i);
    return std::nullopt;
}

std::expected<Action, std::string> read_action(const json::Value& value) {
    if (!value.is_string()) return std::unexpected(json::invalid_type(value, "enum Action"));
    const auto& name = value.get_ref<const std::string&>();
    if (auto action = action_from_name(name)) return *action;
    return std::unexpected("unknown variant " + json::quote(name) +
                           ", expected one of `correct`, `english`, `french`, `improve`, `english_improve`, "
                           "`prompt`");
}

}  // namespace velko
