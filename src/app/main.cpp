// Velko: the program on the desktop the build links (Qt 6 with X11 on Linux).
//
// main() hands the desktop the program: what it is built from (the shared
// state's handle and the task runtime) and what it does with the desktop's
// reports (global shortcuts, the page's commands, the set-up step, window
// events, a later start).
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/capture.h"
#include "app/commands.h"
#include "app/session.h"
#include "app/startup.h"
#include "desktop/program.h"
#include "runtime/runtime.h"

namespace velko {
namespace {

class VelkoProgram final : public desktop::Program {
public:
    std::string identifier() const override { return std::string(APP_IDENTIFIER); }
    std::string window_label() const override { return std::string(MOXAL_WINDOW_LABEL); }

    std::expected<void, std::string> build(desktop::Framework& framework, desktop::System& system,
                                           std::vector<std::string> arguments, bool without_instance_check) override {
        runtime_ = std::make_unique<runtime::Runtime>();
        app_ = std::make_unique<App>(framework, system, *runtime_, std::move(arguments));
        if (without_instance_check) app_->startup_notices.emplace_back(MSG_NO_INSTANCE_CHECK);
        return {};
    }

    std::expected<void, std::string> setup() override { return setup_app(*app_); }

    std::size_t max_command_args_bytes() const override { return MAX_COMMAND_ARGS_BYTES; }

    void on_shortcut(const ShortcutKey& key, desktop::ShortcutState state) override {
        if (app_) on_global_shortcut(*app_, key, state);
    }

    bool on_command(const std::string& name, const std::string& args_json,
                    const desktop::CommandReply& reply) override {
        return dispatch_command_text(*app_, name, args_json, reply);
    }

    // A request to close hides the window.
    void on_close_requested() override { on_window_event(*app_, WindowEvent::CloseRequested); }

    void on_second_instance() override { velko::on_second_instance(*app_); }

    void cancel_run() override {
        if (AppState* state = app_ ? app_->try_state() : nullptr) state->cancel_token.lock()->cancel();
    }

private:
    std::unique_ptr<runtime::Runtime> runtime_;
    std::unique_ptr<App> app_;
};

}  // namespace
}  // namespace velko

int main(int argc, char** argv) {
    velko::VelkoProgram program;
    return velko::desktop::run_program(argc, argv, program);
}
