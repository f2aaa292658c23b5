// The page's commands with fuzzed argument texts, through dispatch_command_text
// into the strict reader and the argument readers, on one program on the fake
// desktop. The bodies run against the fake desktop and a scratch
// configuration folder only: the open session holds no text, so no writing
// run starts, and a model list whose settings would be accepted is asked of
// the in-process stand-in (one for the whole run, see reply_support.h).
#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "engine/http_client.h"
#include "fuzz_support.h"
#include "reply_support.h"
#include "app/commands.h"
#include "app/session.h"
#include "app/startup.h"
#include "support/fake_app.h"
#include "support/model_server.h"

using namespace velko;
using namespace std::chrono_literals;
using velko::fuzz::require;

namespace {

constexpr std::array<std::string_view, 12> COMMANDS{
    "hide_moxal",   "moxal_snapshot", "moxal_action",         "copy_result",  "get_settings",   "shortcut_defaults",
    "save_settings", "list_models",   "set_learning_enabled", "mark_learned", "clear_learning", "get_learning",
};

struct Program {
    velko::testing::FakeApp f{{"velko", "--background"}};

    Program() {
        if (!setup_app(*f.app)) fuzz::fail("setup_app failed");
        // libcurl's one-time global set-up (and OpenSSL's under it) keeps
        // per-thread data of the thread that first makes a client; done here
        // on the main thread, it is not taken for a leak of the first input
        // that reaches list_models on a pool thread.
        if (!build_http_client()) fuzz::fail("build_http_client failed");
        fuzz::stand_in().set_reply(velko::testing::json_reply(R"({"models":[{"name":"qwen3.5:9b"}]})"));
    }

    // An open menu session without text, so that moxal_action and
    // copy_result reach their bodies and stop there.
    void open_session() {
        bool open = false;
        {
            auto snapshot = f.app->state().snapshot.lock();
            open = snapshot->has_value();
        }
        if (!open) open_moxal_view(*f.app, "menu", std::nullopt);
    }

};

// A model list for accepted settings goes to the stand-in, never to whatever
// local port the input names.
void aim_at(json::Value& args, const velko::testing::ModelServer& server) {
    if (!read_settings_value(args, "list_models", "settings")) return;
    json::Value& settings = args["settings"];
    if (settings.is_object()) settings["endpoint"] = server.address();
    else if (settings.is_array() && !settings.empty()) settings[0] = server.address();
}

Program& program() {
    static Program p;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Program& p = program();
    fuzz::Input input(fuzz::as_text(data, size));
    const std::size_t choice = input.byte() % (COMMANDS.size() + 1);
    const std::string name(choice < COMMANDS.size() ? COMMANDS[choice] : input.until('\n'));
    std::string text(input.rest());
    const auto args = json::parse_strict(text);
    const bool readable = args && args->is_object();
    const bool asks_stand_in = readable && name == "list_models";
    if (asks_stand_in) {
        json::Value aimed = *args;
        aim_at(aimed, fuzz::stand_in());
        text = aimed.dump();
    }
    p.open_session();

    // The argument text as the page sends it, read by the program.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    const bool handled = dispatch_command_text(*p.f.app, name, text, [promise](CommandResult r) {
        promise->set_value(std::move(r));  // a second reply would throw: one reply per call
    });
    if (!readable) {
        // Refused whatever the name, before the call returns.
        require(handled, "an unreadable argument text was not handled", name);
        require(future.wait_for(0s) == std::future_status::ready, "an unreadable argument text was not refused at once",
                name);
        const CommandResult result = future.get();
        require(!result && result.error().starts_with("invalid args for command " + name + ": "),
                "an unreadable argument text was not refused with its text", result ? *result : result.error());
        return 0;
    }
    const bool known = std::find(COMMANDS.begin(), COMMANDS.end(), name) != COMMANDS.end();
    require(handled == known, "dispatch_command and the list of commands disagree", name);
    if (!handled) {
        require(future.wait_for(0s) == std::future_status::timeout, "an unknown command replied", name);
        return 0;
    }
    require(future.wait_for(10s) == std::future_status::ready, "a command did not reply", name);
    if (asks_stand_in) fuzz::require_connections_ended();
    const CommandResult result = future.get();
    if (result) {
        require(json::parse_strict(*result).has_value(), "a reply that is not JSON", *result);
    } else {
        require(!result.error().empty(), "a refusal without a message", name);
        if (result.error().starts_with("command "))
            require(result.error().starts_with("command " + name + " "), "a refusal naming another command",
                    result.error());
    }
    return 0;
}
