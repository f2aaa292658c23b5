// One writing action against the model server's chat endpoint: the checks,
// the request and the reading of the reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/action.h"
#include "engine/http_client.h"
#include "runtime/cancel_token.h"

namespace velko {

// Largest selection sent, in Unicode scalar values of the untrimmed text.
inline constexpr std::size_t MAX_SELECTION_CHARS = 16000;
inline constexpr int CHAT_NUM_PREDICT = 4096;

inline constexpr std::string_view MSG_EMPTY_SELECTION = "Sélectionnez du texte avant de lancer une action.";
inline constexpr std::string_view MSG_SELECTION_TOO_LONG = "Sélection trop longue : maximum 16 000 caractères.";
inline constexpr std::string_view MSG_MODEL_TIMED_OUT =
    "Le modèle a dépassé le délai de 3 minutes. Essayez une sélection plus courte.";
inline constexpr std::string_view MSG_CONNECTION_FAILED = "Connexion à Ollama impossible. Vérifiez qu’il est lancé.";
inline constexpr std::string_view MSG_UNREADABLE_REPLY = "Réponse Ollama illisible.";
inline constexpr std::string_view MSG_UNKNOWN_ERROR = "erreur inconnue";
inline constexpr std::string_view MSG_TRUNCATED_REPLY = "Réponse tronquée par le modèle. Réduisez la sélection.";
inline constexpr std::string_view MSG_NO_TEXT = "Réponse sans texte.";
inline constexpr std::string_view MSG_EMPTY_REPLY = "Le modèle a renvoyé une réponse vide.";
inline constexpr std::string_view MSG_REASONING_INCLUDED =
    "Le modèle a inclus son raisonnement dans le résultat. Choisissez un autre modèle.";

// The instruction of an action, and the system message that carries it.
std::string_view action_instruction(Action action);
std::string system_prompt(Action action);

// The compact JSON body of a chat request, keys in ascending byte order.
// `model` is written as given (the caller trims it); `selection` is the user
// message, unchanged.
std::string chat_request_body(std::string_view model, std::string_view system_message, std::string_view selection);

// Runs one action: checks the selection, POSTs the chat request to
// "<address>/api/chat" (`address` already checked, with no final slash) for
// `model` (written as given) and reads the reply. Every failure is the
// outcome's message; nothing is thrown. When `abandon` fires, the request is
// torn down at once (its connection closed) and the outcome means nothing.
JobOutcome run_action(std::string_view address, std::string_view model, std::string_view selection, Action action,
                      const runtime::CancellationToken& abandon, const EngineLimits& limits = {});

}  // namespace velko
