// An absolute-URL parser that follows the WHATWG URL Standard (no base URL).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velko {

// The host of a parsed URL. `std::monostate` stands for "no host" (null host),
// an empty `OpaqueHost` / `DomainHost` text for the empty host.
struct DomainHost {
    std::string ascii;  // lower-cased, after IDNA processing
};
struct OpaqueHost {
    std::string text;  // percent-encoded as the Standard's opaque-host parser leaves it
};
struct Ipv4Host {
    std::uint32_t address = 0;  // host byte order: 127.0.0.1 == 0x7f000001
};
struct Ipv6Host {
    std::array<std::uint16_t, 8> pieces{};
};
using UrlHost = std::variant<std::monostate, DomainHost, OpaqueHost, Ipv4Host, Ipv6Host>;

struct Url {
    std::string scheme;  // lower case, without ':'
    std::string username;
    std::string password;
    UrlHost host;
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    bool opaque_path = false;
    std::string opaque_path_text;      // when opaque_path
    std::vector<std::string> path;     // segments, when !opaque_path
    std::optional<std::string> query;  // without '?'; present-but-empty for a lone "?"
    std::optional<std::string> fragment;  // without '#'

    bool has_host() const { return !std::holds_alternative<std::monostate>(host); }
    // The Standard's serialisations.
    std::string host_string() const;  // "" when there is no host; IPv6 in brackets
    std::string pathname() const;
    std::string href() const;
};

// Parses `input` as an absolute URL. On failure the message names the
// validation error that made the parse fail (for diagnostics only).
std::expected<Url, std::string> parse_url(std::string_view input);

// Host serialisations, shared with callers that only hold a host.
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);  // without brackets

}  // namespace velko
