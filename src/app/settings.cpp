/*
 * Converts the settings between records and JSON, and checks them before they are used. Reading
 * goes from text through the strict parser to a value reader, and the two record readers share
 * read_record, which fills a default record field by field. Checking turns the shortcut texts into
 * keys, then tests the address and the model. Failures travel as text in std::expected, and the
 * first one ends the work.
 */
#include "app/settings.h"

#include <array>
#include <functional>

#include "common/unicode.h"
#include "app/command_args.h"
#include "common/url/url.h"

namespace velko {

Settings default_settings() { return Settings{}; }
Bindings default_bindings() { return Bindings{}; }
Settings clone_settings(const Settings& settings) { return settings; }

std::string_view language_name(Language language) { return language == Language::fr ? "fr" : "en"; }

// ---------------------------------------------------------------- writing

namespace {

// These keys must match the field names in read_bindings_value: an unmatched name is ignored on
// reading, and the default would silently replace the saved value.
json::Ordered bindings_value(const Bindings& b) {
    json::Ordered out = json::Ordered::object();
    out["menu"] = json::text(b.menu);
    out["correct"] = json::text(b.correct);
    out["english"] = json::text(b.english);
    out["improve"] = json::text(b.improve);
    return out;
}

json::Ordered settings_value(const Settings& s) {
    json::Ordered out = json::Ordered::object();
    out["endpoint"] = json::text(s.endpoint);
    out["model"] = json::text(s.model);
    out["language"] = json::text(language_name(s.language));
    out["shortcuts"] = bindings_value(s.shortcuts);
    return out;
}

}  // namespace

std::string settings_to_json(const Settings& settings) { return json::write(settings_value(settings), 2); }

void write_settings(const Settings& settings, std::string& out) { out += json::write(settings_value(settings)); }

void write_bindings(const Bindings& bindings, std::string& out) { out += json::write(bindings_value(bindings)); }

// ---------------------------------------------------------------- reading

namespace {

using json::Value;

constexpr std::string_view SETTINGS_TYPE = "struct Settings";
constexpr std::string_view BINDINGS_TYPE = "struct Bindings";

// Nothing is converted: a number or null is refused, so a field given as null is an error while an
// absent one keeps its default.
std::expected<std::string, std::string> read_string(const Value& value) {
    if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
    return value.get<std::string>();
}

// A record read by name (object) or by position (array), each field with its
// own reader; missing fields keep the value already in `record`.
template <typename Record>
struct Field {
    // Used for lookup in the object form; in the array form the place in the table counts instead.
    std::string_view name;
    std::function<std::expected<void, std::string>(const Value&, Record&)> read;
};

// `record` is a copy that arrives holding the defaults, so a failure halfway drops the partly
// filled copy and the caller gets just the error text.
template <typename Record, std::size_t N>
std::expected<Record, std::string> read_record(const Value& value, std::string_view type_name,
                                               const std::array<Field<Record>, N>& fields, Record record) {
    if (value.is_object()) {
        // The loop follows the table, not the input: unknown members are ignored, and of several
        // bad fields the first in table order is reported.
        for (const auto& field : fields) {
            const auto it = value.find(std::string(field.name));
            if (it == value.end()) continue;
            if (auto done = field.read(*it, record); !done) return std::unexpected(done.error());
        }
        return record;
    }
    if (value.is_array()) {
        // A shorter array is accepted and fills the leading fields; an array of one string given
        // for Settings sets the endpoint and leaves the other three at their defaults. Five
        // elements are refused, since there is no fifth reader.
        if (value.size() > N)
            return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                                   std::string(type_name) + " with " + std::to_string(N) + " elements");
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto done = fields[i].read(value[i], record); !done) return std::unexpected(done.error());
        return record;
    }
    return std::unexpected(json::invalid_type(value, type_name));
}

// Builds a reader for one string member; the member pointer is captured by value, so the closure
// can outlive this call inside a static table.
template <typename Record>
Field<Record> string_field(std::string_view name, std::string Record::*member) {
    return {name, [member](const Value& v, Record& r) -> std::expected<void, std::string> {
                auto s = read_string(v);
                if (!s) return std::unexpected(s.error());
                r.*member = std::move(*s);
                return {};
            }};
}

}  // namespace

// Accepts two forms, the plain string \"fr\" and the object {\"fr\": null}. Names are matched
// exactly, so \"FR\" is refused.
std::expected<Language, std::string> read_language_value(const Value& value) {
    constexpr std::string_view EXPECTED = "`en` or `fr`";
    const auto from_name = [&](const std::string& name) -> std::expected<Language, std::string> {
        if (name == "en") return Language::en;
        if (name == "fr") return Language::fr;
        return std::unexpected("unknown variant " + json::quote(name) + ", expected " + std::string(EXPECTED));
    };
    if (value.is_string()) return from_name(value.get<std::string>());
    if (value.is_object()) {
        // The size is tested first because begin() on an empty object would give no member to
        // read.
        if (value.size() != 1)
            return std::unexpected("invalid value: map of " + std::to_string(value.size()) +
                                   " members, expected enum Language");
        const auto member = value.begin();
        auto language = from_name(member.key());
        // The name is judged before its value, so {\"de\": 1} is reported as an unknown variant
        // and not as a wrong type.
        if (!language) return language;
        if (!member->is_null()) return std::unexpected(json::invalid_type(*member, "unit variant"));
        return language;
    }
    return std::unexpected(json::invalid_type(value, "enum Language"));
}

std::expected<Bindings, std::string> read_bindings_value(const Value& value) {
    // Built once, on the first call. The order of the entries is the positional array form, so
    // moving one changes the meaning of arrays.
    static const std::array<Field<Bindings>, 4> fields{{
        string_field<Bindings>("menu", &Bindings::menu),
        string_field<Bindings>("correct", &Bindings::correct),
        string_field<Bindings>("english", &Bindings::english),
        string_field<Bindings>("improve", &Bindings::improve),
    }};
    return read_record(value, BINDINGS_TYPE, fields, default_bindings());
}

std::expected<Settings, std::string> read_settings_json(const Value& value) {
    static const std::array<Field<Settings>, 4> fields{{
        string_field<Settings>("endpoint", &Settings::endpoint),
        string_field<Settings>("model", &Settings::model),
        {"language",
         [](const Value& v, Settings& s) -> std::expected<void, std::string> {
             auto language = read_language_value(v);
             if (!language) return std::unexpected(language.error());
             s.language = *language;
             return {};
         }},
        {"shortcuts",
         [](const Value& v, Settings& s) -> std::expected<void, std::string> {
             // The bindings are replaced as a whole but start from their own defaults: an object
             // with just \"menu\" leaves the other three shortcuts at the default keys, not empty.
             auto bindings = read_bindings_value(v);
             if (!bindings) return std::unexpected(bindings.error());
             s.shortcuts = std::move(*bindings);
             return {};
         }},
    }};
    return read_record(value, SETTINGS_TYPE, fields, default_settings());
}

namespace {

template <typename T>
std::expected<T, std::string> read_text(std::string_view text,
                                        std::expected<T, std::string> (*read)(const Value&)) {
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(value.error());
    return read(*value);
}

}  // namespace

std::expected<Settings, std::string> read_settings(std::string_view text) {
    return read_text<Settings>(text, read_settings_json);
}
std::expected<Bindings, std::string> read_bindings(std::string_view text) {
    return read_text<Bindings>(text, read_bindings_value);
}
std::expected<Language, std::string> read_language(std::string_view text) {
    return read_text<Language>(text, read_language_value);
}

std::expected<Settings, std::string> read_settings_value(const Value& args, std::string_view command,
                                                         std::string_view key) {
    const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
    // Arguments that are not an object are answered like a missing key. A key that is present but
    // unreadable gets the other refusal, with the reader's reason inside.
    if (!args.is_object() || it == args.end()) return std::unexpected(missing_argument_text(command, key));
    auto settings = read_settings_json(*it);
    if (!settings) return std::unexpected(bad_argument_text(command, key, settings.error()));
    return settings;
}

// ---------------------------------------------------------------- checks

std::expected<std::vector<ParsedBinding>, std::string> parse_bindings(const Bindings& bindings) {
    struct Slot {
        // A reference into the caller's bindings, valid because the slots do not leave this
        // function.
        const std::string& text;
        std::uint8_t code;
        bool required;
    };
    // The codes are not positions in the result, as empty optional slots are left out: with
    // `correct` empty, the entries carry 255, 1 and 3.
    const std::array<Slot, 4> slots{{
        {bindings.menu, MENU_BINDING_CODE, true},
        {bindings.correct, 0, false},
        {bindings.english, 1, false},
        {bindings.improve, 3, false},
    }};
    std::vector<ParsedBinding> parsed;
    for (const auto& slot : slots) {
        // An empty text switches a direct action off. The menu has no such choice: its text goes
        // to the parser even when empty.
        if (!slot.required && slot.text.empty()) continue;
        auto key = parse_shortcut(slot.text);
        if (!key) return std::unexpected("Raccourci " + slot.text + " invalide.");
        // Shift does not count, so Shift with a key is refused while Control+Shift with the same
        // key passes.
        if (!(key->modifiers & (ModifierControl | ModifierAlt | ModifierSuper)))
            return std::unexpected(std::string(MSG_NEEDS_MODIFIER));
        // Parsed keys are compared, not texts, so two spellings of one combination count as
        // duplicates.
        for (const auto& earlier : parsed)
            if (earlier.key == *key) return std::unexpected(std::string(MSG_DUPLICATE_SHORTCUT));
        parsed.push_back({*key, slot.code});
    }
    return parsed;
}

// The record itself is not changed: white space around the endpoint and model is ignored for the
// checks but stays in `settings`, and the cleaned address exists only in the result.
std::expected<std::string, std::string> validate_settings(const Settings& settings) {
    if (auto bindings = parse_bindings(settings.shortcuts); !bindings) return std::unexpected(bindings.error());

    auto url = parse_url(trim_white_space(settings.endpoint));
    if (!url) return std::unexpected(std::string(MSG_BAD_ADDRESS));

    const auto* ipv4 = std::get_if<Ipv4Host>(&url->host);
    const auto* ipv6 = std::get_if<Ipv6Host>(&url->host);
    constexpr std::array<std::uint16_t, 8> IPV6_LOOPBACK{0, 0, 0, 0, 0, 0, 0, 1};
    const bool loopback = (ipv4 && (ipv4->address >> 24) == 127) || (ipv6 && ipv6->pieces == IPV6_LOOPBACK);
    // The port is left free, but an address with a path such as /v1, a user name, a query or a
    // fragment is refused.
    const bool plain = url->scheme == "http" && url->username.empty() && url->password.empty() &&
                       !url->query && !url->fragment && url->pathname() == "/";
    if (!loopback || !plain) return std::unexpected(std::string(MSG_LOCAL_ADDRESS));

    if (trim_white_space(settings.model).empty()) return std::unexpected(std::string(MSG_NO_MODEL));

    std::string address = url->href();
    while (address.ends_with('/')) address.pop_back();
    return address;
}

}  // namespace velko
