/*
 * Converts text one scalar value at a time, by way of char32_t, splitting and joining surrogate
 * pairs here and leaving the UTF-8 side to the common helpers.
 */
#include "desktop/win32/utf16.h"

#include <cstdint>

#include "common/utf8.h"

namespace velko::desktop::win32 {
namespace {

void append_utf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
        return;
    }
    // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give 0xD83D and the lower ten, 0x200, give
    // 0xDE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for the whole result: a UTF-8 sequence never has fewer bytes than its UTF-16 form has
    // units.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) append_utf16(out, next_scalar(text, i));
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    // Only a first size: one unit can take three bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            // The low surrogate was consumed with the high one.
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            append_utf8(out, REPLACEMENT_CHARACTER);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

#ifdef _WIN32
std::wstring to_wide(std::string_view text) {
    const std::u16string units = utf8_to_utf16(text);
    return std::wstring(units.begin(), units.end());
}

std::string from_wide(std::wstring_view text) {
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
#endif

}  // namespace velko::desktop::win32
