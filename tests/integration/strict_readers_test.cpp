// Every reader of JSON text from outside (settings.json, learning.json, the
// model server's replies, the page's argument objects) refuses a NUL byte
// outside a string, wherever it stands: a reader that stopped at the NUL
// would take the text before it for the whole.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/job.h"
#include "app/startup.h"
#include "learning/notebook.h"
#include "support/fake_app.h"
#include "support/model_server.h"
#include "support/temp_dir.h"
#include "unit/engine_test_helpers.h"

namespace velko {
namespace {

using testing::ModelServer;
using testing::TempDir;

// Wraps one JSON reader so that the same damaged texts can be tried on all of them.
struct Reader {
    std::string name;
    std::string valid;  // a text the reader takes
    // True when the reader took the text; each wrapper turns its reader's own sign of failure into
    // this one answer.
    std::function<bool(const std::string& text)> accepts;
};

// The last entry keeps a reference to program, so program must outlive the returned list. The file
// and server readers build a fresh folder or server for each call, so no text carries over to the
// next.
std::vector<Reader> readers(testing::FakeApp& program) {
    return {
        {"settings.json at start-up", R"({"model":"ab"})",
         [](const std::string& text) {
             TempDir dir;
             testing::write_file(dir.path() / "settings.json", text);
             // load_settings reports a refused file through its warning, so the absence of a
             // warning counts as acceptance.
             return !load_settings(dir.path() / "settings.json").warning.has_value();
         }},
        {"learning.json", book_to_json(new_book(true)),
         [](const std::string& text) {
             TempDir dir;
             testing::write_file(dir.path() / "learning.json", text);
             return !load_book(dir.path()).state.load_failed;
         }},
        {"a chat reply", testing::chat_reply_body("Bonjour."),
         [](const std::string& text) {
             ModelServer server(testing::json_reply(text));
             return run_action_with(testing::settings_for(server.address()), "Bonjour", Action::correct, {})
                 .has_value();
         }},
        {"a model list reply", R"({"models":[{"name":"qwen3:4b"}]})",
         [](const std::string& text) {
             ModelServer server(testing::json_reply(text));
             return list_models_with(testing::settings_for(server.address())).has_value();
         }},
        {"a command's argument object", R"({"sessionId":1})",
         [&program](const std::string& text) {
             std::optional<CommandResult> reply;
             dispatch_command_text(*program.app, "get_settings", text,
                                   [&reply](CommandResult r) { reply = std::move(r); });
             // No reply counts as a refusal, as does a reply holding an error. Only a reply
             // delivered during the dispatch call is seen.
             return reply && reply->has_value();
         }},
    };
}

TEST(StrictReaders, ANulByteOutsideAStringIsRefused) {
    testing::FakeApp program{{"velko", "--background"}};
    ASSERT_TRUE(setup_app(*program.app).has_value());
    // Built by count because a string made from the literal "\0" would stop at the NUL and be
    // empty.
    const std::string nul(1, '\0');
    struct Place {
        std::string name;
        std::function<std::string(const std::string& valid)> put;
    };
    // With {"model":"ab"}, the token case puts the NUL right after the opening brace, and the
    // string case right after the first quote, before the m of model.
    const std::vector<Place> places = {
        {"after the value, then garbage", [&](const std::string& v) { return v + nul + "garbage"; }},
        {"after the value", [&](const std::string& v) { return v + nul; }},
        {"in the white space after the value", [&](const std::string& v) { return v + "\n" + nul + " "; }},
        {"before the value", [&](const std::string& v) { return nul + v; }},
        {"between two tokens", [&](const std::string& v) { return v.substr(0, 1) + nul + v.substr(1); }},
        {"inside a string",  // where JSON allows it only escaped
         [&](const std::string& v) { return v.substr(0, v.find('"') + 1) + nul + v.substr(v.find('"') + 1); }},
    };
    for (const Reader& reader : readers(program)) {
        SCOPED_TRACE(reader.name);
        // The undamaged text must pass first; otherwise a reader that refused everything would
        // satisfy the checks below.
        ASSERT_TRUE(reader.accepts(reader.valid)) << reader.valid;
        for (const Place& place : places) EXPECT_FALSE(reader.accepts(place.put(reader.valid))) << place.name;
    }
}

}  // namespace
}  // namespace velko
