/*
 * Checks how a settings record is written to JSON, read back, and judged fit for use. Reading
 * fills gaps from the defaults and refuses malformed text, but stores shortcuts and addresses as
 * plain strings. Their meaning is checked later, by parse_shortcut, parse_bindings and
 * validate_settings. Most tests are tables: a loop feeds one row at a time to the function and
 * compares either the value or the error text. The helpers with and key_of keep the expected
 * values short, and no state is changed across tests.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace velko {
namespace {

// Owned strings, so that they can sit in ValidateCase::expected beside literal addresses. BAD is
// expected for text that does not parse as an address, LOCAL for one that parses but is not a bare
// http address of this machine.
const std::string LOCAL = std::string(MSG_LOCAL_ADDRESS);
const std::string BAD = std::string(MSG_BAD_ADDRESS);

// Pins the indented form byte for byte: field order, two-space indent, and no newline after the
// last brace.
TEST(SettingsFile, DefaultsAreTheElevenLineFile) {
    const std::string expected =
        "{\n"
        "  \"endpoint\": \"http://127.0.0.1:11434\",\n"
        "  \"model\": \"qwen3.5:9b\",\n"
        "  \"language\": \"en\",\n"
        "  \"shortcuts\": {\n"
        "    \"menu\": \"Control+Shift+Space\",\n"
        "    \"correct\": \"Control+Alt+KeyX\",\n"
        "    \"english\": \"Control+Alt+KeyC\",\n"
        "    \"improve\": \"Control+Alt+KeyV\"\n"
        "  }\n"
        "}";
    EXPECT_EQ(settings_to_json(default_settings()), expected);
}

TEST(SettingsFile, CompactFormsAndEscapes) {
    Settings s;
    s.endpoint = std::string("a\"b\\c\b\t\n\f\r") + '\x01' + '\x1f' + "\x7f é ✓ 😀/";
    s.model = "";
    s.language = Language::fr;
    s.shortcuts.improve = "";
    std::string out;
    write_settings(s, out);
    EXPECT_EQ(out,
              "{\"endpoint\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é ✓ 😀/\",\"model\":\"\","
              "\"language\":\"fr\",\"shortcuts\":{\"menu\":\"Control+Shift+Space\",\"correct\":"
              "\"Control+Alt+KeyX\",\"english\":\"Control+Alt+KeyC\",\"improve\":\"\"}}");

    // The text already in the buffer must survive: the writer appends to its argument and does not
    // clear it.
    std::string bindings = "prefix:";
    write_bindings(default_bindings(), bindings);
    EXPECT_EQ(bindings,
              "prefix:{\"menu\":\"Control+Shift+Space\",\"correct\":\"Control+Alt+KeyX\","
              "\"english\":\"Control+Alt+KeyC\",\"improve\":\"Control+Alt+KeyV\"}");

    // What is written reads back as the same record, in both forms.
    EXPECT_EQ(read_settings(settings_to_json(s)), s);
    EXPECT_EQ(read_settings(out), s);
}

// Applies the change to a fresh copy of the defaults, so a row names only the fields that differ
// and still compares the whole record.
Settings with(auto change) {
    Settings s = default_settings();
    change(s);
    return s;
}

struct ReadCase {
    std::string text;
    std::optional<Settings> expected;  // none: the read fails
    // Left empty, it matches any message, because find returns 0 for an empty string; the row then
    // only requires that the error is not empty.
    std::string error_part = {};       // text the failure must contain
};

TEST(SettingsReader, Table) {
    // Rules behind the rows: field names are case-sensitive, so "Endpoint" counts as unknown and
    // is ignored. Absent fields keep their defaults, but null is not the same as absent and fails.
    // A repeated name fails even when it is unknown or both values are equal. A record may also be
    // an array, filled by position, where too few items are fine and too many fail. A language is
    // a string or an object with exactly one name whose value is null.
    const std::vector<ReadCase> cases = {
        {"{}", default_settings()},
        {"[]", default_settings()},
        {" \r\n\t{ } \n", default_settings()},
        {R"({"Endpoint":"x","other":{"a":[1,2,{"b":null}]},"n":1e5})", default_settings()},
        {R"({"shortcuts":{"menu":"Control+KeyM"}})",
         with([](Settings& s) { s.shortcuts.menu = "Control+KeyM"; })},
        {R"({"shortcuts":{}})", default_settings()},
        {R"(["http://[::1]:1"])", with([](Settings& s) { s.endpoint = "http://[::1]:1"; })},
        {R"(["e","m","fr",["Alt+KeyQ",""]])", with([](Settings& s) {
             s.endpoint = "e";
             s.model = "m";
             s.language = Language::fr;
             // The inner array is positional too: its two items set menu and correct, while
             // english and improve keep their defaults. The empty string is stored as given and
             // not replaced by a default.
             s.shortcuts.menu = "Alt+KeyQ";
             s.shortcuts.correct = "";
         })},
        {R"({"language":"fr"})", with([](Settings& s) { s.language = Language::fr; })},
        {R"({"language":{"fr":null}})", with([](Settings& s) { s.language = Language::fr; })},
        {R"({"language":{"en":null}})", default_settings()},
        {R"({"model":"  a b \u00e9\ud83d\ude00 "})", with([](Settings& s) { s.model = "  a b é😀 "; })},
        // Failures.
        {R"({"language":"FR"})", std::nullopt, "FR"},
        {R"({"language":1})", std::nullopt, "Language"},
        {R"({"language":null})", std::nullopt, "null"},
        {R"({"language":{"fr":1}})", std::nullopt},
        {R"({"language":{}})", std::nullopt},
        {R"({"language":{"en":null,"fr":null}})", std::nullopt},
        {R"({"language":["en"]})", std::nullopt},
        {R"({"endpoint":11434})", std::nullopt, "integer"},
        {R"({"endpoint":null})", std::nullopt, "null"},
        {R"({"model":"a","model":"b"})", std::nullopt, "duplicate field `model`"},
        {R"({"shortcuts":{"menu":"Alt+KeyA","menu":"Alt+KeyA"}})", std::nullopt, "duplicate"},
        {R"({"x":1,"x":1})", std::nullopt, "duplicate"},
        {"\xEF\xBB\xBF{}", std::nullopt},
        {R"(["a","b","en",{},"extra"])", std::nullopt, "struct Settings"},
        {R"({"shortcuts":["a","b","c","d","e"]})", std::nullopt, "struct Bindings"},
        {R"({"shortcuts":5})", std::nullopt, "struct Bindings"},
        {R"({"shortcuts":null})", std::nullopt, "struct Bindings"},
        {R"({"shortcuts":{"correct":false}})", std::nullopt, "boolean"},
        {R"([null])", std::nullopt},
        {"5", std::nullopt, "struct Settings"},
        {"\"{}\"", std::nullopt, "struct Settings"},
        {"null", std::nullopt, "struct Settings"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"{", std::nullopt},
        {"{}x", std::nullopt},
        {"{} {}", std::nullopt},
        {"{'model':'a'}", std::nullopt},
        {"{\"model\":\"a\",}", std::nullopt},
        {"{\"model\":\"\\ud800\"}", std::nullopt},
        {"{\"model\":\"\xC3\"}", std::nullopt},
        {"{\"model\":\"a\x01\"}", std::nullopt},
        {"/**/{}", std::nullopt},
        {std::string(200, '[') + std::string(200, ']'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = read_settings(c.text);
        if (c.expected) {
            // The streamed part is evaluated only when the assertion fails, so error() is called
            // only when there is an error. A failed ASSERT also leaves the whole test, so the rows
            // after it do not run.
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, *c.expected);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_FALSE(read.error().empty());
            EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
        }
    }
}

// The readers for a single member take JSON text of their own and follow the same rules as inside
// a full record, including the object form of a language and surrounding blanks.
TEST(SettingsReader, MemberReaders) {
    EXPECT_EQ(read_language("\"fr\""), Language::fr);
    EXPECT_EQ(read_language(" {\"en\" : null} "), Language::en);
    EXPECT_FALSE(read_language("\"En\"").has_value());
    // One array item sets menu; the other three members come from the defaults in Bindings on both
    // sides of the comparison.
    EXPECT_EQ(read_bindings(R"(["Alt+KeyA"])"), (Bindings{"Alt+KeyA"}));
    EXPECT_FALSE(read_bindings(R"({"menu":1})").has_value());
}

// Here the record is one named entry of an already parsed argument object. A failure has to name
// the entry, and for a bad value also the command and the value itself, so the message can be
// traced to its call.
TEST(SettingsReader, CommandArgument) {
    const auto args = json::Value::parse(R"({"settings":{"model":"m"},"bad":{"language":"de"}})");
    const auto read = read_settings_value(args, "save_settings", "settings");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->model, "m");
    EXPECT_EQ(read->endpoint, "http://127.0.0.1:11434");

    const auto bad = read_settings_value(args, "list_models", "bad");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("list_models"), std::string::npos);
    EXPECT_NE(bad.error().find("bad"), std::string::npos);
    EXPECT_NE(bad.error().find("\"de\""), std::string::npos);

    const auto wrong = read_settings_value(json::Value::parse(R"({"settings":true})"), "save_settings", "settings");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().find("struct Settings"), std::string::npos);

    // An absent entry is an error, unlike an absent field inside the record, which would take its
    // default.
    const auto missing = read_settings_value(json::Value::object(), "save_settings", "settings");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("settings"), std::string::npos);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On a failed parse
// the failure is recorded with the text and a default key is returned, so the caller goes on.
ShortcutKey key_of(std::string_view text) {
    auto key = parse_shortcut(text);
    EXPECT_TRUE(key.has_value()) << text;
    return key.value_or(ShortcutKey{});
}

// Tries 15 modifier sets with 51 keys (26 letters, 10 digits, 12 function keys and 3 named ones),
// which makes 765 shortcuts.
TEST(Shortcuts, EveryTextThePageComposesParses) {
    const std::vector<std::pair<std::string, std::uint8_t>> words = {
        {"Control", ModifierControl}, {"Alt", ModifierAlt}, {"Shift", ModifierShift}, {"Super", ModifierSuper}};
    std::vector<std::string> keys;
    for (char c = 'A'; c <= 'Z'; ++c) keys.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) keys.push_back(std::string("Digit") + c);
    for (int i = 1; i <= 12; ++i) keys.push_back("F" + std::to_string(i));
    keys.insert(keys.end(), {"Space", "Tab", "Enter"});

    std::vector<std::uint32_t> ids;
    // Starts at 1 so that at least one modifier is present. Mask 5 has bits 0 and 2 set and gives
    // the prefix "Control+Shift+".
    for (unsigned mask = 1; mask < 16; ++mask) {
        std::string prefix;
        std::uint8_t flags = 0;
        for (unsigned bit = 0; bit < 4; ++bit)
            if (mask & (1u << bit)) {
                prefix += words[bit].first + "+";
                flags |= words[bit].second;
            }
        for (const auto& key : keys) {
            const ShortcutKey parsed = key_of(prefix + key);
            EXPECT_EQ(parsed.modifiers, flags);
            EXPECT_EQ(key_code_name(parsed.key), key);
            ids.push_back(parsed.id);
        }
    }
    // adjacent_find compares neighbours only, so the ids must be sorted first for equal ones to
    // meet.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "two shortcuts share an id";
}

// Modifier order, letter case and blanks around the parts do not change the parsed key, and Ctrl,
// Win, X and 5 are accepted as short names.
TEST(Shortcuts, GrammarAndLabels) {
    EXPECT_EQ(key_of("Shift+Control+Space"), key_of("Control+Shift+Space"));
    EXPECT_EQ(key_of(" control + ALT + keyx "), key_of("Control+Alt+KeyX"));
    EXPECT_EQ(key_of("Ctrl+Alt+X"), key_of("Control+Alt+KeyX"));
    EXPECT_EQ(key_of("Win+5"), key_of("Super+Digit5"));
    // A valid text has exactly one known key, placed last, with no empty part, no unknown modifier
    // and no modifier given twice.
    for (const char* bad : {"", " ", "+", "Control+", "Control++KeyX", "Control+Control+KeyX", "Hyper+KeyX",
                            "Control+Shift", "KeyX+Control", "Control+Alt+KeyXX", "Control+Alt+\xC3\xA9"})
        EXPECT_FALSE(parse_shortcut(bad).has_value()) << bad;

    // Labels use the fixed order Ctrl, Alt, Shift, Win whatever the order in the text:
    // "Super+Alt+Digit5" becomes "Alt+Win+5". The Key and Digit prefixes are dropped, while
    // Numpad7 stays whole.
    const std::vector<std::pair<std::string, std::string>> labels = {
        {"Control+Shift+Space", "Ctrl+Shift+Space"},
        {"Control+Alt+KeyX", "Ctrl+Alt+X"},
        {"Super+Alt+Digit5", "Alt+Win+5"},
        {"Super+Shift+Alt+Control+F5", "Ctrl+Alt+Shift+Win+F5"},
        {"Alt+Numpad7", "Alt+Numpad7"},
    };
    for (const auto& [text, label] : labels) EXPECT_EQ(shortcut_label(key_of(text)), label) << text;
}

struct BindingsCase {
    Bindings bindings;
    std::vector<std::uint8_t> codes;  // when it parses
    std::string error = {};           // when it fails
};

TEST(Shortcuts, ParseBindings) {
    // A code belongs to its slot, not to its place in the result: with correct and improve empty,
    // the codes are 255 and 1. Only menu must be filled. A text of blanks is not empty, so it
    // fails and is quoted as it stands, which explains the runs of spaces in the messages.
    // Duplicates are found on parsed keys, so "Shift+Control+Space" clashes with
    // "Control+Shift+Space". Shift alone does not count as a sufficient modifier.
    const std::vector<BindingsCase> cases = {
        {default_bindings(), {255, 0, 1, 3}},
        {{"Control+Shift+Space", "", "", ""}, {255}},
        {{"Control+Shift+Space", "", "Alt+KeyE", ""}, {255, 1}},
        {{"", "", "", ""}, {}, "Raccourci  invalide."},
        {{"Control+Shift+Space", "   ", "", ""}, {}, "Raccourci     invalide."},
        {{"Control+Shift+Space", "Control+Alt+Nope", "", ""}, {}, "Raccourci Control+Alt+Nope invalide."},
        {{"Control+Shift+Space", "Shift+Control+Space", "", ""}, {}, std::string(MSG_DUPLICATE_SHORTCUT)},
        {{"Control+Shift+Space", "", "Alt+KeyQ", "Alt+KeyQ"}, {}, std::string(MSG_DUPLICATE_SHORTCUT)},
        {{"Shift+KeyA", "Control+Alt+KeyX", "", ""}, {}, std::string(MSG_NEEDS_MODIFIER)},
        {{"Control+Shift+Space", "KeyX", "", ""}, {}, std::string(MSG_NEEDS_MODIFIER)},
        // The first failing slot wins.
        {{"Shift+KeyA", "bogus", "", ""}, {}, std::string(MSG_NEEDS_MODIFIER)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bindings.menu + " | " + c.bindings.correct + " | " + c.bindings.english + " | " +
                     c.bindings.improve);
        const auto parsed = parse_bindings(c.bindings);
        if (!c.error.empty()) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), c.error);
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        std::vector<std::uint8_t> codes;
        for (const auto& b : *parsed) codes.push_back(b.code);
        EXPECT_EQ(codes, c.codes);
    }
    const auto defaults = parse_bindings(default_bindings());
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ((*defaults)[0].key, key_of("Control+Shift+Space"));
    // Index 3 is improve only because the defaults fill all four slots; empty slots leave no gap
    // in the list.
    EXPECT_EQ((*defaults)[3].key, key_of("Control+Alt+KeyV"));
}

struct ValidateCase {
    std::string endpoint;
    std::string expected;  // the address, or the message
    bool ok;
};

TEST(ValidateSettings, Addresses) {
    const std::vector<ValidateCase> cases = {
        {"http://127.0.0.1:11434", "http://127.0.0.1:11434", true},
        {"  http://127.0.0.1:11434/  ", "http://127.0.0.1:11434", true},
        {"\u00a0\u3000http://127.0.0.1:11434/\u2028", "http://127.0.0.1:11434", true},
        {"HTTP://127.0.0.1:11434", "http://127.0.0.1:11434", true},
        {"http://127.255.3.4:9", "http://127.255.3.4:9", true},
        {"http://127.1:11434", "http://127.0.0.1:11434", true},
        {"http://2130706433:11434", "http://127.0.0.1:11434", true},
        {"http://0x7f.1/", "http://127.0.0.1", true},
        {"http://0177.0.0.1:1", "http://127.0.0.1:1", true},
        {"http://%31%32%37.0.0.1:5", "http://127.0.0.1:5", true},
        {"http://127.0.0.1", "http://127.0.0.1", true},
        {"http://127.0.0.1:80/", "http://127.0.0.1", true},
        {"http://127.0.0.1:0", "http://127.0.0.1:0", true},
        {"http://127.0.0.1:65535", "http://127.0.0.1:65535", true},
        {"http://127.0.0.1:11434/a/..", "http://127.0.0.1:11434", true},
        {"http://[0:0:0:0:0:0:0:1]:11434", "http://[::1]:11434", true},
        {"http://[::1]:11434", "http://[::1]:11434", true},
        {"http://[::0:1]", "http://[::1]", true},
        {"http://127.0.0.1:65536", BAD, false},
        {"127.0.0.1:11434", BAD, false},
        {"", BAD, false},
        {"   ", BAD, false},
        {"http://", BAD, false},
        {"http://[::1", BAD, false},
        {"http://127.0.0.1:port", BAD, false},
        {"http://256.0.0.1", BAD, false},
        {"http://localhost:11434", LOCAL, false},
        {"http://LOCALHOST:11434", LOCAL, false},
        {"https://127.0.0.1:11434", LOCAL, false},
        {"http://127.0.0.1:11434/api", LOCAL, false},
        {"http://127.0.0.1:11434//", LOCAL, false},
        {"http://127.0.0.1:11434/?", LOCAL, false},
        {"http://127.0.0.1:11434/?a=1", LOCAL, false},
        {"http://127.0.0.1:11434/#", LOCAL, false},
        {"http://127.0.0.1:11434#top", LOCAL, false},
        {"http://user@127.0.0.1:11434", LOCAL, false},
        {"http://:pw@127.0.0.1:11434", LOCAL, false},
        {"http://[::ffff:127.0.0.1]:11434", LOCAL, false},
        {"http://[::2]:11434", LOCAL, false},
        {"http://128.0.0.1:11434", LOCAL, false},
        {"http://10.0.0.1:11434", LOCAL, false},
        {"http://example.com", LOCAL, false},
        {"ftp://127.0.0.1", LOCAL, false},
        {"file:///tmp", LOCAL, false},
        {"foo://127.0.0.1/", LOCAL, false},
        {"mailto:me@127.0.0.1", LOCAL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // The other fields keep their defaults, which pass, so the address alone decides the
        // outcome.
        Settings s;
        s.endpoint = c.endpoint;
        const auto result = validate_settings(s);
        if (c.ok) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, c.expected);
        } else {
            ASSERT_FALSE(result.has_value()) << *result;
            EXPECT_EQ(result.error(), c.expected);
        }
        EXPECT_EQ(s.endpoint, c.endpoint);  // the record is never normalised
    }
}

TEST(ValidateSettings, ModelAndOrder) {
    Settings s;
    // A model of blanks counts as none, yet a padded name is accepted and, as checked below, left
    // untrimmed in the record.
    s.model = " \t ";
    EXPECT_EQ(validate_settings(s).error(), MSG_NO_MODEL);
    s.model = "  llama  ";
    EXPECT_EQ(validate_settings(s), "http://127.0.0.1:11434");
    EXPECT_EQ(s.model, "  llama  ");

    // Shortcuts are checked first, then the address, then the model.
    Settings all_bad;
    all_bad.shortcuts.correct = "Shift+KeyQ";
    all_bad.endpoint = "http://localhost";
    all_bad.model = "";
    EXPECT_EQ(validate_settings(all_bad).error(), MSG_NEEDS_MODIFIER);
    // Repairing one field at a time uncovers the next error, which proves the order and not just
    // that the three checks exist.
    all_bad.shortcuts = default_bindings();
    EXPECT_EQ(validate_settings(all_bad).error(), MSG_LOCAL_ADDRESS);
    all_bad.endpoint = "http://[::1]";
    EXPECT_EQ(validate_settings(all_bad).error(), MSG_NO_MODEL);
}

}  // namespace
}  // namespace velko
