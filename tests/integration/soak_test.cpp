// A long run of the core on the fake desktop with the real runtime, the real
// HTTP client and the model-server stand-in: thousands of sessions with
// random timings, while the invariants below are checked as it goes.
//
//   - The clipboard is written only by copy_result (with the result of the
//     session it names) or with a model result of the current session after
//     the four-part check: the run's token had not fired and its session was
//     still current (no newer capture since its request, whether that one
//     copied anything or not), the writing thread saw the clipboard still hold
//     the captured text, at the sequence number it had when the request was
//     made.
//   - No run reports after its token fired: some requests cancel the
//     session's token before their reply leaves the server; nothing of those
//     runs may reach the clipboard or the page.
//   - Session ids only grow.
//   - settings.json and learning.json always load.
//   - No deadlock: a watchdog ends the process if the run outlives its bound.
//   - A run left to itself ends as its reply says: the user sometimes waits
//     for the result before doing anything else (the other drivers pause),
//     and then a result reaches the clipboard, a failure shows in the
//     window, a stalled run is cancelled. However slow the machine, and
//     however often the other sessions are superseded, these sessions
//     deliver, cancel and save.
//
// VELKO_SOAK_SESSIONS sets the number of captured sessions (default 2000),
// VELKO_SOAK_SEED the seed of the random choices (printed at the start).
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/capture.h"
#include "app/commands.h"
#include "app/delivery.h"
#include "app/session.h"
#include "app/startup.h"
#include "app/tray.h"
#include "support/fake_app.h"
#include "support/model_server.h"
#include "support/wait.h"

namespace velko {
namespace {

using namespace std::chrono_literals;
using desktop::WatchedKey;
using desktop::fake::FakeSystem;
using testing::FakeApp;
using testing::ModelServer;
using testing::ReceivedRequest;
using testing::ScriptedReply;
using SteadyClock = std::chrono::steady_clock;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
    return ec == std::errc() && *end == '\0' ? value : fallback;
}

// The tag a model reply carries at its start: "R<n>#" (a result) or
// "E<n>#" (an error text).
std::string result_tag(std::uint64_t n) { return "R" + std::to_string(n) + "#"; }
std::string error_tag(std::uint64_t n) { return "E" + std::to_string(n) + "#"; }

std::optional<std::uint64_t> tag_of_result(std::string_view text) {
    if (!text.starts_with('R')) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), n);
    if (ec != std::errc() || end == text.data() + text.size() || *end != '#') return std::nullopt;
    return n;
}

// How the stand-in answers a chat request.
enum class Fate {
    result,     // a result, to be delivered
    failure,    // an error, a blank answer or a cut-off one: the run fails
    stall,      // no answer until the run is abandoned
    cancelled,  // the session's token is cancelled before the reply
};

// What the stand-in server did with one chat request.
struct RequestRecord {
    std::string selection;            // the user message: the captured text
    std::uint32_t arrival_sequence;   // clipboard sequence when it arrived
    std::size_t arrival_log;          // FakeSystem::log length when it arrived
    bool cancelled_before_reply;      // the session's token was cancelled before the reply
    Fate fate = Fate::result;
    bool delivered = false;           // its result reached the clipboard
};

// Lets one driver have the desktop to itself for a while: the others take
// their steps only when it does not.
class Turns {
public:
    // Around one step of a driver that may pause.
    void enter() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !held_; });
        ++active_;
    }
    void leave() {
        {
            std::lock_guard lock(mutex_);
            --active_;
        }
        changed_.notify_all();
    }
    // Waits for the steps under way to end, and keeps new ones out until release().
    void hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.wait(lock, [this] { return active_ == 0; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int active_ = 0;
};

// One step of a driver that pauses while another holds the turns.
class Step {
public:
    explicit Step(Turns& turns) : turns_(turns) { turns_.enter(); }
    ~Step() { turns_.leave(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

private:
    Turns& turns_;
};

// Texts the foreground application holds as its selection.
const std::vector<std::string> SELECTIONS = {
    "Il a manger une pomme et sa va.",
    "Bonjour, je voulais savoir si vous etes disponible demain.",
    "the quick brown fox jump over the lazy dog",
    "Ces messages sont arrivés : ses réponses aussi.",
    "Ünïcödé — “quotes” and emoji 🙂 in the text",
    "line one\nline two\r\n\ttabbed",
};

// One keyboard step in this many is a patient session; after the others,
// at most this many more make sure that results were delivered, runs
// cancelled and settings saved. Each waits this long at most for each stage.
constexpr std::uint64_t PATIENT_ONE_IN = 12;
constexpr int PATIENT_EXTRA_LIMIT = 100;
constexpr auto PATIENT_WAIT_LIMIT = 30000ms;

const std::vector<std::string> BINDING_SETS = {
    R"({"menu":"Control+Shift+Space","correct":"Control+Alt+KeyX","english":"Control+Alt+KeyC","improve":"Control+Alt+KeyV"})",
    R"({"menu":"Control+Alt+Space","correct":"Control+Alt+KeyK","english":"","improve":"Super+KeyI"})",
    R"(["Super+Shift+KeyM","","Control+Alt+KeyE",""])",
};

class Soak {
public:
    Soak(std::uint64_t seed, std::uint64_t sessions) : seed_(seed), target_sessions_(sessions) {}

    void run();

    // Results.
    std::vector<std::string> violations() {
        std::lock_guard lock(violations_mutex_);
        return violations_;
    }
    std::uint64_t captures() const { return captures_.load(); }
    std::uint64_t deliveries() const { return deliveries_.load(); }
    std::uint64_t cancelled_in_flight() const { return cancelled_in_flight_.load(); }
    std::uint64_t copy_writes() const { return copy_writes_.load(); }
    std::uint64_t requests() const { return next_tag_.load(); }
    std::uint64_t saves() const { return saves_.load(); }
    std::uint64_t notebook_commands() const { return notebook_commands_.load(); }
    std::uint64_t checks() const { return file_checks_.load(); }
    std::uint64_t patient_sessions() const { return patient_sessions_.load(); }
    std::uint64_t patient_deliveries() const { return patient_deliveries_.load(); }
    std::uint64_t patient_disturbed() const { return patient_disturbed_.load(); }

private:
    void violation(std::string text) {
        std::lock_guard lock(violations_mutex_);
        if (violations_.size() < 50) violations_.push_back(std::move(text));
    }

    void prepare();
    ScriptedReply serve(const ReceivedRequest& request);
    void check_write(const std::string& text, const FakeSystem::ClipboardView& seen);
    void keyboard(std::uint64_t stream);
    void patient_session(std::mt19937_64& rng);
    std::optional<std::pair<std::uint64_t, RequestRecord>> request_for(const std::string& selection);
    void page(std::uint64_t stream);
    void other_applications(std::uint64_t stream);
    void monitor();
    void check_files();
    void finish();
    void check_reports();
    bool running() const { return !stop_.load(); }
    void note_step(int driver, const char* what) { last_step_[driver].store(what); }

    CommandResult call(std::string_view name, const json::Value& args);
    std::optional<json::Value> snapshot();
    std::string settings_argument(std::mt19937_64& rng);

    const std::uint64_t seed_;
    const std::uint64_t target_sessions_;

    FakeApp f{{"velko", "--background"}};
    std::unique_ptr<ModelServer> server_;

    std::mutex records_mutex_;  // taken inside the fake's mutex (write hook), never around it
    std::map<std::uint64_t, RequestRecord> records_;

    std::mutex violations_mutex_;  // innermost
    std::vector<std::string> violations_;

    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> captures_{0};  // copies the foreground application made
    std::atomic<std::uint64_t> next_tag_{0};
    std::atomic<std::uint64_t> deliveries_{0};
    std::atomic<std::uint64_t> cancelled_in_flight_{0};
    std::atomic<std::uint64_t> copy_writes_{0};
    std::atomic<std::uint64_t> saves_{0};
    std::atomic<std::uint64_t> notebook_commands_{0};
    std::atomic<std::uint64_t> file_checks_{0};
    std::atomic<std::uint64_t> patient_sessions_{0};
    std::atomic<std::uint64_t> patient_deliveries_{0};
    std::atomic<std::uint64_t> patient_disturbed_{0};
    // The page and the other applications pause while a patient user waits.
    Turns turns_;
    // Held while the stand-in counts and makes a cancellation, so that a
    // count read under it covers every cancellation made after.
    std::mutex cancel_mutex_;
    std::atomic<const char*> last_step_[3] = {"start", "start", "start"};  // keyboard, page, other applications
};

// The text copy_result is expected to write, on the thread that calls it.
thread_local const std::string* t_copy_expected = nullptr;
// What the foreground application copied last for a capture on this thread.
thread_local std::optional<std::string> t_copied;
// The token of that capture's run, as the capture had made it: read while the
// capture holds the run guard, so that no newer capture can have replaced it.
thread_local std::optional<runtime::CancellationToken> t_copy_token;

void Soak::prepare() {
    f.system.record_clipboard = true;
    f.system.on_write = [this](const std::string& text, const FakeSystem::ClipboardView& seen) {
        check_write(text, seen);
    };
    // Every run and model list opens a connection, and how many the page
    // makes depends on the machine's speed: none may be left in TIME_WAIT,
    // which would hold an ephemeral port for a minute.
    server_ = std::make_unique<ModelServer>(testing::json_reply("{}"),
                                            testing::ServerOptions{.leave_no_time_wait = true});
    server_->set_handler([this](const ReceivedRequest& request) { return serve(request); });

    // The stored settings point at the stand-in from the start.
    Settings settings = default_settings();
    settings.endpoint = server_->address();
    testing::write_file(f.config_dir() / "settings.json", settings_to_json(settings));
    if (auto ready = setup_app(*f.app); !ready) {
        violation("setup_app failed: " + ready.error());
        return;
    }
    f.system.set_shortcut_handler([this](const ShortcutKey& key, desktop::ShortcutState state) {
        on_global_shortcut(*f.app, key, state);
    });
    // The foreground application copies its selection on Ctrl+C.
    f.system.on_copy = [this] {
        const std::uint64_t k = ++captures_;
        std::mt19937_64 rng(seed_ ^ (k * 0x9E3779B97F4A7C15ull));
        const auto pick = rng() % 100;
        std::string text;
        if (pick < 4) text = " \n\t ";  // a blank selection: nothing copied
        else text = "S" + std::to_string(k) + ": " + SELECTIONS[rng() % SELECTIONS.size()];
        t_copied = text;
        t_copy_token = f.app->state().cancel_token.lock()->clone();
        f.system.set_clipboard(std::move(text));
        if (pick >= 4 && pick < 7) {
            std::lock_guard lock(f.system.mutex);  // the user switched windows during the copy
            f.system.foreground = {0x5000 + (k % 3), 77};
        }
    };
}

ScriptedReply Soak::serve(const ReceivedRequest& request) {
    if (request.target == "/api/tags")
        return testing::json_reply(R"({"models":[{"name":"qwen3.5:9b"},{"name":"llama3:8b"}]})");
    const std::uint64_t tag = ++next_tag_;
    std::mt19937_64 rng(seed_ ^ (tag * 0xD1B54A32D192ED03ull));

    RequestRecord record{};
    std::string system_prompt;
    try {
        const auto body = json::Value::parse(request.body);
        system_prompt = body.at("messages").at(0).at("content").get<std::string>();
        record.selection = body.at("messages").at(1).at("content").get<std::string>();
    } catch (const std::exception& e) {
        violation(std::string("a chat request the stand-in cannot read: ") + e.what());
        return testing::json_reply(R"({"error":"bad request"})", "HTTP/1.1 400 Bad Request");
    }
    {
        std::lock_guard lock(f.system.mutex);
        record.arrival_sequence = f.system.sequence;
        record.arrival_log = f.system.log.size();
    }
    const auto fate = rng() % 100;
    record.cancelled_before_reply = fate < 6 || tag % 25 == 0;  // at least one in 25
    record.fate = record.cancelled_before_reply ? Fate::cancelled
                  : fate < 19                   ? Fate::failure
                  : fate < 20                   ? Fate::stall
                                                : Fate::result;
    {
        std::lock_guard lock(records_mutex_);
        records_[tag] = record;
    }
    if (record.cancelled_before_reply) {
        // As if the user closed the window while the model works: the
        // session's token fires before the reply leaves.
        std::lock_guard lock(cancel_mutex_);
        ++cancelled_in_flight_;
        cancel_moxal_run(*f.app);
    }

    std::string result = result_tag(tag) + " ";
    if (system_prompt.find("Correct only") != std::string::npos) {
        std::string corrected = record.selection;
        for (const auto& [from, to] : {std::pair{"manger", "mangé"}, std::pair{"sa va", "ça va"},
                                       std::pair{"etes", "êtes"}, std::pair{"jump", "jumps"}})
            if (const auto at = corrected.find(from); at != std::string::npos)
                corrected.replace(at, std::string_view(from).size(), to);
        result += corrected;
    } else {
        result += "<" + record.selection + ">";
    }

    json::Value reply = {{"model", "qwen3.5:9b"}, {"done", true}, {"done_reason", "stop"},
                         {"message", {{"role", "assistant"}, {"content", result}}}};
    ScriptedReply scripted;
    if (fate >= 6 && fate < 14) {
        scripted = testing::json_reply(json::Value{{"error", error_tag(tag) + " model failed"}}.dump(),
                                       "HTTP/1.1 500 Internal Server Error");
    } else if (fate >= 14 && fate < 17) {
        reply["message"]["content"] = "  ";
        scripted = testing::json_reply(reply.dump());
    } else if (fate >= 17 && fate < 19) {
        reply["done_reason"] = "length";
        scripted = testing::json_reply(reply.dump());
    } else {
        scripted = testing::json_reply(reply.dump());
    }
    if (fate >= 19 && fate < 20) scripted.no_reply = true;  // stalls until the run is abandoned
    scripted.delay = fate >= 20 && fate < 30 ? std::chrono::milliseconds(20 + rng() % 120)
                                             : std::chrono::milliseconds(rng() % 6);
    return scripted;
}

// Runs inside FakeSystem::write_clipboard with the fake's mutex held.
void Soak::check_write(const std::string& text, const FakeSystem::ClipboardView& seen) {
    if (t_copy_expected) {
        ++copy_writes_;
        if (text != *t_copy_expected)
            violation("copy_result wrote \"" + text + "\" for a session whose result is \"" + *t_copy_expected + "\"");
        return;
    }
    const auto tag = tag_of_result(text);
    if (!tag) {
        violation("the clipboard was written with a text that is no model result: \"" + text + "\"");
        return;
    }
    RequestRecord record;
    {
        std::lock_guard lock(records_mutex_);
        const auto it = records_.find(*tag);
        if (it == records_.end()) {
            violation("the clipboard was written with the result of an unknown request " + std::to_string(*tag));
            return;
        }
        it->second.delivered = true;
        record = it->second;
    }
    const std::string who = "the result of request " + std::to_string(*tag);
    if (record.cancelled_before_reply) violation(who + " reached the clipboard after its token fired");
    if (seen.text != record.selection)
        violation(who + " was written without the writer having read the captured text just before");
    if (seen.sequence != record.arrival_sequence)
        violation(who + " was written although the clipboard changed during the run (sequence " +
                  std::to_string(record.arrival_sequence) + " then " +
                  (seen.sequence ? std::to_string(*seen.sequence) : std::string("never read")) + ")");
    // A capture sends its copy keystrokes after it has cancelled the current
    // token and before it stores its session, all under the run guard: once
    // one has, no older run may deliver (whether it then copied anything or not).
    const auto& log = f.system.log;
    for (std::size_t i = record.arrival_log; i < log.size(); ++i)
        if (log[i] == "copy") {
            violation(who + " was written after a newer capture had begun");
            break;
        }
    ++deliveries_;
}

CommandResult Soak::call(std::string_view name, const json::Value& args) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    if (!dispatch_command(*f.app, name, args, [promise](CommandResult r) { promise->set_value(std::move(r)); })) {
        violation("command " + std::string(name) + " was not handled");
        return std::unexpected(std::string("not handled"));
    }
    if (future.wait_for(20s) != std::future_status::ready) {
        violation("command " + std::string(name) + " did not reply within 20 s");
        return std::unexpected(std::string("no reply"));
    }
    return future.get();
}

std::optional<json::Value> Soak::snapshot() {
    const auto reply = call("moxal_snapshot", json::Value::object());
    if (!reply) {
        violation("moxal_snapshot refused: " + reply.error());
        return std::nullopt;
    }
    auto value = json::parse_strict(*reply);
    if (!value) {
        violation("moxal_snapshot replied with text that is not JSON: " + *reply);
        return std::nullopt;
    }
    if (value->is_null()) return std::nullopt;
    return std::move(*value);
}

std::string Soak::settings_argument(std::mt19937_64& rng) {
    const std::string port = std::to_string(server_->port());
    const std::vector<std::string> endpoints = {"http://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/",
                                                " http://127.1:" + port + " ", "http://localhost:" + port};
    const std::string endpoint = endpoints[rng() % endpoints.size()];  // the last one is refused
    const std::string language = rng() % 2 ? "fr" : "en";
    const std::string model = rng() % 2 ? "qwen3.5:9b" : "llama3:8b";
    return R"({"settings":{"endpoint":)" + json::quote(endpoint) + R"(,"model":)" + json::quote(model) +
           R"(,"language":")" + language + R"(","shortcuts":)" + BINDING_SETS[rng() % BINDING_SETS.size()] + "}}";
}

// The user at the keyboard: shortcuts, captures, keys held down.
void Soak::keyboard(std::uint64_t stream) {
    std::mt19937_64 rng(seed_ + stream);
    const std::uint64_t max_steps = target_sessions_ * 60 + 1000;
    for (std::uint64_t step = 0; step < max_steps && running() && captures_.load() < target_sessions_; ++step) {
        if (rng() % PATIENT_ONE_IN == 0) {
            note_step(0, "patient session");
            patient_session(rng);
            continue;
        }
        const auto pick = rng() % 100;
        if (pick < 55) {
            note_step(0, "shortcut");
            std::vector<ParsedBinding> bindings;
            {
                auto settings = f.app->state().settings.lock();
                if (auto parsed = parse_bindings(settings->shortcuts)) bindings = std::move(*parsed);
            }
            if (!bindings.empty()) {
                // The menu shortcut half the time, a direct action otherwise.
                const auto& binding = rng() % 2 ? bindings.front() : bindings[rng() % bindings.size()];
                f.system.press(binding.key);
            }
        } else if (pick < 80) {
            note_step(0, "capture_selection");
            static constexpr std::uint8_t CODES[] = {MENU_BINDING_CODE, MENU_BINDING_CODE, 0, 1, 3};
            capture_selection(*f.app, {f.system.foreground_window(), CODES[rng() % std::size(CODES)]});
        } else if (pick < 83) {
            note_step(0, "capture with a key held");
            {
                std::lock_guard lock(f.system.mutex);
                f.system.keys_down = {rng() % 2 ? WatchedKey::Shift : WatchedKey::RightSuper};
            }
            capture_selection(*f.app, {f.system.foreground_window(), MENU_BINDING_CODE});
            std::lock_guard lock(f.system.mutex);
            f.system.keys_down.clear();
        } else if (pick < 88) {
            note_step(0, "capture with blocked input");
            {
                std::lock_guard lock(f.system.mutex);
                f.system.copy_inserts = 2;
            }
            capture_selection(*f.app, {f.system.foreground_window(), 0});
            std::lock_guard lock(f.system.mutex);
            f.system.copy_inserts = 4;
        } else {
            note_step(0, "idle");
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
    }
    // Until the paths the run is meant to stress were taken, whatever the
    // machine's speed: patient sessions deliver, cancel and save.
    for (int extra = 0; extra < PATIENT_EXTRA_LIMIT && running() &&
                        (deliveries_.load() == 0 || cancelled_in_flight_.load() == 0 || saves_.load() == 0);
         ++extra) {
        note_step(0, "patient session after the others");
        patient_session(rng);
    }
}

// The request the stand-in received for `selection`, with its tag.
std::optional<std::pair<std::uint64_t, RequestRecord>> Soak::request_for(const std::string& selection) {
    std::lock_guard lock(records_mutex_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it)
        if (it->second.selection == selection) return *it;
    return std::nullopt;
}

// A user who presses a direct-action shortcut and waits for its result
// before doing anything else; the page and the other applications pause
// meanwhile. A run of an earlier session may still reach the stand-in and
// cancel the current token, and a capture started by an earlier shortcut
// may still run (it replaces the token of this capture as it begins): such a
// session is counted as disturbed, and only the undisturbed ones are held to
// their reply's outcome.
void Soak::patient_session(std::mt19937_64& rng) {
    turns_.hold();
    ++patient_sessions_;
    AppState& state = f.app->state();
    std::uint64_t cancels_before = 0;
    {
        std::lock_guard lock(cancel_mutex_);
        cancels_before = cancelled_in_flight_.load();
    }
    std::size_t log_before = 0;
    {
        std::lock_guard lock(f.system.mutex);
        log_before = f.system.log.size();
    }
    const auto session_now = [&] { return state.moxal_state.lock()->session_id; };

    // The capture is dropped while an earlier run ends: the user presses again.
    static constexpr std::uint8_t DIRECT_CODES[] = {0, 1, 3};
    const std::uint8_t code = DIRECT_CODES[rng() % std::size(DIRECT_CODES)];
    const bool captured = testing::wait_until(
        [&] {
            t_copied.reset();
            t_copy_token.reset();
            capture_selection(*f.app, {f.system.foreground_window(), code});
            return t_copied.has_value();
        },
        PATIENT_WAIT_LIMIT);
    if (!captured) violation("a capture was dropped for " + std::to_string(PATIENT_WAIT_LIMIT.count()) + " ms");
    const auto captured_at = SteadyClock::now();

    // The run of this capture, when it copied a selection (the selection may
    // be blank, or the user may have switched windows during the copy).
    MoxalState session;
    if (captured) session = *state.moxal_state.lock();
    const bool ours = captured && !session.note && session.source == *t_copied;
    std::optional<std::pair<std::uint64_t, RequestRecord>> request;
    bool ended = true;
    if (ours) {
        // The run has ended once its token fired or its session was replaced.
        const auto over = [&] { return t_copy_token->is_cancelled() || session_now() != session.session_id; };
        // Its request reaches the stand-in, unless the run ended before. The
        // end is looked at before the request: a request made before the end
        // is then recorded, even when the run ends between the two looks.
        testing::wait_until(
            [&] {
                const bool done = over();
                request = request_for(session.source);
                return request.has_value() || done;
            },
            PATIENT_WAIT_LIMIT);
        // The user closes the window of a run that does not end.
        if (request && request->second.fate == Fate::stall) cancel_moxal_run(*f.app);
        ended = testing::wait_until(
            [&] { return over() || (request && request_for(session.source)->second.delivered); },
            PATIENT_WAIT_LIMIT);
        if (!ended)
            violation("a run left to itself neither ended nor reported in " +
                      std::to_string(PATIENT_WAIT_LIMIT.count()) + " ms (session " +
                      std::to_string(session.session_id) + ")");
    }

    // What the run left, read before the disturbances: a capture that began
    // after this read cannot have written it.
    const MoxalState after = *state.moxal_state.lock();
    // The run ended, so its request, if it made one, was recorded before.
    if (ours) request = request_for(session.source);
    std::size_t copies = 0;
    std::string log_since;
    {
        std::lock_guard lock(f.system.mutex);
        for (std::size_t i = log_before; i < f.system.log.size(); ++i) {
            copies += f.system.log[i] == "copy";
            if (log_since.size() < 300) log_since += (log_since.empty() ? "" : ", ") + f.system.log[i];
        }
    }
    const std::uint64_t cancels_after = cancelled_in_flight_.load();
    // A capture replaces the token as it begins, before it copies anything:
    // a token that is no longer this capture's shows a newer capture at once.
    bool replaced = false;
    bool fired = false;
    if (captured) {
        auto token = state.cancel_token.lock();
        replaced = *token != *t_copy_token;
        fired = t_copy_token->is_cancelled();
    }
    const bool own_cancel = request && request->second.fate == Fate::cancelled;
    const bool disturbed = replaced || copies > 1 || cancels_after != cancels_before + (own_cancel ? 1 : 0);
    if (disturbed) ++patient_disturbed_;
    if (ours && ended && !disturbed) {
        const std::string who = "a run left to itself (session " + std::to_string(session.session_id) + ")";
        const bool reported =
            after.session_id != session.session_id && after.note.has_value() && after.source == session.source;
        const Fate fate = request ? request->second.fate : Fate::failure;  // no request: it failed before
        const bool delivered = request && request->second.delivered;
        const std::string seen =
            std::string(" [") + (request ? "request " + std::to_string(request->first) : "no request") + "; after " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - captured_at)
                               .count()) +
            " ms: session " + std::to_string(after.session_id) + ", note " + after.note.value_or("none") +
            ", source " + (after.source == session.source ? "its own" : "\"" + after.source.substr(0, 12) + "\"") +
            "; token " + (fired ? "fired" : "not fired") + "; stand-in cancels " + std::to_string(cancels_before) +
            " then " + std::to_string(cancels_after) + "; desktop log since the capture: " + log_since + "]";
        if (fate == Fate::result && !delivered)
            violation(who + " did not deliver its result: " + after.note.value_or("no message") + seen);
        if (fate == Fate::result && delivered) ++patient_deliveries_;
        if (fate == Fate::failure && !reported) violation(who + " failed without showing it" + seen);
        if (fate != Fate::result && delivered) violation(who + " delivered a reply that is no result" + seen);
    }

    // The user saves the settings now and then.
    if (saves_.load() == 0 || rng() % 3 == 0) {
        const auto reply = call("save_settings", json::parse_strict(settings_argument(rng)).value());
        if (reply) ++saves_;
    }
    turns_.release();
}

// The page: actions, copy, close, settings, notebook, tray.
void Soak::page(std::uint64_t stream) {
    std::mt19937_64 rng(seed_ + stream);
    static constexpr const char* ACTIONS[] = {"correct", "english", "french", "improve", "english_improve", "prompt"};
    while (running()) {
        Step step(turns_);
        const auto pick = rng() % 100;
        if (pick < 40) {
            note_step(1, "moxal_action");
            if (const auto open = snapshot()) {
                std::uint64_t id = (*open)["session_id"].get<std::uint64_t>();
                if (rng() % 10 == 0) id = id > 1 ? id - 1 : id + 1;  // a stale session
                const auto reply = call("moxal_action", {{"sessionId", id}, {"action", ACTIONS[rng() % 6]}});
                if (!reply && reply.error().empty()) violation("moxal_action refused without a message");
            }
        } else if (pick < 55) {
            note_step(1, "hide_moxal");
            if (rng() % 4 == 0) (void)on_window_event(*f.app, WindowEvent::CloseRequested);
            else (void)call("hide_moxal", json::Value::object());
        } else if (pick < 67) {
            note_step(1, "copy_result");
            if (const auto open = snapshot()) {
                const std::string expected = (*open)["result"].get<std::string>();
                const std::uint64_t before = copy_writes_.load();
                t_copy_expected = &expected;
                const auto reply = call("copy_result", {{"sessionId", (*open)["session_id"]}});
                t_copy_expected = nullptr;
                if (reply && copy_writes_.load() != before + 1)
                    violation("copy_result replied ok without writing the clipboard once");
                if (!reply && copy_writes_.load() != before) violation("copy_result refused but wrote the clipboard");
                if (!reply && reply.error() != MSG_RESULT_EXPIRED && reply.error() != MSG_NO_RESULT &&
                    reply.error() != MSG_CLIPBOARD_BUSY)
                    violation("copy_result refused with an unexpected text: " + reply.error());
            }
        } else if (pick < 74) {
            note_step(1, "save_settings");
            const auto reply = call("save_settings", json::parse_strict(settings_argument(rng)).value());
            if (reply) ++saves_;
        } else if (pick < 86) {
            note_step(1, "notebook");
            ++notebook_commands_;
            const auto choice = rng() % 4;
            if (choice == 0) {
                (void)call("get_learning", json::Value::object());
            } else if (choice == 1) {
                (void)call("set_learning_enabled", {{"enabled", rng() % 4 != 0}});
            } else if (choice == 2) {
                const auto view = call("get_learning", json::Value::object());
                if (view) {
                    const auto parsed = json::parse_strict(*view);
                    if (parsed && !(*parsed)["entries"].empty()) {
                        const auto& entries = (*parsed)["entries"];
                        const auto& entry = entries[rng() % entries.size()];
                        (void)call("mark_learned", {{"id", entry["id"]}, {"mastered", rng() % 2 == 0}});
                    }
                }
            } else if (rng() % 5 == 0) {
                (void)call("clear_learning", json::Value::object());
            }
        } else if (pick < 89) {
            note_step(1, "tray");
            on_tray_menu(*f.app, rng() % 2 ? "open" : "settings");
        } else if (pick < 91) {
            note_step(1, "list_models");
            (void)call("list_models", json::parse_strict(settings_argument(rng)).value());
        } else if (pick < 93) {
            note_step(1, "get_settings");
            const auto reply = call("get_settings", json::Value::object());
            if (!reply || !read_settings(*reply)) violation("get_settings gave settings that do not read");
        } else {
            note_step(1, "idle");
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2500));
    }
}

// Other applications: the clipboard changes, the foreground window moves,
// the Moxal window loses the focus.
void Soak::other_applications(std::uint64_t stream) {
    std::mt19937_64 rng(seed_ + stream);
    std::uint64_t copies = 0;
    while (running()) {
        Step step(turns_);
        const auto pick = rng() % 100;
        if (pick < 40) {
            note_step(2, "user copy");
            f.system.set_clipboard("U" + std::to_string(++copies) + " copied elsewhere");
        } else if (pick < 55) {
            note_step(2, "user copies the selection again");
            std::optional<std::string> current;
            {
                std::lock_guard lock(f.system.mutex);
                current = f.system.clipboard;
            }
            if (current) f.system.set_clipboard(*current);
        } else if (pick < 65) {
            note_step(2, "foreground");
            std::lock_guard lock(f.system.mutex);
            f.system.foreground = {0x1234 + rng() % 2, 42};
        } else if (pick < 75) {
            note_step(2, "focus lost");
            std::lock_guard lock(f.framework.mutex);
            f.framework.window.focused = false;
        } else {
            note_step(2, "idle");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
    }
}

void Soak::check_files() {
    const LoadedSettings settings = load_settings(f.config_dir() / "settings.json");
    if (settings.warning) violation("settings.json does not load: " + *settings.warning);
    const LoadedBook book = load_book(f.config_dir());
    if (book.state.load_failed) violation("learning.json does not load");
    ++file_checks_;
}

// Session ids only grow; the files always load.
void Soak::monitor() {
    std::uint64_t last_session = 0;
    std::uint64_t last_counter = 0;
    std::uint64_t round = 0;
    while (running()) {
        // The session first: an id read after the counter could be newer than it.
        const std::uint64_t session = f.app->state().moxal_state.lock()->session_id;
        const std::uint64_t counter = f.app->state().session_counter.load();
        if (counter < last_counter) violation("the session counter went back");
        if (session < last_session)
            violation("the current session id went back from " + std::to_string(last_session) + " to " +
                      std::to_string(session));
        if (session >= counter) violation("a current session id the counter has not given yet");
        last_counter = counter;
        last_session = session;
        if (++round % 8 == 0) check_files();
        std::this_thread::sleep_for(2ms);
    }
}

// Ends the runs still going and lets every task finish: the stand-in goes
// first, so that a capture still queued cannot start a run that waits on it.
void Soak::finish() {
    server_.reset();
    cancel_moxal_run(*f.app);
    hide_moxal(*f.app);
    f.runtime.reset();
}

// Nothing of a run whose token fired before its reply reached the page.
void Soak::check_reports() {
    std::vector<std::uint64_t> cancelled;
    {
        std::lock_guard lock(records_mutex_);
        for (const auto& [tag, record] : records_)
            if (record.cancelled_before_reply) cancelled.push_back(tag);
    }
    std::vector<desktop::fake::EmittedEvent> events;
    {
        std::lock_guard lock(f.framework.mutex);
        events = f.framework.events;
    }
    for (const auto& event : events)
        for (const std::uint64_t tag : cancelled)
            if (event.payload.find(result_tag(tag)) != std::string::npos ||
                event.payload.find(error_tag(tag)) != std::string::npos)
                violation("request " + std::to_string(tag) + ", cancelled before its reply, reported to the page: " +
                          event.name + " " + event.payload);
}

void Soak::run() {
    // No deadlock: the whole run, drain included, ends within its bound.
    const auto bound = 120s + std::chrono::milliseconds(target_sessions_ * 60);
    std::mutex watch_mutex;
    std::condition_variable watch_changed;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(watch_mutex);
        if (watch_changed.wait_for(lock, bound, [&] { return done; })) return;
        std::fprintf(stderr,
                     "soak: still running after %lld s (a deadlock?); seed %llu; captures %llu, requests %llu; "
                     "last steps: keyboard %s, page %s, other applications %s\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(bound).count()),
                     static_cast<unsigned long long>(seed_), static_cast<unsigned long long>(captures_.load()),
                     static_cast<unsigned long long>(next_tag_.load()), last_step_[0].load(), last_step_[1].load(),
                     last_step_[2].load());
        std::abort();
    });

    prepare();
    if (violations().empty()) {
        std::thread keyboard_thread([this] { keyboard(1); });
        std::thread page_thread([this] { page(2); });
        std::thread other_thread([this] { other_applications(3); });
        std::thread monitor_thread([this] { monitor(); });
        keyboard_thread.join();  // ends once enough sessions were captured
        stop_ = true;
        page_thread.join();
        other_thread.join();
        monitor_thread.join();
        finish();
        check_files();
        check_reports();
    }

    {
        std::lock_guard lock(watch_mutex);
        done = true;
    }
    watch_changed.notify_all();
    watchdog.join();
}

TEST(Soak, SessionsWithRandomTimings) {
    const std::uint64_t seed = env_number("VELKO_SOAK_SEED", std::random_device{}());
    const std::uint64_t sessions = env_number("VELKO_SOAK_SESSIONS", 2000);
    std::printf("soak: seed %llu (VELKO_SOAK_SEED), %llu sessions (VELKO_SOAK_SESSIONS)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(sessions));
    std::fflush(stdout);
    ::testing::Test::RecordProperty("seed", std::to_string(seed));

    Soak soak(seed, sessions);
    const auto start = SteadyClock::now();
    soak.run();
    const auto seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    std::printf("soak: %.1f s, %llu captures, %llu requests, %llu results delivered, %llu copies, "
                "%llu runs cancelled in flight, %llu settings saved, %llu notebook commands, %llu file checks; "
                "%llu patient sessions, %llu of them delivered, %llu disturbed\n",
                seconds, static_cast<unsigned long long>(soak.captures()),
                static_cast<unsigned long long>(soak.requests()), static_cast<unsigned long long>(soak.deliveries()),
                static_cast<unsigned long long>(soak.copy_writes()),
                static_cast<unsigned long long>(soak.cancelled_in_flight()),
                static_cast<unsigned long long>(soak.saves()),
                static_cast<unsigned long long>(soak.notebook_commands()),
                static_cast<unsigned long long>(soak.checks()),
                static_cast<unsigned long long>(soak.patient_sessions()),
                static_cast<unsigned long long>(soak.patient_deliveries()),
                static_cast<unsigned long long>(soak.patient_disturbed()));

    for (const auto& v : soak.violations()) ADD_FAILURE() << v << " (seed " << seed << ")";
    EXPECT_GE(soak.captures(), sessions) << "the run ended before its sessions were captured (seed " << seed << ")";
    if (sessions >= 200) {
        // The run went through the paths it is meant to stress.
        EXPECT_GT(soak.deliveries(), 0u) << "seed " << seed;
        EXPECT_GT(soak.cancelled_in_flight(), 0u) << "seed " << seed;
        EXPECT_GT(soak.saves(), 0u) << "seed " << seed;
        EXPECT_GT(soak.patient_sessions(), 0u) << "seed " << seed;
    }
}

}  // namespace
}  // namespace velko
