/*
 * Follows a new message from the poll reply through the real window to what the agent sees and
 * hears. Each test starts a fresh workbench with a first poll at cursor 10, delivers a second poll
 * with messages, and then reads the recorded sounds, flashes and balloons as well as the window's
 * own tray icon, badge and timers. Settings have to be changed before the start, and the start has
 * to come before any delivery. Blinking is stepped by hand, with the timers stopped, so that real
 * ticks do not disturb the count.
 */
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include <QTimer>

// New visitor messages against the real window and the fake site: sound, tray blinking,
// taskbar flashing, balloon and badge, and how they stop.
class TestAlerts : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void hiddenWindowGetsTheFullAlert();
    void trayBlinksTwelveStepsAndBadgeTen();
    void newAlertRestartsTheCount();
    void activeWindowOnThatSessionGetsSoundAndBadge();
    void anotherSessionSelectedGetsTheFullAlert();
    void twoMessagesTwoSoundsOneBalloon();
    void notificationSaysWhoAndWhat_data();
    void notificationSaysWhoAndWhat();
    void clickingTheNotificationOpensThatSession();
    void quietMessages_data();
    void quietMessages();
    void silentSettings_data();
    void silentSettings();
    void activationStopsEverything_data();
    void activationStopsEverything();

private:
    // Starts the window on sessions 7 and 8 (7 selected) with the first cursor at 10.
    void start(bool visible);
    // One more poll carrying these messages.
    void deliver(const QJsonArray &messages);
    // The window's parts are looked up at each call, by type here and by object name below, so
    // nothing is held on to across a restart of the workbench.
    QSystemTrayIcon *tray() const { return w->window->findChild<QSystemTrayIcon *>(); }
    QLabel *badge() const { return w->window->findChild<QLabel *>(QStringLiteral("navBadge")); }
    QTimer *timer(const char *name) const { return w->window->findChild<QTimer *>(QLatin1String(name)); }
    int sounds() const { return int(w->desktop.sounds.size()); }
    const QList<FakeDesktop::Notification> &balloons() const { return w->desktop.notifications; }
    // Returned as a changeable reference so that start can clear what was recorded before the test
    // proper.
    QList<bool> &flashes() const { return w->desktop.flashes; }

    std::unique_ptr<Workbench> w;
};

void TestAlerts::init()
{
    // A new window and desktop for each row, so counts such as sounds() begin at zero.
    w = std::make_unique<Workbench>();
}

void TestAlerts::cleanup()
{
    w.reset();
}

// A failed check in here or in deliver leaves only the helper, not the test that called it, so
// later failures in the same test may just follow from the first.
void TestAlerts::start(bool visible)
{
    w->start(pollData(10, sessions({7, 8})));
    QVERIFY(w->waitScheduled(1));
    if (visible) {
        w->window->show();
        w->window->activateWindow();
        // Activation is up to the window system and takes time. Without the wait a message could
        // arrive while the window does not yet count as being in front.
        QVERIFY(QTest::qWaitForWindowActive(w->window.get()));
    }
    // Activating the window may already have recorded a flash being switched off; clearing leaves
    // only what the delivered messages cause.
    flashes().clear();
}

void TestAlerts::deliver(const QJsonArray &messages)
{
    // The reply's cursor, 20, lies above the ids the tests send, such as 11 and 12. They still
    // alert, because ids are measured against the first cursor, 10, and not against later ones.
    QVERIFY(w->poll(pollData(20, sessions({7, 8}), messages)));
}

void TestAlerts::hiddenWindowGetsTheFullAlert()
{
    start(false);
    // Session 7 is selected, but with the window hidden that does not count as being looked at, so
    // every kind of alert is expected.
    deliver({siteMessage(7, 11, "visitor", QStringLiteral("你好"))});
    QCOMPARE(sounds(), 1);
    QVERIFY(timer("trayBlinkTimer")->isActive());
    QCOMPARE(timer("trayBlinkTimer")->interval(), 420);
    QCOMPARE(flashes(), QList<bool>{true});
    QCOMPARE(balloons().size(), 1);
    // Who wrote and what: the visitor's name and the message's first line.
    QCOMPARE(balloons().at(0).title, QStringLiteral("访客7"));
    QCOMPARE(balloons().at(0).text, QStringLiteral("你好"));
    QCOMPARE(balloons().at(0).sessionId, 7);
    QCOMPARE(balloons().at(0).icon, QSystemTrayIcon::Information);
    QCOMPARE(balloons().at(0).ms, 4000);
    QVERIFY(timer("badgeBlinkTimer")->isActive());
    QCOMPARE(timer("badgeBlinkTimer")->interval(), 420);
    QCOMPARE(badge()->text(), QStringLiteral("!"));
    // Wholly inside the bar, away from the window's corner, on the avatar's corner.
    const QWidget *bar = w->window->findChild<QWidget *>(QStringLiteral("navBar"));
    // geometry() is relative to the parent widget, so these comparisons hold as long as badge and
    // avatar both sit directly in the bar. The inset of 2 pixels on each side keeps the badge off
    // the bar's edge.
    QVERIFY(bar->rect().adjusted(2, 2, -2, -2).contains(badge()->geometry()));
    const QRect avatar = w->window->findChild<QWidget *>(QStringLiteral("avatarButton"))->geometry();
    QVERIFY(badge()->geometry().intersects(avatar));
}

void TestAlerts::trayBlinksTwelveStepsAndBadgeTen()
{
    start(false);
    deliver({siteMessage(7, 11, "visitor", QStringLiteral("在吗"))});
    // Asks isHidden and not isVisible, because a child of a hidden window is never visible, while
    // isHidden tells whether the badge itself was switched off.
    QVERIFY(!badge()->isHidden());
    // Stepped by hand from here on.
    timer("trayBlinkTimer")->stop();
    timer("badgeBlinkTimer")->stop();

    const QString plainTip = QStringLiteral("Korvanesti客服端");
    const QString alertTip = QStringLiteral("● 有新消息！点击查看");
    QStringList tips;
    QList<qint64> icons;
    for (int i = 0; i < 12; ++i) {
        // The tooltip and the icon are read after each step, so entry 0 belongs to count 12 and
        // entry 11 to count 1.
        QMetaObject::invokeMethod(timer("trayBlinkTimer"), "timeout");
        tips << tray()->toolTip();
        icons << tray()->icon().cacheKey();
    }
    // 12, 11, ... 1: the alert icon on even counts; the last step leaves the plain icon.
    QStringList expected;
    for (int t = 12; t >= 2; --t)
        expected << (t % 2 == 0 ? alertTip : plainTip);
    expected << plainTip;
    QCOMPARE(tips, expected);
    // Equal cache keys mean the same icon: the two images alternate, and each is used again
    // instead of being made anew at every step.
    QVERIFY(icons.at(0) != icons.at(1));
    QCOMPARE(icons.at(1), icons.at(11));
    QCOMPARE(icons.at(0), icons.at(2));

    QList<bool> shown;
    for (int i = 0; i < 10; ++i) {
        QMetaObject::invokeMethod(timer("badgeBlinkTimer"), "timeout");
        shown << !badge()->isHidden();
    }
    // Counts 10 down to 1, shown on the even ones. This is the state after each step, so the tenth
    // entry is the badge as it stays.
    QCOMPARE(shown, (QList<bool>{true, false, true, false, true, false, true, false, true, false}));
    QVERIFY(badge()->isHidden());
}

void TestAlerts::newAlertRestartsTheCount()
{
    start(false);
    deliver({siteMessage(7, 11, "visitor", QStringLiteral("一"))});
    timer("trayBlinkTimer")->stop();
    // Eleven steps leave a count of 1, whose step would show the plain icon. Only a restart at 12
    // can make the next step show the alert.
    for (int i = 0; i < 11; ++i)
        QMetaObject::invokeMethod(timer("trayBlinkTimer"), "timeout");
    // The second message has to meet a blink that is still running, as it would without stepping
    // by hand.
    timer("trayBlinkTimer")->start();
    deliver({siteMessage(7, 12, "visitor", QStringLiteral("二"))});
    // The next step counts down from 12 again, so it shows the alert icon.
    timer("trayBlinkTimer")->stop();
    QMetaObject::invokeMethod(timer("trayBlinkTimer"), "timeout");
    QCOMPARE(tray()->toolTip(), QStringLiteral("● 有新消息！点击查看"));
}

void TestAlerts::activeWindowOnThatSessionGetsSoundAndBadge()
{
    start(true);
    // Session 7 is selected in the active window, so its message is already in view and the tray,
    // the balloon and the taskbar stay quiet.
    deliver({siteMessage(7, 11, "visitor", QStringLiteral("你好"))});
    QCOMPARE(sounds(), 1);
    QVERIFY(timer("badgeBlinkTimer")->isActive());
    QVERIFY(!timer("trayBlinkTimer")->isActive());
    QVERIFY(balloons().isEmpty());
    // Only a flash being switched on would be wrong here; one being switched off is allowed.
    QVERIFY(!flashes().contains(true));
}

void TestAlerts::anotherSessionSelectedGetsTheFullAlert()
{
    start(true);
    // Same active window, but the message is for session 8. Being in front is not enough; the
    // session itself has to be the one selected.
    deliver({siteMessage(8, 11, "visitor", QStringLiteral("你好"))});
    QCOMPARE(sounds(), 1);
    QVERIFY(timer("trayBlinkTimer")->isActive());
    QCOMPARE(balloons().size(), 1);
    QCOMPARE(flashes(), QList<bool>{true});
    QVERIFY(timer("badgeBlinkTimer")->isActive());
}

void TestAlerts::twoMessagesTwoSoundsOneBalloon()
{
    start(false);
    // Both messages come in one poll, too close together for a second balloon. Sound and taskbar
    // flash are not spaced, so each of them happens twice.
    deliver({siteMessage(7, 11, "visitor", QStringLiteral("一")), siteMessage(8, 12, "visitor", QStringLiteral("二"))});
    QCOMPARE(sounds(), 2);
    QCOMPARE(balloons().size(), 1);
    QCOMPARE(flashes(), (QList<bool>{true, true}));
}

// Each row uses session 8, so the title is the same throughout and only the text differs.
void TestAlerts::notificationSaysWhoAndWhat_data()
{
    QTest::addColumn<QJsonObject>("message");
    QTest::addColumn<QString>("text");
    // Nothing listens there, so the downloads fail at once.
    QJsonObject picture = siteMessage(8, 11, "visitor", QString());
    picture.insert(QStringLiteral("type"), QStringLiteral("image"));
    picture.insert(QStringLiteral("file"),
                   QJsonObject{{QStringLiteral("name"), QStringLiteral("p.png")},
                               {QStringLiteral("url"), QStringLiteral("http://127.0.0.1:1/p")}});
    QJsonObject file = siteMessage(8, 11, "visitor", QString());
    file.insert(QStringLiteral("type"), QStringLiteral("file"));
    file.insert(QStringLiteral("file"), QJsonObject{{QStringLiteral("name"), QStringLiteral("报价单.pdf")},
                                                    {QStringLiteral("url"), QStringLiteral("http://127.0.0.1:1/f")}});
    QTest::newRow("text: its first line")
        << siteMessage(8, 11, "visitor", QStringLiteral("  订单 42\n第二行")) << QStringLiteral("订单 42");
    QTest::newRow("markup stays text") << siteMessage(8, 11, "visitor", QStringLiteral("<b>粗</b>"))
                                       << QStringLiteral("<b>粗</b>");
    // The limit counts the ellipsis: 100 characters become 79 and the ellipsis, 80 in all.
    QTest::newRow("long line cut at 80") << siteMessage(8, 11, "visitor", QString(100, QLatin1Char('x')))
                                         << QString(79, QLatin1Char('x')) + QStringLiteral("…");
    QTest::newRow("picture") << picture << QStringLiteral("[图片]");
    QTest::newRow("file with its name") << file << QStringLiteral("[文件] 报价单.pdf");
}

void TestAlerts::notificationSaysWhoAndWhat()
{
    QFETCH(QJsonObject, message);
    QFETCH(QString, text);
    start(false);
    deliver({message});
    QCOMPARE(balloons().size(), 1);
    QCOMPARE(balloons().at(0).title, QStringLiteral("访客8"));
    QCOMPARE(balloons().at(0).text, text);
    QCOMPARE(balloons().at(0).sessionId, 8);
}

void TestAlerts::clickingTheNotificationOpensThatSession()
{
    start(false);
    deliver({siteMessage(8, 11, "visitor", QStringLiteral("看我"))});
    // Session 7 is the selected one and has no messages, so what is shown after the click can only
    // come from switching to session 8.
    QVERIFY(w->shownMessages().isEmpty());
    QVERIFY(!w->window->isVisible());
    QVERIFY(w->desktop.clickNotification(0));
    // Showing the window may take a turn of the event loop, so this check is retried. The valid
    // index is tested before the row's id is read from it.
    QTRY_VERIFY(w->window->isVisible());
    QVERIFY(w->list()->currentIndex().isValid());
    QCOMPARE(w->currentRowId(), 8);
    QCOMPARE(w->shownMessages(), QStringList{QStringLiteral("them:看我")});
}

// With the first cursor at 10, an id has to be 11 or more and the sender a visitor. The agent's
// message has a new id and is quiet because of its sender alone.
void TestAlerts::quietMessages_data()
{
    QTest::addColumn<QJsonObject>("message");
    QTest::newRow("id at the first cursor") << siteMessage(7, 10, "visitor", QStringLiteral("旧"));
    QTest::newRow("id below the first cursor") << siteMessage(7, 3, "visitor", QStringLiteral("旧"));
    QTest::newRow("the agent's own message") << siteMessage(7, 11, "agent", QStringLiteral("我说"));
    QTest::newRow("no id") << siteMessage(7, 0, "visitor", QStringLiteral("无号"));
}

void TestAlerts::quietMessages()
{
    QFETCH(QJsonObject, message);
    start(false);
    deliver({message});
    // A quiet message must leave no trace at all, not even the badge, which otherwise blinks for a
    // session that is in view.
    QCOMPARE(sounds(), 0);
    QVERIFY(balloons().isEmpty());
    QVERIFY(badge()->isHidden());
    QVERIFY(!timer("trayBlinkTimer")->isActive());
    QVERIFY(!timer("badgeBlinkTimer")->isActive());
    QVERIFY(flashes().isEmpty());
}

void TestAlerts::silentSettings_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("sound");
    // The switch wins over the chosen sound: a valid file name stays silent while sound is off.
    QTest::newRow("sound switched off") << false << QStringLiteral("ding.wav");
    QTest::newRow("sound none") << true << QStringLiteral("none");
    QTest::newRow("sound empty") << true << QString();
}

void TestAlerts::silentSettings()
{
    QFETCH(bool, enabled);
    QFETCH(QString, sound);
    // The configuration is a single shared object and is set before the window starts, so the
    // first poll already runs with these values.
    CsConfig::instance()->soundEnabled = enabled;
    CsConfig::instance()->sound = sound;
    start(false);
    deliver({siteMessage(7, 11, "visitor", QStringLiteral("你好"))});
    QCOMPARE(sounds(), 0);
    // Silence covers the sound only; the balloon and both blinks go on as usual.
    QCOMPARE(balloons().size(), 1);
    QVERIFY(timer("trayBlinkTimer")->isActive());
    QVERIFY(timer("badgeBlinkTimer")->isActive());
}

// Both ways bring the window to the front, one through the tray icon's own signal and one as the
// window system would do it.
void TestAlerts::activationStopsEverything_data()
{
    QTest::addColumn<bool>("throughTray");
    QTest::newRow("tray click") << true;
    QTest::newRow("window activated") << false;
}

void TestAlerts::activationStopsEverything()
{
    QFETCH(bool, throughTray);
    start(false);
    deliver({siteMessage(7, 11, "visitor", QStringLiteral("你好"))});
    timer("trayBlinkTimer")->stop();
    // One step puts the alert icon and tooltip in the tray, so there is something to set back. The
    // timer is then started again, or its being stopped later would prove nothing.
    QMetaObject::invokeMethod(timer("trayBlinkTimer"), "timeout");
    timer("trayBlinkTimer")->start();
    QCOMPARE(tray()->toolTip(), QStringLiteral("● 有新消息！点击查看"));

    if (throughTray) {
        // Trigger is a plain click on the tray icon. The checks below follow without a wait, so
        // the click has to show the window and end the alerts before the signal returns.
        emit tray()->activated(QSystemTrayIcon::Trigger);
    } else {
        w->window->show();
        w->window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w->window.get()));
    }
    QVERIFY(w->window->isVisible());
    QVERIFY(!timer("trayBlinkTimer")->isActive());
    QVERIFY(!timer("badgeBlinkTimer")->isActive());
    QVERIFY(badge()->isHidden());
    QCOMPARE(tray()->toolTip(), QStringLiteral("Korvanesti客服端"));
    // Only the first and last entries are compared: the message switched flashing on and the
    // activation has to leave it off, however often it was switched off in between.
    QCOMPARE(flashes().first(), true);
    QCOMPARE(flashes().last(), false);
}

CS_TEST_MAIN(TestAlerts)
#include "tst_alerts.moc"
