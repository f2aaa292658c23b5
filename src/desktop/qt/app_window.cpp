#include "desktop/qt/app_window.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <QCloseEvent>
#include <QCursor>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QGuiApplication>
#include <QScreen>
#include <QHideEvent>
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

// A hidden page is asked this often whether it is at rest, until it answers
// "hidden" so many times in a row; unanswered that long, it is drawn off screen
// until it answers, or that long at most, then asked again; so at most so
// many times between two shows.
constexpr int REST_ASK_INTERVAL_MS = 250;
constexpr int REST_ANSWERS = 2;
constexpr int PAGE_SILENCE_MS = 2000;
constexpr int REDRAW_LIMIT_MS = 5000;
constexpr int REDRAWS_BETWEEN_SHOWS = 5;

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
    page_silence_.setSingleShot(true);
    connect(&page_silence_, &QTimer::timeout, this, &AppWindow::hidden_page_silent);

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
    // Start-up and the warm-up leave much of the heap free: give it back.
    give_back_window();
    startup_marks::mark("warmed-up frames=" + std::to_string(warm_up_frames_) + " ms=" + std::to_string(lasted));
}

// The page, its layout and its compositor stay ready; the native window and
// its full-screen buffers are given back until the first show, which makes
// them again in a few milliseconds; so is the heap left free.
void AppWindow::give_back_window() {
    if (!shown_on_screen_) destroy();
    release_free_memory();
}

// Hides a window shown off screen (the warm-up, a redraw); its next show
// reaches the screen.
void AppWindow::put_away() {
    hide();
    setAttribute(Qt::WA_DontShowOnScreen, false);
}

void AppWindow::end_warm_up() {
    if (redrawing_) {
        redrawing_ = false;
        put_away();
    }
    if (!warm_up_clock_.isValid()) return;
    warm_up_.stop();
    warm_up_clock_.invalidate();
    disconnect(warm_up_frames_seen_);
    put_away();
}

void AppWindow::showEvent(QShowEvent* event) {
    // Sent before the window is mapped: Qt keeps the states it finds there.
    if (skip_taskbar_ && !event->spontaneous()) keep_off_taskbar(static_cast<std::uint64_t>(winId()));
    if (!testAttribute(Qt::WA_DontShowOnScreen)) {
        shown_on_screen_ = true;
        ++page_check_;
        redraws_ = 0;
    }
    QWebEngineView::showEvent(event);
}

// A hide can catch the web engine in the middle of a frame: the page's main
// thread then waits for that frame to be drawn, which no hidden window does,
// and the page takes in nothing (what the program sends it, a look from the
// developer tools) until the window is next shown. So after each hide the
// page is asked whether it is at rest, until it answers "hidden" twice in a
// row; when a question goes unanswered for PAGE_SILENCE_MS, the window is
// drawn off screen, never mapped, until the page answers (REDRAW_LIMIT_MS at
// most), and hidden again, which starts the check anew. A page that is only
// slow is drawn off screen for nothing, and nothing is lost by that; one that
// answers nothing at all (a script that never ends) is left alone after
// REDRAWS_BETWEEN_SHOWS tries, until it is next shown.
void AppWindow::hideEvent(QHideEvent* event) {
    QWebEngineView::hideEvent(event);
    rest_answers_ = 0;
    ask_hidden_page();
}

void AppWindow::ask_hidden_page() {
    const int check = ++page_check_;
    page_silence_.start(PAGE_SILENCE_MS);
    // A page deleted with its window may still answer, empty: not to a
    // window that is no more.
    page()->runJavaScript(QStringLiteral("document.visibilityState"), QWebEngineScript::ApplicationWorld,
                          [this, alive = std::weak_ptr<char>(alive_), check](const QVariant& state) {
                              if (!alive.expired()) hidden_page_answered(check, state);
                          });
}

void AppWindow::hidden_page_answered(int check, const QVariant& state) {
    if (check != page_check_) return;
    page_silence_.stop();
    if (redrawing_) {
        end_redraw();
        return;
    }
    if (isVisible()) return;
    if (state.toString() == QLatin1String("hidden") && ++rest_answers_ >= REST_ANSWERS) return;
    QTimer::singleShot(REST_ASK_INTERVAL_MS, this, [this, check] {
        if (check == page_check_ && !isVisible()) ask_hidden_page();
    });
}

void AppWindow::hidden_page_silent() {
    if (redrawing_) {
        end_redraw();
        return;
    }
    if (isVisible() || redraws_ >= REDRAWS_BETWEEN_SHOWS) return;
    ++redraws_;
    redrawing_ = true;
    setAttribute(Qt::WA_DontShowOnScreen, true);
    show();
    page_silence_.start(REDRAW_LIMIT_MS);
}

void AppWindow::end_redraw() {
    redrawing_ = false;
    put_away();
    give_back_window();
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
