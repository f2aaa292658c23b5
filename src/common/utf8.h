// UTF-8 decoding and encoding, with no dependency beyond the standard library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velko {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes one scalar value at `pos` and advances `pos`. An ill-formed
// sequence yields U+FFFD and advances by the maximal subpart (at least one
// byte), as the WHATWG and Unicode decoders do.
char32_t next_scalar(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t scalar);

bool is_valid_utf8(std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// Like to_valid_utf8, but a character beyond U+FFFF that comes as its two
// surrogate halves, each encoded on three bytes (CESU-8, as Tk writes the
// clipboard), is read as that character. A lone half stays replaced.
std::string utf8_from_cesu8(std::string_view text);

// Number of Unicode scalar values (an ill-formed sequence counts as one).
std::size_t count_scalars(std::string_view text);

}  // namespace velko
