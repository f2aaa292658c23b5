// The reply of the model server's chat endpoint, as the writing engine reads
// it: through the real HTTP client, from the stand-in server on 127.0.0.1.
#include <string>

#include "common/unicode.h"
#include "engine/chat.h"
#include "reply_support.h"

using namespace velko;
using velko::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(fuzz::as_text(data, size));
    const auto action = static_cast<Action>(input.byte() % 6);
    const fuzz::FuzzedReply reply = fuzz::fuzzed_reply(input);

    velko::testing::ModelServer& server = fuzz::stand_in();
    server.set_reply(reply.scripted);
    const JobOutcome outcome = run_action(server.address(), "fuzz", "Il a manger une pomme.", action,
                                          runtime::CancellationToken(), fuzz::fuzz_limits());
    fuzz::require_connections_ended();

    if (!outcome) {
        require(!outcome.error().empty(), "a failure without a message");
        return 0;
    }
    // A result is a non-blank text without the model's reasoning ...
    require(!is_blank(*outcome), "a blank result");
    require(outcome->find("<think>") == std::string::npos && outcome->find("</think>") == std::string::npos,
            "a result with reasoning", *outcome);
    if (!fuzz::body_delivered(reply)) return 0;
    // ... from a 2xx reply whose JSON body holds it as message.content.
    require(reply.status >= 200 && reply.status <= 299, "a result from a failed status", *outcome);
    const auto body = json::parse_strict(reply.body);
    require(body.has_value(), "a result from a body that does not read", reply.body);
    const auto message = body->is_object() ? body->find("message") : body->end();
    require(message != body->end() && message->is_object() && message->contains("content") &&
                (*message)["content"] == *outcome,
            "a result that is not the reply's message.content", *outcome);
    return 0;
}
