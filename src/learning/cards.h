// The notebook as the page sees it: the entries in card order, each with a
// title (topic) and a word of advice (tip), and its compact JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "learning/notebook.h"

namespace velko {

// A card's title and advice. The page translates them by exact text.
struct CardText {
    std::string_view topic;
    std::string_view tip;

    bool operator==(const CardText&) const = default;
};

namespace card {
inline constexpr CardText A_GRAVE{
    "a / à", "« a » est le verbe avoir : on peut le remplacer par « avait ». « à » est une préposition."};
inline constexpr CardText SA_CA{
    "sa / ça",
    "« sa » accompagne un nom et marque la possession. « ça » signifie « cela ». Le contexte permet de choisir."};
inline constexpr CardText ET_EST{
    "et / est", "« et » relie des éléments. « est » est le verbe être : on peut le remplacer par « était »."};
inline constexpr CardText CES_SES{"ces / ses",
                                  "« ses » marque la possession. « ces » sert à désigner : ces messages-là."};
inline constexpr CardText CONJUGATION{
    "Conjugaison", "Au présent : je suis, tu es, il ou elle est. Pensez au s final de « suis »."};
inline constexpr CardText SPELLING{
    "Orthographe", "« Très » s’écrit avec un accent grave et un s final, qui ne se prononce pas."};
inline constexpr CardText ACCENTS{"Accents et signes",
                                  "L’accent ou le signe fait partie de l’orthographe du mot. Repérez la forme "
                                  "corrigée pour la prochaine fois."};
inline constexpr CardText CAPITALS{
    "Majuscules", "Vérifiez les débuts de phrase et les noms propres : la majuscule dépend du contexte."};
inline constexpr CardText PUNCTUATION{"Ponctuation",
                                      "Observez le signe ajouté, retiré ou remplacé. La ponctuation aide à rendre "
                                      "la phrase plus claire."};
inline constexpr CardText REVIEW{"Passage à revoir",
                                 "Comparez les deux formes dans votre contexte : le modèle peut aussi reformuler. "
                                 "Cette fiche ne constitue pas une règle de grammaire."};
}  // namespace card

// An entry as the page shows it: with the topic and tip of its card.
struct NotebookCard : Entry {
    std::string topic;
    std::string tip;

    bool operator==(const NotebookCard&) const = default;
};

struct NotebookView {
    bool enabled = true;
    std::uint32_t corrections = 0;
    std::uint32_t skipped = 0;
    std::vector<NotebookCard> entries;  // in card order
    std::optional<std::string> error;

    bool operator==(const NotebookView&) const = default;
};

// `text` with à â ä, ç, è é ê ë, î ï, ô ö, ù û ü replaced by the plain letter.
std::string fold_accents(std::string_view text);

// The topic and tip of an entry, from its `before` and `after`.
CardText classify_card(std::string_view before, std::string_view after);

// Whether `x` comes before `y` on the page: unlearned first, then higher
// count, then later last_seen, then lower id.
bool card_order(const Entry& x, const Entry& y);

// The view of the notebook. Reads the state only; the caller holds
// learning_state.
NotebookView build_notebook_view(const LearningState& state);

// Compact JSON: {"enabled":..,"corrections":..,"skipped":..,"entries":[..],"error":..}.
std::string serialize_notebook_view(const NotebookView& view);

}  // namespace velko
