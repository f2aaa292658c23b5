// The application's web-view window, built from its configuration: frameless,
// transparent, always on top, kept out of the task bar, focusable. It lives
// for the whole process: a request to close it is reported, never obeyed.
#pragma once

#include <functional>

#include <QString>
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

signals:
    void pageLoaded(bool ok);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void report(WindowEvent event);

    QString label_;
    bool resizable_;
    bool skip_taskbar_;
    std::function<void(WindowEvent)> event_handler_;
};

}  // namespace velko::desktop::qt
