#include "desktop/qt/web_engine_settings.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

namespace velko::desktop::qt {

namespace {

// What Qt and its web engine say once at start-up when they find no GL,
// which is the intent here. The web engine's ends with a line break of its
// own (an empty line on standard error).
constexpr const char* NO_GL_WARNINGS[] = {
    "QXcbIntegration: Cannot create platform OpenGL context, neither GLX nor EGL are enabled",
    "No suitable graphics backend found\n",
};

QtMessageHandler previous_handler = nullptr;

void without_no_gl_warnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg)
        for (const char* warning : NO_GL_WARNINGS)
            if (message == QLatin1String(warning)) return;
    if (previous_handler) previous_handler(type, context, message);
}

}  // namespace

bool choose_web_engine_settings() {
    QList<QByteArray> wanted{"--no-unsandboxed-zygote"};
    const bool gl = qEnvironmentVariableIsSet("QT_QUICK_BACKEND");
    if (!gl) {
        previous_handler = qInstallMessageHandler(without_no_gl_warnings);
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
    return gl;
}

}  // namespace velko::desktop::qt
