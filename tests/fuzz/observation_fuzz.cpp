// The comparison of a captured text with the model's corrected text (both
// from outside), and the merge of what it found into a notebook.
#include <string>

#include "common/unicode.h"
#include "fuzz_support.h"
#include "learning/notebook.h"
#include "learning/observation.h"

using namespace velko;
using velko::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // "<source>\0<result>": the source is captured, the result is the model's.
    fuzz::Input input(fuzz::as_text(data, size));
    // observe_correction repairs ill-formed UTF-8 before it compares (the
    // notebook file can only hold valid text); the tokenizer gets the raw bytes.
    const std::string_view raw_source = input.until('\0');
    const std::string source = to_valid_utf8(raw_source);
    const std::string result = to_valid_utf8(input.rest());

    const auto tokens = tokenize_words(raw_source);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        require(tokens[i].start < tokens[i].end && tokens[i].end <= raw_source.size(), "a token outside its text");
        require(raw_source.substr(tokens[i].start, tokens[i].end - tokens[i].start) == tokens[i].slice,
                "a token's slice and offsets disagree");
        if (i > 0) require(tokens[i - 1].end <= tokens[i].start, "tokens overlap");
    }
    if (!tokens.empty()) (void)join_tokens(raw_source, tokens, 0, tokens.size());

    const Comparison comparison = compare_texts(source, result);
    require(comparison.pairs.size() <= MAX_PAIRS_PER_TEXT, "too many pairs kept");
    if (comparison.skipped) require(comparison.pairs.empty(), "a skipped comparison kept pairs");
    if (source == result) require(comparison.pairs.empty(), "identical texts gave pairs");
    for (const auto& pair : comparison.pairs) {
        require(pair.before != pair.after, "a pair that changes nothing");
        require(tokenize_words(pair.before).size() <= MAX_PASSAGE_TOKENS &&
                    tokenize_words(pair.after).size() <= MAX_PASSAGE_TOKENS,
                "a passage longer than its limit");
    }

    // Merged twice into a notebook, it stays within its limits and its file
    // form reads back.
    Book book = new_book(true);
    record_comparison(book, comparison, 1'700'000'000);
    record_comparison(book, comparison, 1'700'000'100);
    require(book.entries.size() <= MAX_ENTRIES, "the notebook grew past its limit");
    const auto again = read_book(book_to_json(book));
    require(again && *again == book, "the merged notebook does not read back");
    return 0;
}
