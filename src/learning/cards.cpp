/*
 * Turns the stored corrections into the cards shown on the page. build_notebook_view sorts the
 * entries with card_order and gives each the topic and tip that classify_card picks from its two
 * texts; serialize_notebook_view then writes the result as JSON. The view holds its own copies, so
 * it can be serialized after the state has changed.
 */
#include "learning/cards.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "common/json_text.h"
#include "common/unicode.h"
#include "learning/observation.h"

namespace velko {

namespace {

// The default (locale-independent) full lower-case mapping.
std::string to_lower(std::string_view text) {
    std::string out;
    // With the root locale "I" becomes "i" even on a Turkish system, whose own rules would give a
    // dotless letter.
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// Knows lower-case letters only: classify_card lowers its texts first, and a direct caller of
// fold_accents keeps "É" as it is.
char32_t fold(char32_t c) {
    switch (c) {
        case U'à': case U'â': case U'ä': return U'a';
        case U'ç': return U'c';
        case U'è': case U'é': case U'ê': case U'ë': return U'e';
        case U'î': case U'ï': return U'i';
        case U'ô': case U'ö': return U'o';
        case U'ù': case U'û': case U'ü': return U'u';
        default: return c;
    }
}

// False for an empty text, so a sign added to or removed from nothing can still count as
// punctuation.
bool has_alphanumeric(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
        if (is_alphanumeric(next_scalar(text, pos))) return true;
    return false;
}

struct WordPair {
    std::string_view before;
    std::string_view after;
    const CardText& card;
};

// Compared on the lowered texts. The last three hold in one direction only.
const WordPair WORD_PAIRS[] = {
    {"a", "à", card::A_GRAVE},        {"à", "a", card::A_GRAVE},       {"sa", "ça", card::SA_CA},
    {"ça", "sa", card::SA_CA},        {"et", "est", card::ET_EST},     {"est", "et", card::ET_EST},
    {"ces", "ses", card::CES_SES},    {"ses", "ces", card::CES_SES},   {"sui", "suis", card::CONJUGATION},
    {"tres", "très", card::SPELLING}, {"trè", "très", card::SPELLING},
};

}  // namespace

std::string fold_accents(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // next_scalar moves pos past the character, so its first byte is remembered to copy it
        // unchanged.
        const std::size_t start = pos;
        const char32_t c = next_scalar(text, pos);
        const char32_t folded = fold(c);
        if (folded == c) {
            out.append(text.substr(start, pos - start));  // unchanged bytes, as they were
        } else {
            append_utf8(out, folded);
        }
    }
    return out;
}

// The first matching rule wins, from the most precise to the most general. The word pairs must
// come before the accent rule, which would otherwise take "a" and "à".
CardText classify_card(std::string_view before, std::string_view after) {
    const std::string b = to_lower(before);
    const std::string a = to_lower(after);
    for (const WordPair& pair : WORD_PAIRS)
        if (b == pair.before && a == pair.after) return pair.card;
    // "Élève" for "eleve" ends here: the lowered texts differ, but both fold to "eleve".
    if (b != a && fold_accents(b) == fold_accents(a)) return card::ACCENTS;
    // "paris" and "Paris" differ only before lowering.
    if (before != after && b == a) return card::CAPITALS;
    if (!has_alphanumeric(before) && !has_alphanumeric(after)) return card::PUNCTUATION;
    return card::REVIEW;
}

// The final comparison by id settles ties, so entries with distinct ids have one fixed order.
bool card_order(const Entry& x, const Entry& y) {
    if (x.mastered != y.mastered) return !x.mastered;
    if (x.count != y.count) return x.count > y.count;
    if (x.last_seen != y.last_seen) return x.last_seen > y.last_seen;
    return x.id < y.id;
}

NotebookView build_notebook_view(const LearningState& state) {
    // Sorting pointers leaves the state untouched and copies no entry until the cards are built.
    std::vector<const Entry*> order;
    order.reserve(state.book.entries.size());
    for (const Entry& entry : state.book.entries) order.push_back(&entry);
    std::stable_sort(order.begin(), order.end(), [](const Entry* x, const Entry* y) { return card_order(*x, *y); });

    NotebookView view;
    view.enabled = state.book.enabled;
    view.corrections = state.book.corrections;
    view.skipped = state.book.skipped;
    view.error = state.error;
    view.entries.reserve(order.size());
    for (const Entry* entry : order) {
        const CardText text = classify_card(entry->before, entry->after);
        view.entries.push_back(NotebookCard{*entry, std::string(text.topic), std::string(text.tip)});
    }
    return view;
}

std::string serialize_notebook_view(const NotebookView& view) {
    json::Ordered entries = json::Ordered::array();
    for (const NotebookCard& card : view.entries) {
        json::Ordered item = entry_to_json(card);
        item["topic"] = json::text(card.topic);
        item["tip"] = json::text(card.tip);
        entries.push_back(std::move(item));
    }
    json::Ordered out = json::Ordered::object();
    out["enabled"] = view.enabled;
    out["corrections"] = view.corrections;
    out["skipped"] = view.skipped;
    out["entries"] = std::move(entries);
    // The key is written even without an error, as null.
    out["error"] = view.error ? json::text(*view.error) : json::Ordered(nullptr);
    return json::write(out);
}

}  // namespace velko
