// The reply of the model server's model list, as list_models reads it:
// through the real HTTP client, from the stand-in server on 127.0.0.1.
#include <string>
#include <vector>

#include "engine/models.h"
#include "reply_support.h"

using namespace velko;
using velko::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(fuzz::as_text(data, size));
    const fuzz::FuzzedReply reply = fuzz::fuzzed_reply(input);

    velko::testing::ModelServer& server = fuzz::stand_in();
    server.set_reply(reply.scripted);
    const auto names = list_models(server.address(), runtime::CancellationToken(), fuzz::fuzz_limits());
    fuzz::require_connections_ended();

    if (!names) {
        require(!names.error().empty(), "a failure without a message");
        return 0;
    }
    // The reply to the page is a JSON array of strings ...
    const auto list = json::parse_strict(*names);
    require(list && list->is_array(), "a model list that is not a JSON array", *names);
    for (const auto& name : *list) require(name.is_string(), "a model name that is not a string", *names);
    if (!fuzz::body_delivered(reply)) return 0;
    // ... from a reply without an error status, naming the models of its
    // "models" array that have a string "name", in order.
    require(reply.status < 400, "a model list from an error status", *names);
    const auto body = json::parse_strict(reply.body);
    require(body && body->is_object() && body->contains("models") && (*body)["models"].is_array(),
            "a model list from a body without a models array", reply.body);
    std::vector<std::string> expected;
    for (const auto& entry : (*body)["models"])
        if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
            expected.push_back(entry["name"].get<std::string>());
    require(list->size() == expected.size(), "a model list of another length", *names);
    for (std::size_t i = 0; i < expected.size(); ++i)
        require((*list)[i] == expected[i], "a model list with another name", *names);
    return 0;
}
