// Helpers shared by the writing engine's tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "engine/http_client.h"
#include "app/delivery.h"
#include "app/settings.h"
#include "support/model_server.h"

namespace velko::testing {

using namespace std::chrono_literals;

// Settings that pass validation and point at `address`.
inline Settings settings_for(std::string address, std::string model = "qwen3:4b") {
    Settings settings;
    settings.endpoint = std::move(address);
    settings.model = std::move(model);
    return settings;
}

inline std::string repeat(std::string_view unit, std::size_t count) {
    std::string text;
    text.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

// libcurl's timers may fire a fraction of a millisecond before a limit.
inline constexpr std::chrono::milliseconds SLACK{5};

// Short limits, for the cases that end by a time-out: well under the
// program's own limits (3 s to connect, 6 s for the model list), so that which
// limit ended a request shows, and long enough that a loaded machine still
// connects and reads the headers on loopback before they run out.
inline EngineLimits quick_limits() {
    EngineLimits limits;
    limits.connect = 1s;
    limits.generation = 1s;
    limits.model_list = 1s;
    return limits;
}

// Limits that no case of a test comes near: a request that ends before them
// ended by itself, never by a time-out, however slow the machine.
inline constexpr std::chrono::milliseconds PATIENT_LIMIT{60'000};
inline EngineLimits patient_limits() {
    EngineLimits limits;
    limits.connect = PATIENT_LIMIT;
    limits.generation = PATIENT_LIMIT;
    limits.model_list = PATIENT_LIMIT;
    return limits;
}

// "ok: <text>" or "error: <message>", for readable comparisons (a run's
// outcome and a model-list reply have the same form).
inline std::string describe(const std::expected<std::string, std::string>& outcome) {
    return outcome ? "ok: " + *outcome : "error: " + outcome.error();
}

// The body of a chat reply carrying `content`.
inline std::string chat_reply_body(std::string_view content) {
    return R"({"model":"qwen3:4b","created_at":"2025-01-01T00:00:00Z","message":{"role":"assistant","content":)" +
           json::quote(content) + R"(},"done":true,"done_reason":"stop","total_duration":1})";
}

}  // namespace velko::testing
