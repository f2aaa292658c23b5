// UTF-8 and UTF-16 conversions, checked against known code units and
// against the system's own converter.
#include <gtest/gtest.h>

#include <string>

#include "desktop/win32/utf16.h"
#include "desktop/win32/windows_api.h"

namespace velko::desktop::win32 {
namespace {

// Most cases compare fixed byte strings with hand-written code units, then convert back to show
// that nothing is lost. Ill-formed input is expected to yield U+FFFD and never an error, so those
// cases pin how many replacements come out. The last case runs the wide-string pair against
// MultiByteToWideChar, which serves as an independent reference.
const std::u16string FFFD(1, u'\xFFFD');

// Calls the converter twice: with no buffer to learn the length, then to fill a string of that
// size. The explicit byte count keeps a terminator out of the result. Empty text returns early
// because the API rejects a zero length.
std::wstring system_utf8_to_wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

TEST(Utf16, AsciiAndEmptyTextRoundTrip) {
    EXPECT_EQ(utf8_to_utf16(""), u"");
    EXPECT_EQ(utf16_to_utf8(u""), "");
    EXPECT_EQ(utf8_to_utf16("Ctrl+C\r\n\t~"), u"Ctrl+C\r\n\t~");
    EXPECT_EQ(utf16_to_utf8(u"Ctrl+C\r\n\t~"), "Ctrl+C\r\n\t~");
}

TEST(Utf16, NulInsideTheTextIsKept) {
    // The explicit length 3 matters: built from the literal alone, the string would stop at the
    // NUL and hold just "a".
    const std::string text("a\0b", 3);
    const std::u16string units = utf8_to_utf16(text);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[1], u'\0');
    EXPECT_EQ(utf16_to_utf8(units), text);
}

TEST(Utf16, BasicPlaneTextRoundTrips) {
    const std::string text = "Grüße, 世界 — élan ß €";
    const std::u16string units = utf8_to_utf16(text);
    EXPECT_EQ(units, u"Grüße, 世界 — élan ß €");
    EXPECT_EQ(utf16_to_utf8(units), text);
}

TEST(Utf16, SupplementaryPlanesBecomeSurrogatePairs) {
    // U+1F600 less 0x10000 is 0xF600: its top ten bits, 0x3D, give 0xD83D and its low ten, 0x200,
    // give 0xDE00.
    EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));  // U+1F600
    EXPECT_EQ(utf8_to_utf16("\xF0\x9D\x84\x9E"), std::u16string({0xD834, 0xDD1E}));  // U+1D11E
    EXPECT_EQ(utf8_to_utf16("\xF0\x90\x80\x80"), std::u16string({0xD800, 0xDC00}));  // U+10000
    EXPECT_EQ(utf8_to_utf16("\xF4\x8F\xBF\xBF"), std::u16string({0xDBFF, 0xDFFF}));  // U+10FFFF
    const std::string mixed = "a\xF0\x9F\x98\x80 b \xF0\x9D\x84\x9E\xF4\x8F\xBF\xBF";
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(mixed)), mixed);
}

TEST(Utf16, EncodingLengthBoundaries) {
    // U+007F, U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFD, U+FFFF.
    const std::string text = "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xEF\xBF\xBF";
    const std::u16string units = utf8_to_utf16(text);
    // These sit on both sides of each change in UTF-8 length (one byte to 0x7F, two to 0x7FF, then
    // three) and of the surrogate gap between 0xD7FF and 0xE000.
    EXPECT_EQ(units, std::u16string({0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF}));
    EXPECT_EQ(utf16_to_utf8(units), text);
}

TEST(Utf16, EachIllFormedUtf8PartBecomesOneReplacement) {
    EXPECT_EQ(utf8_to_utf16("\x80"), FFFD);                            // lone continuation byte
    // The literal is split because a hex escape would otherwise take the following "b" as another
    // digit.
    EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\xFFFD" u"b");           // never a lead byte
    EXPECT_EQ(utf8_to_utf16("\xF5\x80"), FFFD + FFFD);                  // lead past U+10FFFF
    // E2 82 is a valid start of a longer sequence, so both bytes share one replacement.
    EXPECT_EQ(utf8_to_utf16("\xE2\x82"), FFFD);                         // cut short at the end
    EXPECT_EQ(utf8_to_utf16("\xE2\x82" "A"), FFFD + u"A");              // cut short before ASCII
    EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98"), FFFD);                     // four-byte form cut short
    EXPECT_EQ(utf8_to_utf16("\xC0\xAF"), FFFD + FFFD);                  // overlong '/'
    EXPECT_EQ(utf8_to_utf16("\xE0\x80\xAF"), FFFD + FFFD + FFFD);       // overlong, three bytes
    // After ED, a second byte above 9F is not allowed, so A0 does not continue it and each of the
    // three bytes is replaced alone.
    EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), FFFD + FFFD + FFFD);       // encoded surrogate
    EXPECT_EQ(utf8_to_utf16("\xF4\x90\x80\x80"), FFFD + FFFD + FFFD + FFFD);  // past U+10FFFF
    EXPECT_EQ(utf8_to_utf16("\xC3" "\xC3\xA9"), FFFD + u"é");           // a lead cut by another lead
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacements) {
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(utf16_to_utf8(std::u16string({0xD83D})), replacement);
    EXPECT_EQ(utf16_to_utf8(std::u16string({0xDE00, u'x'})), replacement + "x");
    EXPECT_EQ(utf16_to_utf8(std::u16string({0xD83D, u'x', 0xD83D, 0xDE00})), replacement + "x\xF0\x9F\x98\x80");
    // The first 0xD800 is followed by another high surrogate and stands alone; the second pairs
    // with 0xDC00 to make U+10000.
    EXPECT_EQ(utf16_to_utf8(std::u16string({0xD800, 0xD800, 0xDC00})), replacement + "\xF0\x90\x80\x80");
}

TEST(Utf16, WideTextAgreesWithTheSystemConverter) {
    for (const std::string text : {"plain", "Grüße\r\naus Köln", "\xF0\x9F\x98\x80 \xF0\x9D\x84\x9E", "日本語テキスト"}) {
        const std::wstring expected = system_utf8_to_wide(text);
        // The strict flag makes the system converter return nothing for ill-formed input, so an
        // empty result means there is no reference to compare with.
        ASSERT_FALSE(expected.empty()) << text;
        EXPECT_EQ(to_wide(text), expected) << text;
        EXPECT_EQ(from_wide(expected), text) << text;
    }
}

}  // namespace
}  // namespace velko::desktop::win32
