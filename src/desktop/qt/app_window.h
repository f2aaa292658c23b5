// The application's web-view window, built from its configuration: frameless,
// transparent, always on top, kept out of the task bar, focusable. It lives
// for the whole process: a request to close it is reported, never obeyed.
#pragma once

#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "desktop/qt/app_config.h"

class QWebEngineProfile;

namespace velko::desktop::qt {

class Bridge;

enum class WindowEvent { CloseRequested, Focused, Unfocused };

// Refuses every navigation away from the program's own pages, and new windows.
class AppPage : public QWebEnginePage {
    Q_OBJECT

public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
};

class AppWindow : public QWebEngineView {
    Q_OBJECT

public:
    // Creates the window hidden (unless configured visible) and starts
    // loading its page; `bootstrap` is the script that defines window.velko.
    AppWindow(const WindowConfig& config, QWebEngineProfile* profile, Bridge* bridge, const QString& bootstrap);

    const QString& label() const { return label_; }

    void set_event_handler(std::function<void(WindowEvent)> handler) { event_handler_ = std::move(handler); }

    // Sizes in logical pixels; a window the user may not resize keeps its
    // minimum and maximum at the size the program gave it.
    void set_logical_size(int width, int height);

    // The first show of a window costs more than the next ones: the native
    // window, its buffer, the page's compositor at the window's size and its
    // first frames. Once the page has loaded, a hidden window goes once
    // through a whole show over the work area of the screen under the
    // pointer, without being mapped (nothing reaches the screen), until the
    // page has produced a few frames; then it is hidden again.
    //
    // Ends the warm-up, or a drawing of the page off screen (below), at once:
    // the window is hidden, ready for a real show or hide; called before each
    // of them.
    void end_warm_up();

    // Shown on the screen, not only drawn off it.
    bool is_on_screen() const { return isVisible() && !testAttribute(Qt::WA_DontShowOnScreen); }

signals:
    void pageLoaded(bool ok);

private slots:
    void warm_up_frame();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void report(WindowEvent event);
    void start_warm_up();
    void finish_warm_up();
    void ask_hidden_page();
    void hidden_page_answered(int check, const QVariant& state);
    void hidden_page_silent();
    void end_redraw();
    void put_away();
    void give_back_window();

    QElapsedTimer reloads_;        // since the first reload of the current period
    int reload_count_ = 0;         // reloads in that period
    QTimer warm_up_;               // single shot: when the warm-up ends
    QElapsedTimer warm_up_clock_;  // valid while a warm-up lasts
    QMetaObject::Connection warm_up_frames_seen_;
    int warm_up_frames_ = 0;
    bool shown_on_screen_ = false;  // once shown for real, the native window stays

    // Whether a hidden page has come to rest (see hideEvent).
    int page_check_ = 0;         // the check under way; a show or a new hide ends it
    int rest_answers_ = 0;       // answers "hidden" in a row
    int redraws_ = 0;            // off-screen drawings since the window was last shown
    bool redrawing_ = false;     // drawn off screen until the page answers
    QTimer page_silence_;        // single shot: no answer yet, or drawn off screen long enough
    std::shared_ptr<char> alive_ = std::make_shared<char>();  // gone with the window's members

    QString label_;
    bool resizable_;
    bool skip_taskbar_;
    std::function<void(WindowEvent)> event_handler_;
};

}  // namespace velko::desktop::qt
