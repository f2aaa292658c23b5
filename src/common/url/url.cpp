// An absolute-URL parser that follows the WHATWG URL Standard's basic URL
// parser, for an input without a base URL and without a state override.
//
// The input is decoded from UTF-8 into code points first (each invalid byte
// sequence becoming U+FFFD, as a browser's decoder does) and the state machine
// then runs over code points, exactly as the Standard describes it. Hosts of
// special URLs go through UTS 46 (ICU) for domain-to-ASCII.
#include "common/url/url.h"

#include "common/unicode.h"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

namespace velko {
namespace {

// Stands for the EOF code point; never produced by the decoder.
constexpr char32_t kEof = 0xFFFFFFFF;

using Failure = std::unexpected<std::string>;

// --- Code point classes ------------------------------------------------------

constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alpha(char32_t c) { return is_ascii_upper(c) || is_ascii_lower(c); }
constexpr bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_hex_digit(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char32_t ascii_lower(char32_t c) { return is_ascii_upper(c) ? c + ('a' - 'A') : c; }
constexpr bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }
constexpr bool is_ascii_tab_or_newline(char32_t c) { return c == '\t' || c == '\n' || c == '\r'; }

// Expects a hex digit. Whatever is neither 0-9 nor a-f falls through to the last line and is
// computed as if it were A-F, so callers test is_ascii_hex_digit first.
constexpr unsigned hex_value(char32_t c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// '%' is not in this list, so an opaque host keeps the escapes it was written with. The domain
// variant below adds it, because a domain has been percent-decoded before it is tested.
constexpr bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// A '%' that is still present after decoding, for example from "%25", fails the domain here.
constexpr bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- UTF-8 --------------------------------------------------------------------

// The WHATWG Encoding Standard's UTF-8 decoder (replacement mode): every
// maximal ill-formed subsequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view bytes) {
    // The reserve is an upper bound, since each code point uses up at least one byte. The loop
    // relies on next_scalar moving i forward.
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) out.push_back(next_scalar(bytes, i));
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

// --- Percent-encoding -----------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets nest: Path contains Query, and Userinfo contains Path. Everything outside 0x20 to 0x7E
// is answered before the switch, so the cases only sort printable ASCII and C0Control has nothing
// to add. '%' is in none of them, which leaves escapes from the input alone: "%41" stays "%41" and
// does not become "%2541".
constexpr bool in_encode_set(char32_t c, EncodeSet set) {
    if (c <= 0x1F || c > 0x7E) return true;  // the C0 control percent-encode set
    const auto query = [](char32_t q) { return q == ' ' || q == '"' || q == '#' || q == '<' || q == '>'; };
    const auto path = [&](char32_t p) {
        return query(p) || p == '?' || p == '^' || p == '`' || p == '{' || p == '}';
    };
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return query(c);
        // The single quote is escaped in queries of special schemes only: "?a='b'" becomes
        // "?a=%27b%27" for http but stays as written for a scheme such as foo.
        case EncodeSet::SpecialQuery:
            return query(c) || c == '\'';
        case EncodeSet::Path:
            return path(c);
        case EncodeSet::Userinfo:
            return path(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

// UTF-8 percent-encodes `c` with `set` and appends the result.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
    // A code point outside the set is at most 0x7E, because in_encode_set claims everything above,
    // so the cast to char loses nothing.
    if (!in_encode_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Each byte of the UTF-8 form gets its own escape: U+00E9 gives "%C3%A9", a space gives "%20".
    std::string bytes;
    append_utf8(bytes, c);
    for (const char ch : bytes) {
        const auto byte = static_cast<unsigned char>(ch);
        out.push_back('%');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0F]);
    }
}

// Turns '%' and two hex digits into one byte and copies everything else, so "%zz" or a trailing
// "%4" stays as it is. The result is raw bytes that need not be valid UTF-8, which is why
// parse_host decodes it again afterwards.
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto byte_at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(input[k])); };
        // The bound keeps both digit reads inside the input and still admits an escape at the very
        // end: for "%41" i is 0 and 0 + 2 < 3.
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(byte_at(i + 1)) &&
            is_ascii_hex_digit(byte_at(i + 2))) {
            out.push_back(static_cast<char>(hex_value(byte_at(i + 1)) * 16 + hex_value(byte_at(i + 2))));
            // Skips the two digits, and decoded output is not scanned again: "%2541" gives "%41",
            // not "A".
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

// --- Schemes --------------------------------------------------------------------

struct SpecialScheme {
    std::string_view name;
    int default_port;  // -1: none
};

// The names are lower case because the Scheme state lower-cases its text before the lookup. port()
// compares with the default port to drop a redundant one; the -1 of file equals no parsed port.
constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

// The result points into the static table and so stays valid. Null means that the scheme is not
// special, which is how Parser::special() reads it.
const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& s : kSpecialSchemes)
        if (s.name == scheme) return &s;
    return nullptr;
}

// --- IPv4 -----------------------------------------------------------------------

struct Ipv4Number {
    std::uint64_t value = 0;  // saturates just above 2^32: anything larger fails anyway
    // False by default, so returning {} reports that the text is not a number.
    bool valid = false;
};

// The IPv4 number parser (decimal, 0x-hex, leading-0 octal).
Ipv4Number parse_ipv4_number(std::string_view input) {
    // An empty part is no number, so "1..2" fails. A bare "0x" is different: the prefix is
    // removed, the loop has nothing to read, and the result is a valid 0.
    if (input.empty()) return {};
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        // Only the zero is removed, so "010" is 8, and "08" fails on its second digit. A lone "0"
        // is too short for this branch and is read as decimal.
        input.remove_prefix(1);
        radix = 8;
    }
    // The cap lies above 2^32, the largest limit parse_ipv4 tests, so a saturated value still
    // fails there. Cap * 16 + 15 fits in 64 bits, so a long run of digits cannot wrap round to a
    // small number.
    constexpr std::uint64_t kCap = std::uint64_t{1} << 33;
    std::uint64_t value = 0;
    for (const char ch : input) {
        const auto c = static_cast<char32_t>(static_cast<unsigned char>(ch));
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) digit = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return {};
        value = std::min(value * radix + digit, kCap);
    }
    return {value, true};
}

// Returns one part more than there are dots, so the vector is never empty and callers may use
// back(): "" gives one empty part, "a." gives "a" and "". The parts are views into input, which
// must outlive them.
std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
        return true;
    return parse_ipv4_number(last).valid;
}

// Takes one to four parts, the last of which fills all the bytes the others leave. "127.1" has two
// parts, so the last may be anything below 2^24, and (127 << 24) + 1 is 127.0.0.1.
std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    // Drops one trailing dot, but only if another part remains, so numbers cannot end up empty and
    // back() below is valid.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Failure("IPv4-too-many-parts");
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const Ipv4Number n = parse_ipv4_number(part);
        if (!n.valid) return Failure("IPv4-non-numeric-part");
        numbers.push_back(n.value);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return Failure("IPv4-out-of-range-part");
    // The shift runs from 8 for four parts to 32 for one, hence the 64-bit type: a single number
    // may be as large as 4294967295.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return Failure("IPv4-out-of-range-part");
    std::uint64_t ipv4 = numbers.back();
    // The leading parts are at most 255 and go to the top bytes, while the last stays below its
    // limit. No bits overlap, and the sum fits in 32 bits.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

// --- IPv6 -----------------------------------------------------------------------

std::expected<Ipv6Host, std::string> parse_ipv6(std::u32string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t group_index = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Reading past the end gives kEof, which is no digit, colon or dot, so the lookahead below
    // needs no bounds checks of its own.
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return Failure("IPv6-invalid-compression");
        p += 2;
        // The "::" counts as a group itself, so it stands for at least one zero group:
        // "1:2:3:4:5:6:7::8" fails with too many groups.
        compress = ++group_index;
    }
    while (at(p) != kEof) {
        if (group_index == 8) return Failure("IPv6-too-many-groups");
        // The colon that ends a group is consumed together with that group, so a colon found here
        // is the second one of a "::".
        if (at(p) == ':') {
            if (compress) return Failure("IPv6-multiple-compression");
            ++p;
            compress = ++group_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return Failure("IPv4-in-IPv6-invalid-code-point");
            p -= length;
            // The dotted form fills two groups, so index 6 is the last place where it can begin.
            if (group_index > 6) return Failure("IPv4-in-IPv6-too-many-groups");
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> ipv4_part;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return Failure("IPv4-in-IPv6-invalid-code-point");
                }
                if (!is_ascii_digit(at(p))) return Failure("IPv4-in-IPv6-invalid-code-point");
                while (is_ascii_digit(at(p))) {
                    const unsigned number = at(p) - '0';
                    // The optional tells "no digit yet" from a value of 0. After a 0 no further
                    // digit is accepted, so "0" passes while "00" and "01" fail.
                    if (!ipv4_part) ipv4_part = number;
                    else if (*ipv4_part == 0) return Failure("IPv4-in-IPv6-invalid-code-point");
                    else ipv4_part = *ipv4_part * 10 + number;
                    if (*ipv4_part > 255) return Failure("IPv4-in-IPv6-out-of-range-part");
                    ++p;
                }
                // Two numbers share one group: 1 and then 2 give 1 * 0x100 + 2 = 0x0102. That is
                // why group_index moves on after the second and the fourth number only.
                address[group_index] = static_cast<std::uint16_t>(address[group_index] * 0x100 + *ipv4_part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++group_index;
            }
            // The inner loop reads to the end of the input, so a dotted part is accepted only in
            // last place and the outer loop has nothing left to do.
            if (numbers_seen != 4) return Failure("IPv4-in-IPv6-too-few-parts");
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon must be followed by something: "1:" fails here, while "1::" goes on
            // and the next turn takes its second colon as the compression.
            if (at(p) == kEof) return Failure("IPv6-invalid-code-point");
        } else if (at(p) != kEof) {
            return Failure("IPv6-invalid-code-point");
        }
        address[group_index] = static_cast<std::uint16_t>(value);
        ++group_index;
    }
    // Moves the groups read after the "::" to the end, last one first, and the zeros they are
    // swapped with fill the gap. Without a "::" all eight groups must have been written out.
    if (compress) {
        std::size_t swaps = group_index - *compress;
        group_index = 7;
        while (group_index != 0 && swaps > 0) {
            std::swap(address[group_index], address[*compress + swaps - 1]);
            --group_index;
            --swaps;
        }
    } else if (group_index != 8) {
        return Failure("IPv6-too-few-groups");
    }
    return Ipv6Host{address};
}

// --- Domains ----------------------------------------------------------------------

// RFC 3492 decoding of the part of a label after "xn--" (ASCII input).
std::optional<std::u32string> punycode_decode(std::string_view input) {
    constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
    constexpr std::uint32_t kMax = 0x7FFFFFFF;
    // Computes the bias, and with it the digit thresholds, for the next number from the size of
    // the last step. The first step is divided by 700 instead of 2, as it includes the jump from
    // ASCII to the script of the label.
    const auto adapt = [](std::uint32_t delta, std::uint32_t num_points, bool first) {
        delta = first ? delta / kDamp : delta / 2;
        delta += delta / num_points;
        std::uint32_t k = 0;
        while (delta > ((kBase - kTmin) * kTmax) / 2) {
            delta /= kBase - kTmin;
            k += kBase;
        }
        return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
    };
    std::u32string output;
    // What stands before the last hyphen is literal ASCII; the rest encodes the insertions. For
    // "bcher-kva" the output starts as "bcher" and "kva" is left to decode.
    const std::size_t delimiter = input.rfind('-');
    std::size_t in = 0;
    if (delimiter != std::string_view::npos) {
        for (std::size_t i = 0; i < delimiter; ++i) output.push_back(static_cast<unsigned char>(input[i]));
        in = delimiter + 1;
    }
    std::uint32_t n = 0x80, i = 0, bias = 72;
    while (in < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        // Reads one number of variable length, lowest digit first; a digit below its threshold t
        // ends it. In "kva" the digits are 10, 21 and 0 and the thresholds 1, 1 and 26, so i
        // becomes 10 + 21 * 35 + 0 * 1225 = 745.
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= input.size()) return std::nullopt;
            const char c = input[in++];
            std::uint32_t digit = kBase;
            if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0') + 26;
            else if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
            else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint32_t>(c - 'A');
            if (digit >= kBase) return std::nullopt;
            // This test and the one on w below come before the multiplications they guard, so the
            // 32-bit values cannot wrap on a long label.
            if (digit > (kMax - i) / w) return std::nullopt;
            i += digit * w;
            const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
            if (digit < t) break;
            if (w > kMax / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        const auto count = static_cast<std::uint32_t>(output.size() + 1);
        bias = adapt(i - old_i, count, old_i == 0);
        // i counts through all insert positions of all code points from n on, so the quotient
        // moves n forward and the remainder is the position. With 745 and six positions, 745 / 6 =
        // 124 makes n 0x80 + 124 = U+00FC, and the remainder 1 puts it after the "b" of "bcher".
        if (i / count > kMax - n) return std::nullopt;
        n += i / count;
        i %= count;
        // Surrogates and values above 0x10FFFF are not characters, so a label that encodes one is
        // refused.
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        output.insert(output.begin() + i, n);
        // Steps past the character just inserted, so that the next number counts from the position
        // behind it.
        ++i;
    }
    return output;
}

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// Opens the ICU object on first use and shares it afterwards; C++ runs the initialization of a
// local static once, even if several threads arrive together. A failed open is kept as null, so
// later calls report failure without trying again.
const UIDNA* uts46() {
    static const std::unique_ptr<UIDNA, IdnaCloser> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &status);
        if (U_FAILURE(status)) {
            if (idna != nullptr) uidna_close(idna);
            idna = nullptr;
        }
        return std::unique_ptr<UIDNA, IdnaCloser>(idna);
    }();
    return instance.get();
}

// UTS 46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off,
// CheckBidi and CheckJoiners on, nontransitional processing.
std::expected<std::string, std::string> uts46_to_ascii(std::u32string_view domain) {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return Failure("domain-to-ASCII");
    std::u16string source;
    source.reserve(domain.size());
    for (char32_t c : domain) {
        if (c == 0x1E9E) {
            // UTS 46 maps capital sharp s to U+00DF since Unicode 15.1; ICU
            // releases before that (Debian 12 has ICU 72) still map it to "ss".
            source.push_back(u'\u00DF');
        } else if (c >= 0x10000) {
            // ICU takes UTF-16, so a code point above 0xFFFF becomes a surrogate pair: U+1F600
            // gives 0xD83D and 0xDE00.
            source.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            source.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            source.push_back(static_cast<char16_t>(c));
        }
    }
    // ICU counts in int32_t. The cap keeps both the source length and the size * 2 + 64 of the
    // buffer below within that type.
    if (source.size() > 0x0FFFFFFF) return Failure("domain-to-ASCII");
    std::u16string dest(source.size() * 2 + 64, u'\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uidna_nameToASCII(idna, source.data(), static_cast<int32_t>(source.size()), dest.data(),
                                       static_cast<int32_t>(dest.size()), &info, &status);
    // On overflow ICU returns the length it needs, so a single retry with that size is enough.
    // status has to be reset first, because ICU functions do nothing when it already holds a
    // failure.
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
        dest.assign(static_cast<std::size_t>(length), u'\0');
        info = UIDNA_INFO_INITIALIZER;
        status = U_ZERO_ERROR;
        length = uidna_nameToASCII(idna, source.data(), static_cast<int32_t>(source.size()), dest.data(),
                                   static_cast<int32_t>(dest.size()), &info, &status);
    }
    if (U_FAILURE(status) || length < 0 || static_cast<std::size_t>(length) > dest.size())
        return Failure("domain-to-ASCII");
    // CheckHyphens=false and VerifyDnsLength=false: these are not errors.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports faults of the name itself in info.errors and leaves status at success, so
    // testing status alone would let bad names through.
    if ((info.errors & ~kIgnored) != 0) return Failure("domain-to-ASCII");
    std::string result;
    result.reserve(static_cast<std::size_t>(length));
    for (int32_t i = 0; i < length; ++i) {
        if (dest[static_cast<std::size_t>(i)] >= 0x80) return Failure("domain-to-ASCII");
        result.push_back(static_cast<char>(dest[static_cast<std::size_t>(i)]));
    }
    // Rules of current UTS 46 that ICU 72 does not apply to "xn--" labels: the
    // decoded label must not be empty or all ASCII, and with CheckHyphens off
    // it must not itself start with "xn--".
    for (const auto label : split_on_dots(result)) {
        if (!label.starts_with("xn--")) continue;
        // substr(4) removes the "xn--". A bare "xn--" decodes to nothing and "xn--abc-" to plain
        // "abc"; both are refused, since such labels would give one name a second spelling.
        const auto decoded = punycode_decode(label.substr(4));
        if (!decoded || decoded->empty() ||
            std::all_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 0x80; }) ||
            decoded->starts_with(U"xn--"))
            return Failure("domain-to-ASCII");
    }
    return result;
}

// The Standard's domain to ASCII with beStrict false.
std::expected<std::string, std::string> domain_to_ascii(std::u32string_view domain) {
    // Plain ASCII domains take a short way without ICU: result is then the lower-cased copy. If a
    // code point is not ASCII, or a label starts with "xn--", the whole original domain goes to
    // ICU and the copy made so far is replaced.
    std::string result;
    bool needs_uts46 = false;
    for (char32_t c : domain) {
        if (c >= 0x80) {
            needs_uts46 = true;
            break;
        }
        result.push_back(static_cast<char>(ascii_lower(c)));
    }
    if (!needs_uts46) {
        // An ASCII domain without "xn--" labels: UTS 46 only lower-cases it.
        for (const auto label : split_on_dots(result))
            if (label.starts_with("xn--")) needs_uts46 = true;
    }
    if (needs_uts46) {
        auto converted = uts46_to_ascii(domain);
        if (!converted) return converted;
        result = std::move(*converted);
    }
    // Mapping can delete characters, so a domain that was not empty may be empty now, for example
    // one that consists of a soft hyphen (U+00AD).
    if (result.empty()) return Failure("domain-to-ASCII");
    // This has to come after decoding and mapping, as both can produce delimiters: "a%2Fb" has
    // become "a/b" by now and fails here.
    for (const char c : result)
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return Failure("domain-invalid-code-point");
    return result;
}

// --- Hosts ------------------------------------------------------------------------

std::expected<UrlHost, std::string> parse_opaque_host(std::u32string_view input) {
    std::string out;
    for (char32_t c : input) {
        if (is_forbidden_host_code_point(c)) return Failure("host-invalid-code-point");
        append_percent_encoded(out, c, EncodeSet::C0Control);
    }
    return OpaqueHost{std::move(out)};
}

// The host parser.
std::expected<UrlHost, std::string> parse_host(std::u32string_view input, bool is_opaque) {
    // Brackets are looked at before is_opaque, so IPv6 is parsed alike for all schemes. A lone "["
    // also ends in '[' and fails as unclosed.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return Failure("IPv6-unclosed");
        auto ipv6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!ipv6) return std::unexpected(std::move(ipv6.error()));
        return *ipv6;
    }
    if (is_opaque) return parse_opaque_host(input);
    // Percent-decoding works on bytes, hence the way through UTF-8 and back: "ex%61mple.com"
    // becomes "example.com", and "%C3%BC" becomes the single code point U+00FC.
    const std::u32string domain = decode_utf8(percent_decode(to_utf8(input)));
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) return std::unexpected(std::move(ascii_domain.error()));
    if (ends_in_a_number(*ascii_domain)) {
        auto ipv4 = parse_ipv4(*ascii_domain);
        if (!ipv4) return std::unexpected(std::move(ipv4.error()));
        return Ipv4Host{*ipv4};
    }
    return DomainHost{std::move(*ascii_domain)};
}

// --- The state machine --------------------------------------------------------------

bool is_windows_drive_letter(std::u32string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
// shorten_path can ask for the colon alone, because path() has already rewritten "C|" to "C:" when
// it stores the first segment of a file URL.
bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(static_cast<unsigned char>(x)) == ascii_lower(static_cast<unsigned char>(y));
           });
}

// Segments are tested in their encoded form, where escapes from the input are unchanged, so the
// escaped dot has to be matched as text, in either letter case.
bool is_single_dot_segment(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
           equals_ignoring_ascii_case(s, "%2e%2e");
}

// Scheme picks the branch: File for file, SpecialAuthoritySlashes for the other special schemes,
// PathOrAuthority or OpaquePath for the rest. An authority passes through Authority, Host and,
// after a colon, Port on its way to PathStart. Query and Fragment can follow any kind of path.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialAuthoritySlashes,
    PathOrAuthority,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Runs the state machine over preprocessed text. run() hands one code point at a time to step(),
// which updates state_, the buffers and url_. Since run() adds one to pointer_ after a step, a
// handler that wants the next state to see the same code point again first subtracts one. An
// object is good for one run: its flags and buffers are not reset, and url_ is moved out at the
// end.
class Parser {
public:
    explicit Parser(std::u32string input) : input_(std::move(input)), size_(static_cast<std::ptrdiff_t>(input_.size())) {}

    std::expected<Url, std::string> run() {
        while (true) {
            const char32_t c = at(pointer_);
            if (auto failed = step(c)) return Failure(std::move(*failed));
            // Tested after the step, so the current state also sees kEof and can store what it has
            // collected. If a handler moves pointer_ back at kEof, the loop goes on and the next
            // state gets its turn with kEof.
            if (pointer_ >= size_) break;
            ++pointer_;
        }
        return std::move(url_);
    }

private:
    char32_t at(std::ptrdiff_t i) const { return i >= 0 && i < size_ ? input_[static_cast<std::size_t>(i)] : kEof; }
    // The code points after the current one start with `text`.
    bool remaining_starts_with(std::u32string_view text) const {
        for (std::size_t k = 0; k < text.size(); ++k)
            if (at(pointer_ + 1 + static_cast<std::ptrdiff_t>(k)) != text[k]) return false;
        return true;
    }
    bool special() const { return special_ != nullptr; }
    bool is_host_end(char32_t c) const {
        return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
    }

    // Runs one step of the state machine; returns a validation error name on failure.
    std::optional<std::string> step(char32_t c) {
        switch (state_) {
            case State::SchemeStart:
                if (is_ascii_alpha(c)) {
                    buffer_.push_back(ascii_lower(c));
                    state_ = State::Scheme;
                } else {
                    state_ = State::NoScheme;
                    --pointer_;
                }
                return std::nullopt;

            case State::Scheme:
                if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                    buffer_.push_back(ascii_lower(c));
                } else if (c == ':') {
                    url_.scheme = to_utf8(buffer_);
                    buffer_.clear();
                    // Has to be set before a later state runs: special() decides how backslashes
                    // are read, which host parser is used and which query characters are escaped.
                    special_ = find_special(url_.scheme);
                    if (url_.scheme == "file") {
                        state_ = State::File;
                    } else if (special()) {
                        state_ = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with(U"/")) {
                        state_ = State::PathOrAuthority;
                        ++pointer_;
                    } else {
                        // No slash follows the colon, as in "mailto:a@b". The rest is kept as one
                        // text, without segments and without resolving dots.
                        url_.opaque_path = true;
                        state_ = State::OpaquePath;
                    }
                } else {
                    buffer_.clear();
                    state_ = State::NoScheme;
                    pointer_ = -1;  // start over from the first code point
                }
                return std::nullopt;

            case State::NoScheme:
                // Without a base URL there is nothing to resolve against.
                return "missing-scheme-non-relative-URL";

            case State::SpecialAuthoritySlashes:
                state_ = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts_with(U"/")) ++pointer_;
                else --pointer_;
                return std::nullopt;

            case State::PathOrAuthority:
                if (c == '/') {
                    state_ = State::Authority;
                } else {
                    state_ = State::Path;
                    --pointer_;
                }
                return std::nullopt;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state_ = State::Authority;
                    --pointer_;
                }
                return std::nullopt;

            case State::Authority:
                return authority(c);

            case State::Host:
                return host(c);

            case State::Port:
                return port(c);

            case State::File:
                url_.scheme = "file";
                // A file URL starts out with the empty domain as its host; FileHost replaces it if
                // a name follows the two slashes.
                url_.host = DomainHost{};
                if (c == '/' || c == '\\') {
                    state_ = State::FileSlash;
                } else {
                    state_ = State::Path;
                    --pointer_;
                }
                return std::nullopt;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state_ = State::FileHost;
                } else {
                    state_ = State::Path;
                    --pointer_;
                }
                return std::nullopt;

            case State::FileHost:
                return file_host(c);

            case State::PathStart:
                if (special()) {
                    state_ = State::Path;
                    if (c != '/' && c != '\\') --pointer_;
                } else if (c == '?') {
                    // Creates an empty query, which is not the same as none: href() writes the "?"
                    // even if no text follows.
                    url_.query.emplace();
                    state_ = State::Query;
                } else if (c == '#') {
                    url_.fragment.emplace();
                    state_ = State::Fragment;
                } else if (c != kEof) {
                    state_ = State::Path;
                    if (c != '/') --pointer_;
                }
                return std::nullopt;

            case State::Path:
                path(c);
                return std::nullopt;

            case State::OpaquePath:
                if (c == '?') {
                    url_.query.emplace();
                    state_ = State::Query;
                } else if (c == '#') {
                    url_.fragment.emplace();
                    state_ = State::Fragment;
                } else if (c == ' ') {
                    // Only the space directly before '?' or '#' is escaped, so the path of "foo:b
                    // ?q" is kept as "b %20". Spaces at the very end of the input were already cut
                    // off by preprocess.
                    const char32_t next = at(pointer_ + 1);
                    url_.opaque_path_text += (next == '?' || next == '#') ? "%20" : " ";
                } else if (c != kEof) {
                    append_percent_encoded(url_.opaque_path_text, c, EncodeSet::C0Control);
                }
                return std::nullopt;

            case State::Query:
                if (c == '#') {
                    url_.fragment.emplace();
                    state_ = State::Fragment;
                } else if (c != kEof) {
                    append_percent_encoded(*url_.query, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                return std::nullopt;

            case State::Fragment:
                if (c != kEof) append_percent_encoded(*url_.fragment, c, EncodeSet::Fragment);
                return std::nullopt;
        }
        return std::nullopt;
    }

    // Collects text up to '@' or the end of the authority. At '@' the text turns out to be
    // credentials and is split into username and password. At the end, what follows the last '@'
    // is host and port, and pointer_ goes back so that Host reads it again.
    std::optional<std::string> authority(char32_t c) {
        if (c == '@') {
            if (at_sign_seen_) buffer_.insert(0, U"%40");
            at_sign_seen_ = true;
            for (char32_t code_point : buffer_) {
                // Only the first colon separates the two. The flag is a member and outlives this
                // call, so later colons end up in the password as "%3A".
                if (code_point == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                append_percent_encoded(password_token_seen_ ? url_.password : url_.username, code_point,
                                       EncodeSet::Userinfo);
            }
            buffer_.clear();
        } else if (is_host_end(c)) {
            if (at_sign_seen_ && buffer_.empty()) return "host-missing";
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::Host;
        } else {
            buffer_.push_back(c);
        }
        return std::nullopt;
    }

    // Collects the host up to a colon or the end of the authority, then lets parse_host classify
    // it. Colons between brackets belong to an IPv6 address, and inside_brackets_ keeps them from
    // starting a port.
    std::optional<std::string> host(char32_t c) {
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) return "host-missing";
            auto parsed = parse_host(buffer_, !special());
            if (!parsed) return std::move(parsed.error());
            url_.host = std::move(*parsed);
            buffer_.clear();
            state_ = State::Port;
        } else if (is_host_end(c)) {
            --pointer_;
            if (special() && buffer_.empty()) return "host-missing";
            auto parsed = parse_host(buffer_, !special());
            if (!parsed) return std::move(parsed.error());
            url_.host = std::move(*parsed);
            buffer_.clear();
            state_ = State::PathStart;
        } else {
            if (c == '[') inside_brackets_ = true;
            if (c == ']') inside_brackets_ = false;
            buffer_.push_back(c);
        }
        return std::nullopt;
    }

    std::optional<std::string> port(char32_t c) {
        if (is_ascii_digit(c)) {
            // Leading zeros do not count; more than 65535 fails once the port ends.
            port_value_ = std::min<std::uint32_t>(port_value_ * 10 + (c - '0'), 0x10000);
            port_digits_ = true;
        } else if (is_host_end(c)) {
            if (port_digits_) {
                if (port_value_ > 0xFFFF) return "port-out-of-range";
                if (special() && special_->default_port == static_cast<int>(port_value_)) url_.port.reset();
                else url_.port = static_cast<std::uint16_t>(port_value_);
            }
            state_ = State::PathStart;
            --pointer_;
        } else {
            return "port-invalid";
        }
        return std::nullopt;
    }

    std::optional<std::string> file_host(char32_t c) {
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --pointer_;
            if (is_windows_drive_letter(buffer_)) {
                // The drive letter quirk: the buffer becomes the first path segment.
                segment_ = to_utf8(buffer_);
                buffer_.clear();
                state_ = State::Path;
            } else if (buffer_.empty()) {
                url_.host = DomainHost{};
                state_ = State::PathStart;
            } else {
                // file is a special scheme, so the host is parsed as a domain. The comparison
                // below uses the lower-cased result, so "LOCALHOST" also turns into the empty
                // host.
                auto parsed = parse_host(buffer_, false);
                if (!parsed) return std::move(parsed.error());
                if (const auto* domain = std::get_if<DomainHost>(&*parsed); domain && domain->ascii == "localhost")
                    *parsed = DomainHost{};
                url_.host = std::move(*parsed);
                buffer_.clear();
                state_ = State::PathStart;
            }
        } else {
            buffer_.push_back(c);
        }
        return std::nullopt;
    }

    void shorten_path() {
        auto& path = url_.path;
        if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    // Collects a segment and stores it at a slash, '?', '#' or the end. Dot segments store nothing
    // if a slash follows. In last place they leave an empty segment, which keeps the trailing
    // slash: "/a/b/.." ends as "a" and "", that is "/a/".
    void path(char32_t c) {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
            if (is_double_dot_segment(segment_)) {
                shorten_path();
                if (!slash) url_.path.emplace_back();
            } else if (is_single_dot_segment(segment_)) {
                if (!slash) url_.path.emplace_back();
            } else {
                // Only the first segment of a file URL can be a drive, so "C|" is rewritten there
                // and left alone further down the path.
                if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(segment_))
                    segment_[1] = ':';
                url_.path.push_back(segment_);
            }
            segment_.clear();
            if (c == '?') {
                url_.query.emplace();
                state_ = State::Query;
            } else if (c == '#') {
                url_.fragment.emplace();
                state_ = State::Fragment;
            }
        } else {
            append_percent_encoded(segment_, c, EncodeSet::Path);
        }
    }

    std::u32string input_;
    std::ptrdiff_t size_;
    // Signed, because a step back from the first code point makes it -1 until run() adds one.
    std::ptrdiff_t pointer_ = 0;
    State state_ = State::SchemeStart;
    Url url_;
    // Null until the Scheme state finds a special scheme; points into kSpecialSchemes and is not
    // owned.
    const SpecialScheme* special_ = nullptr;
    std::u32string buffer_;  // scheme, authority, host and file host text
    std::string segment_;    // the path segment being built, percent-encoded
    std::uint32_t port_value_ = 0;
    bool port_digits_ = false;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

std::u32string preprocess(std::string_view input) {
    std::u32string text = decode_utf8(input);
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_c0_control_or_space(text[begin])) ++begin;
    while (end > begin && is_c0_control_or_space(text[end - 1])) --end;
    std::u32string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (!is_ascii_tab_or_newline(text[i])) out.push_back(text[i]);
    return out;
}

}  // namespace

// Cleans up the input and runs one Parser over it. The error is a short name of the failure, such
// as "port-invalid".
std::expected<Url, std::string> parse_url(std::string_view input) {
    try {
        return Parser(preprocess(input)).run();
    } catch (const std::exception&) {  // allocation failure on absurd input
        return Failure("out-of-memory");
    }
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out.push_back('.');
    }
    return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& groups) {
    // The first longest run of two or more zero groups is compressed.
    std::optional<std::size_t> compress;
    // Starting at 1 and comparing with > leaves a single zero group alone and lets the first of
    // equally long runs win: 1,0,0,2,3,0,0,4 gives "1::2:3:0:0:4".
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_length) {
            best_length = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && groups[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // A group before the run has already written its own colon, so one more completes the
            // "::". Only a run at index 0 has to write both.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (groups[i] >> shift) & 0xF;
            // Skips leading zeros, but writes the last digit even if it is zero: 0x00A0 gives "a0"
            // and 0 gives "0".
            if (digit == 0 && leading && shift != 0) continue;
            leading = false;
            out.push_back(kHex[digit]);
        }
        if (i != 7) out.push_back(':');
    }
    return out;
}

std::string Url::host_string() const {
    struct Visitor {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(const DomainHost& h) const { return h.ascii; }
        std::string operator()(const OpaqueHost& h) const { return h.text; }
        std::string operator()(const Ipv4Host& h) const { return serialize_ipv4(h.address); }
        std::string operator()(const Ipv6Host& h) const {
            // A binding with one name compiles only as long as Ipv6Host has exactly one member,
            // the group array.
            const auto& [groups] = h;
            return "[" + serialize_ipv6(groups) + "]";
        }
    };
    return std::visit(Visitor{}, host);
}

// Each segment brings its own slash, so an empty path gives "" and a single empty segment gives
// "/".
std::string Url::pathname() const {
    if (opaque_path) return opaque_path_text;
    std::string out;
    for (const auto& segment : path) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

// Joins the stored parts, which were encoded during parsing, and escapes nothing again.
std::string Url::href() const {
    std::string out = scheme + ":";
    if (has_host()) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out.push_back('@');
        }
        out += host_string();
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace velko
