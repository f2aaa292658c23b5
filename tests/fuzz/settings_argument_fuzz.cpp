// The settings argument of the commands save_settings and list_models: the
// page's JSON argument object read into a Settings.
#include <string>

#include "fuzz_support.h"
#include "app/settings.h"

using namespace velko;
using velko::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = json::parse_strict(fuzz::as_text(data, size));
    if (!value) return 0;

    // The value as the whole argument object ...
    const auto whole = read_settings_value(*value, "save_settings", "settings");
    if (!whole) {
        require(whole.error().starts_with("command save_settings "), "a refusal that does not name the command",
                whole.error());
        if (!value->is_object() || !value->contains("settings"))
            require(whole.error().find("missing its required argument settings") != std::string::npos,
                    "a missing argument not reported as missing", whole.error());
    }

    // ... and as the argument itself.
    json::Value args = json::Value::object();
    args["settings"] = *value;
    const auto wrapped = read_settings_value(args, "list_models", "settings");
    const auto direct = read_settings_json(*value);
    require(wrapped.has_value() == direct.has_value(), "the argument reader and the value reader disagree");
    if (!wrapped) {
        require(wrapped.error() == "command list_models cannot read its argument settings: " + direct.error(),
                "the refusal does not carry the reader's reason", wrapped.error());
        return 0;
    }
    require(*wrapped == *direct, "the argument reader and the value reader read differently");

    // The compact form the page receives reads back as the same record.
    std::string compact;
    write_settings(*wrapped, compact);
    const auto reparsed = json::parse_strict(compact);
    require(reparsed.has_value(), "write_settings wrote invalid JSON", compact);
    const auto again = read_settings_json(*reparsed);
    require(again && *again == *wrapped, "write_settings does not read back", compact);

    (void)validate_settings(*wrapped);
    return 0;
}
