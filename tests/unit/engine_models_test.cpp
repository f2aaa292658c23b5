// list_models against the model-server stand-in.
#include <gtest/gtest.h>

#include <functional>

#include "engine/models.h"
#include "app/job.h"
#include "unit/engine_test_helpers.h"

namespace velko {
namespace {

using namespace testing;

// These constants are whole expected results, with the "error: " that describe() puts before an
// error's text, so a case compares one string and can't mistake a list for a failure.
const std::string NOT_ANSWERING = "error: Ollama ne répond pas. Lancez Ollama, puis réessayez.";
const std::string NO_LIST = "error: Réponse Ollama invalide : liste de modèles absente.";
const std::string DECODE = "error: error decoding response body";

// The argument is pasted in as raw JSON, neither quoted nor checked, so a case can give null, an
// object or broken UTF-8: tags_body("null") makes {"models":null}.
std::string tags_body(std::string_view models) { return R"({"models":)" + std::string(models) + "}"; }

TEST(EngineModels, RequestIsAPlainGetOfTags) {
    ModelServer server(json_reply(tags_body(R"([{"name":"qwen3:4b"}])")));
    // The spaces around the address and its final slash must be dropped: the target checked below
    // is "/api/tags", not "//api/tags".
    EXPECT_EQ(describe(list_models_with(settings_for(" " + server.address() + "/ "))), R"(ok: ["qwen3:4b"])");
    const auto requests = server.requests();
    // An assertion that stops the test, since requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/tags");
    EXPECT_EQ(requests[0].body, "");
    // A GET may leave Content-Length out or send 0; both pass.
    EXPECT_EQ(requests[0].header("Content-Length").value_or("0"), "0");
}

// Most rows fill these fields by position, so a new field belongs at the end, with a default. Rows
// that skip fields name them instead.
struct ListCase {
    std::string name;
    // Takes the address because a server's port is known only once it runs, and the redirect row
    // has to put that address in its Location header.
    std::function<ScriptedReply(const std::string& address)> reply;
    std::string expected;  // "{url}" stands for the request URL
    // 0 marks settings that must be refused before anything is sent.
    std::size_t requests = 1;
    // Runs on settings that are already valid, so a row spoils just the field it is about. Null
    // leaves them as they are.
    std::function<void(Settings&)> adjust = nullptr;
    // Ends by the time limit: the case runs with quick_limits(); every other
    // case runs with limits it never comes near, so that the path it needs
    // is taken however slow the machine.
    bool times_out = false;
};

ScriptedReply with_status(std::string status_line, std::string body) {
    return json_reply(std::move(body), std::move(status_line));
}

// Captures by copy, as the returned function is called long after the arguments are gone.
std::function<ScriptedReply(const std::string&)> json(std::string body,
                                                      std::string status_line = "HTTP/1.1 200 OK") {
    return [=](const std::string&) { return with_status(status_line, body); };
}

TEST(EngineModels, RepliesInOrder) {
    const std::vector<ListCase> cases = {
        {"invalid settings send nothing", json(tags_body("[]")),
         "error: Utilisez une adresse locale : http://127.0.0.1:11434 ou http://[::1]:11434.", 0,
         [](Settings& s) { s.endpoint = "http://localhost:11434"; }},
        {"blank model", json(tags_body("[]")), "error: Choisissez un modèle Ollama.", 0,
         [](Settings& s) { s.model = ""; }},
        {"names in the server's order",
         json(tags_body(R"([{"name":"qwen3:4b","model":"qwen3:4b","size":1},{"name":"llama3:8b"}])")),
         R"(ok: ["qwen3:4b","llama3:8b"])"},
        {"empty and repeated names stay", json(tags_body(R"([{"name":"z"},{"name":""},{"name":"z"},{"name":"a"}])")),
         R"(ok: ["z","","z","a"])"},
        {"elements without a string name are skipped",
         json(tags_body(R"([1,"x",null,{"model":"m"},{"name":5},{"name":"ok"},[{"name":"no"}],{"name":null}])")),
         R"(ok: ["ok"])"},
        {"names written as JSON", json(tags_body(R"([{"name":"a\"b\\c\u0001\u00e9\t"}])")),
         "ok: [\"a\\\"b\\\\c\\u0001\u00e9\\t\"]"},
        {"empty list", json(tags_body("[]")), "ok: []"},
        {"no element carries a name", json(tags_body(R"([{},{"name":1}])")), "ok: []"},
        {"empty object", json("{}"), NO_LIST},
        {"array body", json(R"([{"name":"a"}])"), NO_LIST},
        {"models null", json(tags_body("null")), NO_LIST},
        {"models a string", json(tags_body(R"("a")")), NO_LIST},
        {"models an object", json(tags_body(R"({"name":"a"})")), NO_LIST},
        {"404", json(R"({"error":"not found"})", "HTTP/1.1 404 Not Found"),
         "error: HTTP status client error (404 Not Found) for url ({url})"},
        {"500", json("oops", "HTTP/1.1 500 Internal Server Error"),
         "error: HTTP status server error (500 Internal Server Error) for url ({url})"},
        {"599", json("", "HTTP/1.1 599 Odd"),
         "error: HTTP status server error (599 <unknown status code>) for url ({url})"},
        {.name = "404 whose body never ends",
         .reply =
             [](const std::string&) {
                 // The status decides the message even here: the client waits for the rest of the
                 // body until the limit, then reports the 404 and not a time-out.
                 auto r = with_status("HTTP/1.1 404 Not Found", "{}");
                 r.stall_at = 1;
                 return r;
             },
         .expected = "error: HTTP status client error (404 Not Found) for url ({url})",
         .times_out = true},
        {"3xx read like 2xx",
         [](const std::string& address) {
             // The Location leads back to the same server, so a client that followed it would be
             // caught twice: by a second request and by a list other than "here".
             auto r = with_status("HTTP/1.1 301 Moved Permanently", tags_body(R"([{"name":"here"}])"));
             r.headers.emplace_back("Location", address + "/api/other");
             return r;
         },
         R"(ok: ["here"])"},
        {"2xx not JSON", json("<html></html>"), DECODE},
        {"2xx empty", json(""), DECODE},
        {"invalid UTF-8", json(tags_body("[{\"name\":\"caf\xe9\"}]")), DECODE},
        {"body cut short",
         [](const std::string&) {
             // The 13-byte body breaks off early. That counts as a failed read, not as DECODE,
             // which is for bodies that arrived whole but don't parse.
             auto r = with_status("HTTP/1.1 200 OK", tags_body("[]"));
             r.close_at = 4;
             return r;
         },
         "error: error reading response body"},
        {"body over the size limit", json(tags_body("[" + std::string(MAX_RESPONSE_BODY, ' ') + "]")),
         "error: error reading response body"},
        {"closed without reply",
         [](const std::string&) {
             // A connection closed before any reply gives the same message as a server that stays
             // silent.
             ScriptedReply r;
             r.raw = "";
             r.close_after = true;
             return r;
         },
         NOT_ANSWERING},
        {.name = "no reply within the limit",
         .reply =
             [](const std::string&) {
                 ScriptedReply r;
                 r.no_reply = true;
                 return r;
             },
         .expected = NOT_ANSWERING,
         .times_out = true},
        {.name = "body stalls until the limit",
         .reply =
             [](const std::string&) {
                 // Compare with the row above: the same limit runs out, but here the headers have
                 // come, so the error is about reading the body and no longer NOT_ANSWERING.
                 auto r = with_status("HTTP/1.1 200 OK", tags_body("[]"));
                 r.stall_at = 4;
                 return r;
             },
         .expected = "error: error reading response body",
         .times_out = true},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row keeps request_count() to that row's own requests.
        auto server = std::make_unique<ModelServer>();
        const std::string address = server->address();
        // The address has to be read first, because the reply may be built from it.
        server->set_reply(c.reply(address));
        Settings settings = settings_for(address);
        if (c.adjust) c.adjust(settings);
        std::string expected = c.expected;
        // 5 is the length of "{url}". Only its first occurrence is replaced, so a row can use it
        // once.
        if (const auto at = expected.find("{url}"); at != std::string::npos)
            expected.replace(at, 5, address + "/api/tags");
        // Gives 1 s to rows that must time out and 60 s to the others; the checks on elapsed below
        // depend on this choice.
        const EngineLimits limits = c.times_out ? quick_limits() : patient_limits();
        const auto start = Clock::now();
        EXPECT_EQ(describe(list_models_with(settings, {}, limits)), expected);
        const auto elapsed = Clock::now() - start;
        if (c.times_out) {
            // The limit given ended the request, not the program's own.
            EXPECT_GE(elapsed, limits.model_list - SLACK);
            EXPECT_LT(elapsed, MODEL_LIST_TIMEOUT - SLACK);
        } else {
            // Half of 60 s: a row that gives the right text only after waiting for the limit fails
            // here.
            EXPECT_LT(elapsed, limits.model_list / 2) << "ended by the time limit";
        }
        // Also shows that a failed request isn't tried again: apart from the two rows with refused
        // settings, exactly one is expected.
        EXPECT_EQ(server->request_count(), c.requests);
    }
}

TEST(EngineModels, StoppedServerDoesNotAnswer) {
    // With no listener on the port, the connection itself fails, and the user gets the same advice
    // as for a silent server.
    const auto settings = settings_for("http://127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_EQ(describe(list_models_with(settings)), NOT_ANSWERING);
}

TEST(EngineModels, UnansweredConnectionDoesNotAnswer) {
    UnansweredListener unanswered;
    // The listener's queue must be full, or the connection could be made and the test would no
    // longer cover a connect that gets no answer.
    ASSERT_TRUE(unanswered.ready()) << "could not fill the listener's queue";
    EXPECT_EQ(describe(list_models_with(settings_for(unanswered.address()), {}, quick_limits())), NOT_ANSWERING);
}

// Left unanswered, the request waits the whole 6 s, then ends by that limit:
// only it can end the request before the client's total limit of 3 minutes,
// however slow the machine.
TEST(EngineModels, DefaultLimitIsSixSeconds) {
    // Pins the default itself; the timing below shows that a call given no limits really uses it.
    EXPECT_EQ(EngineLimits{}.model_list.count(), 6'000);
    ScriptedReply hold;
    hold.no_reply = true;
    ModelServer server(hold);
    const auto start = Clock::now();
    // No limits are passed, on purpose, so this test takes about 6 s.
    EXPECT_EQ(describe(list_models_with(settings_for(server.address()))), NOT_ANSWERING);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 6s - SLACK);
    EXPECT_LT(elapsed, GENERATION_TIMEOUT - SLACK);
}

TEST(EngineModels, AbandonClosesTheConnection) {
    ScriptedReply hold;
    hold.no_reply = true;
    ModelServer server(hold);
    runtime::CancellationToken abandon;
    // The call blocks until the request ends, so it runs on its own thread while this one cancels
    // it. The result doesn't matter here, only what the server sees.
    std::thread runner([&] { (void)list_models_with(settings_for(server.address()), abandon, patient_limits()); });
    // Cancel only once the request has arrived: earlier, there might be no connection yet whose
    // closing the server could see.
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
    abandon.cancel();
    // Only the abandon can close it this early: the request's limit is far off.
    EXPECT_TRUE(server.wait_for_client_close(0, PATIENT_LIMIT / 2));
    runner.join();
}

}  // namespace
}  // namespace velko
