// The Moxal session: what the window shows and the record of the current session.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "engine/action.h"
#include "app/settings.h"

namespace velko {

// The current session.
struct MoxalState {
    std::string source;  // the captured text, exactly as read
    std::string result;  // the model's result, or empty
    std::optional<std::string> note;
    std::uint64_t session_id = 0;
};

// What the Moxal window shows.
struct MoxalPayload {
    std::uint64_t session_id = 0;
    std::uint64_t characters = 0;  // Unicode scalar values of the captured text
    double x = 0;                  // pointer inside the window, logical pixels
    double y = 0;
    std::string view;  // "menu", "settings" or "result"
    std::optional<std::string> error;
    std::string result;
    std::optional<Action> action;
    Language language = Language::en;
    std::uint32_t clipboard_sequence = 0;  // kept, never written
};

// Compact JSON with the keys session_id, characters, x, y, view, error,
// result, action, language in this order.
void write_moxal_payload(const MoxalPayload& payload, std::string& out);
std::string moxal_payload_json(const MoxalPayload& payload);
MoxalPayload clone_moxal_payload(const MoxalPayload& payload);

}  // namespace velko
