// Refusal texts for command arguments that are missing or cannot be read.
#pragma once

#include <string>
#include <string_view>

namespace velko {

inline std::string missing_argument_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " is missing its required argument " + std::string(key);
}

inline std::string bad_argument_text(std::string_view command, std::string_view key, std::string_view reason) {
    return "command " + std::string(command) + " cannot read its argument " + std::string(key) + ": " +
           std::string(reason);
}

// The argument object as a whole cannot be read.
inline std::string invalid_args_text(std::string_view command, std::string_view reason) {
    return "invalid args for command " + std::string(command) + ": " + std::string(reason);
}

}  // namespace velko
