// Held polls of the real site's handlers in-process: an agent's or a visitor's poll with nothing
// new waits for the event of a write that concerns it, and no longer than it may.
#include "support/loopback.h"
#include "support/testmain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#ifdef CS_HAVE_SITE
#include "site.h"
#include "sitedb.h"
#include "siteserver.h"

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct HoldSetup
{
    int pollWaitMaxMs = 20000;
    int maxParked = 4000;
    int perAddress = 16;
    std::chrono::milliseconds typing{5000};
    std::chrono::milliseconds presence{30000};
};

// The site's database, handlers and server on a free loopback port, serving on a thread of its
// own until the test ends.
class HoldingSite
{
public:
    explicit HoldingSite(const HoldSetup &setup)
        : db(dir.filePath(QStringLiteral("site.db")).toStdString(), timings(setup))
        , server(limits(setup))
    {
        site::SiteOptions options;
        options.filesDir = dir.filePath(QStringLiteral("files")).toStdString();
        options.pollWaitMaxMs = setup.pollWaitMaxMs;
        options.sendsPerSecond = 1000;
        options.startsPerMinute = 1000;
        web = std::make_unique<site::Site>(db, options);
        web->install(server);
        port = server.bindAndListen("127.0.0.1", 0);
        thread = std::thread([this] { server.run(2); });
    }
    ~HoldingSite()
    {
        server.stop();
        thread.join();
    }

    // An agent that is online and present, so that visitors who write are given to it.
    std::string onlineAgent(const std::string &name)
    {
        const std::string key = db.addAgent(name, name);
        db.setWorkStatus(key, 1, std::string());
        return key;
    }
    // A visitor who has written, so the session is assigned if an agent is there.
    site::NewSession visitor(const std::string &name)
    {
        const site::NewSession created = db.startSession(name);
        db.visitorSend(created.id, "text", "你好", 0);
        return created;
    }

    // An agent with one visitor's session; the first poll's answer.
    QJsonObject agentWithAChat(std::string &key, site::NewSession *chat = nullptr);

    // The poll's request on a new connection; its fd.
    int agentPoll(const std::string &key, const std::string &query, const char *from = "127.0.0.1")
    {
        return request("/plugin.php?id=krvn_kf:api&action=agent_poll&key=" + key + query, {}, from);
    }
    int visitorPoll(const std::string &token, const std::string &query)
    {
        return request("/visitor/poll?x=1" + query, "X-Visitor-Token: " + token + "\r\n");
    }
    int request(const std::string &target, const std::string &headers, const char *from = "127.0.0.1")
    {
        const int fd = connectFrom(from, port);
        if (fd >= 0) {
            fds.push_back(fd);
            sendText(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
        }
        return fd;
    }
    int parked() { return server.parking().parked(); }

    QTemporaryDir dir;
    site::SiteDb db;
    site::SiteServer server;
    std::unique_ptr<site::Site> web;
    int port = -1;
    std::thread thread;
    std::vector<int> fds;

    HoldingSite(const HoldingSite &) = delete;
    HoldingSite &operator=(const HoldingSite &) = delete;

private:
    static site::SiteTimings timings(const HoldSetup &setup)
    {
        site::SiteTimings t;
        t.typing = setup.typing;
        t.presence = setup.presence;
        return t;
    }
    static site::ConnectionLimits limits(const HoldSetup &setup)
    {
        site::ConnectionLimits l;
        l.maxParked = setup.maxParked;
        l.perAddress = setup.perAddress;
        return l;
    }
};

// The envelope's data of the reply on `fd`, read until the site closes; empty when none came
// within ten seconds.
QJsonObject replyData(int fd)
{
    const std::string reply = readUntilClosed(fd, 10000);
    const auto at = reply.find("\r\n\r\n");
    if (at == std::string::npos)
        return {};
    const QJsonObject envelope = QJsonDocument::fromJson(QByteArray::fromStdString(reply.substr(at + 4))).object();
    return envelope.value(QStringLiteral("data")).toObject();
}

bool nothingYet(int fd)
{
    pollfd one{fd, POLLIN, 0};
    return ::poll(&one, 1, 0) == 0;
}

qint64 numberIn(const QJsonObject &data, const char *name)
{
    return static_cast<qint64>(data.value(QLatin1String(name)).toDouble(-1));
}

// The visitor object of the first session of an agent's poll.
QJsonObject firstVisitor(const QJsonObject &data)
{
    return data.value(QStringLiteral("sessions"))
        .toArray()
        .at(0)
        .toObject()
        .value(QStringLiteral("visitor"))
        .toObject();
}

std::string svQuery(const QJsonObject &data, qint64 waitMs)
{
    return "&after=" + std::to_string(numberIn(data, "cursor")) + "&wait_ms=" + std::to_string(waitMs) +
           "&sv=" + std::to_string(numberIn(data, "sv"));
}

QJsonObject HoldingSite::agentWithAChat(std::string &key, site::NewSession *chat)
{
    key = onlineAgent("a");
    const site::NewSession created = visitor("v");
    if (chat)
        *chat = created;
    return replyData(agentPoll(key, ""));
}

using Write = std::function<void(HoldingSite &, const std::string &key, std::int64_t sessionId)>;

} // namespace

Q_DECLARE_METATYPE(Write)

class TestSiteHold : public QObject
{
    Q_OBJECT

private slots:
    void agentPollHeldUntilAWrite_data();
    void agentPollHeldUntilAWrite();
    void heldPollRunsOut_data();
    void heldPollRunsOut();
    void answeredAtOnce_data();
    void answeredAtOnce();
    void heldPollsLeaveTheAddressCap();
    void heldPollKeepsTheAgentPresent();
    void visitorPollHeldUntilTheAgent_data();
    void visitorPollHeldUntilTheAgent();
    void agentPollEndsWithTheVisitorsTyping();
};

void TestSiteHold::agentPollHeldUntilAWrite_data()
{
    QTest::addColumn<Write>("write");
    // What the woken answer must show of the write.
    QTest::addColumn<QString>("shows");

    QTest::newRow("the visitor writes") << Write([](HoldingSite &s, const std::string &, std::int64_t sid) {
        s.db.visitorSend(sid, "text", "在吗", 0);
    }) << QStringLiteral("message");
    QTest::newRow("the session is closed")
        << Write([](HoldingSite &s, const std::string &key, std::int64_t sid) { s.db.closeSession(key, sid); })
        << QStringLiteral("no session");
    QTest::newRow("a new session is assigned")
        << Write([](HoldingSite &s, const std::string &, std::int64_t) { s.visitor("second"); })
        << QStringLiteral("two sessions");
    QTest::newRow("the work status changes")
        << Write([](HoldingSite &s, const std::string &key, std::int64_t) { s.db.setWorkStatus(key, 2, std::nullopt); })
        << QStringLiteral("busy");
    QTest::newRow("the visitor types") << Write([](HoldingSite &s, const std::string &, std::int64_t sid) {
        s.db.setVisitorTyping(sid, true);
    }) << QStringLiteral("typing");
    QTest::newRow("the visitor opens another page") << Write([](HoldingSite &s, const std::string &, std::int64_t sid) {
        site::VisitorContext context;
        context.pageUrl = "https://shop.example/cup";
        s.db.setVisitorContext(sid, context);
    }) << QStringLiteral("page");
}

// The poll waits (parked, nothing on the wire) until the write, then answers with a new sv.
void TestSiteHold::agentPollHeldUntilAWrite()
{
    QFETCH(Write, write);
    QFETCH(QString, shows);
    HoldingSite s{HoldSetup{}};
    std::string key;
    site::NewSession chat;
    const QJsonObject first = s.agentWithAChat(key, &chat);
    QCOMPARE(first.value(QStringLiteral("poll_wait_max_ms")).toInt(), 20000);
    QCOMPARE(first.value(QStringLiteral("sessions")).toArray().size(), 1);
    QVERIFY(numberIn(first, "sv") > 0);

    const int held = s.agentPoll(key, svQuery(first, 20000));
    QTRY_COMPARE(s.parked(), 1);
    QVERIFY(nothingYet(held));
    write(s, key, chat.id);
    const QJsonObject woken = replyData(held);
    QVERIFY(!woken.isEmpty());
    QCOMPARE(s.parked(), 0);
    QVERIFY(numberIn(woken, "sv") != numberIn(first, "sv"));
    const QJsonArray messages = woken.value(QStringLiteral("messages")).toArray();
    const QJsonArray sessions = woken.value(QStringLiteral("sessions")).toArray();
    if (shows == QLatin1String("message")) {
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.at(0).toObject().value(QStringLiteral("content")).toString(), QStringLiteral("在吗"));
        QVERIFY(numberIn(woken, "cursor") > numberIn(first, "cursor"));
    } else if (shows == QLatin1String("no session")) {
        QVERIFY(sessions.isEmpty());
    } else if (shows == QLatin1String("two sessions")) {
        QCOMPARE(sessions.size(), 2);
    } else if (shows == QLatin1String("typing") || shows == QLatin1String("page")) {
        const QJsonObject visitor = sessions.at(0).toObject().value(QStringLiteral("visitor")).toObject();
        if (shows == QLatin1String("typing"))
            QCOMPARE(visitor.value(QStringLiteral("typing")).toBool(), true);
        else
            QCOMPARE(visitor.value(QStringLiteral("page_url")).toString(), QStringLiteral("https://shop.example/cup"));
    } else {
        QCOMPARE(woken.value(QStringLiteral("work_status")).toInt(), 2);
    }
}

void TestSiteHold::heldPollRunsOut_data()
{
    QTest::addColumn<int>("siteMax");
    QTest::addColumn<int>("asked");

    QTest::newRow("its own wait runs out") << 20000 << 300;
    // Held for the ten minutes asked, the reply would not come within the read's bound.
    QTest::newRow("a wait above the longest is cut") << 300 << 600000;
}

// With nothing happening the poll answers the usual envelope: no messages, the cursor and sv it
// came with.
void TestSiteHold::heldPollRunsOut()
{
    QFETCH(int, siteMax);
    QFETCH(int, asked);
    HoldSetup setup;
    setup.pollWaitMaxMs = siteMax;
    HoldingSite s{setup};
    std::string key;
    const QJsonObject first = s.agentWithAChat(key);
    QVERIFY(numberIn(first, "cursor") > 0);

    const int held = s.agentPoll(key, svQuery(first, asked));
    QTRY_COMPARE(s.parked(), 1);
    const QJsonObject late = replyData(held);
    QVERIFY(!late.isEmpty());
    QVERIFY(late.value(QStringLiteral("messages")).toArray().isEmpty());
    QCOMPARE(numberIn(late, "cursor"), numberIn(first, "cursor"));
    QCOMPARE(numberIn(late, "sv"), numberIn(first, "sv"));
    QCOMPARE(late.value(QStringLiteral("sessions")).toArray().size(), 1);
}

void TestSiteHold::answeredAtOnce_data()
{
    QTest::addColumn<int>("siteMax");
    QTest::addColumn<int>("maxParked");
    // The query after the key; "SV" and "CURSOR" stand for the first answer's.
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("heldBefore");

    const QString wait = QStringLiteral("&wait_ms=600000");
    QTest::newRow("no sv yet") << 20000 << 10 << QStringLiteral("&after=CURSOR") + wait << 0;
    QTest::newRow("an older sv") << 20000 << 10 << QStringLiteral("&after=CURSOR&sv=1") + wait << 0;
    QTest::newRow("a message above the cursor") << 20000 << 10 << QStringLiteral("&after=0&sv=SV") + wait << 0;
    QTest::newRow("no wait asked") << 20000 << 10 << QStringLiteral("&after=CURSOR&sv=SV&wait_ms=0") << 0;
    QTest::newRow("a site that does not hold") << 0 << 10 << QStringLiteral("&after=CURSOR&sv=SV") + wait << 0;
    QTest::newRow("past the cap of held polls") << 20000 << 1 << QStringLiteral("&after=CURSOR&sv=SV") + wait << 1;
}

// Whatever it asked, this poll is answered without waiting (a hold of ten minutes would not come
// back within the read's bound).
void TestSiteHold::answeredAtOnce()
{
    QFETCH(int, siteMax);
    QFETCH(int, maxParked);
    QFETCH(QString, query);
    QFETCH(int, heldBefore);
    HoldSetup setup;
    setup.pollWaitMaxMs = siteMax;
    setup.maxParked = maxParked;
    HoldingSite s{setup};
    std::string key;
    const QJsonObject first = s.agentWithAChat(key);
    QVERIFY(numberIn(first, "cursor") > 0);
    if (siteMax == 0) {
        // The plain wire: nothing of holding in any answer.
        QVERIFY(!first.contains(QStringLiteral("poll_wait_max_ms")));
        QVERIFY(!first.contains(QStringLiteral("sv")));
    }
    if (heldBefore > 0) {
        const std::string other = s.onlineAgent("other");
        const QJsonObject seen = replyData(s.agentPoll(other, ""));
        s.agentPoll(other, svQuery(seen, 600000));
        QTRY_COMPARE(s.parked(), heldBefore);
    }
    QString q = query;
    q.replace(QStringLiteral("CURSOR"), QString::number(numberIn(first, "cursor")))
        .replace(QStringLiteral("SV"), QString::number(numberIn(first, "sv")));
    const QJsonObject reply = replyData(s.agentPoll(key, q.toStdString()));
    QVERIFY(!reply.isEmpty());
    QCOMPARE(s.parked(), heldBefore);
    QCOMPARE(reply.value(QStringLiteral("sessions")).toArray().size(), 1);
}

// Twenty agents behind one address hold their polls at once under a cap of four connections,
// and the address still gets new requests in; every poll is answered when its agent's event comes.
void TestSiteHold::heldPollsLeaveTheAddressCap()
{
    HoldSetup setup;
    setup.perAddress = 4;
    HoldingSite s{setup};
    std::vector<std::string> keys;
    std::vector<int> polls;
    for (int i = 0; i < 20; ++i) {
        keys.push_back(s.onlineAgent("agent" + std::to_string(i)));
        const QJsonObject first = replyData(s.agentPoll(keys.back(), ""));
        QVERIFY(!first.isEmpty());
        polls.push_back(s.agentPoll(keys.back(), svQuery(first, 20000)));
    }
    QTRY_COMPARE(s.parked(), 20);
    QCOMPARE(s.server.countedConnections("127.0.0.1"), 0);
    QVERIFY(!replyData(s.request("/visitor/emoji", {})).isEmpty());

    for (const std::string &key : keys)
        s.db.setWorkStatus(key, 3, std::nullopt);
    for (int fd : polls)
        QCOMPARE(replyData(fd).value(QStringLiteral("work_status")).toInt(), 3);
    QTRY_COMPARE(s.server.openConnections(), 0);
    QCOMPARE(s.server.countedConnections("127.0.0.1"), 0);
}

// With no other request for longer than the presence window, an agent holding a poll is still
// there: a visitor who writes is given to it, and the held poll shows the session.
void TestSiteHold::heldPollKeepsTheAgentPresent()
{
    HoldSetup setup;
    setup.presence = std::chrono::milliseconds(1);
    HoldingSite s{setup};
    const std::string key = s.onlineAgent("a");
    const QJsonObject first = replyData(s.agentPoll(key, ""));
    QVERIFY(first.value(QStringLiteral("sessions")).toArray().isEmpty());
    const int held = s.agentPoll(key, svQuery(first, 20000));
    QTRY_COMPARE(s.parked(), 1);
    s.visitor("v");
    QCOMPARE(replyData(held).value(QStringLiteral("sessions")).toArray().size(), 1);
}

void TestSiteHold::visitorPollHeldUntilTheAgent_data()
{
    QTest::addColumn<Write>("write");
    QTest::addColumn<bool>("typing");
    QTest::addColumn<int>("messages");

    QTest::newRow("the agent replies") << Write([](HoldingSite &s, const std::string &key, std::int64_t sid) {
        s.db.agentSend(key, sid, "text", "您好，请讲", 0);
    }) << false << 1;
    QTest::newRow("the agent types") << Write([](HoldingSite &s, const std::string &key, std::int64_t sid) {
        s.db.setAgentTyping(key, sid, true);
    }) << true << 0;
    // The notice goes by itself, with no event: a poll that saw it is not held past its end.
    QTest::newRow("the typing notice runs out") << Write() << false << 0;
}

void TestSiteHold::visitorPollHeldUntilTheAgent()
{
    QFETCH(Write, write);
    QFETCH(bool, typing);
    QFETCH(int, messages);
    HoldSetup setup;
    setup.typing = std::chrono::milliseconds(2000);
    HoldingSite s{setup};
    const std::string key = s.onlineAgent("a");
    const site::NewSession chat = s.visitor("v");
    if (!write)
        s.db.setAgentTyping(key, chat.id, true);
    const QJsonObject first = replyData(s.visitorPoll(chat.token, ""));
    QCOMPARE(first.value(QStringLiteral("poll_wait_max_ms")).toInt(), 20000);
    QCOMPARE(first.value(QStringLiteral("typing")).toBool(), !write);

    const int held = s.visitorPoll(chat.token, svQuery(first, 20000));
    if (write) {
        QTRY_COMPARE(s.parked(), 1);
        QVERIFY(nothingYet(held));
        write(s, key, chat.id);
    }
    const QJsonObject woken = replyData(held);
    QVERIFY(!woken.isEmpty());
    QCOMPARE(woken.value(QStringLiteral("typing")).toBool(), typing);
    QCOMPARE(woken.value(QStringLiteral("messages")).toArray().size(), messages);
    if (write)
        QVERIFY(numberIn(woken, "sv") != numberIn(first, "sv"));
}

// The visitor's notice goes by itself: the agent's poll that showed it is held no longer than it
// lasts, and its answer has a new sv, so a client that keeps its state by sv drops the notice.
void TestSiteHold::agentPollEndsWithTheVisitorsTyping()
{
    HoldSetup setup;
    setup.typing = std::chrono::milliseconds(1500);
    HoldingSite s{setup};
    std::string key;
    site::NewSession chat;
    s.agentWithAChat(key, &chat);
    s.db.setVisitorTyping(chat.id, true);
    const QJsonObject typing = replyData(s.agentPoll(key, ""));
    QCOMPARE(firstVisitor(typing).value(QStringLiteral("typing")).toBool(), true);

    const int held = s.agentPoll(key, svQuery(typing, 20000));
    QTRY_COMPARE(s.parked(), 1);
    const QJsonObject lapsed = replyData(held);
    QVERIFY(!lapsed.isEmpty());
    QCOMPARE(firstVisitor(lapsed).value(QStringLiteral("typing")).toBool(), false);
    QVERIFY(numberIn(lapsed, "sv") != numberIn(typing, "sv"));
    // Nothing is left to show: the next poll holds again.
    s.agentPoll(key, svQuery(lapsed, 20000));
    QTRY_COMPARE(s.parked(), 1);
}

#else

class TestSiteHold : public QObject
{
    Q_OBJECT
private slots:
    void skipped() { QSKIP("the site is not built (CS_BUILD_SERVER=OFF)"); }
};

#endif

CS_TEST_MAIN(TestSiteHold)
#include "tst_sitehold.moc"
