#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include "mainwindow/sessionlist.h"

#include <QComboBox>
#include <QDialog>
#include <QSettings>
#include <QSpinBox>

Q_DECLARE_METATYPE(ChatMessage)

// Who waits how long, and the order of the rows: the decisions over a fixed clock, then the list.
class TestTriage : public QObject
{
    Q_OBJECT
private slots:
    void waiting_data();
    void waiting();
    void order_data();
    void order();

    void rowsShowWaitingAndHeaderCounts();
    void noRefreshWhileNobodyWaits();
    void activityOrderInTheList();
    void settingsChooseOrderAndThresholds();
};

namespace {
const qint64 kT0 = 1714550400;

ChatMessage message(qint64 id, bool own, qint64 createdAt, bool failed = false)
{
    ChatMessage m;
    m.id = id;
    m.senderName = own ? QStringLiteral("我") : QStringLiteral("访客");
    m.type = QStringLiteral("text");
    m.createdAt = createdAt;
    m.sendFailed = failed;
    return m;
}

// The refresh of the waiting times may come after the poll: this one runs the latest poll.
bool runPoll(Workbench &wb, const QJsonObject &data)
{
    wb.site.queueReply(QStringLiteral("agent_poll"), FakeReply::ok(data));
    const int polls = wb.site.requestCount(QStringLiteral("agent_poll"));
    for (int i = wb.scheduled.size() - 1; i >= 0; --i) {
        if (wb.scheduled.at(i).delayMs == 2000) {
            const int before = wb.scheduled.size();
            wb.scheduled.at(i).run();
            return wb.site.waitForAction(QStringLiteral("agent_poll"), polls + 1) && wb.waitScheduled(before + 1);
        }
    }
    return false;
}

SessionEntry session(int id)
{
    SessionEntry entry;
    entry.id = id;
    return entry;
}
} // namespace

void TestTriage::waiting_data()
{
    QTest::addColumn<QList<ChatMessage>>("messages");
    QTest::addColumn<int>("secondsLater");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<int>("refreshMs");

    const QString grey = QStringLiteral("#9a9a9a");
    const QString orange = QStringLiteral("#fa9d3b");
    const QString red = QStringLiteral("#fa5151");
    const QList<ChatMessage> visitorLast{message(1, true, kT0 - 100), message(2, false, kT0),
                                         message(3, false, kT0 + 50)};

    QTest::newRow("nothing") << QList<ChatMessage>() << 0 << QString() << QString() << 0;
    QTest::newRow("agent had the last word")
        << QList<ChatMessage>{message(1, false, kT0), message(2, true, kT0 + 5)} << 500 << QString() << QString() << 0;
    QTest::newRow("just arrived") << visitorLast << 0 << QStringLiteral("等待 0 分钟") << grey << 60000;
    QTest::newRow("from the first unanswered message")
        << visitorLast << 59 << QStringLiteral("等待 0 分钟") << grey << 1000;
    QTest::newRow("one minute is orange") << visitorLast << 60 << QStringLiteral("等待 1 分钟") << orange << 60000;
    QTest::newRow("three minutes are red") << visitorLast << 185 << QStringLiteral("等待 3 分钟") << red << 55000;
    QTest::newRow("clock behind the message") << visitorLast << -30 << QStringLiteral("等待 0 分钟") << grey << 60000;
    QTest::newRow("a reply on its way") << QList<ChatMessage>{message(-1, true, kT0 + 10), message(2, false, kT0)}
                                        << 300 << QString() << QString() << 0;
    QTest::newRow("a reply just typed") << QList<ChatMessage>{message(2, false, kT0), message(-1, true, kT0 + 10)}
                                        << 300 << QString() << QString() << 0;
    QTest::newRow("a failed reply leaves the visitor waiting")
        << QList<ChatMessage>{message(-1, true, kT0 + 10, true), message(2, false, kT0)} << 300
        << QStringLiteral("等待 5 分钟") << red << 60000;
    QTest::newRow("only the visitor wrote")
        << QList<ChatMessage>{message(2, false, kT0)} << 120 << QStringLiteral("等待 2 分钟") << orange << 60000;
}

void TestTriage::waiting()
{
    QFETCH(QList<ChatMessage>, messages);
    QFETCH(int, secondsLater);
    QFETCH(QString, text);
    QFETCH(QString, colour);
    QFETCH(int, refreshMs);

    const QDateTime now = QDateTime::fromSecsSinceEpoch(kT0 + secondsLater);
    const SessionWaiting waiting = sessionWaiting(visitorWaitingSince(messages), now, 1, 3);
    QCOMPARE(waiting.text, text);
    QCOMPARE(waiting.colour, colour);
    QCOMPARE(waiting.refreshMs, refreshMs);
}

void TestTriage::order_data()
{
    QTest::addColumn<QString>("order");
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("by id, the default") << QString() << QList<int>{3, 5, 8, 9};
    QTest::newRow("unknown order is by id") << QStringLiteral("name") << QList<int>{3, 5, 8, 9};
    QTest::newRow("newest first, ties by id, silent last") << QStringLiteral("activity") << QList<int>{8, 3, 9, 5};
}

void TestTriage::order()
{
    QFETCH(QString, order);
    QFETCH(QList<int>, expected);
    QMap<int, SessionEntry> sessions;
    for (int id : {9, 3, 5, 8})
        sessions.insert(id, session(id));
    const QMap<int, qint64> latest{{3, kT0}, {9, kT0}, {8, kT0 + 60}};
    QCOMPARE(sessionOrder(sessions, latest, order), expected);
}

void TestTriage::rowsShowWaitingAndHeaderCounts()
{
    Workbench wb;
    CsConfig::instance()->waitWarnMinutes = 1;
    CsConfig::instance()->waitUrgentMinutes = 3;
    wb.desktop.setNow(QDateTime::fromSecsSinceEpoch(1714550400 + 130));
    const QJsonArray messages{siteMessage(1, 11, "visitor", QStringLiteral("在吗")),
                              siteMessage(2, 21, "visitor", QStringLiteral("你好")),
                              siteMessage(2, 22, "agent", QStringLiteral("您好"))};
    wb.start(pollData(30, sessions({1, 2}), messages));
    QVERIFY(wb.waitScheduled(1));
    auto *count = wb.window->findChild<QLabel *>(QStringLiteral("waitingCount"));
    QVERIFY(count);
    QTRY_COMPARE(wb.rowLabel(1, QStringLiteral("sessionWaiting")), QStringLiteral("等待 2 分钟"));
    QCOMPARE(wb.rowLabel(2, QStringLiteral("sessionWaiting")), QStringLiteral("<none>"));
    QCOMPARE(count->text(), QStringLiteral("1 人等待"));
    QVERIFY(!count->isHidden());

    // A minute later the refresh turns the row red without a poll.
    wb.desktop.setNow(QDateTime::fromSecsSinceEpoch(1714550400 + 190));
    int refresh = -1;
    for (int i = 0; i < wb.scheduled.size(); ++i) {
        if (wb.scheduled.at(i).delayMs == 50000 && !wb.scheduled.at(i).cancelled())
            refresh = i;
    }
    QVERIFY(refresh >= 0);
    const int polls = wb.site.requestCount(QStringLiteral("agent_poll"));
    wb.scheduled.at(refresh).run();
    QCOMPARE(wb.rowLabel(1, QStringLiteral("sessionWaiting")), QStringLiteral("等待 3 分钟"));
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_poll")), polls);
    QWidget *row = wb.list()->itemWidget(wb.row(1));
    QVERIFY(
        row->findChild<QLabel *>(QStringLiteral("sessionWaiting"))->styleSheet().contains(QLatin1String("#fa5151")));

    // The agent answers: nobody waits.
    QVERIFY(runPoll(wb, pollData(31, sessions({1, 2}), {siteMessage(1, 12, "agent", QStringLiteral("在的"))})));
    QCOMPARE(wb.rowLabel(1, QStringLiteral("sessionWaiting")), QStringLiteral("<none>"));
    QVERIFY(count->isHidden());
}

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

void TestTriage::activityOrderInTheList()
{
    Workbench wb;
    CsConfig::instance()->sessionOrder = QStringLiteral("activity");
    QJsonObject older = siteMessage(1, 11, "visitor", QStringLiteral("早"));
    QJsonObject newer = siteMessage(3, 31, "visitor", QStringLiteral("晚"));
    newer.insert(QStringLiteral("created_at"), 1714550400 + 60);
    wb.start(pollData(30, sessions({1, 2, 3}), {older, newer}));
    QVERIFY(wb.waitScheduled(1));
    QTRY_COMPARE(wb.rowIds(), (QList<int>{3, 1, 2}));

    QJsonObject newest = siteMessage(2, 41, "visitor", QStringLiteral("最新"));
    newest.insert(QStringLiteral("created_at"), 1714550400 + 120);
    QVERIFY(wb.poll(pollData(31, sessions({1, 2, 3}), {newest})));
    QCOMPARE(wb.rowIds(), (QList<int>{2, 3, 1}));

    CsConfig::instance()->sessionOrder = QStringLiteral("id");
    QVERIFY(wb.poll(pollData(31, sessions({1, 2, 3}))));
    QCOMPARE(wb.rowIds(), (QList<int>{1, 2, 3}));
}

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

    wb.desktop.answerDialog([](QDialog &d) {
        auto *order = d.findChild<QComboBox *>(QStringLiteral("orderCombo"));
        auto *urgent = d.findChild<QSpinBox *>(QStringLiteral("waitUrgentSpin"));
        auto *save = d.findChild<QPushButton *>(QStringLiteral("primaryBtn"));
        if (!order || !urgent || !save)
            return int(QDialog::Rejected);
        // The stored choice is what the dialog opens with.
        if (order->currentData().toString() != QLatin1String("id") || urgent->value() != 3)
            return int(QDialog::Rejected);
        order->setCurrentIndex(order->findText(QStringLiteral("按最新消息")));
        urgent->setValue(2);
        save->click();
        return d.result();
    });
    wb.window->findChild<QPushButton *>(QStringLiteral("settingsButton"))->click();
    QCOMPARE(wb.desktop.dialogs, QStringList{QStringLiteral("CSSettingsDialog")});

    QCOMPARE(CsConfig::instance()->sessionOrder, QStringLiteral("activity"));
    QSettings stored(CsConfig::instance()->filePath(), QSettings::IniFormat);
    QCOMPARE(stored.value(QStringLiteral("chat/sessionOrder")).toString(), QStringLiteral("activity"));
    QCOMPARE(stored.value(QStringLiteral("chat/waitUrgentMinutes")).toInt(), 2);
    QTRY_COMPARE(wb.rowIds(), (QList<int>{2, 1}));
    QWidget *row = wb.list()->itemWidget(wb.row(1));
    QVERIFY(
        row->findChild<QLabel *>(QStringLiteral("sessionWaiting"))->styleSheet().contains(QLatin1String("#fa5151")));
}

CS_TEST_MAIN(TestTriage)
#include "tst_triage.moc"
