// The bridge between the page and the program, over QWebChannel.
//
// The page sees one global object, window.velko, defined by a script that Qt
// injects into the main world when the document is created (before the
// page's own scripts):
//   invoke(name, args) -> Promise: resolves with the command's JSON reply,
//                         rejects with its message text;
//   listen(event, handler) -> Promise<unlisten function>; the handler gets
//                         {event: name, payload: <parsed JSON>}.
// Calls made before the channel is up are queued. Everything crosses as
// QString (JSON text), never QJsonValue.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include <QObject>
#include <QString>

namespace velko::desktop::qt {

// Receives the command's reply once: the reply's JSON text, or a message.
// May be called from any thread.
using CommandReply = std::function<void(std::expected<std::string, std::string>)>;
using CommandHandler = std::function<void(std::string name, std::string args_json, CommandReply reply)>;

class Bridge : public QObject {
    Q_OBJECT

public:
    explicit Bridge(bool allow_invoke, QObject* parent = nullptr);

    // Set once before the page can call; runs on the UI thread.
    void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

    // Sends a named event with its JSON payload text to the page (UI thread).
    void broadcast(const QString& name, const QString& payload_json) { emit event(name, payload_json); }

    // The script that defines window.velko: Qt's qwebchannel.js and our few
    // lines, wrapped so that neither QWebChannel nor the transport stays
    // reachable from the page. Exposes only what is allowed; refuses an
    // argument text longer than `max_args_bytes` before it is sent.
    static std::expected<QString, std::string> bootstrap_script(bool allow_listen, bool allow_invoke,
                                                                std::size_t max_args_bytes);

public slots:
    // Called by the page: `args_json` is the JSON text of the argument object.
    void invoke(const QString& call_id, const QString& name, const QString& args_json);

signals:
    void reply(const QString& call_id, bool ok, const QString& payload_json);
    void event(const QString& name, const QString& payload_json);

private:
    bool allow_invoke_;
    CommandHandler handler_;
};

// The text of a refused command, as the page receives it.
std::string command_not_found(const std::string& name);

}  // namespace velko::desktop::qt
