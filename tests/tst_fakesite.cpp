// The fake site itself: what it records and how it answers, seen through a plain Qt HTTP client.
#include "support/fakesite.h"
#include "support/testmain.h"

#include <QCryptographicHash>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>

#include <memory>

// QTest keeps the values of a data column in QVariant, so FakeReply must be declared as a metatype
// before failsOnRequest_data can add it as a column and QFETCH can read it back.
Q_DECLARE_METATYPE(FakeReply)

namespace {

// What a test still needs of a reply once the reply object is gone. Everything is copied by value,
// so it can be compared after waitFor has scheduled the QNetworkReply for deletion.
struct Finished
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Stays 0 when the connection ended before a status line arrived: the attribute is then an
    // invalid QVariant, and toInt turns that into 0.
    int status = 0;
    QByteArray body;
};

// Turns an asynchronous reply into a plain result by running the event loop for at most ten
// seconds. It takes over the reply: the caller must not use the pointer afterwards, because
// deletion is already scheduled.
Finished waitFor(QNetworkReply *reply)
{
    Finished result;
    // A reply may have finished during an earlier wait, as the held ones below can. Its signal is
    // then past, and a new spy would sit out the full ten seconds.
    if (!reply->isFinished()) {
        QSignalSpy spy(reply, &QNetworkReply::finished);
        spy.wait(10000);
    }
    result.error = reply->error();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An aborted reply is closed, and reading from a closed device yields nothing but a warning.
    if (reply->isOpen())
        result.body = reply->readAll();
    reply->deleteLater();
    return result;
}

// The transfer time-out makes the client itself give up: after timeoutMs without progress Qt
// aborts the request with OperationCanceledError. failsOnRequest shortens it to 500 ms so that its
// hanging rows end quickly.
QNetworkRequest requestTo(const QString &url, int timeoutMs = 10000)
{
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(timeoutMs);
    return request;
}

} // namespace

class TestFakeSite : public QObject
{
    Q_OBJECT
private slots:
    void recordsQueryItemsInOrder();
    void decodesLongFormBodies();
    void splitsMultipartParts();
    void answersFromTheScript();
    void failsOnRequest_data();
    void failsOnRequest();
    void stopsWhileARequestHangs();
    void heldReplyWaitsForItsRelease();
    void stoppedSiteComesBackOnItsPort();
};

void TestFakeSite::recordsQueryItemsInOrder()
{
    FakeSite site;
    QNetworkAccessManager nam;
    // The key mixes both ways of writing special characters: "+" stands for a space and "%2B" for
    // a plus, so "a+b%2Bc" must decode to "a b+c", while rawQuery keeps the bytes as they were
    // sent.
    const QString url = site.url(QStringLiteral("/plugin.php?id=krvn_kf:api&action=agent_poll&key=a+b%2Bc&after=0"));
    const Finished f = waitFor(nam.get(requestTo(url)));
    QCOMPARE(f.status, 200);
    // No reply was scripted for this action, so this is the site's default: success with empty
    // data.
    QCOMPARE(f.body, QByteArray(R"({"code":0,"data":{},"msg":""})"));

    const FakeRequest r = site.lastRequest(QStringLiteral("agent_poll"));
    QVERIFY(r.isValid());
    QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(r.path, QStringLiteral("/plugin.php"));
    QCOMPARE(r.rawQuery, QByteArray("id=krvn_kf:api&action=agent_poll&key=a+b%2Bc&after=0"));
    // The names are compared as a list, so a changed order fails as well as a missing item.
    QCOMPARE(r.queryNames(), fieldNames({"id", "action", "key", "after"}));
    QCOMPARE(r.queryValue(QStringLiteral("key")), QStringLiteral("a b+c"));
    // Header names are looked up in lower case, whatever case the client sent them in.
    QCOMPARE(r.header("host"), QByteArray("127.0.0.1:") + QByteArray::number(site.port()));
    QVERIFY(!r.hasHeader("REMOTE_ADDR"));
}

void TestFakeSite::decodesLongFormBodies()
{
    FakeSite site;
    QNetworkAccessManager nam;
    QNetworkRequest request = requestTo(site.apiUrl());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    // So many bytes need not reach the site in one read, so comparing the body below also checks
    // that the pieces are joined.
    const QByteArray longValue(20000, 'x');
    // "%E4%B8%AD" holds the three UTF-8 bytes of one character, "+" is a space and "%2B" a plus,
    // which gives "中 1+1". The last field has a name but no value and must still count as present.
    const QByteArray body = "action=agent_send&content=" + longValue + "&text=%E4%B8%AD+1%2B1&empty=";
    const Finished f = waitFor(nam.post(request, body));
    QCOMPARE(f.status, 200);

    const FakeRequest r = site.lastRequest();
    QCOMPARE(r.body, body);
    QCOMPARE(r.bodySize, qint64(body.size()));
    // Here the action comes from the form body; the test adds none to the URL.
    QCOMPARE(r.action, QStringLiteral("agent_send"));
    QCOMPARE(r.formNames(), fieldNames({"action", "content", "text", "empty"}));
    QCOMPARE(r.formValue(QStringLiteral("content")).size(), longValue.size());
    QCOMPARE(r.formValue(QStringLiteral("text")), QStringLiteral("中 1+1"));
    QVERIFY(r.hasFormField(QStringLiteral("empty")));
}

void TestFakeSite::splitsMultipartParts()
{
    FakeSite site;
    QNetworkAccessManager nam;
    auto *multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart action;
    action.setRawHeader("Content-Disposition", "form-data; name=\"action\"");
    action.setBody("upload");
    multi->append(action);
    QHttpPart file;
    file.setRawHeader("Content-Disposition",
                      QStringLiteral("form-data; name=\"file\"; filename=\"图 a.png\"").toUtf8());
    // A body that holds a near-boundary must not end the part early.
    const QByteArray payload = "\r\n--boundary\r\n" + QByteArray(70000, '\0') + "end";
    // The payload is 14 + 70000 + 3 = 70017 bytes. Its long run of zero bytes would also expose
    // any handling that treats the body as a zero-terminated string.
    file.setBody(payload);
    multi->append(file);

    QNetworkReply *reply = nam.post(requestTo(site.apiUrl()), multi);
    // The reply reads the parts while it uploads, so they must live as long as it does. As its
    // child, the multipart is deleted together with it after waitFor.
    multi->setParent(reply);
    QCOMPARE(waitFor(reply).status, 200);

    const FakeRequest r = site.lastRequest(QStringLiteral("upload"));
    QCOMPARE(r.partNames(), fieldNames({"action", "file"}));
    const FakePart *p = r.part(QStringLiteral("file"));
    QVERIFY(p);
    QCOMPARE(p->rawHeaders,
             QStringLiteral("Content-Disposition: form-data; name=\"file\"; filename=\"图 a.png\"").toUtf8());
    QCOMPARE(p->filename, QStringLiteral("图 a.png"));
    QVERIFY(p->hasFilename);
    QCOMPARE(p->body, payload);
    QCOMPARE(p->size, qint64(payload.size()));
    QCOMPARE(p->sha1, QCryptographicHash::hash(payload, QCryptographicHash::Sha1).toHex());
    // hasFilename tells an uploaded file from an ordinary field, and field() reads the latter as
    // text.
    QVERIFY(!r.part(QStringLiteral("action"))->hasFilename);
    QCOMPARE(r.field(QStringLiteral("action")), QStringLiteral("upload"));

    // The limit shortens only the bytes that are kept. Size and hash still describe the whole
    // upload: body holds the first 10 bytes, size stays 70017 and sha1 equals that of the first
    // upload.
    site.setBodyKeepLimit(10);
    auto *again = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    again->append(file);
    reply = nam.post(requestTo(site.apiUrl()), again);
    again->setParent(reply);
    QCOMPARE(waitFor(reply).status, 200);
    // value(0) gives an empty part if none was recorded, so a failure shows up in the comparisons
    // instead of as an out-of-range access.
    const FakePart cut = site.lastRequest().parts.value(0);
    QCOMPARE(cut.body, payload.left(10));
    QCOMPARE(cut.size, qint64(payload.size()));
    QCOMPARE(cut.sha1, p->sha1);
}

// Covers the ways to script an answer: a standing reply per action or path, a queued reply that is
// used once, and a function that builds the reply from the request.
void TestFakeSite::answersFromTheScript()
{
    FakeSite site;
    QNetworkAccessManager nam;
    site.setReply(QStringLiteral("agent_send"), FakeReply::fail(3, QStringLiteral("拒绝")));
    // Queued after the standing reply was set, yet served first. Of the three sends below, the
    // first gets message_id 9 and uses it up, and the other two get code 3.
    site.queueReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 9}}));
    site.setReply(QStringLiteral("/files/x.png"), FakeReply::file("PNGDATA", "image/png"));
    site.setResponder(QStringLiteral("echo"), [](const FakeRequest &request) {
        return FakeReply::raw(201, request.queryValue(QStringLiteral("say")).toUtf8(), "text/plain");
    });

    const QString send = site.apiUrl() + QStringLiteral("&action=agent_send");
    QCOMPARE(waitFor(nam.get(requestTo(send))).body, QByteArray(R"({"code":0,"data":{"message_id":9},"msg":""})"));
    QCOMPARE(waitFor(nam.get(requestTo(send))).body, QByteArray(R"({"code":3,"msg":"拒绝"})"));
    QCOMPARE(waitFor(nam.get(requestTo(send))).body, QByteArray(R"({"code":3,"msg":"拒绝"})"));

    const Finished file = waitFor(nam.get(requestTo(site.url(QStringLiteral("/files/x.png")))));
    QCOMPARE(file.status, 200);
    QCOMPARE(file.body, QByteArray("PNGDATA"));
    // An unscripted file path answers 404, unlike an unscripted action, which succeeds by default.
    QCOMPARE(waitFor(nam.get(requestTo(site.url(QStringLiteral("/files/other.png"))))).status, 404);

    const Finished echo = waitFor(nam.get(requestTo(site.apiUrl() + QStringLiteral("&action=echo&say=hi"))));
    QCOMPARE(echo.status, 201);
    QCOMPARE(echo.body, QByteArray("hi"));

    // Three sends, two files and one echo. The 404 counts too, so the indices run from 0 to 5, the
    // first file request is number 3, and asking for number 6 gives an invalid record.
    QCOMPARE(site.requestCount(), 6);
    QCOMPARE(site.requestCount(QStringLiteral("agent_send")), 3);
    QCOMPARE(site.requests().at(3).path, QStringLiteral("/files/x.png"));
    QCOMPARE(site.request(5).index, 5);
    QVERIFY(!site.request(6).isValid());
}

// Each row pairs a scripted failure with the error Qt's client must report for it. The first two
// rows depend on the 500 ms time-out set in failsOnRequest; the delay of 3000 ms lies well beyond
// it.
void TestFakeSite::failsOnRequest_data()
{
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<QNetworkReply::NetworkError>("error");
    QTest::newRow("hang until the client gives up") << FakeReply::hanging() << QNetworkReply::OperationCanceledError;
    QTest::newRow("delay beyond the client's time-out")
        << FakeReply::ok().withDelay(3000) << QNetworkReply::OperationCanceledError;
    QTest::newRow("dropped connection") << FakeReply::dropped() << QNetworkReply::RemoteHostClosedError;
    // The header promises 4000 bytes but only 100 follow before the connection closes, so the
    // client sees a broken transfer and not a short success.
    QTest::newRow("body shorter than its length")
        << FakeReply::raw(200, QByteArray(4000, 'a')).truncatedTo(100) << QNetworkReply::RemoteHostClosedError;
    QTest::newRow("status 500") << FakeReply::raw(500, "<html>oops</html>") << QNetworkReply::InternalServerError;
}

void TestFakeSite::failsOnRequest()
{
    QFETCH(FakeReply, reply);
    QFETCH(QNetworkReply::NetworkError, error);
    FakeSite site;
    QNetworkAccessManager nam;
    site.setDefaultReply(reply);
    const Finished f = waitFor(nam.get(requestTo(site.apiUrl(), 500)));
    QCOMPARE(f.error, error);
    // Not exactly one: the network library may send a request again when its connection closes
    // before an answer.
    QVERIFY(site.requestCount() >= 1);
}

// Destroying the site must neither block on a request it never answered nor leave the client
// waiting for its own time-out. The site is held by pointer so that it can go while the request is
// open.
void TestFakeSite::stopsWhileARequestHangs()
{
    auto site = std::make_unique<FakeSite>();
    QNetworkAccessManager nam;
    site->setDefaultReply(FakeReply::hanging());
    QSignalSpy arrived(site.get(), &FakeSite::requestArrived);
    QNetworkReply *reply = nam.get(requestTo(site->apiUrl()));
    // The request has to be at the site before the reset; otherwise the client would merely fail
    // to connect and the hanging case would go untested.
    QVERIFY(site->waitForRequests(1));
    QTRY_COMPARE(arrived.count(), 1);
    site.reset();
    // The site closed the connection on its way out, so the client learns at once.
    const Finished f = waitFor(reply);
    QVERIFY(f.error != QNetworkReply::NoError);
}

void TestFakeSite::heldReplyWaitsForItsRelease()
{
    auto site = std::make_unique<FakeSite>();
    QNetworkAccessManager nam;
    const QString first = site->apiUrl() + QStringLiteral("&action=first");
    // Both replies wait at the same gate "a". The first request takes the one with n = 1; the
    // second stays queued until the test asks again after the release.
    site->queueReply(QStringLiteral("first"), FakeReply::ok({{QStringLiteral("n"), 1}}).heldUntil(QStringLiteral("a")));
    site->queueReply(QStringLiteral("first"), FakeReply::ok({{QStringLiteral("n"), 2}}).heldUntil(QStringLiteral("a")));
    site->setReply(QStringLiteral("second"), FakeReply::ok({{QStringLiteral("n"), 3}}));
    QNetworkReply *held = nam.get(requestTo(first));
    // Makes sure the held request was received first, so the answer to "second" really overtakes
    // it.
    QVERIFY(site->waitForAction(QStringLiteral("first")));
    // Later requests are answered while it waits, whatever time passes.
    QCOMPARE(waitFor(nam.get(requestTo(site->apiUrl() + QStringLiteral("&action=second")))).body,
             QByteArray(R"({"code":0,"data":{"n":3},"msg":""})"));
    QVERIFY(!held->isFinished());

    site->release(QStringLiteral("a"));
    const Finished released = waitFor(held);
    QCOMPARE(released.error, QNetworkReply::NoError);
    QCOMPARE(released.body, QByteArray(R"({"code":0,"data":{"n":1},"msg":""})"));
    // The gate stays open for replies that reach it later.
    QCOMPARE(waitFor(nam.get(requestTo(first))).body, QByteArray(R"({"code":0,"data":{"n":2},"msg":""})"));

    // A reply held at a gate nobody opens ends with the site.
    site->queueReply(QStringLiteral("first"), FakeReply::ok().heldUntil(QStringLiteral("b")));
    QNetworkReply *never = nam.get(requestTo(first));
    // The count covers the whole life of the site: two requests for "first" were made above, so
    // this one is the third.
    QVERIFY(site->waitForAction(QStringLiteral("first"), 3));
    site.reset();
    QVERIFY(waitFor(never).error != QNetworkReply::NoError);
}

// Stopping ends open requests and frees the port for refusals; restarting must bring back port,
// script and records, so that tests can play an outage.
void TestFakeSite::stoppedSiteComesBackOnItsPort()
{
    FakeSite site;
    QNetworkAccessManager nam;
    site.setReply(QStringLiteral("probe"), FakeReply::ok({{QStringLiteral("n"), 1}}));
    const QString probe = site.apiUrl() + QStringLiteral("&action=probe");
    const int port = site.port();
    QCOMPARE(waitFor(nam.get(requestTo(probe))).error, QNetworkReply::NoError);

    // Changes only requests without a script of their own. "probe" keeps its reply, which is why
    // it answers normally after the restart.
    site.setDefaultReply(FakeReply::hanging());
    QNetworkReply *hanging = nam.get(requestTo(site.apiUrl()));
    // One probe and the hanging request.
    QVERIFY(site.waitForRequests(2));
    site.stop();
    QVERIFY(waitFor(hanging).error != QNetworkReply::NoError);
    // Nothing listens on the port now, so the client is refused at once instead of timing out.
    QCOMPARE(waitFor(nam.get(requestTo(probe))).error, QNetworkReply::ConnectionRefusedError);

    // Back with the same script on the same port; what it saw before stays recorded.
    QVERIFY(site.restart());
    QVERIFY2(!site.restart(), "a running site does not start twice");
    const Finished back = waitFor(nam.get(requestTo(probe)));
    QCOMPARE(back.error, QNetworkReply::NoError);
    QCOMPARE(back.body, QByteArray(R"({"code":0,"data":{"n":1},"msg":""})"));
    QCOMPARE(site.port(), port);
    // Three probes were sent, but the refused one never reached the site.
    QCOMPARE(site.requestCount(QStringLiteral("probe")), 2);
}

CS_TEST_MAIN(TestFakeSite)
#include "tst_fakesite.moc"
