// A polite end on SIGTERM, SIGINT and SIGHUP (log-out, Ctrl+C, a closed
// terminal): the event loop ends with `code` and the program ends at once as
// after "Quit", giving back its shortcuts, its tray icon and its instance
// socket.
#pragma once

#include <expected>
#include <string>

namespace velko::desktop::qt {

// UI thread, once the application object exists.
std::expected<void, std::string> end_loop_on_termination_signals(int code);

}  // namespace velko::desktop::qt
