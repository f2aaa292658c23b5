// The desktop framework on Qt 6: the UI thread, the one web-view window, the
// page's events, the tray, screens and the pointer, paths and exit.
//
// Built and destroyed on the UI thread. Requests from other threads are
// posted to it (queued, in order) and queries wait for its answer. Once the
// event loop has ended, close() releases every waiting thread and later
// requests are dropped, so that nothing waits for a loop that no longer runs.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include <QObject>

#include "desktop/framework.h"

namespace velko::desktop::qt {

class AppWindow;
class Bridge;
class QtTrayIcon;

class QtFramework final : public Framework {
public:
    QtFramework(AppWindow& window, Bridge& bridge);
    ~QtFramework() override;

    QtFramework(const QtFramework&) = delete;
    QtFramework& operator=(const QtFramework&) = delete;

    // UI thread, after the event loop has ended.
    void close();
    // UI thread, after close(): takes every tray icon out of the tray.
    void remove_tray_icons();

    // Runs `task` on the UI thread and waits for it; false when it could not
    // run because the framework is closed.
    bool run_on_ui_checked(std::function<void()> task);

    // Runs `query` (returning a std::expected) on the UI thread and hands its
    // result back, or MSG_UI_UNAVAILABLE.
    template <class F>
    auto on_ui(F query) -> std::invoke_result_t<F&> {
        using Result = std::invoke_result_t<F&>;
        std::optional<Result> result;
        if (!run_on_ui_checked([&] { result.emplace(query()); }))
            return Result(std::unexpect, std::string(MSG_UI_UNAVAILABLE));
        return std::move(*result);
    }

    // Carries out a window request: at once on the UI thread, otherwise
    // posted to it without waiting (requests keep the order they were made
    // in, and a later query is answered after them); MSG_UI_UNAVAILABLE once closed.
    Status request_on_ui(std::function<void()> request);

    AppWindow& window() const { return window_; }

    bool on_ui_thread() const override;
    void post_to_ui(std::function<void()> task) override;
    void run_on_ui(std::function<void()> task) override;

    std::shared_ptr<WebWindow> find_window(std::string_view label) override;
    std::expected<PhysicalPoint, std::string> cursor_position() override;
    std::expected<std::optional<MonitorInfo>, std::string> monitor_from_point(PhysicalPoint point) override;

    Status emit_event(std::string_view name, std::string payload_json) override;

    std::expected<std::shared_ptr<TrayMenu>, std::string> create_menu(std::vector<MenuItem> items) override;
    Status create_tray_icon(TrayIconSpec spec) override;
    std::shared_ptr<TrayIcon> find_tray_icon(std::string_view id) override;

    std::expected<std::filesystem::path, std::string> app_data_dir() override;

    void exit(int code) override;
    void write_error_line(std::string_view line) override;

private:
    class Waiter;

    QObject context_;  // lives on the UI thread; posted tasks are delivered to it
    AppWindow& window_;
    Bridge& bridge_;
    std::shared_ptr<WebWindow> window_handle_;

    std::atomic<bool> closed_{false};
    std::mutex waiters_mutex_;
    std::set<std::shared_ptr<Waiter>> waiters_;

    std::mutex tray_mutex_;
    std::map<std::string, std::shared_ptr<QtTrayIcon>, std::less<>> tray_icons_;

    std::mutex error_mutex_;
};

}  // namespace velko::desktop::qt
