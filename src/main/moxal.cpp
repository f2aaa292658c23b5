/*
 * Turns a payload into one JSON object and converts actions to and from their text names. Both
 * directions of the name conversion use a single table, so a name that is written reads back as
 * the same action. The writer appends to a string the caller owns, and relies on the key helper to
 * place the commas.
 */
#include "main/moxal.h"

#include <array>
#include <charconv>
#include <cmath>

namespace velko {
namespace {
// Indexed by the numeric value of Action, so the order here must match the enum's values.
constexpr std::array<std::string_view, 6> ACTION_NAMES{"correct", "english", "french",
                                                       "improve", "english_improve", "prompt"};

void append_number(std::string& out, double value) {
    // JSON has no NaN or infinity.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    // Without a format argument this gives the shortest text that reads back as the same double,
    // whatever the locale: 2.0 becomes 2, 0.1 stays 0.1.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

void append_key(std::string& out, std::string_view key) {
    // Needs a non-empty string: a last character of { marks the first member, which takes no
    // comma.
    if (out.back() != '{') out += ',';
    json::append_string(out, key);
    out += ':';
}
}  // namespace

std::string_view action_name(Action action) { return ACTION_NAMES[static_cast<std::size_t>(action)]; }

std::optional<Action> action_from_name(std::string_view name) {
    // Exact, case-sensitive match; the position found is the enum value.
    for (std::size_t i = 0; i < ACTION_NAMES.size(); ++i)
        if (ACTION_NAMES[i] == name) return static_cast<Action>(i);
    return std::nullopt;
}

std::expected<Action, std::string> read_action(const json::Value& value) {
    if (!value.is_string()) return std::unexpected(json::invalid_type(value, "enum Action"));
    const auto& name = value.get_ref<const std::string&>();
    if (auto action = action_from_name(name)) return *action;
    // This list is written by hand, so a change to ACTION_NAMES must be repeated here.
    return std::unexpected("unknown variant " + json::quote(name) +
                           ", expected one of `correct`, `english`, `french`, `improve`, `english_improve`, "
                           "`prompt`");
}

void write_moxal_payload(const MoxalPayload& p, std::string& out) {
    out += '{';
    append_key(out, "session_id");
    out += std::to_string(p.session_id);
    append_key(out, "characters");
    out += std::to_string(p.characters);
    append_key(out, "x");
    append_number(out, p.x);
    append_key(out, "y");
    append_number(out, p.y);
    append_key(out, "view");
    json::append_string(out, p.view);
    append_key(out, "error");
    // An absent optional is still written, as null, so the object has the same keys every time.
    if (p.error) json::append_string(out, *p.error);
    else out += "null";
    append_key(out, "result");
    json::append_string(out, p.result);
    append_key(out, "action");
    if (p.action) json::append_string(out, action_name(*p.action));
    else out += "null";
    append_key(out, "language");
    json::append_string(out, language_name(p.language));
    out += '}';
}

std::string moxal_payload_json(const MoxalPayload& payload) {
    std::string out;
    write_moxal_payload(payload, out);
    return out;
}

MoxalPayload clone_moxal_payload(const MoxalPayload& payload) { return payload; }

}  // namespace velko
