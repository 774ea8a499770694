#pragma once
// FakeSite: a scripted stand-in for the web site, listening on 127.0.0.1 at a free port and served
// from its own thread inside the test process (cpp-httplib). It records every request and answers
// from a script. Typical use:
//
//   FakeSite site;                                        // listening once constructed
//   client.setSiteUrl(site.url());                        // "http://127.0.0.1:<port>"
//   site.setReply("agent_send", FakeReply::ok({{"message_id", 7}}));     // by "action" value
//   site.setReply("/files/a.png", FakeReply::file(png, "image/png"));    // by path (starts with '/')
//   site.queueReply("agent_poll", FakeReply::hang());     // used once, before the standing reply
//   site.queueReply("agent_send", FakeReply::ok(...).heldUntil("first"));  // answers on release("first")
//   QVERIFY(site.waitForAction("agent_send"));            // spins the Qt event loop, bounded
//   const FakeRequest r = site.lastRequest("agent_send");
//   QCOMPARE(r.formNames(), fieldNames({"action", "key", ...}));
//   QCOMPARE(r.formValue("content"), "1+1");              // decoded with '+' as a space, as sites do
//   QCOMPARE(r.part("file")->rawHeaders, QByteArray("Content-Disposition: ..."));
//
// A reply is chosen in this order: the action's queued replies, its responder, its standing reply,
// then the same three for the path, then the default reply. Without a script "/plugin.php" answers
// {"code":0,"msg":"","data":{}} and every other path 404.
//
// Responders run on the server's thread. Every accessor is thread-safe and returns a copy. The
// destructor stops the server promptly, also while requests hang or connections are kept alive.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

using FakeHeaders = QList<QPair<QByteArray, QByteArray>>;
using FakeFields = QList<QPair<QString, QString>>;

// One part of a multipart body, as it arrived.
struct FakePart
{
    QByteArray rawHeaders; // the header lines exactly as sent, CRLF-separated, without the blank line
    FakeHeaders headers;
    QString name;     // from Content-Disposition (UTF-8, nothing decoded)
    QString filename; // from Content-Disposition; empty when there is none
    bool hasFilename = false;
    QByteArray body; // at most FakeSite::setBodyKeepLimit() bytes
    qint64 size = 0; // the whole body's size
    QByteArray sha1; // hex digest of the whole body

    QByteArray header(const QByteArray &name) const;
};

struct FakeRequest
{
    QByteArray method;
    QByteArray target; // path and query exactly as sent
    QString path;      // decoded, without the query
    QByteArray rawQuery;
    FakeFields query; // decoded query items in order ('+' read as a space)
    FakeHeaders headers;
    QByteArray body; // raw body; at most FakeSite::setBodyKeepLimit() bytes
    qint64 bodySize = 0;
    FakeFields form; // decoded url-encoded body fields in order ('+' read as a space)
    QList<FakePart> parts;
    QString action; // "action" from the query, the form or a multipart part
    int index = -1; // position in FakeSite::requests()

    bool isValid() const { return !method.isEmpty(); }
    QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
    bool hasHeader(const QByteArray &name) const;
    QString queryValue(const QString &name) const;
    QString formValue(const QString &name) const;
    bool hasFormField(const QString &name) const;
    QStringList queryNames() const;
    QStringList formNames() const;
    QStringList partNames() const;
    const FakePart *part(const QString &name) const; // nullptr when absent
    // A field from the form, else a multipart part's body (UTF-8), else the query.
    QString field(const QString &name) const;
};

struct FakeReply
{
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json; charset=utf-8";
    FakeHeaders headers;
    int delayMs = 0;
    bool hang = false;  // never answer; released when the site stops
    bool drop = false;  // close the connection without a byte of answer
    int sendBytes = -1; // when >= 0: announce the whole body, send only this many bytes, then close
    QString gate;       // when set: answered once FakeSite::release(gate) is called; 503 when the site stops first
    // When > 0: a body that never ends, pieces of this many 'x' with pauseMs between them, until
    // the client goes or the site stops; announced as `announced` bytes, chunked when negative.
    qint64 endlessPiece = 0;
    int pauseMs = 0;
    qint64 announced = -1;

    static FakeReply json(const QJsonObject &object, int status = 200);
    // {"code":0,"msg":"","data":data}
    static FakeReply ok(const QJsonObject &data = QJsonObject());
    // The same around data given as JSON text, for integers past 2^53 that QJsonDocument would
    // write as doubles.
    static FakeReply okData(const QByteArray &dataJson);
    // {"code":code,"msg":msg}
    static FakeReply fail(int code, const QString &msg);
    static FakeReply raw(int status, const QByteArray &body, const QByteArray &contentType = "text/html");
    static FakeReply file(const QByteArray &bytes, const QByteArray &contentType = "application/octet-stream");
    static FakeReply redirect(int status, const QByteArray &location);
    static FakeReply hanging();
    static FakeReply dropped();
    static FakeReply endless(qint64 piece, int pauseMs = 0, qint64 announced = -1);

    FakeReply withDelay(int ms) const;
    FakeReply heldUntil(const QString &gate) const;
    FakeReply withHeader(const QByteArray &name, const QByteArray &value) const;
    FakeReply truncatedTo(int bytes) const;
};

// QStringList from Latin-1 literals, for comparing field orders: fieldNames({"action", "key"}).
QStringList fieldNames(std::initializer_list<const char *> names);

using FakeResponder = std::function<FakeReply(const FakeRequest &request)>;

class FakeSite : public QObject
{
    Q_OBJECT
public:
    explicit FakeSite(QObject *parent = nullptr);
    ~FakeSite() override;

    int port() const { return m_port; }

    // The site goes down: it stops listening, ends every connection and releases hanging
    // requests. restart() listens again on the same port with the same script; false when the
    // port could not be had again.
    void stop();
    bool restart();
    QString url() const;                    // "http://127.0.0.1:<port>"
    QString url(const QString &path) const; // url() + path
    QString apiUrl() const;                 // url() + "/plugin.php?id=krvn_kf:api"

    // key: an "action" value, or a path when it starts with '/'.
    void setReply(const QString &key, const FakeReply &reply);
    void setReply(const QString &key, const QJsonObject &json);
    void queueReply(const QString &key, const FakeReply &reply);
    void setResponder(const QString &key, FakeResponder responder);
    void setDefaultReply(const FakeReply &reply);
    void clearScript();
    // Lets every reply held at this gate go, and those that reach it later; see FakeReply::heldUntil.
    void release(const QString &gate);
    // Bodies and parts beyond this many bytes are kept cut short (size and digest still count all).
    // Negative: keep everything (the default).
    void setBodyKeepLimit(qint64 bytes);
    // A slow line: past this many bytes of each, request bodies are read, and replies with a body
    // (FakeReply::file) written, 4 KB every 10 ms until releaseBodies(), so a transfer is seen
    // part-way for as long as a test looks. Negative: full speed (the default). The site's stop
    // releases them too.
    void slowBodiesAfter(qint64 bytes);
    void releaseBodies();
    // Bodies that have been slowed so far.
    int slowedBodies() const;
    bool waitForSlowedBodies(int count, int timeoutMs = 5000);

    // Held polls, off by default. Once offered, agent_poll answers carry "poll_wait_max_ms" and
    // the state version "sv". A poll that brings a wait_ms and the current sv is held until
    // wakeHeldPolls() (then answered with its scripted reply) or until its wait, cut to
    // `waitMaxMs`, runs out (then with its scripted reply without messages and at its own
    // cursor). Any other poll is answered at once. 0 turns the offer off.
    void offerHeldPolls(int waitMaxMs);
    // Something the agent must see changed: sv moves on, and the held polls are answered.
    void wakeHeldPolls();
    int heldPolls() const;
    bool waitForHeldPolls(int count, int timeoutMs = 5000);

    int requestCount() const;
    int requestCount(const QString &action) const;
    QList<FakeRequest> requests() const;
    QList<FakeRequest> requests(const QString &action) const;
    FakeRequest request(int index) const; // invalid when out of range
    FakeRequest lastRequest() const;      // invalid when none
    FakeRequest lastRequest(const QString &action) const;
    void clearRequests();

    // Process Qt events until that many requests (in all, or with that action) have arrived.
    bool waitForRequests(int count, int timeoutMs = 5000);
    bool waitForAction(const QString &action, int count = 1, int timeoutMs = 5000);

    // Decodes application/x-www-form-urlencoded text as form decoders do ('+' is a space).
    static FakeFields decodeForm(const QByteArray &encoded);

signals:
    // Delivered on the site object's thread after a request has been recorded.
    void requestArrived();

private:
    struct Script
    {
        std::deque<FakeReply> queued;
        FakeResponder responder;
        bool hasReply = false;
        FakeReply reply;
    };

    bool startServer(int port);
    void stopServer();
    void handle(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader *reader);
    FakeReply pickReply(const FakeRequest &request);
    // Holds a poll as offerHeldPolls() tells; true when its wait ran out.
    bool holdPoll(const FakeRequest &request);
    FakeReply stampedPoll(const FakeReply &reply, const FakeRequest &request, bool waitRanOut) const;
    bool takeFromScript(const QString &key, const FakeRequest &request, FakeReply *reply);
    void dropConnection(int remotePort) const;
    void shutdownConnections() const;
    bool waitUntil(const std::function<bool()> &done, int timeoutMs);
    // Paces the server's thread while a body that has moved `bytes` so far is slowed; `slowed`
    // remembers whether this body was counted.
    void pace(qint64 bytes, bool *slowed);
    bool slowsReply(qint64 size) const;

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_stopping = false;
    qint64 m_keepLimit = -1;
    qint64 m_slowAfter = -1;
    int m_slowed = 0;
    QMap<QString, Script> m_scripts;
    QStringList m_openGates;
    bool m_hasDefault = false;
    FakeReply m_defaultReply;
    QList<FakeRequest> m_requests;
    int m_holdMaxMs = 0;
    qint64 m_sv = 1;
    int m_heldPolls = 0;
};
