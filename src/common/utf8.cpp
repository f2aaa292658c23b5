/*
 * Decodes and encodes UTF-8 one scalar at a time. The validity check, the repair, the CESU-8
 * reader and the count loop over the same decoder, so they agree on where an ill-formed sequence
 * ends. Those loops end because the decoder moves the caller's position forward by at least one
 * byte per call.
 */
#include "common/utf8.h"

namespace velko {

char32_t next_scalar(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int length = 0;
    char32_t scalar = 0;
    // These bounds apply to the second byte only. Raised for E0 and F0 they refuse overlong forms,
    // lowered for ED they refuse surrogates, and for F4 values above U+10FFFF.
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or F5 and above cannot start a sequence, so it is
        // consumed alone.
        ++pos;
        return REPLACEMENT_CHARACTER;
    }
    std::size_t i = pos + 1;
    for (int n = 1; n < length; ++n, ++i) {
        if (i >= text.size()) {
            pos = i;
            return REPLACEMENT_CHARACTER;
        }
        const unsigned char b = byte(i);
        if (b < lower || b > upper) {
            // The offending byte is not consumed, as it may start the next character: E2 82 41
            // gives one U+FFFD, then 'A'.
            pos = i;
            return REPLACEMENT_CHARACTER;
        }
        lower = 0x80;
        upper = 0xBF;
        // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
        scalar = (scalar << 6) | (b & 0x3F);
    }
    pos = i;
    return scalar;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        // U+FFFD can also be genuinely present in the text; only its own three bytes tell that
        // case from a decoding error.
        if (next_scalar(text, pos) == REPLACEMENT_CHARACTER &&
            text.substr(start, pos - start) != "\xEF\xBF\xBD")
            return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t pos = 0; pos < text.size();) append_utf8(out, next_scalar(text, pos));
    return out;
}

namespace {

// The surrogate half encoded at `pos` (ED A0..BF 80..BF), or 0.
char32_t surrogate_at(std::string_view text, std::size_t pos) {
    if (pos + 3 > text.size()) return 0;
    const auto b0 = static_cast<unsigned char>(text[pos]);
    const auto b1 = static_cast<unsigned char>(text[pos + 1]);
    const auto b2 = static_cast<unsigned char>(text[pos + 2]);
    if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || b2 < 0x80 || b2 > 0xBF) return 0;
    // ED A0 80 gives 0xD000 | 0x800 | 0 = 0xD800. Results start there, so 0 is free to mean
    // "none".
    return 0xD000 | (static_cast<char32_t>(b1 & 0x3F) << 6) | (b2 & 0x3F);
}

}  // namespace

std::string utf8_from_cesu8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t high = surrogate_at(text, pos);
        if (high >= 0xD800 && high <= 0xDBFF) {
            const char32_t low = surrogate_at(text, pos + 3);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Halves D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
                append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
                pos += 6;
                continue;
            }
        }
        // A lone half such as ED A0 80 fails at its second byte, and the two bytes left are
        // strays, so it becomes three U+FFFD.
        append_utf8(out, next_scalar(text, pos));
    }
    return out;
}

std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) next_scalar(text, pos);
    return count;
}

}  // namespace velko
