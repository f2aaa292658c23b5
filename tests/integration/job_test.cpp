// run_moxal_job on the fake desktop against the model-server stand-in: a
// finished run reaches the end of the run, a cancelled one reaches nothing.
#include <gtest/gtest.h>

#include <thread>

#include "support/wait.h"
#include "engine/chat.h"
#include "app/job.h"
#include "app/startup.h"
#include "app/tray.h"
#include "support/fake_app.h"
#include "unit/engine_test_helpers.h"

namespace velko {
namespace {

using namespace testing;

// Runs real jobs against a local server that answers "Hello." unless a test sets another reply.
// The job works in the background, so tests wait for a visible effect before checking the rest,
// and the accessors below copy values out under the lock.
struct JobFixture : ::testing::Test {
    FakeApp f{{"velko", "--background"}};
    AppState* state = nullptr;
    ModelServer server{json_reply(chat_reply_body("Hello."))};

    void SetUp() override {
        ASSERT_TRUE(setup_app(*f.app).has_value());
        state = &f.app->state();
    }

    // A session holding `source`, captured from the clipboard, and its job.
    MoxalJob start_session(const std::string& source, Action action) {
        // Despite the name, nothing runs yet: the session is recorded and the job filled in, and
        // the test passes it to run_moxal_job.
        MoxalState record;
        record.source = source;
        record.session_id = state->next_session_id();
        *state->moxal_state.lock() = record;
        // Must come before the sequence number is read below. With an older number the job would
        // take this text for a newer copy and keep its result off the clipboard.
        f.system.set_clipboard(source);

        MoxalJob job;
        job.session = record;
        // The job carries its own settings, so the server's address is given here and not through
        // the app's settings.
        job.settings = settings_for(server.address());
        job.clipboard_sequence = f.system.clipboard_sequence();
        job.cancel_token = state->cancel_token.lock()->clone();
        job.action = action;
        return job;
    }

    MoxalState session() { return *state->moxal_state.lock(); }
    std::optional<std::string> clipboard() {
        std::lock_guard lock(f.system.mutex);
        return f.system.clipboard;
    }
    int beeps() {
        std::lock_guard lock(f.system.mutex);
        return f.system.beeps;
    }
    std::vector<std::string> tooltips() {
        std::lock_guard lock(f.framework.mutex);
        return f.framework.tray.tooltips;
    }
};

TEST_F(JobFixture, FinishedRunIsHandedToTheEndOfTheRun) {
    const struct {
        // The second source has leading spaces and a line break, to show that the text is sent and
        // recorded untrimmed.
        Action action;
        std::string source;
    } cases[] = {{Action::english, "Bonjour."}, {Action::prompt, "  écris un poème\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(action_name(c.action)));
        // Both cases share one server and its count keeps growing: the first goes from 0 to 1, the
        // second from 1 to 2.
        const std::size_t before = server.request_count();
        MoxalJob job = start_session(c.source, c.action);
        // Read now, because the job is moved away below.
        const std::uint64_t run_session = job.session.session_id;
        const int beeps_before = beeps();
        run_moxal_job(*f.app, std::move(job));

        // The end of a run takes a new session id, so a changed id shows that the outcome has been
        // recorded.
        ASSERT_TRUE(testing::wait_until([&] { return session().session_id != run_session; }));
        const MoxalState now = session();
        EXPECT_EQ(now.source, c.source);
        EXPECT_EQ(now.result, "Hello.");
        EXPECT_FALSE(now.note.has_value());
        EXPECT_EQ(clipboard(), "Hello.");
        // The beep and the tooltip may follow a little after the new id, so they are waited for
        // and not read at once.
        EXPECT_TRUE(testing::wait_until([&] { return beeps() == beeps_before + 1; }));
        EXPECT_TRUE(testing::wait_until([&] { return !tooltips().empty() && tooltips().back() == STATUS_COPIED.english; }));

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().body, chat_request_body("qwen3:4b", system_prompt(c.action), c.source));
    }
}

TEST_F(JobFixture, FailedRunIsHandedOnWithItsMessage) {
    // The escaped quotes belong to the JSON. Once decoded, the server's message is put after the
    // status, which gives the note expected below.
    server.set_reply(json_reply(R"({"error":"model \"qwen3:4b\" not found"})", "HTTP/1.1 404 Not Found"));
    MoxalJob job = start_session("Bonjour.", Action::correct);
    const std::uint64_t run_session = job.session.session_id;
    run_moxal_job(*f.app, std::move(job));

    ASSERT_TRUE(testing::wait_until([&] { return session().session_id != run_session; }));
    EXPECT_EQ(session().note, "Ollama (404 Not Found) : model \"qwen3:4b\" not found");
    EXPECT_EQ(session().result, "");
    // A failed run leaves the captured text on the clipboard.
    EXPECT_EQ(clipboard(), "Bonjour.");
    EXPECT_TRUE(testing::wait_until([&] { return !tooltips().empty() && tooltips().back() == STATUS_INTERRUPTED.english; }));
    EXPECT_EQ(beeps(), 0);
}

TEST_F(JobFixture, RunKeepsTheSettingsItWasStartedWith) {
    ModelServer other(json_reply(chat_reply_body("Other.")));
    auto slow = json_reply(chat_reply_body("Hello."));
    // The delay keeps the run waiting for its reply while the endpoint is changed under it.
    slow.delay = 200ms;
    server.set_reply(slow);
    MoxalJob job = start_session("Bonjour.", Action::correct);
    run_moxal_job(*f.app, std::move(job));
    state->settings.lock()->endpoint = other.address();  // a save while the run is under way

    ASSERT_TRUE(testing::wait_until([&] { return clipboard() == "Hello."; }));
    EXPECT_EQ(server.request_count(), 1u);
    // The new endpoint gets no request: it is for later runs, as the job holds the settings it was
    // given.
    EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(JobFixture, CancelledRunIsAbandonedAndHandsNothingOn) {
    struct Case {
        std::string name;
        bool cancel_before_start;
    };
    for (const Case& c : {Case{"while the request is pending", false}, Case{"before the job first runs", true}}) {
        SCOPED_TRACE(c.name);
        // Each case needs its own app, because the runtime is torn down before the checks.
        FakeApp f2{{"velko", "--background"}};
        ASSERT_TRUE(setup_app(*f2.app).has_value());
        AppState& st = f2.app->state();
        ScriptedReply hold;
        hold.no_reply = true;
        ModelServer held(hold);

        MoxalState record;
        record.source = "Bonjour.";
        record.session_id = st.next_session_id();
        *st.moxal_state.lock() = record;
        f2.system.set_clipboard(record.source);
        MoxalJob job;
        job.session = record;
        job.settings = settings_for(held.address());
        job.clipboard_sequence = f2.system.clipboard_sequence();
        job.cancel_token = st.cancel_token.lock()->clone();
        job.action = Action::correct;
        // Cloned before the job is moved away. Cancelling this clone cancels the job's token too.
        const runtime::CancellationToken token = job.cancel_token.clone();

        // The counter and tooltips are noted before the start, so that anything the cancelled run
        // adds will show up as a difference.
        const std::uint64_t counter = st.session_counter.load();
        const auto tooltips_before = [&] {
            std::lock_guard lock(f2.framework.mutex);
            return f2.framework.tray.tooltips;
        }();

        if (c.cancel_before_start) token.cancel();
        run_moxal_job(*f2.app, std::move(job));
        if (!c.cancel_before_start) {
            // Waits until the request has arrived. Cancelling sooner could stop the job before it
            // sends anything, which is the other case.
            ASSERT_TRUE(held.wait_for_requests(1, 5s));
            token.cancel();
            // Only the cancellation can close it this early: the request's
            // own limit is the program's, 3 minutes.
            static_assert(PATIENT_LIMIT / 2 < GENERATION_TIMEOUT);
            ASSERT_TRUE(held.wait_for_client_close(0, PATIENT_LIMIT / 2));
        }
        // Without this, the checks below could pass simply because a late change had not happened
        // yet.
        f2.runtime.reset();  // every task the job started has ended

        // A job cancelled before it starts must not contact the server at all.
        EXPECT_EQ(held.request_count(), c.cancel_before_start ? 0u : 1u);
        EXPECT_EQ(st.session_counter.load(), counter);
        const MoxalState now = *st.moxal_state.lock();
        // The id is unchanged, since the end of the run, which would take a new one, was not
        // reached.
        EXPECT_EQ(now.session_id, record.session_id);
        EXPECT_EQ(now.result, "");
        EXPECT_FALSE(now.note.has_value());
        std::lock_guard system_lock(f2.system.mutex);
        EXPECT_EQ(f2.system.clipboard, "Bonjour.");
        EXPECT_EQ(f2.system.beeps, 0);
        std::lock_guard framework_lock(f2.framework.mutex);
        EXPECT_EQ(f2.framework.tray.tooltips, tooltips_before);
        EXPECT_FALSE(f2.framework.window.visible);
    }
}

}  // namespace
}  // namespace velko
