/*
 * Lets code on any thread use the window, the page bridge and the tray icons, whose work is done
 * on the UI thread. A request that needs no answer is queued and the caller goes on; one that
 * needs an answer blocks the calling thread until the UI thread has run it. Calls already made on
 * the UI thread run in place. close() ends the traffic: queued posts are dropped, and threads
 * whose task has not begun are released with a failure.
 */
#include "desktop/qt/qt_framework.h"

#include "desktop/platform.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QThread>
#include <QWindow>
#include <nlohmann/json.hpp>

#include "desktop/qt/app_window.h"
#include "desktop/qt/bridge.h"
#include "desktop/qt/screens.h"
#include "desktop/qt/startup_marks.h"
#include "desktop/qt/tray_icon.h"

namespace velko::desktop::qt {

// A thread waiting for a task it handed to the UI thread.
class QtFramework::Waiter {
public:
    // On the UI thread: true if the task may run (nobody gave up on it).
    bool claim() {
        // claim and abandon take the same mutex, so one of them wins: a task given up on does not
        // start, and a started one is not given up on.
        std::lock_guard lock(mutex_);
        if (state_ != State::pending) return false;
        state_ = State::running;
        return true;
    }
    void finish() { settle(State::done); }
    void abandon() { settle(State::abandoned); }

    // True when the task ran, false when it was abandoned.
    bool wait() {
        std::unique_lock lock(mutex_);
        // The condition also covers a task that settled before the wait began. A running task
        // keeps the caller waiting.
        settled_.wait(lock, [this] { return state_ == State::done || state_ == State::abandoned; });
        return state_ == State::done;
    }

private:
    // The state goes from pending to running to done, or from pending straight to abandoned; done
    // and abandoned are final.
    enum class State { pending, running, done, abandoned };

    void settle(State final_state) {
        std::lock_guard lock(mutex_);
        // Once the task runs, its caller must stay blocked until finish: the task may use the
        // caller's local variables, as create_menu's does with items.
        if (final_state == State::abandoned && state_ != State::pending) return;
        state_ = final_state;
        settled_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable settled_;
    State state_ = State::pending;
};

namespace {

// The window, as the core sees it: every method runs on the UI thread.
class QtWebWindow final : public WebWindow {
public:
    explicit QtWebWindow(QtFramework& framework) : framework_(framework) {}

    // The window requests are posted: the caller goes on while the UI thread
    // carries them out, in order, and a query made after them (the scale
    // factor, the focus) is answered once they are done.
    Status set_position(std::int32_t x, std::int32_t y) override {
        // Callers give physical pixels, while Qt moves the window in logical ones.
        return framework_.request_on_ui([this, x, y] { window().move(logical_from_physical(QPointF(x, y))); });
    }

    Status set_size(std::uint32_t width, std::uint32_t height) override {
        return framework_.request_on_ui([this, width, height] {
            // Read when the task runs, not when it is queued, so a move the same thread requested
            // earlier has already been carried out.
            const qreal ratio = ratio_of_window();
            const auto logical = [ratio](std::uint32_t physical) {
                // Rounded to the nearest pixel and at least 1: at a ratio of 1.5, 800 gives 533,
                // and 0 gives 1.
                return std::max(1, static_cast<int>(std::lround(physical / ratio)));
            };
            window().set_logical_size(logical(width), logical(height));
        });
    }

    std::expected<double, std::string> scale_factor() override {
        return framework_.on_ui([&]() -> std::expected<double, std::string> { return ratio_of_window(); });
    }

    Status show() override {
        return framework_.request_on_ui([this] {
            window().end_warm_up();
            window().show();
            startup_marks::mark("window-shown");
        });
    }

    Status hide() override {
        return framework_.request_on_ui([this] {
            window().end_warm_up();
            window().hide();
        });
    }

    Status set_focus() override {
        return framework_.request_on_ui([this] {
            AppWindow& view = window();
            view.raise();
            view.activateWindow();
            // There is no window handle until the native window exists; the activation request is
            // then left out.
            if (QWindow* handle = view.windowHandle()) handle->requestActivate();
            view.setFocus(Qt::ActiveWindowFocusReason);
        });
    }

    std::expected<bool, std::string> is_focused() override {
        // Asked of the display server: Qt takes the window manager's word
        // that the window is active before any focus comes, and keeps it
        // when the window is hidden before the focus did.
        return framework_.on_ui([&]() -> std::expected<bool, std::string> {
            AppWindow& view = window();
            // The order matters: winId() would create a native window where none exists, and a
            // window off the screen is answered without asking for the focus.
            return view.is_on_screen() && has_input_focus(static_cast<std::uint64_t>(view.winId()));
        });
    }

    std::expected<bool, std::string> is_visible() override {
        return framework_.on_ui([&]() -> std::expected<bool, std::string> { return window().is_on_screen(); });
    }

private:
    AppWindow& window() { return framework_.window(); }

    qreal ratio_of_window() {
        // The native window knows its ratio best; before it exists the widget's screen stands in,
        // and 1.0 when there is none.
        if (QWindow* handle = window().windowHandle()) return handle->devicePixelRatio();
        if (QScreen* screen = window().screen()) return screen->devicePixelRatio();
        return 1.0;
    }

    // A plain reference: holding the shared window handle does not keep the framework alive, so
    // the handle must not be used after it.
    QtFramework& framework_;
};

}  // namespace

QtFramework::QtFramework(AppWindow& window, Bridge& bridge)
    : window_(window), bridge_(bridge), window_handle_(std::make_shared<QtWebWindow>(*this)) {}

QtFramework::~QtFramework() {
    // Comes first, so that waiting threads are released before the members go.
    close();
    std::map<std::string, std::shared_ptr<QtTrayIcon>, std::less<>> icons;
    {
        std::lock_guard lock(tray_mutex_);
        // Taken out under the lock but destroyed after it, so no icon's destructor runs with
        // tray_mutex_ held. An icon someone else still holds lives on.
        icons.swap(tray_icons_);
    }
    icons.clear();  // on the UI thread, with the loop gone
}

void QtFramework::close() {
    // Set before the waiters are collected. run_on_ui_checked tests it under waiters_mutex_, so a
    // new waiter is either in the set taken here or sees the flag and is refused; none is left
    // waiting. A second call finds nothing to release.
    closed_.store(true);
    std::set<std::shared_ptr<Waiter>> waiting;
    {
        std::lock_guard lock(waiters_mutex_);
        waiting.swap(waiters_);
    }
    for (const auto& waiter : waiting) waiter->abandon();
}

void QtFramework::remove_tray_icons() {
    std::lock_guard lock(tray_mutex_);
    // The icons stay in the map, so find_tray_icon still returns them afterwards.
    for (const auto& [id, icon] : tray_icons_) icon->remove_from_tray();
}

bool QtFramework::on_ui_thread() const { return QThread::currentThread() == context_.thread(); }

void QtFramework::post_to_ui(std::function<void()> task) {
    // Tested here and again when the task's turn comes, because close() may run in between.
    if (closed_.load() || !task) return;
    QMetaObject::invokeMethod(
        &context_,
        [this, task = std::move(task)] {
            if (!closed_.load()) task();
        },
        Qt::QueuedConnection);
}

bool QtFramework::run_on_ui_checked(std::function<void()> task) {
    if (on_ui_thread()) {
        // Queuing and then waiting on the UI thread would block the very thread that has to run
        // the task. This path does not look at closed_.
        task();
        return true;
    }
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(waiters_mutex_);
        if (closed_.load()) return false;
        waiters_.insert(waiter);
    }
    QMetaObject::invokeMethod(
        &context_,
        [waiter, task = std::move(task)] {
            // After close() the queued call may still arrive. The waiter, shared with it, then
            // refuses the claim, and the task does not touch a caller that has already returned.
            if (!waiter->claim()) return;
            task();
            waiter->finish();
        },
        Qt::QueuedConnection);
    const bool ran = waiter->wait();
    std::lock_guard lock(waiters_mutex_);
    // Finds nothing when close() has already emptied the set, which does no harm.
    waiters_.erase(waiter);
    return ran;
}

Status QtFramework::request_on_ui(std::function<void()> request) {
    if (on_ui_thread()) {
        // Runs at once, ahead of requests other threads have queued before it.
        request();
        return {};
    }
    if (closed_.load()) return std::unexpected(std::string(MSG_UI_UNAVAILABLE));
    post_to_ui(std::move(request));
    // Success means queued, not carried out: a close() before its turn still drops the request.
    return {};
}

void QtFramework::run_on_ui(std::function<void()> task) {
    // The result is discarded, so the caller cannot tell whether the task ran.
    if (task) run_on_ui_checked(std::move(task));
}

std::shared_ptr<WebWindow> QtFramework::find_window(std::string_view label) {
    // The label is fixed at creation, so it may be read from any thread.
    if (window_.label() != QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()))) return nullptr;
    return window_handle_;
}

std::expected<PhysicalPoint, std::string> QtFramework::cursor_position() {
    return on_ui([]() -> std::expected<PhysicalPoint, std::string> {
        startup_marks::mark("pointer-asked");
        const QPointF physical = physical_from_logical(QPointF(QCursor::pos()));
        return PhysicalPoint{physical.x(), physical.y()};
    });
}

std::expected<std::optional<MonitorInfo>, std::string> QtFramework::monitor_from_point(PhysicalPoint point) {
    return on_ui([point]() -> std::expected<std::optional<MonitorInfo>, std::string> {
        const QPointF physical(point.x, point.y);
        // None when the point lies outside every screen.
        QScreen* screen = screen_at_physical(physical) ? QGuiApplication::screenAt(logical_from_physical(physical)) : nullptr;
        // An empty value is a successful answer, apart from the error of a call that could not be
        // made.
        if (!screen) return std::optional<MonitorInfo>();
        const QRect area = physical_rect(*screen, screen->availableGeometry());
        MonitorInfo info;
        // An empty rectangle can have a negative width, and -1 cast to unsigned would become
        // 4294967295.
        info.work_area = PhysicalRect{area.x(), area.y(), static_cast<std::uint32_t>(std::max(0, area.width())),
                                      static_cast<std::uint32_t>(std::max(0, area.height()))};
        info.scale_factor = screen->devicePixelRatio();
        return info;
    });
}

Status QtFramework::emit_event(std::string_view name, std::string payload_json) {
    // Checked on the calling thread, so the caller learns of a bad payload before anything is
    // queued.
    if (!nlohmann::json::accept(payload_json))
        return std::unexpected("the payload of event " + std::string(name) + " is not JSON");
    // Copied, because the view may no longer be valid when the queued task runs.
    QString event_name = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    QString payload = QString::fromStdString(payload_json);
    if (on_ui_thread()) {
        bridge_.broadcast(event_name, payload);
        return {};
    }
    if (closed_.load()) return std::unexpected(std::string(MSG_UI_UNAVAILABLE));
    post_to_ui([this, event_name = std::move(event_name), payload = std::move(payload)] {
        bridge_.broadcast(event_name, payload);
        startup_marks::mark("event-sent");
    });
    return {};
}

std::expected<std::shared_ptr<TrayMenu>, std::string> QtFramework::create_menu(std::vector<MenuItem> items) {
    for (const MenuItem& item : items)
        if (item.id.empty()) return std::unexpected("a menu item needs an id");
    return on_ui([&]() -> std::expected<std::shared_ptr<TrayMenu>, std::string> {
        return std::make_shared<QtTrayMenu>(std::move(items));
    });
}

Status QtFramework::create_tray_icon(TrayIconSpec spec) {
    if (auto valid = QtTrayIcon::check(spec); !valid) return valid;
    return on_ui([&]() -> Status {
        // Creation happens on the UI thread, but find_tray_icon may read the map from another one.
        std::lock_guard lock(tray_mutex_);
        if (tray_icons_.contains(spec.id)) return std::unexpected("tray icon " + spec.id + " already exists");
        // Copied before the spec is moved into the icon in the same call, which could leave
        // spec.id empty.
        std::string id = spec.id;
        tray_icons_.emplace(std::move(id), std::make_shared<QtTrayIcon>(*this, std::move(spec)));
        return {};
    });
}

std::shared_ptr<TrayIcon> QtFramework::find_tray_icon(std::string_view id) {
    std::lock_guard lock(tray_mutex_);
    const auto it = tray_icons_.find(id);
    // The shared pointer keeps the icon alive even after the map lets go of it.
    return it == tray_icons_.end() ? nullptr : it->second;
}

std::expected<std::filesystem::path, std::string> QtFramework::app_data_dir() { return desktop::app_data_dir(); }

void QtFramework::exit(int code) {
    // Queued, since QCoreApplication::exit does nothing without a running loop: a call made
    // earlier takes effect once the loop runs.
    post_to_ui([code] { QCoreApplication::exit(code); });
}

void QtFramework::write_error_line(std::string_view line) {
    // Keeps a line and its newline together when several threads write.
    std::lock_guard lock(error_mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace velko::desktop::qt
