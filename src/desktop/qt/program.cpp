// The desktop program on Qt 6: run_program.
//
// In order: the single-instance check (before anything else is loaded); the
// configuration, built on a thread of its own; the application (Qt, the
// hidden window with its page loading, the framework, the platform's system
// functions, the program); then the event loop, whose first task is the
// program's set-up step.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
#include "desktop/platform.h"
#include "desktop/program.h"

namespace velko::desktop::qt {
namespace {

constexpr int EXIT_START_FAILED = 1;
constexpr int EXIT_CONFIG_FAILED = 101;
constexpr int EXIT_SETUP_FAILED = 101;
constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;
constexpr char START_CAPTION[] = "Velko Moxal";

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

// Everything the running program is made of, torn down in a safe order.
class Shell {
public:
    static std::expected<std::unique_ptr<Shell>, std::string> build(const AppConfig& config,
                                                                      std::vector<std::string> arguments,
                                                                      Program& program,
                                                                      bool without_instance_check) {
        std::unique_ptr<Shell> shell(new Shell(program));
        const WindowConfig* window = config.find_window(program.window_label());
        if (!window) return std::unexpected(std::string("the configuration has no Moxal window"));

        // Off the record: nothing of the page is written to disk.
        shell->profile_ = std::make_unique<QWebEngineProfile>();
        auto scheme = PageSchemeHandler::create(QString::fromStdString(config.content_security_policy),
                                                QString::fromStdString(window->page), shell->profile_.get());
        if (!scheme) return std::unexpected(scheme.error());
        shell->profile_->installUrlSchemeHandler(PAGE_SCHEME, *scheme);

        auto bootstrap =
            Bridge::bootstrap_script(config.allow_listen, config.allow_invoke, program.max_command_args_bytes());
        if (!bootstrap) return std::unexpected(bootstrap.error());
        shell->bridge_ = std::make_unique<Bridge>(config.allow_invoke);
        shell->window_ = std::make_unique<AppWindow>(*window, shell->profile_.get(), shell->bridge_.get(), *bootstrap);
        QObject::connect(shell->window_.get(), &AppWindow::pageLoaded, shell->window_.get(), [](bool ok) {
            startup_marks::mark(ok ? "page-loaded" : "page-failed");
        });

        shell->framework_ = std::make_unique<QtFramework>(*shell->window_, *shell->bridge_);
        try {
            shell->system_ = make_platform(*shell->framework_);
            auto built = program.build(*shell->framework_, *shell->system_, std::move(arguments), without_instance_check);
            if (!built) return std::unexpected(built.error());
        } catch (const std::exception& error) {
            return std::unexpected(std::string(error.what()));
        }
        shell->system_->set_error_box([](const std::string& caption, const std::string& text) {
            QMessageBox::critical(nullptr, QString::fromStdString(caption), QString::fromStdString(text));
        });
        Shell* self = shell.get();
        shell->system_->set_shortcut_handler([self](const ShortcutKey& key, ShortcutState state) {
            self->program_.on_shortcut(key, state);
        });
        shell->bridge_->set_command_handler([self](std::string name, std::string args_json, CommandReply reply) {
            if (!self->program_.on_command(name, args_json, reply)) reply(std::unexpected(command_not_found(name)));
        });
        // A request to close hides the window.
        shell->window_->set_event_handler([self](WindowEvent event) {
            if (event == WindowEvent::CloseRequested) self->program_.on_close_requested();
        });
        return shell;
    }

    // Only a start that fails destroys the shell: the running program ends
    // with end_at_once.
    ~Shell() {
        if (framework_) framework_->close();  // nothing waits for the UI thread any more
        if (system_) system_->stop_shortcut_reports();  // no handler starts new work
        system_.reset();
        framework_.reset();
        window_.reset();
        bridge_.reset();
        profile_.reset();
    }

    // The end of the program after "Quit" or a termination signal: the loop
    // has ended, and the process ends now, without waiting for running work
    // (a capture, a model job, an end of run or a save is cut off; the files
    // are written through temporary files, so none is left half-written).
    // The current run is cancelled, the shortcuts and the tray icon are given
    // back, and the instance socket goes last: a start that finds no socket
    // finds every shortcut free and no icon of ours in the tray.
    [[noreturn]] void end_at_once(int code, std::optional<SingleInstance>& instance) {
        program_.cancel_run();
        framework_->close();  // no thread waits for the UI thread any more
        system_->release_shortcuts();
        framework_->remove_tray_icons();
        sync_with_display();
        if (instance) instance->stop();
        std::fflush(nullptr);
        std::_Exit(code);
    }

private:
    explicit Shell(Program& program) : program_(program) {}

    std::unique_ptr<QWebEngineProfile> profile_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<AppWindow> window_;
    std::unique_ptr<QtFramework> framework_;
    std::unique_ptr<Platform> system_;
    Program& program_;
};

void report_start_failure(const std::string& error, bool can_show_box) {
    error_line(std::string(START_CAPTION) + " : " + error);
    if (can_show_box)
        QMessageBox::critical(nullptr, QString::fromLatin1(START_CAPTION),
                              QStringLiteral("Unable to start Velko Moxal: ") + QString::fromStdString(error));
}

}  // namespace
}  // namespace velko::desktop::qt

namespace velko::desktop {

using namespace qt;

int run_program(int argc, char** argv, Program& program) {
    startup_marks::begin();
    std::vector<std::string> arguments(argv, argv + argc);

    // 1. One program per user: a later start asks the running one to show
    // itself and ends. When the check cannot be set up, the program runs
    // without it and says so, here and among the start-up notices.
    std::optional<SingleInstance> instance;
    bool without_instance_check = false;
    {
        const std::string identifier = program.identifier();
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

    // 2. The configuration.
    auto config = build_config_on_own_thread();
    if (!config) {
        error_line("Velko: invalid application configuration: " + config.error());
        return EXIT_CONFIG_FAILED;
    }

    // 3. The application.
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

    auto shell = Shell::build(*config, std::move(arguments), program, without_instance_check);
    if (!shell) {
        report_start_failure(shell.error(), true);
        return EXIT_START_FAILED;
    }

    // 4. The event loop; the set-up step runs first.
    QTimer::singleShot(0, &qt_app, [&] {
        std::expected<void, std::string> ready;
        try {
            ready = program.setup();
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
            auto serving = instance->serve([&program] { program.on_second_instance(); });
            if (!serving) error_line("Velko: later starts cannot reach this one: " + serving.error());
        }
    });
    const int code = QApplication::exec();
    (*shell)->end_at_once(code, instance);
}

}  // namespace velko::desktop
