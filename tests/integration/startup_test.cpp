/*
 * Runs setup_app and the handlers for a second start and the tray menu against a FakeApp, whose
 * fake framework and system record events, the window, the tray, registered shortcuts and error
 * lines. Most tests keep one order: build the fake with its command line, arrange a settings file,
 * refusal, notice or failure, call setup_app, then read the app state and the fakes. Anything
 * arranged after setup_app comes too late for it to see. Whether a view opened is read from the
 * stored snapshot, which stays empty after a quiet background start.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "app/moxal.h"
#include "app/session.h"
#include "app/startup.h"
#include "app/tray.h"
#include "support/fake_app.h"

namespace velko {
namespace {

using testing::FakeApp;
using testing::read_file;
using testing::write_file;

const std::string DEFAULT_TOOLTIP = "Velko Moxal · Ctrl+Shift+Space · 0 for settings";

// The optional is copied out while the guard lives, so the caller holds no lock when it next calls
// into the app. An empty result means that no view is open.
std::optional<MoxalPayload> open_payload(App& app) {
    auto snapshot = app.state().snapshot.lock();
    return *snapshot;
}

// Joining id and label lets one vector comparison check the ids, the texts and the order of the
// items.
std::vector<std::string> labels(const desktop::TrayMenu& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu.items()) out.push_back(item.id + "=" + item.label);
    return out;
}

// Without a settings file and without the background switch, start-up falls back to the defaults
// and opens the settings view with no error.
TEST(Startup, NoFilesOpensTheSettingsView) {
    FakeApp f;
    ASSERT_TRUE(setup_app(*f.app).has_value());

    AppState& state = f.app->state();
    EXPECT_EQ(*state.settings.lock(), default_settings());
    EXPECT_EQ(f.system.registered.size(), 4u);
    EXPECT_EQ(state.registered_shortcuts.lock()->size(), 4u);
    EXPECT_EQ(state.notebook.generation(), 0u);
    EXPECT_EQ(state.notebook.path(), f.config_dir() / "learning.json");

    const auto payload = open_payload(*f.app);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->view, "settings");
    EXPECT_EQ(payload->session_id, 1u);
    EXPECT_FALSE(payload->error.has_value());
    const auto opened = f.framework.events_named("moxal-open");
    ASSERT_EQ(opened.size(), 1u);
    // Compared as exact text, so key order counts, and so does writing absent values as null
    // instead of leaving them out.
    EXPECT_EQ(opened[0].payload,
              R"({"session_id":1,"characters":0,"x":100,"y":100,"view":"settings","error":null,"result":"",)"
              R"("action":null,"language":"en"})");
    EXPECT_TRUE(f.framework.window.visible);
    EXPECT_TRUE(f.framework.window.focused);

    ASSERT_TRUE(f.framework.tray.exists);
    EXPECT_EQ(f.framework.tray.spec.id, "velko");
    EXPECT_EQ(f.framework.tray.spec.rgba, draw_tray_icon());
    EXPECT_EQ(f.framework.tray.spec.tooltip, DEFAULT_TOOLTIP);
    EXPECT_EQ(labels(*f.framework.tray.spec.menu),
              (std::vector<std::string>{"open=Open Moxal", "settings=Settings", "quit=Quit"}));
    EXPECT_TRUE(f.framework.error_lines.empty());
    // Start-up creates no folder and writes no file.
    EXPECT_FALSE(std::filesystem::exists(f.config_dir()));
}

TEST(Startup, BackgroundStaysInTheTray) {
    // The switch counts at any place after the program name, next to unknown arguments, and may be
    // repeated.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"velko", "--background"}, {"velko", "x", "--background", "--background"}}) {
        FakeApp f(args);
        ASSERT_TRUE(setup_app(*f.app).has_value());
        EXPECT_FALSE(open_payload(*f.app).has_value());
        EXPECT_TRUE(f.framework.events.empty());
        EXPECT_FALSE(f.framework.window.visible);
        EXPECT_TRUE(f.framework.tray.exists);
        // The first session id is still 1.
        open_moxal_view(*f.app, "menu", std::nullopt);
        EXPECT_EQ(open_payload(*f.app)->session_id, 1u);
    }
    // Another letter case, or an argument that is not text, is not the switch.
    FakeApp f({"velko", "--Background", "\xff\xfe"});
    ASSERT_TRUE(setup_app(*f.app).has_value());
    EXPECT_TRUE(open_payload(*f.app).has_value());
}

TEST(Startup, UnusableSettingsFileGivesTheWarning) {
    // The first four are not acceptable JSON text: broken syntax, nothing at all, white space
    // only, and a byte order mark before an otherwise valid object. The others parse but break a
    // rule: a host written as localhost, a key given twice, an unknown language, a blank model,
    // and a shortcut whose only modifier is Shift.
    const std::vector<std::string> contents = {
        "{not json",
        "",
        "  \n\t",
        "\xEF\xBB\xBF{}",
        R"({"endpoint":"http://localhost:11434"})",
        R"({"model":"a","model":"b"})",
        R"({"language":"de"})",
        R"({"model":"   "})",
        R"({"shortcuts":{"menu":"Shift+KeyA"}})",
    };
    for (const auto& content : contents) {
        // The warning must reach the user either way, so it opens the settings view even when the
        // background switch asks for silence.
        for (const bool background : {false, true}) {
            SCOPED_TRACE(content + (background ? " --background" : ""));
            FakeApp f(background ? std::vector<std::string>{"velko", "--background"}
                                 : std::vector<std::string>{"velko"});
            write_file(f.config_dir() / "settings.json", content);
            ASSERT_TRUE(setup_app(*f.app).has_value());
            EXPECT_EQ(*f.app->state().settings.lock(), default_settings());
            const auto payload = open_payload(*f.app);
            ASSERT_TRUE(payload.has_value());
            EXPECT_EQ(payload->view, "settings");
            EXPECT_EQ(payload->error, std::string(MSG_SETTINGS_UNUSABLE));
            // Falling back to the defaults must not write them over the file; the user's text
            // stays byte for byte.
            EXPECT_EQ(read_file(f.config_dir() / "settings.json"), content);
        }
    }
}

// What a test can see of a path without following a link at its end.
struct PathState {
    // Holds only the file type bits. Zero means lstat failed, so a default PathState stands for a
    // path that could not be examined.
    mode_t type = 0;
    mode_t mode = 0;
    off_t size = 0;
    // Kept in nanoseconds so that a rewrite with the same content within the same second still
    // shows as a change.
    std::int64_t modified_ns = 0;
    std::string link_target;
    std::string content;  // regular files only

    bool operator==(const PathState&) const = default;
};

// lstat describes the link itself, so a link to /dev/zero is recorded as a link and its target is
// never opened here.
PathState path_state(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {};
    PathState state;
    state.type = info.st_mode & S_IFMT;
    // Keeps the permission bits together with the set-user-ID, set-group-ID and sticky bits.
    state.mode = info.st_mode & 07777;
    state.size = info.st_size;
    // Seconds are widened before the multiplication; 1 s and 5 ns give 1000000005.
    state.modified_ns = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
    if (S_ISLNK(info.st_mode)) state.link_target = std::filesystem::read_symlink(path).string();
    // Reading is limited to regular files because opening a FIFO for reading would block until a
    // writer came.
    if (S_ISREG(info.st_mode)) state.content = read_file(path);
    return state;
}

// Runs `step` on a thread of its own. A step still running after `limit`
// can be neither stopped nor left behind (it uses the test's objects), so the
// test program reports the hang and ends.
void finishes_within(std::chrono::seconds limit, const std::string& what, std::function<void()> step) {
    // The packaged task catches an exception thrown by the step and keeps it for the future;
    // thrown straight out of a thread function it would terminate the program.
    std::packaged_task<void()> task(std::move(step));
    auto done = task.get_future();
    std::thread thread(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s still runs after %lld s\n", what.c_str(), static_cast<long long>(limit.count()));
        std::fflush(stderr);
        // Ends the process without running destructors or exit handlers, which could otherwise
        // pull objects away from the step while it still uses them.
        std::_Exit(EXIT_FAILURE);
    }
    // Joined before get(), because get() may rethrow the step's exception, and destroying a thread
    // that is still joinable terminates the program.
    thread.join();
    done.get();
}

// Each case puts something unusual at the settings path and checks three things: start-up returns
// in time, it uses the file or warns as expected, and it leaves the path as it was.
TEST(Startup, SettingsThatAreNotARegularFileGiveTheWarningWithoutHanging) {
    const std::string valid = R"({"model":"m1","language":"fr"})";
    // A valid record made larger than the limit by white space.
    std::string oversized = valid;
    // The record has 30 characters, so MAX_SETTINGS_BYTES - 29 spaces are added. Trailing space is
    // valid JSON, which leaves size as the only reason to refuse it. The last case drops one space
    // and must be accepted, so the limit itself is still allowed.
    oversized.resize(static_cast<std::size_t>(MAX_SETTINGS_BYTES) + 1, ' ');
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& file)> make;
        // True when the stored settings must come from the file; false when the defaults and the
        // warning are expected.
        bool usable = false;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a folder", [](const auto& file) { std::filesystem::create_directory(file); }},
        {"a dangling link", [](const auto& file) { std::filesystem::create_symlink(file.parent_path() / "gone.json", file); }},
        {"a link to /dev/zero", [](const auto& file) { std::filesystem::create_symlink("/dev/zero", file); }},
        {"a file over the limit", [&](const auto& file) { write_file(file, oversized); }},
        // Links to a regular file are read as before (settings kept elsewhere).
        {"a link to a regular file",
         [&](const auto& file) {
             write_file(file.parent_path() / "kept.json", valid);
             // A relative link target is resolved from the folder that holds the link, so this
             // finds the kept.json written beside it.
             std::filesystem::create_symlink("kept.json", file);
         },
         true},
        {"a file of exactly the limit",
         [&](const auto& file) { write_file(file, oversized.substr(0, static_cast<std::size_t>(MAX_SETTINGS_BYTES))); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the background switch a usable file opens no view, so a payload can only come from
        // a warning or notice.
        FakeApp f({"velko", "--background"});
        const auto file = f.config_dir() / "settings.json";
        std::filesystem::create_directories(f.config_dir());
        c.make(file);
        const PathState before = path_state(file);
        // An ASSERT inside make leaves only the lambda, so this check is what stops the test if
        // nothing was created.
        ASSERT_NE(before.type, 0u);

        std::expected<void, std::string> ready;
        // The step writes ready on another thread; finishes_within joins that thread before
        // returning, so reading it afterwards is no data race.
        finishes_within(std::chrono::seconds(10), "the start-up over " + c.name, [&] { ready = setup_app(*f.app); });
        ASSERT_TRUE(ready.has_value()) << ready.error();
        const Settings stored = *f.app->state().settings.lock();
        const auto payload = open_payload(*f.app);
        if (c.usable) {
            EXPECT_EQ(stored.model, "m1");
            EXPECT_EQ(stored.language, Language::fr);
            // The streamed part is evaluated only when the expectation fails, that is, when
            // payload holds a value, so the dereference never meets an empty optional.
            EXPECT_FALSE(payload.has_value()) << payload->error.value_or("");
        } else {
            EXPECT_EQ(stored, default_settings());
            ASSERT_TRUE(payload.has_value());
            EXPECT_EQ(payload->view, "settings");
            EXPECT_EQ(payload->error, std::string(MSG_SETTINGS_UNUSABLE));
        }
        EXPECT_TRUE(path_state(file) == before) << "the start-up changed " << c.name;
    }
}

TEST(Startup, SettingsAreKeptAsWritten) {
    FakeApp f({"velko", "--background"});
    write_file(f.config_dir() / "settings.json",
               R"({"endpoint":" http://127.0.0.1:11434/","language":"fr",)"
               R"("shortcuts":{"menu":"Alt+Super+Digit5","correct":""}})");
    ASSERT_TRUE(setup_app(*f.app).has_value());
    const Settings stored = *f.app->state().settings.lock();
    // The leading space and the trailing slash survive: start-up accepts this endpoint but does
    // not store a tidied form.
    EXPECT_EQ(stored.endpoint, " http://127.0.0.1:11434/");
    EXPECT_EQ(stored.language, Language::fr);
    EXPECT_FALSE(open_payload(*f.app).has_value());
    // The empty correct shortcut is neither registered nor a notice.
    EXPECT_EQ(f.system.registered.size(), 3u);
    // The tooltip shows the display form of the shortcut, Win for Super and 5 for Digit5, in the
    // language of the file.
    EXPECT_EQ(f.framework.tray.spec.tooltip, "Velko Moxal · Alt+Win+5 · 0 pour les réglages");
    EXPECT_EQ(labels(*f.framework.tray.spec.menu),
              (std::vector<std::string>{"open=Ouvrir Moxal", "settings=Réglages", "quit=Quitter"}));
}

TEST(Startup, RefusedShortcutsBecomeNoticesAfterTheWarning) {
    FakeApp f({"velko", "--background"});
    // Valid JSON, but an array and not a settings object, so the warning is due.
    write_file(f.config_dir() / "settings.json", "[1]");
    const auto bindings = parse_bindings(default_bindings()).value();
    // Refusals are entered with binding 3 before binding 0, while the notices are expected in
    // binding order. The system's own reason ends each line.
    f.system.refused_shortcuts[bindings[3].key.id] = "already grabbed";
    f.system.refused_shortcuts[bindings[0].key.id] = "taken";
    ASSERT_TRUE(setup_app(*f.app).has_value());

    const auto payload = open_payload(*f.app);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->error, std::string(MSG_SETTINGS_UNUSABLE) +
                                  "\nRaccourci Ctrl+Shift+Space indisponible : taken"
                                  "\nRaccourci Ctrl+Alt+V indisponible : already grabbed");
    const auto registered = *f.app->state().registered_shortcuts.lock();
    // One refusal does not stop the others: bindings 1 and 2 are still registered, and only they
    // are listed in the state.
    EXPECT_EQ(registered, (std::vector<ShortcutKey>{bindings[1].key, bindings[2].key}));
}

TEST(Startup, NoticesFromBeforeTheSetupStepComeFirst) {
    FakeApp f({"velko", "--background"});
    // Must be added before setup_app, which gathers the earlier notices, the settings warning and
    // the shortcut refusals, in that order, into one error joined by line breaks.
    f.app->startup_notices.emplace_back(MSG_NO_INSTANCE_CHECK);
    write_file(f.config_dir() / "settings.json", "[1]");
    const auto bindings = parse_bindings(default_bindings()).value();
    f.system.refused_shortcuts[bindings[0].key.id] = "taken";
    ASSERT_TRUE(setup_app(*f.app).has_value());

    const auto payload = open_payload(*f.app);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->view, "settings");
    EXPECT_EQ(payload->error, std::string(MSG_NO_INSTANCE_CHECK) + "\n" + std::string(MSG_SETTINGS_UNUSABLE) +
                                  "\nRaccourci Ctrl+Shift+Space indisponible : taken");
    EXPECT_EQ(f.system.registered.size(), 3u);
}

// There is no settings file and no refused shortcut here, so the earlier notice alone is enough to
// override the background switch.
TEST(Startup, ANoticeFromBeforeTheSetupStepOpensTheViewInTheBackground) {
    FakeApp f({"velko", "--background"});
    f.app->startup_notices.emplace_back(MSG_NO_INSTANCE_CHECK);
    ASSERT_TRUE(setup_app(*f.app).has_value());
    const auto payload = open_payload(*f.app);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->view, "settings");
    // The text the page translates, to the letter.
    EXPECT_EQ(payload->error,
              "Impossible de vérifier qu’une seule copie de Velko est lancée. Si une autre copie est ouverte, quittez-la.");
    EXPECT_TRUE(f.framework.window.visible);
}

// A failure in one of these operations makes setup_app return the framework's message unchanged.
// No background switch is given, so the hidden window shows that set-up ended before opening the
// view.
TEST(Startup, FailuresOfTheSetupStep) {
    for (const std::string operation : {"app_data_dir", "menu", "tray"}) {
        SCOPED_TRACE(operation);
        FakeApp f;
        f.framework.fail(operation, "no " + operation);
        const auto result = setup_app(*f.app);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "no " + operation);
        EXPECT_FALSE(f.framework.window.visible);
    }
}

// Failing to show the view is not a failure of set-up: setup_app still succeeds and the reason
// goes out as an error line. The first half takes away the monitors, the second the window.
TEST(Startup, AViewThatCannotBeShownGoesToStandardError) {
    FakeApp f;
    f.framework.monitors.clear();
    ASSERT_TRUE(setup_app(*f.app).has_value());
    EXPECT_EQ(f.framework.error_lines, (std::vector<std::string>{"Velko Moxal : Écran du pointeur introuvable."}));

    FakeApp g;
    g.framework.window.exists = false;
    ASSERT_TRUE(setup_app(*g.app).has_value());
    EXPECT_EQ(g.framework.error_lines, (std::vector<std::string>{"Velko Moxal : Fenêtre Moxal indisponible."}));
}

// Session ids trace which calls opened a view: the second start takes 1, the open item 2 and the
// settings item 3.
TEST(Startup, SecondStartAndTrayItemsOpenViews) {
    FakeApp f({"velko", "--background"});
    ASSERT_TRUE(setup_app(*f.app).has_value());
    on_second_instance(*f.app);
    EXPECT_EQ(open_payload(*f.app)->view, "settings");
    EXPECT_EQ(open_payload(*f.app)->session_id, 1u);
    on_tray_menu(*f.app, "open");
    EXPECT_EQ(open_payload(*f.app)->view, "menu");
    EXPECT_EQ(open_payload(*f.app)->session_id, 2u);
    // Item ids are matched exactly, so another letter case is as unknown as a made-up id: no
    // session id is used and the program does not exit.
    on_tray_menu(*f.app, "Open");
    on_tray_menu(*f.app, "unknown");
    EXPECT_EQ(open_payload(*f.app)->session_id, 2u);
    EXPECT_FALSE(f.framework.exit_code.has_value());
    on_tray_menu(*f.app, "settings");
    EXPECT_EQ(open_payload(*f.app)->session_id, 3u);
    on_tray_menu(*f.app, "quit");
    EXPECT_EQ(f.framework.exit_code, 0);
}

}  // namespace
}  // namespace velko
