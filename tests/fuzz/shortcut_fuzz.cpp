// Shortcut texts (from settings.json and from the page's settings).
#include <string>

#include "fuzz_support.h"
#include "common/shortcut_keys.h"

using namespace velko;
using velko::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    (void)key_code_from_name(text);
    const auto key = parse_shortcut(text);
    if (!key) {
        require(!key.error().empty(), "a refusal without a message");
        return 0;
    }
    // Clears the four known bits; whatever is left would be a modifier that the canonical text
    // below could not express.
    require((key->modifiers & ~(ModifierAlt | ModifierControl | ModifierShift | ModifierSuper)) == 0, "an unknown modifier bit");
    require(key->id == make_shortcut_key(key->modifiers, key->key).id, "the id is not derived from the key");

    const std::string_view name = key_code_name(key->key);
    require(!name.empty(), "a parsed key without a name");
    require(key_code_from_name(name) == key->key, "the key's name names another key", name);

    // The canonical text of the shortcut parses to the same key.
    std::string canonical;
    // The mask keeps no order, so the text is built in a fixed one: the bits for Shift and Control
    // with KeyX give Control+Shift+KeyX.
    if (key->modifiers & ModifierControl) canonical += "Control+";
    if (key->modifiers & ModifierAlt) canonical += "Alt+";
    if (key->modifiers & ModifierShift) canonical += "Shift+";
    if (key->modifiers & ModifierSuper) canonical += "Super+";
    canonical += name;
    const auto again = parse_shortcut(canonical);
    // Tests the result before it is dereferenced, as a refusal holds no key to compare. Both ways
    // of failing report the canonical text, not the fuzzed one, which may have been spelt
    // differently.
    require(again && *again == *key, "the canonical text parses differently", canonical);

    require(!shortcut_label(*key).empty(), "an empty label");
    return 0;
}
