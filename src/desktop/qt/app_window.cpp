#include "desktop/qt/app_window.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include <QCloseEvent>
#include <QCursor>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "desktop/qt/bridge.h"
#include "desktop/qt/page_scheme.h"
#include "desktop/qt/startup_marks.h"
#include "desktop/platform.h"

namespace velko::desktop::qt {

namespace {

// The warm-up lasts until the page has produced this many frames and at least
// this long, and no longer than the limit.
constexpr int WARM_UP_FRAMES = 3;
constexpr qint64 WARM_UP_LEAST_MS = 150;
constexpr int WARM_UP_LIMIT_MS = 1500;

// A page whose process ends is loaded again at most this many times a period.
constexpr int RELOADS_PER_PERIOD = 3;
constexpr qint64 RELOAD_PERIOD_MS = 60 * 1000;

}  // namespace

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    return url.scheme() == QLatin1String(PAGE_SCHEME) && url.host() == QLatin1String(PAGE_HOST);
}

AppWindow::AppWindow(const WindowConfig& config, QWebEngineProfile* profile, Bridge* bridge, const QString& bootstrap)
    : label_(QString::fromStdString(config.label)), resizable_(config.resizable), skip_taskbar_(config.skip_taskbar) {
    Qt::WindowFlags flags = config.skip_taskbar ? Qt::Tool : Qt::Window;
    if (!config.decorations) flags |= Qt::FramelessWindowHint;
    if (config.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    if (!config.shadow) flags |= Qt::NoDropShadowWindowHint;
    if (!config.focus) flags |= Qt::WindowDoesNotAcceptFocus;
    setWindowFlags(flags);
    setWindowTitle(QString::fromStdString(config.title));
    // The page handles its own right clicks; no browser menu (reload, source).
    setContextMenuPolicy(Qt::NoContextMenu);
    if (config.transparent) setAttribute(Qt::WA_TranslucentBackground);
    set_logical_size(config.width, config.height);

    auto* page = new AppPage(profile, this);
    if (config.transparent) page->setBackgroundColor(Qt::transparent);

    QWebEngineScript script;
    script.setName(QStringLiteral("velko-bridge"));
    script.setSourceCode(bootstrap);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);

    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("bridge"), bridge);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);
    setPage(page);

    connect(page, &QWebEnginePage::loadFinished, this, &AppWindow::pageLoaded);
    warm_up_.setSingleShot(true);
    connect(&warm_up_, &QTimer::timeout, this, &AppWindow::finish_warm_up);
    connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (ok && !isVisible()) start_warm_up();
    });
    // A page whose process ended (it crashed, or the system ran short of
    // memory) leaves a blank window that answers nothing: it is loaded again,
    // unless it keeps ending, which loading it again would only repeat.
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this, page](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                if (!reloads_.isValid() || reloads_.elapsed() > RELOAD_PERIOD_MS) {
                    reloads_.start();
                    reload_count_ = 0;
                }
                const bool again = ++reload_count_ <= RELOADS_PER_PERIOD;
                std::fprintf(stderr, "Velko: the page's process ended (status %d, code %d)%s\n", static_cast<int>(status),
                             code, again ? "; loading the page again" : "; it keeps ending: the page stays as it is");
                std::fflush(stderr);
                if (again) QTimer::singleShot(0, page, [page] { page->triggerAction(QWebEnginePage::Reload); });
            });
    page->load(page_url(QString::fromStdString(config.page)));

    if (config.center) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), size());
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    if (config.visible) {
        if (config.fullscreen) showFullScreen();
        else if (config.maximized) showMaximized();
        else show();
    }
}

void AppWindow::set_logical_size(int width, int height) {
    if (resizable_) resize(width, height);
    else setFixedSize(width, height);
}

void AppWindow::start_warm_up() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    // Where and how large the first real show will most likely put it.
    const QRect area = screen->availableGeometry();
    move(area.topLeft());
    set_logical_size(area.width(), area.height());
    // Qt goes through the whole show (native window, layout, painting into
    // the window's buffer) but leaves the window unmapped.
    setAttribute(Qt::WA_DontShowOnScreen, true);
    warm_up_frames_ = 0;
    // The page's compositor output reaches the window through a Qt Quick
    // widget, whose scene says each time it has been drawn.
    for (QQuickWidget* child : findChildren<QQuickWidget*>()) {
        if (!child->quickWindow()) continue;
        warm_up_frames_seen_ = connect(child->quickWindow(), &QQuickWindow::afterRendering, this,
                                       &AppWindow::warm_up_frame, Qt::QueuedConnection);
        break;
    }
    warm_up_clock_.start();
    warm_up_.start(WARM_UP_LIMIT_MS);
    show();
}

void AppWindow::warm_up_frame() {
    if (!warm_up_clock_.isValid() || ++warm_up_frames_ != WARM_UP_FRAMES) return;
    warm_up_.start(static_cast<int>(std::max<qint64>(0, WARM_UP_LEAST_MS - warm_up_clock_.elapsed())));
}

void AppWindow::finish_warm_up() {
    if (!warm_up_clock_.isValid()) return;
    const qint64 lasted = warm_up_clock_.elapsed();
    end_warm_up();
    // The page, its layout and its compositor stay ready; the native window
    // and its full-screen buffers are given back until the first show, which
    // makes them again in a few milliseconds.
    if (!shown_on_screen_) destroy();
    // Start-up and the warm-up leave much of the heap free: give it back.
    release_free_memory();
    startup_marks::mark("warmed-up frames=" + std::to_string(warm_up_frames_) + " ms=" + std::to_string(lasted));
}

void AppWindow::end_warm_up() {
    if (!warm_up_clock_.isValid()) return;
    warm_up_.stop();
    warm_up_clock_.invalidate();
    disconnect(warm_up_frames_seen_);
    hide();
    setAttribute(Qt::WA_DontShowOnScreen, false);
}

void AppWindow::showEvent(QShowEvent* event) {
    // Sent before the window is mapped: Qt keeps the states it finds there.
    if (skip_taskbar_ && !event->spontaneous()) keep_off_taskbar(static_cast<std::uint64_t>(winId()));
    if (!testAttribute(Qt::WA_DontShowOnScreen)) shown_on_screen_ = true;
    QWebEngineView::showEvent(event);
}

void AppWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    report(WindowEvent::CloseRequested);
}

bool AppWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) report(WindowEvent::Focused);
    else if (event->type() == QEvent::WindowDeactivate) report(WindowEvent::Unfocused);
    return QWebEngineView::event(event);
}

void AppWindow::report(WindowEvent event) {
    if (event_handler_) event_handler_(event);
}

}  // namespace velko::desktop::qt
