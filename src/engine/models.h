// The model list: the names of the models installed on the model server.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/http_client.h"
#include "runtime/cancel_token.h"

namespace velko {

inline constexpr std::string_view MSG_OLLAMA_NOT_ANSWERING = "Ollama ne répond pas. Lancez Ollama, puis réessayez.";
inline constexpr std::string_view MSG_NO_MODEL_LIST = "Réponse Ollama invalide : liste de modèles absente.";

// GETs "<address>/api/tags" (`address` already checked, with no final slash)
// and replies with the model names in the server's order as a compact JSON
// array of strings, or with one message. Takes no lock and changes no state.
// When `abandon` fires, the request is torn down at once and the reply means
// nothing.
std::expected<std::string, std::string> list_models(std::string_view address,
                                                    const runtime::CancellationToken& abandon = {},
                                                    const EngineLimits& limits = {});

}  // namespace velko
