// The UI thread's commands while a capture or the end of a run works with the
// clipboard: on a fake desktop whose UI thread keeps serving its queue, every
// window, tray and query request goes through that thread, as on the real
// desktop. Neither side may wait for the other for good.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/capture.h"
#include "app/commands.h"
#include "app/delivery.h"
#include "app/session.h"
#include "app/startup.h"
#include "app/tray.h"
#include "support/fake_app.h"
#include "support/wait.h"

namespace velko {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::wait_until;

constexpr auto ANSWER_LIMIT = 2s;
const std::string SELECTION = "Il a manger une pomme.";

enum class Section { CapturePolling, EndOfRunRead, EndOfRunWrite };
enum class Command { CopyResult, TrayOpen, MoxalAction };

const char* name(Section s) {
    switch (s) {
    case Section::CapturePolling: return "capture polling";
    case Section::EndOfRunRead: return "end-of-run read";
    case Section::EndOfRunWrite: return "end-of-run write";
    }
    return "";
}
const char* name(Command c) {
    switch (c) {
    case Command::CopyResult: return "copy_result";
    case Command::TrayOpen: return "tray open";
    case Command::MoxalAction: return "moxal_action";
    }
    return "";
}

struct UiThreadEnv {
    FakeApp f{{"velko", "--background"}};
    AppState* state = nullptr;

    void init() {
        f.framework.start_ui_thread();
        bool ready = false;
        f.framework.run_on_ui([&] { ready = setup_app(*f.app).has_value(); });
        ASSERT_TRUE(ready);
        state = &f.app->state();
        // A model server address where nothing listens: a run started by
        // moxal_action fails at once, without reaching any real server.
        state->settings.lock()->endpoint = "http://127.0.0.1:9";
        f.system.on_copy = [this] { f.system.set_clipboard(SELECTION); };
    }

    void capture() { capture_selection(*f.app, {f.system.foreground, MENU_BINDING_CODE}); }

    // The command as the UI thread runs it.
    void run_command(Command command) {
        switch (command) {
        case Command::CopyResult: {
            const std::uint64_t id = state->moxal_state.lock()->session_id;
            (void)copy_result(*f.app, id);
            break;
        }
        case Command::TrayOpen:
            on_tray_menu(*f.app, "open");
            break;
        case Command::MoxalAction: {
            std::optional<std::uint64_t> id;
            {
                auto open = state->snapshot.lock();
                if (*open) id = (*open)->session_id;
            }
            (void)moxal_action(*f.app, id.value_or(0), Action::improve);
            break;
        }
        }
    }

    // The end of a run of the session captured last, its result ready.
    JobHandover finished_run() {
        JobHandover h;
        h.outcome = std::string("Il a mangé une pomme.");
        h.session = *state->moxal_state.lock();
        h.clipboard_sequence = f.system.clipboard_sequence();
        h.cancel_token = state->cancel_token.lock()->clone();
        h.generation = state->notebook.generation();
        h.action = Action::correct;
        return h;
    }
};

TEST(UiThreadTable, CommandsOnTheUiThreadAndClipboardSectionsBothFinish) {
    for (const Section section : {Section::CapturePolling, Section::EndOfRunRead, Section::EndOfRunWrite}) {
        for (const Command command : {Command::CopyResult, Command::TrayOpen, Command::MoxalAction}) {
            SCOPED_TRACE(std::string(name(section)) + " x " + name(command));
            UiThreadEnv t;
            t.init();
            if (section != Section::CapturePolling) t.capture();

            const std::string_view wanted = section == Section::EndOfRunWrite ? "write" : "read";
            std::atomic<bool> triggered{false};
            std::atomic<bool> command_started{false};
            std::atomic<bool> command_done{false};
            std::atomic<bool> clipboard_on_ui{false};
            t.f.system.on_clipboard_call = [&](std::string_view call) {
                // The UI thread's own copy_result writes there; the section
                // never comes through the UI thread.
                if (t.f.framework.on_ui_thread()) {
                    if (!command_started.load()) clipboard_on_ui = true;
                    return;
                }
                if (call != wanted || triggered.exchange(true)) return;
                // The section is under way, with its locks: the UI thread
                // now runs the command, which wants those locks too.
                t.f.framework.post_to_ui([&] {
                    command_started = true;
                    t.run_command(command);
                    command_done = true;
                });
                ASSERT_TRUE(wait_until([&] { return command_started.load(); }, ANSWER_LIMIT));
                // Gives the command the time to reach the lock it waits for;
                // the test holds whether it got there or not.
                std::this_thread::sleep_for(20ms);
            };

            const auto started = std::chrono::steady_clock::now();
            std::thread worker([&] {
                if (section == Section::CapturePolling) t.capture();
                else finish_moxal_job(*t.f.app, t.finished_run());
            });
            const bool section_done = wait_until([&] { return triggered.load(); }, ANSWER_LIMIT) &&
                                      wait_until([&] { return command_done.load(); }, ANSWER_LIMIT);
            worker.join();
            EXPECT_TRUE(triggered.load()) << "the section never reached the clipboard";
            EXPECT_TRUE(section_done) << "the command on the UI thread did not finish";
            EXPECT_LT(std::chrono::steady_clock::now() - started, ANSWER_LIMIT + ANSWER_LIMIT);
            EXPECT_FALSE(clipboard_on_ui.load()) << "the section used the clipboard on the UI thread";

            // And the UI thread still answers: a query goes there and back.
            std::atomic<bool> answered{false};
            t.f.framework.post_to_ui([&] { answered = true; });
            EXPECT_TRUE(wait_until([&] { return answered.load(); }, ANSWER_LIMIT));
        }
    }
}

// The shape the program once had: a clipboard that belongs to the UI thread,
// used while the capture holds its lock and the UI thread waits for that
// lock in copy_result. The fake desktop does not freeze with it; it ends the
// process with a message naming the UI thread.
TEST(UiThreadDeathTest, ClipboardThatNeedsTheUiThreadIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            UiThreadEnv t;
            t.init();
            t.f.system.clipboard_via_ui = &t.f.framework;
            std::atomic<bool> posted{false};
            t.f.system.on_clipboard_call = [&](std::string_view) {
                if (posted.exchange(true)) return;
                // Queued before the clipboard's own request to the UI thread,
                // so the UI thread takes it first and waits for the lock.
                t.f.framework.post_to_ui([&] { t.run_command(Command::CopyResult); });
            };
            t.capture();
        },
        "UI thread");
}

}  // namespace
}  // namespace velko
