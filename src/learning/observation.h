// The observation of corrections: the `correct` action's input and result are
// compared word by word, and the short passages the model changed are merged
// into the notebook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "learning/notebook.h"

namespace velko {

inline constexpr std::size_t MAX_DIFF_TOKENS = 600;     // a text with more tokens is not compared
inline constexpr std::size_t MAX_PASSAGE_TOKENS = 6;    // tokens per side of a retained passage
inline constexpr std::size_t MAX_PASSAGE_CHARS = 80;    // scalar values per side of a retained passage
inline constexpr std::size_t MAX_PAIRS_PER_TEXT = 24;   // retained passages per observation

// One token: a run of word characters, or one other non-space character.
struct Token {
    std::string_view slice;  // points into the tokenized text
    std::size_t start = 0;   // byte offsets of the slice in the text
    std::size_t end = 0;
};

// One retained changed passage.
struct CorrectionPair {
    std::string before;  // from the captured selection
    std::string after;   // from the corrected text

    bool operator==(const CorrectionPair&) const = default;
};

// What the comparison of two texts gave.
struct Comparison {
    bool skipped = false;  // a text had more than MAX_DIFF_TOKENS tokens
    std::vector<CorrectionPair> pairs;  // in the order of the walk, repeats included

    bool operator==(const Comparison&) const = default;
};

// Alphabetic (the Unicode property) or a number (Nd, Nl, No).
bool is_alphanumeric(char32_t scalar);

// The tokens of `text`: a maximal run of alphanumeric characters, U+0027 and
// U+2019 is one token; White_Space separates tokens; every other character is
// a token by itself.
std::vector<Token> tokenize_words(std::string_view text);

// The slice of `text` from the start of tokens[first] to the end of
// tokens[end - 1] (white space between tokens included); empty when
// first == end.
std::string join_tokens(std::string_view text, std::span<const Token> tokens, std::size_t first, std::size_t end);

// Compares the two texts token by token (longest common subsequence, tokens
// equal byte for byte) and keeps the changed passages within the limits above.
// Holds no lock and touches no shared state.
Comparison compare_texts(std::string_view source, std::string_view result);

// Counts one observation in `book` and merges its pairs, all stamped `now`.
void record_comparison(Book& book, const Comparison& comparison, std::uint64_t now);

}  // namespace velko
