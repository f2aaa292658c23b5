#include "desktop/qt/web_engine_settings.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

namespace velko::desktop::qt {

void choose_web_engine_settings() {
    QList<QByteArray> wanted{"--no-unsandboxed-zygote"};
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) {
        qputenv("QT_QUICK_BACKEND", "software");
        if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
        wanted.append("--disable-gpu");
    }
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const QList<QByteArray> present = flags.split(' ');
    for (const QByteArray& flag : wanted) {
        if (present.contains(flag)) continue;
        if (!flags.isEmpty()) flags.append(' ');
        flags.append(flag);
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

}  // namespace velko::desktop::qt
