// The program the desktop runs: what it is built from and what it is told.
// The Qt layer defines run_program; main() hands it the program.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/shortcut_keys.h"
#include "desktop/framework.h"
#include "desktop/system.h"

namespace velko::desktop {

// The reply to a command of the page: its compact JSON answer, or the refusal text.
using CommandReply = std::function<void(std::expected<std::string, std::string>)>;

class Program {
public:
    virtual ~Program() = default;

    // The identifier (the single-instance name) and the label of the window.
    virtual std::string identifier() const = 0;
    virtual std::string window_label() const = 0;

    // Builds the program on the desktop's parts, on the UI thread before the
    // event loop; a failure (or an exception) ends the start with its text.
    virtual std::expected<void, std::string> build(Framework& framework, System& system,
                                                   std::vector<std::string> arguments,
                                                   bool without_instance_check) = 0;
    // The set-up step, the first task of the event loop.
    virtual std::expected<void, std::string> setup() = 0;

    // The largest argument text (in UTF-8 bytes, a whole number of MiB) that
    // on_command reads. The page refuses a longer one itself, with the same
    // text, so that it never reaches the UI thread.
    virtual std::size_t max_command_args_bytes() const = 0;

    virtual void on_shortcut(const ShortcutKey& key, ShortcutState state) = 0;
    // Returns false when `name` is not one of the program's commands (the
    // desktop then refuses the call with its not-found text).
    virtual bool on_command(const std::string& name, const std::string& args_json, const CommandReply& reply) = 0;
    virtual void on_close_requested() = 0;
    virtual void on_second_instance() = 0;

    // The end at once: cancels the run under way.
    virtual void cancel_run() = 0;
};

// Runs `program` on the desktop: the single-instance check, the window and
// its page, the tray, the event loop. Returns only when the program ends
// without the end at once (a start that fails or defers to a running one).
int run_program(int argc, char** argv, Program& program);

}  // namespace velko::desktop
