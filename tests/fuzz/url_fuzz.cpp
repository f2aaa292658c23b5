// The URL parser (the model-server address typed by the user).
#include <string>

#include "fuzz_support.h"
#include "common/url/url.h"

using namespace velko;
using velko::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    const auto url = parse_url(input);
    if (!url) {
        require(!url.error().empty(), "a failure without a message");
        return 0;
    }
    const std::string href = url->href();
    (void)url->host_string();
    (void)url->pathname();

    // The serialisation is a fixed point: parsed again, it serialises the same.
    const auto again = parse_url(href);
    require(again.has_value(), "a serialised URL does not parse", href);
    require(again->href() == href, "a serialised URL serialises differently", again->href());
    require(again->scheme == url->scheme && again->host_string() == url->host_string() && again->port == url->port,
            "a serialised URL has another scheme, host or port", href);
    return 0;
}
