/*
 * Drives the alert center against a fake desktop whose clock the tests set and whose scheduled
 * calls they run by hand. A test gives the center a first cursor, merges a visitor message into
 * the conversations and passes the resulting alerts on. The center then plays sounds, flashes and
 * notifies through the desktop, and tells the tray and the badge by signals that spies record. The
 * workspace has to be set before the cursor, and a message merged before its alert if the
 * notification is to quote it.
 */
#include "support/fakedesktop.h"
#include "support/fakesiteapi.h"
#include "support/messagelists.h"
#include "support/testmain.h"
#include "workspace/alertcenter.h"
#include "workspace/conversations.h"
#include "workspace/workspace.h"

#include <QSignalSpy>
#include <QTimer>

#include <memory>

namespace {

// Two fields are enough here: the tests look a session up by its id and expect visitorName as the
// notification's title.
SiteSession session(int id, const QString &name)
{
    SiteSession s;
    s.id = id;
    s.visitorName = name;
    return s;
}

// Takes the first argument of each recorded signal in order of emission, so a whole blink sequence
// can be compared at once. A signal that repeats the previous value still adds an entry.
QList<bool> shownValues(const QSignalSpy &spy)
{
    QList<bool> values;
    for (const QList<QVariant> &args : spy)
        values.append(args.at(0).toBool());
    return values;
}

} // namespace

// The alerts of new visitor messages without a window: what reaches the desktop (sound,
// notification, taskbar), what the tray and the badge are told, and the repeats while visitors wait.
class TestAlertCenter : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init and cleanup around each test function and each row of its _data function,
    // so no cursor, blink count or notification carries over to the next row.
    void init();
    void cleanup();

    void byWhereTheAgentLooks_data();
    void byWhereTheAgentLooks();
    void onlyNewerMessagesAlert_data();
    void onlyNewerMessagesAlert();
    void aNewBindingStartsOver();
    void notificationsAreSpacedOnTheClock();
    void trayAndBadgeBlinkAndRestart();
    void repeatsUntilTheVisitorIsAnswered_data();
    void repeatsUntilTheVisitorIsAnswered();
    void clickOnANotificationNamesItsSession();
    void clickReachesTheCenterThatNotified();
    void namesShowWithoutReorderingMarks();
    void stopEndsEverySignal();

private:
    // An unbound workspace (it writes nothing) with sessions 7 and 8; the first cursor at 10.
    std::unique_ptr<Workspace> openWorkspace();
    // A visitor message in the conversations, then its alert.
    void arrive(int sid, qint64 id, const QString &text, int inView = 0);
    // Finds the timer by object name among the center's children, so the two timer names are part
    // of what these tests rely on.
    QTimer *timer(const char *name) const { return m_alerts->findChild<QTimer *>(QLatin1String(name)); }
    // Runs the timer's steps by hand.
    void step(const char *name, int times)
    {
        // Emitting timeout by hand runs the connected step at once, even on a stopped timer and
        // without an event loop, so no test has to wait for the real interval.
        for (int i = 0; i < times; ++i)
            QMetaObject::invokeMethod(timer(name), "timeout");
    }

    std::unique_ptr<FakeDesktop> m_desktop;
    AlertSettings m_settings;
    std::unique_ptr<Workspace> m_ws;
    std::unique_ptr<AlertCenter> m_alerts;
    std::unique_ptr<QSignalSpy> m_tray;
    std::unique_ptr<QSignalSpy> m_badge;
};

void TestAlertCenter::init()
{
    m_desktop = std::make_unique<FakeDesktop>();
    // A fixed starting time lets the notification spacing be tested to the millisecond with
    // setNow.
    m_desktop->setNow(QDateTime(QDate(2024, 5, 1), QTime(9, 0)));
    m_settings = AlertSettings{QStringLiteral("ding.wav"), false, 30};
    // The callback reads m_settings whenever the center asks, so a test can change sound or repeat
    // after this point and still be heard.
    m_alerts = std::make_unique<AlertCenter>(
        m_desktop.get(), [this] { return m_settings; }, nullptr);
    m_ws = openWorkspace();
    m_alerts->setWorkspace(m_ws.get());
    // The spies attach after the workspace is set, so they count only what the test itself causes.
    m_tray = std::make_unique<QSignalSpy>(m_alerts.get(), &AlertCenter::trayAlertShown);
    m_badge = std::make_unique<QSignalSpy>(m_alerts.get(), &AlertCenter::badgeShown);
}

void TestAlertCenter::cleanup()
{
    // Goes from user to used: the spies watch the center, and the center works with raw pointers
    // to the workspace and the desktop, so it has to go before both.
    m_tray.reset();
    m_badge.reset();
    m_alerts.reset();
    m_ws.reset();
    m_desktop.reset();
}

// The sessions get their names here, but the center gets no cursor; the tests hand it over
// themselves with takeCursor.
std::unique_ptr<Workspace> TestAlertCenter::openWorkspace()
{
    auto ws = std::make_unique<Workspace>(new FakeSiteApi, BindingPlace(), m_desktop.get(), [] { return QString(); });
    ws->conversations()->takeSiteSessions({session(7, QStringLiteral("小王")), session(8, QStringLiteral("老李"))});
    return ws;
}

void TestAlertCenter::arrive(int sid, qint64 id, const QString &text, int inView)
{
    // Merging comes first because the center is given only ids and has to find the sender's name
    // and the text in the conversations. The merge decides which messages are alerts at all, and
    // the fake clock supplies the time of receipt.
    const SiteMerge merge = m_ws->conversations()->mergePolled({siteMessage(sid, id, SiteSender::Visitor, text)},
                                                               m_desktop->now().toMSecsSinceEpoch());
    for (const SiteMerge::Alert &alert : merge.alerts)
        m_alerts->alertIfNewer(alert.sessionId, alert.messageId, inView);
}

// inView is the session the agent has in front, 0 for none. Only a match with the message's own
// session, 7, holds back the full alert; a missing sound silences the sound alone.
void TestAlertCenter::byWhereTheAgentLooks_data()
{
    QTest::addColumn<int>("inView");
    QTest::addColumn<QString>("sound");
    QTest::addColumn<int>("sounds");
    QTest::addColumn<bool>("fullAlert");
    QTest::newRow("window not in front") << 0 << QStringLiteral("ding.wav") << 1 << true;
    QTest::newRow("that session in front") << 7 << QStringLiteral("ding.wav") << 1 << false;
    QTest::newRow("another session in front") << 8 << QStringLiteral("ding.wav") << 1 << true;
    QTest::newRow("silent: sound none") << 0 << QStringLiteral("none") << 0 << true;
    QTest::newRow("silent: no sound") << 0 << QString() << 0 << true;
}

void TestAlertCenter::byWhereTheAgentLooks()
{
    QFETCH(int, inView);
    QFETCH(QString, sound);
    QFETCH(int, sounds);
    QFETCH(bool, fullAlert);
    m_settings.sound = sound;
    m_alerts->takeCursor(10);
    // Message 11 is just above the cursor 10. The leading spaces and the second line are there to
    // show that the notification quotes the trimmed first line only.
    arrive(7, 11, QStringLiteral("  你好\n第二行"), inView);

    QCOMPARE(m_desktop->sounds.size(), sounds);
    // The badge blinks whatever the agent looks at.
    QVERIFY(timer("badgeBlinkTimer")->isActive());
    // The badge is told true as soon as the alert comes, before its timer has made a step.
    QCOMPARE(shownValues(*m_badge), QList<bool>{true});
    QCOMPARE(timer("trayBlinkTimer")->isActive(), fullAlert);
    QCOMPARE(m_desktop->flashes, fullAlert ? QList<bool>{true} : QList<bool>{});
    QCOMPARE(m_desktop->notifications.size(), fullAlert ? 1 : 0);
    if (fullAlert) {
        const FakeDesktop::Notification &shown = m_desktop->notifications.first();
        QCOMPARE(shown.title, QStringLiteral("小王"));
        QCOMPARE(shown.text, QStringLiteral("你好"));
        QCOMPARE(shown.sessionId, 7);
        QCOMPARE(shown.icon, QSystemTrayIcon::Information);
    }
}

// An id alerts only if it is above everything seen so far. With the cursor at 10, the ids 12 and
// 11 give one alert, since 12 raises the mark past 11. A laterCursor of 0 means that no second
// cursor is handed over.
void TestAlertCenter::onlyNewerMessagesAlert_data()
{
    QTest::addColumn<qint64>("laterCursor");
    QTest::addColumn<QList<qint64>>("ids");
    QTest::addColumn<int>("alerts");
    QTest::newRow("at the first cursor") << qint64(0) << QList<qint64>{10} << 0;
    QTest::newRow("below the first cursor") << qint64(0) << QList<qint64>{3} << 0;
    QTest::newRow("no id") << qint64(0) << QList<qint64>{0} << 0;
    QTest::newRow("each newer one") << qint64(0) << QList<qint64>{11, 12} << 2;
    QTest::newRow("the same one again") << qint64(0) << QList<qint64>{11, 11} << 1;
    QTest::newRow("an older one after a newer") << qint64(0) << QList<qint64>{12, 11} << 1;
    QTest::newRow("only the first reply's cursor counts") << qint64(50) << QList<qint64>{20} << 1;
    // The first id is 2^53 + 1. Cut to 32 bits it would be 1, below the cursor 10, and the
    // expected alert would not come.
    QTest::newRow("64-bit ids") << qint64(0) << QList<qint64>{9007199254740993, 9007199254740992} << 1;
}

void TestAlertCenter::onlyNewerMessagesAlert()
{
    QFETCH(qint64, laterCursor);
    QFETCH(QList<qint64>, ids);
    QFETCH(int, alerts);
    m_alerts->takeCursor(10);
    // The second cursor must be ignored: if 50 were taken, message 20 would stay silent.
    if (laterCursor != 0)
        m_alerts->takeCursor(laterCursor);
    // Calls the center directly, without a merge, so the filtering seen here is the center's own
    // and not that of the conversations.
    for (qint64 id : ids)
        m_alerts->alertIfNewer(7, id, 0);
    QCOMPARE(m_desktop->sounds.size(), alerts);
    QCOMPARE(m_badge->count(), alerts);
}

void TestAlertCenter::aNewBindingStartsOver()
{
    m_settings.repeat = true;
    m_alerts->takeCursor(10);
    arrive(7, 40, QStringLiteral("旧站"));
    QCOMPARE(m_desktop->sounds.size(), 1);

    // The next binding's site counts from its own first cursor, below the last one's ids.
    m_ws = openWorkspace();
    // Setting a workspace has to forget both the old cursor and the highest id, 40. Otherwise 5
    // would be ignored as a second cursor and message 6 would count as old.
    m_alerts->setWorkspace(m_ws.get());
    m_alerts->takeCursor(5);
    arrive(8, 6, QStringLiteral("新站"));
    QCOMPARE(m_desktop->sounds.size(), 2);
    // The fresh count filters as before: message 6 a second time adds no sound.
    arrive(8, 6, QStringLiteral("新站"));
    QCOMPARE(m_desktop->sounds.size(), 2);
}

void TestAlertCenter::notificationsAreSpacedOnTheClock()
{
    m_alerts->takeCursor(10);
    const QDateTime start = m_desktop->now();
    arrive(7, 11, QStringLiteral("一"));
    // At exactly 3000 ms the second notification is still held back, while its sound plays. One
    // millisecond later the next one shows, so the gap is counted from the last notification shown
    // and the one held back does not extend it.
    m_desktop->setNow(start.addMSecs(3000));
    arrive(8, 12, QStringLiteral("二"));
    QCOMPARE(m_desktop->notifications.size(), 1);
    QCOMPARE(m_desktop->sounds.size(), 2);
    m_desktop->setNow(start.addMSecs(3001));
    // A message the lists do not hold still tells that something came.
    m_alerts->alertIfNewer(8, 13, 0);
    QCOMPARE(m_desktop->notifications.size(), 2);
    // The title still names the visitor, because session 8 is known even though message 13 is not;
    // only the text falls back to the general sentence.
    QCOMPARE(m_desktop->notifications.at(1).title, QStringLiteral("老李"));
    QCOMPARE(m_desktop->notifications.at(1).text, QStringLiteral("收到访客新消息，点击查看"));
}

void TestAlertCenter::trayAndBadgeBlinkAndRestart()
{
    m_alerts->takeCursor(10);
    arrive(7, 11, QStringLiteral("在吗"));
    QCOMPARE(timer("trayBlinkTimer")->interval(), 420);
    QCOMPARE(timer("badgeBlinkTimer")->interval(), 420);
    // Stepped by hand from here on.
    timer("trayBlinkTimer")->stop();
    timer("badgeBlinkTimer")->stop();
    m_badge->clear();

    // Eleven of the twelve steps, so one is left when the next alert comes. The arrival itself
    // sent the tray nothing, which is why the spy holds exactly these eleven values.
    step("trayBlinkTimer", 11);
    // 12, 11, ...: the alert icon on even counts.
    QList<bool> expected;
    for (int t = 12; t >= 2; --t)
        expected << (t % 2 == 0);
    QCOMPARE(shownValues(*m_tray), expected);
    // A new alert before the last step counts from 12 again.
    arrive(7, 12, QStringLiteral("还在吗"));
    timer("trayBlinkTimer")->stop();
    m_tray->clear();
    // Twelve steps give thirteen signals: one for each count from 12 to 1, then a closing false
    // from the last step as the timer stops.
    step("trayBlinkTimer", 12);
    QCOMPARE(m_tray->count(), 13);
    QCOMPARE(m_tray->first().at(0).toBool(), true);
    QCOMPARE(m_tray->last().at(0).toBool(), false);
    QVERIFY(!timer("trayBlinkTimer")->isActive());

    m_badge->clear();
    timer("badgeBlinkTimer")->stop();
    // The same pattern from 10: five pairs of true and false, then the closing false, eleven
    // values in all.
    step("badgeBlinkTimer", 10);
    QCOMPARE(shownValues(*m_badge),
             (QList<bool>{true, false, true, false, true, false, true, false, true, false, false}));
    QVERIFY(!timer("badgeBlinkTimer")->isActive());
}

void TestAlertCenter::repeatsUntilTheVisitorIsAnswered_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("answered elsewhere") << QStringLiteral("answered");
    QTest::newRow("opened") << QStringLiteral("opened");
    QTest::newRow("repeat switched off") << QStringLiteral("off");
}

void TestAlertCenter::repeatsUntilTheVisitorIsAnswered()
{
    QFETCH(QString, end);
    m_settings.repeat = true;
    m_settings.repeatSeconds = 45;
    m_alerts->takeCursor(10);
    // Session 7 is in front and 8 writes, so this is a full alert. The repeat is scheduled through
    // the desktop, 45 seconds becoming 45000 ms.
    arrive(8, 11, QStringLiteral("有人吗"), 7);
    QCOMPARE(m_desktop->scheduled.size(), 1);
    QCOMPARE(m_desktop->scheduled.last().delayMs, 45000);

    // Cleared so that the flash checked below can only come from the repeat.
    m_desktop->flashes.clear();
    QVERIFY(m_desktop->runLastScheduled());
    QCOMPARE(m_desktop->sounds.size(), 2);
    QCOMPARE(m_desktop->flashes, QList<bool>{true});
    QVERIFY(timer("trayBlinkTimer")->isActive());
    QCOMPARE(m_desktop->scheduled.size(), 2);
    // While it repeats the tray blinks on past its twelve steps.
    timer("trayBlinkTimer")->stop();
    // The steps go from 12 down to 1, and since the repeat is still on, the count begins again at
    // 12 instead of ending. The thirteenth step therefore shows the alert icon and leaves eleven.
    step("trayBlinkTimer", 13);
    QCOMPARE(m_tray->last().at(0).toBool(), true);

    // Only opening the session is required to cancel the scheduled call and turn the tray plain at
    // once. The other two ways need only take effect by the time the repeat is due.
    if (end == QLatin1String("answered")) {
        m_ws->conversations()->mergePolled({siteMessage(8, 12, SiteSender::Agent, QStringLiteral("在的"))}, 0);
    } else if (end == QLatin1String("opened")) {
        m_alerts->stopEscalating(8);
        QVERIFY(m_desktop->scheduled.last().cancelled());
        QCOMPARE(m_tray->last().at(0).toBool(), false);
    } else {
        m_settings.repeat = false;
    }
    // Whichever way it ended, running the pending call must neither play a third sound nor
    // schedule another repeat.
    QVERIFY(m_desktop->runLastScheduled());
    QCOMPARE(m_desktop->sounds.size(), 2);
    QCOMPARE(m_desktop->scheduled.size(), 2);
    // The eleven steps left run out now, and the tray ends plain.
    m_tray->clear();
    timer("trayBlinkTimer")->start();
    // Counts 11 down to 1 give eleven signals and the closing false makes twelve. The number is
    // the same in all three rows, so stopEscalating leaves the remaining count as it was.
    step("trayBlinkTimer", 11);
    QCOMPARE(m_tray->count(), 12);
    QCOMPARE(m_tray->last().at(0).toBool(), false);
    QVERIFY(!timer("trayBlinkTimer")->isActive());
}

void TestAlertCenter::clickOnANotificationNamesItsSession()
{
    QSignalSpy clicked(m_alerts.get(), &AlertCenter::notificationClicked);
    m_alerts->takeCursor(10);
    arrive(8, 11, QStringLiteral("看我"));
    QVERIFY(m_desktop->clickNotification(0));
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked.first().at(0).toInt(), 8);
    // Once it is gone a late click goes nowhere.
    m_alerts.reset();
    QVERIFY(m_desktop->clickNotification(0));
}

// Two sites, each its own center over one desktop: a click on the first site's notification
// reaches the first site, though the second notified after it.
void TestAlertCenter::clickReachesTheCenterThatNotified()
{
    auto other =
        std::make_unique<Workspace>(new FakeSiteApi, BindingPlace(), m_desktop.get(), [] { return QString(); });
    other->conversations()->takeSiteSessions({session(9, QStringLiteral("小赵"))});
    // Declared after its workspace, so it is destroyed before it when the test ends.
    AlertCenter second(
        m_desktop.get(), [this] { return m_settings; }, nullptr);
    second.setWorkspace(other.get());
    QSignalSpy first(m_alerts.get(), &AlertCenter::notificationClicked);
    QSignalSpy later(&second, &AlertCenter::notificationClicked);
    m_alerts->takeCursor(10);
    second.takeCursor(10);
    arrive(8, 11, QStringLiteral("看我"));
    const SiteMerge merge = other->conversations()->mergePolled(
        {siteMessage(9, 12, SiteSender::Visitor, QStringLiteral("在吗"))}, m_desktop->now().toMSecsSinceEpoch());
    for (const SiteMerge::Alert &alert : merge.alerts)
        second.alertIfNewer(alert.sessionId, alert.messageId, 0);
    // Both notifications show although the clock has not moved, so the spacing is kept by each
    // center for itself and not for the whole desktop.
    QCOMPARE(m_desktop->notifications.size(), 2);

    QVERIFY(m_desktop->clickNotification(0));
    QCOMPARE(first.count(), 1);
    QCOMPARE(first.first().at(0).toInt(), 8);
    QCOMPARE(later.count(), 0);
    QVERIFY(m_desktop->clickNotification(1));
    QCOMPARE(later.count(), 1);
    QCOMPARE(later.first().at(0).toInt(), 9);
    QCOMPARE(first.count(), 1);
}

void TestAlertCenter::namesShowWithoutReorderingMarks()
{
    // U+202E makes the text after it run right to left, so this name would be drawn as abctxt.exe.
    // U+202C, used in the other name, ends such a run.
    const QString name = QStringLiteral("abc\u202Eexe.txt");
    m_ws->conversations()->takeSiteSessions({session(7, QStringLiteral("\u202E王\u202C")), session(8, name)});
    m_alerts->takeCursor(10);
    // Built by hand because arrive sends plain text only, and the file name has to be checked as
    // well as the visitor's name.
    SiteMessage file = siteMessage(7, 11, SiteSender::Visitor, QString());
    file.type = QStringLiteral("file");
    file.hasFile = true;
    file.fileName = name;
    file.fileUrl = QStringLiteral("https://a.example/f/11");
    m_ws->conversations()->mergePolled({file}, m_desktop->now().toMSecsSinceEpoch());
    m_alerts->alertIfNewer(7, 11, 0);
    QCOMPARE(m_desktop->notifications.size(), 1);
    QCOMPARE(m_desktop->notifications.first().title, QStringLiteral("王"));
    QCOMPARE(m_desktop->notifications.first().text, QStringLiteral("[文件] abcexe.txt"));
    // What the site sent stays as it was.
    QCOMPARE(m_ws->conversations()->history(7).last().fileName, name);
    QCOMPARE(m_ws->conversations()->sessions.value(8).visitorName, name);
}

void TestAlertCenter::stopEndsEverySignal()
{
    m_alerts->takeCursor(10);
    arrive(7, 11, QStringLiteral("你好"));
    // One call has to end both timers, send the tray and the badge a last false, and take back the
    // taskbar flash, which shows as true followed by false.
    m_alerts->stop();
    QVERIFY(!timer("trayBlinkTimer")->isActive());
    QVERIFY(!timer("badgeBlinkTimer")->isActive());
    QCOMPARE(m_tray->last().at(0).toBool(), false);
    QCOMPARE(m_badge->last().at(0).toBool(), false);
    QCOMPARE(m_desktop->flashes, (QList<bool>{true, false}));
}

// The moc file is included below because the class with Q_OBJECT is defined in this source file
// and not in a header.
CS_TEST_MAIN(TestAlertCenter)
#include "tst_alertcenter.moc"
