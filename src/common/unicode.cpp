/*
 * Tests for white space with ICU's property data, so non-ASCII spaces count too; trimming steps
 * over whole code points, and the blank test is built on trimming.
 */
#include "common/unicode.h"

#include <unicode/uchar.h>

namespace velko {

bool is_white_space(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_scalar(text, next))) break;
        begin = next;
    }
    // Only a non-space scalar moves end, so inner spaces stay.
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        if (!is_white_space(next_scalar(text, pos))) end = pos;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace velko
