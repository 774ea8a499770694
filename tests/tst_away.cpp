#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include "workspace/away.h"

#include <QCheckBox>
#include <QDialog>
#include <QSettings>
#include <QSpinBox>
#include <QSystemTrayIcon>

#include <limits>

// Auto-away on the real window: a fake clock, a fake session idle source, and the status reports
// the fake site receives.
class TestAway : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        f = std::make_unique<Workbench>();
        f->desktop.setNow(kStart);
        // No poll answers, so every scheduled call is one of the away checks.
        f->site.setReply(QStringLiteral("agent_poll"), FakeReply::hanging());
    }
    void cleanup() { f.reset(); }

    void agentIdle_data();
    void agentIdle();
    void offChangesNothing();
    void awayAfterIdleAndBackOnInput_data();
    void awayAfterIdleAndBackOnInput();
    void sessionInputKeepsOnlineAndBringsBack();
    void chosenStatusWhileAwayIsKept_data();
    void chosenStatusWhileAwayIsKept();
    void settingsTurnItOn();
    void quittingWhileAwayKeepsTheStatusFromBefore();

private:
    static inline const QDateTime kStart = QDateTime::fromSecsSinceEpoch(1714550400);
    static QDateTime minutesLater(double minutes) { return kStart.addMSecs(qint64(minutes * 60 * 1000)); }

    // Starts the window with auto-away on and waits for the status report of its start.
    bool startWithAutoAway(int workStatus = 1);
    // Runs the latest away check that is still pending at `at`; false when there is none.
    // Checks that ran or were cancelled are no longer pending.
    bool runCheckAt(const QDateTime &at);
    int pendingChecks() const;
    // The work statuses reported to the site, in order.
    QStringList reports() const;
    void pressKey() { QTest::keyClick(f->list(), Qt::Key_Shift); }
    QString trayToolTip() const { return f->window->findChild<QSystemTrayIcon *>()->toolTip(); }
    // The opacity of the middle of the agent's avatar in the navigation bar.
    int avatarCentreAlpha() const
    {
        const QImage avatar =
            f->window->findChild<QPushButton *>(QStringLiteral("avatarButton"))->icon().pixmap(38, 38).toImage();
        return qAlpha(avatar.pixel(avatar.width() / 2, avatar.height() / 2));
    }

    std::unique_ptr<Workbench> f;
};

bool TestAway::startWithAutoAway(int workStatus)
{
    CsConfig::instance()->autoAway = true;
    CsConfig::instance()->workStatus = workStatus;
    f->startWith();
    return f->site.waitForAction(QStringLiteral("agent_status"));
}

bool TestAway::runCheckAt(const QDateTime &at)
{
    f->desktop.setNow(at);
    for (int i = f->scheduled.size() - 1; i >= 0; --i) {
        if (!f->scheduled.at(i).cancelled()) {
            // Copies: the check schedules the next one, which can move the list's storage.
            const FakeDesktop::Scheduled entry = f->scheduled.at(i);
            entry.run();
            // Ran: no longer pending.
            *entry.cancelFlag = true;
            return true;
        }
    }
    return false;
}

int TestAway::pendingChecks() const
{
    int pending = 0;
    for (const FakeDesktop::Scheduled &entry : f->scheduled)
        pending += !entry.cancelled();
    return pending;
}

QStringList TestAway::reports() const
{
    QStringList statuses;
    for (const FakeRequest &r : f->site.requests(QStringLiteral("agent_status")))
        statuses << r.formValue(QStringLiteral("work_status"));
    return statuses;
}

void TestAway::agentIdle_data()
{
    QTest::addColumn<qint64>("sinceProgramInput");
    QTest::addColumn<qint64>("sessionIdle");
    QTest::addColumn<qint64>("idle");
    QTest::newRow("session unknown: the program decides") << qint64(700000) << qint64(-1) << qint64(700000);
    QTest::newRow("input in another program") << qint64(700000) << qint64(5000) << qint64(5000);
    QTest::newRow("input in the program") << qint64(3000) << qint64(900000) << qint64(3000);
    QTest::newRow("screen locked") << qint64(700000) << std::numeric_limits<qint64>::max() << qint64(700000);
}

void TestAway::agentIdle()
{
    QFETCH(qint64, sinceProgramInput);
    QFETCH(qint64, sessionIdle);
    QFETCH(qint64, idle);
    QCOMPARE(agentIdleMs(sinceProgramInput, sessionIdle), idle);
}

void TestAway::offChangesNothing()
{
    f->startWith();
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status")));
    f->desktop.setNow(minutesLater(120));
    f->desktop.setSessionIdleMs(120 * 60 * 1000);
    QCOMPARE(pendingChecks(), 0);
    pressKey();
    QVERIFY(!f->site.waitForAction(QStringLiteral("agent_status"), 2, 300));
    QCOMPARE(CsConfig::instance()->workStatus, 1);
    QCOMPARE(reports(), QStringList{QStringLiteral("1")});
}

void TestAway::awayAfterIdleAndBackOnInput_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("backText");
    QTest::newRow("from online") << 1 << QStringLiteral("已自动恢复为在线");
    QTest::newRow("from busy") << 2 << QStringLiteral("已自动恢复为忙碌");
}

void TestAway::awayAfterIdleAndBackOnInput()
{
    QFETCH(int, status);
    QFETCH(QString, backText);
    QVERIFY(startWithAutoAway(status));
    QCOMPARE(f->scheduled.last().delayMs, 10 * 60 * 1000);

    // Input at minute 4 moves the deadline: at minute 10 only six minutes have passed.
    f->desktop.setNow(minutesLater(4));
    pressKey();
    QVERIFY(runCheckAt(minutesLater(10)));
    QCOMPARE(CsConfig::instance()->workStatus, status);
    QCOMPARE(f->scheduled.last().delayMs, 4 * 60 * 1000);
    QVERIFY(runCheckAt(minutesLater(14)));
    QCOMPARE(CsConfig::instance()->workStatus, 3);
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status"), 2));
    QCOMPARE(reports(), (QStringList{QString::number(status), QStringLiteral("3")}));
    QCOMPARE(f->statusDot()->toolTip(), QStringLiteral("当前：离开（自动）（点击切换工作状态）"));
    QCOMPARE(f->statusLabel()->text(), QStringLiteral("已自动设为离开（10 分钟无操作）"));
    QVERIFY(trayToolTip().endsWith(QStringLiteral("\n离开（自动）")));
    QVERIFY2(avatarCentreAlpha() < 160, qPrintable(QString::number(avatarCentreAlpha())));
    // Without a session idle source nothing is left to ask until the agent is back.
    QCOMPARE(pendingChecks(), 0);

    f->desktop.setNow(minutesLater(30));
    pressKey();
    QCOMPARE(CsConfig::instance()->workStatus, status);
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status"), 3));
    QCOMPARE(reports(), (QStringList{QString::number(status), QStringLiteral("3"), QString::number(status)}));
    QCOMPARE(f->statusLabel()->text(), backText);
    QVERIFY(!trayToolTip().contains(QStringLiteral("离开")));
    QCOMPARE(avatarCentreAlpha(), 255);
    QVERIFY(!f->statusDot()->toolTip().contains(QStringLiteral("自动")));
    // Only once: more input reports nothing.
    pressKey();
    QVERIFY(!f->site.waitForAction(QStringLiteral("agent_status"), 4, 300));
    // And the watch starts over from the return.
    QCOMPARE(pendingChecks(), 1);
    QVERIFY(runCheckAt(minutesLater(39)));
    QCOMPARE(CsConfig::instance()->workStatus, status);
    QVERIFY(runCheckAt(minutesLater(40)));
    QCOMPARE(CsConfig::instance()->workStatus, 3);
}

void TestAway::sessionInputKeepsOnlineAndBringsBack()
{
    QVERIFY(startWithAutoAway());
    // The agent works in another program: nothing in this one, but the session saw input 30 s ago.
    f->desktop.setSessionIdleMs(30 * 1000);
    QVERIFY(runCheckAt(minutesLater(10)));
    QCOMPARE(CsConfig::instance()->workStatus, 1);
    QCOMPARE(f->scheduled.last().delayMs, (10 * 60 - 30) * 1000);

    // The screen locks.
    f->desktop.setSessionIdleMs(std::numeric_limits<qint64>::max());
    QVERIFY(runCheckAt(minutesLater(20)));
    QCOMPARE(CsConfig::instance()->workStatus, 3);
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status"), 2));

    // Still locked at the next look.
    QVERIFY(runCheckAt(minutesLater(21)));
    QCOMPARE(CsConfig::instance()->workStatus, 3);
    // Unlocked and typing in another program: back without touching this one.
    f->desktop.setSessionIdleMs(2000);
    QVERIFY(runCheckAt(minutesLater(22)));
    QCOMPARE(CsConfig::instance()->workStatus, 1);
    QCOMPARE(f->statusLabel()->text(), QStringLiteral("已自动恢复为在线"));
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status"), 3));
    QCOMPARE(reports(), (QStringList{QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("1")}));
}

void TestAway::chosenStatusWhileAwayIsKept_data()
{
    QTest::addColumn<int>("menuRow");
    QTest::addColumn<int>("chosen");
    QTest::newRow("busy") << 1 << 2;
    QTest::newRow("away itself") << 2 << 3;
}

void TestAway::chosenStatusWhileAwayIsKept()
{
    QFETCH(int, menuRow);
    QFETCH(int, chosen);
    QVERIFY(startWithAutoAway());
    QVERIFY(runCheckAt(minutesLater(10)));
    QCOMPARE(CsConfig::instance()->workStatus, 3);
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status"), 2));

    // A click from code: no input event, as when the tray or a remote tool would pick it.
    f->desktop.answerMenuAt(menuRow);
    f->statusDot()->click();
    QCOMPARE(CsConfig::instance()->workStatus, chosen);
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status"), 3));

    f->desktop.setNow(minutesLater(12));
    pressKey();
    QCOMPARE(CsConfig::instance()->workStatus, chosen);
    QVERIFY(!f->site.waitForAction(QStringLiteral("agent_status"), 4, 300));
    QVERIFY(f->statusLabel()->text() != QStringLiteral("已自动恢复为在线"));
    // A status chosen as "离开" is never taken back by a later check either.
    f->desktop.setSessionIdleMs(1000);
    QVERIFY(runCheckAt(minutesLater(60)));
    QCOMPARE(CsConfig::instance()->workStatus, chosen);
}

void TestAway::settingsTurnItOn()
{
    f->startWith();
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_status")));
    f->desktop.answerDialog([](QDialog &d) {
        auto *check = d.findChild<QCheckBox *>(QStringLiteral("autoAwayCheck"));
        auto *minutes = d.findChild<QSpinBox *>(QStringLiteral("autoAwaySpin"));
        auto *save = d.findChild<QPushButton *>(QStringLiteral("primaryBtn"));
        // Off and ten minutes until chosen otherwise.
        if (!check || !minutes || !save || check->isChecked() || minutes->value() != 10)
            return int(QDialog::Rejected);
        check->setChecked(true);
        minutes->setValue(15);
        save->click();
        return d.result();
    });
    f->window->findChild<QPushButton *>(QStringLiteral("settingsButton"))->click();
    QCOMPARE(f->desktop.dialogs, QStringList{QStringLiteral("CSSettingsDialog")});
    QSettings stored(CsConfig::instance()->filePath(), QSettings::IniFormat);
    QCOMPARE(stored.value(QStringLiteral("cs/autoAway")).toBool(), true);
    QCOMPARE(stored.value(QStringLiteral("cs/autoAwayMinutes")).toInt(), 15);
    QCOMPARE(pendingChecks(), 1);
    QCOMPARE(f->scheduled.last().delayMs, 15 * 60 * 1000);
    QVERIFY(runCheckAt(minutesLater(15)));
    QCOMPARE(CsConfig::instance()->workStatus, 3);
}

void TestAway::quittingWhileAwayKeepsTheStatusFromBefore()
{
    QVERIFY(startWithAutoAway(2));
    QVERIFY(runCheckAt(minutesLater(10)));
    QCOMPARE(CsConfig::instance()->workStatus, 3);
    f->window.reset();
    // Whoever starts the program next is at the keyboard.
    CsConfig::instance()->load();
    QCOMPARE(CsConfig::instance()->workStatus, 2);
}

CS_TEST_MAIN(TestAway)
#include "tst_away.moc"
