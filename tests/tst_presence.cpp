/*
 * Tests how the agent's work status and profile are kept, reported to the site and switched to
 * away after idle time. Presence reads and writes the profile through two callbacks that work on
 * m_agent, so a test sets up its case by changing m_agent and checks the result by reading it
 * back. Reports travel through the Workspace to the fake site, which lists them as text such as
 * "status k 2". Auto-away time passes only when checkAt sets the fake clock and runs a scheduled
 * call by hand.
 */
#include "support/fakedesktop.h"
#include "support/fakesiteapi.h"
#include "support/testmain.h"
#include "workspace/pollloop.h"
#include "workspace/presence.h"
#include "workspace/workspace.h"

#include <QKeyEvent>
#include <QSignalSpy>

#include <memory>

// The data tables have columns of this type, and addColumn and QFETCH accept only types declared
// as metatypes.
Q_DECLARE_METATYPE(std::optional<QString>)

// The agent's presence without a window: the status reports the in-process site receives, the
// profile the polls bring, and auto-away on the fake clock.
class TestPresence : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init and cleanup around each test function and, for tests with a table, around
    // each row, so a row starts with a new Presence and an empty call list.
    void init();
    void cleanup();

    // Qt Test pairs a slot with the one of the same name ending in _data, which fills its table;
    // renaming only one of them breaks the pair.
    void reportCarriesTheGreeting_data();
    void reportCarriesTheGreeting();
    void nothingToReport_data();
    void nothingToReport();
    void failedReportIsTold();
    void polledProfile_data();
    void polledProfile();
    void awayAfterIdleAndBack_data();
    void awayAfterIdleAndBack();
    void statusChosenWhileAwayStays();
    void goingWhileAwayKeepsTheStatusFromBefore();

private:
    // Runs the latest pending away check at `minutes` after the start.
    void checkAt(double minutes);

    // The zero point for checkAt: its minutes are added to this time, which init also sets on the
    // fake clock.
    const QDateTime m_start = QDateTime::fromSecsSinceEpoch(1714550400);
    // Declared before m_presence and therefore destroyed after it. Presence can still write here
    // while it is being destroyed, as the last test shows.
    AgentPresence m_agent;
    // Counts the writes of the profile, so that a test can tell a write of equal values from no
    // write.
    int m_keeps = 0;
    std::unique_ptr<FakeDesktop> m_desktop;
    FakeSiteApi *m_site = nullptr;
    std::unique_ptr<Workspace> m_ws;
    std::unique_ptr<Presence> m_presence;
};

void TestPresence::init()
{
    // The test object lives through all tests, so fields set by an earlier one must go. workStatus
    // is not set below: its default of 1 is what nothingToReport and the last test expect.
    m_agent = AgentPresence();
    m_agent.siteUrl = QStringLiteral("http://shop.example");
    m_agent.agentKey = QStringLiteral("k");
    m_agent.nickname = QStringLiteral("小美");
    m_agent.avatar = QStringLiteral("female/01.gif");
    m_agent.greeting = QStringLiteral("您好");
    m_keeps = 0;
    m_desktop = std::make_unique<FakeDesktop>();
    m_desktop->setNow(m_start);
    m_site = new FakeSiteApi;
    m_ws = std::make_unique<Workspace>(m_site, BindingPlace(), m_desktop.get(), [] { return QStringLiteral("k"); });
    // The first callback hands out the profile as it is at that moment, the second replaces it
    // whole. Changing m_agent directly therefore acts like an edit made behind Presence's back,
    // and is not counted in m_keeps.
    m_presence = std::make_unique<Presence>(
        m_desktop.get(), [this] { return m_agent; },
        [this](const AgentPresence &agent) {
            m_agent = agent;
            ++m_keeps;
        });
    m_presence->setWorkspace(m_ws.get());
}

void TestPresence::cleanup()
{
    // Presence goes first because it was given pointers to the other two. Where a test has already
    // destroyed it, this reset does nothing.
    m_presence.reset();
    m_ws.reset();
    m_desktop.reset();
}

// The clock is set before the check runs, because the check judges the idle time by it. Only one
// check runs per call, even if that check schedules the next.
void TestPresence::checkAt(double minutes)
{
    // Fractions are allowed: 9.5 minutes become 570000 ms.
    m_desktop->setNow(m_start.addMSecs(qint64(minutes * 60 * 1000)));
    // Goes from the newest entry back, passing over those cancelled or already run.
    for (int i = m_desktop->scheduled.size() - 1; i >= 0; --i) {
        // A copy, not a reference: running the entry can append the next check to this list, which
        // may move its elements in memory.
        const FakeDesktop::Scheduled entry = m_desktop->scheduled.at(i);
        if (!entry.cancelled()) {
            entry.run();
            // Ran: no longer pending.
            *entry.cancelFlag = true;
            return;
        }
    }
    // QFAIL only leaves this helper. The calling test is marked as failed but runs on to its next
    // check.
    QFAIL("no away check pending");
}

void TestPresence::reportCarriesTheGreeting_data()
{
    QTest::addColumn<bool>("siteReportsGreeting");
    QTest::addColumn<QString>("greeting");
    // No value means that the report carries no greeting at all; an empty string is a greeting
    // that is sent, and empties the one on the site.
    QTest::addColumn<std::optional<QString>>("sent");
    QTest::newRow("the agent's own greeting")
        << false << QStringLiteral("您好") << std::optional<QString>(QStringLiteral("您好"));
    QTest::newRow("an empty one clears the site's") << false << QString() << std::optional<QString>(QString());
    QTest::newRow("the site reports one: left to it") << true << QStringLiteral("您好") << std::optional<QString>();
}

void TestPresence::reportCarriesTheGreeting()
{
    QFETCH(bool, siteReportsGreeting);
    QFETCH(QString, greeting);
    QFETCH(std::optional<QString>, sent);
    m_agent.siteReportsGreeting = siteReportsGreeting;
    m_agent.greeting = greeting;
    QSignalSpy changed(m_presence.get(), &Presence::workStatusChanged);
    QSignalSpy reported(m_presence.get(), &Presence::reported);
    bool answered = false;
    // The fake site answers only once the event loop runs, so the checks before the wait see the
    // state between sending and answer.
    m_presence->report(2, [&answered] { answered = true; });
    // Kept and shown before the site answers.
    QCOMPARE(m_agent.workStatus, 2);
    QCOMPARE(changed.count(), 1);
    QVERIFY(!answered);
    QCOMPARE(m_site->calls, QStringList{QStringLiteral("status k 2")});
    QCOMPARE(m_site->statusGreetings, QList<std::optional<QString>>{sent});
    QVERIFY(reported.wait());
    QCOMPARE(reported.first().at(0).toBool(), true);
    QVERIFY(answered);
}

void TestPresence::nothingToReport_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("status");
    // The work status afterwards. Without a key the chosen 2 is still kept, only not sent; 0 and 4
    // are refused and leave the default 1.
    QTest::addColumn<int>("kept");
    QTest::newRow("not bound") << QString() << 2 << 2;
    QTest::newRow("no status 0") << QStringLiteral("k") << 0 << 1;
    QTest::newRow("no status 4") << QStringLiteral("k") << 4 << 1;
}

void TestPresence::nothingToReport()
{
    QFETCH(QString, key);
    QFETCH(int, status);
    QFETCH(int, kept);
    m_agent.agentKey = key;
    bool answered = false;
    m_presence->report(status, [&answered] { answered = true; });
    // At once: whoever waits for the answer (the first poll) goes on.
    QVERIFY(answered);
    QCOMPARE(m_agent.workStatus, kept);
    QVERIFY(m_site->calls.isEmpty());
}

// A failure must run the callback just as a success does, or whoever waits for the report would be
// stuck. The site's error text arrives unchanged as the signal's second argument.
void TestPresence::failedReportIsTold()
{
    m_site->failStatus(QStringLiteral("连接被拒绝"));
    QSignalSpy reported(m_presence.get(), &Presence::reported);
    bool answered = false;
    m_presence->report(3, [&answered] { answered = true; });
    QVERIFY(reported.wait());
    QCOMPARE(reported.first().at(0).toBool(), false);
    QCOMPARE(reported.first().at(1).toString(), QStringLiteral("连接被拒绝"));
    QVERIFY(answered);
}

void TestPresence::polledProfile_data()
{
    QTest::addColumn<bool>("changedWhileOut");
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("avatar");
    // No value means that the site sent no greeting, which leaves both the agent's own and the
    // flag alone.
    QTest::addColumn<std::optional<QString>>("greeting");
    // What is kept afterwards: nickname|avatar|greeting|site reports the greeting.
    QTest::addColumn<QString>("kept");
    QTest::addColumn<bool>("avatarShown");
    QTest::addColumn<bool>("written");
    QTest::newRow("new nickname and avatar")
        << false << QStringLiteral("小丽") << QStringLiteral("female/02.gif") << std::optional<QString>()
        << QStringLiteral("小丽|female/02.gif|您好|0") << true << true;
    QTest::newRow("empty ones change nothing") << false << QString() << QString() << std::optional<QString>()
                                               << QStringLiteral("小美|female/01.gif|您好|0") << false << false;
    QTest::newRow("the site's greeting is taken")
        << false << QString() << QString() << std::optional<QString>(QStringLiteral("欢迎光临"))
        << QStringLiteral("小美|female/01.gif|欢迎光临|1") << false << true;
    QTest::newRow("an empty greeting is one too")
        << false << QString() << QString() << std::optional<QString>(QString())
        << QStringLiteral("小美|female/01.gif||1") << false << true;
    // Only the avatar was edited meanwhile, yet the nickname and greeting of that answer are
    // dropped too: the answer is taken whole or not at all.
    QTest::newRow("changed while the poll was out") << true << QStringLiteral("小丽") << QStringLiteral("female/02.gif")
                                                    << std::optional<QString>(QStringLiteral("欢迎光临"))
                                                    << QStringLiteral("小美|female/03.gif|您好|0") << false << false;
}

void TestPresence::polledProfile()
{
    QFETCH(bool, changedWhileOut);
    QFETCH(QString, nickname);
    QFETCH(QString, avatar);
    QFETCH(std::optional<QString>, greeting);
    QFETCH(QString, kept);
    QFETCH(bool, avatarShown);
    QFETCH(bool, written);
    QSignalSpy shown(m_presence.get(), &Presence::avatarChanged);
    // The profile as the poll goes out is what its answer is measured against.
    m_ws->poller()->start();
    if (changedWhileOut)
        m_agent.avatar = QStringLiteral("female/03.gif");
    // Called by hand with the row's values. The event loop does not run in this test, so the
    // started poll's own answer cannot get in between.
    m_presence->takePolledProfile(nickname, avatar, greeting);
    const QString now = QStringList{m_agent.nickname, m_agent.avatar, m_agent.greeting,
                                    m_agent.siteReportsGreeting ? QStringLiteral("1") : QStringLiteral("0")}
                            .join(QLatin1Char('|'));
    QCOMPARE(now, kept);
    QCOMPARE(shown.count(), avatarShown ? 1 : 0);
    // Nothing changed, nothing written.
    QCOMPARE(m_keeps, written ? 1 : 0);
}

void TestPresence::awayAfterIdleAndBack_data()
{
    QTest::addColumn<bool>("inputHere");
    QTest::newRow("input in the program") << true;
    QTest::newRow("input elsewhere in the session") << false;
}

void TestPresence::awayAfterIdleAndBack()
{
    QFETCH(bool, inputHere);
    m_agent.autoAway = true;
    // Not the default 1, so that coming back proves the earlier status was remembered.
    m_agent.workStatus = 2;
    QSignalSpy away(m_presence.get(), &Presence::wentAway);
    QSignalSpy back(m_presence.get(), &Presence::cameBack);
    m_presence->applyAutoAway();
    QCOMPARE(m_desktop->scheduled.last().delayMs, 10 * 60 * 1000);

    // Half a minute short of the limit nothing is reported, but a further check must be scheduled,
    // or the next checkAt would find none.
    checkAt(9.5);
    QVERIFY(m_site->calls.isEmpty());
    // The session's idle source tells as well; while away it is asked again.
    m_desktop->setSessionIdleMs(10 * 60 * 1000);
    checkAt(10);
    QCOMPARE(m_site->calls, QStringList{QStringLiteral("status k 3")});
    QCOMPARE(m_agent.workStatus, 3);
    QCOMPARE(away.count(), 1);
    QCOMPARE(away.first().at(0).toInt(), 10);

    if (inputHere) {
        // Application-wide event filters see an event before its target does, so a bare QObject
        // serves and no window is needed.
        QObject target;
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier);
        QCoreApplication::sendEvent(&target, &key);
    } else {
        // Someone typed in another program a minute ago.
        m_desktop->setSessionIdleMs(60 * 1000);
        // Idle for 60 s at minute 12 puts the last input at minute 11, after the switch to away at
        // minute 10.
        checkAt(12);
    }
    QCOMPARE(m_site->calls, (QStringList{QStringLiteral("status k 3"), QStringLiteral("status k 2")}));
    QCOMPARE(m_agent.workStatus, 2);
    QCOMPARE(back.count(), 1);
    QCOMPARE(back.first().at(0).toInt(), 2);
}

void TestPresence::statusChosenWhileAwayStays()
{
    m_agent.autoAway = true;
    m_presence->applyAutoAway();
    checkAt(10);
    // Choosing a status ends the automatic away. Had the old status still been remembered, the key
    // press below would send a third report, "status k 1".
    m_presence->choose(2);
    QObject target;
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier);
    QCoreApplication::sendEvent(&target, &key);
    QCOMPARE(m_site->calls, (QStringList{QStringLiteral("status k 3"), QStringLiteral("status k 2")}));
    QCOMPARE(m_agent.workStatus, 2);
    // A status chosen as "离开" is never left by itself.
    m_presence->choose(3);
    checkAt(30);
    // The three are the automatic 3, the chosen 2 and the chosen 3; the check at minute 30 added
    // none.
    QCOMPARE(m_site->calls.size(), 3);
}

void TestPresence::goingWhileAwayKeepsTheStatusFromBefore()
{
    m_agent.autoAway = true;
    m_presence->applyAutoAway();
    checkAt(10);
    QCOMPARE(m_agent.workStatus, 3);
    // Destroying Presence while away writes the remembered status back through the callback: 3
    // becomes 1 again.
    m_presence.reset();
    QCOMPARE(m_agent.workStatus, 1);
    // Not reported: the site learns it at the next start.
    QCOMPARE(m_site->calls.size(), 1);
}

CS_TEST_MAIN(TestPresence)
#include "tst_presence.moc"
