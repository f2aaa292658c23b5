// Velko: the desktop program on Qt 6 and X11.
//
// In order: the single-instance check (before anything else is loaded); the
// handlers the program is assembled with (hotkeys, commands, set-up, window
// events); the configuration, built on a thread of its own; the application
// (Qt, the hidden window with its page loading, the framework, the system,
// the task runtime); then the event loop, whose first task is the set-up step.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include <QApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QTimer>
#include <QWebEngineProfile>

#include "desktop/qt/app_config.h"
#include "desktop/qt/app_window.h"
#include "desktop/qt/bridge.h"
#include "desktop/qt/page_scheme.h"
#include "desktop/qt/qt_framework.h"
#include "desktop/qt/web_engine_settings.h"
#include "desktop/qt/single_instance.h"
#include "desktop/qt/startup_marks.h"
#include "desktop/qt/termination.h"
#include "desktop/qt/platform_system.h"
#include "common/json_text.h"
#include "app/app_state.h"
#include "app/capture.h"
#include "app/commands.h"
#include "app/session.h"
#include "app/startup.h"
#include "runtime/runtime.h"

namespace {

using namespace velko::desktop::qt;
using velko::App;

constexpr int EXIT_START_FAILED = 1;
constexpr int EXIT_CONFIG_FAILED = 101;
constexpr int EXIT_SETUP_FAILED = 101;
constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;
constexpr char START_CAPTION[] = "Velko Moxal";

// What the program is assembled with, registered before anything is built.
struct Handlers {
    std::function<void(App&, const velko::ShortcutKey&, velko::desktop::ShortcutState)> shortcut;
    std::function<void(App&, std::string name, std::string args_json, CommandReply reply)> command;
    std::function<std::expected<void, std::string>(App&)> setup;
    std::function<void(App&, const QString& label, WindowEvent)> window_event;
};

void error_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
std::expected<AppConfig, std::string> build_config_on_own_thread() {
    struct Job {
        std::expected<AppConfig, std::string> result = std::unexpected(std::string("the configuration was not built"));
    } job;
    pthread_attr_t attributes;
    if (int rc = pthread_attr_init(&attributes); rc != 0)
        return std::unexpected(std::string("cannot prepare the configuration thread: ") + std::strerror(rc));
    int rc = pthread_attr_setstacksize(&attributes, CONFIG_THREAD_STACK);
    pthread_t thread{};
    if (rc == 0) {
        rc = pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                auto* target = static_cast<Job*>(argument);
                try {
                    target->result = build_app_config();
                } catch (const std::exception& error) {
                    target->result = std::unexpected(std::string(error.what()));
                }
                return nullptr;
            },
            &job);
    }
    pthread_attr_destroy(&attributes);
    if (rc != 0) return std::unexpected(std::string("cannot start the configuration thread: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

// QApplication ends the process by itself when it cannot reach a display, so
// the display is tried first. The program runs on X11 (XWayland included).
std::expected<void, std::string> check_display() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || !*platform) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        platform = "xcb";
    }
    if (std::strncmp(platform, "xcb", 3) != 0) return {};
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (!failed) return {};
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::unexpected(std::string("cannot open the X display: DISPLAY is not set"));
    return std::unexpected("cannot open the X display " + std::string(display));
}

// Everything the running program is made of, torn down in a safe order.
class Shell {
public:
    static std::expected<std::unique_ptr<Shell>, std::string> build(const AppConfig& config,
                                                                      std::vector<std::string> arguments,
                                                                      const Handlers& handlers) {
        std::unique_ptr<Shell> shell(new Shell);
        const WindowConfig* window = config.find_window(velko::MOXAL_WINDOW_LABEL);
        if (!window) return std::unexpected(std::string("the configuration has no Moxal window"));

        // Off the record: nothing of the page is written to disk.
        shell->profile_ = std::make_unique<QWebEngineProfile>();
        auto scheme = PageSchemeHandler::create(QString::fromStdString(config.content_security_policy),
                                                QString::fromStdString(window->page), shell->profile_.get());
        if (!scheme) return std::unexpected(scheme.error());
        shell->profile_->installUrlSchemeHandler(PAGE_SCHEME, *scheme);

        auto bootstrap = Bridge::bootstrap_script(config.allow_listen, config.allow_invoke);
        if (!bootstrap) return std::unexpected(bootstrap.error());
        shell->bridge_ = std::make_unique<Bridge>(config.allow_invoke);
        shell->window_ = std::make_unique<AppWindow>(*window, shell->profile_.get(), shell->bridge_.get(), *bootstrap);
        QObject::connect(shell->window_.get(), &AppWindow::pageLoaded, shell->window_.get(), [](bool ok) {
            startup_marks::mark(ok ? "page-loaded" : "page-failed");
        });

        shell->framework_ = std::make_unique<QtFramework>(*shell->window_, *shell->bridge_);
        try {
            #ifdef _WIN32
            shell->system_ = std::make_unique<PlatformSystem>();
#else
            shell->system_ = std::make_unique<PlatformSystem>(*shell->framework_);
#endif
            shell->runtime_ = std::make_unique<velko::runtime::Runtime>();
        } catch (const std::exception& error) {
            return std::unexpected(std::string(error.what()));
        }
        shell->app_ = std::make_unique<App>(*shell->framework_, *shell->system_, *shell->runtime_, std::move(arguments));

#ifndef _WIN32
        shell->system_->set_error_box([](const std::string& caption, const std::string& text) {
            QMessageBox::critical(nullptr, QString::fromStdString(caption), QString::fromStdString(text));
        });
#endif
        Shell* self = shell.get();
        shell->system_->set_shortcut_handler(
            [self, handler = handlers.shortcut](const velko::ShortcutKey& key, velko::desktop::ShortcutState state) {
                if (self->app_ && handler) handler(*self->app_, key, state);
            });
        shell->bridge_->set_command_handler(
            [self, handler = handlers.command](std::string name, std::string args_json, CommandReply reply) {
                handler(*self->app_, std::move(name), std::move(args_json), std::move(reply));
            });
        shell->window_->set_event_handler([self, handler = handlers.window_event](WindowEvent event) {
            handler(*self->app_, self->window_->label(), event);
        });
        return shell;
    }

    ~Shell() {
        if (framework_) framework_->close();  // nothing waits for the UI thread any more
        if (system_) system_->stop_shortcut_reports();  // no handler starts new work
        runtime_.reset();                     // every task ends before the state goes
        app_.reset();
        system_.reset();
        framework_.reset();
        window_.reset();
        bridge_.reset();
        profile_.reset();
    }

    App& app() const { return *app_; }

    // The end of the program after "Quit" or a termination signal: the loop
    // has ended, and the process ends now, without waiting for running work
    // (a capture, a model job, an end of run or a save is cut off; the files
    // are written through temporary files, so none is left half-written).
    // The current run is cancelled, the shortcuts and the tray icon are given
    // back, and the instance socket goes last: a start that finds no socket
    // finds every shortcut free and no icon of ours in the tray.
    [[noreturn]] void end_at_once(int code, std::optional<SingleInstance>& instance) {
        if (velko::AppState* state = app_->try_state()) state->cancel_token.lock()->cancel();
        framework_->close();  // no thread waits for the UI thread any more
#ifndef _WIN32
        system_->release_shortcuts();
#endif
        framework_->remove_tray_icons();
        sync_with_display();
        if (instance) instance->stop();
        std::fflush(nullptr);
        std::_Exit(code);
    }

private:
    // Returns once the X server has carried out every request made so far.
    static void sync_with_display() {
#ifndef _WIN32
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
        if (!connection) return;
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
#endif
    }

    Shell() = default;

    std::unique_ptr<QWebEngineProfile> profile_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<AppWindow> window_;
    std::unique_ptr<QtFramework> framework_;
    std::unique_ptr<PlatformSystem> system_;
    std::unique_ptr<velko::runtime::Runtime> runtime_;
    std::unique_ptr<App> app_;
};

void report_start_failure(const std::string& error, bool can_show_box) {
    error_line(std::string(START_CAPTION) + " : " + error);
    if (can_show_box)
        QMessageBox::critical(nullptr, QString::fromLatin1(START_CAPTION),
                              QStringLiteral("Unable to start Velko Moxal: ") + QString::fromStdString(error));
}

}  // namespace

int main(int argc, char** argv) {
    startup_marks::begin();
    std::vector<std::string> arguments(argv, argv + argc);

    // 1. One program per user: a later start asks the running one to show
    // itself and ends. When the check cannot be set up, the program runs
    // without it and says so, here and among the start-up notices.
    std::optional<SingleInstance> instance;
    bool without_instance_check = false;
    {
        const std::string identifier(velko::APP_IDENTIFIER);
        auto acquired = [&identifier]() -> std::expected<SingleInstance, std::string> {
            auto folder = instance_folder(identifier);
            if (!folder) return std::unexpected(folder.error());
            return SingleInstance::acquire(*folder, identifier);
        }();
        if (!acquired) {
            without_instance_check = true;
            error_line("Velko: running without the single-instance check: " + acquired.error());
        } else if (acquired->role() == SingleInstance::Role::secondary) {
            return 0;
        } else {
            instance.emplace(std::move(*acquired));
        }
    }

    Handlers handlers;
    // 2. Global shortcuts.
    handlers.shortcut = [](App& app, const velko::ShortcutKey& key, velko::desktop::ShortcutState state) {
        velko::on_global_shortcut(app, key, state);
    };
    // 3. The page's commands.
    handlers.command = [](App& app, std::string name, std::string args_json, CommandReply reply) {
        auto args = velko::json::parse_strict(args_json);
        if (!args) {
            reply(std::unexpected("invalid args for command " + name + ": " + args.error()));
            return;
        }
        if (!velko::dispatch_command(app, name, *args, reply)) reply(std::unexpected(command_not_found(name)));
    };
    // 4. The set-up step.
    handlers.setup = [](App& app) { return velko::setup_app(app); };
    // 5. Window events: a request to close hides the window.
    handlers.window_event = [](App& app, const QString&, WindowEvent event) {
        if (event == WindowEvent::CloseRequested) velko::on_window_event(app, velko::WindowEvent::CloseRequested);
    };

    // 6. The configuration.
    auto config = build_config_on_own_thread();
    if (!config) {
        error_line("Velko: invalid application configuration: " + config.error());
        return EXIT_CONFIG_FAILED;
    }

    // 7. The application.
    if (auto display = check_display(); !display) {
        report_start_failure(display.error(), false);
        return EXIT_START_FAILED;
    }
    const bool gl = choose_web_engine_settings();
    register_page_scheme();
    // Standard error carries the program's own messages: not Qt WebEngine's
    // start-up report (QT_LOGGING_RULES still overrides this).
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    if (gl) QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int qt_argc = argc;
    QApplication qt_app(qt_argc, argv);
    QApplication::setApplicationName(QString::fromStdString(config->package_name));
    QApplication::setApplicationVersion(QString::fromStdString(config->version));
    QApplication::setDesktopFileName(QString::fromStdString(config->identifier));
    QApplication::setQuitOnLastWindowClosed(false);  // a tray program
    if (auto handled = end_loop_on_termination_signals(0); !handled) error_line("Velko: " + handled.error());

    auto shell = Shell::build(*config, std::move(arguments), handlers);
    if (!shell) {
        report_start_failure(shell.error(), true);
        return EXIT_START_FAILED;
    }
    App& app = (*shell)->app();
    if (without_instance_check) app.startup_notices.emplace_back(velko::MSG_NO_INSTANCE_CHECK);

    // 8. The event loop; the set-up step runs first.
    QTimer::singleShot(0, &qt_app, [&] {
        std::expected<void, std::string> ready;
        try {
            ready = handlers.setup(app);
        } catch (const std::exception& error) {
            ready = std::unexpected(std::string(error.what()));
        }
        if (!ready) {
            error_line("Failed to setup app: error encountered during setup hook: " + ready.error());
            QCoreApplication::exit(EXIT_SETUP_FAILED);
            return;
        }
        startup_marks::mark("tray-ready");
        if (instance) {
            auto serving = instance->serve([&app] { velko::on_second_instance(app); });
            if (!serving) error_line("Velko: later starts cannot reach this one: " + serving.error());
        }
    });
    const int code = QApplication::exec();
    (*shell)->end_at_once(code, instance);
}
