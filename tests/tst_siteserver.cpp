// The site's connection layer in-process: caps, deadlines, kept-alive connections, parked
// requests, and the per-address rate limiter.
#include "support/loopback.h"
#include "support/testmain.h"

#include <QtTest>

#ifdef CS_HAVE_SITE
#include "ratelimit.h"
#include "siteserver.h"

#include <memory>
#include <thread>
#include <vector>

namespace {

// A SiteServer with a few routes of its own, serving on a free loopback port on a thread of its
// own until the test ends.
class RunningServer
{
public:
    // Routes are added and the port is bound before the thread starts, so `port` is known to the
    // test as soon as the constructor returns.
    explicit RunningServer(site::ConnectionLimits limits, int handlerThreads = 2)
        : server(limits)
    {
        server.Get("/hello",
                   [](const httplib::Request &, httplib::Response &res) { res.set_content("hello", "text/plain"); });
        // This handler runs twice for a parked request. The first time parkRequest() returns true
        // and it leaves without an answer; once an event or the time-out resumes the request,
        // parkRequest() returns false and resumedBy() gives the reason, which becomes the body.
        server.Get("/wait", [](const httplib::Request &req, httplib::Response &res) {
            // Without "ms" the wait is a minute, long enough for a test to answer it by notify()
            // instead.
            const int ms = req.has_param("ms") ? std::stoi(req.get_param_value("ms")) : 60000;
            if (site::SiteServer::parkRequest(req.get_param_value("key"), std::chrono::milliseconds(ms)))
                return;
            const auto why = site::SiteServer::resumedBy();
            res.set_content(why == site::SiteServer::Resumed::ByEvent     ? "event"
                            : why == site::SiteServer::Resumed::ByTimeout ? "timeout"
                                                                          : "not parked",
                            "text/plain");
        });
        // Port 0 lets the system pick a free port, and the call returns the one it picked.
        port = server.bindAndListen("127.0.0.1", 0);
        thread = std::thread([this, handlerThreads] { server.run(handlerThreads); });
    }
    // stop() has to come first, or join() would wait for a run() that does not end. Without the
    // join, destroying a running std::thread would terminate the program.
    ~RunningServer()
    {
        server.stop();
        thread.join();
    }

    site::SiteServer server;
    int port = -1;
    std::thread thread;
};

// Owns the client sockets of a test and closes them at the end of its scope. The tests declare it
// after RunningServer, so the sockets close before the server stops.
struct Connections
{
    ~Connections()
    {
        for (int fd : fds)
            ::close(fd);
    }
    // A failed connect is not stored; its negative value goes back for the caller to check.
    int open(const char *from, int port)
    {
        const int fd = connectFrom(from, port);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    std::vector<int> fds;
};

// Everything after the first blank line, past its four characters, so "...\r\n\r\nhello" gives
// "hello". A reply with no blank line gives an empty string.
std::string bodyOf(const std::string &reply)
{
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

} // namespace

class TestSiteServer : public QObject
{
    Q_OBJECT

private slots:
    void connectionCaps_data();
    void connectionCaps();
    void headDeadlineClosesATrickle();
    void keptAliveConnectionServesAgainThenIdlesOut();
    void parkedRequestsHoldNoThread();
    void parkedRequestTimesOutAlone();
    void serveBufferCannotPark();
    void rateLimiter_data();
    void rateLimiter();
};

void TestSiteServer::connectionCaps_data()
{
    QTest::addColumn<int>("perAddress");
    QTest::addColumn<int>("total");
    QTest::addColumn<QStringList>("from");
    QTest::addColumn<QString>("extraFrom");
    QTest::addColumn<bool>("refused");

    // All the client addresses are loopback ones, so one machine can play several clients.
    const QStringList two = {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.2")};
    QTest::newRow("one address at its cap") << 2 << 100 << two << QStringLiteral("127.0.0.2") << true;
    QTest::newRow("another address still gets in") << 2 << 100 << two << QStringLiteral("127.0.0.3") << false;
    // Three held connections fill the total of 3, though each address has used only 1 of its 10.
    QTest::newRow("the site at its cap, whatever the address")
        << 10 << 3 << QStringList{QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3"), QStringLiteral("127.0.0.4")}
        << QStringLiteral("127.0.0.5") << true;
}

// Connections that send nothing hold their slot; one more is answered 503 with the envelope and
// closed at once, while the ones holding slots stay open.
void TestSiteServer::connectionCaps()
{
    QFETCH(int, perAddress);
    QFETCH(int, total);
    QFETCH(QStringList, from);
    QFETCH(QString, extraFrom);
    QFETCH(bool, refused);
    site::ConnectionLimits limits;
    limits.perAddress = perAddress;
    limits.total = total;
    RunningServer running(limits);
    QVERIFY(running.port > 0);
    Connections held;
    for (const QString &address : from)
        QVERIFY(held.open(address.toLatin1().constData(), running.port) >= 0);
    // connect() can succeed before the server has accepted the connection, so the test waits until
    // all the held ones are counted. Otherwise the extra one might not meet a full cap.
    QTRY_COMPARE(running.server.openConnections(), from.size());

    const int extra = held.open(extraFrom.toLatin1().constData(), running.port);
    // Even a refused client gets connected; the refusal comes afterwards, as a reply.
    QVERIFY(extra >= 0);
    if (refused) {
        bool closed = false;
        // Nothing is sent first: the 503 has to come unasked.
        const std::string reply = readUntilClosed(extra, 5000, &closed);
        // rfind() with position 0 can match only at the start, so this tests for a prefix.
        QVERIFY2(reply.rfind("HTTP/1.1 503 ", 0) == 0, reply.c_str());
        QVERIFY(closed);
        QVERIFY(bodyOf(reply).find("\"code\":5001") != std::string::npos);
    } else {
        sendText(extra, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string reply = readUntilClosed(extra);
        QVERIFY2(reply.rfind("HTTP/1.1 200 ", 0) == 0, reply.c_str());
        QCOMPARE(bodyOf(reply), std::string("hello"));
    }
    // The served one gives its slot back once it is closed; the held ones keep theirs.
    QTRY_COMPARE(running.server.openConnections(), from.size());
}

// However steadily the lines come, the head has its deadline; the slot is given back.
void TestSiteServer::headDeadlineClosesATrickle()
{
    site::ConnectionLimits limits;
    limits.requestDeadline = std::chrono::milliseconds(300);
    RunningServer running(limits);
    Connections held;
    const int fd = held.open("127.0.0.1", running.port);
    QVERIFY(fd >= 0);
    // Only the request line, with no blank line after it, so the head never ends.
    sendText(fd, "GET /hello HTTP/1.1\r\n");
    bool closed = false;
    // Each quiet 100 ms sends one more header line, so a timer that started anew with each line
    // would not run out; the 300 ms for the whole head must. A hundred passes, some ten seconds,
    // bound the test.
    for (int i = 0; i < 100 && !closed; ++i) {
        pollfd one{fd, POLLIN, 0};
        // poll() also reports a closed socket as readable. Reading nothing from it then means the
        // end of the connection.
        if (::poll(&one, 1, 100) > 0)
            closed = readUntilClosed(fd, 100).empty();
        else
            sendText(fd, "X-Slow: 1\r\n");
    }
    QVERIFY(closed);
    QTRY_COMPARE(running.server.openConnections(), 0);
}

void TestSiteServer::keptAliveConnectionServesAgainThenIdlesOut()
{
    site::ConnectionLimits limits;
    // Three requests stay below the limit of five, so the closing at the end is owed to the idle
    // time and not to the count.
    limits.keepAliveRequests = 5;
    limits.keepAliveIdle = std::chrono::milliseconds(2000);
    RunningServer running(limits);
    running.server.set_keep_alive_max_count(5);
    Connections held;
    const int fd = held.open("127.0.0.1", running.port);
    QVERIFY(fd >= 0);
    // Two requests in one write, then a third on the same connection after the replies.
    sendText(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string replies;
    // Counts the status lines in all the text read so far. The search goes on from one past the
    // last match, so each reply counts once.
    auto answered = [&replies] {
        int n = 0;
        for (auto at = replies.find("HTTP/1.1 200 "); at != std::string::npos;
             at = replies.find("HTTP/1.1 200 ", at + 1))
            ++n;
        return n;
    };
    // Reads in slices of 100 ms and stops at the second reply, so that the third request goes out
    // well within the 2000 ms of idle time.
    for (int i = 0; i < 50 && answered() < 2; ++i)
        replies += readUntilClosed(fd, 100);
    QCOMPARE(answered(), 2);
    sendText(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    // Waits up to 5000 ms, longer than the idle time, so this one read takes in both the third
    // reply and the close.
    replies += readUntilClosed(fd, 5000, &closed);
    QCOMPARE(answered(), 3);
    // Then nothing comes, and the site lets the connection go.
    QVERIFY(closed);
    QTRY_COMPARE(running.server.openConnections(), 0);
}

// Twenty requests wait on two handler threads; one notify answers the ones under its key only.
void TestSiteServer::parkedRequestsHoldNoThread()
{
    site::ConnectionLimits limits;
    // All 21 connections come from one address, so its cap has to be above that.
    limits.perAddress = 100;
    RunningServer running(limits, 2);
    Connections held;
    std::vector<int> agent;
    for (int i = 0; i < 20; ++i) {
        const int fd = held.open("127.0.0.1", running.port);
        QVERIFY(fd >= 0);
        sendText(fd, "GET /wait?key=agent:1 HTTP/1.1\r\nHost: x\r\n\r\n");
        agent.push_back(fd);
    }
    const int other = held.open("127.0.0.1", running.port);
    QVERIFY(other >= 0);
    sendText(other, "GET /wait?key=session:7 HTTP/1.1\r\nHost: x\r\n\r\n");
    // With two handler threads, requests that held their thread while waiting could never reach 21
    // parked at once.
    QTRY_COMPARE(running.server.parking().parked(), 21);

    // notify() returns how many requests it woke: the twenty under this key, not the one under
    // "session:7".
    QCOMPARE(running.server.parking().notify("agent:1"), 20);
    for (int fd : agent) {
        const std::string reply = readUntilClosed(fd);
        QVERIFY2(reply.rfind("HTTP/1.1 200 ", 0) == 0, reply.c_str());
        QCOMPARE(bodyOf(reply), std::string("event"));
    }
    QCOMPARE(running.server.parking().parked(), 1);
    pollfd one{other, POLLIN, 0};
    // A poll with no waiting time asks what is there right now; 0 means the other request has had
    // no answer yet.
    QCOMPARE(::poll(&one, 1, 0), 0);
    QCOMPARE(running.server.parking().notify("session:7"), 1);
    QCOMPARE(bodyOf(readUntilClosed(other)), std::string("event"));
}

void TestSiteServer::parkedRequestTimesOutAlone()
{
    RunningServer running(site::ConnectionLimits{});
    Connections held;
    const int fd = held.open("127.0.0.1", running.port);
    QVERIFY(fd >= 0);
    sendText(fd, "GET /wait?key=agent:2&ms=50 HTTP/1.1\r\nHost: x\r\n\r\n");
    // No notify() is sent here, so the answer can come only from the 50 ms running out.
    QCOMPARE(bodyOf(readUntilClosed(fd)), std::string("timeout"));
    QCOMPARE(running.server.parking().parked(), 0);
    // A notify after the time-out finds nothing to wake.
    QCOMPARE(running.server.parking().notify("agent:2"), 0);
}

void TestSiteServer::serveBufferCannotPark()
{
    RunningServer running(site::ConnectionLimits{});
    // The request is handed over as text and the reply comes back as the return value.
    // parkRequest() returns false here, so the handler answers in its first run with "not parked".
    const std::string reply = running.server.serveBuffer("GET /wait?key=agent:3 HTTP/1.1\r\nHost: x\r\n\r\n");
    QCOMPARE(bodyOf(reply), std::string("not parked"));
    QCOMPARE(running.server.parking().parked(), 0);
}

void TestSiteServer::rateLimiter_data()
{
    QTest::addColumn<int>("burst");
    QTest::addColumn<int>("windowMs");
    // Each step: milliseconds after the start, address, expected answer.
    QTest::addColumn<QList<int>>("at");
    // `at`, `address` and `allowed` run in parallel, one entry per step, and must have the same
    // length.
    QTest::addColumn<QStringList>("address");
    QTest::addColumn<QList<bool>>("allowed");

    QTest::newRow("a burst, then refused")
        << 3 << 60000 << QList<int>{0, 0, 0, 0}
        << QStringList{QStringLiteral("a"), QStringLiteral("a"), QStringLiteral("a"), QStringLiteral("a")}
        << QList<bool>{true, true, true, false};
    QTest::newRow("addresses have their own buckets")
        << 1 << 60000 << QList<int>{0, 0, 0}
        << QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a")} << QList<bool>{true, true, false};
    // Five tokens in 60000 ms make one every 12000 ms. Five calls at 0 empty the bucket and the
    // sixth is refused; at 11000 the token is not whole yet, at 12000 it is and gets spent, and at
    // 12100 hardly any of the next is there.
    QTest::newRow("a token comes back after its share of the window")
        << 5 << 60000 << QList<int>{0, 0, 0, 0, 0, 0, 11000, 12000, 12100}
        << QStringList(QVector<QString>(9, QStringLiteral("a")).toList())
        << QList<bool>{true, true, true, true, true, false, false, true, false};
    // At one token per 500 ms, 100000 ms would bring 200, but the bucket holds 2: two calls pass
    // and the third is refused.
    QTest::newRow("a quiet spell refills no more than the burst")
        << 2 << 1000 << QList<int>{0, 0, 100000, 100000, 100000}
        << QStringList(QVector<QString>(5, QStringLiteral("a")).toList()) << QList<bool>{true, true, true, true, false};
}

void TestSiteServer::rateLimiter()
{
    QFETCH(int, burst);
    QFETCH(int, windowMs);
    QFETCH(QList<int>, at);
    QFETCH(QStringList, address);
    QFETCH(QList<bool>, allowed);
    site::RateLimiter limiter(burst, std::chrono::milliseconds(windowMs));
    // take() is given the time as an argument, so the steps move ahead from one start point
    // without any sleeping.
    const auto start = site::RateLimiter::Clock::now();
    for (int i = 0; i < at.size(); ++i)
        QVERIFY2(limiter.take(address.at(i).toStdString(), start + std::chrono::milliseconds(at.at(i))) ==
                     allowed.at(i),
                 qPrintable(QStringLiteral("step %1").arg(i)));
}

#else

// Bears the same name as the real class, so the main macro and the moc include below serve both
// builds. The single test reports a skip instead of passing silently.
class TestSiteServer : public QObject
{
    Q_OBJECT
private slots:
    void skipped() { QSKIP("the site is not built (CS_BUILD_SERVER=OFF)"); }
};

#endif

CS_TEST_MAIN(TestSiteServer)
#include "tst_siteserver.moc"
