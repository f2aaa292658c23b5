// A plain text editor for the end-to-end tests: the application whose
// selection the program copies and into which it pastes.
//
//   velko_target_editor --window-title TITLE [--text TEXT] [--select all|none|START:END]
//
// It shows one QPlainTextEdit in a window titled TITLE holding TEXT, with the
// given range selected (positions in UTF-16 units; default: all). Qt sets
// _NET_WM_PID on the window. Every event a test may wait for is one JSON line
// on standard output, times in microseconds since 1970:
//   {"event":"ready","window":<X window id>,"pid":<pid>}
//   {"event":"text","text":"...","epoch_us":...}         each change of the text (a paste, typing)
//   {"event":"copy","selection":"...","pressed_us":...,"copied_us":...}
//                                                          Ctrl+C handled: key press received, then
//                                                          the clipboard taken
//   {"event":"key","type":"press"|"release","key":<Qt::Key>,"epoch_us":...}
#include <chrono>
#include <cstdio>

#include <QApplication>
#include <QCommandLineParser>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTimer>

namespace {

qint64 epoch_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void emit_line(const QJsonObject& object) {
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Editor : public QPlainTextEdit {
protected:
    void keyPressEvent(QKeyEvent* event) override {
        const qint64 pressed = epoch_us();
        if (!event->isAutoRepeat()) report_key("press", event->key(), pressed);
        if (!event->matches(QKeySequence::Copy)) {
            QPlainTextEdit::keyPressEvent(event);
            return;
        }
        const QString selection = textCursor().selectedText();
        // Qt's X11 clipboard claims the selection and reads the owner back
        // before returning: the clipboard is ours once this returns.
        QPlainTextEdit::keyPressEvent(event);
        emit_line({{"event", "copy"}, {"selection", selection}, {"pressed_us", pressed}, {"copied_us", epoch_us()}});
    }

    void keyReleaseEvent(QKeyEvent* event) override {
        if (!event->isAutoRepeat()) report_key("release", event->key(), epoch_us());
        QPlainTextEdit::keyReleaseEvent(event);
    }

private:
    static void report_key(const char* type, int key, qint64 when) {
        emit_line({{"event", "key"}, {"type", type}, {"key", key}, {"epoch_us", when}});
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velko-target-editor"));

    QCommandLineParser parser;
    parser.addHelpOption();
    // Not "--title": QApplication takes -title (and --title) for itself on X11.
    const QCommandLineOption title_option(QStringLiteral("window-title"), QStringLiteral("Window title."),
                                          QStringLiteral("title"));
    const QCommandLineOption text_option(QStringLiteral("text"), QStringLiteral("Initial text."), QStringLiteral("text"));
    const QCommandLineOption select_option(QStringLiteral("select"),
                                           QStringLiteral("Selected range: all, none or START:END."),
                                           QStringLiteral("range"), QStringLiteral("all"));
    parser.addOptions({title_option, text_option, select_option});
    parser.process(app);
    if (!parser.isSet(title_option)) {
        std::fputs("velko_target_editor: --window-title is required\n", stderr);
        return 2;
    }

    Editor editor;
    editor.setWindowTitle(parser.value(title_option));
    editor.setPlainText(parser.value(text_option));
    editor.resize(480, 240);

    const QString range = parser.value(select_option);
    QTextCursor cursor = editor.textCursor();
    const int length = editor.document()->characterCount() - 1;  // without the closing paragraph separator
    if (range == QLatin1String("all")) {
        cursor.setPosition(0);
        cursor.setPosition(length, QTextCursor::KeepAnchor);
    } else if (range == QLatin1String("none")) {
        cursor.setPosition(length);
    } else {
        const QStringList bounds = range.split(QLatin1Char(':'));
        bool start_ok = false;
        bool end_ok = false;
        const int start = bounds.size() == 2 ? bounds[0].toInt(&start_ok) : -1;
        const int end = bounds.size() == 2 ? bounds[1].toInt(&end_ok) : -1;
        if (!start_ok || !end_ok || start < 0 || end < start || end > length) {
            std::fprintf(stderr, "velko_target_editor: bad --select range \"%s\" for a text of %d characters\n",
                         qPrintable(range), length);
            return 2;
        }
        cursor.setPosition(start);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
    }
    editor.setTextCursor(cursor);

    QObject::connect(&editor, &QPlainTextEdit::textChanged, &editor, [&editor] {
        emit_line({{"event", "text"}, {"text", editor.toPlainText()}, {"epoch_us", epoch_us()}});
    });

    editor.show();
    QTimer::singleShot(0, &editor, [&editor] {
        emit_line({{"event", "ready"},
                   {"window", static_cast<qint64>(editor.winId())},
                   {"pid", static_cast<qint64>(QCoreApplication::applicationPid())}});
    });
    return QApplication::exec();
}
