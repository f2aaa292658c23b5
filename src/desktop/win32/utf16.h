// UTF-8 and UTF-16, the text of the program and the text of Windows.
//
// Both directions never fail: an ill-formed sequence becomes U+FFFD. In
// UTF-8 each maximal part of a sequence that could have begun a well-formed
// one counts as one error (so "\xE2\x82" gives one U+FFFD, "\xC0\xAF" two);
// in UTF-16 each surrogate without its partner gives one U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8.h"

namespace velko::desktop::win32 {

using velko::REPLACEMENT_CHARACTER;

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

#ifdef _WIN32
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16 code units");

// The same for the wide strings of the Windows functions.
std::wstring to_wide(std::string_view text);
std::string from_wide(std::wstring_view text);
#endif

}  // namespace velko::desktop::win32
