/*
 * Answers Qt WebEngine's requests for the page from resources compiled into the program.
 * PageSchemeHandler::create lists those resources once, puts the policy into the index page and
 * keeps the result in memory. requestStarted then looks up the URL path in that table, answers the
 * index page from memory and reads other files from their resource on demand.
 */
#include "desktop/qt/page_scheme.h"

#include <QBuffer>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace velko::desktop::qt {

namespace {

constexpr char RESOURCE_ROOT[] = ":/ui";

QByteArray content_type(const QString& path) {
    struct Type {
        const char* suffix;
        const char* mime;
    };
    static constexpr Type types[] = {
        {".html", "text/html;charset=utf-8"}, {".css", "text/css;charset=utf-8"},
        {".js", "text/javascript;charset=utf-8"}, {".json", "application/json"},
        {".svg", "image/svg+xml"},            {".png", "image/png"},
        {".woff2", "font/woff2"},
    };
    // The suffix is compared with its dot and case-sensitively, and the order of the table does
    // not matter: "/data.json" ends with ".json" but not with ".js".
    for (const Type& type : types)
        if (path.endsWith(QLatin1String(type.suffix))) return type.mime;
    return "application/octet-stream";
}

QString html_attribute(const QString& text) {
    QString out = text.toHtmlEscaped();  // & < > "
    // Done after the escaping: the other way round, the ampersand of the new entity would itself
    // be escaped and the policy would no longer read 'self'.
    return out.replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

}  // namespace

void register_page_scheme() {
    QWebEngineUrlScheme scheme(PAGE_SCHEME);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure, so that the page is a secure context; local, so that no web
    // page could load it. It has an origin of its own, which 'self' names.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl page_url(const QString& path) {
    QUrl url;
    url.setScheme(QString::fromLatin1(PAGE_SCHEME));
    url.setHost(QString::fromLatin1(PAGE_HOST));
    // The path comes without a leading slash: "index.html" becomes "/index.html", while
    // "/index.html" would get two slashes and match no key of files_.
    url.setPath(QLatin1Char('/') + path);
    return url;
}

std::expected<QByteArray, std::string> with_policy_meta(const QByteArray& html, const QString& policy) {
    // White space or the closing bracket must follow the name, so a header element is not taken
    // for the head.
    static const QRegularExpression head(QStringLiteral("<head(\\s[^>]*)?>"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QString text = QString::fromUtf8(html);
    const QRegularExpressionMatch match = head.match(text);
    if (!match.hasMatch()) return std::unexpected("the page has no <head> element");
    const QString meta = QStringLiteral("<meta http-equiv=\"Content-Security-Policy\" content=\"") +
                         html_attribute(policy) + QStringLiteral("\">");
    QString out = text;
    // A policy in a meta element governs only what follows it, so it goes ahead of everything else
    // in the head.
    out.insert(match.capturedEnd(), meta);
    return out.toUtf8();
}

std::expected<PageSchemeHandler*, std::string> PageSchemeHandler::create(const QString& policy,
                                                                         const QString& index_page, QObject* parent) {
    QHash<QString, QString> files;
    QDirIterator it(QString::fromLatin1(RESOURCE_ROOT), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString resource = it.next();
        // sizeof counts the closing NUL: 5 - 1 = 4 characters are cut, and ":/ui/moxal.js" gives
        // the key "/moxal.js".
        files.insert(resource.mid(int(sizeof RESOURCE_ROOT) - 1), resource);
    }
    const QString index_path = QLatin1Char('/') + index_page;
    const auto index = files.constFind(index_path);
    if (index == files.cend()) return std::unexpected("the page " + index_page.toStdString() + " is not compiled in");
    QFile file(*index);
    if (!file.open(QIODevice::ReadOnly)) return std::unexpected("cannot read the compiled-in page");
    auto body = with_policy_meta(file.readAll(), policy);
    if (!body) return std::unexpected(body.error());
    // A given parent owns the handler and deletes it; the caller gets a plain pointer.
    return new PageSchemeHandler(std::move(files), index_path, std::move(*body), parent);
}

PageSchemeHandler::PageSchemeHandler(QHash<QString, QString> files, QString index_path, QByteArray index_body,
                                     QObject* parent)
    : QWebEngineUrlSchemeHandler(parent),
      files_(std::move(files)),
      index_path_(std::move(index_path)),
      index_body_(std::move(index_body)) {}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QString path = url.path();
    const auto file = files_.constFind(path);
    // Keys must match exactly: "/" is not turned into the index page and gets UrlNotFound. The
    // test also guards the dereference of file below.
    if (url.host() != QLatin1String(PAGE_HOST) || file == files_.cend()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    QByteArray body;
    if (path == index_path_) {
        body = index_body_;
    } else {
        QFile resource(*file);
        if (!resource.open(QIODevice::ReadOnly)) {
            job->fail(QWebEngineUrlRequestJob::RequestFailed);
            return;
        }
        body = resource.readAll();
    }
    auto* buffer = new QBuffer(job);  // lives as long as the job
    // The reply is read after this method returns, so the buffer has to hold the data itself.
    buffer->setData(body);
    job->reply(content_type(path), buffer);
}

}  // namespace velko::desktop::qt
