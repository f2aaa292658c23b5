// JSON text helpers: the project's string escaping for everything it writes,
// and a strict reader for JSON text that comes from files or the page.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velko::json {

using Value = nlohmann::json;
// What the writers build: members keep the order they were added in.
using Ordered = nlohmann::ordered_json;

// Nesting deeper than this is refused by the strict reader.
inline constexpr int MAX_DEPTH = 128;

// A string value for the writers. An ill-formed UTF-8 sequence becomes U+FFFD,
// so that what is written is always valid JSON.
Ordered text(std::string_view text);

// The JSON text of a value: compact, or indented by `indent` spaces. Strings
// escape '"' and '\', \b \t \n \f \r as two-character escapes, other
// characters below U+0020 as \u00xx (lower case), everything else as its
// UTF-8 bytes.
std::string write(const Ordered& value, int indent = -1);

// Appends `text` as a JSON string literal (as `write(text(...))`).
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Parses one JSON value from UTF-8 text. White space may surround it; nothing
// else may follow. A byte-order mark, a NUL byte anywhere, a repeated member
// name in any object, nesting deeper than MAX_DEPTH and malformed text are
// failures, reported as a short English text.
std::expected<Value, std::string> parse_strict(std::string_view text);

// How a value is named in a reader's failure text: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

// "invalid type: <describe(value)>, expected <expected>"
std::string invalid_type(const Value& value, std::string_view expected);

}  // namespace velko::json
