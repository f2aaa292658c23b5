// The settings argument of the commands save_settings and list_models: the
// page's JSON argument object read into a Settings, and what a save of it
// would write.
#include <cerrno>
#include <string>

#include "fuzz_support.h"
#include "support/temp_dir.h"
#include "app/settings.h"
#include "app/settings_save.h"
#include "app/startup.h"
#include "common/files.h"

using namespace velko;
using velko::fuzz::require;

namespace {

velko::testing::TempDir& scratch() {
    static velko::testing::TempDir dir;
    return dir;
}

}  // namespace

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

    // A record that passes the check is what a save writes: its file loads
    // again at the next start as the same record, or the save refuses it.
    if (!validate_settings(*wrapped)) return 0;
    const auto file_text = settings_file_text(*wrapped);
    if (!file_text) {
        require(file_text.error() == std::string(MSG_SAVE_FAILED) + files::error_text(EFBIG),
                "a save refused with another text", file_text.error());
        require(settings_to_json(*wrapped).size() > MAX_SETTINGS_BYTES, "a save refused a file a start reads");
        return 0;
    }
    require(*file_text == settings_to_json(*wrapped), "a save writes another text than settings_to_json");
    const auto path = scratch().path() / "settings.json";
    velko::testing::write_file(path, *file_text);
    const LoadedSettings loaded = load_settings(path);
    require(!loaded.warning && loaded.settings == *wrapped, "a saved record does not load again", *file_text);
    return 0;
}
