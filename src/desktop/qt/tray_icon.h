// The tray icon (QSystemTrayIcon: StatusNotifierItem or XEmbed tray) and its
// menu (a QMenu of plain actions named by their ids).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QMetaObject>

#include "desktop/framework.h"

class QMenu;
class QSystemTrayIcon;

namespace velko::desktop::qt {

class QtFramework;

class QtTrayMenu final : public TrayMenu {
public:
    // UI thread.
    explicit QtTrayMenu(std::vector<MenuItem> items);
    ~QtTrayMenu() override;

    std::vector<MenuItem> items() const override { return items_; }
    QMenu* menu() const { return menu_; }

private:
    std::vector<MenuItem> items_;
    QMenu* menu_;
};

class QtTrayIcon final : public TrayIcon {
public:
    // UI thread; `spec` is checked by the caller.
    QtTrayIcon(QtFramework& framework, TrayIconSpec spec);
    ~QtTrayIcon() override;

    Status set_tooltip(const std::string& text) override;
    Status set_menu(std::shared_ptr<TrayMenu> menu) override;
    // UI thread: takes the icon out of the tray for good (the program ends).
    void remove_from_tray();

    // The checks create_tray_icon makes before building one.
    static Status check(const TrayIconSpec& spec);

private:
    void attach(std::shared_ptr<QtTrayMenu> menu);  // UI thread

    QtFramework& framework_;
    std::string id_;
    std::function<void(const std::string&)> on_menu_;
    std::shared_ptr<QtTrayMenu> menu_;
    QMetaObject::Connection menu_connection_;
    QSystemTrayIcon* icon_;
};

}  // namespace velko::desktop::qt
