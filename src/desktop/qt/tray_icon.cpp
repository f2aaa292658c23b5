#include "desktop/qt/tray_icon.h"

#include <QAction>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>

#include "desktop/qt/qt_framework.h"

namespace velko::desktop::qt {

QtTrayMenu::QtTrayMenu(std::vector<MenuItem> items) : items_(std::move(items)), menu_(new QMenu) {
    for (const MenuItem& item : items_) {
        auto* action = menu_->addAction(QString::fromStdString(item.label));
        action->setObjectName(QString::fromStdString(item.id));
        action->setData(QString::fromStdString(item.id));
    }
}

QtTrayMenu::~QtTrayMenu() {
    // The last owner may be on any thread; the menu is deleted on the UI thread.
    if (QThread::currentThread() == menu_->thread()) delete menu_;
    else menu_->deleteLater();
}

Status QtTrayIcon::check(const TrayIconSpec& spec) {
    if (spec.id.empty()) return std::unexpected("a tray icon needs an id");
    if (spec.width == 0 || spec.height == 0 || spec.width > 1024 || spec.height > 1024 ||
        spec.rgba.size() != std::size_t{spec.width} * spec.height * 4)
        return std::unexpected("the tray icon image must hold width x height RGBA pixels");
    if (spec.menu && !std::dynamic_pointer_cast<QtTrayMenu>(spec.menu))
        return std::unexpected("the tray menu was not built by this framework");
    return {};
}

QtTrayIcon::QtTrayIcon(QtFramework& framework, TrayIconSpec spec)
    : framework_(framework), id_(std::move(spec.id)), on_menu_(std::move(spec.on_menu)), icon_(new QSystemTrayIcon) {
    const QImage image(spec.rgba.data(), static_cast<int>(spec.width), static_cast<int>(spec.height),
                       static_cast<qsizetype>(spec.width) * 4, QImage::Format_RGBA8888);
    icon_->setIcon(QIcon(QPixmap::fromImage(image.copy())));  // copy: the bytes go with `spec`
    icon_->setToolTip(QString::fromStdString(spec.tooltip));
    attach(std::dynamic_pointer_cast<QtTrayMenu>(spec.menu));
    // Without a tray host Qt shows nothing, and docks the icon once one appears.
    icon_->show();
}

QtTrayIcon::~QtTrayIcon() {
    QObject::disconnect(menu_connection_);
    icon_->hide();
    delete icon_;  // destroyed on the UI thread with the framework
}

void QtTrayIcon::remove_from_tray() {
    QObject::disconnect(menu_connection_);
    icon_->hide();
}

void QtTrayIcon::attach(std::shared_ptr<QtTrayMenu> menu) {
    QObject::disconnect(menu_connection_);
    // The menu being replaced may be the one whose action is running now: it
    // is let go once control is back in the event loop.
    if (menu_) QMetaObject::invokeMethod(icon_, [old = std::move(menu_)] {}, Qt::QueuedConnection);
    menu_ = std::move(menu);
    icon_->setContextMenu(menu_ ? menu_->menu() : nullptr);
    if (menu_) {
        menu_connection_ = QObject::connect(menu_->menu(), &QMenu::triggered, icon_, [this](QAction* action) {
            if (on_menu_) on_menu_(action->objectName().toStdString());
        });
    }
}

Status QtTrayIcon::set_tooltip(const std::string& text) {
    return framework_.on_ui([&]() -> Status {
        icon_->setToolTip(QString::fromStdString(text));
        return {};
    });
}

Status QtTrayIcon::set_menu(std::shared_ptr<TrayMenu> menu) {
    auto qt_menu = std::dynamic_pointer_cast<QtTrayMenu>(menu);
    if (menu && !qt_menu) return std::unexpected("the tray menu was not built by this framework");
    return framework_.on_ui([&]() -> Status {
        attach(std::move(qt_menu));
        return {};
    });
}

}  // namespace velko::desktop::qt
