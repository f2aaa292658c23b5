// The X11 system functions against a real X server (the test's own Xvfb),
// with xdotool, xclip and openbox standing for the user and other programs.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QWindow>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "desktop/x11/x11_clipboard.h"
#include "desktop/x11/x11_connections.h"
#include "desktop/platform.h"
#include "desktop/x11/x11_system.h"
#include "app/app_state.h"
#include "app/capture.h"
#include "app/settings.h"
#include "runtime/runtime.h"
#include "common/shortcut_keys.h"
#include "support/temp_dir.h"
#include "x11_test_support.h"

namespace velko::testing::x11 {
namespace {

using desktop::ShortcutState;
using desktop::WatchedKey;
using desktop::x11::X11System;

const std::string MSG_TAKEN = "the key combination is already taken by another program";
const std::string MSG_NO_TEXT = "the clipboard holds no text";

struct Report {
    std::uint32_t id = 0;
    ShortcutState state = ShortcutState::Pressed;
    std::thread::id thread;
};

ShortcutKey shortcut(std::string_view text) {
    auto key = parse_shortcut(text);
    EXPECT_TRUE(key.has_value()) << text;
    return key.value_or(ShortcutKey{});
}

// Takes every key-release event away from the filters installed before it
// (the last filter installed sees events first).
class KeyReleaseThief : public QAbstractNativeEventFilter {
public:
    KeyReleaseThief() { QCoreApplication::instance()->installNativeEventFilter(this); }
    ~KeyReleaseThief() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    KeyReleaseThief(const KeyReleaseThief&) = delete;
    KeyReleaseThief& operator=(const KeyReleaseThief&) = delete;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_KEY_RELEASE) return false;
        taken.fetch_add(1);
        return true;
    }

    std::atomic<int> taken{0};
};

// Runs `call` on a thread of its own while the UI thread keeps turning.
template <class Call>
auto off_ui_thread(Call call) {
    auto future = std::async(std::launch::async, std::move(call));
    wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 15000ms);
    return future.get();
}

class X11SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = std::getenv("DISPLAY");
        client_ = std::make_unique<RawClient>(display_);
        ASSERT_TRUE(client_->connected());
        system_ = std::make_unique<X11System>(framework_);
        ASSERT_TRUE(system_->has_x11());
        system_->set_shortcut_handler([this](const ShortcutKey& key, ShortcutState state) {
            std::lock_guard lock(mutex_);
            reports_.push_back({key.id, state, std::this_thread::get_id()});
        });
    }

    void TearDown() override {
        system_.reset();
        // Leave the keyboard as found for the next test of this process.
        if (client_ && client_->connected()) {
            if (client_->modifier_state() & LOCK_MASK) xdotool({"key", "Caps_Lock"});
            if (client_->modifier_state() & client_->num_lock_mask()) xdotool({"key", "Num_Lock"});
        }
    }

    static bool xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        const RunResult result = run(args);
        EXPECT_TRUE(result.finished && result.exit_code == 0) << "xdotool " << args[1] << " failed";
        return result.finished && result.exit_code == 0;
    }

    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    std::size_t count(std::uint32_t id, ShortcutState state) {
        std::size_t n = 0;
        for (const Report& report : reports()) n += report.id == id && report.state == state;
        return n;
    }

    bool wait_for(std::uint32_t id, ShortcutState state, std::size_t times = 1) {
        return wait_until([&] { return count(id, state) >= times; });
    }

    // The program's capture of the active window's selection, run on a
    // thread of its own as the shortcut runs it: the session it leaves, with
    // the text captured or the reason why none was.
    MoxalState capture() {
        TempDir folder;
        runtime::Runtime runtime;
        App app(framework_, *system_, runtime, {"velko"});
        app.manage(std::make_unique<AppState>(Settings{}, folder.path() / "learning.json", LearningState{}));
        const CaptureRequest request{system_->foreground_window(), MENU_BINDING_CODE};
        off_ui_thread([&] {
            capture_selection(app, request);
            return true;
        });
        return *app.state().moxal_state.lock();
    }

    // The system's clipboard change counter, read afresh at each call.
    std::function<std::uint32_t()> sequence() {
        return [this] { return system_->clipboard_sequence(); };
    }

    // Presses and releases `combo` (xdotool's key names) and waits for the
    // use of `key` to be reported.
    void use(const ShortcutKey& key, const std::string& combo) {
        const std::size_t released = count(key.id, ShortcutState::Released);
        ASSERT_TRUE(xdotool({"key", combo}));
        ASSERT_TRUE(wait_for(key.id, ShortcutState::Released, released + 1)) << combo;
    }

    // The reports of one use of `key` followed by one use of `marker`: X
    // delivers events in order, so any extra report of `key` arrives before
    // the marker's press.
    void expect_single_use(const ShortcutKey& key, const ShortcutKey& marker, const std::string& marker_combo) {
        use(marker, marker_combo);
        const std::vector<Report> got = reports();
        ASSERT_EQ(got.size(), 4U);
        EXPECT_EQ(got[0].id, key.id);
        EXPECT_EQ(got[0].state, ShortcutState::Pressed);
        EXPECT_EQ(got[0].thread, ui_thread_);
        EXPECT_EQ(got[1].id, key.id);
        EXPECT_EQ(got[1].state, ShortcutState::Released);
        EXPECT_NE(got[1].thread, ui_thread_);
        EXPECT_EQ(got[2].id, marker.id);
        EXPECT_EQ(got[2].state, ShortcutState::Pressed);
        EXPECT_EQ(got[3].id, marker.id);
        EXPECT_EQ(got[3].state, ShortcutState::Released);
        // Both ends came from the key-release events of the grabs.
        EXPECT_EQ(system_->releases_found_by_check(), 0U);
    }

    const std::thread::id ui_thread_ = std::this_thread::get_id();
    std::string display_;
    TestFramework framework_;
    std::unique_ptr<RawClient> client_;
    std::unique_ptr<X11System> system_;
    std::mutex mutex_;
    std::vector<Report> reports_;
};

// ---------------------------------------------------------------- grabs

TEST_F(X11SystemTest, RegistersTheDefaultShortcutsWithEveryLockVariant) {
    const auto bindings = parse_bindings(default_bindings());
    ASSERT_TRUE(bindings.has_value());
    ASSERT_EQ(bindings->size(), 4U);
    for (const ParsedBinding& binding : *bindings) {
        const auto registered = system_->register_shortcut(binding.key);
        EXPECT_TRUE(registered.has_value()) << shortcut_label(binding.key) << ": " << registered.error();
    }
    // Another program now finds each combination taken, whatever its locks.
    const unsigned num_lock = client_->num_lock_mask();
    ASSERT_NE(num_lock, 0U);
    const struct {
        const char* keysym;
        unsigned mask;
    } combos[] = {{"space", CONTROL_MASK | SHIFT_MASK},
                  {"x", CONTROL_MASK | MOD1_MASK},
                  {"c", CONTROL_MASK | MOD1_MASK},
                  {"v", CONTROL_MASK | MOD1_MASK}};
    for (const auto& combo : combos)
        for (const unsigned locks : {0U, LOCK_MASK, num_lock, LOCK_MASK | num_lock})
            EXPECT_FALSE(client_->grab_key(combo.keysym, combo.mask | locks)) << combo.keysym << " " << locks;

    for (const ParsedBinding& binding : *bindings) EXPECT_TRUE(system_->unregister_shortcut(binding.key));
    for (const auto& combo : combos)
        for (const unsigned locks : {0U, LOCK_MASK, num_lock, LOCK_MASK | num_lock})
            EXPECT_TRUE(client_->grab_key(combo.keysym, combo.mask | locks)) << combo.keysym << " " << locks;
}

TEST_F(X11SystemTest, RegisteringTheSameShortcutTwiceFails) {
    const ShortcutKey key = shortcut("Control+Shift+Space");
    ASSERT_TRUE(system_->register_shortcut(key));
    const auto again = system_->register_shortcut(key);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "the shortcut is already registered");
}

TEST_F(X11SystemTest, CombinationHeldByAnotherProgramIsRefused) {
    // The other program holds only the CapsLock variant: ours fails on it
    // after the plain variant was granted, and must give that one back.
    ASSERT_TRUE(client_->grab_key("x", CONTROL_MASK | MOD1_MASK | LOCK_MASK));
    const auto registered = system_->register_shortcut(shortcut("Control+Alt+KeyX"));
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error(), MSG_TAKEN);
    EXPECT_TRUE(client_->grab_key("x", CONTROL_MASK | MOD1_MASK));
    EXPECT_TRUE(client_->grab_key("x", CONTROL_MASK | MOD1_MASK | client_->num_lock_mask()));

    // Once the other program lets go, the combination can be ours.
    client_->ungrab_key("x", CONTROL_MASK | MOD1_MASK | LOCK_MASK);
    client_->ungrab_key("x", CONTROL_MASK | MOD1_MASK);
    client_->ungrab_key("x", CONTROL_MASK | MOD1_MASK | client_->num_lock_mask());
    EXPECT_TRUE(system_->register_shortcut(shortcut("Control+Alt+KeyX")));
}

TEST_F(X11SystemTest, KeyWithoutKeyCodeIsRefused) {
    // Xvfb's keymap (evdev, us) puts XF86Tools on the F13 key, so no key
    // carries the F13 keysym.
    ASSERT_EQ(client_->keycode("F13"), 0U);
    const auto f13 = system_->register_shortcut(shortcut("Control+F13"));
    ASSERT_FALSE(f13.has_value());
    EXPECT_EQ(f13.error(), "the key `F13` is not on this keyboard");

    const auto unknown = system_->register_shortcut(make_shortcut_key(ModifierControl, static_cast<KeyCode>(60000)));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "the key `` cannot be used in a global shortcut");
}

TEST_F(X11SystemTest, UnregisterReleasesOnlyWhatWasRegistered) {
    const ShortcutKey key = shortcut("Control+Alt+KeyC");
    const auto missing = system_->unregister_shortcut(key);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "the shortcut is not registered");

    // The combination is free as soon as unregister returns, every time.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(system_->register_shortcut(key));
        ASSERT_FALSE(client_->grab_key("c", CONTROL_MASK | MOD1_MASK));
        ASSERT_TRUE(system_->unregister_shortcut(key));
        ASSERT_TRUE(client_->grab_key("c", CONTROL_MASK | MOD1_MASK));
        client_->ungrab_key("c", CONTROL_MASK | MOD1_MASK);
    }
    EXPECT_FALSE(system_->unregister_shortcut(key).has_value());
}

TEST_F(X11SystemTest, RegistersFromAnotherThread) {
    const ShortcutKey key = shortcut("Control+Alt+KeyV");
    const auto registered = off_ui_thread([&] { return system_->register_shortcut(key); });
    ASSERT_TRUE(registered.has_value()) << registered.error();
    EXPECT_FALSE(client_->grab_key("v", CONTROL_MASK | MOD1_MASK));
    const auto unregistered = off_ui_thread([&] { return system_->unregister_shortcut(key); });
    EXPECT_TRUE(unregistered.has_value());
    EXPECT_TRUE(client_->grab_key("v", CONTROL_MASK | MOD1_MASK));
}

TEST_F(X11SystemTest, RequestsFailWhenTheUiThreadCannotAnswer) {
    const ShortcutKey held = shortcut("Control+Alt+KeyV");
    ASSERT_TRUE(system_->register_shortcut(held));
    framework_.stop_answering();

    const auto registered = off_ui_thread([&] { return system_->register_shortcut(shortcut("Control+Alt+KeyB")); });
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error(), desktop::MSG_UI_UNAVAILABLE);
    EXPECT_TRUE(client_->grab_key("b", CONTROL_MASK | MOD1_MASK)) << "nothing was grabbed";

    const auto unregistered = off_ui_thread([&] { return system_->unregister_shortcut(held); });
    ASSERT_FALSE(unregistered.has_value());
    EXPECT_EQ(unregistered.error(), desktop::MSG_UI_UNAVAILABLE);
    EXPECT_FALSE(client_->grab_key("v", CONTROL_MASK | MOD1_MASK)) << "the shortcut is still ours";
}

// ---------------------------------------------------------------- uses

TEST_F(X11SystemTest, UseIsReportedAsOnePressThenOneRelease) {
    const ShortcutKey menu = shortcut("Control+Shift+Space");
    const ShortcutKey marker = shortcut("Control+Alt+KeyV");
    ASSERT_TRUE(system_->register_shortcut(menu));
    ASSERT_TRUE(system_->register_shortcut(marker));
    use(menu, "ctrl+shift+space");
    expect_single_use(menu, marker, "ctrl+alt+v");
}

TEST_F(X11SystemTest, UseIsReportedWithCapsLockOn) {
    const ShortcutKey menu = shortcut("Control+Shift+Space");
    const ShortcutKey marker = shortcut("Control+Alt+KeyV");
    ASSERT_TRUE(system_->register_shortcut(menu));
    ASSERT_TRUE(system_->register_shortcut(marker));
    ASSERT_TRUE(xdotool({"key", "Caps_Lock"}));
    ASSERT_TRUE(wait_until([&] { return (client_->modifier_state() & LOCK_MASK) != 0; }));
    use(menu, "ctrl+shift+space");
    expect_single_use(menu, marker, "ctrl+alt+v");
}

TEST_F(X11SystemTest, UseIsReportedWithNumLockAndCapsLockOn) {
    const ShortcutKey correct = shortcut("Control+Alt+KeyX");
    const ShortcutKey marker = shortcut("Control+Alt+KeyV");
    ASSERT_TRUE(system_->register_shortcut(correct));
    ASSERT_TRUE(system_->register_shortcut(marker));
    const unsigned num_lock = client_->num_lock_mask();
    ASSERT_TRUE(xdotool({"key", "Num_Lock"}));
    ASSERT_TRUE(wait_until([&] { return (client_->modifier_state() & num_lock) != 0; }));
    use(correct, "ctrl+alt+x");
    ASSERT_TRUE(xdotool({"key", "Caps_Lock"}));
    ASSERT_TRUE(wait_until([&] { return (client_->modifier_state() & LOCK_MASK) != 0; }));
    use(correct, "ctrl+alt+x");
    use(marker, "ctrl+alt+v");
    const std::vector<Report> got = reports();
    ASSERT_EQ(got.size(), 6U);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].id, correct.id);
        EXPECT_EQ(got[i].state, i % 2 == 0 ? ShortcutState::Pressed : ShortcutState::Released);
    }
}

TEST_F(X11SystemTest, UseIsReportedWhileOurOwnWindowHasTheFocus) {
    const ShortcutKey menu = shortcut("Control+Shift+Space");
    const ShortcutKey marker = shortcut("Control+Alt+KeyV");
    ASSERT_TRUE(system_->register_shortcut(menu));
    ASSERT_TRUE(system_->register_shortcut(marker));
    QWindow window;
    window.resize(200, 100);
    window.show();
    ASSERT_TRUE(wait_until([&] { return window.isExposed(); }));
    window.requestActivate();
    ASSERT_TRUE(wait_until([&] { return client_->input_focus() == static_cast<std::uint32_t>(window.winId()); }));
    use(menu, "ctrl+shift+space");
    expect_single_use(menu, marker, "ctrl+alt+v");
}

TEST_F(X11SystemTest, HeldKeyIsOneUse) {
    const ShortcutKey menu = shortcut("Control+Shift+Space");
    const ShortcutKey marker = shortcut("Control+Alt+KeyV");
    ASSERT_TRUE(system_->register_shortcut(menu));
    ASSERT_TRUE(system_->register_shortcut(marker));
    ASSERT_TRUE(xdotool({"keydown", "ctrl+shift+space"}));
    ASSERT_TRUE(wait_for(menu.id, ShortcutState::Pressed));
    // The server repeats the held key (after about 660 ms, then every 40 ms).
    ASSERT_TRUE(wait_until([&] { return system_->repeated_presses() >= 3; }));
    EXPECT_EQ(count(menu.id, ShortcutState::Released), 0U);
    ASSERT_TRUE(xdotool({"keyup", "space+shift+ctrl"}));
    ASSERT_TRUE(wait_for(menu.id, ShortcutState::Released));
    expect_single_use(menu, marker, "ctrl+alt+v");
}

TEST_F(X11SystemTest, ReleaseFollowsTheKeyNotTheModifiers) {
    const ShortcutKey menu = shortcut("Control+Shift+Space");
    const ShortcutKey marker = shortcut("Control+Alt+KeyV");
    ASSERT_TRUE(system_->register_shortcut(menu));
    ASSERT_TRUE(system_->register_shortcut(marker));
    ASSERT_TRUE(xdotool({"keydown", "ctrl+shift+space"}));
    ASSERT_TRUE(wait_for(menu.id, ShortcutState::Pressed));
    // The modifiers go first; the use lasts while Space is down.
    ASSERT_TRUE(xdotool({"keyup", "shift+ctrl"}));
    ASSERT_TRUE(wait_until([&] { return !system_->key_down(WatchedKey::Control); }));
    // Space alone keeps repeating: the releases of the modifiers, and the
    // repeats (no release events come for them), do not end the use.
    const std::uint64_t repeats = system_->repeated_presses();
    ASSERT_TRUE(wait_until([&] { return system_->repeated_presses() >= repeats + 3; }));
    EXPECT_EQ(count(menu.id, ShortcutState::Released), 0U);
    ASSERT_TRUE(xdotool({"keyup", "space"}));
    ASSERT_TRUE(wait_for(menu.id, ShortcutState::Released));
    expect_single_use(menu, marker, "ctrl+alt+v");
}

TEST_F(X11SystemTest, QuickUsesInARowAreEachOnePressAndOneRelease) {
    const ShortcutKey menu = shortcut("Control+Shift+Space");
    ASSERT_TRUE(system_->register_shortcut(menu));
    // Space goes up and down again while Control and Shift stay down.
    ASSERT_TRUE(xdotool({"keydown", "ctrl+shift+space"}));
    ASSERT_TRUE(wait_for(menu.id, ShortcutState::Pressed));
    for (std::size_t use = 1; use <= 3; ++use) {
        ASSERT_TRUE(xdotool({"keyup", "space"}));
        ASSERT_TRUE(wait_for(menu.id, ShortcutState::Released, use));
        ASSERT_TRUE(xdotool({"keydown", "space"}));
        ASSERT_TRUE(wait_for(menu.id, ShortcutState::Pressed, use + 1));
    }
    ASSERT_TRUE(xdotool({"keyup", "space+shift+ctrl"}));
    ASSERT_TRUE(wait_for(menu.id, ShortcutState::Released, 4));
    const std::vector<Report> got = reports();
    ASSERT_EQ(got.size(), 8U);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].state, i % 2 == 0 ? ShortcutState::Pressed : ShortcutState::Released) << i;
    EXPECT_EQ(system_->releases_found_by_check(), 0U);
}

TEST_F(X11SystemTest, ReleaseWhoseEventGoesAstrayIsStillReportedOnce) {
    const ShortcutKey menu = shortcut("Control+Shift+Space");
    const ShortcutKey marker = shortcut("Control+Alt+KeyV");
    ASSERT_TRUE(system_->register_shortcut(menu));
    ASSERT_TRUE(system_->register_shortcut(marker));
    {
        KeyReleaseThief thief;
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+space"}));
        ASSERT_TRUE(wait_for(menu.id, ShortcutState::Released));
        EXPECT_GE(thief.taken.load(), 1);
    }
    EXPECT_EQ(system_->releases_found_by_check(), 1U);
    use(marker, "ctrl+alt+v");
    const std::vector<Report> got = reports();
    ASSERT_EQ(got.size(), 4U);
    EXPECT_EQ(got[0].id, menu.id);
    EXPECT_EQ(got[0].state, ShortcutState::Pressed);
    EXPECT_EQ(got[1].id, menu.id);
    EXPECT_EQ(got[1].state, ShortcutState::Released);
    EXPECT_NE(got[1].thread, ui_thread_);
    EXPECT_EQ(got[2].id, marker.id);
    EXPECT_EQ(got[3].id, marker.id);
    EXPECT_EQ(got[3].state, ShortcutState::Released);
    // The marker's release came by its event again.
    EXPECT_EQ(system_->releases_found_by_check(), 1U);
}

TEST_F(X11SystemTest, UnregisteredShortcutIsNotReported) {
    const ShortcutKey menu = shortcut("Control+Shift+Space");
    const ShortcutKey marker = shortcut("Control+Alt+KeyV");
    ASSERT_TRUE(system_->register_shortcut(menu));
    ASSERT_TRUE(system_->register_shortcut(marker));
    ASSERT_TRUE(system_->unregister_shortcut(menu));
    ASSERT_TRUE(xdotool({"key", "ctrl+shift+space"}));
    use(marker, "ctrl+alt+v");
    const std::vector<Report> got = reports();
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].id, marker.id);
    EXPECT_EQ(got[1].id, marker.id);
}

TEST_F(X11SystemTest, DestroyingTheSystemDuringAUseStopsItsWatcherAndGrabs) {
    const ShortcutKey menu = shortcut("Control+Shift+Space");
    ASSERT_TRUE(system_->register_shortcut(menu));
    ASSERT_TRUE(xdotool({"keydown", "ctrl+shift+space"}));
    ASSERT_TRUE(wait_for(menu.id, ShortcutState::Pressed));
    system_.reset();  // joins the watcher while the key is still down
    EXPECT_EQ(count(menu.id, ShortcutState::Released), 0U);
    ASSERT_TRUE(xdotool({"keyup", "space+shift+ctrl"}));
    EXPECT_TRUE(client_->grab_key("space", CONTROL_MASK | SHIFT_MASK));
    EXPECT_TRUE(client_->grab_key("space", CONTROL_MASK | SHIFT_MASK | LOCK_MASK));
    EXPECT_EQ(reports().size(), 1U);
}

TEST_F(X11SystemTest, ReleasingTheShortcutsDuringAUseFreesEveryCombinationAtOnce) {
    const ShortcutKey menu = shortcut("Control+Shift+Space");
    const ShortcutKey correct = shortcut("Control+Alt+KeyX");
    ASSERT_TRUE(system_->register_shortcut(menu));
    ASSERT_TRUE(system_->register_shortcut(correct));
    ASSERT_TRUE(xdotool({"keydown", "ctrl+shift+space"}));
    ASSERT_TRUE(wait_for(menu.id, ShortcutState::Pressed));
    system_->release_shortcuts();  // the key is still down: nothing waits for it
    for (const unsigned locks : {0U, LOCK_MASK, client_->num_lock_mask()}) {
        EXPECT_TRUE(client_->grab_key("space", CONTROL_MASK | SHIFT_MASK | locks)) << locks;
        EXPECT_TRUE(client_->grab_key("x", CONTROL_MASK | MOD1_MASK | locks)) << locks;
    }
    ASSERT_TRUE(xdotool({"keyup", "space+shift+ctrl"}));
    // Neither the release of that use nor a later use is reported.
    EXPECT_FALSE(wait_until([&] { return reports().size() > 1; }, 300ms));
    EXPECT_EQ(reports().size(), 1U);
}

// ---------------------------------------------------------------- keys

TEST_F(X11SystemTest, KeyDownFollowsHeldModifiers) {
    const struct {
        const char* keysym;
        WatchedKey key;
    } cases[] = {
        {"Control_L", WatchedKey::Control}, {"Control_R", WatchedKey::Control}, {"Alt_L", WatchedKey::Alt},
        {"Alt_R", WatchedKey::Alt},         {"Shift_L", WatchedKey::Shift},     {"Shift_R", WatchedKey::Shift},
        {"Super_L", WatchedKey::LeftSuper}, {"Super_R", WatchedKey::RightSuper},
    };
    const WatchedKey all[] = {WatchedKey::Control, WatchedKey::Alt, WatchedKey::Shift, WatchedKey::LeftSuper,
                              WatchedKey::RightSuper};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keysym);
        // xdotool presses the first key of a modifier along with the key it
        // is asked for (Super_L with Super_R): Super_R goes through XTest here.
        const bool by_xdotool = std::string_view(c.keysym) != "Super_R";
        if (by_xdotool)
            ASSERT_TRUE(xdotool({"keydown", c.keysym}));
        else
            ASSERT_TRUE(client_->fake_key(c.keysym, true));
        // Asked from a thread other than the UI thread, as the core does.
        EXPECT_TRUE(wait_until([&] { return off_ui_thread([&] { return system_->key_down(c.key); }); }));
        for (const WatchedKey other : all) {
            if (other == c.key) continue;
            EXPECT_FALSE(system_->key_down(other));
        }
        if (by_xdotool)
            ASSERT_TRUE(xdotool({"keyup", c.keysym}));
        else
            ASSERT_TRUE(client_->fake_key(c.keysym, false));
        EXPECT_TRUE(wait_until([&] { return !system_->key_down(c.key); }));
    }
}

TEST_F(X11SystemTest, CopyKeystrokesReachTheFocusedWindow) {
    const std::uint32_t window = client_->create_window(std::nullopt, true);
    ASSERT_TRUE(wait_until([&] { return client_->viewable(window); }));
    client_->focus(window);
    ASSERT_EQ(client_->input_focus(), window);

    EXPECT_EQ(off_ui_thread([&] { return system_->send_copy_keystrokes(); }), 4);
    const std::vector<KeyEventRecord> events = client_->key_events(4, 5000ms);
    const std::vector<KeyEventRecord> expected{
        {true, "Control_L", 0}, {true, "c", CONTROL_MASK}, {false, "c", CONTROL_MASK}, {false, "Control_L", CONTROL_MASK}};
    EXPECT_EQ(events, expected);
    EXPECT_FALSE(system_->key_down(WatchedKey::Control));
    client_->destroy_window(window);
}

// The key events `client`'s windows receive before a marker key (F9) that the
// test sends last: any key sent before it arrives before it.
std::vector<KeyEventRecord> keys_before_marker(RawClient& client) {
    EXPECT_TRUE(client.fake_key("F9", true) && client.fake_key("F9", false));
    std::vector<KeyEventRecord> events;
    for (;;) {
        const std::vector<KeyEventRecord> next = client.key_events(1, 5000ms);
        if (next.empty()) {
            ADD_FAILURE() << "the marker key never came";
            return events;
        }
        if (next.front().keysym == "F9") {
            (void)client.key_events(1, 5000ms);  // its release
            return events;
        }
        events.push_back(next.front());
    }
}

TEST_F(X11SystemTest, CopyKeystrokeIsTheActiveWindowsCopyKey) {
    // Ctrl+C interrupts the program a terminal runs, starts a command in
    // Emacs and leaves insert mode in gvim; a terminal's own copy key, with
    // nothing selected, reaches its program or empties the clipboard. Those
    // windows get no key at all; any other window gets Ctrl+C.
    const std::vector<KeyEventRecord> control_c{
        {true, "Control_L", 0}, {true, "c", CONTROL_MASK}, {false, "c", CONTROL_MASK}, {false, "Control_L", CONTROL_MASK}};
    const std::vector<KeyEventRecord> no_key;
    struct Case {
        std::optional<std::pair<std::string, std::string>> wm_class;
        std::vector<KeyEventRecord> expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, control_c},
        {{{"gedit", "Gedit"}}, control_c},
        {{{"konsole", "konsole"}}, no_key},
        {{{"terminator", "Terminator"}}, no_key},
        {{{"xfce4-terminal", "Xfce4-terminal"}}, no_key},
        {{{"lxterminal", "Lxterminal"}}, no_key},
        {{{"gnome-terminal-server", "Gnome-terminal"}}, no_key},
        {{{"Alacritty", "Alacritty"}}, no_key},
        {{{"xterm", "XTerm"}}, no_key},
        {{{"urxvt", "URxvt"}}, no_key},
        {{{"st", "St"}}, no_key},
        {{{"emacs", "Emacs"}}, no_key},
        {{{"xemacs", "XEmacs"}}, no_key},
        {{{"gvim", "Gvim"}}, no_key},
        // Another instance name (xterm -name, terminator --name): the class
        // still says what it is.
        {{{"mon-terminal", "XTerm"}}, no_key},
        {{{"notes", "Terminator"}}, no_key},
        {{{"brouillon", "Gvim"}}, no_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wm_class ? c.wm_class->first + " " + c.wm_class->second : std::string("no WM_CLASS"));
        const std::uint32_t window = client_->create_window(std::nullopt, true);
        ASSERT_TRUE(wait_until([&] { return client_->viewable(window); }));
        if (c.wm_class) client_->set_class(window, c.wm_class->first, c.wm_class->second);
        client_->set_active_window_property(window);
        client_->focus(window);

        EXPECT_EQ(off_ui_thread([&] { return system_->send_copy_keystrokes(); }), 4);
        EXPECT_EQ(keys_before_marker(*client_), c.expected);
        EXPECT_FALSE(system_->key_down(WatchedKey::Control));
        client_->destroy_window(window);
    }
    client_->delete_active_window_property();
}

TEST_F(X11SystemTest, TerminalWithoutCopyKeyHasItsOwnSelectionCopied) {
    // xterm copies by selecting (to PRIMARY) and has no copy key: the capture
    // puts the terminal's own selection on the clipboard, as a copy.
    RawClient terminal(display_);
    ASSERT_TRUE(terminal.connected());
    const std::uint32_t window = terminal.create_window(std::nullopt, true);
    ASSERT_TRUE(wait_until([&] { return terminal.viewable(window); }));
    terminal.set_class(window, "xterm", "XTerm");
    const std::uint32_t text_area = terminal.create_child(window);
    client_->set_active_window_property(window);
    terminal.focus(window);

    // Another program's selection is not the terminal's: nothing is copied.
    const std::uint32_t before = system_->clipboard_sequence();
    ChildProcess old({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "ancien");
    ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() == before + 1; }));
    ChildProcess elsewhere({"xclip", "-quiet", "-selection", "primary", "-i"}, "d'ailleurs");
    ASSERT_TRUE(wait_until([&] { return run({"xclip", "-selection", "primary", "-o"}).output == "d'ailleurs"; }));
    const MoxalState session = capture();
    EXPECT_EQ(session.source, "");
    EXPECT_EQ(session.note, std::string(MSG_NOTHING_COPIED));
    EXPECT_EQ(system_->clipboard_sequence(), before + 1);
    EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-o"}).output, "ancien");

    // The capture while `owner` holds PRIMARY with `text`: the text is
    // taken, a copy the counter sees.
    const auto expect_taken = [&](RawClient& owner, const std::string& text) {
        const std::uint32_t start = system_->clipboard_sequence();
        bool served = false;
        std::thread serving([&] { served = owner.serve_clipboard_request(5000ms); });
        const MoxalState taken = capture();
        serving.join();
        EXPECT_TRUE(served) << "the terminal's selection was never asked for";
        EXPECT_EQ(taken.source, text);
        EXPECT_EQ(taken.note, std::nullopt);
        EXPECT_EQ(system_->clipboard_sequence(), start + 1);
        EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-o"}).output, text);
    };

    // The terminal's own selection is copied.
    ASSERT_TRUE(terminal.own_primary(text_area, "mot choisi"));
    expect_taken(terminal, "mot choisi");

    // GTK and Qt terminals own their selection with a hidden window of their
    // own, outside the one in front: the same program's selection all the same.
    ASSERT_TRUE(terminal.own_primary(terminal.create_child(terminal.root()), "autre mot"));
    expect_taken(terminal, "autre mot");

    // Some hold it on a second X connection of the same process (alacritty,
    // LibreOffice): still the selection of the program in front.
    RawClient second_connection(display_);
    ASSERT_TRUE(second_connection.connected());
    ASSERT_TRUE(second_connection.own_primary(second_connection.create_child(second_connection.root()), "troisième"));
    expect_taken(second_connection, "troisième");

    // No key reached the terminal, any time.
    EXPECT_EQ(keys_before_marker(terminal), std::vector<KeyEventRecord>{});
    client_->delete_active_window_property();
}

// A terminal is known by what it is, a process holding the master side of a
// pseudo-terminal, whatever its name: a window of such a process gets no key
// and its own selection is taken; the same window of a process holding none
// gets Ctrl+C. The stand-in sets no _NET_WM_PID: its process is the X
// server's word.
TEST_F(X11SystemTest, TerminalIsKnownByItsPseudoTerminalNotItsName) {
    const std::vector<KeyEventRecord> control_c{
        {true, "Control_L", 0}, {true, "c", CONTROL_MASK}, {false, "c", CONTROL_MASK}, {false, "Control_L", CONTROL_MASK}};
    const std::uint32_t before = system_->clipboard_sequence();
    ChildProcess old({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "ancien");
    ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() == before + 1; }));

    for (const bool holds_pty : {false, true}) {
        SCOPED_TRACE(holds_pty ? "with a pseudo-terminal" : "without one");
        ChildProcess terminal({VELKO_TERMINAL_STAND_IN, holds_pty ? "pty" : "plain", "mot du terminal"});
        const auto line_starting = [&](const std::string& start) -> std::optional<std::string> {
            (void)terminal.running();
            const std::string& out = terminal.output();
            for (std::size_t at = 0; at < out.size();) {
                const std::size_t end = out.find('\n', at);
                if (end == std::string::npos) break;
                if (out.compare(at, start.size(), start) == 0) return out.substr(at + start.size(), end - at - start.size());
                at = end + 1;
            }
            return std::nullopt;
        };
        ASSERT_TRUE(wait_until([&] { return line_starting("window ").has_value(); })) << terminal.output();
        const auto window = static_cast<std::uint32_t>(std::stoul(*line_starting("window ")));
        ASSERT_TRUE(wait_until([&] { return client_->viewable(window); }));
        client_->set_active_window_property(window);
        client_->focus(window);
        ASSERT_EQ(client_->input_focus(), window);

        const std::uint32_t start = system_->clipboard_sequence();
        const MoxalState session = capture();
        // The keys it received, up to a marker key sent last.
        ASSERT_TRUE(client_->fake_key("F9", true) && client_->fake_key("F9", false));
        ASSERT_TRUE(wait_until([&] { return line_starting("release F9").has_value(); })) << terminal.output();
        std::vector<KeyEventRecord> keys;
        std::istringstream lines(terminal.output());
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string kind, keysym;
            unsigned state = 0;
            if (!(words >> kind >> keysym >> state) || (kind != "press" && kind != "release")) continue;
            if (keysym == "F9") break;
            keys.push_back({kind == "press", keysym, state});
        }
        if (holds_pty) {
            EXPECT_EQ(keys, std::vector<KeyEventRecord>{});
            EXPECT_TRUE(line_starting("served").has_value()) << "its selection was never asked for";
            EXPECT_EQ(session.source, "mot du terminal");
            EXPECT_EQ(system_->clipboard_sequence(), start + 1);
        } else {
            EXPECT_EQ(keys, control_c);
            EXPECT_FALSE(line_starting("served").has_value());
            EXPECT_EQ(session.source, "");
            EXPECT_EQ(session.note, std::string(MSG_NOTHING_COPIED));
            EXPECT_EQ(system_->clipboard_sequence(), start);
            EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-o"}).output, "ancien");
        }
        terminal.stop();
    }
    client_->delete_active_window_property();
}

TEST_F(X11SystemTest, ReleaseControlLetsGoOfControl) {
    ASSERT_TRUE(xdotool({"keydown", "Control_L"}));
    ASSERT_TRUE(wait_until([&] { return system_->key_down(WatchedKey::Control); }));
    system_->release_control();
    EXPECT_FALSE(system_->key_down(WatchedKey::Control));
}

// ---------------------------------------------------------------- windows

TEST_F(X11SystemTest, NoActiveWindowWithoutWindowManager) {
    ASSERT_FALSE(client_->window_manager_running());
    client_->delete_active_window_property();
    EXPECT_EQ(system_->foreground_window(), (desktop::ForegroundWindow{0, 0}));
}

TEST_F(X11SystemTest, ActiveWindowThatIsGoneHasNoProcess) {
    const std::uint32_t window = client_->create_window(4321U, false);
    client_->set_active_window_property(window);
    EXPECT_EQ(system_->foreground_window(), (desktop::ForegroundWindow{window, 4321}));
    client_->destroy_window(window);
    EXPECT_EQ(off_ui_thread([&] { return system_->foreground_window(); }), (desktop::ForegroundWindow{window, 0}));
    client_->delete_active_window_property();
}

TEST_F(X11SystemTest, ActiveWindowAndItsProcessUnderAWindowManager) {
    ChildProcess openbox({"openbox", "--sm-disable"});
    ASSERT_GT(openbox.pid(), 0);
    ASSERT_TRUE(wait_until([&] { return client_->window_manager_running(); }, 10000ms)) << "openbox did not start";

    const std::uint32_t with_pid = client_->create_window(31337U, false);
    const std::uint32_t without_pid = client_->create_window(std::nullopt, false);
    // Openbox announces itself before it is done starting, and drops the map
    // requests that come in meanwhile: ask again until the windows are up.
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] {
        if (client_->viewable(with_pid) && client_->viewable(without_pid)) return true;
        if (std::chrono::steady_clock::now() - asked > 200ms) {
            client_->map(with_pid);
            client_->map(without_pid);
            asked = std::chrono::steady_clock::now();
        }
        return false;
    }, 10000ms));

    ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(with_pid)}));
    EXPECT_TRUE(wait_until([&] { return system_->foreground_window().window == with_pid; }));
    EXPECT_EQ(system_->foreground_window(), (desktop::ForegroundWindow{with_pid, 31337}));

    ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(without_pid)}));
    EXPECT_TRUE(wait_until([&] { return system_->foreground_window().window == without_pid; }));
    EXPECT_EQ(system_->foreground_window(), (desktop::ForegroundWindow{without_pid, 0}));

    client_->destroy_window(with_pid);
    client_->destroy_window(without_pid);
    openbox.stop();
}

// A window's process is the X server's word, whatever the window says of
// itself. Where the server tells none (no X-Resource), the window's own
// _NET_WM_PID counts only when the window says it runs on this machine.
TEST_F(X11SystemTest, WindowsProcessIsTheServersWordThenItsOwnOnThisMachineOnly) {
    desktop::x11::WindowQuery here(display_);
    const std::uint32_t window = client_->create_window(4321U, false);
    EXPECT_EQ(here.process_of(window), static_cast<std::uint32_t>(getpid()));
    client_->destroy_window(window);
    std::uint32_t left_behind = 0;
    {
        RawClient gone(display_);
        ASSERT_TRUE(gone.connected());
        left_behind = gone.create_window(4321U, false);
    }
    EXPECT_EQ(here.process_of(left_behind), 0U) << "a client that has gone has no process";

    XvfbServer without_resource({"-extension", "X-Resource"});
    ASSERT_TRUE(without_resource.running()) << without_resource.error();
    RawClient client(without_resource.display());
    ASSERT_TRUE(client.connected());
    desktop::x11::WindowQuery query(without_resource.display());
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    struct Case {
        std::optional<std::string> machine;
        std::optional<std::uint32_t> pid;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {host, 4321U, 4321U},
        {std::string(host) + '\0', 4321U, 4321U},
        {"ailleurs", 4321U, 0U},
        {std::nullopt, 4321U, 0U},
        {host, std::nullopt, 0U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine.value_or("(no machine)") + " " + (c.pid ? std::to_string(*c.pid) : "(no pid)"));
        const std::uint32_t shown = client.create_window(c.pid, false);
        if (c.machine) client.set_client_machine(shown, *c.machine);
        EXPECT_EQ(query.process_of(shown), c.expected);
        client.destroy_window(shown);
    }
    // The clipboard service's connection stays up on such a server.
    desktop::x11::ClipboardService clipboard(without_resource.display());
    ASSERT_TRUE(clipboard.running());
    const std::uint32_t selected = client.create_window(std::nullopt, false);
    RawClient second_connection(without_resource.display());
    ASSERT_TRUE(second_connection.own_primary(second_connection.create_child(second_connection.root()), "choisi"));
    EXPECT_EQ(clipboard.selection_of(selected), std::nullopt) << "no process known, no selection taken";
    EXPECT_TRUE(clipboard.running());
    EXPECT_TRUE(clipboard.write("écrit").has_value());
}

// Our window holds the focus when the server says it, or a window inside it,
// does; a hidden window never does, whatever Qt remembers.
TEST_F(X11SystemTest, InputFocusIsTheServersAndAHiddenWindowNeverHasIt) {
    QWindow window;
    window.resize(200, 100);
    window.show();
    QWindow inner(&window);
    inner.setGeometry(10, 10, 50, 50);
    inner.show();
    const auto outer_id = static_cast<std::uint32_t>(window.winId());
    const auto inner_id = static_cast<std::uint32_t>(inner.winId());
    const std::uint32_t other = client_->create_window(std::nullopt, false);
    ASSERT_TRUE(wait_until([&] { return client_->viewable(inner_id) && client_->viewable(other); }));

    const struct {
        std::uint32_t focus;
        bool ours;
    } cases[] = {{outer_id, true}, {inner_id, true}, {other, false}, {outer_id, true}};
    for (const auto& c : cases) {
        client_->focus(c.focus);
        ASSERT_EQ(client_->input_focus(), c.focus);
        EXPECT_EQ(desktop::has_input_focus(outer_id), c.ours) << "focus on " << c.focus;
    }

    window.hide();
    ASSERT_TRUE(wait_until([&] { return !client_->viewable(outer_id); }));
    EXPECT_FALSE(desktop::has_input_focus(outer_id));
    EXPECT_FALSE(desktop::has_input_focus(inner_id));
    client_->destroy_window(other);
}

// ---------------------------------------------------------------- clipboard

const std::string UNUSUAL_TEXT = "Grüße, 世界\r\nsecond line\twith a tab 😀 and trailing spaces  \n";

TEST_F(X11SystemTest, WrittenTextIsReadBackExactly) {
    const std::uint32_t before = system_->clipboard_sequence();
    ASSERT_TRUE(system_->write_clipboard(UNUSUAL_TEXT));
    // The counter has seen our own write by the time the write returns.
    EXPECT_GT(system_->clipboard_sequence(), before);
    const auto read = system_->read_clipboard();
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, UNUSUAL_TEXT);
    // Another program reads the same bytes.
    const RunResult other = run({"xclip", "-selection", "clipboard", "-o"});
    ASSERT_TRUE(other.finished);
    EXPECT_EQ(other.output, UNUSUAL_TEXT);
}

TEST_F(X11SystemTest, ReadsTextAnotherProgramOwns) {
    const std::uint32_t before = system_->clipboard_sequence();
    ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, UNUSUAL_TEXT);
    ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() != before; }));
    const auto read = off_ui_thread([&] { return system_->read_clipboard(); });
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, UNUSUAL_TEXT);
}

TEST_F(X11SystemTest, TextEndingInANulByteIsReadWithoutIt) {
    // Some programs (AbiWord) end the text they give with a NUL byte, which
    // the toolkits drop; a NUL anywhere else is part of the text.
    using namespace std::string_literals;
    struct Case {
        std::string given;
        const char* target;
        std::string read;
    };
    const Case cases[] = {
        {"une phrase\0"s, "UTF8_STRING", "une phrase"},
        {"été\0"s, "UTF8_STRING", "été"},
        {"\xe9t\xe9\0"s, "STRING", "été"},
        {"une\0phrase"s, "UTF8_STRING", "une\0phrase"s},
        {"deux\0\0"s, "UTF8_STRING", "deux\0"s},
        {"\0"s, "UTF8_STRING", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " of " + std::to_string(c.given.size()) + " bytes");
        const std::uint32_t before = system_->clipboard_sequence();
        ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-t", c.target, "-i"}, c.given);
        ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() != before; }));
        const auto read = off_ui_thread([&] { return system_->read_clipboard(); });
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, c.read);
    }
}

TEST_F(X11SystemTest, EmptyTextIsReadAsEmpty) {
    std::uint32_t before = system_->clipboard_sequence();
    ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "");
    ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() != before; }));
    auto read = system_->read_clipboard();
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, "");

    ASSERT_TRUE(system_->write_clipboard("not empty"));
    ASSERT_TRUE(system_->write_clipboard(""));
    read = system_->read_clipboard();
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, "");
}

TEST_F(X11SystemTest, ClipboardWithoutOwnerIsAnError) {
    // This test's own X server: nobody has owned the clipboard yet.
    ASSERT_EQ(client_->clipboard_owner(), 0U);
    const auto read = system_->read_clipboard();
    ASSERT_FALSE(read.has_value()) << *read;
    EXPECT_EQ(read.error(), MSG_NO_TEXT);
}

TEST_F(X11SystemTest, OwnerGoingAwayIsNoCopyAndLeavesItsText) {
    struct Case {
        const char* name;
        std::function<void()> go_away;
    };
    std::unique_ptr<ChildProcess> xclip;
    const Case cases[] = {
        {"its program ends", [&] { xclip->stop(); }},
        {"it gives the clipboard up", [&] { client_->clear_clipboard_owner(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t before = system_->clipboard_sequence();
        xclip = std::make_unique<ChildProcess>(
            std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i"}, std::string(c.name));
        ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() == before + 1; }));
        ASSERT_TRUE(off_ui_thread([&] { return system_->read_clipboard(); }).has_value());
        c.go_away();
        ASSERT_TRUE(wait_until([&] { return client_->clipboard_owner() == 0U; }));
        // The text stays readable, as it would where the system keeps it.
        const auto read = off_ui_thread([&] { return system_->read_clipboard(); });
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, c.name);
        // Events come in order: when the next copy is counted, the owner's
        // going away has been seen, and it counted for nothing.
        ChildProcess next({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "next");
        ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() != before + 1; }));
        EXPECT_EQ(system_->clipboard_sequence(), before + 2);
        next.stop();
        ASSERT_TRUE(wait_until([&] { return client_->clipboard_owner() == 0U; }));
    }
}

// A copy made just before the counter is read is counted in it: the
// capture's starting point includes every copy made before the shortcut,
// and none of them is taken for the copy the capture asks for. Here another
// program copies within a second of a copy: its text is read first, to tell
// it from a clipboard manager taking the same text over, and the counter
// waits for that.
TEST_F(X11SystemTest, CounterCountsEveryCopyMadeBeforeItIsRead) {
    RawClient other(display_);
    ASSERT_TRUE(other.connected());
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const std::uint32_t before = system_->clipboard_sequence();
        ChildProcess first({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "un");
        ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() == before + 1; }));

        ASSERT_TRUE(other.own_clipboard("deux " + std::to_string(i)));
        bool served = false;
        std::thread serving([&] { served = other.serve_clipboard_request(5000ms); });
        const std::uint32_t counted = off_ui_thread([&] { return system_->clipboard_sequence(); });
        serving.join();
        EXPECT_TRUE(served) << "the new owner's text was never asked for";
        EXPECT_EQ(counted, before + 2);
    }
}

TEST_F(X11SystemTest, OwnerGoingAwayWhileAReadAsksItLeavesItsText) {
    // A run ends just as the program that holds the clipboard closes: the
    // read has asked it for its text, or is about to, when it goes. The read
    // gives what it held, as it would had the owner gone a moment earlier.
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<RawClient>&)> go_away;
    };
    const Case cases[] = {
        {"it gives the clipboard up, then refuses the request",
         [](std::unique_ptr<RawClient>& owner) {
             owner->clear_clipboard_owner();
             owner->refuse_held_request();
         }},
        {"it ends without answering", [](std::unique_ptr<RawClient>& owner) { owner.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t before = system_->clipboard_sequence();
        auto owner = std::make_unique<RawClient>(display_);
        ASSERT_TRUE(owner->connected());
        ASSERT_TRUE(owner->own_clipboard(c.name));
        // The counter reads the text of a new owner at once.
        ASSERT_TRUE(owner->serve_clipboard_request(5000ms));
        ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() == before + 1; }));

        auto read = std::async(std::launch::async, [&] { return system_->read_clipboard(); });
        ASSERT_TRUE(owner->hold_clipboard_request(5000ms));
        c.go_away(owner);
        ASSERT_TRUE(wait_until([&] { return read.wait_for(0s) == std::future_status::ready; }));
        const auto text = read.get();
        EXPECT_EQ(text ? *text : "failed: " + text.error(), c.name);
        EXPECT_EQ(system_->clipboard_sequence(), before + 1) << "the owner going away counted as a copy";
        ASSERT_TRUE(wait_until([&] { return client_->clipboard_owner() == 0U; }));
    }
}

TEST_F(X11SystemTest, ClipboardWithoutTextIsAnError) {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::uint32_t before = system_->clipboard_sequence();
    ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i"}, png);
    ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() != before; }));
    const auto read = system_->read_clipboard();
    ASSERT_FALSE(read.has_value()) << *read;
    EXPECT_EQ(read.error(), MSG_NO_TEXT);
}

TEST_F(X11SystemTest, SequenceRisesOnEveryOwnerChange) {
    std::uint32_t last = system_->clipboard_sequence();
    ASSERT_TRUE(system_->write_clipboard("first"));
    EXPECT_GT(system_->clipboard_sequence(), last);
    last = system_->clipboard_sequence();

    {
        ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "from xclip");
        ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() > last; }));
        last = system_->clipboard_sequence();
        auto read = system_->read_clipboard();
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, "from xclip");

        // Taking the clipboard back right after another program took it.
        ASSERT_TRUE(off_ui_thread([&] { return system_->write_clipboard("ours again"); }));
        EXPECT_GT(system_->clipboard_sequence(), last);
        last = system_->clipboard_sequence();
        const RunResult other = run({"xclip", "-selection", "clipboard", "-o"});
        EXPECT_EQ(other.output, "ours again");
    }
    // Reading changes nothing.
    ASSERT_TRUE(system_->read_clipboard());
    EXPECT_EQ(system_->clipboard_sequence(), last);
}

TEST_F(X11SystemTest, ReadRightAfterAnotherProgramTookTheClipboardSeesItsText) {
    // The service has read an image-only clipboard and found no text there.
    std::uint32_t before = system_->clipboard_sequence();
    auto image = std::make_unique<ChildProcess>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i"}, "png");
    ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() != before; }));
    ASSERT_FALSE(system_->read_clipboard().has_value());

    // Another program takes the clipboard with text, and the read comes the
    // moment the change counter moves, from the UI thread: it gets the new
    // owner's text.
    before = system_->clipboard_sequence();
    ChildProcess text({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "fresh text");
    const auto deadline = std::chrono::steady_clock::now() + 5000ms;
    while (system_->clipboard_sequence() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(system_->clipboard_sequence(), before);
    const auto read = system_->read_clipboard();
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, "fresh text");
}

TEST_F(X11SystemTest, WriteRightAfterAnotherProgramTookTheClipboardTakesItBack) {
    ASSERT_TRUE(system_->write_clipboard("before"));
    const std::uint32_t before = system_->clipboard_sequence();
    ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "from xclip");
    // The write comes the moment the change counter moves, right after
    // xclip's claim: ours, stamped with the server's time now, is the newer.
    const auto deadline = std::chrono::steady_clock::now() + 5000ms;
    while (system_->clipboard_sequence() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(system_->clipboard_sequence(), before);
    const auto written = system_->write_clipboard("after");
    ASSERT_TRUE(written.has_value()) << written.error();
    const RunResult other = run({"xclip", "-selection", "clipboard", "-o"});
    EXPECT_EQ(other.output, "after");
}

// ---------------------------------------------------------------- copies as programs make them

using desktop::x11::ClipboardService;

// How long a test's own read waits for each answer of a program that does
// answer, and for the whole text: longer than a loaded machine keeps any
// program from its turn. These reads check what comes, not how fast.
constexpr auto PATIENT_READ_LIMIT = 20s;

// The stand-in clipboard manager, at work once it has told its window.
struct StandInManager {
    bool at_work() {
        return wait_until([&] {
            const std::string text = read_file(window_file);
            if (text.empty() || text.back() != '\n') return false;
            window = static_cast<std::uint32_t>(std::stoul(text));
            return true;
        });
    }
    TempDir folder;
    std::filesystem::path window_file = folder.path() / "manager-window";
    ChildProcess process{{VELKO_CLIPBOARD_MANAGER, window_file.string()}};
    std::uint32_t window = 0;
};

// Holds while the clipboard's change counter, as `sequence` reads it, stays at
// `value` for `span`.
bool stays_at(const std::function<std::uint32_t()>& sequence, std::uint32_t value, std::chrono::milliseconds span) {
    return !wait_until([&] { return sequence() != value; }, span);
}

TEST_F(X11SystemTest, TkCopyThatKeepsTheClipboardIsCountedAndItsEmojiRead) {
    // Tk claims the clipboard once; a later copy only replaces its text. It
    // writes characters beyond U+FFFF as two encoded surrogate halves.
    TempDir folder;
    const std::filesystem::path script = folder.path() / "velko-tk-copy.tcl";
    write_file(script, R"(
text .t -width 40 -height 4
pack .t
.t insert end "Grüße 😀 de Tk"
.t tag add sel 1.0 end-1c
# After a copy, the selection goes: the next copy has nothing to copy.
bind .t <<Copy>> {after 50 {.t tag remove sel 1.0 end}}
clipboard clear
clipboard append "ancien"
focus -force .t
)");
    const std::uint32_t before = system_->clipboard_sequence();
    ChildProcess wish({"wish", script.string()});
    ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() == before + 1; }, 10000ms));
    ASSERT_TRUE(wait_until([&] {
        auto text = off_ui_thread([&] { return system_->read_clipboard(); });
        return text && *text == "ancien";
    }));
    ASSERT_TRUE(wait_until([&] { return client_->input_focus() > 1; }));

    ASSERT_EQ(off_ui_thread([&] { return system_->send_copy_keystrokes(); }), 4);
    ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() == before + 2; }, 1100ms));
    auto read = off_ui_thread([&] { return system_->read_clipboard(); });
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, "Grüße 😀 de Tk");
    EXPECT_TRUE(stays_at(sequence(), before + 2, 300ms)) << "one copy counted once";

    // Nothing selected: Tk copies nothing, and the old text is no new copy.
    ASSERT_TRUE(wait_until([&] { return run({"xclip", "-selection", "primary", "-o"}).exit_code != 0; }));
    ASSERT_EQ(off_ui_thread([&] { return system_->send_copy_keystrokes(); }), 4);
    EXPECT_TRUE(stays_at(sequence(), before + 2, ClipboardService::WATCH_LIMIT + 200ms));
    read = off_ui_thread([&] { return system_->read_clipboard(); });
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, "Grüße 😀 de Tk");
}

TEST_F(X11SystemTest, CopyThatLeavesTheSameOwnerAndTextCapturesNothing) {
    // Tk keeps the clipboard when it copies; so do Firefox, AbiWord and Emacs,
    // which also keep owning the clipboard and PRIMARY with a text whose
    // selection is gone (even deleted), and copy nothing on Ctrl+C then. On
    // the wire a copy of the very text held looks just the same: when the
    // copy key changes neither the owner nor the text, nothing is captured,
    // and the clipboard is left as it was.
    const std::string SELECTED = "Grüße de Tk";
    struct Case {
        const char* name;
        const char* on_clipboard;  // when the program starts
        bool copy_by_hand;         // Ctrl+C by the user first
        bool unselect;             // then the selection goes
        bool copies;               // whether Tk copies on Ctrl+C
    };
    const Case cases[] = {
        {"the selection, copied by hand, then copied again", "ancien", true, false, true},
        {"the selection on the clipboard, Tk copying nothing", "Grüße de Tk", false, false, false},
        {"nothing selected", "ancien", true, true, true},
        {"an older text, Tk copying nothing", "ancien", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::filesystem::path script = folder.path() / "velko-tk-same.tcl";
        write_file(script, std::string(R"(
text .t -width 40 -height 4
pack .t
.t insert end "Grüße de Tk"
.t tag add sel 1.0 end-1c
bind .t <F5> {.t tag remove sel 1.0 end; break}
)") + (c.copies ? "" : "bind .t <<Copy>> break\n") + R"(
clipboard clear
clipboard append ")" + c.on_clipboard + R"("
focus -force .t
puts [wm frame .]
flush stdout
)");
        const std::uint32_t start = system_->clipboard_sequence();
        ChildProcess wish({"wish", script.string()});
        ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() == start + 1; }, 10000ms));
        ASSERT_TRUE(wait_until([&] { return wish.running() && wish.output().find('\n') != std::string::npos; }));
        client_->set_active_window_property(static_cast<std::uint32_t>(std::stoul(wish.output(), nullptr, 16)));
        ASSERT_TRUE(wait_until([&] { return client_->input_focus() > 1; }));
        ASSERT_TRUE(wait_until([&] { return run({"xclip", "-selection", "primary", "-o"}).output == SELECTED; }));

        if (c.copy_by_hand) {
            ASSERT_TRUE(xdotool({"key", "ctrl+c"}));
            ASSERT_TRUE(wait_until([&] {
                auto text = off_ui_thread([&] { return system_->read_clipboard(); });
                return text && *text == SELECTED;
            }));
        }
        if (c.unselect) {
            ASSERT_TRUE(xdotool({"key", "F5"}));
            ASSERT_TRUE(wait_until([&] { return run({"xclip", "-selection", "primary", "-o"}).exit_code != 0; }));
        }
        const std::string held = c.copy_by_hand ? SELECTED : c.on_clipboard;
        const std::uint32_t counted = system_->clipboard_sequence();

        const MoxalState session = capture();
        EXPECT_EQ(session.source, "");
        EXPECT_EQ(session.note, std::string(MSG_NOTHING_COPIED));
        EXPECT_EQ(system_->clipboard_sequence(), counted) << "a copy was counted";
        auto read = off_ui_thread([&] { return system_->read_clipboard(); });
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, held);
        wish.stop();
    }
    client_->delete_active_window_property();
}

TEST_F(X11SystemTest, CopyThatCopiesNothingLeavesTheClipboardAsItWas) {
    // An image on the clipboard, and a Ctrl+C that reaches no program: the
    // clipboard keeps its owner and its image, and nothing counts as a copy.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::uint32_t before = system_->clipboard_sequence();
    ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i"}, png);
    ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() == before + 1; }));
    const std::uint32_t owner = client_->clipboard_owner();
    ASSERT_NE(owner, 0U);

    ASSERT_EQ(off_ui_thread([&] { return system_->send_copy_keystrokes(); }), 4);
    EXPECT_TRUE(stays_at(sequence(), before + 1, ClipboardService::WATCH_LIMIT + 200ms));
    EXPECT_EQ(client_->clipboard_owner(), owner);
    const RunResult image = run({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"});
    EXPECT_EQ(image.exit_code, 0);
    EXPECT_TRUE(image.output == png);
}

TEST_F(X11SystemTest, OwnerThatStopsAnsweringCostsABoundedWait) {
    const std::uint32_t before = system_->clipboard_sequence();
    ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "held");
    ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() == before + 1; }));
    ASSERT_TRUE(off_ui_thread([&] { return system_->read_clipboard(); }).has_value());
    ASSERT_EQ(kill(xclip.pid(), SIGSTOP), 0);

    // One wait for the owner (READ_LIMIT), far from the whole read's cap.
    auto started = std::chrono::steady_clock::now();
    const auto read = off_ui_thread([&] { return system_->read_clipboard(); });
    EXPECT_FALSE(read.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, ClipboardService::READ_TOTAL_LIMIT / 2);

    // A capture's Ctrl+C first looks at the owner's text: a bounded look, far
    // from the whole read's cap.
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(off_ui_thread([&] { return system_->send_copy_keystrokes(); }), 4);
    EXPECT_LT(std::chrono::steady_clock::now() - started, ClipboardService::READ_TOTAL_LIMIT / 2);

    // Claiming needs nothing of the owner (ClaimingAsksNothingOfTheOwner).
    const auto written = off_ui_thread([&] { return system_->write_clipboard("ours"); });
    EXPECT_TRUE(written.has_value()) << written.error();
    ASSERT_EQ(kill(xclip.pid(), SIGCONT), 0);
    EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-o"}).output, "ours");
}

TEST_F(X11SystemTest, ClipboardManagerTakingOverTheCopyIsNoNewCopy) {
    StandInManager manager;
    ASSERT_TRUE(manager.at_work());

    const std::uint32_t before = system_->clipboard_sequence();
    ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "copied");
    // Counted from the copy, not from the start of xclip, however slow.
    ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() != before; }));
    const auto copied = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return client_->clipboard_owner() == manager.window; }));
    ASSERT_LT(std::chrono::steady_clock::now() - copied, ClipboardService::TAKEOVER_WINDOW)
        << "the manager was too slow for a takeover: the case did not happen";
    EXPECT_TRUE(stays_at(sequence(), before + 1, 500ms)) << "the takeover counted as a copy";
    EXPECT_EQ(system_->clipboard_sequence(), before + 1);
    auto read = off_ui_thread([&] { return system_->read_clipboard(); });
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, "copied");

    // Our own result, taken over as well.
    ASSERT_TRUE(off_ui_thread([&] { return system_->write_clipboard("result"); }));
    EXPECT_EQ(system_->clipboard_sequence(), before + 2);
    ASSERT_TRUE(wait_until([&] { return client_->clipboard_owner() == manager.window; }));
    EXPECT_TRUE(stays_at(sequence(), before + 2, 500ms));
    EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-o"}).output, "result");

    // The user copies that same text again, seconds later: a copy of theirs.
    std::this_thread::sleep_for(ClipboardService::TAKEOVER_WINDOW);
    ChildProcess again({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "result");
    ASSERT_TRUE(wait_until([&] { return system_->clipboard_sequence() == before + 3; }));
    ASSERT_TRUE(wait_until([&] { return client_->clipboard_owner() == manager.window; }));
    EXPECT_TRUE(stays_at(sequence(), before + 3, 500ms));
}

TEST_F(X11SystemTest, CopyHeardBeforeTheKeysThreadGoesOnIsCountedOnce) {
    // The injected Ctrl+C reaches the application, which copies, and the
    // service hears of it before the thread that sent the keys goes on (under
    // load, that thread may wait for its turn). A clipboard manager, slow
    // too, then takes that copy over: still one copy.
    StandInManager manager;
    ASSERT_TRUE(manager.at_work());
    ClipboardService service(display_);
    ASSERT_TRUE(service.running());

    const std::uint32_t before = service.sequence();
    ASSERT_EQ(kill(manager.process.pid(), SIGSTOP), 0);
    service.before_copy();
    ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, "copied");
    const bool heard = wait_until([&] { return service.sequence() == before + 1; });
    service.after_copy(true);
    ASSERT_EQ(kill(manager.process.pid(), SIGCONT), 0);
    ASSERT_TRUE(heard);
    ASSERT_TRUE(wait_until([&] { return client_->clipboard_owner() == manager.window; }));
    EXPECT_TRUE(stays_at([&] { return service.sequence(); }, before + 1, 500ms))
        << "the manager's takeover counted as a second copy";
    const auto read = off_ui_thread([&] { return service.read(); });
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, "copied");
}

TEST_F(X11SystemTest, CopyThatClaimsAgainWithTheOwningWindowIsCountedOnce) {
    // GTK claims the clipboard again at each copy, with the window that owns
    // it already: that claim is the copy, and its new text no second one,
    // whether the claim is heard before or after the thread that sent the
    // keys goes on.
    ClipboardService service(display_);
    ASSERT_TRUE(service.running());
    RawClient owner(display_);
    ASSERT_TRUE(owner.connected());
    ASSERT_TRUE(owner.own_clipboard("ancien"));
    // The owner's own thread answers requests and makes the claims asked
    // for, until the case ends.
    std::mutex claim_mutex;
    std::optional<std::string> claim;
    const std::jthread server([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::optional<std::string> text;
            {
                std::lock_guard lock(claim_mutex);
                text.swap(claim);
            }
            if (text) {
                EXPECT_TRUE(owner.claim_clipboard_again(*text));
            }
            (void)owner.serve_clipboard_request(10ms);
        }
    });
    const auto claim_again = [&](std::string text) {
        std::lock_guard lock(claim_mutex);
        claim = std::move(text);
    };
    const auto sequence = [&] { return service.sequence(); };
    // The test's reads wait for that thread, however loaded the machine.
    ASSERT_TRUE(wait_until([&] {
        const auto text = off_ui_thread([&] { return service.read(PATIENT_READ_LIMIT); });
        return text && *text == "ancien";
    }));

    // The claim heard before the keys' thread goes on, after it, or once the
    // claim is no longer expected while the owner is still watched: the keys'
    // thread went on late, so the watch, started then, outlasts the
    // expectation, started before the keys were sent.
    enum class Heard { first, after, watched_only };
    for (const Heard heard : {Heard::first, Heard::after, Heard::watched_only}) {
        SCOPED_TRACE(heard == Heard::first ? "claim heard before the keys' thread goes on"
                     : heard == Heard::after ? "claim heard after"
                                             : "claim heard while only watched");
        const std::string copied = "nouveau " + std::to_string(static_cast<int>(heard));
        const std::uint32_t before = sequence();
        off_ui_thread([&] {
            service.before_copy();
            return true;
        });
        const auto expected_until = std::chrono::steady_clock::now() + ClipboardService::WATCH_LIMIT;
        if (heard == Heard::first) {
            claim_again(copied);
            EXPECT_TRUE(wait_until([&] { return sequence() == before + 1; }));
            service.after_copy(true);
        } else if (heard == Heard::after) {
            service.after_copy(true);
            claim_again(copied);
            EXPECT_TRUE(wait_until([&] { return sequence() == before + 1; }));
        } else {
            // Should the claim come only after the watch too, it is one copy
            // all the same: the case then proves less, never fails.
            std::this_thread::sleep_for(ClipboardService::WATCH_LIMIT / 2);
            service.after_copy(true);
            std::this_thread::sleep_until(expected_until + 100ms);
            claim_again(copied);
            EXPECT_TRUE(wait_until([&] { return sequence() >= before + 1; }));
        }
        EXPECT_TRUE(stays_at(sequence, before + 1, ClipboardService::WATCH_LIMIT + 200ms)) << "counted twice";
        const auto text = off_ui_thread([&] { return service.read(PATIENT_READ_LIMIT); });
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, copied);
    }
}

TEST_F(X11SystemTest, ParcelliteKeepingTheTextOfAnOwnerThatLeftIsNoCopy) {
    // The service's read waits for parcellite however loaded the machine.
    system_.reset();
    ClipboardService service(display_);
    ASSERT_TRUE(service.running());
    const auto sequence = [&] { return service.sequence(); };
    TempDir home;
    const std::filesystem::path data = home.path() / "d";
    ChildProcess parcellite({"env", "HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home.path() / "c").string(),
                             "XDG_DATA_HOME=" + data.string(), "parcellite", "-n"});
    // Parcellite looks at the clipboard on a timer of its own, keeps each new
    // text in its history (saved to its file at once), and when a look finds
    // the clipboard without text, takes it over with the text it kept.
    const auto history_holds = [&](const std::string& text) {
        return wait_until(
            [&] {
                std::error_code error;
                for (const auto& entry : std::filesystem::recursive_directory_iterator(data, error))
                    if (entry.is_regular_file() && read_file(entry.path()).find(text) != std::string::npos)
                        return true;
                return false;
            },
            20000ms);
    };
    // The owner answers every request until parcellite's history holds its
    // text; when parcellite next asks, the owner gives the clipboard up and
    // refuses: that very look finds the clipboard without text, whenever its
    // timer comes round. A takeover comes within TAKEOVER_WINDOW of the owner
    // leaving (the margin is for the service's own thread): when a loaded
    // machine keeps parcellite from it even so, the case did not happen, and
    // is tried again with another text once the service has decided on that
    // late claim (its read ends within READ_TOTAL_LIMIT).
    static constexpr auto IN_TIME = ClipboardService::TAKEOVER_WINDOW - 250ms;
    std::string leaving;
    std::uint32_t before = 0;
    for (int attempt = 1;; ++attempt) {
        ASSERT_LE(attempt, 5) << "parcellite never took the clipboard over in time";
        leaving = "leaving " + std::to_string(attempt);
        before = service.sequence();
        RawClient owner(display_);
        ASSERT_TRUE(owner.connected());
        ASSERT_TRUE(owner.own_clipboard(leaving));
        std::atomic<bool> kept{false};
        std::atomic<bool> gone{false};
        std::chrono::steady_clock::time_point left;  // set before `gone`
        {
            const std::jthread serving([&](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    if (!kept.load()) {
                        (void)owner.serve_clipboard_request(10ms);
                    } else if (owner.hold_clipboard_request(10ms)) {
                        owner.clear_clipboard_owner();
                        left = std::chrono::steady_clock::now();
                        gone.store(true);
                        owner.refuse_held_request();
                        return;
                    }
                }
            });
            ASSERT_TRUE(wait_until([&] { return service.sequence() != before; }));
            ASSERT_TRUE(history_holds(leaving)) << "parcellite never read the text";
            kept.store(true);
            ASSERT_TRUE(wait_until([&] { return gone.load(); }, 20000ms)) << "parcellite looked no more";
        }
        ASSERT_TRUE(wait_until([&] { return client_->clipboard_owner() != 0; })) << "parcellite kept nothing";
        if (std::chrono::steady_clock::now() - left < IN_TIME) break;
        const std::uint32_t late = service.sequence();
        (void)wait_until([&] { return service.sequence() != late; }, ClipboardService::READ_TOTAL_LIMIT);
    }
    EXPECT_TRUE(stays_at(sequence, before + 1, 500ms)) << "keeping the text counted as a copy";
    const auto read = off_ui_thread([&] { return service.read(PATIENT_READ_LIMIT); });
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, leaving);

    ASSERT_TRUE(off_ui_thread([&] { return service.write("ours"); }));
    EXPECT_EQ(service.sequence(), before + 2);
    EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-o"}).output, "ours");
    parcellite.stop();
}

TEST_F(X11SystemTest, LargeTextsGoInSteps) {
    // xclip serves one request at a time: the service is the one program
    // that asks it, and its read waits for xclip however loaded the machine.
    system_.reset();
    ClipboardService service(display_);
    ASSERT_TRUE(service.running());
    std::string large;
    for (int i = 0; large.size() < (3U << 20); ++i) large += "ligne " + std::to_string(i) + " : été 😀\n";
    ASSERT_TRUE(off_ui_thread([&] { return service.write(large); }));
    const RunResult other = run({"xclip", "-selection", "clipboard", "-o"});
    ASSERT_TRUE(other.finished);
    EXPECT_TRUE(other.output == large) << other.output.size() << " bytes of " << large.size();

    // The service's own look at xclip's copy asks it at once, and may be
    // given up on a loaded machine; the read comes right behind it.
    const std::string theirs = large + "et la fin";
    const std::uint32_t before = service.sequence();
    ChildProcess xclip({"xclip", "-quiet", "-selection", "clipboard", "-i"}, theirs);
    ASSERT_TRUE(wait_until([&] { return service.sequence() != before; }));
    const auto started = std::chrono::steady_clock::now();
    const auto read = off_ui_thread([&] { return service.read(PATIENT_READ_LIMIT); });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(read.has_value()) << read.error() << " after " << took.count() << " ms";
    EXPECT_TRUE(*read == theirs) << read->size() << " bytes of " << theirs.size();
    RecordProperty("read_ms", static_cast<int>(took.count()));
    std::printf("%zu bytes from xclip read in %lld ms\n", theirs.size(), static_cast<long long>(took.count()));
}

// A program on a busy desktop sends a long text in steps, slowly. The read
// waits for each step, not for the whole text at once: the steps take longer
// than the wait for one, however fast the machine, while a loaded machine
// may hold each step back nine times its interval before the wait ends.
constexpr std::size_t SLOW_STEPS = 12;
constexpr auto SLOW_STEP_INTERVAL = 100ms;
constexpr auto SLOW_STEP_LIMIT = 1000ms;
static_assert(SLOW_STEP_INTERVAL * 10 <= SLOW_STEP_LIMIT, "each step comes well within the limit");
static_assert(SLOW_STEP_INTERVAL * SLOW_STEPS > SLOW_STEP_LIMIT, "the whole text does not");
static_assert(SLOW_STEP_INTERVAL * SLOW_STEPS * 3 <= ClipboardService::READ_TOTAL_LIMIT, "and comes within the cap");

// A text of `size` bytes or a little more, with characters beyond ASCII.
std::string long_text(std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) text += "ligne " + std::to_string(i) + " : été 😀\n";
    return text;
}

// `owner` takes the clipboard with `text`; the service's own look at the new
// copy, seen by `sequence`, is answered at once, in one piece, so that the
// next request is the test's read.
void own_and_answer_the_first_look(RawClient& owner, const std::function<std::uint32_t()>& sequence,
                                   const std::string& text) {
    const std::uint32_t before = sequence();
    ASSERT_TRUE(owner.own_clipboard(text));
    ASSERT_TRUE(wait_until([&] { return sequence() != before; }));
    ASSERT_TRUE(owner.serve_clipboard_request(5000ms));
}

void own_and_answer_the_first_look(RawClient& owner, X11System& system, const std::string& text) {
    own_and_answer_the_first_look(owner, [&] { return system.clipboard_sequence(); }, text);
}

TEST_F(X11SystemTest, LargeTextSentInSlowStepsIsReadWhole) {
    system_.reset();  // the one program that asks
    ClipboardService service(display_);
    ASSERT_TRUE(service.running());
    const std::string text = long_text(64U << 10);
    own_and_answer_the_first_look(*client_, [&] { return service.sequence(); }, text);

    auto served = std::async(std::launch::async, [&] {
        return client_->serve_clipboard_request_in_steps(SLOW_STEPS, SLOW_STEP_INTERVAL, 5000ms);
    });
    const auto started = std::chrono::steady_clock::now();
    const auto read = off_ui_thread([&] { return service.read(SLOW_STEP_LIMIT); });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(served.get()) << "the read stopped taking steps";
    ASSERT_TRUE(read.has_value()) << read.error() << " after " << took.count() << " ms";
    EXPECT_TRUE(*read == text) << read->size() << " bytes of " << text.size();
    EXPECT_GE(took, SLOW_STEP_INTERVAL * SLOW_STEPS);
    RecordProperty("read_ms", static_cast<int>(took.count()));
    std::printf("%zu steps %lld ms apart read in %lld ms\n", SLOW_STEPS,
                static_cast<long long>(SLOW_STEP_INTERVAL.count()), static_cast<long long>(took.count()));
}

TEST_F(X11SystemTest, OwnerThatNeverEndsItsStepsIsGivenUpAtTheCap) {
    // The read waits for each step as long as the whole read may last: the
    // cap alone ends it, whenever a loaded machine gives the owner its turn.
    system_.reset();  // the one program that asks
    ClipboardService service(display_);
    ASSERT_TRUE(service.running());
    own_and_answer_the_first_look(*client_, [&] { return service.sequence(); }, "theirs");
    std::atomic<std::size_t> steps{0};
    const std::jthread serving([&](std::stop_token stop) {
        client_->serve_clipboard_requests_in_steps(
            stop,
            [&](std::size_t i) {
                steps.store(i + 1);
                return "step " + std::to_string(i) + "\n";  // never the empty last one
            },
            [](std::size_t) { return SLOW_STEP_INTERVAL; });
    });
    const auto started = std::chrono::steady_clock::now();
    const auto read = off_ui_thread([&] { return service.read(ClipboardService::READ_TOTAL_LIMIT); });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GT(steps.load(), 1U) << "the owner was not read in steps";
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "the program holding the clipboard does not answer");
    EXPECT_GE(took, ClipboardService::READ_TOTAL_LIMIT);
    EXPECT_LT(took, ClipboardService::READ_TOTAL_LIMIT + 1000ms);
}

// An owner still in a transfer that a read gave up on writes its next step
// each time the property it was given is deleted, now or much later. No later
// read, of the next owner, may take such a step for its own text.
TEST_F(X11SystemTest, GivenUpReadNeverFeedsALaterOne) {
    using Steps = std::function<std::string(std::size_t)>;
    using Pauses = std::function<std::chrono::milliseconds(std::size_t)>;
    // The step after which the late owner goes silent for a while.
    static constexpr std::size_t LATE_STEP = 3;
    static constexpr auto LATE_PAUSE = ClipboardService::READ_LIMIT * 3;
    struct Case {
        const char* name;
        Steps step;
        Pauses pause;
        std::size_t resumed_at;  // the read is given up, then this step is written
    };
    const Case cases[] = {
        {"an owner whose steps never end, each written at once",
         [](std::size_t i) { return "STALE" + std::to_string(i) + "-"; }, [](std::size_t) { return 0ms; }, 0},
        {"an owner that goes silent, then resumes and ends",
         [](std::size_t i) { return i < 2 * LATE_STEP ? "A" + std::to_string(i) + "-" : std::string(); },
         [](std::size_t i) { return i == LATE_STEP ? LATE_PAUSE : 0ms; }, LATE_STEP},
    };
    const std::string theirs = "B0-B1-B2-B3-B4-B5-";
    const Steps b_step = [](std::size_t i) { return i < 6 ? "B" + std::to_string(i) + "-" : std::string(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient a(display_);
        ASSERT_TRUE(a.connected());
        own_and_answer_the_first_look(a, *system_, "A");
        std::atomic<std::size_t> a_steps{0};
        // Each owner serves until its thread is ended, at the end of the case.
        const std::jthread a_serving([&](std::stop_token stop) {
            a.serve_clipboard_requests_in_steps(
                stop,
                [&](std::size_t i) {
                    a_steps.store(i + 1);
                    return c.step(i);
                },
                c.pause);
        });
        const auto given_up = off_ui_thread([&] { return system_->read_clipboard(); });
        EXPECT_FALSE(given_up.has_value()) << "read " << given_up.value_or("").size() << " bytes";
        // Whatever the late owner writes, it writes from now on.
        if (c.resumed_at > 0) {
            EXPECT_TRUE(wait_until([&] { return a_steps.load() > c.resumed_at; }, LATE_PAUSE + 5000ms));
        }

        RawClient b(display_);
        ASSERT_TRUE(b.connected());
        const std::uint32_t before = system_->clipboard_sequence();
        ASSERT_TRUE(b.own_clipboard(theirs));
        const std::jthread b_serving([&](std::stop_token stop) {
            b.serve_clipboard_requests_in_steps(stop, b_step, [](std::size_t) { return 0ms; });
        });
        EXPECT_TRUE(wait_until([&] { return system_->clipboard_sequence() != before; }));
        std::vector<std::string> reads;
        for (int i = 0; i < 8; ++i) {
            const auto read = off_ui_thread([&] { return system_->read_clipboard(); });
            reads.push_back(read ? *read : "(" + read.error() + ")");
        }
        EXPECT_EQ(reads, std::vector<std::string>(8, theirs));
    }
}

// A program that serves one request at a time (xclip does) and drops the
// others meanwhile is slow to answer the service's own look at its copy, or
// goes silent in the middle of its steps: the look is given up. Left in that
// transfer, the program would answer no one again; told of a window that is
// gone, xclip ends. The read that follows gets its text all the same.
TEST_F(X11SystemTest, OwnerServingOneRequestAtATimeIsReadAfterItsLookWasGivenUp) {
    static constexpr std::size_t STEPS = 6;
    // Far beyond the look's wait for each step.
    static constexpr auto LATE_PAUSE = ClipboardService::READ_LIMIT * 3;
    struct Case {
        const char* name;
        std::size_t late;  // what the owner writes late in the look's transfer: 0 its answer, else that step
    };
    const Case cases[] = {{"it answers late", 0}, {"it goes silent in the middle of its steps", STEPS / 2}};
    // The one program that asks: the owner would drop a second one's requests.
    system_.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardService service(display_);
        ASSERT_TRUE(service.running());
        RawClient owner(display_);
        ASSERT_TRUE(owner.connected());
        const std::string text = long_text(16U << 10);
        const std::uint32_t before = service.sequence();
        ASSERT_TRUE(owner.own_clipboard(text));
        const std::jthread serving([&](std::stop_token stop) {
            owner.serve_clipboard_requests_one_at_a_time(stop, STEPS, [&](std::size_t transfer, std::size_t step) {
                return transfer == 0 && step == c.late ? LATE_PAUSE : 0ms;
            });
        });
        // The look asks the owner at once; the read comes right behind it.
        ASSERT_TRUE(wait_until([&] { return service.sequence() != before; }));
        const auto read = off_ui_thread([&] { return service.read(PATIENT_READ_LIMIT); });
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_TRUE(*read == text) << read->size() << " bytes of " << text.size();
    }
}

// The claim sends the owner no request: an owner that does not answer costs
// it nothing, on a machine of any speed.
TEST_F(X11SystemTest, ClaimingAsksNothingOfTheOwner) {
    own_and_answer_the_first_look(*client_, *system_, "theirs");
    const auto written = off_ui_thread([&] { return system_->write_clipboard("ours"); });
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_FALSE(client_->hold_clipboard_request(ClipboardService::READ_LIMIT)) << "the claim asked the owner";
}

TEST_F(X11SystemTest, OurTextIsServedInEveryTextForm) {
    ASSERT_TRUE(off_ui_thread([&] { return system_->write_clipboard("Grüße 😀"); }));
    struct Case {
        std::string target;
        std::string expected;
    };
    const Case cases[] = {
        {"UTF8_STRING", "Grüße 😀"},
        {"TEXT", "Grüße 😀"},
        {"STRING", "Gr\xFC\xDF" "e ?"},  // Latin-1, and what it cannot hold as '?'
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const RunResult got = run({"xclip", "-selection", "clipboard", "-t", c.target, "-o"});
        EXPECT_EQ(got.exit_code, 0);
        EXPECT_EQ(got.output, c.expected);
    }
    const RunResult targets = run({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"});
    for (const char* target : {"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "STRING", "TEXT"})
        EXPECT_NE(targets.output.find(target), std::string::npos) << target << " in " << targets.output;
    EXPECT_NE(run({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"}).exit_code, 0);
}

// ---------------------------------------------------------------- the rest

TEST_F(X11SystemTest, InformationSoundRingsTheBell) {
    ASSERT_TRUE(client_->watch_bell());
    off_ui_thread([&] { system_->play_information_sound(); });
    EXPECT_TRUE(client_->wait_bell(5000ms));
}

TEST_F(X11SystemTest, ErrorBoxIsLoggedThenShownOnTheUiThread) {
    std::vector<std::string> shown;
    std::thread::id shown_on;
    system_->set_error_box([&](const std::string& caption, const std::string& text) {
        shown.push_back(caption + "|" + text);
        shown_on = std::this_thread::get_id();
    });
    ::testing::internal::CaptureStderr();
    off_ui_thread([&] { system_->show_error_box("Velko", "cannot start"); });
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("Velko: cannot start\n"), std::string::npos) << logged;
    ASSERT_EQ(shown, (std::vector<std::string>{"Velko|cannot start"}));
    EXPECT_EQ(shown_on, ui_thread_);
}

}  // namespace
}  // namespace velko::testing::x11
