// settings.json as found on disk: the text readers, the file reader used at
// start-up, and the checks made on what they read.
#include <string>

#include "fuzz_support.h"
#include "support/temp_dir.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/tray.h"
#include "common/url/url.h"

using namespace velko;
using velko::fuzz::require;

namespace {

testing::TempDir& scratch() {
    static testing::TempDir dir;
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);

    (void)read_bindings(text);
    (void)read_language(text);
    const auto settings = read_settings(text);

    // The start-up reader: the record when it reads and passes the checks,
    // the defaults with a warning otherwise. It never writes the file.
    const auto path = scratch().path() / "settings.json";
    testing::write_file(path, text);
    const LoadedSettings loaded = load_settings(path);
    const bool usable = settings && validate_settings(*settings).has_value();
    if (usable) {
        require(!loaded.warning && loaded.settings == *settings, "load_settings differs from read_settings");
    } else {
        require(loaded.warning && *loaded.warning == MSG_SETTINGS_UNUSABLE && loaded.settings == default_settings(),
                "load_settings kept an unusable record");
    }

    if (!settings) {
        require(!settings.error().empty(), "a refusal without a message");
        return 0;
    }

    // What is read is written back in both forms and reads as the same record.
    const std::string pretty = settings_to_json(*settings);
    const auto from_pretty = read_settings(pretty);
    require(from_pretty && *from_pretty == *settings, "settings_to_json does not read back", pretty);
    std::string compact;
    write_settings(*settings, compact);
    const auto from_compact = read_settings(compact);
    require(from_compact && *from_compact == *settings, "write_settings does not read back", compact);

    const auto bindings = parse_bindings(settings->shortcuts);
    const auto address = validate_settings(*settings);
    if (address) {
        require(bindings.has_value(), "valid settings whose shortcuts do not parse");
        // The address the engine will use is itself a plain local URL.
        const auto url = parse_url(*address);
        require(url.has_value(), "validate_settings gave an address that does not parse", *address);
        require(url->scheme == "http", "validate_settings gave a non-http address", *address);
        require(!address->ends_with('/'), "validate_settings left a final slash", *address);
        Settings normalised = *settings;
        normalised.endpoint = *address;
        require(validate_settings(normalised) == address, "the normalised address is not stable", *address);
    }
    if (bindings) {
        require(!bindings->empty() && bindings->front().code == MENU_BINDING_CODE, "the menu binding is not first");
        for (std::size_t i = 0; i < bindings->size(); ++i)
            for (std::size_t j = i + 1; j < bindings->size(); ++j)
                require(!((*bindings)[i].key == (*bindings)[j].key), "two bindings with one key");
    }
    (void)tray_tooltip_text(*settings);
    return 0;
}
