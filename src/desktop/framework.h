// What the core asks of the desktop framework: the UI thread, the web-view
// window, events to the page, the tray, screens and the pointer, paths, exit.
//
// Every method may be called from any thread. Implementations carry window and
// tray requests out on the UI thread; a query (pointer, monitor, scale, focus)
// and a tray update wait for the UI thread's answer. Requests are carried out
// in the order in which they are made.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velko::desktop {

using Status = std::expected<void, std::string>;

// The failure of a request that needs the UI thread once the UI thread no
// longer carries requests out (the application is closing).
inline constexpr std::string_view MSG_UI_UNAVAILABLE = "the application is closing";

struct PhysicalPoint {
    double x = 0;
    double y = 0;
};

struct PhysicalRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct MonitorInfo {
    PhysicalRect work_area;  // the monitor less task bars and panels
    double scale_factor = 1.0;
};

// The application's one web-view window, found by its label at each use.
class WebWindow {
public:
    virtual ~WebWindow() = default;
    virtual Status set_position(std::int32_t x, std::int32_t y) = 0;  // physical pixels
    virtual Status set_size(std::uint32_t width, std::uint32_t height) = 0;
    virtual std::expected<double, std::string> scale_factor() = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;  // brings the window to the foreground
    // Whether the window is shown and holds the keyboard focus.
    virtual std::expected<bool, std::string> is_focused() = 0;
    virtual std::expected<bool, std::string> is_visible() = 0;
};

struct MenuItem {
    std::string id;
    std::string label;
};

// A menu built by the framework, ready to be put on the tray icon.
class TrayMenu {
public:
    virtual ~TrayMenu() = default;
    virtual std::vector<MenuItem> items() const = 0;
};

struct TrayIconSpec {
    std::string id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // rows top to bottom, R G B A
    std::string tooltip;
    std::shared_ptr<TrayMenu> menu;
    std::function<void(const std::string& item_id)> on_menu;  // called on the UI thread
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual Status set_tooltip(const std::string& text) = 0;
    virtual Status set_menu(std::shared_ptr<TrayMenu> menu) = 0;
};

class Framework {
public:
    virtual ~Framework() = default;

    virtual bool on_ui_thread() const = 0;
    // Runs `task` on the UI thread later.
    virtual void post_to_ui(std::function<void()> task) = 0;
    // Runs `task` on the UI thread and waits for it (at once when called there).
    virtual void run_on_ui(std::function<void()> task) = 0;

    virtual std::shared_ptr<WebWindow> find_window(std::string_view label) = 0;
    virtual std::expected<PhysicalPoint, std::string> cursor_position() = 0;
    // None when no monitor lies under the point.
    virtual std::expected<std::optional<MonitorInfo>, std::string> monitor_from_point(PhysicalPoint point) = 0;

    // Broadcasts a named event with its JSON payload text to every web view.
    virtual Status emit_event(std::string_view name, std::string payload_json) = 0;

    virtual std::expected<std::shared_ptr<TrayMenu>, std::string> create_menu(std::vector<MenuItem> items) = 0;
    virtual Status create_tray_icon(TrayIconSpec spec) = 0;
    virtual std::shared_ptr<TrayIcon> find_tray_icon(std::string_view id) = 0;

    // The user's roaming application-data folder (not created here).
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;

    // Asks the application to exit with `code` once control returns to the loop.
    virtual void exit(int code) = 0;
    // One line on standard error (the line feed is added).
    virtual void write_error_line(std::string_view line) = 0;
};

}  // namespace velko::desktop
