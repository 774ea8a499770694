// The workbench's real API client and local store against the real reference site: every action
// goes over loopback and back, and what each side sees is compared field by field.
#include "client/csclient.h"
#include "store/csstore.h"
#include "support/sitefixture.h"
#include "support/testfiles.h"
#include "support/testmain.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <optional>
#include <tuple>

namespace {

// Runs the event loop until `done` holds a value, or the time is up.
template <typename T> bool waitFor(const std::shared_ptr<std::optional<T>> &done, int timeoutMs = 10000)
{
    // The timer has no slot connected. Its 5 ms ticks only wake the loop, because
    // WaitForMoreEvents blocks until an event arrives and a silent connection would otherwise hold
    // the wait past the deadline.
    QTimer tick;
    tick.start(5);
    const QDeadlineTimer deadline(timeoutMs);
    while (!done->has_value() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Read again rather than taken from the deadline, so a value that arrives in the last pass
    // still counts.
    return done->has_value();
}

// Turns a callback into something a test can wait for: fn() makes the callback to hand over,
// wait() runs the event loop until it has been called, and get<I>() copies out its argument number
// I. Use get only after wait returned true, since it dereferences the optional without a check.
template <typename... Args> struct Call
{
    // Decayed types make the tuple own its values: a const QString & argument is stored as a
    // QString, which stays valid after the callback has returned.
    std::shared_ptr<std::optional<std::tuple<std::decay_t<Args>...>>> result =
        std::make_shared<std::optional<std::tuple<std::decay_t<Args>...>>>();
    std::function<void(Args...)> fn() const
    {
        // The callback shares ownership of the result. If a wait times out and the Call goes out
        // of scope, a late reply still writes to live memory.
        auto r = result;
        // A second call of the same callback replaces the stored arguments, so the latest one is
        // what get returns.
        return [r](Args... args) { r->emplace(std::decay_t<Args>(args)...); };
    }
    bool wait(int timeoutMs = 10000) const { return waitFor(result, timeoutMs); }
    template <size_t I> auto get() const { return std::get<I>(**result); }
};

using ReplyCall = Call<bool, const QJsonObject &, const QString &>;
using ResultCall = Call<bool, const QString &>;
using BindCall = Call<bool, const QString &, const BoundAgent &>;
using HistoryCall = Call<bool, const QList<SiteMessage> &, const QString &>;
using SendCall = Call<bool, qint64, const QString &>;
using FileCall = Call<bool, qint64, const QString &, const QString &>;

// Finds a message by id. JSON numbers are read as doubles, which hold whole numbers exactly up to
// 2^53. With no match it returns an empty object, so the caller's field comparisons fail on empty
// values and need no separate check.
QJsonObject findById(const QJsonArray &list, qint64 id)
{
    for (const auto &v : list)
        if (qint64(v.toObject().value(QStringLiteral("id")).toDouble()) == id)
            return v.toObject();
    return {};
}

} // namespace

// Qt Test calls init before and cleanup after every test function and every data row, so each one
// works with its own fixture, agent key and client, and no test depends on what another left
// behind.
class TestSiteClient : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void bindAndProfile();
    void statusWithoutGreetingKeepsTheSites();
    void pollSessionsAndMessages();
    void textHistoryAndDelete();
    void typingReachesTheVisitor();
    void fileRoundTripThroughTheStore_data();
    void fileRoundTripThroughTheStore();
    void oversizedFileRefusedWithTheSitesText();
    void closeSession();
    void refusalsCarryTheSitesText();

private:
    QJsonObject pollData(qint64 after = 0);
    // A visitor's session that the visitor has written in, so that the online agent has it.
    int startVisitorSession(QString *token = nullptr, qint64 *firstMessage = nullptr);

    std::unique_ptr<SiteFixture> m_site;
    std::unique_ptr<CsClient> m_client;
    // The agent key that addAgent returned in init. The client calls take it as an argument.
    QString m_key;
};

void TestSiteClient::init()
{
    // Skipping inside init also keeps the test function itself from running, so no test meets a
    // null m_site or m_client.
    if (QString::fromUtf8(CS_SITE_PROGRAM).isEmpty())
        QSKIP("korvanesti-site is not built (CS_BUILD_SERVER=OFF)");
    m_site = std::make_unique<SiteFixture>(QString::fromUtf8(CS_SITE_PROGRAM));
    // The 256K limit lies between the 100 KiB file that fileRoundTripThroughTheStore sends and the
    // 600 KiB one that oversizedFileRefusedWithTheSitesText sends, so both outcomes are reached
    // with small files.
    QVERIFY2(m_site->start({QStringLiteral("--max-upload"), QStringLiteral("256K"), QStringLiteral("--typing-ms"),
                            QStringLiteral("60000")}),
             qPrintable(m_site->error()));
    m_key = m_site->addAgent(QStringLiteral("kefu01"), u8("小柯"));
    QVERIFY(!m_key.isEmpty());
    m_client = std::make_unique<CsClient>();
    // Typed as an agent would, with a script name and a slash to be cut off.
    m_client->setSiteUrl(m_site->siteUrl() + QStringLiteral("/plugin.php?id=krvn_kf:api"));
    QCOMPARE(m_client->apiUrl(), m_site->apiUrl());
}

void TestSiteClient::cleanup()
{
    // The client is destroyed before the site it talks to, the reverse of init. If init stopped
    // early a pointer may still be null, and reset accepts that.
    m_client.reset();
    m_site.reset();
}

QJsonObject TestSiteClient::pollData(qint64 after)
{
    ReplyCall call;
    m_client->pollJson(m_key, after, call.fn());
    // A timeout and a refusal both end as an empty object. Callers therefore have to compare some
    // field with a value that is not its default, or an empty list could also mean a failed poll.
    if (!call.wait() || !call.get<0>())
        return {};
    return call.get<1>().value(QStringLiteral("data")).toObject();
}

int TestSiteClient::startVisitorSession(QString *token, qint64 *firstMessage)
{
    const VisitorChat chat = m_site->startChat(u8("访客甲"), u8("我想退货"));
    // Both out-parameters are optional. The token is needed to poll as the visitor, the id of the
    // first message to poll as the agent from just behind it.
    if (token)
        *token = chat.token;
    if (firstMessage)
        *firstMessage = chat.firstMessage;
    return chat.sessionId;
}

void TestSiteClient::bindAndProfile()
{
    BindCall bind;
    m_client->bindCheck(m_key, bind.fn());
    QVERIFY(bind.wait());
    // QVERIFY2 prints the site's error text when the call failed. On success that text has to be
    // empty, which the next comparison checks.
    QVERIFY2(bind.get<0>(), qPrintable(bind.get<1>()));
    QCOMPARE(bind.get<1>(), QString());
    QCOMPARE(bind.get<2>().name, QStringLiteral("kefu01"));
    QCOMPARE(bind.get<2>().nickname, u8("小柯"));
    QCOMPARE(bind.get<2>().avatar, QString());
    // The site's --max-upload.
    QCOMPARE(bind.get<2>().maxUpload, qint64(256 * 1024));

    ResultCall profile;
    m_client->saveAgentProfile(m_key, u8("小柯柯"), QStringLiteral("female/12.gif"), profile.fn());
    QVERIFY(profile.wait());
    QVERIFY2(profile.get<0>(), qPrintable(profile.get<1>()));

    // Bound a second time because saveAgentProfile only reports success. What the site has really
    // stored shows in a fresh answer.
    BindCall again;
    m_client->bindCheck(m_key, again.fn());
    QVERIFY(again.wait());
    QCOMPARE(again.get<2>().nickname, u8("小柯柯"));
    const QString avatar = again.get<2>().avatar;
    // The settings dialog takes the key after the last "/cs_avatar/".
    QCOMPARE(avatar.mid(avatar.lastIndexOf(QStringLiteral("/cs_avatar/")) + 11), QStringLiteral("female/12.gif"));

    // The raw poll carries the avatar as the bare key, whereas bindCheck returned an address that
    // had to be cut.
    const QJsonObject data = pollData();
    QCOMPARE(data.value(QStringLiteral("agent_name")).toString(), QStringLiteral("kefu01"));
    QCOMPARE(data.value(QStringLiteral("agent_nickname")).toString(), u8("小柯柯"));
    QCOMPARE(data.value(QStringLiteral("agent_avatar")).toString(), QStringLiteral("female/12.gif"));
}

void TestSiteClient::statusWithoutGreetingKeepsTheSites()
{
    const QString greeting = u8("您好，我是客服小柯，请问有什么可以帮您？");
    ResultCall set;
    m_client->setAgentStatus(m_key, 1, greeting, set.fn());
    QVERIFY(set.wait());
    QVERIFY2(set.get<0>(), qPrintable(set.get<1>()));

    ResultCall busy;
    // nullopt leaves the greeting out of the change: the status goes from 1 to 2 while the text
    // set above stays. Both bindCheck and the poll are asked, as each reports the greeting in its
    // own way.
    m_client->setAgentStatus(m_key, 2, std::nullopt, busy.fn());
    QVERIFY(busy.wait());
    QVERIFY2(busy.get<0>(), qPrintable(busy.get<1>()));

    BindCall bind;
    m_client->bindCheck(m_key, bind.fn());
    QVERIFY(bind.wait());
    QCOMPARE(bind.get<2>().greeting, std::optional<QString>(greeting));
    const QJsonObject data = pollData();
    QCOMPARE(data.value(QStringLiteral("work_status")).toInt(), 2);
    QCOMPARE(reportedGreeting(data), std::optional<QString>(greeting));

    // An empty one is sent, and clears it.
    ResultCall cleared;
    m_client->setAgentStatus(m_key, 1, QString(), cleared.fn());
    QVERIFY(cleared.wait());
    // The expected value is an optional that holds an empty string, not nullopt. The site must
    // still report a greeting, only an empty one.
    QCOMPARE(reportedGreeting(pollData()), std::optional<QString>(QString()));
}

void TestSiteClient::pollSessionsAndMessages()
{
    ResultCall status;
    // Set before the visitor writes, because this text is expected below as the second message of
    // the session.
    m_client->setAgentStatus(m_key, 1, u8("您好[微笑]，有什么可以帮您？"), status.fn());
    QVERIFY(status.wait());
    QVERIFY2(status.get<0>(), qPrintable(status.get<1>()));

    QString token;
    qint64 asked = 0;
    const int sid = startVisitorSession(&token, &asked);
    QVERIFY(sid > 0);
    QVERIFY(asked > 0);

    // The site assigns the session on the visitor's question, and the greeting answers it.
    const QJsonObject data = pollData(0);
    QCOMPARE(data.value(QStringLiteral("work_status")).toInt(), 1);
    const QJsonArray messages = data.value(QStringLiteral("messages")).toArray();
    // The order matters: the question comes first and the greeting second, with the higher id.
    QCOMPARE(messages.size(), 2);
    const QJsonObject question = messages.at(0).toObject();
    const QJsonObject greeting = messages.at(1).toObject();
    const qint64 greeted = qint64(greeting.value(QStringLiteral("id")).toDouble());
    QVERIFY(greeted > asked);
    // The cursor is the id of the newest message in the answer, here the greeting's.
    QCOMPARE(data.value(QStringLiteral("cursor")).toInt(), int(greeted));
    const QJsonArray sessions = data.value(QStringLiteral("sessions")).toArray();
    QCOMPARE(sessions.size(), 1);
    const QJsonObject session = sessions.at(0).toObject();
    // The type is checked on its own because toInt would turn an id sent as a string into 0 and
    // hide the real cause.
    QVERIFY(session.value(QStringLiteral("id")).isDouble());
    QCOMPARE(session.value(QStringLiteral("id")).toInt(), sid);
    QCOMPARE(session.value(QStringLiteral("visitor_name")).toString(), u8("访客甲"));
    QCOMPARE(session.value(QStringLiteral("last_msg")).toString(), u8("您好[微笑]，有什么可以帮您？"));
    // The session holds two messages by now, yet only one of them counts as unread.
    QCOMPARE(session.value(QStringLiteral("unread")).toInt(), 1);

    QCOMPARE(greeting.value(QStringLiteral("session_id")).toInt(), sid);
    QCOMPARE(greeting.value(QStringLiteral("sender")).toString(), QStringLiteral("agent"));
    QCOMPARE(greeting.value(QStringLiteral("type")).toString(), QStringLiteral("text"));
    QCOMPARE(greeting.value(QStringLiteral("content")).toString(), u8("您好[微笑]，有什么可以帮您？"));
    QCOMPARE(qint64(question.value(QStringLiteral("id")).toDouble()), asked);
    QCOMPARE(question.value(QStringLiteral("session_id")).toInt(), sid);
    QCOMPARE(question.value(QStringLiteral("sender")).toString(), QStringLiteral("visitor"));
    QCOMPARE(question.value(QStringLiteral("content")).toString(), u8("我想退货"));
    const qint64 created = qint64(question.value(QStringLiteral("created_at")).toDouble());
    // created_at is in seconds since the epoch. A value in milliseconds would miss the 60 second
    // margin by far.
    QVERIFY(qAbs(created - QDateTime::currentSecsSinceEpoch()) < 60);
    // A text message has no "file" member at all, not an empty one.
    QVERIFY(!question.contains(QStringLiteral("file")));

    // The cursor that came back is what the next poll sends.
    const QJsonObject next = pollData(data.value(QStringLiteral("cursor")).toInt());
    QVERIFY(next.value(QStringLiteral("messages")).toArray().isEmpty());
    // With nothing newer the cursor stays where it was. If it fell back to 0, a client that stores
    // it would read every message again.
    QCOMPARE(next.value(QStringLiteral("cursor")).toInt(), int(greeted));

    ResultCall busy;
    m_client->setAgentStatus(m_key, 2, QString(), busy.fn());
    QVERIFY(busy.wait());
    QVERIFY(busy.get<0>());
    QCOMPARE(pollData().value(QStringLiteral("work_status")).toInt(), 2);
}

void TestSiteClient::textHistoryAndDelete()
{
    // The agent goes online before the visitor writes, since that is what gives this agent the
    // session.
    m_site->goOnline(m_key);
    QString token;
    const int sid = startVisitorSession(&token);

    // Long enough that the form is far beyond the 8 KiB that cpp-httplib would take by itself.
    QString longText;
    // Measured in UTF-8 bytes, the size that counts in the form, not in QString characters. The
    // text is full of characters with a meaning in form encoding: an unescaped & would end the
    // field, a + would come back as a space, and a bare % would start an escape.
    while (longText.toUtf8().size() < 100 * 1024)
        longText += u8("价格 100%+运费 & 税=? [微笑]\n");
    for (const QString &text : {u8("您好，请稍等"), longText}) {
        SendCall send;
        m_client->sendText(m_key, sid, text, send.fn());
        QVERIFY(send.wait());
        QVERIFY2(send.get<0>(), qPrintable(send.get<2>()));
        const qint64 id = send.get<1>();
        QVERIFY(id > 0);
        // The visitor's own poll has to show the message under the very id that sendText reported.
        // If it is missing, findById gives an empty object and the content comparison fails.
        const QJsonArray seen = m_site->visitorPoll(token).data().value(QStringLiteral("messages")).toArray();
        QCOMPARE(findById(seen, id).value(QStringLiteral("content")).toString(), text);
    }

    HistoryCall history;
    m_client->fetchHistory(m_key, sid, history.fn());
    QVERIFY(history.wait());
    QVERIFY2(history.get<0>(), qPrintable(history.get<2>()));
    const QList<SiteMessage> messages = history.get<1>();
    // The visitor's question and the two texts sent above, in that order.
    QCOMPARE(messages.size(), 3);
    QVERIFY(messages.at(0).sender == SiteSender::Visitor);
    // The id of the short text, which is deleted below while the long one stays.
    const qint64 first = messages.at(1).id;
    QCOMPARE(messages.at(1).sessionId, sid);
    QCOMPARE(messages.at(1).content, u8("您好，请稍等"));
    QVERIFY(messages.at(1).sender == SiteSender::Agent);
    QCOMPARE(messages.at(2).content, longText);

    ResultCall del;
    m_client->deleteMessage(m_key, sid, first, del.fn());
    QVERIFY(del.wait());
    QVERIFY2(del.get<0>(), qPrintable(del.get<1>()));
    // The visitor learns of the deletion from a list of ids in its poll. JSON knows the ids as
    // numbers, hence the double.
    QVERIFY(m_site->visitorPoll(token).data().value(QStringLiteral("deleted")).toArray().contains(double(first)));
    HistoryCall after;
    m_client->fetchHistory(m_key, sid, after.fn());
    QVERIFY(after.wait());
    QCOMPARE(after.get<1>().size(), 2);
    for (const SiteMessage &left : after.get<1>())
        QVERIFY(left.id != first);

    // Deleting the same message again is refused rather than passed over, and the text names the
    // id.
    ResultCall twice;
    m_client->deleteMessage(m_key, sid, first, twice.fn());
    QVERIFY(twice.wait());
    QVERIFY(!twice.get<0>());
    QVERIFY(twice.get<1>().contains(QString::number(first)));
}

void TestSiteClient::typingReachesTheVisitor()
{
    m_site->goOnline(m_key);
    QString token;
    const int sid = startVisitorSession(&token);
    // Each call makes a new visitor poll, so the QTRY_VERIFY lines below ask the site again on
    // every try.
    auto typing = [&] { return m_site->visitorPoll(token).data().value(QStringLiteral("typing")).toBool(); };
    QVERIFY(!typing());
    // sendTyping takes no callback, so there is nothing to wait for. QTRY_VERIFY repeats its check
    // while it keeps the event loop running, which also lets the request go out.
    m_client->sendTyping(m_key, sid, true);
    QTRY_VERIFY(typing());
    m_client->sendTyping(m_key, sid, false);
    QTRY_VERIFY(!typing());
}

void TestSiteClient::fileRoundTripThroughTheStore_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("kind");
    // The blank, the Chinese characters and the upper-case extension must all come back unchanged.
    // kind is the message type expected from the site, and it also selects how the test file is
    // made.
    QTest::newRow("picture with a Chinese name") << u8("耳机 照片.PNG") << QStringLiteral("image");
    QTest::newRow("any other file") << u8("说明书.txt") << QStringLiteral("file");
}

void TestSiteClient::fileRoundTripThroughTheStore()
{
    QFETCH(QString, fileName);
    QFETCH(QString, kind);
    m_site->goOnline(m_key);
    QString token;
    const int sid = startVisitorSession(&token);

    QTemporaryDir dir;
    const QString path = dir.filePath(fileName);
    QByteArray bytes;
    if (kind == QLatin1String("image")) {
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(QColor(0x07, 0xc1, 0x60));
        QVERIFY(image.save(path, "PNG"));
    } else {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 100 KiB stays under the site's 256 KiB limit, and the different bytes at the end make a
        // cut-off copy show up.
        f.write(QByteArray(100 * 1024, 'z') + "\nend");
    }
    {
        // Read back from disk because the encoded PNG bytes are not known beforehand. The writing
        // QFile has left its scope by now, so its data is flushed.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        bytes = f.readAll();
    }

    FileCall send;
    UploadWatch watch;
    // Starts at 0, which would remain if the limit were never told. It is shared so that the
    // callback can safely outlive this function.
    auto told = std::make_shared<qint64>(0);
    watch.limitTold = [told](qint64 limit) { *told = limit; };
    m_client->sendFile(m_key, sid, path, send.fn(), watch);
    QVERIFY(send.wait());
    QVERIFY2(send.get<0>(), qPrintable(send.get<2>()));
    // The upload answer tells the limit too.
    QCOMPARE(*told, qint64(256 * 1024));
    const qint64 msgId = send.get<1>();
    const QString url = send.get<3>();
    QVERIFY(msgId > 0);
    // The client hands out a full address below the site's own, and the polls of both sides are
    // compared with it further down.
    QVERIFY2(url.startsWith(m_site->siteUrl() + QStringLiteral("/files/")), qPrintable(url));

    // The agent's own poll returns the message with the same file.
    const QJsonObject polled = findById(pollData().value(QStringLiteral("messages")).toArray(), msgId);
    QCOMPARE(polled.value(QStringLiteral("type")).toString(), kind);
    QCOMPARE(polled.value(QStringLiteral("content")).toString(), fileName);
    QCOMPARE(polled.value(QStringLiteral("file")).toObject().value(QStringLiteral("name")).toString(), fileName);
    QCOMPARE(polled.value(QStringLiteral("file")).toObject().value(QStringLiteral("url")).toString(), url);
    const QJsonObject seen =
        findById(m_site->visitorPoll(token).data().value(QStringLiteral("messages")).toArray(), msgId);
    QCOMPARE(seen.value(QStringLiteral("file")).toObject().value(QStringLiteral("url")).toString(), url);

    // And the store downloads it into its cache, byte for byte.
    CsStore store;
    QVERIFY(store.setBinding(m_site->siteUrl(), QStringLiteral("name:test")));
    const QString key = QString::number(msgId);
    // A file left under this key by an earlier run could pass for a finished download, so it is
    // removed first.
    QFile::remove(store.cachedFilePath(key));
    auto got = std::make_shared<std::optional<QString>>();
    store.fetchFile(url, key, [got](const QString &p) { got->emplace(p); });
    // fetchFile's callback has a single argument, so a plain optional goes to waitFor without the
    // Call wrapper.
    QVERIFY(waitFor(got));
    QCOMPARE(got->value(), store.cachedFilePath(key));
    QFile cached(got->value());
    QVERIFY(cached.open(QIODevice::ReadOnly));
    QCOMPARE(cached.readAll(), bytes);
}

void TestSiteClient::oversizedFileRefusedWithTheSitesText()
{
    m_site->goOnline(m_key);
    qint64 asked = 0;
    const int sid = startVisitorSession(nullptr, &asked);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.bin"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // More than twice the 256 KiB limit that init set.
        f.write(QByteArray(600 * 1024, 'b'));
    }
    FileCall send;
    m_client->sendFile(m_key, sid, path, send.fn());
    QVERIFY(send.wait());
    QVERIFY(!send.get<0>());
    // A failed upload reports 0 as the message id and, below, an empty address.
    QCOMPARE(send.get<1>(), qint64(0));
    QVERIFY2(send.get<2>().contains(u8("文件太大")) && send.get<2>().contains(QStringLiteral("256 KB")),
             qPrintable(send.get<2>()));
    QCOMPARE(send.get<3>(), QString());
    // Polled from the visitor's question onward: the session is still listed, but the refused
    // upload has left no message behind. The session count also shows that the poll itself worked.
    const QJsonObject data = pollData(asked);
    QCOMPARE(data.value(QStringLiteral("sessions")).toArray().size(), 1);
    QVERIFY(data.value(QStringLiteral("messages")).toArray().isEmpty());
}

void TestSiteClient::closeSession()
{
    m_site->goOnline(m_key);
    QString token;
    const int sid = startVisitorSession(&token);
    // Checked before closing, so that the empty list further down means the session went away and
    // not that it was never there.
    QCOMPARE(pollData().value(QStringLiteral("sessions")).toArray().size(), 1);

    ResultCall close;
    m_client->closeSession(m_key, sid, close.fn());
    QVERIFY(close.wait());
    QVERIFY2(close.get<0>(), qPrintable(close.get<1>()));
    QVERIFY(pollData().value(QStringLiteral("sessions")).toArray().isEmpty());
    QCOMPARE(m_site->visitorPoll(token).data().value(QStringLiteral("state")).toString(), QStringLiteral("closed"));

    SendCall late;
    // Closing is final for sending: a late text is refused, no message id is given, and the reason
    // reaches the caller.
    m_client->sendText(m_key, sid, QStringLiteral("hello?"), late.fn());
    QVERIFY(late.wait());
    QVERIFY(!late.get<0>());
    QCOMPARE(late.get<1>(), qint64(0));
    QVERIFY(late.get<2>().contains(u8("已结束")));
}

void TestSiteClient::refusalsCarryTheSitesText()
{
    BindCall bind;
    m_client->bindCheck(QStringLiteral("not-a-key"), bind.fn());
    QVERIFY(bind.wait());
    QVERIFY(!bind.get<0>());
    QVERIFY(bind.get<1>().contains(u8("密钥")));
    QCOMPARE(bind.get<2>().name, QString());

    ReplyCall poll;
    m_client->pollJson(QStringLiteral("not-a-key"), 0, poll.fn());
    QVERIFY(poll.wait());
    QVERIFY(!poll.get<0>());
    // Even on a refusal the callback gets the site's reply object, so the caller can tell refusals
    // apart by their code.
    QCOMPARE(poll.get<1>().value(QStringLiteral("code")).toInt(), 2002);

    ResultCall status;
    // The tests above use 1 and 2 as accepted values. The site has to refuse 7 itself, which shows
    // that the client passes it on unchanged.
    m_client->setAgentStatus(m_key, 7, QString(), status.fn());
    QVERIFY(status.wait());
    QVERIFY(!status.get<0>());
    QVERIFY(status.get<1>().contains(u8("工作状态")));

    // Someone else's session: the same text as for one that does not exist.
    const SiteReply other = m_site->visitorStart(QStringLiteral("nobody's"));
    const int sid = other.data().value(QStringLiteral("session_id")).toInt();
    HistoryCall history;
    m_client->fetchHistory(m_key, sid, history.fn());
    QVERIFY(history.wait());
    QVERIFY(!history.get<0>());
    // A refused history is an empty list, and the text names the session that was asked for.
    QVERIFY(history.get<1>().isEmpty());
    QVERIFY(history.get<2>().contains(QString::number(sid)));
}

CS_TEST_MAIN(TestSiteClient)
#include "tst_siteclient.moc"
