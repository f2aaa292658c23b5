#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <random>

#include "app/capture.h"
#include "app/commands.h"
#include "app/delivery.h"
#include "app/session.h"
#include "app/settings_save.h"
#include "app/startup.h"
#include "app/tray.h"
#include "common/files.h"
#include "learning/notebook.h"
#include "support/fake_app.h"

namespace velko {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::read_file;

struct Commands : ::testing::Test {
    FakeApp f{{"velko", "--background"}};
    AppState* state = nullptr;

    void SetUp() override {
        ASSERT_TRUE(setup_app(*f.app).has_value());
        state = &f.app->state();
    }
    // Runs a command as the page would and waits for its reply.
    CommandResult call(std::string_view name, std::string_view args = "{}") {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto reply = promise->get_future();
        const bool handled = dispatch_command(*f.app, name, json::Value::parse(args),
                                              [promise](CommandResult r) { promise->set_value(std::move(r)); });
        if (!handled) return std::unexpected(std::string("not handled"));
        EXPECT_EQ(reply.wait_for(10s), std::future_status::ready) << name;
        return reply.get();
    }
    std::string clipboard() {
        std::lock_guard lock(f.system.mutex);
        return f.system.clipboard.value_or("");
    }
};

TEST_F(Commands, NamesAreMatchedExactly) {
    for (const char* name : {"get_setting", "Get_settings", "get_settings ", "GET_SETTINGS", "", "hideMoxal"}) {
        bool replied = false;
        EXPECT_FALSE(dispatch_command(*f.app, name, json::Value::object(), [&](CommandResult) { replied = true; }));
        EXPECT_FALSE(replied);
    }
}

TEST_F(Commands, ArgumentDecoding) {
    open_moxal_view(*f.app, "menu", std::nullopt);
    struct Case {
        std::string name;
        std::string args;
        std::string key;  // the key the refusal names
    };
    const std::vector<Case> cases = {
        {"moxal_action", R"({"action":"correct"})", "sessionId"},
        {"moxal_action", R"({"sessionId":"1","action":"correct"})", "sessionId"},
        {"moxal_action", R"({"sessionId":-1,"action":"correct"})", "sessionId"},
        {"moxal_action", R"({"sessionId":-0,"action":"correct"})", "sessionId"},
        {"moxal_action", R"({"sessionId":1.0,"action":"correct"})", "sessionId"},
        {"moxal_action", R"({"sessionId":1e0,"action":"correct"})", "sessionId"},
        {"moxal_action", R"({"sessionId":18446744073709551616,"action":"correct"})", "sessionId"},
        {"moxal_action", R"({"sessionId":null,"action":"correct"})", "sessionId"},
        {"moxal_action", R"({"sessionId":1})", "action"},
        {"moxal_action", R"({"sessionId":1,"action":"Correct"})", "action"},
        {"moxal_action", R"({"sessionId":1,"action":3})", "action"},
        {"copy_result", R"({"sessionid":1})", "sessionId"},
        {"copy_result", R"({"sessionId":true})", "sessionId"},
        {"save_settings", R"({})", "settings"},
        {"save_settings", R"({"settings":"x"})", "settings"},
        {"save_settings", R"({"settings":{"language":"de"}})", "settings"},
        {"list_models", R"({"settings":{"shortcuts":5}})", "settings"},
        {"set_learning_enabled", R"({"enabled":"true"})", "enabled"},
        {"set_learning_enabled", R"({})", "enabled"},
        {"mark_learned", R"({"id":1})", "mastered"},
        {"mark_learned", R"({"id":-4,"mastered":true})", "id"},
    };
    const auto counter = state->session_counter.load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        const auto r = call(c.name, c.args);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find(c.name), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.key), std::string::npos) << r.error();
    }
    // Nothing ran: no session was touched and the open payload has no action.
    EXPECT_EQ(state->session_counter.load(), counter);
    EXPECT_FALSE((*state->snapshot.lock())->action.has_value());
    // The largest id is read; it is simply not the current session.
    EXPECT_EQ(call("moxal_action", R"({"sessionId":18446744073709551615,"action":"correct"})").error(),
              MSG_SELECTION_EXPIRED);
}

// The argument text of a call is bounded: a text larger than any valid
// argument is refused before it is read, on the calling thread and before the
// call returns, so that a get_settings sent right after it is answered as
// usual. A text within the bound is read as always.
TEST_F(Commands, AnArgumentTextPastTheBoundIsRefusedUnread) {
    constexpr std::size_t LIMIT = MAX_COMMAND_ARGS_BYTES;
    const auto padded = [](std::size_t size) {  // a valid argument object of exactly `size` bytes
        std::string text = R"({"pad":")";
        text.append(size - text.size() - 2, 'x');
        return text + "\"}";
    };
    struct Case {
        std::string name;
        std::string args;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"get_settings", padded(LIMIT), false},
        {"get_settings", padded(LIMIT + 1), true},
        {"save_settings", padded(LIMIT + 1), true},
        {"list_models", padded(LIMIT + 1), true},
        // Not JSON at all: refused for its size alone, as it is never read.
        {"get_settings", std::string(LIMIT + 1, '['), true},
        {"moxal_action", std::string(2 * LIMIT, ' ') + "{}", true},
    };
    std::string settings_reply;
    write_settings(*state->settings.lock(), settings_reply);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ", " + std::to_string(c.args.size()) + " bytes");
        std::optional<CommandResult> first;
        EXPECT_TRUE(dispatch_command_text(*f.app, c.name, c.args, [&first](CommandResult r) { first = std::move(r); }));
        if (c.refused) {
            ASSERT_TRUE(first.has_value()) << "the refusal was not given before the call returned";
            ASSERT_FALSE(first->has_value());
            EXPECT_EQ(first->error(),
                      "invalid args for command " + c.name + ": the argument text is larger than 4 MiB");
        } else {
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ(*first, settings_reply);
        }
        std::optional<CommandResult> next;
        EXPECT_TRUE(
            dispatch_command_text(*f.app, "get_settings", "{}", [&next](CommandResult r) { next = std::move(r); }));
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(*next, settings_reply);
    }
}

TEST_F(Commands, SynchronousReplies) {
    EXPECT_EQ(call("moxal_snapshot"), "null");
    EXPECT_EQ(call("shortcut_defaults"),
              R"({"menu":"Control+Shift+Space","correct":"Control+Alt+KeyX","english":"Control+Alt+KeyC",)"
              R"("improve":"Control+Alt+KeyV"})");
    state->settings.lock()->endpoint = " http://127.0.0.1:11434/";
    EXPECT_EQ(call("get_settings"),
              R"({"endpoint":" http://127.0.0.1:11434/","model":"qwen3.5:9b","language":"en","shortcuts":)"
              R"({"menu":"Control+Shift+Space","correct":"Control+Alt+KeyX","english":"Control+Alt+KeyC",)"
              R"("improve":"Control+Alt+KeyV"}})");
    open_moxal_view(*f.app, "settings", std::string("avis"));
    EXPECT_EQ(call("moxal_snapshot"),
              R"({"session_id":1,"characters":0,"x":100,"y":100,"view":"settings","error":"avis","result":"",)"
              R"("action":null,"language":"en"})");
    EXPECT_EQ(call("hide_moxal"), "null");
    EXPECT_EQ(call("moxal_snapshot"), "null");
}

TEST_F(Commands, CopyResult) {
    // A session whose result was kept off the clipboard.
    {
        auto session = state->moxal_state.lock();
        *session = MoxalState{"source", "le résultat", std::string(MSG_NEW_COPY_KEPT), 7};
    }
    f.system.set_clipboard("copie de l'utilisateur");
    EXPECT_EQ(call("copy_result", R"({"sessionId":6})").error(), MSG_RESULT_EXPIRED);
    EXPECT_EQ(call("copy_result", R"({"sessionId":7})"), "null");
    EXPECT_EQ(clipboard(), "le résultat");
    f.system.set_clipboard("encore");
    EXPECT_EQ(call("copy_result", R"({"sessionId":7})"), "null");
    EXPECT_EQ(clipboard(), "le résultat");
    f.system.write_failure = "busy";
    EXPECT_EQ(call("copy_result", R"({"sessionId":7})").error(), MSG_CLIPBOARD_BUSY);
    f.system.write_failure.reset();

    for (const std::string blank : {"", "  \n\r\t "}) {
        state->moxal_state.lock()->result = blank;
        EXPECT_EQ(call("copy_result", R"({"sessionId":7})").error(), MSG_NO_RESULT);
        EXPECT_EQ(call("copy_result", R"({"sessionId":8})").error(), MSG_RESULT_EXPIRED);  // the id comes first
    }
}

TEST_F(Commands, CloseRequestHidesTheWindow) {
    const auto token = state->cancel_token.lock()->clone();
    EXPECT_TRUE(on_window_event(*f.app, WindowEvent::CloseRequested));
    EXPECT_FALSE(token.is_cancelled());  // nothing was open
    open_moxal_view(*f.app, "menu", std::nullopt);
    const auto fresh = state->cancel_token.lock()->clone();
    EXPECT_TRUE(on_window_event(*f.app, WindowEvent::CloseRequested));
    EXPECT_FALSE(f.framework.window.visible);
    EXPECT_FALSE(state->snapshot.lock()->has_value());
    EXPECT_FALSE(on_window_event(*f.app, WindowEvent::Other));
}

// ------------------------------------------------------------------ saving

std::string settings_args(const Settings& s) {
    std::string out = R"({"settings":)";
    write_settings(s, out);
    return out + "}";
}

TEST_F(Commands, SaveWritesTheFileAndSwitchesTheShortcuts) {
    Settings s;
    s.endpoint = " http://127.0.0.1:11434/ ";
    s.language = Language::fr;
    s.shortcuts.english = "";
    s.shortcuts.menu = "Control+Alt+KeyM";
    open_moxal_view(*f.app, "settings", std::nullopt);
    f.system.log.clear();

    EXPECT_EQ(call("save_settings", settings_args(s)), "null");
    EXPECT_EQ(read_file(f.config_dir() / "settings.json"), settings_to_json(s));
    EXPECT_FALSE(std::filesystem::exists(f.config_dir() / "settings.json.tmp"));
    EXPECT_EQ(*state->settings.lock(), s);
    EXPECT_EQ((*state->snapshot.lock())->language, Language::fr);

    const auto menu = parse_shortcut("Control+Alt+KeyM").value();
    const auto old_menu = parse_shortcut("Control+Shift+Space").value();
    const auto english = parse_shortcut("Control+Alt+KeyC").value();
    // The new menu shortcut is registered before the old ones are dropped.
    EXPECT_EQ(f.system.log, (std::vector<std::string>{"register " + std::to_string(menu.id),
                                                      "unregister " + std::to_string(old_menu.id),
                                                      "unregister " + std::to_string(english.id)}));
    const auto registered = *state->registered_shortcuts.lock();
    EXPECT_EQ(registered.size(), 3u);
    EXPECT_EQ(registered.back(), menu);

    EXPECT_EQ(f.framework.tray.spec.tooltip, "Velko Moxal · Ctrl+Alt+M · 0 pour les réglages");
    EXPECT_EQ(f.framework.tray.spec.menu->items()[2].label, "Quitter");
    const auto changed = f.framework.events_named("language-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload, "\"fr\"");

    // Saving the same record again calls the shortcut service not at all.
    f.system.log.clear();
    EXPECT_EQ(call("save_settings", settings_args(s)), "null");
    EXPECT_TRUE(f.system.log.empty());
    EXPECT_EQ(f.framework.events_named("language-changed").size(), 2u);

    // Swapping two action shortcuts makes no call either.
    std::swap(s.shortcuts.correct, s.shortcuts.improve);
    EXPECT_EQ(call("save_settings", settings_args(s)), "null");
    EXPECT_TRUE(f.system.log.empty());
}

mode_t permissions(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(Commands, SaveWritesThroughNoPlantedLinkAndKeepsTheMode) {
    const auto file = f.config_dir() / "settings.json";
    const auto temporary = f.config_dir() / "settings.json.tmp";
    // Another file of the user's, and a link to it planted as the temporary file.
    const auto elsewhere = f.home.path() / "notes.txt";
    testing::write_file(elsewhere, "mes notes");
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
    std::filesystem::create_directories(f.config_dir());
    std::filesystem::create_symlink(elsewhere, temporary);

    Settings s;
    s.language = Language::fr;
    EXPECT_EQ(call("save_settings", settings_args(s)), "null");
    EXPECT_EQ(read_file(elsewhere), "mes notes");
    EXPECT_EQ(permissions(elsewhere), 0644u);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_EQ(read_file(file), settings_to_json(s));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
    EXPECT_EQ(permissions(file), 0600u) << "a new settings file is the user's alone";

    // A later save keeps the mode the user gave the file, whatever the umask,
    // but always with read and write for its owner: a file the next start
    // cannot read would lose every later save.
    const mode_t umask_before = ::umask(022);
    const std::vector<std::pair<mode_t, mode_t>> modes = {
        {0640, 0640}, {0664, 0664}, {0600, 0600}, {0000, 0600}, {0444, 0644}, {0200, 0600}, {0066, 0666},
    };
    for (const auto& [given, kept] : modes) {
        SCOPED_TRACE(given);
        ASSERT_EQ(::chmod(file.c_str(), given), 0);
        std::filesystem::create_symlink(elsewhere, temporary);
        s.language = s.language == Language::fr ? Language::en : Language::fr;
        EXPECT_EQ(call("save_settings", settings_args(s)), "null");
        EXPECT_EQ(read_file(file), settings_to_json(s));
        EXPECT_EQ(permissions(file), kept);
        EXPECT_EQ(read_file(elsewhere), "mes notes");
    }
    ::umask(umask_before);
}

std::string too_large_message() { return std::string(MSG_SAVE_FAILED) + files::error_text(EFBIG); }

TEST_F(Commands, RefusedSettingsChangeNothing) {
    // Two million characters: a model name a local model server could offer.
    const std::string huge(2'000'000, 'm');
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"http://localhost:11434", "m", std::string(MSG_LOCAL_ADDRESS)},
        {"http://127.0.0.1", " ", std::string(MSG_NO_MODEL)},
        {"http://127.0.0.1", huge, too_large_message()},
    };
    f.system.log.clear();
    for (const auto& [endpoint, model, message] : cases) {
        Settings s;
        s.endpoint = endpoint;
        s.model = model;
        s.language = Language::fr;
        s.shortcuts.menu = "Control+Alt+KeyM";
        EXPECT_EQ(call("save_settings", settings_args(s)).error(), message);
    }
    EXPECT_FALSE(std::filesystem::exists(f.config_dir()));  // not even the folder
    EXPECT_TRUE(f.system.log.empty());                      // no shortcut was switched
    EXPECT_EQ(*state->settings.lock(), default_settings());
    EXPECT_TRUE(f.framework.events_named("language-changed").empty());
}

// A record from its parts, its model name padded with "a" so that its file
// holds exactly `file_size` bytes when it can.
Settings record_of_size(Settings s, std::size_t file_size) {
    const std::size_t size = settings_to_json(s).size();
    if (size < file_size) s.model.append(file_size - size, 'a');
    return s;
}

// Every save that answers "ok" loads again at the next start, as the record
// saved; every other valid record is refused with the save's own text and
// leaves the file as it was. Records are drawn at random (with a fixed seed)
// from what the page can send: characters that the file escapes to six bytes,
// multi-byte characters, and sizes on both sides of what a start reads.
TEST_F(Commands, EverySaveThatAnswersOkLoadsAgain) {
    const auto file = f.config_dir() / "settings.json";
    const std::vector<std::string> endpoints = {"http://127.0.0.1:11434", " http://127.0.0.1:11434/ ",
                                                "http://[::1]:8080", "\thttp://127.1.2.3\u2028"};
    const std::vector<std::string> pieces = {"q", "wen3", " ", "\"", "\\", std::string(1, '\0'), "\x01", "\x1f",
                                             "\n", "é", "😀", "\u2028", "\x7f", "/"};
    const std::vector<Bindings> bindings = {
        default_bindings(),
        {"Control+Alt+KeyM", "", "Control+Alt+KeyC", "Alt+Super+Digit5"},
        {"Super+F5", "Control+Shift+KeyX", "", ""},
    };
    constexpr std::size_t LIMIT = MAX_SETTINGS_BYTES;
    std::mt19937 random(24);
    const auto pick = [&random](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };

    std::string on_disk;  // what the file holds after the last accepted save
    std::size_t largest_accepted = 0;
    std::size_t smallest_refused = std::numeric_limits<std::size_t>::max();
    for (int round = 0; round < 12; ++round) {
        Settings s;
        s.endpoint = endpoints[pick(endpoints.size())];
        s.language = pick(2) ? Language::fr : Language::en;
        s.shortcuts = bindings[pick(bindings.size())];
        s.model = "m";
        // Escaped characters first, up to a fifth of the file.
        const std::size_t escaped = pick(LIMIT / 5 / 6);
        for (std::size_t i = 0; i < escaped; ++i) s.model += pieces[pick(pieces.size())];
        // Then a size: exactly at the bound, just past it, or anywhere near it.
        const std::size_t sizes[] = {LIMIT, LIMIT + 1, LIMIT - 1 - pick(64), LIMIT + 1 + pick(64),
                                     LIMIT - pick(LIMIT / 2), LIMIT + pick(LIMIT)};
        s = record_of_size(std::move(s), sizes[round % std::size(sizes)]);
        ASSERT_TRUE(validate_settings(s).has_value());
        const std::size_t size = settings_to_json(s).size();
        SCOPED_TRACE("round " + std::to_string(round) + ", file of " + std::to_string(size) + " bytes");

        const Settings before = *state->settings.lock();
        const auto reply = call("save_settings", settings_args(s));
        if (reply) {
            EXPECT_EQ(*reply, "null");
            on_disk = read_file(file);
            const LoadedSettings loaded = load_settings(file);
            EXPECT_FALSE(loaded.warning.has_value());
            EXPECT_TRUE(loaded.settings == s) << "the saved record does not load back";
            EXPECT_TRUE(*state->settings.lock() == s);
            largest_accepted = std::max(largest_accepted, size);
        } else {
            EXPECT_EQ(reply.error(), too_large_message());
            EXPECT_GT(size, LIMIT);
            EXPECT_EQ(read_file(file), on_disk) << "a refused save changed the file";
            EXPECT_FALSE(std::filesystem::exists(f.config_dir() / "settings.json.tmp"));
            EXPECT_TRUE(*state->settings.lock() == before);
            smallest_refused = std::min(smallest_refused, size);
        }
    }
    // Both sides of the bound were tried: a file of exactly the bound is the
    // largest a save writes.
    EXPECT_EQ(largest_accepted, LIMIT);
    EXPECT_EQ(smallest_refused, LIMIT + 1);
}

// The configuration folder and any missing folder above it are created for
// the user alone, whatever the umask; a folder that is already there keeps
// its mode. Both files' saves create folders.
TEST(ConfigurationFolder, EveryFolderCreatedIsPrivate) {
    struct Saver {
        std::string name;
        std::function<bool(const std::filesystem::path& folder)> save;  // writes a file in `folder`
    };
    const std::vector<Saver> savers = {
        {"settings",
         [](const std::filesystem::path& folder) {
             FakeApp g{{"velko", "--background"}};
             g.framework.data_dir = folder.parent_path();
             if (!setup_app(*g.app)) return false;
             return folder.filename() == APP_IDENTIFIER && apply_settings(*g.app, default_settings()).has_value();
         }},
        {"notebook",
         [](const std::filesystem::path& folder) {
             return save_book(folder / "learning.json", new_book(true)).has_value();
         }},
    };
    for (const auto& saver : savers) {
        for (const mode_t mask : {0000u, 0022u, 0077u, 0277u}) {
            SCOPED_TRACE(saver.name + ", umask " + std::to_string(mask));
            testing::TempDir dir;
            // An existing folder open to all stays so; the three below are new.
            const auto existing = dir.path() / "shared";
            std::filesystem::create_directory(existing);
            ASSERT_EQ(::chmod(existing.c_str(), 0777), 0);
            const auto folder = existing / "x" / "y" / APP_IDENTIFIER;

            const mode_t umask_before = ::umask(mask);
            const bool saved = saver.save(folder);
            ::umask(umask_before);
            ASSERT_TRUE(saved);
            EXPECT_EQ(permissions(existing), 0777u);
            for (const auto& created : {existing / "x", existing / "x" / "y", folder})
                EXPECT_EQ(permissions(created), 0700u) << created;
        }
    }
}

TEST_F(Commands, ARefusedShortcutRollsBack) {
    Settings s;
    s.shortcuts.menu = "Control+Alt+KeyM";
    s.shortcuts.correct = "Control+Alt+KeyB";
    const auto taken = parse_shortcut("Control+Alt+KeyB").value();
    f.system.refused_shortcuts[taken.id] = "held by another program";
    const auto before = *state->registered_shortcuts.lock();

    EXPECT_EQ(call("save_settings", settings_args(s)).error(),
              "Raccourci Ctrl+Alt+B indisponible : held by another program");
    EXPECT_EQ(*state->registered_shortcuts.lock(), before);
    EXPECT_EQ(f.system.registered, before);  // Ctrl+Alt+M was registered, then dropped again
    EXPECT_EQ(*state->settings.lock(), default_settings());
    EXPECT_FALSE(std::filesystem::exists(f.config_dir() / "settings.json"));
}

TEST_F(Commands, AFailedWriteRollsBackAndKeepsTheTemporaryFile) {
    std::filesystem::create_directories(f.config_dir() / "settings.json");  // cannot be replaced by a file
    Settings s;
    s.shortcuts.menu = "Control+Alt+KeyM";
    const auto before = *state->registered_shortcuts.lock();
    const auto r = call("save_settings", settings_args(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(MSG_SAVE_FAILED)) << r.error();
    EXPECT_GT(r.error().size(), MSG_SAVE_FAILED.size());
    // The old menu shortcut was dropped, then registered again: it comes last.
    const auto after = *state->registered_shortcuts.lock();
    EXPECT_TRUE(std::is_permutation(after.begin(), after.end(), before.begin(), before.end()));
    EXPECT_EQ(after.back(), before.front());
    EXPECT_EQ(after, f.system.registered);
    EXPECT_EQ(read_file(f.config_dir() / "settings.json.tmp"), settings_to_json(s));
    EXPECT_EQ(*state->settings.lock(), default_settings());
}

TEST_F(Commands, AnIncompleteRollBackSaysSo) {
    std::filesystem::create_directories(f.config_dir() / "settings.json");
    Settings s;
    s.shortcuts.menu = "Control+Alt+KeyM";
    // Unregistering fails, so neither the old menu shortcut nor the undo goes.
    const auto menu = parse_shortcut("Control+Alt+KeyM").value();
    f.system.unregister_failure = "display gone";
    const auto r = call("save_settings", settings_args(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "display gone\n" + std::string(MSG_INCOMPLETE_RESTORE));
    // The list still mirrors what is registered: the new menu shortcut stayed.
    const auto registered = *state->registered_shortcuts.lock();
    EXPECT_NE(std::find(registered.begin(), registered.end(), menu), registered.end());
    EXPECT_EQ(registered, f.system.registered);
}

TEST_F(Commands, ShortcutRefusedAtStartIsRegisteredByTheNextSave) {
    FakeApp g{{"velko", "--background"}};
    const auto correct = parse_shortcut("Control+Alt+KeyX").value();
    g.system.refused_shortcuts[correct.id] = "taken";
    ASSERT_TRUE(setup_app(*g.app).has_value());
    g.system.refused_shortcuts.clear();
    ASSERT_TRUE(apply_settings(*g.app, default_settings()).has_value());
    EXPECT_EQ(g.app->state().registered_shortcuts.lock()->size(), 4u);
}

}  // namespace
}  // namespace velko
