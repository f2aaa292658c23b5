// The writing actions and their names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"

namespace velko {

enum class Action : std::uint8_t { correct = 0, english = 1, french = 2, improve = 3, english_improve = 4, prompt = 5 };

std::string_view action_name(Action action);
std::optional<Action> action_from_name(std::string_view name);  // exact, case-sensitive
// Reads the `action` argument of a command: a string naming one of the six actions.
std::expected<Action, std::string> read_action(const json::Value& value);

// The result text of a model job, or its one failure message.
using JobOutcome = std::expected<std::string, std::string>;

}  // namespace velko
