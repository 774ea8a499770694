/*
 * Checks how long visitors wait, row order, unread badges, repeated alerts and poll timing in the
 * chat workbench. The rules are tested as plain functions over tables and a fixed clock; the rest
 * drive a whole window through Workbench, which pairs a fake site with a fake desktop. Delayed
 * calls land in wb.scheduled and tests run them by hand, so no test sits out a real delay. The
 * order matters: set clock and config before the window starts, queue a reply before the poll that
 * takes it, and wait for the next scheduled entry before reading the result.
 */
#include "support/testmain.h"
#include "support/workbenchfixture.h"
#include "theme/palette.h"

#include "chat/chatwidget.h"
#include "mainwindow/sessionlist.h"
#include "workspace/pollrhythm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>

// QList<ChatMessage> is a column type in waiting_data(), and QVariant can store it once its
// element type is declared. This has to stand before the first addColumn or QFETCH that uses it.
Q_DECLARE_METATYPE(ChatMessage)

// Who waits how long, and the order of the rows: the decisions over a fixed clock, then the list.
class TestTriage : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls a slot ending in _data before the slot it is named after, then runs that slot
    // once per row; it does not count as a test itself.
    void waiting_data();
    void waiting();
    void order_data();
    void order();

    void rowsShowWaitingAndHeaderCounts();
    void noRefreshWhileNobodyWaits();
    void activityOrderInTheList();
    void settingsChooseOrderAndThresholds();

    void badgeCount_data();
    void badgeCount();
    void readStateFileIsStrict();
    void readStateAcrossRestarts();

    void alertRepeatsUntilOpened();
    void alertRepeatsUntilAnswered();
    void alertRepeatIsOffByDefault();

    void pollOverdue_data();
    void pollOverdue();
    void backOffAndReconnecting();
    void pollAtOnceAfterResume();
    void pollAtOnceWhenTheNetworkIsBack();
};

namespace {
// A whole minute, in seconds since the epoch. The window tests also write it out as 1714550400,
// and their expected waits hold because siteMessage() stamps its messages with this same second
// unless created_at is replaced.
const qint64 kT0 = 1714550400;

// The cases use id -1 for a reply still being sent; failed marks one that did not get through.
ChatMessage message(qint64 id, bool own, qint64 createdAt, bool failed = false)
{
    ChatMessage m;
    m.id = id;
    m.senderName = own ? QStringLiteral("我") : QStringLiteral("访客");
    m.fromAgent = own;
    m.type = QStringLiteral("text");
    m.createdAt = createdAt;
    m.sendFailed = failed;
    return m;
}

// The refresh of the waiting times may come after the poll: this one runs the latest poll.
// The poll loop's next poll; the waiting times' refresh may fall on the same two seconds.
bool isNextPoll(const FakeDesktop::Scheduled &entry)
{
    // The owner check keeps out a refresh that happens to be 2 s away. A poll planned after a
    // failure has a delay of 3000 and does not match, so runPoll() and restart() work only after a
    // successful poll.
    return entry.delayMs == 2000 && entry.owner == QLatin1String("PollLoop") && !entry.cancelled();
}

bool runPoll(Workbench &wb, const QJsonObject &data)
{
    // Queued before the poll runs, so that the request finds this answer.
    wb.site.queueReply(QStringLiteral("agent_poll"), FakeReply::ok(data));
    const int polls = wb.site.requestCount(QStringLiteral("agent_poll"));
    // Entries that have already run are not cancelled and still match, so the search goes
    // backwards to reach the newest one.
    for (int i = wb.scheduled.size() - 1; i >= 0; --i) {
        if (isNextPoll(wb.scheduled.at(i))) {
            // Both counts are taken before run(), because the call may send the request and add
            // entries at once. The new request shows the poll went out, and the new entry shows
            // that its answer was handled.
            const int before = wb.scheduled.size();
            wb.scheduled.at(i).run();
            return wb.site.waitForAction(QStringLiteral("agent_poll"), polls + 1) && wb.waitScheduled(before + 1);
        }
    }
    return false;
}

// A new window on the same data folder, once its first poll has been answered.
bool restart(Workbench &wb, const QJsonObject &firstPoll)
{
    // The old window goes first, so that two windows never work on the same data folder at once.
    wb.window.reset();
    // wb.scheduled outlives the window. Searching from this index keeps the old window's polls
    // from being taken for the new one's.
    const int before = wb.scheduled.size();
    wb.start(firstPoll);
    // A 2 s poll is planned only after a successful answer, so finding one means the first reply
    // was applied. Gives false if none appears before the wait times out.
    return QTest::qWaitFor([&] {
        for (int i = before; i < wb.scheduled.size(); ++i) {
            if (isNextPoll(wb.scheduled.at(i)))
                return true;
        }
        return false;
    });
}

SessionEntry session(int id)
{
    SessionEntry entry;
    entry.id = id;
    return entry;
}
} // namespace

// Each row gives the messages, the seconds passed since kT0, and the expected text, colour and
// milliseconds until the text next changes. Empty strings with a refresh of 0 mean nobody waits
// and no refresh is needed.
void TestTriage::waiting_data()
{
    QTest::addColumn<QList<ChatMessage>>("messages");
    QTest::addColumn<int>("secondsLater");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<int>("refreshMs");

    const QString grey = CsPalette::waitCalm;
    const QString orange = CsPalette::waitWarn;
    const QString red = CsPalette::waitUrgent;
    // The agent wrote last at kT0 - 100, so the wait runs from the visitor's message at kT0 and
    // not from the later one at kT0 + 50.
    const QList<ChatMessage> visitorLast{message(1, true, kT0 - 100), message(2, false, kT0),
                                         message(3, false, kT0 + 50)};

    QTest::newRow("nothing") << QList<ChatMessage>() << 0 << QString() << QString() << 0;
    QTest::newRow("agent had the last word")
        << QList<ChatMessage>{message(1, false, kT0), message(2, true, kT0 + 5)} << 500 << QString() << QString() << 0;
    QTest::newRow("just arrived") << visitorLast << 0 << QStringLiteral("等待 0 分钟") << grey << 60000;
    // 59 s after the first message leaves 1 s to the full minute. Counting from the second message
    // would give 9 s and a refresh of 51000.
    QTest::newRow("from the first unanswered message")
        << visitorLast << 59 << QStringLiteral("等待 0 分钟") << grey << 1000;
    // The thresholds are inclusive: exactly 60 s reaches the warning limit of 1 minute.
    QTest::newRow("one minute is orange") << visitorLast << 60 << QStringLiteral("等待 1 分钟") << orange << 60000;
    // 185 s is 3 minutes and 5 s, so the text next changes in 55 s.
    QTest::newRow("three minutes are red") << visitorLast << 185 << QStringLiteral("等待 3 分钟") << red << 55000;
    // A negative wait counts as 0: the refresh is a full minute, not the 90 s left until minute
    // one.
    QTest::newRow("clock behind the message") << visitorLast << -30 << QStringLiteral("等待 0 分钟") << grey << 60000;
    // This row and the next hold the same messages in opposite order: the unsent reply ends the
    // wait wherever it stands in the list.
    QTest::newRow("a reply on its way") << QList<ChatMessage>{message(-1, true, kT0 + 10), message(2, false, kT0)}
                                        << 300 << QString() << QString() << 0;
    QTest::newRow("a reply just typed") << QList<ChatMessage>{message(2, false, kT0), message(-1, true, kT0 + 10)}
                                        << 300 << QString() << QString() << 0;
    // The failed reply is passed over, so the wait still runs from kT0: 300 s is 5 minutes.
    QTest::newRow("a failed reply leaves the visitor waiting")
        << QList<ChatMessage>{message(-1, true, kT0 + 10, true), message(2, false, kT0)} << 300
        << QStringLiteral("等待 5 分钟") << red << 60000;
    // Without any agent message the wait starts at the first visitor message.
    QTest::newRow("only the visitor wrote")
        << QList<ChatMessage>{message(2, false, kT0)} << 120 << QStringLiteral("等待 2 分钟") << orange << 60000;
    // Long waits count in the unit that reads at a glance; the text changes when that unit ticks.
    QTest::newRow("59 minutes are still minutes")
        << visitorLast << 59 * 60 + 10 << QStringLiteral("等待 59 分钟") << red << 50000;
    // Past an hour the refresh aims at the next full hour: 2 h and 5 s leaves 3595 s.
    QTest::newRow("an hour and more in hours")
        << visitorLast << 2 * 3600 + 5 << QStringLiteral("等待 2 小时") << red << (3600 - 5) * 1000;
    // 1505 minutes are 90300 s, one day and a bit; the text changes at 172800 s, so 82500 s
    // remain.
    QTest::newRow("1505 minutes are a day")
        << visitorLast << 1505 * 60 << QStringLiteral("等待 1 天") << red << (2 * 86400 - 1505 * 60) * 1000;
    QTest::newRow("days") << visitorLast << 3 * 86400 + 100 << QStringLiteral("等待 3 天") << red
                          << (86400 - 100) * 1000;
}

void TestTriage::waiting()
{
    QFETCH(QList<ChatMessage>, messages);
    QFETCH(int, secondsLater);
    QFETCH(QString, text);
    QFETCH(QString, colour);
    QFETCH(int, refreshMs);

    const QDateTime now = QDateTime::fromSecsSinceEpoch(kT0 + secondsLater);
    // The last two arguments are the warning and urgent limits in minutes, which the expected
    // colours depend on.
    const SessionWaiting waiting = sessionWaiting(visitorWaitingSince(messages), now, 1, 3);
    QCOMPARE(waiting.text, text);
    QCOMPARE(waiting.colour, colour);
    QCOMPARE(waiting.refreshMs, refreshMs);
}

// The expected lists belong to the fixed sessions 3, 5, 8 and 9 in order(); changing the times
// there changes these rows too.
void TestTriage::order_data()
{
    QTest::addColumn<QString>("order");
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("by id, the default") << QString() << QList<int>{3, 5, 8, 9};
    QTest::newRow("unknown order is by id") << QStringLiteral("name") << QList<int>{3, 5, 8, 9};
    // 8 wrote at kT0 + 60, 3 and 9 tie at kT0, and 5 has no message time.
    QTest::newRow("newest first, ties by id, silent last") << QStringLiteral("activity") << QList<int>{8, 3, 9, 5};
    // 9 has waited since kT0 - 50 and 5 since kT0 + 10. 3 holds -1 and 8 has no entry, and both
    // count as not waiting.
    QTest::newRow("longest wait first, nobody waiting by id last")
        << QStringLiteral("waiting") << QList<int>{9, 5, 3, 8};
}

void TestTriage::order()
{
    QFETCH(QString, order);
    QFETCH(QList<int>, expected);
    QMap<int, SessionEntry> sessions;
    for (int id : {9, 3, 5, 8})
        sessions.insert(id, session(id));
    // 5 is left out on purpose, to stand for a session with no message.
    const QMap<int, qint64> latest{{3, kT0}, {9, kT0}, {8, kT0 + 60}};
    // 3 has no wait; 9 began to wait before 5.
    const QMap<int, qint64> waitingSince{{5, kT0 + 10}, {9, kT0 - 50}, {3, -1}};
    QCOMPARE(orderedSessionIds(sessions, latest, order, waitingSince), expected);
}

// Follows one wait through the window: shown after the first poll, turned red by the scheduled
// refresh alone, and cleared once the agent's answer arrives.
void TestTriage::rowsShowWaitingAndHeaderCounts()
{
    Workbench wb;
    CsConfig::instance()->waitWarnMinutes = 1;
    CsConfig::instance()->waitUrgentMinutes = 3;
    // 130 s after the messages session 1 has waited 2 minutes and 10 s, so its refresh is
    // scheduled 50 s ahead.
    wb.desktop.setNow(QDateTime::fromSecsSinceEpoch(1714550400 + 130));
    const QJsonArray messages{siteMessage(1, 11, "visitor", QStringLiteral("在吗")),
                              siteMessage(2, 21, "visitor", QStringLiteral("你好")),
                              siteMessage(2, 22, "agent", QStringLiteral("您好"))};
    wb.start(pollData(30, sessions({1, 2}), messages));
    QVERIFY(wb.waitScheduled(1));
    auto *count = wb.window->findChild<QLabel *>(QStringLiteral("waitingCount"));
    QVERIFY(count);
    QTRY_COMPARE(wb.rowLabel(1, QStringLiteral("sessionWaiting")), QStringLiteral("等待 2 分钟"));
    // In session 2 the agent's message 22 follows the visitor's 21, so it does not wait and the
    // header counts one person.
    QCOMPARE(wb.rowLabel(2, QStringLiteral("sessionWaiting")), QStringLiteral("<none>"));
    QCOMPARE(count->text(), QStringLiteral("1 人等待"));
    QVERIFY(!count->isHidden());

    // A minute later the refresh turns the row red without a poll.
    wb.desktop.setNow(QDateTime::fromSecsSinceEpoch(1714550400 + 190));
    // Picked by its delay of 50000, which sets it apart from the polls at 2000.
    int refresh = -1;
    for (int i = 0; i < wb.scheduled.size(); ++i) {
        if (wb.scheduled.at(i).delayMs == 50000 && !wb.scheduled.at(i).cancelled())
            refresh = i;
    }
    QVERIFY(refresh >= 0);
    // Compared again after the refresh, to show that the row changed without asking the site.
    const int polls = wb.site.requestCount(QStringLiteral("agent_poll"));
    wb.scheduled.at(refresh).run();
    QCOMPARE(wb.rowLabel(1, QStringLiteral("sessionWaiting")), QStringLiteral("等待 3 分钟"));
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_poll")), polls);
    QVERIFY(wb.rowLabel(1, QStringLiteral("sessionWaitingColour")).contains(CsPalette::waitUrgent));

    // The agent answers: nobody waits.
    QVERIFY(runPoll(wb, pollData(31, sessions({1, 2}), {siteMessage(1, 12, "agent", QStringLiteral("在的"))})));
    QCOMPARE(wb.rowLabel(1, QStringLiteral("sessionWaiting")), QStringLiteral("<none>"));
    QVERIFY(count->isHidden());
}

// With the agent's message last the refresh time is 0, and that must schedule nothing, neither at
// the start nor after later polls that bring no news.
void TestTriage::noRefreshWhileNobodyWaits()
{
    Workbench wb;
    wb.desktop.setNow(QDateTime::fromSecsSinceEpoch(1714550400 + 600));
    wb.start(pollData(30, sessions({1}), {siteMessage(1, 11, "agent", QStringLiteral("欢迎"))}));
    QVERIFY(wb.waitScheduled(1));
    QVERIFY(wb.poll(pollData(30, sessions({1}))));
    QVERIFY(wb.poll(pollData(30, sessions({1}))));
    // Only the polls: no wake-up for rows that cannot change.
    for (const FakeDesktop::Scheduled &entry : qAsConst(wb.scheduled))
        QCOMPARE(entry.delayMs, 2000);
}

// Changes the stored order between polls: each new order takes effect with the next poll, even one
// without messages.
void TestTriage::activityOrderInTheList()
{
    Workbench wb;
    CsConfig::instance()->sessionOrder = QStringLiteral("activity");
    QJsonObject older = siteMessage(1, 11, "visitor", QStringLiteral("早"));
    QJsonObject newer = siteMessage(3, 31, "visitor", QStringLiteral("晚"));
    newer.insert(QStringLiteral("created_at"), 1714550400 + 60);
    wb.start(pollData(30, sessions({1, 2, 3}), {older, newer}));
    QVERIFY(wb.waitScheduled(1));
    // 3 wrote at kT0 + 60 and 1 at kT0; 2 has no message and goes last.
    QTRY_COMPARE(wb.rowIds(), (QList<int>{3, 1, 2}));

    QJsonObject newest = siteMessage(2, 41, "visitor", QStringLiteral("最新"));
    newest.insert(QStringLiteral("created_at"), 1714550400 + 120);
    QVERIFY(wb.poll(pollData(31, sessions({1, 2, 3}), {newest})));
    QCOMPARE(wb.rowIds(), (QList<int>{2, 3, 1}));

    CsConfig::instance()->sessionOrder = QStringLiteral("id");
    QVERIFY(wb.poll(pollData(31, sessions({1, 2, 3}))));
    QCOMPARE(wb.rowIds(), (QList<int>{1, 2, 3}));

    // Whoever has waited longest comes first: 1 since the first message, 2 since the newest.
    CsConfig::instance()->sessionOrder = QStringLiteral("waiting");
    QVERIFY(wb.poll(pollData(31, sessions({1, 2, 3}))));
    // The visitors have waited since kT0 in 1, kT0 + 60 in 3 and kT0 + 120 in 2.
    QCOMPARE(wb.rowIds(), (QList<int>{1, 3, 2}));
}

// Goes through the settings dialog, then checks the config in memory, the keys in the file and the
// list on screen.
void TestTriage::settingsChooseOrderAndThresholds()
{
    Workbench wb;
    wb.desktop.setNow(QDateTime::fromSecsSinceEpoch(1714550400 + 150));
    QJsonObject newer = siteMessage(2, 21, "visitor", QStringLiteral("晚"));
    newer.insert(QStringLiteral("created_at"), 1714550400 + 60);
    wb.start(pollData(30, sessions({1, 2}), {siteMessage(1, 11, "visitor", QStringLiteral("早")), newer}));
    QVERIFY(wb.waitScheduled(1));
    QTRY_COMPARE(wb.rowIds(), (QList<int>{1, 2}));
    QCOMPARE(wb.rowLabel(1, QStringLiteral("sessionWaiting")), QStringLiteral("等待 2 分钟"));

    // The answer is set up before the click that opens the dialog. QVERIFY cannot be used in a
    // callback that returns a value, so a failed check returns Rejected before anything is saved,
    // and the comparisons further down then fail.
    wb.desktop.answerDialog([](QDialog &d) {
        auto *order = d.findChild<QComboBox *>(QStringLiteral("orderCombo"));
        auto *urgent = d.findChild<QSpinBox *>(QStringLiteral("waitUrgentSpin"));
        auto *save = d.findChild<QPushButton *>(QStringLiteral("primaryBtn"));
        auto *repeat = d.findChild<QCheckBox *>(QStringLiteral("alertRepeatCheck"));
        auto *interval = d.findChild<QSpinBox *>(QStringLiteral("alertRepeatSpin"));
        if (!order || !urgent || !save || !repeat || !interval)
            return int(QDialog::Rejected);
        // The stored choice is what the dialog opens with.
        if (order->currentData().toString() != QLatin1String("id") || urgent->value() != 3 || repeat->isChecked() ||
            interval->value() != 30)
            return int(QDialog::Rejected);
        // The third order sits beside the two, each under its own stored key.
        if (order->itemData(order->findText(QStringLiteral("最久等待优先"))).toString() != QLatin1String("waiting") ||
            order->itemData(order->findText(QStringLiteral("按会话编号"))).toString() != QLatin1String("id"))
            return int(QDialog::Rejected);
        // Found by its visible label; what gets stored is the item's data, here "activity".
        order->setCurrentIndex(order->findText(QStringLiteral("按最新消息")));
        // Session 1 has waited 150 s, which is 2 minutes: below the old limit of 3 and exactly at
        // the new one.
        urgent->setValue(2);
        repeat->setChecked(true);
        interval->setValue(45);
        save->click();
        return d.result();
    });
    wb.window->findChild<QPushButton *>(QStringLiteral("settingsButton"))->click();
    QCOMPARE(wb.desktop.dialogs, QStringList{QStringLiteral("CSSettingsDialog")});

    QCOMPARE(CsConfig::instance()->sessionOrder, QStringLiteral("activity"));
    // Reads the keys by name, since a renamed key would lose the users' saved choices without
    // changing the value in memory.
    QSettings stored(CsConfig::instance()->filePath(), QSettings::IniFormat);
    QCOMPARE(stored.value(QStringLiteral("chat/sessionOrder")).toString(), QStringLiteral("activity"));
    QCOMPARE(stored.value(QStringLiteral("chat/waitUrgentMinutes")).toInt(), 2);
    QCOMPARE(stored.value(QStringLiteral("chat/alertRepeat")).toBool(), true);
    QCOMPARE(stored.value(QStringLiteral("chat/alertRepeatSeconds")).toInt(), 45);
    // No poll is run after the save, so the list has to reorder and recolour from the settings
    // alone.
    QTRY_COMPARE(wb.rowIds(), (QList<int>{2, 1}));
    QVERIFY(wb.rowLabel(1, QStringLiteral("sessionWaitingColour")).contains(CsPalette::waitUrgent));
}

// A read mark is the id up to which a session was read: 0 means never read here, and kMarkedUnread
// overrides the rest. Otherwise the site's count shows only on a row that is not selected and
// whose newest visitor message is above the mark.
void TestTriage::badgeCount_data()
{
    QTest::addColumn<int>("unread");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<qint64>("newestVisitor");
    QTest::addColumn<qint64>("readMark");
    QTest::addColumn<int>("badge");
    QTest::newRow("never read here: the site's count") << 4 << false << qint64(30) << qint64(0) << 4;
    QTest::newRow("selected row has none") << 4 << true << qint64(30) << qint64(0) << 0;
    QTest::newRow("read up to the newest") << 4 << false << qint64(30) << qint64(30) << 0;
    // 0 stands for no known visitor message; it is not above the mark, so the row stays read.
    QTest::newRow("history not loaded yet") << 4 << false << qint64(0) << qint64(30) << 0;
    QTest::newRow("a newer visitor message") << 4 << false << qint64(31) << qint64(30) << 4;
    QTest::newRow("site says all read") << 0 << false << qint64(31) << qint64(30) << 0;
    // Marked unread shows at least 1, even when the site counts 0.
    QTest::newRow("marked unread with nothing unread") << 0 << false << qint64(31) << kMarkedUnread << 1;
    QTest::newRow("marked unread keeps the count") << 7 << false << qint64(31) << kMarkedUnread << 7;
    QTest::newRow("marked unread shows on the selected row") << 0 << true << qint64(0) << kMarkedUnread << 1;
}

void TestTriage::badgeCount()
{
    QFETCH(int, unread);
    QFETCH(bool, selected);
    QFETCH(qint64, newestVisitor);
    QFETCH(qint64, readMark);
    QFETCH(int, badge);
    SessionEntry entry = session(5);
    entry.unread = unread;
    // The entry has id 5, so 9 means that another row is selected.
    QCOMPARE(sessionBadgeCount(entry, selected ? 5 : 9, newestVisitor, readMark), badge);
}

// The file maps session ids to read marks. Reading keeps the good entries and drops bad ones
// singly, but text that is not a complete JSON object gives an empty map.
void TestTriage::readStateFileIsStrict()
{
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold.
    const QMap<int, qint64> marks{{3, 120}, {4, kMarkedUnread}, {9, 9007199254740000}, {10, 9007199254740993}};
    QCOMPARE(readStateFromJson(readStateJson(marks)), marks);
    // Every digit on disk: a double would make 2^53+1 into 2^53.
    QCOMPARE(readStateJson(marks), QByteArray(R"({"10":9007199254740993,"3":120,"4":-1,"9":9007199254740000})"));
    // Dropped here: a key that is not a number, a negative key, a mark of 0, a negative mark other
    // than -1, a fraction and a number in quotes.
    QCOMPARE(readStateFromJson(R"({"3":120,"x":5,"-2":7,"4":-1,"5":0,"6":-3,"7":1.5,"8":"12"})"),
             (QMap<int, qint64>{{3, 120}, {4, kMarkedUnread}}));
    QVERIFY(readStateFromJson("[1,2]").isEmpty());
    // Cut off in the middle: the entry for 3 is not rescued.
    QVERIFY(readStateFromJson("{\"3\":12").isEmpty());
}

// Read marks have to survive a new window on the same data folder, while the site goes on
// reporting its own unread counts.
void TestTriage::readStateAcrossRestarts()
{
    // Gives sessions 1 and 2 the same unread count, so a difference between their badges comes
    // from the local marks.
    auto data = [](int unread, const QJsonArray &messages = QJsonArray()) {
        QJsonArray list;
        for (int id : {1, 2})
            list.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("unread"), unread}});
        return pollData(30, list, messages);
    };
    Workbench wb;
    wb.start(data(
        2, {siteMessage(1, 11, "visitor", QStringLiteral("一")), siteMessage(2, 21, "visitor", QStringLiteral("二"))}));
    QVERIFY(wb.waitScheduled(1));
    QCOMPARE(wb.currentRowId(), 1);
    QCOMPARE(wb.rowLabel(2, QStringLiteral("sessionBadge")), QStringLiteral("2"));

    // Opening 2 reads it, and leaving 1 reads what it showed; the site still counts both unread.
    emit wb.list()->pressed(wb.row(2));
    // The site still says 2 for both. The badges stay away because the marks, 11 and 21, have
    // reached the newest visitor messages.
    QVERIFY(runPoll(wb, data(2)));
    QCOMPARE(wb.rowLabel(1, QStringLiteral("sessionBadge")), QStringLiteral("<none>"));
    QCOMPARE(wb.rowLabel(2, QStringLiteral("sessionBadge")), QStringLiteral("<none>"));
    QCOMPARE(Workbench::readFile(QStringLiteral("read_state.json")), QByteArray(R"({"1":11,"2":21})"));

    // After a restart the site's first session is selected again; 2 stays read.
    QVERIFY(restart(wb, data(2)));
    QCOMPARE(wb.currentRowId(), 1);
    // The first poll after the restart brings no messages, so this rests on the mark 21 read back
    // from the file.
    QCOMPARE(wb.rowLabel(2, QStringLiteral("sessionBadge")), QStringLiteral("<none>"));

    // A newer visitor message brings the site's count back; an agent's message does not.
    QVERIFY(runPoll(wb, data(2, {siteMessage(2, 22, "agent", QStringLiteral("在"))})));
    QCOMPARE(wb.rowLabel(2, QStringLiteral("sessionBadge")), QStringLiteral("<none>"));
    QVERIFY(runPoll(wb, data(3, {siteMessage(2, 23, "visitor", QStringLiteral("还在吗"))})));
    // Visitor message 23 is above the mark 21, so the site's count of 3 shows. The agent's 22 was
    // above it too but does not count.
    QCOMPARE(wb.rowLabel(2, QStringLiteral("sessionBadge")), QStringLiteral("3"));

    // "标为未读" on the selected session shows its badge, now and after the next restart.
    wb.desktop.answerMenu(QStringLiteral("标为未读"));
    const QListView *list = wb.list();
    // The position tells the list which row the menu is for, so it has to lie inside row 1. The
    // menu's answer is set beforehand, as the menu opens during this call.
    emit wb.list()->customContextMenuRequested(list->visualRect(wb.row(1)).center());
    QCOMPARE(wb.rowLabel(1, QStringLiteral("sessionBadge")), QStringLiteral("3"));
    QVERIFY(restart(wb, data(0)));
    // The site now counts 0, so this 1 comes from the stored unread mark; session 2 has no such
    // mark and follows the site.
    QCOMPARE(wb.rowLabel(1, QStringLiteral("sessionBadge")), QStringLiteral("1"));
    QCOMPARE(wb.rowLabel(2, QStringLiteral("sessionBadge")), QStringLiteral("<none>"));
    // Opening it again reads it.
    emit wb.list()->pressed(wb.row(1));
    QVERIFY(runPoll(wb, data(0)));
    QCOMPARE(wb.rowLabel(1, QStringLiteral("sessionBadge")), QStringLiteral("<none>"));
    // Opening 1 replaces its unread mark with 11 again. 2 was not opened since message 23 came, so
    // its mark is still 21.
    QCOMPARE(Workbench::readFile(QStringLiteral("read_state.json")), QByteArray(R"({"1":11,"2":21})"));
}

namespace {
// The repeats scheduled so far and not cancelled, those that ran included.
QList<int> pendingWithDelay(const Workbench &wb, int delayMs)
{
    // Holds indexes into wb.scheduled, oldest first, so last() is the newest repeat. A repeat that
    // has run stays in the count, which therefore grows by one with each new repeat.
    QList<int> at;
    for (int i = 0; i < wb.scheduled.size(); ++i) {
        if (wb.scheduled.at(i).delayMs == delayMs && !wb.scheduled.at(i).cancelled())
            at.append(i);
    }
    return at;
}
// The repeats are told apart from other calls by their delay. The waiting times' refresh comes at
// the next whole minute of the wait, 1 to 60 s away: on the real clock it could be 30 or 45 s.
void fixClockForRepeats(Workbench &wb)
{
    // A message stamped kT0 has then waited 10 s, so its refresh is 50 s away and cannot be taken
    // for a repeat at 30 or 45 s. Call this before the window starts.
    wb.desktop.setNow(QDateTime::fromSecsSinceEpoch(kT0 + 10));
}
} // namespace

// The arrival sounds once, and each repeat sounds again and schedules the next, until the session
// is opened.
void TestTriage::alertRepeatsUntilOpened()
{
    Workbench wb;
    fixClockForRepeats(wb);
    CsConfig::instance()->alertRepeat = true;
    CsConfig::instance()->alertRepeatSeconds = 45;
    wb.start(pollData(30, sessions({1, 2})));
    QVERIFY(wb.waitScheduled(1));
    QVERIFY(runPoll(wb, pollData(31, sessions({1, 2}), {siteMessage(2, 31, "visitor", QStringLiteral("有人吗"))})));
    QCOMPARE(wb.desktop.sounds.size(), 1);
    // Qt's timeout signal takes a private argument and cannot be emitted from outside, so the
    // ticks below invoke it by name.
    auto *blink = wb.window->findChild<QTimer *>(QStringLiteral("trayBlinkTimer"));

    // On the first pass one repeat is pending and running it makes sound 2; on the second there
    // are two entries, the first already spent, and the newer one makes sound 3.
    for (int repeat = 2; repeat <= 3; ++repeat) {
        const QList<int> pending = pendingWithDelay(wb, 45000);
        QCOMPARE(pending.size(), repeat - 1);
        wb.scheduled.at(pending.last()).run();
        QCOMPARE(wb.desktop.sounds.size(), repeat);
        QVERIFY(blink->isActive());
    }
    // The blinking does not run out between two repeats.
    for (int tick = 0; tick < 40; ++tick)
        QVERIFY(QMetaObject::invokeMethod(blink, "timeout", Qt::DirectConnection));
    QVERIFY(blink->isActive());

    // Opening the session ends it: the pending repeat is dropped and the tray is still.
    const int waiting = pendingWithDelay(wb, 45000).last();
    emit wb.list()->pressed(wb.row(2));
    QVERIFY(wb.scheduled.at(waiting).cancelled());
    // Runs the dropped repeat anyway: the count has to stay at 3.
    wb.scheduled.at(waiting).run();
    QCOMPARE(wb.desktop.sounds.size(), 3);
    QVERIFY(!blink->isActive());
}

// Repeats share one timer for all unanswered sessions, at the default of 30 s, and stop by
// themselves once nobody is left to answer.
void TestTriage::alertRepeatsUntilAnswered()
{
    Workbench wb;
    fixClockForRepeats(wb);
    CsConfig::instance()->alertRepeat = true;
    wb.start(pollData(30, sessions({1, 2})));
    QVERIFY(wb.waitScheduled(1));
    // The selected session of a window nobody looks at still alerts.
    QVERIFY(runPoll(wb, pollData(31, sessions({1, 2}), {siteMessage(1, 31, "visitor", QStringLiteral("在吗"))})));
    QVERIFY(runPoll(wb, pollData(32, sessions({1, 2}), {siteMessage(2, 32, "visitor", QStringLiteral("你好"))})));
    QCOMPARE(wb.desktop.sounds.size(), 2);
    // One repeat for both.
    QCOMPARE(pendingWithDelay(wb, 30000).size(), 1);
    // Makes the third sound and schedules the next repeat, which is why two entries are counted
    // below.
    wb.scheduled.at(pendingWithDelay(wb, 30000).last()).run();
    QCOMPARE(wb.desktop.sounds.size(), 3);

    // The agent answers 1 here; 2 is answered from elsewhere and arrives with the poll.
    emit wb.window->findChild<ChatWidget *>()->sendText(QStringLiteral("在的"));
    // Answering session 1 does not end the repeats, because 2 is still unanswered.
    QCOMPARE(pendingWithDelay(wb, 30000).size(), 2);
    QVERIFY(runPoll(wb, pollData(33, sessions({1, 2}), {siteMessage(2, 33, "agent", QStringLiteral("您好"))})));
    wb.scheduled.at(pendingWithDelay(wb, 30000).last()).run();
    QCOMPARE(wb.desktop.sounds.size(), 3);
    // No third entry: the last repeat ran, found both sessions answered, and neither sounded nor
    // scheduled another.
    QCOMPARE(pendingWithDelay(wb, 30000).size(), 2);
}

// Leaves alertRepeat untouched: the message sounds once and no repeat is scheduled.
void TestTriage::alertRepeatIsOffByDefault()
{
    Workbench wb;
    fixClockForRepeats(wb);
    wb.start(pollData(30, sessions({1, 2})));
    QVERIFY(wb.waitScheduled(1));
    QVERIFY(runPoll(wb, pollData(31, sessions({1, 2}), {siteMessage(2, 31, "visitor", QStringLiteral("有人吗"))})));
    QCOMPARE(wb.desktop.sounds.size(), 1);
    QVERIFY(pendingWithDelay(wb, 30000).isEmpty());
}

// Up to and including 3000 ms late still passes as a timer's normal delay; 3001 is overdue.
void TestTriage::pollOverdue_data()
{
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<bool>("overdue");
    QTest::newRow("early") << -1500 << false;
    QTest::newRow("on time") << 0 << false;
    QTest::newRow("within a timer's slack") << 3000 << false;
    QTest::newRow("the machine slept") << 3600 * 1000 << true;
    QTest::newRow("just past the slack") << 3001 << true;
}

void TestTriage::pollOverdue()
{
    QFETCH(int, lateMs);
    QFETCH(bool, overdue);
    const QDateTime due = QDateTime::fromSecsSinceEpoch(kT0);
    // The leading :: is needed, because inside the class the name pollOverdue means the test slot
    // itself.
    QCOMPARE(::pollOverdue(due, due.addMSecs(lateMs)), overdue);
    // Without a planned poll, given as an invalid date, nothing is overdue however late the clock.
    QVERIFY(!::pollOverdue(QDateTime(), due.addMSecs(lateMs)));
}

// The first two failures show their error; from the third in a row the label says it is
// reconnecting and the error moves to the tooltip.
void TestTriage::backOffAndReconnecting()
{
    Workbench wb;
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(kT0 + 45);
    wb.desktop.setNow(t0);
    wb.start(pollData(30, sessions({1})));
    QVERIFY(wb.waitScheduled(1));
    // Moves the clock on after the only success, so the tooltip can be seen to give the time of
    // that success and not of the failure.
    wb.desktop.setNow(t0.addSecs(100));
    QLabel *label = wb.statusLabel();

    const QList<int> delays{3000, 3000, 3000, 3000, 3000};
    for (int i = 0; i < delays.size(); ++i) {
        QVERIFY(wb.poll(FakeReply::fail(1, QStringLiteral("busy"))));
        // No visitor waits here, so no refresh is scheduled and the last entry is the next poll.
        QCOMPARE(wb.scheduled.last().delayMs, delays.at(i));
        const bool reconnecting = i >= 2;
        QCOMPARE(label->text(), reconnecting ? QStringLiteral("正在重新连接…") : QStringLiteral("连接失败：busy"));
        if (reconnecting) {
            QCOMPARE(label->toolTip(),
                     QStringLiteral("上次同步成功 %1\nbusy").arg(t0.toString(QStringLiteral("HH:mm:ss"))));
        }
    }
    // Success ends the back-off; the next run of failures starts again at 3 s.
    QVERIFY(wb.poll(pollData(31, sessions({1}))));
    QCOMPARE(wb.scheduled.last().delayMs, 2000);
    QCOMPARE(label->text(), QStringLiteral("● 已连接"));
    // The body is not JSON, so the label falls back on the HTTP status. It shows the plain error
    // again because the success before it reset the count of failures.
    QVERIFY(wb.poll(FakeReply::raw(502, "<html>gateway</html>")));
    QCOMPARE(wb.scheduled.last().delayMs, 3000);
    QCOMPARE(label->text(), QStringLiteral("连接失败：服务器错误 502"));
}

// A timer can stand still while the machine sleeps, so a wake-up compares the clock with the time
// the poll was due.
void TestTriage::pollAtOnceAfterResume()
{
    Workbench wb;
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(kT0);
    wb.desktop.setNow(t0);
    wb.start(pollData(30, sessions({1})));
    QVERIFY(wb.waitScheduled(1));
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_poll")), 1);

    // The clock check while nothing is late changes nothing.
    wb.desktop.setNow(t0.addSecs(2));
    // The poll is due 2 s after t0, exactly now, so it is not late and its timer is left to do the
    // work.
    QVERIFY(wb.desktop.wake(false));
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_poll")), 1);
    QCOMPARE(wb.scheduled.size(), 1);

    // An hour went by while the timer stood still: the poll goes now, and the waiting one is dropped.
    wb.desktop.setNow(t0.addSecs(3600));
    // Queued before the wake-up, which sends the poll at once.
    wb.site.queueReply(QStringLiteral("agent_poll"), FakeReply::ok(pollData(31, sessions({1}))));
    QVERIFY(wb.desktop.wake(false));
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_poll"), 2));
    QVERIFY(wb.waitScheduled(2));
    // Had the old entry stayed live, two chains of polls would run side by side.
    QVERIFY(wb.scheduled.at(0).cancelled());
    QCOMPARE(wb.scheduled.at(1).delayMs, 2000);
    // The early poll goes on from 30, the position the first reply gave, so it does not ask for
    // everything again.
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QStringLiteral("30"));
    // The dropped timer firing late sends nothing more.
    wb.scheduled.at(0).run();
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_poll")), 2);
}

// A notice that the network is back skips the 3 s delay after failures, but must not start a
// second poll beside one already running.
void TestTriage::pollAtOnceWhenTheNetworkIsBack()
{
    Workbench wb;
    wb.site.queueReply(QStringLiteral("agent_poll"), FakeReply::fail(1, QStringLiteral("offline")));
    wb.startWith();
    QVERIFY(wb.waitScheduled(1));
    QVERIFY(wb.poll(FakeReply::fail(1, QStringLiteral("offline"))));
    QVERIFY(wb.poll(FakeReply::fail(1, QStringLiteral("offline"))));
    QCOMPARE(wb.scheduled.last().delayMs, 3000);

    // Back online: no waiting out the back-off.
    wb.site.queueReply(QStringLiteral("agent_poll"),
                       FakeReply::ok(pollData(30, sessions({1}))).heldUntil(QStringLiteral("back")));
    // The argument true stands for the network's return; the resume test passes false for a plain
    // clock check.
    QVERIFY(wb.desktop.wake(true));
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_poll"), 4));
    // A second notice while that poll is on its way sends no other.
    QVERIFY(wb.desktop.wake(true));
    // A QNetworkAccessManager is the parent of its replies, so its children show a second request
    // even before the site has received it. The reply is held back so that the poll is still
    // running here.
    auto *network =
        wb.window->findChild<CsClient *>()->findChild<QNetworkAccessManager *>(QStringLiteral("pollNetwork"));
    QCOMPARE(network->findChildren<QNetworkReply *>().size(), 1);
    wb.site.release(QStringLiteral("back"));
    // One entry after each of the three failures and one after the success.
    QVERIFY(wb.waitScheduled(4));
    QCOMPARE(wb.scheduled.last().delayMs, 2000);
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_poll")), 4);
    QCOMPARE(wb.statusLabel()->text(), QStringLiteral("● 已连接"));
}

// Q_OBJECT stands in a .cpp file here, so the generated .moc has to be included at the end, after
// the class.
CS_TEST_MAIN(TestTriage)
#include "tst_triage.moc"
