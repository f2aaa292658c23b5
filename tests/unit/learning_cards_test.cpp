/*
 * Checks how notebook entries become the cards shown to the user. A before/after pair is
 * classified into a card text, build_notebook_view() sorts the entries and joins each with its
 * text, and serialize_notebook_view() writes the result as JSON. The tests follow that path, from
 * single pairs to the exact JSON string. Each builds its state in memory, so they can run in any
 * order.
 */
#include "learning/cards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velko {
namespace {

TEST(Cards, Classification) {
    struct Case {
        std::string before;
        std::string after;
        CardText card;
    };
    // Direction matters in some rows: "tres" to "très" is SPELLING, while the reverse falls back
    // to the general ACCENTS. The special cases apply to a lone word: "sui" to "suis" is
    // CONJUGATION, but "sui la" to "suis là" is REVIEW, the answer when nothing else fits.
    const std::vector<Case> cases = {
        {"a", "à", card::A_GRAVE},
        {"à", "a", card::A_GRAVE},
        {"A", "À", card::A_GRAVE},
        {"sa", "ça", card::SA_CA},
        {"Ça", "Sa", card::SA_CA},
        {"et", "est", card::ET_EST},
        {"Est", "et", card::ET_EST},
        {"ces", "ses", card::CES_SES},
        {"ses", "ces", card::CES_SES},
        {"sui", "suis", card::CONJUGATION},
        {"suis", "sui", card::REVIEW},  // one direction only
        {"tres", "très", card::SPELLING},
        {"Tres", "très", card::SPELLING},
        {"trè", "très", card::SPELLING},
        {"très", "tres", card::ACCENTS},
        {"trés", "très", card::ACCENTS},
        {"ete", "été", card::ACCENTS},
        {"Ete", "été", card::ACCENTS},
        {"paris", "Paris", card::CAPITALS},
        {"naïf", "Naïf", card::CAPITALS},
        {"ΟΔΟΣ", "οδος", card::CAPITALS},  // final sigma lowered in context
        {",", "", card::PUNCTUATION},
        {"", "!", card::PUNCTUATION},
        {"…", "...", card::PUNCTUATION},
        {"sui la", "suis là", card::REVIEW},
        {"", "le", card::REVIEW},
        {"12", "13", card::REVIEW},
        {"œuf", "oeuf", card::REVIEW},
        {"ÿ", "y", card::REVIEW},
        {"añ", "an", card::REVIEW},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_card(c.before, c.after), c.card) << c.before << " -> " << c.after;
}

TEST(Cards, FoldAccents) {
    // Only the listed lowercase letters are folded. Others such as ÿ, œ and ñ, and capitals like
    // À, come back unchanged, in line with the REVIEW given above to "ÿ" against "y".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"àâäçèéêëîïôöùûü", "aaaceeeeiioouuu"},
        {"café crème", "cafe creme"},
        {"ÿœæáñ ÀÉ", "ÿœæáñ ÀÉ"},
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(fold_accents(text), folded);
}

// Takes the text last, unlike Entry itself, so that tests about order can leave it out.
Entry entry(std::uint64_t id, std::uint32_t count, std::uint64_t last_seen, bool mastered, std::string before = "x") {
    return Entry{id, std::move(before), "y", count, last_seen, mastered};
}

std::vector<std::uint64_t> card_ids(const NotebookView& view) {
    std::vector<std::uint64_t> ids;
    for (const NotebookCard& card : view.entries) ids.push_back(card.id);
    return ids;
}

TEST(Cards, Order) {
    LearningState state;
    // Unmastered entries come first, then the higher count, the later last_seen and the lower id.
    // So 4 and 5, equal at count 3 and time 7, are split by id; 3 follows with time 5, then 1 with
    // count 1. Entry 2 has the highest count, 9, but is mastered and only comes before 6.
    state.book.entries = {entry(5, 3, 7, false), entry(1, 1, 10, false), entry(2, 9, 10, true),
                          entry(3, 3, 5, false), entry(4, 3, 7, false),  entry(6, 1, 1, true)};
    const NotebookView view = build_notebook_view(state);
    EXPECT_EQ(card_ids(view), (std::vector<std::uint64_t>{4, 5, 3, 1, 2, 6}));
    // The book keeps its own order.
    EXPECT_EQ(state.book.entries[0].id, 5u);
}

TEST(Cards, OrderIsStableOnLongLists) {
    LearningState state;
    std::vector<std::string> expected;
    // All thirty share id, count, time and state, so only their place in the book can order them.
    // The list is long because common std::sort implementations use insertion sort on short
    // ranges, which would keep ties in order by luck.
    for (int i = 0; i < 30; ++i) state.book.entries.push_back(entry(7, 2, 3, false, "p" + std::to_string(i)));
    // These two must move, which shows that the list is really sorted: count 5 brings "first" to
    // the front, and being mastered sends "last" to the end despite its count of 9.
    state.book.entries.insert(state.book.entries.begin() + 10, entry(8, 5, 0, false, "first"));
    state.book.entries.insert(state.book.entries.begin(), entry(1, 9, 9, true, "last"));
    expected.push_back("first");
    for (int i = 0; i < 30; ++i) expected.push_back("p" + std::to_string(i));
    expected.push_back("last");

    std::vector<std::string> got;
    for (const NotebookCard& card : build_notebook_view(state).entries) got.push_back(card.before);
    EXPECT_EQ(got, expected);
}

TEST(Cards, ViewAndItsJson) {
    LearningState state;
    EXPECT_EQ(serialize_notebook_view(build_notebook_view(state)),
              R"({"enabled":true,"corrections":0,"skipped":0,"entries":[],"error":null})");

    // The false given to new_book() must come out as "enabled", and the message takes the place of
    // null in "error".
    const LearningState failed{new_book(false), std::string(MSG_NOTEBOOK_UNREADABLE), true};
    EXPECT_EQ(serialize_notebook_view(build_notebook_view(failed)),
              "{\"enabled\":false,\"corrections\":0,\"skipped\":0,\"entries\":[],\"error\":\"Carnet illisible : "
              "collecte suspendue. Le fichier est conservé. Effacez le carnet pour repartir de zéro.\"}");

    state.book.corrections = 4'294'967'295u;
    state.book.skipped = 2;
    // The largest 64-bit id must keep all its digits; passed through a double it would end in 616.
    // Its texts need escapes for a quote, a backslash, a newline and a control byte, while the
    // slash stays as it is. Being mastered, it must also move behind entry 3.
    state.book.entries = {Entry{18'446'744'073'709'551'615u, "a\"\\\n", "b/\x01", 0, 0, true},
                          Entry{3, "tres", "très", 2, 1'700'000'000, false}};
    state.error = "échec\n";
    const NotebookView view = build_notebook_view(state);
    EXPECT_EQ(view.enabled, true);
    EXPECT_EQ(view.corrections, 4'294'967'295u);
    EXPECT_EQ(view.skipped, 2u);
    EXPECT_EQ(view.error, "échec\n");
    ASSERT_EQ(view.entries.size(), 2u);
    EXPECT_EQ(view.entries[0], (NotebookCard{{3, "tres", "très", 2, 1'700'000'000, false}, "Orthographe",
                                             std::string(card::SPELLING.tip)}));

    const std::string json = serialize_notebook_view(view);
    EXPECT_EQ(json,
              "{\"enabled\":true,\"corrections\":4294967295,\"skipped\":2,\"entries\":["
              "{\"id\":3,\"before\":\"tres\",\"after\":\"très\",\"count\":2,\"last_seen\":1700000000,"
              "\"mastered\":false,\"topic\":\"Orthographe\",\"tip\":\"« Très » s’écrit avec un accent grave et un s "
              "final, qui ne se prononce pas.\"},"
              "{\"id\":18446744073709551615,\"before\":\"a\\\"\\\\\\n\",\"after\":\"b/\\u0001\",\"count\":0,"
              "\"last_seen\":0,\"mastered\":true,\"topic\":\"Passage à revoir\",\"tip\":\"Comparez les deux formes "
              "dans votre contexte : le modèle peut aussi reformuler. Cette fiche ne constitue pas une règle de "
              "grammaire.\"}],\"error\":\"échec\\n\"}");
    // The newlines in the first entry and in the error must be written as \n, which keeps the JSON
    // on one line.
    EXPECT_EQ(json.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace velko
