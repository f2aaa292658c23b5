// The strict JSON reader (settings.json, learning.json, command arguments and
// model-server replies all go through it) and the string writer.
#include <string>

#include "common/json_text.h"
#include "common/unicode.h"
#include "fuzz_support.h"

using namespace velko;
using velko::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);

    // Any bytes written as a string literal read back as the same text (made
    // valid UTF-8 first).
    const std::string quoted = json::quote(text);
    const auto literal = json::parse_strict(quoted);
    require(literal.has_value(), "quote() wrote text the reader refuses", quoted);
    require(literal->is_string() && literal->get_ref<const std::string&>() == to_valid_utf8(text),
            "quote() does not read back as the same text", quoted);

    const auto value = json::parse_strict(text);
    if (!value) {
        require(!value.error().empty(), "a refusal without a message");
        require(is_valid_utf8(value.error()), "a refusal message that is not UTF-8", value.error());
        return 0;
    }
    require(!json::describe(*value).empty(), "describe() gave nothing");
    // JSON has no place for a raw NUL byte: a reader that stopped at one
    // would take the text before it for the whole.
    require(text.find('\0') == std::string_view::npos, "the strict reader accepted a NUL byte");

    // What the strict reader accepts, the library's own reader accepts too,
    // with the same meaning (no member was repeated, so none was dropped).
    json::Value loose;
    try {
        loose = json::Value::parse(text);
    } catch (const std::exception& e) {
        fuzz::fail("the strict reader accepted text the library refuses", e.what());
    }
    require(loose == *value, "the strict and the library readers disagree");

    // Written back, it reads as the same value.
    const std::string dumped = value->dump();
    const auto again = json::parse_strict(dumped);
    require(again.has_value(), "a value written back is refused", dumped);
    require(*again == *value, "a value written back reads differently", dumped);
    return 0;
}
