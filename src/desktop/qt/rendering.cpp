/*
 * Puts the software drawing choices into the process environment, adding to the Chromium flags
 * already there instead of replacing them.
 */
#include "desktop/qt/rendering.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

namespace velko::desktop::qt {

void choose_software_rendering() {
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return;
    qputenv("QT_QUICK_BACKEND", "software");
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // Compared as whole words, so a longer flag such as "--disable-gpu-compositing" does not
    // count.
    if (!flags.split(' ').contains("--disable-gpu")) {
        if (!flags.isEmpty()) flags.append(' ');
        flags.append("--disable-gpu");
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    }
}

}  // namespace velko::desktop::qt
