/*
 * Fetches the server's model list with a client built for this one call and reduces it to a JSON
 * array of names. Failures are told apart in order: no client, no response, an error status,
 * unreadable JSON, then no "models" array.
 */
#include "engine/models.h"

#include <string>
#include <utility>

#include "common/json_text.h"

namespace velko {

std::expected<std::string, std::string> list_models(std::string_view address,
                                                    const runtime::CancellationToken& abandon,
                                                    const EngineLimits& limits) {
    auto client = build_http_client(limits);
    if (!client) return std::unexpected(std::move(client.error()));

    HttpRequest request;
    request.method = HttpMethod::get;
    request.url = std::string(address) + "/api/tags";
    request.total_timeout = limits.model_list;

    const auto sent = client->send(request, abandon);
    if (!sent) return std::unexpected(std::string(MSG_OLLAMA_NOT_ANSWERING));
    if (auto status = sent->status_error()) return std::unexpected(std::move(*status));

    const auto reply = sent->json();
    if (!reply) return std::unexpected(reply.error());
    // A reply that is not an object takes end() too, so the next test covers both a wrong shape
    // and a missing key.
    const auto models = reply->is_object() ? reply->find("models") : reply->end();
    if (models == reply->end() || !models->is_array()) return std::unexpected(std::string(MSG_NO_MODEL_LIST));

    json::Ordered names = json::Ordered::array();
    for (const json::Value& entry : *models) {
        // Entries without a string "name" are skipped, so one malformed entry does not lose the
        // list; an empty array is a valid result.
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) continue;
        names.push_back(json::text(name->get_ref<const std::string&>()));
    }
    return json::write(names);
}

}  // namespace velko
