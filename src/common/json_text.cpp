/*
 * Writes strings as JSON and reads JSON text under stricter rules than the library's own. On the
 * writing side, text() repairs the encoding before write() serialises. On the reading side,
 * parse_strict refuses some inputs up front, then lets the library's SAX parser drive a
 * StrictBuilder, which assembles the value and stops at the first broken rule by returning false
 * with a message in its error member. The last two functions word the failures of readers that
 * meet a value of the wrong type.
 */
#include "common/json_text.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "common/unicode.h"

namespace velko::json {

Ordered text(std::string_view text) {
    // With its default error handler dump() throws on ill-formed UTF-8, so the repair must happen
    // before a string reaches write().
    if (is_valid_utf8(text)) return Ordered(std::string(text));
    return Ordered(to_valid_utf8(text));
}

std::string write(const Ordered& value, int indent) { return value.dump(indent); }

void append_string(std::string& out, std::string_view text) { out += write(json::text(text)); }

std::string quote(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

namespace {

// Builds the value while checking member names and depth.
class StrictBuilder : public nlohmann::json_sax<Value> {
public:
    // Complete only when sax_parse has returned true; after a failure it may hold a partly built
    // value.
    Value root;
    std::string error;

    bool null() override { return put(Value(nullptr)); }
    bool boolean(bool v) override { return put(Value(v)); }
    bool number_integer(number_integer_t v) override { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
    bool string(string_t& v) override { return put(Value(std::move(v))); }
    // JSON text does not produce this event, but the SAX interface requires an override.
    bool binary(binary_t&) override {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override { return open(Value::object()); }
    bool key(string_t& name) override {
        // The last set belongs to the innermost open object: arrays add no set, and nested objects
        // have removed theirs by the time they close.
        auto& names = keys_.back();
        // In {"a":1,"a":2} the second "a" fails here; without this check place() would overwrite
        // the first value unnoticed. The set stores a copy, so the name can still be moved
        // afterwards.
        if (!names.insert(name).second) {
            error = "duplicate field `" + to_valid_utf8(name) + "`";
            return false;
        }
        pending_key_ = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (const auto end = what.find("] "); !what.empty() && what[0] == '[' && end != std::string::npos)
            what.erase(0, end + 2);
        // The library's message can quote the offending input, including bytes that are not valid
        // UTF-8.
        error = to_valid_utf8(what);
        return false;
    }

private:
    // The open containers, outermost first. The pointers stay valid because only the innermost
    // container receives new elements: an array cannot grow, and so move its elements, while one
    // of them is still open.
    std::vector<Value*> stack_;
    std::vector<std::set<std::string>> keys_;
    // One name is enough, since the value or container that belongs to a key is placed before
    // another key can arrive.
    std::string pending_key_;

    Value* place(Value&& v) {
        // Nothing is open, so this is the outermost value.
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Value& slot = parent[pending_key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(Value&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Value&& container) {
        // Checked before the container is added: the 128th nested level is opened with 127 on the
        // stack and passes, the 129th is refused.
        if (stack_.size() >= static_cast<std::size_t>(MAX_DEPTH)) {
            error = "recursion limit exceeded";
            return false;
        }
        // Must be read before the move below, after which the container no longer tells its type.
        const bool is_object = container.is_object();
        stack_.push_back(place(std::move(container)));
        if (is_object) keys_.emplace_back();
        return true;
    }
    bool close() {
        // The type is looked at before the pop, so that keys_ loses a set only when an object
        // closes, mirroring open().
        if (stack_.back()->is_object()) keys_.pop_back();
        stack_.pop_back();
        return true;
    }
};

}  // namespace

namespace {

// Where the first NUL byte of `text` stands, as "line L column C" (both from
// 1, columns in bytes), or nothing when there is none.
std::optional<std::string> nul_byte_position(std::string_view text) {
    const std::size_t at = text.find('\0');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view before = text.substr(0, at);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text) {
    // The library skips a leading byte-order mark by itself, so it has to be refused before
    // parsing.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected("expected value at line 1 column 1 (byte-order mark)");
    // The library's lexer takes a NUL byte for the end of the input, so the
    // text before one would be read as the whole. JSON has no place for a raw
    // NUL byte (in a string it must be escaped): any one is refused.
    if (const auto at = nul_byte_position(text)) return std::unexpected("NUL byte at " + *at);
    StrictBuilder builder;
    bool ok = false;
    // Syntax errors come through parse_error and make sax_parse return false. The catch gives
    // other exceptions, such as a failed allocation, the same form of result.
    try {
        ok = Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& ex) {
        return std::unexpected(to_valid_utf8(ex.what()));
    }
    if (!ok) return std::unexpected(builder.error.empty() ? std::string("malformed JSON") : builder.error);
    return std::move(builder.root);
}

std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Value::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        // The parser stores non-negative integers as unsigned. Read as a signed number,
        // 18446744073709551615 would be printed as -1.
        case Value::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Value::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Value::value_t::string: return "string " + quote(value.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

// The number 5 where "a string" is expected gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const Value& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

}  // namespace velko::json
