/*
 * Finds what a correction changed and merges it into the notebook. Both texts are cut into tokens,
 * compare_texts walks a table of common subsequence lengths to collect the short passages that
 * differ, and record_comparison counts them as new or seen-again entries.
 * Notebook::observe_correction ties these steps together: it compares before taking the lock, then
 * checks, merges and saves under it. Token slices point into the compared texts, which must
 * therefore outlive them.
 */
#include "learning/observation.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "common/unicode.h"
#include "desktop/clock.h"
#include "common/utf8.h"
#include "learning/learning_notebook.h"

namespace velko {

bool is_alphanumeric(char32_t scalar) {
    const auto c = static_cast<UChar32>(scalar);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(c)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER: return true;
        default: return false;
    }
}

namespace {

enum class CharClass { word, space, other };

CharClass classify(char32_t c) {
    // ASCII is settled here without asking ICU. The apostrophe counts as a word character, so
    // "l'eau" is one token.
    if (c < 0x80) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'')
            return CharClass::word;
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return CharClass::space;
        return CharClass::other;
    }
    if (c == U'\u2019' || is_alphanumeric(c)) return CharClass::word;
    if (is_white_space(c)) return CharClass::space;
    return CharClass::other;
}

// Tokenizes until `limit` + 1 tokens are found: enough to tell whether a text
// is short enough to compare without going through all of a long one.
std::vector<Token> tokenize(std::string_view text, std::size_t limit) {
    std::vector<Token> tokens;
    std::size_t run_start = 0;
    bool in_run = false;
    // Closes the open run, if there is one, at byte offset `at`; without an open run it does
    // nothing.
    const auto end_run = [&](std::size_t at) {
        if (in_run) tokens.push_back(Token{text.substr(run_start, at - run_start), run_start, at});
        in_run = false;
    };
    // One pass can add two tokens, a finished run and the character that ended it, so the list may
    // reach `limit` + 2 and is trimmed after the loop.
    for (std::size_t pos = 0; pos < text.size() && tokens.size() <= limit;) {
        const std::size_t start = pos;
        const CharClass kind = classify(next_scalar(text, pos));
        if (kind == CharClass::word) {
            if (!in_run) run_start = start;
            in_run = true;
            continue;
        }
        end_run(start);
        if (kind == CharClass::other) tokens.push_back(Token{text.substr(start, pos - start), start, pos});
    }
    end_run(text.size());
    if (tokens.size() > limit + 1) tokens.resize(limit + 1);
    return tokens;
}

std::uint32_t saturating_increment(std::uint32_t n) {
    return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

}  // namespace

std::vector<Token> tokenize_words(std::string_view text) {
    // One below the maximum, because tokenize computes `limit` + 1: with the maximum itself that
    // sum would wrap to 0 and the trim would drop every token.
    return tokenize(text, std::numeric_limits<std::size_t>::max() - 1);
}

std::string join_tokens(std::string_view text, std::span<const Token> tokens, std::size_t first, std::size_t end) {
    // Also keeps tokens[end - 1] from being reached when `end` is 0.
    if (first >= end) return {};
    const std::size_t from = tokens[first].start;
    return std::string(text.substr(from, tokens[end - 1].end - from));
}

Comparison compare_texts(std::string_view source, std::string_view result) {
    Comparison comparison;
    const std::vector<Token> a_tokens = tokenize(source, MAX_DIFF_TOKENS);
    const std::vector<Token> b_tokens = tokenize(result, MAX_DIFF_TOKENS);
    if (a_tokens.size() > MAX_DIFF_TOKENS || b_tokens.size() > MAX_DIFF_TOKENS) {
        comparison.skipped = true;
        return comparison;
    }

    // Tokens as small numbers, equal exactly when their bytes are equal.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    // The map is shared by both texts, so a number means the same token in each. A new token gets
    // the current map size: "le chat le" becomes 0, 1, 0.
    ids.reserve(a_tokens.size() + b_tokens.size());
    const auto intern = [&ids](const std::vector<Token>& tokens) {
        std::vector<std::uint32_t> out;
        out.reserve(tokens.size());
        for (const Token& t : tokens)
            out.push_back(ids.try_emplace(t.slice, static_cast<std::uint32_t>(ids.size())).first->second);
        return out;
    };
    const std::vector<std::uint32_t> a = intern(a_tokens);
    const std::vector<std::uint32_t> b = intern(b_tokens);
    const std::size_t n = a.size();
    const std::size_t m = b.size();

    // table[i][j]: length of the longest common subsequence of a[i..] and
    // b[j..]. At most 601 x 601 cells; no value exceeds 600.
    const std::size_t width = m + 1;
    // The extra last row and column stay 0: nothing is in common with an empty remainder.
    std::vector<std::uint16_t> table((n + 1) * width, 0);
    const auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return table[i * width + j]; };
    // Filled from the end backwards, since each cell reads its neighbours at i + 1 and j + 1.
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            at(i, j) = a[i] == b[j] ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1)
                                    : std::max(at(i + 1, j), at(i, j + 1));
        }
    }

    std::size_t i = 0;
    std::size_t j = 0;
    const auto matched = [&] { return i < n && j < m && a[i] == b[j]; };
    // Each round skips equal tokens, then gathers one changed passage up to the next match. For
    // "je mange une" against "je mangé une", "je" is skipped, the tie advances i past "mange",
    // then j advances past "mangé", and "une" matches: the pair is "mange", "mangé".
    while (comparison.pairs.size() < MAX_PAIRS_PER_TEXT) {
        while (matched()) {
            ++i;
            ++j;
        }
        if (i == n && j == m) break;
        const std::size_t i0 = i;
        const std::size_t j0 = j;
        // Here the tokens differ or one side has ended, so at least one index advances and the
        // outer loop makes progress.
        do {
            if (i == n) {
                ++j;
            } else if (j == m) {
                ++i;
            } else if (at(i + 1, j) >= at(i, j + 1)) {
                ++i;  // on a tie the selection's token goes first
            } else {
                ++j;
            }
        } while (!matched() && !(i == n && j == m));

        // An overlong passage is dropped whole and does not use up a place among the pairs; i and
        // j already stand behind it, so the walk goes on from there.
        if (i - i0 > MAX_PASSAGE_TOKENS || j - j0 > MAX_PASSAGE_TOKENS) continue;
        // For a pure insertion i equals i0 and `before` is empty; for a pure removal `after` is.
        CorrectionPair pair{join_tokens(source, a_tokens, i0, i), join_tokens(result, b_tokens, j0, j)};
        if (count_scalars(pair.before) > MAX_PASSAGE_CHARS || count_scalars(pair.after) > MAX_PASSAGE_CHARS)
            continue;
        comparison.pairs.push_back(std::move(pair));
    }
    return comparison;
}

void record_comparison(Book& book, const Comparison& comparison, std::uint64_t now) {
    book.corrections = saturating_increment(book.corrections);
    // A skipped text counts in both `corrections` and `skipped`, and leaves the entries alone.
    if (comparison.skipped) {
        book.skipped = saturating_increment(book.skipped);
        return;
    }
    const auto& pairs = comparison.pairs;
    for (auto pair = pairs.begin(); pair != pairs.end(); ++pair) {
        if (std::find(pairs.begin(), pair, *pair) != pair) continue;  // counted once per observation

        auto same = std::find_if(book.entries.begin(), book.entries.end(), [&](const Entry& e) {
            return e.before == pair->before && e.after == pair->after;
        });
        if (same != book.entries.end()) {
            same->count = saturating_increment(same->count);
            same->last_seen = now;
            // Making the same mistake again takes the card out of the learned ones.
            same->mastered = false;
            continue;
        }
        // Room is made before the append: read_book refuses a file with more than MAX_ENTRIES
        // entries. The entry seen longest ago goes, mastered or not, and among equal times the one
        // created first.
        while (book.entries.size() >= MAX_ENTRIES) {
            // min_element returns the first of several equal ones.
            book.entries.erase(std::min_element(
                book.entries.begin(), book.entries.end(),
                [](const Entry& x, const Entry& y) { return x.last_seen < y.last_seen; }));
        }
        book.entries.push_back(Entry{book.next_id, pair->before, pair->after, 1, now, false});
        // Saturates rather than wrapping to 0 (only a hand-edited file gets here).
        if (book.next_id != std::numeric_limits<std::uint64_t>::max()) ++book.next_id;
    }
}

void Notebook::observe_correction(desktop::Clock& clock, std::string source, std::string result,
                                  std::uint64_t generation) {
    // Stored passages must be what the file holds: the writer turns ill-formed
    // UTF-8 into U+FFFD, so the texts are repaired the same way first.
    if (!is_valid_utf8(source)) source = to_valid_utf8(source);
    if (!is_valid_utf8(result)) result = to_valid_utf8(result);
    // Done before locking, so the costly part does not hold up the notebook's commands.
    const Comparison comparison = compare_texts(source, result);

    auto notebook = state_.lock();
    // Checked under the lock that set_enabled and reset hold while they move the generation, so
    // neither can slip in between this check and the save.
    if (notebook->load_failed || !notebook->book.enabled || generation_.load() != generation) return;
    // Unlike commit, this changes the live book directly: after a failed save the merge stays in
    // memory, and the next successful save of the book writes it.
    record_comparison(notebook->book, comparison, clock.unix_seconds());
    auto saved = save_book(path_, notebook->book);
    if (saved) {
        notebook->error.reset();
    } else {
        notebook->error = std::move(saved.error());
    }
}

}  // namespace velko
