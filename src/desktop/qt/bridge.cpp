#include "desktop/qt/bridge.h"

#include <atomic>
#include <memory>

#include <QFile>
#include <QMetaObject>

namespace velko::desktop::qt {

namespace {

// Delivers a command's reply to the page exactly once, on the UI thread. A
// reply function dropped without being called rejects the call, so that the
// page's promise never hangs.
class ReplyOnce {
public:
    ReplyOnce(Bridge* bridge, QString call_id, std::string name)
        : bridge_(bridge), call_id_(std::move(call_id)), name_(std::move(name)) {}

    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;

    ~ReplyOnce() {
        if (!done_.exchange(true)) post(false, "command " + name_ + " gave no reply");
    }

    void deliver(std::expected<std::string, std::string> result) {
        if (done_.exchange(true)) return;
        if (result) post(true, std::move(*result));
        else post(false, std::move(result.error()));
    }

private:
    // The bridge outlives every command: the program ends its task runtime
    // before it destroys the window and its bridge.
    void post(bool ok, std::string text) {
        QMetaObject::invokeMethod(
            bridge_,
            [bridge = bridge_, call_id = call_id_, ok, text = QString::fromStdString(text)] {
                emit bridge->reply(call_id, ok, text);
            },
            Qt::QueuedConnection);
    }

    Bridge* bridge_;
    QString call_id_;
    std::string name_;
    std::atomic<bool> done_{false};
};

std::expected<QString, std::string> read_resource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::unexpected("cannot read the resource " + path.toStdString());
    return QString::fromUtf8(file.readAll());
}

}  // namespace

std::string command_not_found(const std::string& name) { return "command " + name + " not found"; }

Bridge::Bridge(bool allow_invoke, QObject* parent) : QObject(parent), allow_invoke_(allow_invoke) {}

void Bridge::invoke(const QString& call_id, const QString& name, const QString& args_json) {
    std::string command = name.toStdString();
    auto once = std::make_shared<ReplyOnce>(this, call_id, command);
    CommandReply reply = [once](std::expected<std::string, std::string> result) { once->deliver(std::move(result)); };

    if (!allow_invoke_ || !handler_) {
        reply(std::unexpected(command_not_found(command)));
        return;
    }
    // The program reads the text (once) and refuses what is not an object.
    handler_(std::move(command), args_json.toStdString(), std::move(reply));
}

std::expected<QString, std::string> Bridge::bootstrap_script(bool allow_listen, bool allow_invoke,
                                                             std::size_t max_args_bytes) {
    auto channel = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!channel) return std::unexpected(channel.error());
    auto bridge = read_resource(QStringLiteral(":/velko/bridge.js"));
    if (!bridge) return std::unexpected(bridge.error());
    const auto flag = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral("(function () {\n") + *channel +
           QStringLiteral("\nconst GRANTS = Object.freeze({listen: %1, invoke: %2});\nconst MAX_ARGS_BYTES = %3;\n")
               .arg(flag(allow_listen), flag(allow_invoke), QString::number(max_args_bytes)) +
           *bridge + QStringLiteral("\n})();\n");
}

}  // namespace velko::desktop::qt
