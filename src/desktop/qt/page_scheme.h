// The page's files, compiled into the program (compressed Qt resources under
// ":/ui"), served by the custom URL scheme velko://app/<file>. Anything not in
// that table is answered "not found"; index.html gets the content security
// policy as a <meta http-equiv> element right after <head>.
#pragma once

#include <expected>
#include <string>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace velko::desktop::qt {

inline constexpr char PAGE_SCHEME[] = "velko";
inline constexpr char PAGE_HOST[] = "app";

// Declares the scheme to Qt WebEngine; must run before QApplication exists.
void register_page_scheme();

// velko://app/<path>
QUrl page_url(const QString& path);

// Returns `html` with a policy <meta> element inserted right after its <head>
// start tag, or a failure when the document has none.
std::expected<QByteArray, std::string> with_policy_meta(const QByteArray& html, const QString& policy);

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT

public:
    // Fails when a page file is missing or the page has no <head>.
    static std::expected<PageSchemeHandler*, std::string> create(const QString& policy, const QString& index_page,
                                                                 QObject* parent);

    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    PageSchemeHandler(QHash<QString, QString> files, QString index_path, QByteArray index_body, QObject* parent);

    QHash<QString, QString> files_;  // URL path ("/moxal.js") -> resource path (":/ui/moxal.js")
    QString index_path_;
    QByteArray index_body_;  // the page with its policy element
};

}  // namespace velko::desktop::qt
