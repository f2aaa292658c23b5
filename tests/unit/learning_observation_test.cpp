/*
 * Follows a correction from two texts to stored cards. Texts are cut into tokens, the tokens are
 * compared to give pairs of changed passages, and a Notebook merges those pairs into its entries
 * and saves the book. The first tests check the cutting and comparing alone, with the limits on
 * text length, passage length and number of pairs. The Observe tests run the whole path on a real
 * folder with a fake clock, and also cover observations that are dropped, failed saves and full
 * counters.
 */
#include "learning/observation.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "learning/learning_notebook.h"
#include "desktop/fake/fake_clock.h"
#include "support/fake_app.h"

namespace velko {
namespace {

using testing::read_file;
using testing::TempDir;

std::vector<std::string> slices(std::string_view text) {
    std::vector<std::string> out;
    for (const Token& token : tokenize_words(text)) {
        // Each slice must be the very bytes its offsets point at, since join_tokens cuts passages
        // out of the text by those offsets.
        EXPECT_EQ(token.slice, text.substr(token.start, token.end - token.start));
        out.emplace_back(token.slice);
    }
    return out;
}

TEST(Tokenize, Tokens) {
    using List = std::vector<std::string>;
    // Letters, digits and number signs run together, and both kinds of apostrophe stay inside a
    // word. A hyphen, a punctuation mark or an emoji is a token by itself, so "3,5" gives three.
    // Unicode spaces separate tokens just as ASCII ones do, and text without spaces, such as 日本語,
    // stays one token.
    const std::vector<std::pair<std::string, List>> cases = {
        {"", {}},
        {" \t\n ", {}},
        {"l'été, c’est peut-être", {"l'été", ",", "c’est", "peut", "-", "être"}},
        {"12½ x² Ⅻ 3,5", {"12½", "x²", "Ⅻ", "3", ",", "5"}},
        {"«Oui» !?", {"«", "Oui", "»", "!", "?"}},
        {"ok😀😀", {"ok", "😀", "😀"}},
        {"a\u00a0b\u2003c\u3000d\u2028e\u0085f\u202fg", {"a", "b", "c", "d", "e", "f", "g"}},
        {"日本語 ok", {"日本語", "ok"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(slices(text), expected) << text;
}

TEST(Tokenize, OffsetsAndJoin) {
    const std::string text = "  Il  a\tmangé, ";
    const auto tokens = tokenize_words(text);
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(tokens[0].start, 2u);
    EXPECT_EQ(tokens[0].end, 4u);
    // Offsets count bytes: "mangé" starts at 8 and takes 6 bytes, as é needs two, so the comma is
    // at 14.
    EXPECT_EQ(tokens[3].start, 14u);
    EXPECT_EQ(tokens[3].end, 15u);
    // The end index is exclusive. The passage keeps the original spacing between its tokens, while
    // an empty range gives an empty text.
    EXPECT_EQ(join_tokens(text, tokens, 0, 3), "Il  a\tmangé");
    EXPECT_EQ(join_tokens(text, tokens, 2, 4), "mangé,");
    EXPECT_EQ(join_tokens(text, tokens, 1, 1), "");
}

std::string words(std::size_t n, std::string_view word = "mot") {
    std::string out;
    // No space at the end, and each word is one token, so the result has exactly `n` tokens.
    for (std::size_t i = 0; i < n; ++i) (out += i ? " " : "") += word;
    return out;
}

TEST(Compare, Passages) {
    using Pairs = std::vector<CorrectionPair>;
    // 80 characters but 160 bytes, which shows that the passage limit counts characters.
    std::string acute80;
    for (int i = 0; i < 80; ++i) acute80 += "é";
    std::string many_source;
    std::string many_result;
    Pairs first_24;
    for (int i = 0; i < 30; ++i) {
        // The unchanged "|" keeps neighbouring changes apart; without it the 30 changes would join
        // into one long passage. Only the first 24 pairs are kept.
        many_source += "m" + std::to_string(i) + " | ";
        many_result += "M" + std::to_string(i) + " | ";
        if (i < 24) first_24.push_back({"m" + std::to_string(i), "M" + std::to_string(i)});
    }
    struct Case {
        std::string source;
        std::string result;
        Pairs pairs;
    };
    // Changed tokens next to each other form one pair, and one side is empty for a pure insertion
    // or deletion. Differences in spacing alone give nothing. A passage of 6 tokens or 80
    // characters is kept; one of 7 tokens or 81 characters is left out, while the other pairs of
    // the same text remain. Repeated pairs stay in the list here; they are merged later.
    const std::vector<Case> cases = {
        {"Bonjour le monde.", "Bonjour le monde.", {}},
        {"Il  a\nmangé", "Il a mangé\n", {}},
        {"Bonjour ,", "Bonjour,", {}},
        {"bonjour", "Bonjour", {{"bonjour", "Bonjour"}}},
        {"Il a mange tres vite", "Il a mangé très vite", {{"mange tres", "mangé très"}}},
        {"Il mange", "Il le mange", {{"", "le"}}},
        {"Oui, merci", "Oui merci", {{",", ""}}},
        {"a b", "b a", {{"a", ""}, {"", "a"}}},
        {"", "Salut", {{"", "Salut"}}},
        {"x a b c d e f y", "x y", {{"a b c d e f", ""}}},
        {"x a b c d e f g y z", "x y Z", {{"z", "Z"}}},
        {"x y z", "x a b c d e f g y Z", {{"z", "Z"}}},
        {"x a   b y", "x y", {{"a   b", ""}}},
        {"x " + acute80 + " y", "x y", {{acute80, ""}}},
        {"x " + acute80 + "é y z", "x y Z", {{"z", "Z"}}},
        {"x y", "x " + acute80 + " y", {{"", acute80}}},
        {"x y z", "x " + acute80 + "é y Z", {{"z", "Z"}}},
        {"tres bien, tres bon", "très bien, très bon", {{"tres", "très"}, {"tres", "très"}}},
        {many_source, many_result, first_24},
        {words(599) + " fin", words(599) + " Fin", {{"fin", "Fin"}}},
    };
    for (const Case& c : cases) {
        const Comparison got = compare_texts(c.source, c.result);
        EXPECT_FALSE(got.skipped);
        EXPECT_EQ(got.pairs, c.pairs) << c.source << " -> " << c.result;
    }
    // More than 600 tokens on either side skips the comparison altogether, even when the other
    // text is short.
    EXPECT_EQ(compare_texts(words(601), words(600)), (Comparison{true, {}}));
    EXPECT_EQ(compare_texts(words(600), words(601)), (Comparison{true, {}}));
    EXPECT_EQ(compare_texts(words(600) + "!", "x"), (Comparison{true, {}}));  // 601 with the "!"
}

// A notebook in a temporary folder, as the shared state holds it.
struct NotebookFolder {
    explicit NotebookFolder(LearningState initial = LearningState{})
        : state(dir.path() / "learning.json", std::move(initial)) {}
    // A copy taken under the lock, so later observations do not change what a test has already
    // fetched.
    LearningState now() { return *state.lock(); }
    void observe(std::string source, std::string result) {
        state.observe_correction(clock, std::move(source), std::move(result), state.generation());
    }
    // Reads the file anew, so comparing it with the memory shows whether the last change was
    // really saved.
    Book saved() { return load_book(dir.path()).state.book; }

    // Must stay declared before `state`: members are initialised in this order, and the path given
    // to `state` comes from this folder.
    TempDir dir;
    Notebook state;
    desktop::fake::FakeClock clock;
};

Entry entry(std::uint64_t id, std::string before, std::string after, std::uint32_t count, std::uint64_t last_seen,
            bool mastered = false) {
    return Entry{id, std::move(before), std::move(after), count, last_seen, mastered};
}

TEST(Observe, IdenticalTextsAreCountedAndSaved) {
    NotebookFolder notebook;
    notebook.observe("Tout va bien.", "Tout va bien.");
    Book expected;
    expected.corrections = 1;
    EXPECT_EQ(notebook.now(), (LearningState{expected, std::nullopt, false}));
    // A correction that changed nothing still raises the counter, and that alone is worth a save.
    EXPECT_EQ(read_file(notebook.dir.path() / "learning.json"), book_to_json(expected));
}

TEST(Observe, PairsBecomeEntries) {
    NotebookFolder notebook;
    notebook.clock.wall_seconds = 1000;
    notebook.observe("tres bien, tres bon", "très bien, très bon");  // twice in one text: once
    notebook.observe("Il a mange tres vite", "Il a mangé très vite");
    notebook.clock.wall_seconds = 2000;
    notebook.observe("C'est tres bien", "C'est très bien");

    const Book book = notebook.now().book;
    EXPECT_EQ(book.corrections, 3u);
    EXPECT_EQ(book.next_id, 3u);
    ASSERT_EQ(book.entries.size(), 2u);
    // The count goes up once per correction, not once per occurrence: the first text has the pair
    // twice and adds 1, the third adds 1. last_seen moves to the later run.
    EXPECT_EQ(book.entries[0], entry(1, "tres", "très", 2, 2000));  // two runs
    // "tres" inside the longer passage does not count towards card 1; only the whole pair is
    // matched.
    EXPECT_EQ(book.entries[1], entry(2, "mange tres", "mangé très", 1, 1000));
    EXPECT_EQ(notebook.saved(), book);
}

TEST(Observe, LongTextIsSkipped) {
    NotebookFolder notebook;
    notebook.observe(words(601), words(600, "Mot"));
    notebook.observe(words(600), words(601, "Mot"));
    const Book book = notebook.now().book;
    // Skipped texts count as corrections too, so `skipped` is a part of `corrections` and not an
    // addition to it.
    EXPECT_EQ(book.corrections, 2u);
    EXPECT_EQ(book.skipped, 2u);
    EXPECT_TRUE(book.entries.empty());
    EXPECT_EQ(notebook.saved(), book);
}

TEST(Observe, LearnedCardGoesBackToReview) {
    LearningState initial;
    initial.book.next_id = 2;
    initial.book.entries = {entry(1, "tres", "très", 3, 5, true)};
    NotebookFolder notebook(initial);
    notebook.clock.wall_seconds = 77;
    notebook.observe("tres", "très");
    // Making the same mistake again takes the learned mark away. The count goes on from 3 to 4
    // instead of starting over.
    EXPECT_EQ(notebook.now().book.entries, (std::vector<Entry>{entry(1, "tres", "très", 4, 77, false)}));
}

TEST(Observe, FullNotebookDropsTheOldest) {
    LearningState initial;
    for (std::uint64_t i = 0; i < MAX_ENTRIES; ++i)
        initial.book.entries.push_back(entry(i + 1, "b" + std::to_string(i), "a" + std::to_string(i), 1, 100 + i));
    // With the same last_seen, the entry that stands earlier in the list goes first.
    initial.book.entries[7].last_seen = initial.book.entries[3].last_seen = 50;  // two oldest: 3 first, then 7
    initial.book.next_id = 1000;
    NotebookFolder notebook(initial);

    notebook.observe("b5", "a5");  // a known pair: nothing removed
    EXPECT_EQ(notebook.now().book.entries.size(), MAX_ENTRIES);
    EXPECT_EQ(notebook.now().book.entries[3], initial.book.entries[3]);

    notebook.observe("x = y", "X = Y");  // two new pairs: entries 4 and 8 go, in that order
    const Book book = notebook.now().book;
    ASSERT_EQ(book.entries.size(), MAX_ENTRIES);
    EXPECT_EQ(book.next_id, 1002u);
    std::vector<Entry> expected = initial.book.entries;
    // Erases the later index first, so that index 3 still means the same entry afterwards.
    expected.erase(expected.begin() + 7);
    expected.erase(expected.begin() + 3);
    // "b5" was at index 5 and moves to 4, because one of the two erased entries stood before it.
    expected[4].count = 2;  // "b5" seen again
    expected[4].last_seen = notebook.clock.wall_seconds;
    expected.push_back(entry(1000, "x", "X", 1, notebook.clock.wall_seconds));
    expected.push_back(entry(1001, "y", "Y", 1, notebook.clock.wall_seconds));
    EXPECT_EQ(book.entries, expected);
}

TEST(Observe, DroppedObservationsLeaveNoTrace) {
    LearningState off;
    off.book.enabled = false;
    LearningState failed{new_book(false), std::string(MSG_NOTEBOOK_UNREADABLE), true};
    // Not a state a load gives in these tests. It shows that the load failure alone stops
    // recording, even with collection on.
    LearningState failed_but_on = failed;
    failed_but_on.book.enabled = true;
    for (const LearningState& initial : {off, failed, failed_but_on}) {
        NotebookFolder notebook(initial);
        notebook.observe("tres", "très");
        EXPECT_EQ(notebook.now(), initial);
        EXPECT_FALSE(std::filesystem::exists(notebook.dir.path() / "learning.json"));
    }

    NotebookFolder stale;
    // Any generation other than the current one makes an observation stale, here one that is too
    // high.
    stale.state.observe_correction(stale.clock, "tres", "très", stale.state.generation() + 1);
    EXPECT_EQ(stale.now(), LearningState{});
}

TEST(Observe, CollectionSwitchedOffAndOnDuringARun) {
    NotebookFolder notebook;
    const std::uint64_t started = notebook.state.generation();
    ASSERT_TRUE(notebook.state.set_enabled(false));
    ASSERT_TRUE(notebook.state.set_enabled(true));
    // Collection is on again, but the two switches raised the generation by 2. A correction begun
    // before them is dropped, so nothing from before the user's choice is recorded.
    notebook.state.observe_correction(notebook.clock, "tres", "très", started);
    EXPECT_EQ(notebook.now().book.corrections, 0u);

    notebook.observe("tres", "très");  // a run started after the switch
    EXPECT_EQ(notebook.now().book.corrections, 1u);
    EXPECT_EQ(notebook.now().book.entries.size(), 1u);
}

TEST(Observe, FailedSaveIsShownAndKept) {
    NotebookFolder notebook;
    const auto path = notebook.dir.path() / "learning.json";
    std::filesystem::create_directories(path / "inside");
    notebook.observe("tres", "très");
    const LearningState failed = notebook.now();
    // Unlike a refused command, an observation stays in memory when its save fails, and the error
    // is set for the page to show.
    EXPECT_EQ(failed.book.entries.size(), 1u);
    ASSERT_TRUE(failed.error);
    EXPECT_TRUE(failed.error->starts_with(MSG_NOTEBOOK_RENAME_FAILED)) << *failed.error;

    std::filesystem::remove_all(path);
    notebook.observe("bon", "Bon");
    const LearningState saved = notebook.now();
    EXPECT_EQ(saved.error, std::nullopt);
    EXPECT_EQ(saved.book.corrections, 2u);
    // Each save writes the whole book, so the first pair, which never reached the disk, is in the
    // file now.
    EXPECT_EQ(notebook.saved(), saved.book);
}

TEST(Observe, CountersSaturate) {
    constexpr auto max32 = std::numeric_limits<std::uint32_t>::max();
    constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
    LearningState initial;
    initial.book.corrections = max32;
    initial.book.skipped = max32;
    initial.book.next_id = max64;
    initial.book.entries = {entry(1, "tres", "très", max32, 5)};
    NotebookFolder notebook(initial);
    // "tres" meets an entry whose count is already full, while "x" becomes a new card and takes
    // the last possible id.
    notebook.observe("tres = x", "très = y");
    notebook.observe(words(601), "");
    const Book book = notebook.now().book;
    EXPECT_EQ(book.corrections, max32);
    EXPECT_EQ(book.skipped, max32);
    EXPECT_EQ(book.entries[0].count, max32);
    EXPECT_EQ(book.entries[1].id, max64);
    EXPECT_EQ(book.next_id, max64);  // does not wrap to 0
}

TEST(Observe, IllFormedTextIsStoredAsTheFileHoldsIt) {
    NotebookFolder notebook;
    notebook.observe("caf\xC3 ok", "café ok");
    const Book book = notebook.now().book;
    ASSERT_EQ(book.entries.size(), 1u);
    // The stray byte is replaced before storing. Kept raw, it would make memory and file differ,
    // and a load refuses ill-formed UTF-8.
    EXPECT_EQ(book.entries[0].before, "caf\uFFFD");
    EXPECT_EQ(notebook.saved(), book);
}

}  // namespace
}  // namespace velko
