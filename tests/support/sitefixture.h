#pragma once
// The real korvanesti-site program on a free loopback port, with its own database and files in
// a temporary folder, plus blocking HTTP helpers to talk to it the way agents and visitors do.
// The server watches its standard input, so it ends with the test even when the test crashes.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

using SiteFields = QList<QPair<QString, QString>>;

// A visitor's conversation that the visitor has written in, so the site has assigned it if it could.
struct VisitorChat
{
    QString token;
    int sessionId = 0;
    qint64 firstMessage = 0; // 0 when the site did not take it
};

struct SiteReply
{
    int status = 0; // HTTP status, 0 when the request failed
    QByteArray body;
    QJsonObject json; // the whole envelope
    QMap<QString, QString> headers;
    int code() const { return json.value(QStringLiteral("code")).toInt(-1); }
    QString msg() const { return json.value(QStringLiteral("msg")).toString(); }
    QJsonObject data() const { return json.value(QStringLiteral("data")).toObject(); }
};

class SiteFixture
{
public:
    explicit SiteFixture(const QString &program);
    ~SiteFixture();
    SiteFixture(const SiteFixture &) = delete;
    SiteFixture &operator=(const SiteFixture &) = delete;

    // Starts `serve` with `extraArgs`; false (and error()) when it does not come up in time.
    bool start(const QStringList &extraArgs = {});
    void stop();
    QString error() const { return m_error; }

    // Runs a command of the program on this site's database; returns its standard output.
    QString run(const QStringList &args, int *exitCode = nullptr, QString *errorOutput = nullptr) const;
    QString addAgent(const QString &name, const QString &nickname = {}) const;

    QString siteUrl() const;
    QString apiUrl() const;
    QString dbPath() const;
    QString filesDir() const;
    int port() const { return m_port; }
    qint64 pid() const { return m_server.processId(); }

    // The agent API: a form POST, or the poll's GET, to "/plugin.php?id=krvn_kf:api".
    SiteReply api(const SiteFields &fields) const;
    SiteReply apiGet(const SiteFields &query) const;
    SiteReply upload(const SiteFields &fields, const QString &fileName, const QByteArray &content) const;

    // The visitor API.
    SiteReply visitorStart(const QString &name) const;
    SiteReply visitorSend(const QString &token, const SiteFields &fields) const;
    SiteReply visitorPoll(const QString &token, qint64 after = 0) const;
    SiteReply visitorUpload(const QString &token, const QString &fileName, const QByteArray &content) const;
    // A form to any visitor path, as a browser with this user agent sends it; no token, no header.
    SiteReply visitorPost(const QString &path, const QString &token, const SiteFields &fields,
                          const QString &userAgent = {}) const;
    // The same as multipart/form-data, as a page's FormData sends it.
    SiteReply visitorPostMultipart(const QString &path, const QString &token, const SiteFields &fields) const;
    // Starts a conversation and writes its first message: no agent gets a session before that.
    VisitorChat startChat(const QString &name, const QString &firstText = QStringLiteral("你好")) const;

    SiteReply get(const QString &pathOrUrl) const;

    // Convenience for tests: an agent made online (work status and presence) with a greeting.
    void goOnline(const QString &key, const QString &greeting = {}) const;

private:
    QString m_program;
    QTemporaryDir m_dir;
    QProcess m_server;
    int m_port = 0;
    QString m_error;
};
