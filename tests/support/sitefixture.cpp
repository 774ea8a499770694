/*
 * Runs the site's server program as a child process and talks to it over blocking loopback HTTP.
 * start() learns the port from the child's standard output, so the URLs and request helpers are of
 * use only after it has succeeded; until then the port is 0. The helpers make a client of their
 * own for the call and share no connection. Replies read through cpp-httplib and through Qt end in
 * the same SiteReply, with header names in lower case. run() starts the program a second time, on
 * the same database file the server uses.
 */
#include "support/sitefixture.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>
#include <httplib.h>

namespace {

std::string toStd(const QString &s)
{
    return s.toStdString();
}

// A request without an answer gives the default reply, with status 0. A body that is not a JSON
// object leaves `json` empty, so code() is -1 while `status` and `body` still tell what came. Of a
// header sent twice, the map keeps one value.
SiteReply fromResult(const httplib::Result &result)
{
    SiteReply reply;
    if (!result)
        return reply;
    reply.status = result->status;
    reply.body = QByteArray::fromStdString(result->body);
    reply.json = QJsonDocument::fromJson(reply.body).object();
    for (const auto &h : result->headers)
        reply.headers.insert(QString::fromStdString(h.first).toLower(), QString::fromStdString(h.second));
    return reply;
}

// Names and values are encoded separately, so a '&' or '=' inside a value cannot split the form:
// content "a&b" and key "k" give "content=a%26b&key=k". The result also serves as a query string
// in apiGet().
std::string formBody(const SiteFields &fields)
{
    QByteArray body;
    for (const auto &f : fields) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(f.first) + '=' + QUrl::toPercentEncoding(f.second);
    }
    return body.toStdString();
}

} // namespace

SiteFixture::SiteFixture(const QString &program)
    : m_program(program)
{}

SiteFixture::~SiteFixture()
{
    // Stops the server while the temporary folder still exists, and lets it end by itself before
    // QProcess's destructor would kill it.
    stop();
}

bool SiteFixture::start(const QStringList &extraArgs)
{
    if (m_program.isEmpty()) {
        m_error = QStringLiteral("no server program");
        return false;
    }
    // Port 0 lets the system choose a free port, so test programs running side by side do not
    // collide.
    QStringList args = {QStringLiteral("serve"), QStringLiteral("--db"), dbPath(), QStringLiteral("--files"),
                        filesDir(), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                        QStringLiteral("--watch-stdin"),
                        // Tests speak for many visitors from one address; the ones about the
                        // limits set their own.
                        QStringLiteral("--start-limit"), QStringLiteral("1000000"), QStringLiteral("--send-limit"),
                        QStringLiteral("1000000")};
    args += extraArgs;
    m_server.setProgram(m_program);
    m_server.setArguments(args);
    // Kept apart so that error output cannot land in the middle of the address searched for below.
    m_server.setProcessChannelMode(QProcess::SeparateChannels);
    m_server.start();
    // This shows only that the process was launched; that it listens is known once it prints its
    // address.
    if (!m_server.waitForStarted(5000)) {
        m_error = m_server.errorString();
        return false;
    }
    static const QRegularExpression address(QStringLiteral("http://127\\.0\\.0\\.1:(\\d+)/"));
    QByteArray out;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        out += m_server.readAllStandardOutput();
        const auto match = address.match(QString::fromUtf8(out));
        if (match.hasMatch()) {
            m_port = match.captured(1).toInt();
            return true;
        }
        // Checked after the output was read and searched, so a server that ended early is given up
        // at once instead of after the full ten seconds.
        if (m_server.state() != QProcess::Running)
            break;
        // Waits in short slices, so the deadline and the process state are looked at again even
        // when nothing is printed.
        m_server.waitForReadyRead(100);
    }
    // Everything the server printed becomes the error text. After a timeout the process may still
    // run; stop() or the destructor ends it.
    m_error = QString::fromUtf8(out + m_server.readAllStandardError());
    return false;
}

void SiteFixture::stop()
{
    if (m_server.state() == QProcess::NotRunning)
        return;
    // With --watch-stdin the end of its standard input tells the server to quit; it is killed only
    // when it has not ended five seconds later.
    m_server.closeWriteChannel();
    if (!m_server.waitForFinished(5000)) {
        m_server.kill();
        m_server.waitForFinished(2000);
    }
}

// Blocks for up to ten seconds. `args` starts with the command, as --db is put after it.
QString SiteFixture::run(const QStringList &args, int *exitCode, QString *errorOutput) const
{
    QProcess p;
    p.start(m_program, args + QStringList{QStringLiteral("--db"), dbPath()});
    p.waitForFinished(10000);
    // A crash leaves no meaningful exit code, so it is reported as -1.
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    if (errorOutput)
        *errorOutput = QString::fromUtf8(p.readAllStandardError());
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Returns what the command printed without the line break at its end.
QString SiteFixture::addAgent(const QString &name, const QString &nickname) const
{
    QStringList args = {QStringLiteral("add-agent"), name};
    if (!nickname.isEmpty())
        args += {QStringLiteral("--nickname"), nickname};
    return run(args).trimmed();
}

// Has no slash at the end, so a path that begins with one can be appended as it is.
QString SiteFixture::siteUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QString SiteFixture::apiUrl() const
{
    return siteUrl() + QStringLiteral("/plugin.php?id=krvn_kf:api");
}

QString SiteFixture::dbPath() const
{
    return m_dir.filePath(QStringLiteral("site.db"));
}

QString SiteFixture::filesDir() const
{
    return m_dir.filePath(QStringLiteral("files"));
}

SiteReply SiteFixture::api(const SiteFields &fields) const
{
    httplib::Client cli("127.0.0.1", m_port);
    return fromResult(cli.Post("/plugin.php?id=krvn_kf:api", formBody(fields), "application/x-www-form-urlencoded"));
}

SiteReply SiteFixture::apiGet(const SiteFields &query) const
{
    httplib::Client cli("127.0.0.1", m_port);
    // The path already has its '?', so the fields follow after '&': action "agent_poll" asks for
    // "/plugin.php?id=krvn_kf:api&action=agent_poll".
    return fromResult(cli.Get("/plugin.php?id=krvn_kf:api&" + formBody(query)));
}

SiteReply SiteFixture::upload(const SiteFields &fields, const QString &fileName, const QByteArray &content) const
{
    httplib::Client cli("127.0.0.1", m_port);
    httplib::MultipartFormDataItems items;
    // A part with an empty file name and content type is a plain form field; only the "file" part
    // below carries a name and a type.
    for (const auto &f : fields)
        items.push_back({toStd(f.first), toStd(f.second), std::string(), std::string()});
    items.push_back({"file", content.toStdString(), toStd(fileName), "application/octet-stream"});
    return fromResult(cli.Post("/plugin.php?id=krvn_kf:api", items));
}

SiteReply SiteFixture::visitorStart(const QString &name) const
{
    httplib::Client cli("127.0.0.1", m_port);
    return fromResult(
        cli.Post("/visitor/start", formBody({{QStringLiteral("name"), name}}), "application/x-www-form-urlencoded"));
}

SiteReply SiteFixture::visitorSend(const QString &token, const SiteFields &fields) const
{
    httplib::Client cli("127.0.0.1", m_port);
    const httplib::Headers headers = {{"X-Visitor-Token", toStd(token)}};
    return fromResult(cli.Post("/visitor/send", headers, formBody(fields), "application/x-www-form-urlencoded"));
}

SiteReply SiteFixture::visitorPoll(const QString &token, qint64 after) const
{
    httplib::Client cli("127.0.0.1", m_port);
    const httplib::Headers headers = {{"X-Visitor-Token", toStd(token)}};
    return fromResult(cli.Get("/visitor/poll?after=" + std::to_string(after), headers));
}

SiteReply SiteFixture::visitorUpload(const QString &token, const QString &fileName, const QByteArray &content) const
{
    httplib::Client cli("127.0.0.1", m_port);
    const httplib::Headers headers = {{"X-Visitor-Token", toStd(token)}};
    const httplib::MultipartFormDataItems items = {
        {"file", content.toStdString(), toStd(fileName), "application/octet-stream"}};
    return fromResult(cli.Post("/visitor/upload", headers, items));
}

SiteReply SiteFixture::visitorPost(const QString &path, const QString &token, const SiteFields &fields,
                                   const QString &userAgent) const
{
    httplib::Client cli("127.0.0.1", m_port);
    httplib::Headers headers;
    // An empty token sends no header at all, which is a different request from one with an empty
    // header.
    if (!token.isEmpty())
        headers.emplace("X-Visitor-Token", toStd(token));
    if (!userAgent.isEmpty())
        headers.emplace("User-Agent", toStd(userAgent));
    return fromResult(cli.Post(toStd(path), headers, formBody(fields), "application/x-www-form-urlencoded"));
}

SiteReply SiteFixture::visitorPostMultipart(const QString &path, const QString &token, const SiteFields &fields) const
{
    httplib::Client cli("127.0.0.1", m_port);
    httplib::Headers headers;
    if (!token.isEmpty())
        headers.emplace("X-Visitor-Token", toStd(token));
    httplib::MultipartFormDataItems items;
    for (const auto &field : fields)
        items.push_back({toStd(field.first), toStd(field.second), std::string(), std::string()});
    return fromResult(cli.Post(toStd(path), headers, items));
}

// Nothing is checked on the way: when the start fails, the token is empty and the session 0, and
// the message is still sent. Tests see a failure in the fields of the result.
VisitorChat SiteFixture::startChat(const QString &name, const QString &firstText) const
{
    VisitorChat chat;
    const SiteReply started = visitorStart(name);
    chat.token = started.data().value(QStringLiteral("token")).toString();
    chat.sessionId = started.data().value(QStringLiteral("session_id")).toInt();
    const SiteReply sent = visitorSend(chat.token, {{QStringLiteral("content"), firstText}});
    // Read as a double because toInt() would give 0 for an id beyond 32 bits; whole numbers stay
    // exact up to 2^53.
    chat.firstMessage = static_cast<qint64>(sent.data().value(QStringLiteral("message_id")).toDouble());
    return chat;
}

SiteReply SiteFixture::get(const QString &pathOrUrl) const
{
    // Through Qt rather than cpp-httplib, whose client percent-decodes header values.
    QUrl url(pathOrUrl);
    // A bare path is taken as one on this site, while a full URL, such as one found in a reply, is
    // used unchanged.
    if (url.scheme().isEmpty())
        url = QUrl(siteUrl() + pathOrUrl);
    QNetworkAccessManager nam;
    QNetworkRequest request(url);
    // Without a time limit a server that never answers would keep the event loop below running for
    // good.
    request.setTransferTimeout(10000);
    QNetworkReply *reply = nam.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    SiteReply result;
    // Without an HTTP answer the attribute is invalid and converts to 0, the same sign of failure
    // as in fromResult().
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.json = QJsonDocument::fromJson(result.body).object();
    for (const auto &h : reply->rawHeaderPairs())
        result.headers.insert(QString::fromLatin1(h.first).toLower(), QString::fromUtf8(h.second));
    // Deleted here, after the loop has returned and before the manager, its parent, goes out of
    // scope.
    delete reply;
    return result;
}

// The reply is dropped, so a refused key goes unnoticed here. An empty greeting is sent too, not
// left out.
void SiteFixture::goOnline(const QString &key, const QString &greeting) const
{
    api({{QStringLiteral("action"), QStringLiteral("agent_status")},
         {QStringLiteral("key"), key},
         {QStringLiteral("work_status"), QStringLiteral("1")},
         {QStringLiteral("greeting"), greeting}});
}
