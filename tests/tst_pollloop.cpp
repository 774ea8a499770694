#include "client/csclient.h"
#include "support/fakedesktop.h"
#include "support/fakesiteapi.h"
#include "support/testmain.h"
#include "workspace/pollloop.h"
#include "workspace/pollrhythm.h"

#include <QEventLoop>
#include <QScopedValueRollback>
#include <QSignalSpy>
#include <QTimer>

#include <memory>

namespace {

PollReply replyAt(qint64 cursor, int messages = 0)
{
    PollReply reply;
    reply.cursor = cursor;
    for (int i = 0; i < messages; ++i) {
        SiteMessage message;
        message.id = cursor - messages + 1 + i;
        message.sessionId = 1;
        message.sender = SiteSender::Visitor;
        reply.messages.append(message);
    }
    return reply;
}

// Scheduled calls not cancelled; the tests take out those they run.
int pendingCalls(const QList<FakeDesktop::Scheduled> &scheduled)
{
    return int(std::count_if(scheduled.cbegin(), scheduled.cend(),
                             [](const FakeDesktop::Scheduled &call) { return !call.cancelled(); }));
}

} // namespace

// The loop against the in-process site: what each poll asks for, the rhythm after good and bad
// answers, the hold while histories come in, and the wake-ups.
class TestPollLoop : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void rhythmAndCursor_data();
    void rhythmAndCursor();
    void backSoonAfterALongOutage_data();
    void backSoonAfterALongOutage();
    void fullPageIsFollowedAtOnce_data();
    void fullPageIsFollowedAtOnce();
    void onePollAtATime();
    void heldUntilTheHistoriesAreIn();
    void wake_data();
    void wake();
    void slowReplyIsReportedOnce();
    void answerAfterTheLoopIsGoneIsDropped();

private:
    // Waits for the answer of the poll on its way.
    bool answered();

    FakeDesktop *m_desktop = nullptr;
    FakeSiteApi *m_site = nullptr;
    std::unique_ptr<PollLoop> m_loop;
    std::unique_ptr<QSignalSpy> m_replied;
    std::unique_ptr<QSignalSpy> m_failed;
};

void TestPollLoop::init()
{
    m_desktop = new FakeDesktop;
    m_site = new FakeSiteApi;
    m_loop = std::make_unique<PollLoop>(m_site, m_desktop, [] { return QStringLiteral("k"); });
    m_replied = std::make_unique<QSignalSpy>(m_loop.get(), &PollLoop::replied);
    m_failed = std::make_unique<QSignalSpy>(m_loop.get(), &PollLoop::failed);
}

void TestPollLoop::cleanup()
{
    m_replied.reset();
    m_failed.reset();
    m_loop.reset();
    delete m_site;
    delete m_desktop;
}

bool TestPollLoop::answered()
{
    const int before = m_replied->count() + m_failed->count();
    // Woken by the answer itself: a polling wait would cost every one of thousands of polls 10 ms.
    QEventLoop waiting;
    connect(m_loop.get(), &PollLoop::replied, &waiting, &QEventLoop::quit);
    connect(m_loop.get(), &PollLoop::failed, &waiting, &QEventLoop::quit);
    QTimer::singleShot(5000, &waiting, &QEventLoop::quit);
    waiting.exec();
    return m_replied->count() + m_failed->count() > before;
}

void TestPollLoop::rhythmAndCursor_data()
{
    // Each answer: a cursor for a good one, -1 for a failure.
    QTest::addColumn<QList<qint64>>("answers");
    // The polls sent, one after the other, split by "|".
    QTest::addColumn<QString>("polls");
    QTest::addColumn<QList<int>>("delays");
    QTest::addColumn<QList<int>>("failures");
    QTest::newRow("good replies carry the cursor on")
        << QList<qint64>{5, 9, 9} << QStringLiteral("poll k 0|poll k 5|poll k 9") << QList<int>{2000, 2000, 2000}
        << QList<int>{};
    QTest::newRow("failures keep the cursor and slow down, a good reply ends that")
        << QList<qint64>{5, -1, -1, -1, -1, 7, -1}
        << QStringLiteral("poll k 0|poll k 5|poll k 5|poll k 5|poll k 5|poll k 5|poll k 7")
        << QList<int>{2000, 3000, 3000, 3000, 3000, 2000, 3000} << QList<int>{1, 2, 3, 4, 1};
    QTest::newRow("a 64-bit cursor goes back whole")
        << QList<qint64>{9007199254740993, 9007199254740995} << QStringLiteral("poll k 0|poll k 9007199254740993")
        << QList<int>{2000, 2000} << QList<int>{};
}

void TestPollLoop::rhythmAndCursor()
{
    QFETCH(QList<qint64>, answers);
    QFETCH(QList<int>, delays);
    QFETCH(QList<int>, failures);
    for (qint64 cursor : answers) {
        if (cursor < 0)
            m_site->failPolls(QStringLiteral("连接被拒绝"));
        else
            m_site->queuePoll(replyAt(cursor));
    }
    // One more, so that the queue never answers the last one again in place of the next.
    m_site->queuePoll(replyAt(0));

    QList<int> scheduledDelays;
    m_loop->start();
    for (int i = 0; i < answers.size(); ++i) {
        QVERIFY(answered());
        QVERIFY(!m_loop->inFlight());
        QCOMPARE(pendingCalls(m_desktop->scheduled), 1);
        scheduledDelays.append(m_desktop->scheduled.last().delayMs);
        if (i + 1 < answers.size())
            m_desktop->scheduled.takeLast().run();
    }
    QTEST(m_site->calls.join(QLatin1Char('|')), "polls");
    QCOMPARE(scheduledDelays, delays);
    QList<int> told;
    for (const QList<QVariant> &signal : qAsConst(*m_failed))
        told.append(signal.at(1).toInt());
    QCOMPARE(told, failures);
    QCOMPARE(m_replied->count() + m_failed->count(), answers.size());
}

void TestPollLoop::backSoonAfterALongOutage_data()
{
    QTest::addColumn<int>("outageMs");
    QTest::newRow("a few failed polls") << 10000;
    QTest::newRow("ten minutes") << 10 * 60 * 1000;
    QTest::newRow("two hours") << 2 * 60 * 60 * 1000;
}

// The site goes away, then answers again a moment after a failed poll (the worst moment): the
// first good poll follows within 3 s on the desktop's clock, whatever the outage's length.
void TestPollLoop::backSoonAfterALongOutage()
{
    QFETCH(int, outageMs);
    QDateTime now(QDate(2024, 5, 18), QTime(9, 0));
    m_desktop->setNow(now);
    m_site->queuePoll(replyAt(5));
    m_loop->start();
    QVERIFY(answered());
    const QDateTime down = now;
    QDateTime back;
    int mostFailures = 0;
    while (!back.isValid() || now < back) {
        QCOMPARE(pendingCalls(m_desktop->scheduled), 1);
        const FakeDesktop::Scheduled next = m_desktop->scheduled.takeLast();
        now = now.addMSecs(next.delayMs);
        m_desktop->setNow(now);
        m_site->clearPolls();
        if (back.isValid())
            m_site->queuePoll(replyAt(6));
        else
            m_site->failPolls(QStringLiteral("连接被拒绝"));
        next.run();
        QVERIFY(answered());
        mostFailures = qMax(mostFailures, m_loop->failures());
        if (!back.isValid() && down.msecsTo(now) >= outageMs)
            back = now.addMSecs(1);
    }
    QCOMPARE(m_loop->failures(), 0);
    QCOMPARE(m_loop->cursor(), qint64(6));
    QVERIFY2(back.msecsTo(now) < 3000,
             qPrintable(QStringLiteral("%1 ms after the site was back").arg(back.msecsTo(now))));
    // Long enough for the status line's "正在重新连接…".
    QVERIFY(mostFailures >= kReconnectingAfterFailures);
}

void TestPollLoop::fullPageIsFollowedAtOnce_data()
{
    // Each answer: the number of messages, -1 for a failure.
    QTest::addColumn<QList<int>>("pages");
    // Polls sent before any scheduled call ran.
    QTest::addColumn<int>("polls");
    QTest::addColumn<QString>("lastPoll");
    QTest::newRow("full pages one after the other, then a short one")
        << QList<int>{500, 500, 3} << 3 << QStringLiteral("poll k 1000");
    QTest::newRow("more than a page counts as full") << QList<int>{501, 0} << 2 << QStringLiteral("poll k 501");
    QTest::newRow("a page one short waits") << QList<int>{499, 500} << 1 << QStringLiteral("poll k 0");
    QTest::newRow("a failure waits") << QList<int>{-1, 500} << 1 << QStringLiteral("poll k 0");
}

void TestPollLoop::fullPageIsFollowedAtOnce()
{
    QFETCH(QList<int>, pages);
    QFETCH(int, polls);
    qint64 cursor = 0;
    for (int count : pages) {
        if (count < 0) {
            m_site->failPolls(QStringLiteral("连接被拒绝"));
            continue;
        }
        cursor += count;
        m_site->queuePoll(replyAt(cursor, count));
    }
    m_site->queuePoll(replyAt(cursor));
    m_loop->start();
    QTRY_COMPARE(m_replied->count() + m_failed->count(), polls);
    // The last answer waits for its time: one poll scheduled, none on its way.
    QVERIFY(!m_loop->inFlight());
    QCOMPARE(pendingCalls(m_desktop->scheduled), 1);
    QCOMPARE(m_desktop->scheduled.last().delayMs, pages.at(polls - 1) < 0 ? 3000 : 2000);
    QCOMPARE(m_site->calls.size(), polls);
    QTEST(m_site->calls.last(), "lastPoll");
}

void TestPollLoop::onePollAtATime()
{
    m_site->holdAnswers();
    m_loop->start();
    m_loop->start();
    QCOMPARE(m_site->calls.size(), 1);
    m_site->releaseAnswers();
    QVERIFY(answered());

    // A poll asked for by hand while the next one waits: the earlier schedule is void after it.
    m_loop->start();
    QVERIFY(answered());
    QCOMPARE(m_site->calls.size(), 2);
    QCOMPARE(pendingCalls(m_desktop->scheduled), 1);
}

void TestPollLoop::heldUntilTheHistoriesAreIn()
{
    m_loop->setHeld(true);
    m_loop->start();
    QVERIFY(m_site->calls.isEmpty());
    m_loop->setHeld(false);
    QCOMPARE(m_site->calls, QStringList{QStringLiteral("poll k 0")});
    QVERIFY(answered());

    // A hold that nobody asked to poll through ends without a poll.
    m_loop->setHeld(true);
    m_loop->setHeld(false);
    QCOMPARE(m_site->calls.size(), 1);
}

void TestPollLoop::wake_data()
{
    QTest::addColumn<bool>("networkBack");
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<bool>("polls");
    QTest::newRow("network back") << true << 0 << true;
    QTest::newRow("clock check, due in time") << false << 0 << false;
    QTest::newRow("clock check within the slack") << false << 5000 << false;
    QTest::newRow("clock check after a sleep") << false << 60000 << true;
}

void TestPollLoop::wake()
{
    QFETCH(bool, networkBack);
    QFETCH(int, lateMs);
    QFETCH(bool, polls);
    const QDateTime t0(QDate(2024, 5, 18), QTime(9, 0));
    m_desktop->setNow(t0);
    m_loop->start();
    QVERIFY(answered());
    QCOMPARE(m_desktop->scheduled.last().delayMs, 2000);
    m_desktop->setNow(t0.addMSecs(lateMs));
    m_loop->wake(networkBack);
    QCOMPARE(m_site->calls.size(), polls ? 2 : 1);
    // The poll that waited is void once the wake-up sent it.
    QCOMPARE(m_desktop->scheduled.last().cancelled(), polls);

    // While a poll is on its way a wake-up sends nothing more.
    m_site->holdAnswers();
    m_desktop->scheduled.takeLast().run();
    const int sent = m_site->calls.size();
    m_loop->wake(true);
    QCOMPARE(m_site->calls.size(), sent);
}

void TestPollLoop::slowReplyIsReportedOnce()
{
    QScopedValueRollback<int> slow(CsClientTuning::slowReplyMs, 20);
    QSignalSpy slowSpy(m_loop.get(), &PollLoop::slow);
    m_site->holdAnswers();
    m_loop->start();
    QVERIFY(slowSpy.wait());
    QVERIFY(m_loop->inFlight());
    m_site->releaseAnswers();
    QVERIFY(answered());
    // The next poll is answered at once: its notice never comes.
    m_desktop->scheduled.takeLast().run();
    QVERIFY(answered());
    QTest::qWait(0);
    QCOMPARE(slowSpy.count(), 1);
}

void TestPollLoop::answerAfterTheLoopIsGoneIsDropped()
{
    m_site->holdAnswers();
    m_loop->start();
    QSignalSpy destroyed(m_loop.get(), &QObject::destroyed);
    m_replied.reset();
    m_failed.reset();
    m_loop.reset();
    QCOMPARE(destroyed.count(), 1);
    m_site->releaseAnswers();
    QCoreApplication::processEvents();
    QVERIFY(m_desktop->scheduled.isEmpty());
}

CS_TEST_MAIN(TestPollLoop)
#include "tst_pollloop.moc"
