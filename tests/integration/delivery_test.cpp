/*
 * Exercises finish_moxal_job on a fake desktop, with outcomes the tests make up themselves. An
 * environment sets the app up, captures a source text, optionally starts an action from the menu,
 * and packs the resulting session, clipboard sequence, cancel token and notebook generation into a
 * JobHandover. What a test changes between building that hand-over and finishing it decides
 * whether the result is copied, shown in the window or dropped. The notebook is read only after
 * settle(), which ends the runtime, so it comes last.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/capture.h"
#include "app/delivery.h"
#include "app/session.h"
#include "app/startup.h"
#include "app/tray.h"
#include "support/fake_app.h"
#include "support/model_server.h"

namespace velko {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::ModelServer;
using testing::ScriptedReply;

// A program on the fake desktop with one captured session, ready to finish a run.
struct DeliveryEnv {
    FakeApp f{{"velko", "--background"}};
    AppState* state = nullptr;
    const std::string source = "Il a manger une pomme.";
    // The runs the menu starts ask a model server that never answers: the
    // test hands over its own outcome, and no real one (against a refused
    // connection, at once) may come before it. Gone with the test, before
    // the program, which then sees the runs end.
    std::unique_ptr<ModelServer> held;

    // Returns void because ASSERT_TRUE leaves the function with a plain return. It has to run
    // before the other helpers, which go through `state`.
    void init() {
        ASSERT_TRUE(setup_app(*f.app).has_value());
        state = &f.app->state();
        // Plays the program in the foreground: when a copy is requested, the source text lands on
        // the clipboard as a new copy.
        f.system.on_copy = [this] { f.system.set_clipboard(source); };
        ScriptedReply hold;
        hold.no_reply = true;
        held = std::make_unique<ModelServer>(hold);
        // Has to be set before moxal_action starts a run, so that the run finds the silent server.
        state->settings.lock()->endpoint = held->address();
    }
    // Captures for the menu and starts `action`; returns the hand-over the
    // job would produce with `outcome`.
    JobHandover run_from_menu(JobOutcome outcome, Action action = Action::correct) {
        capture_selection(*f.app, {f.system.foreground, MENU_BINDING_CODE});
        // Copies the snapshot out, so the lock is released at the end of this line and is not held
        // while moxal_action runs.
        const auto open = *state->snapshot.lock();
        EXPECT_TRUE(open.has_value());
        EXPECT_TRUE(moxal_action(*f.app, open->session_id, action).has_value());
        return handover(std::move(outcome), open->clipboard_sequence, action);
    }
    JobHandover run_direct(JobOutcome outcome, Action action) {
        // For a direct action the binding code is the action's own number, where the menu uses
        // MENU_BINDING_CODE. No snapshot is read here, so the sequence comes straight from the
        // clipboard.
        capture_selection(*f.app, {f.system.foreground, static_cast<std::uint8_t>(action)});
        return handover(std::move(outcome), f.system.clipboard_sequence(), action);
    }
    // Reads the session, token and generation as they are now, so call it after the capture and
    // before the change under test. The token is a clone that still follows a later cancellation
    // of the original.
    JobHandover handover(JobOutcome outcome, std::optional<std::uint32_t> sequence, Action action) {
        JobHandover h;
        h.outcome = std::move(outcome);
        h.session = *state->moxal_state.lock();
        h.clipboard_sequence = sequence;
        h.cancel_token = state->cancel_token.lock()->clone();
        h.generation = state->notebook.generation();
        h.action = action;
        return h;
    }
    std::string clipboard() {
        std::lock_guard lock(f.system.mutex);
        // The placeholder keeps a clipboard without text apart from one holding an empty string.
        return f.system.clipboard.value_or("<no text>");
    }
    std::string tooltip() {
        std::lock_guard lock(f.framework.mutex);
        return f.framework.tray.spec.tooltip;
    }
    std::size_t notebook_entries() { return state->notebook.lock()->book.entries.size(); }
    // Waits for the notebook hand-over, if any, once the held runs have
    // ended (their results, for sessions the test has finished, are dropped).
    void settle() {
        // The server goes first, which ends the requests still waiting on it; the runtime is then
        // torn down, and after that no task can add an entry.
        held.reset();
        f.runtime.reset();
    }
};

// Gives single-scenario tests the environment's members directly. Tests that loop over cases build
// their own DeliveryEnv each time, so nothing carries over between cases.
struct Delivery : ::testing::Test, DeliveryEnv {
    void SetUp() override { init(); }
};

TEST_F(Delivery, ResultFromTheMenuReachesTheClipboard) {
    auto h = run_from_menu(std::string("Il a mangé une pomme."));
    const auto run_id = h.session.session_id;
    const int beeps = f.system.beeps;
    finish_moxal_job(*f.app, std::move(h));

    EXPECT_EQ(clipboard(), "Il a mangé une pomme.");
    EXPECT_EQ(tooltip(), std::string(STATUS_COPIED.english));
    EXPECT_FALSE(state->snapshot.lock()->has_value());
    const auto finished = f.framework.events_named("moxal-finished");
    ASSERT_EQ(finished.size(), 1u);
    // The event names the run that ended, while the stored session already has the next id: run 5
    // gives the payload "5" and leaves session 6.
    EXPECT_EQ(finished[0].payload, std::to_string(run_id));
    EXPECT_FALSE(f.framework.window.visible);
    EXPECT_EQ(f.system.beeps, beeps + 1);
    const auto session = *state->moxal_state.lock();
    EXPECT_EQ(session.session_id, run_id + 1);
    EXPECT_EQ(session.result, "Il a mangé une pomme.");
    EXPECT_FALSE(session.note.has_value());
    settle();
    EXPECT_EQ(notebook_entries(), 1u);  // the correction was observed
}

TEST_F(Delivery, DroppedRunsChangeNothing) {
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "stale");
        DeliveryEnv t;
        t.init();
        // Built before the session is hidden or replaced, so it still carries the old session's id
        // and token.
        auto h = t.run_from_menu(std::string("résultat"));
        if (cancelled) hide_moxal(*t.f.app);
        else open_moxal_view(*t.f.app, "menu", std::nullopt);  // a newer session
        // These baselines are taken after the hide or reopen, whose own effects must not be
        // counted against finish_moxal_job.
        const auto counter = t.state->session_counter.load();
        const auto tip = t.tooltip();
        const auto events = t.f.framework.events.size();
        finish_moxal_job(*t.f.app, std::move(h));
        EXPECT_EQ(t.state->session_counter.load(), counter);
        EXPECT_EQ(t.clipboard(), t.source);
        EXPECT_EQ(t.tooltip(), tip);
        EXPECT_EQ(t.f.framework.events.size(), events);
        EXPECT_EQ(t.f.system.beeps, 0);
    }
}

TEST_F(Delivery, ResultKeptOffTheClipboard) {
    struct Case {
        std::string name;
        std::function<void(DeliveryEnv&)> meanwhile;
        std::string_view note;
        std::string clipboard_after;
    };
    // The result is copied only if both the sequence number and the text are still those of the
    // capture. The first case changes the number alone, the last one the text alone, and a
    // clipboard that can't be read counts as changed.
    const std::vector<Case> cases = {
        {"the same text copied again", [](DeliveryEnv& t) { t.f.system.set_clipboard(t.source); }, MSG_NEW_COPY_KEPT,
         "Il a manger une pomme."},
        {"other text copied", [](DeliveryEnv& t) { t.f.system.set_clipboard("autre"); }, MSG_NEW_COPY_KEPT, "autre"},
        {"clipboard stays locked",
         [](DeliveryEnv& t) {
             std::lock_guard lock(t.f.system.mutex);
             t.f.system.clipboard_failure = "locked";
         },
         MSG_NEW_COPY_KEPT, "Il a manger une pomme."},
        {"text differs without a new copy",
         [](DeliveryEnv& t) {
             std::lock_guard lock(t.f.system.mutex);
             t.f.system.clipboard = t.source + "\n";  // sequence number unchanged
         },
         MSG_NEW_COPY_KEPT, "Il a manger une pomme.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryEnv t;
        t.init();
        auto h = t.run_from_menu(std::string("Il a mangé une pomme."));
        c.meanwhile(t);
        const auto run_id = h.session.session_id;
        finish_moxal_job(*t.f.app, std::move(h));
        {
            // The inner block frees the mutex before clipboard() locks it again.
            std::lock_guard lock(t.f.system.mutex);
            t.f.system.clipboard_failure.reset();
        }
        EXPECT_EQ(t.clipboard(), c.clipboard_after);
        EXPECT_EQ(t.tooltip(), std::string(STATUS_INTERRUPTED.english));
        const auto open = *t.state->snapshot.lock();
        ASSERT_TRUE(open.has_value());
        EXPECT_EQ(open->view, "result");
        EXPECT_EQ(open->session_id, run_id + 1);
        EXPECT_EQ(open->result, "Il a mangé une pomme.");
        EXPECT_EQ(open->error, std::string(c.note));
        // The source has 22 characters, spaces and full stop included.
        EXPECT_EQ(open->characters, 22u);
        EXPECT_EQ(t.f.system.beeps, 0);
        t.settle();
        // Even a correction stays out of the notebook when its result was not copied.
        EXPECT_EQ(t.notebook_entries(), 0u);
    }
}

TEST_F(Delivery, AFailedClipboardWriteIsTheNote) {
    auto h = run_from_menu(std::string("ok"));
    // Set after the capture, so the clipboard still matches and the run gets as far as the write,
    // which then fails. That gives a different note from a clipboard that has changed.
    f.system.write_failure = "owner gone";
    finish_moxal_job(*f.app, std::move(h));
    const auto open = *state->snapshot.lock();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->error, std::string(MSG_CLIPBOARD_BUSY));
    EXPECT_EQ(open->result, "ok");
    EXPECT_EQ(clipboard(), source);
}

TEST_F(Delivery, FailedRunShowsTheResultView) {
    // An unexpected outcome carries the message to show: it becomes the view's error word for
    // word, and the result stays empty.
    auto h = run_from_menu(std::unexpected(std::string("Délai dépassé.")));
    finish_moxal_job(*f.app, std::move(h));
    const auto open = *state->snapshot.lock();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->view, "result");
    EXPECT_EQ(open->result, "");
    EXPECT_EQ(open->error, "Délai dépassé.");
    EXPECT_EQ(clipboard(), source);
    EXPECT_EQ(tooltip(), std::string(STATUS_INTERRUPTED.english));
    EXPECT_EQ(f.system.beeps, 0);
}

TEST_F(Delivery, DirectActionWithoutTheWindow) {
    auto h = run_direct(std::string("Improved."), Action::improve);
    finish_moxal_job(*f.app, std::move(h));
    EXPECT_EQ(clipboard(), "Improved.");
    EXPECT_EQ(tooltip(), std::string(STATUS_COPIED.english));
    EXPECT_EQ(f.system.beeps, 1);
    EXPECT_TRUE(f.framework.events_named("moxal-finished").empty());
    // Both counts stay at zero: a direct action must not even hide a window that was never shown.
    EXPECT_EQ(f.framework.window.show_count, 0);
    EXPECT_EQ(f.framework.window.hide_count, 0);
    settle();
    EXPECT_EQ(notebook_entries(), 0u);  // only correct feeds the notebook
}

}  // namespace
}  // namespace velko
