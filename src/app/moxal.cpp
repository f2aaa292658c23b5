#include "app/moxal.h"

#include <cstdint>
#include <cmath>

namespace velko {
namespace {
// A pointer coordinate: a whole number is written without a fraction, and
// anything that is not a finite number as null.
json::Ordered coordinate(double value) {
    if (!std::isfinite(value)) return nullptr;
    if (std::trunc(value) == value && std::fabs(value) < 1e15) return static_cast<std::int64_t>(value);
    return value;
}
}  // namespace

void write_moxal_payload(const MoxalPayload& p, std::string& out) {
    json::Ordered value = json::Ordered::object();
    value["session_id"] = p.session_id;
    value["characters"] = p.characters;
    value["x"] = coordinate(p.x);
    value["y"] = coordinate(p.y);
    value["view"] = json::text(p.view);
    value["error"] = p.error ? json::text(*p.error) : json::Ordered(nullptr);
    value["result"] = json::text(p.result);
    value["action"] = p.action ? json::text(action_name(*p.action)) : json::Ordered(nullptr);
    value["language"] = json::text(language_name(p.language));
    out += json::write(value);
}

std::string moxal_payload_json(const MoxalPayload& payload) {
    std::string out;
    write_moxal_payload(payload, out);
    return out;
}

MoxalPayload clone_moxal_payload(const MoxalPayload& payload) { return payload; }

}  // namespace velko
