// Reads one JSON string literal per line from stdin, parses it as a URL and
// prints one JSON object per line with the JS URL API's getters, for the
// differential test against the whatwg-url package.
#include "common/url/url.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json describe(std::string_view input) {
    const auto parsed = velko::parse_url(input);
    if (!parsed) return {{"ok", false}, {"error", parsed.error()}};
    const velko::Url& url = *parsed;
    const std::string port = url.port ? std::to_string(*url.port) : "";
    const std::string hostname = url.host_string();
    return {
        {"ok", true},
        {"href", url.href()},
        {"protocol", url.scheme + ":"},
        {"username", url.username},
        {"password", url.password},
        {"host", port.empty() ? hostname : hostname + ":" + port},
        {"hostname", hostname},
        {"port", port},
        {"pathname", url.pathname()},
        {"search", url.query && !url.query->empty() ? "?" + *url.query : ""},
        {"hash", url.fragment && !url.fragment->empty() ? "#" + *url.fragment : ""},
        {"query", optional_text(url.query)},
        {"fragment", optional_text(url.fragment)},
    };
}

}  // namespace

int main() {
    std::string line;
    int status = 0;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        nlohmann::ordered_json out;
        try {
            out = describe(nlohmann::json::parse(line).get<std::string>());
        } catch (const nlohmann::json::exception& e) {
            out = {{"ok", false}, {"error", std::string("unreadable input line: ") + e.what()}};
            status = 1;
        }
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    std::cout.flush();
    return status;
}
