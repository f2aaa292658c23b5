#include "common/json_text.h"
#include "common/unicode.h"
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace velko {
namespace {

TEST(JsonText, StringEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"plain /text/", R"("plain /text/")"},
        {"\"\\", R"("\"\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"\x7f é\u2028😀", "\"\x7f é\u2028😀\""},
        {"bad \xC3 byte \xFF", "\"bad \xEF\xBF\xBD byte \xEF\xBF\xBD\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(json::quote(in), out);
}

TEST(JsonText, StrictReader) {
    EXPECT_EQ(json::parse_strict(R"( {"a":[1,{"b":null}],"c":"\u00e9"} )").value(),
              json::Value::parse(R"({"a":[1,{"b":null}],"c":"é"})"));
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"\xEF\xBB\xBF{}", "line 1"},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"([{"x":{"k":1,"k":1}}])", "duplicate field `k`"},
        {std::string(json::MAX_DEPTH + 1, '['), "recursion limit"},
        {"[1,]", "syntax error"},
        {"", "syntax error"},
        {"{} 1", "syntax error"},
        // A NUL byte is no end of the text: the reader would take what came before it for the whole.
        {std::string("{\"a\":1}\0{", 9), "NUL byte at line 1 column 8"},
        {std::string("[1,\n\0]", 6), "NUL byte at line 2 column 1"},
    };
    for (const auto& [text, part] : failures) {
        const auto parsed = json::parse_strict(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_NE(parsed.error().find(part), std::string::npos) << parsed.error();
        EXPECT_TRUE(is_valid_utf8(parsed.error()));
    }
    // Sibling objects may reuse a name; nesting up to the limit is fine.
    EXPECT_TRUE(json::parse_strict(R"([{"a":1},{"a":2}])").has_value());
    EXPECT_TRUE(json::parse_strict(std::string(json::MAX_DEPTH, '[') + std::string(json::MAX_DEPTH, ']')).has_value());
    // Garbage bytes in the input do not leak into the message as invalid UTF-8.
    const auto garbage = json::parse_strict("\xFF\xFE");
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(is_valid_utf8(garbage.error()));
}

TEST(Unicode, TrimAndCount) {
    EXPECT_EQ(trim_white_space("\u00a0\u2003 a b \t\u3000\u2029"), "a b");
    EXPECT_EQ(trim_white_space("\u200b a"), "\u200b a");  // zero-width space is not White_Space
    EXPECT_TRUE(is_blank(" \n\u0085\u00a0"));
    EXPECT_FALSE(is_blank("\xC3"));
    EXPECT_EQ(count_scalars("aé😀"), 3u);
    EXPECT_EQ(count_scalars("\xF0\x9F\x98"), 1u);  // truncated sequence: one replacement
    EXPECT_EQ(to_valid_utf8("a\xE0\x80z"), "a\uFFFD\uFFFDz");
}

TEST(Utf8Text, SurrogatePairsEncodedOneByOneReadAsTheirCharacter) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // U+1F600 is D83D DE00: ED A0 BD, ED B8 80 when each half is encoded alone.
    const Case cases[] = {
        {"a\xED\xA0\xBD\xED\xB8\x80z", "a😀z"},
        {"\xED\xA0\xBD\xED\xB8\x80\xED\xA0\xBD\xED\xB8\x80", "😀😀"},
        {"\xED\xAF\xBF\xED\xBF\xBF", "\U0010FFFF"},
        {"déjà 😀", "déjà 😀"},                                   // well-formed UTF-8 unchanged
        {"a\xED\xA0\xBDz", "a\uFFFD\uFFFD\uFFFDz"},              // lone high half
        {"a\xED\xB8\x80z", "a\uFFFD\uFFFD\uFFFDz"},              // lone low half
        {"\xED\xB8\x80\xED\xA0\xBD", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // halves in the wrong order
        {"\xED\xA0\xBD\xED\xA0\xBD", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // two high halves
        {"\xED\xA0", "\uFFFD\uFFFD"},                               // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(utf8_from_cesu8(c.input), c.expected);
    }
}

}  // namespace
}  // namespace velko
