/*
 * Drives the capture of a selection against a fake desktop, from the trigger to the session, the
 * window's payload and the tray tooltip. A test arranges the foreground window and what the copy
 * puts on the clipboard, triggers a capture, then reads the shared AppState back through its
 * locks. Waits run on the fake clock, so their length is checked to the millisecond. Runs started
 * by the fixture's direct actions are held by a model server that gives no reply, which keeps
 * their state still while a test looks at it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/wait.h"
#include "app/capture.h"
#include "app/session.h"
#include "app/startup.h"
#include "app/tray.h"
#include "support/fake_app.h"
#include "support/model_server.h"

namespace velko {
namespace {

using namespace std::chrono_literals;
using desktop::ShortcutState;
using desktop::WatchedKey;
using testing::FakeApp;
using testing::ModelServer;
using testing::ScriptedReply;

// The target that triggers name. Both parts must match the foreground: the same window with
// process 43 instead of 42 is refused as changed.
const desktop::ForegroundWindow EDITOR{0x1234, 42};

// Kept apart from the gtest fixture so that a test can build a fresh one for each of its cases.
// Lambdas stored in f keep a pointer to this object, so it must stay where it was built.
struct CaptureEnv {
    FakeApp f{{"velko", "--background"}};
    AppState* state = nullptr;
    std::unique_ptr<ModelServer> held;

    void init() {
        ASSERT_TRUE(setup_app(*f.app).has_value());
        state = &f.app->state();
        f.system.foreground = EDITOR;
        hold_runs();
    }
    // The target application copies `text` when it receives Ctrl+C.
    void selection(std::string text) {
        f.system.on_copy = [this, text] {
            // Called with the system's mutex free.
            f.system.set_clipboard(text);
        };
    }
    // Every run's request goes to a model server that never answers: the run
    // stays under way, and what the capture or the action left is there to
    // see, however long the test takes to look. (Against a refused connection
    // the run would end at once, and its result would race the test's look.)
    // The run ends with the test: cancelled, then its server gone.
    void hold_runs() {
        ScriptedReply hold;
        hold.no_reply = true;
        held = std::make_unique<ModelServer>(hold);
        state->settings.lock()->endpoint = held->address();
    }
    void end_held_runs() {
        // held is null when the assertion in init stopped it early; state is null then too, and
        // gtest still calls TearDown after a failed SetUp.
        if (held) state->cancel_token.lock()->cancel();
    }
    void capture(std::uint8_t code = MENU_BINDING_CODE) { capture_selection(*f.app, {EDITOR, code}); }
    MoxalState session() { return *state->moxal_state.lock(); }
    std::optional<MoxalPayload> payload() { return *state->snapshot.lock(); }
    std::string tooltip() {
        std::lock_guard lock(f.framework.mutex);
        return f.framework.tray.spec.tooltip;
    }
};

struct CaptureFixture : ::testing::Test, CaptureEnv {
    void SetUp() override { init(); }
    void TearDown() override { end_held_runs(); }
};

TEST_F(CaptureFixture, MenuCaptureOpensTheSessionWithTheExactText) {
    // Taken before the capture, which puts a new token in the state. The clone still follows the
    // old one, so it shows that the previous token was cancelled and not just replaced.
    const auto old_token = state->cancel_token.lock()->clone();
    selection("  Bonjour, été 😀\r\n");
    const std::string idle = tooltip();
    capture();

    EXPECT_TRUE(old_token.is_cancelled());
    EXPECT_FALSE(state->cancel_token.lock()->is_cancelled());
    EXPECT_EQ(session().source, "  Bonjour, été 😀\r\n");
    EXPECT_FALSE(session().note.has_value());
    ASSERT_TRUE(payload().has_value());
    EXPECT_EQ(payload()->view, "menu");
    // 2 spaces, 8 for the first word and its comma, a space, 3 letters, a space, 1 for the emoji
    // and 2 for the line end make 18; the same text takes 23 bytes in UTF-8.
    EXPECT_EQ(payload()->characters, 18u);  // scalar values, spaces and line end included
    EXPECT_EQ(payload()->session_id, 1u);
    EXPECT_FALSE(payload()->error.has_value());
    EXPECT_EQ(tooltip(), idle);  // a capture for the menu leaves the tooltip alone
    EXPECT_TRUE(f.framework.window.visible);
}

TEST_F(CaptureFixture, KeysHeldDownAreWaitedForUpToThreeSeconds) {
    struct Case {
        std::chrono::milliseconds release_at;  // never when negative
        bool captured;
    };
    // The limit is inclusive: keys let go at 3000 ms are still followed by a capture, while keys
    // never let go end the wait at 3015 ms.
    for (const Case c : {Case{0ms, true}, Case{2985ms, true}, Case{3000ms, true}, Case{-1ms, false}}) {
        SCOPED_TRACE(c.release_at.count());
        FakeApp g{{"velko", "--background"}};
        ASSERT_TRUE(setup_app(*g.app).has_value());
        g.system.foreground = EDITOR;
        g.system.on_copy = [&] { g.system.set_clipboard("texte"); };
        if (c.release_at != 0ms) g.system.keys_down = {WatchedKey::RightSuper};
        g.clock.on_sleep = [&](auto elapsed) {
            // The first test keeps the -1 ms case from releasing its key at the first sleep, since
            // any elapsed time is at least -1 ms.
            if (c.release_at >= 0ms && elapsed >= c.release_at) {
                std::lock_guard lock(g.system.mutex);
                g.system.keys_down.clear();
            }
        };
        capture_selection(*g.app, {EDITOR, MENU_BINDING_CODE});
        const auto record = *g.app->state().moxal_state.lock();
        if (c.captured) {
            EXPECT_EQ(record.source, "texte");
        } else {
            EXPECT_EQ(record.note, std::string(MSG_RELEASE_KEYS));
            EXPECT_EQ(g.clock.elapsed(), 3015ms);
            EXPECT_TRUE(std::find(g.system.log.begin(), g.system.log.end(), "copy") == g.system.log.end());
        }
    }
}

TEST_F(CaptureFixture, FailuresOpenTheMenuWithTheirText) {
    struct Case {
        std::string name;
        std::function<void(CaptureEnv&)> arrange;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"switched before the check", [](CaptureEnv& t) { t.f.system.foreground = {0x99, 7}; },
         MSG_WINDOW_CHANGED},
        {"same window, other process", [](CaptureEnv& t) { t.f.system.foreground = {EDITOR.window, 43}; },
         MSG_WINDOW_CHANGED},
        {"switched during the copy",
         [](CaptureEnv& t) {
             t.f.system.on_copy = [&t] {
                 // Leaves the clipboard as it was, so this case also shows that the change of
                 // window is reported rather than an empty copy.
                 std::lock_guard lock(t.f.system.mutex);
                 t.f.system.foreground = {0x99, 7};
             };
         },
         MSG_WINDOW_CHANGED_DURING_COPY},
        {"blank selection", [](CaptureEnv& t) { t.selection(" \n\t\u00a0\u3000"); }, MSG_NOTHING_COPIED},
        {"nothing copied", [](CaptureEnv&) {}, MSG_NOTHING_COPIED},
        {"no text on the clipboard",
         [](CaptureEnv& t) {
             t.f.system.on_copy = [&t] {
                 std::lock_guard lock(t.f.system.mutex);
                 t.f.system.clipboard.reset();
                 // Moves the sequence on though there is no text, unlike the case before it, where
                 // the clipboard does not change at all.
                 ++t.f.system.sequence;
             };
         },
         MSG_NOTHING_COPIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureEnv t;
        t.init();
        c.arrange(t);
        // Read after init, so that the difference is the capture's own time. The blank selection
        // uses up the full 1100 ms as well: blank text does not end the wait early.
        const auto before = t.f.clock.elapsed();
        t.capture(0);  // a direct action that fails still opens the menu
        EXPECT_EQ(t.session().note, std::string(c.message));
        EXPECT_EQ(t.session().source, "");
        ASSERT_TRUE(t.payload().has_value());
        EXPECT_EQ(t.payload()->view, "menu");
        EXPECT_EQ(t.payload()->characters, 0u);
        EXPECT_EQ(t.payload()->error, std::string(c.message));
        EXPECT_NE(t.tooltip(), std::string(STATUS_WORKING.english));
        if (c.message == MSG_NOTHING_COPIED) {
            EXPECT_EQ(t.f.clock.elapsed() - before, 1100ms);
        }
    }
}

TEST_F(CaptureFixture, ACutShortInjectionReleasesControl) {
    // Cuts the injected input short after 2 events, which could leave Control held down for the
    // user; its release must be the last thing logged.
    f.system.copy_inserts = 2;
    capture();
    EXPECT_EQ(session().note, std::string(MSG_INPUT_BLOCKED));
    EXPECT_EQ(f.system.log.back(), "release-control");
}

TEST_F(CaptureFixture, AnUnreadableClipboardIsPolledAgain) {
    f.system.clipboard_failure = "busy";
    selection("ok");
    f.clock.on_sleep = [this](auto elapsed) {
        if (elapsed >= 100ms) {
            std::lock_guard lock(f.system.mutex);
            f.system.clipboard_failure.reset();
        }
    };
    capture();
    EXPECT_EQ(session().source, "ok");
    EXPECT_EQ(read_clipboard_text(*f.app), "ok");
    // The hook above would clear this failure at the next sleep, so the error also shows that a
    // single read does not sleep and try again.
    f.system.clipboard_failure = "busy";
    EXPECT_EQ(read_clipboard_text(*f.app).error(), MSG_CLIPBOARD_NO_TEXT);
}

TEST_F(CaptureFixture, ABusyRunGuardDropsTheTriggerWithoutATrace) {
    const auto token = state->cancel_token.lock()->clone();
    selection("texte");
    {
        auto busy = state->run_guard.lock();
        // On another thread because this one holds the guard, and locking a standard mutex twice
        // from one thread is undefined. The join comes before the guard is released, so a trigger
        // that waited for it would hang here.
        std::thread other([this] { capture(); });
        other.join();
    }
    EXPECT_FALSE(token.is_cancelled());
    // The counter holds the next id to give, which is 1 after start-up: the dropped trigger took
    // none.
    EXPECT_EQ(state->session_counter.load(), 1u);
    EXPECT_FALSE(payload().has_value());
    EXPECT_TRUE(f.system.log.empty() || f.system.log.back() != "copy");
}

TEST_F(CaptureFixture, DirectActionRunsWithoutTheWindow) {
    selection("a corriger");
    capture(0);
    EXPECT_EQ(session().source, "a corriger");
    EXPECT_FALSE(payload().has_value());
    EXPECT_FALSE(f.framework.window.visible);
    EXPECT_EQ(tooltip(), std::string(STATUS_WORKING.english));
}

TEST_F(CaptureFixture, SessionIdsNeverRepeat) {
    std::vector<std::uint64_t> ids;
    selection("x");
    capture();
    ids.push_back(session().session_id);
    f.system.foreground = {1, 1};
    capture();  // fails, still takes an id
    ids.push_back(session().session_id);
    open_moxal_view(*f.app, "menu", std::nullopt);
    ids.push_back(session().session_id);
    f.system.foreground = EDITOR;
    capture(3);
    ids.push_back(session().session_id);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(CaptureFixture, MoxalActionRefusalsAndStart) {
    EXPECT_EQ(moxal_action(*f.app, 1, Action::correct).error(), MSG_MENU_CLOSED);

    open_moxal_view(*f.app, "menu", std::nullopt);  // a session without text
    const auto id = payload()->session_id;
    EXPECT_EQ(moxal_action(*f.app, id, Action::correct).error(), MSG_NO_SELECTION);
    EXPECT_FALSE(payload()->action.has_value());

    selection("Un texte");
    capture();
    const auto current = payload()->session_id;
    EXPECT_EQ(moxal_action(*f.app, id, Action::correct).error(), MSG_SELECTION_EXPIRED);
    // The view took id 1 and the capture id 2, so 1 and 3 are both refused: the id must be equal,
    // not merely recent enough.
    EXPECT_EQ(moxal_action(*f.app, current + 1, Action::correct).error(), MSG_SELECTION_EXPIRED);
    EXPECT_TRUE(f.framework.events_named("moxal-working").empty());

    ASSERT_TRUE(moxal_action(*f.app, current, Action::english_improve).has_value());
    EXPECT_EQ(payload()->action, Action::english_improve);
    const auto working = f.framework.events_named("moxal-working");
    ASSERT_EQ(working.size(), 1u);
    // The pointer of the fake desktop is at (100, 100) on a monitor at the origin.
    EXPECT_EQ(working[0].payload,
              R"({"session_id":2,"characters":8,"x":100,"y":100,"view":"menu","error":null,"result":"",)"
              R"("action":"english_improve","language":"en"})");
    EXPECT_EQ(tooltip(), std::string(STATUS_WORKING.english));

    // The held server keeps the first run going, so this refusal does not depend on timing. The
    // refused action must not replace the one shown either.
    EXPECT_EQ(moxal_action(*f.app, current, Action::prompt).error(), MSG_RUN_GOING);
    EXPECT_EQ(payload()->action, Action::english_improve);
}

TEST_F(CaptureFixture, ShortcutHandler) {
    const auto bindings = parse_bindings(default_bindings()).value();
    const ShortcutKey menu = bindings[0].key, correct = bindings[1].key;
    selection("phrase");

    // Only the released report acts, and only for a current binding.
    on_global_shortcut(*f.app, menu, ShortcutState::Pressed);
    on_global_shortcut(*f.app, parse_shortcut("Control+Alt+KeyQ").value(), ShortcutState::Released);
    EXPECT_TRUE(f.system.log.empty() || f.system.log.back() != "copy");

    // A busy shortcut list or settings lock makes the use void.
    {
        auto busy = state->registered_shortcuts.lock();
        // Runs and is joined while this thread still holds the lock, so a handler that waited for
        // it would never return.
        std::thread([&] { on_global_shortcut(*f.app, menu, ShortcutState::Released); }).join();
    }
    {
        auto busy = state->settings.lock();
        std::thread([&] { on_global_shortcut(*f.app, menu, ShortcutState::Released); }).join();
    }
    EXPECT_EQ(state->session_counter.load(), 1u);

    // The menu shortcut captures, then toggles the open session away.
    on_global_shortcut(*f.app, menu, ShortcutState::Released);
    // The handler may return before the capture is done, so the payload has to be waited for. The
    // toggle and the direct action below are checked without a wait: they must have acted by the
    // time the handler returns.
    ASSERT_TRUE(testing::wait_until([&] { return payload().has_value(); }));
    EXPECT_EQ(session().source, "phrase");
    const auto token = state->cancel_token.lock()->clone();
    on_global_shortcut(*f.app, menu, ShortcutState::Released);
    EXPECT_FALSE(payload().has_value());
    EXPECT_FALSE(f.framework.window.visible);
    EXPECT_TRUE(token.is_cancelled());

    // A direct action on an open session runs it there.
    on_global_shortcut(*f.app, menu, ShortcutState::Released);
    ASSERT_TRUE(testing::wait_until([&] { return payload().has_value(); }));
    on_global_shortcut(*f.app, correct, ShortcutState::Released);
    EXPECT_EQ(payload()->action, Action::correct);

    // No capture while the Moxal window has the focus.
    hide_moxal(*f.app);
    f.framework.window.focused = true;
    const auto counter = state->session_counter.load();
    on_global_shortcut(*f.app, menu, ShortcutState::Released);
    f.runtime.reset();  // wait for anything that was started
    // A failed capture takes an id too, so an unchanged counter rules out an attempt that failed
    // as well as one that succeeded.
    EXPECT_EQ(state->session_counter.load(), counter);
}

}  // namespace
}  // namespace velko
