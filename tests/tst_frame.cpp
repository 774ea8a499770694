/*
 * Builds the main window on a fake desktop and checks what a user sees of its frame: title, tray
 * tooltip and menu, painted icons, layout, and the moves between shown, minimised and hidden. The
 * credential store is installed once, before any window exists; then every test row gets a new
 * desktop and the shared configuration set again. A window takes the desktop as a raw pointer, so
 * tests keep their windows local and they are gone before the next row replaces the desktop.
 * Balloons are read back from the desktop's notifications, the tray icon as a child of the window.
 */
#include "chat/chatformat.h"
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "mainwindow/frameicons.h"
#include "mainwindow/workstatusui.h"
#include "media/avatars.h"
#include "support/fakedesktop.h"
#include "support/testmain.h"
#include "system/credentialstore.h"

#include <QImage>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QSplitter>

// The window frame: title and tray texts, the alert icon, closing to the tray, and coming back.
class TestFrame : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void titleAndTrayTooltip_data();
    void titleAndTrayTooltip();
    void alertDot_data();
    void alertDot();
    void alertPixmapIsPainted();
    void quitIconIsAPowerMark_data();
    void quitIconIsAPowerMark();
    void pixmapsFollowThePixelRatio_data();
    void pixmapsFollowThePixelRatio();
    void layout();
    void closeHidesWithBalloon();
    void withoutTrayCloseMinimises();
    void trayActivation_data();
    void trayActivation();
    void showMenuItemHasNoBalloon();

private:
    // Replaced in init(), so a window that outlived its test would be left with a dangling
    // pointer.
    std::unique_ptr<FakeDesktop> m_desktop;
    // Registered by address in initTestCase(), so it has to live as long as the test object does.
    MemoryCredentialStore m_store;
};

void TestFrame::initTestCase()
{
    setCredentialStore(&m_store);
}

void TestFrame::init()
{
    // Qt Test calls init() before each data row, so the checks on notifications count from an
    // empty list every time.
    m_desktop = std::make_unique<FakeDesktop>();
    CsConfig *c = CsConfig::instance();
    // The configuration is one shared object and titleAndTrayTooltip() leaves another name in it;
    // the balloon titles checked further down rely on this one.
    c->companyName = QStringLiteral("Korvanesti");
    // Bound to a site that refuses at once: no settings dialog, polls fail quietly.
    c->bound = true;
    c->agentKey = QStringLiteral("k");
    c->siteUrl = QStringLiteral("http://127.0.0.1:1");
}

void TestFrame::titleAndTrayTooltip_data()
{
    QTest::addColumn<QString>("company");
    QTest::addColumn<QString>("shown");
    // The fallback cannot come from the configuration, because the test overwrites the name set in
    // init() with the empty one.
    QTest::newRow("empty") << QString() << QStringLiteral("Korvanesti");
    QTest::newRow("blanks only") << QStringLiteral("   ") << QStringLiteral("Korvanesti");
    // Blanks around the name are cut off before the title and the tooltip are put together.
    QTest::newRow("padded name") << QStringLiteral("  星河科技 ") << QStringLiteral("星河科技");
}

void TestFrame::titleAndTrayTooltip()
{
    QFETCH(QString, company);
    QFETCH(QString, shown);
    // Set before the window is built: the first checks are on the texts the constructor leaves,
    // with no update asked for.
    CsConfig::instance()->companyName = company;
    CsMainWindow w(m_desktop.get());
    QCOMPARE(w.appDisplayName(), shown);
    QCOMPARE(w.windowTitle(), shown + QStringLiteral(" - 在线客服工作台"));
    auto *tray = w.findChild<QSystemTrayIcon *>();
    QVERIFY(tray);
    QCOMPARE(tray->toolTip(), shown + QStringLiteral("客服端"));

    CsConfig::instance()->companyName = QStringLiteral("Acme");
    // One call has to refresh both texts; the tooltip is not updated separately.
    w.updateWindowTitle();
    QCOMPARE(w.windowTitle(), QStringLiteral("Acme - 在线客服工作台"));
    QCOMPARE(tray->toolTip(), QStringLiteral("Acme客服端"));
}

// The rows expect a dot half as wide as the icon, rounded down but no less than 14 px, placed 1 px
// from the top and right edges. For 64 px that is 32 wide, with its left edge at 64 - 32 - 1 = 31.
void TestFrame::alertDot_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QRect>("dot");
    // Half of 20 would be 10, so the minimum of 14 applies: left edge at 20 - 14 - 1 = 5.
    QTest::newRow("20 px") << 20 << QRect(5, 1, 14, 14);
    QTest::newRow("29 px") << 29 << QRect(14, 1, 14, 14);
    // The first width whose half, 15, exceeds the minimum; at 29 the half rounds down to 14.
    QTest::newRow("30 px") << 30 << QRect(14, 1, 15, 15);
    QTest::newRow("64 px") << 64 << QRect(31, 1, 32, 32);
}

void TestFrame::alertDot()
{
    QFETCH(int, width);
    QFETCH(QRect, dot);
    QCOMPARE(alertDotRect(width), dot);
}

void TestFrame::alertPixmapIsPainted()
{
    // At 64 px the dot covers x from 31 to 62 and y from 1 to 32, which is what the two sample
    // points below are chosen by.
    QPixmap plain(64, 64);
    plain.fill(Qt::blue);
    const QImage painted = paintAlertPixmap(plain).toImage();
    QCOMPARE(painted.size(), QSize(64, 64));
    // Inside the dot, off the "!" stroke: the badge red.
    QCOMPARE(QColor(painted.pixel(38, 24)), QColor(QStringLiteral("#fa5151")));
    // Outside the dot the picture is untouched.
    QCOMPARE(QColor(painted.pixel(10, 50)), QColor(Qt::blue));
    // A null picture comes back null, so a missing icon does not turn into a lone badge.
    QVERIFY(paintAlertPixmap(QPixmap()).isNull());
}

void TestFrame::quitIconIsAPowerMark_data()
{
    // Points of the 48-px icon: the ring's centre is (24, 25), its radius 13.
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<bool>("drawn");
    // This point lies 4 right of and 12 above the centre, about 12.6 away, so a closed ring of
    // radius 13 would cover it.
    QTest::newRow("gap beside the bar") << QPoint(28, 13) << false;
    // 15 above the centre and so beyond the ring's radius: the bar has to stick out of the gap.
    QTest::newRow("bar in the gap") << QPoint(24, 10) << true;
    // The three ring points are the centre moved by the radius: 24 - 13 = 11, 24 + 13 = 37 and 25
    // + 13 = 38.
    QTest::newRow("ring's left") << QPoint(11, 25) << true;
    QTest::newRow("ring's right") << QPoint(37, 25) << true;
    QTest::newRow("ring's bottom") << QPoint(24, 38) << true;
}

// A ring closed at the top with an arrow-like end reads as "refresh", not as the way out.
void TestFrame::quitIconIsAPowerMark()
{
    QFETCH(QPoint, at);
    QFETCH(bool, drawn);
    // At ratio 1.0 the pixels of the image are the icon's own coordinates, so the points need no
    // scaling.
    const QImage icon = navIcon(QStringLiteral("quit"), false, 1.0).toImage();
    // Alpha runs to 255; the threshold keeps a faint anti-aliased edge from counting as drawn.
    QCOMPARE(qAlpha(icon.pixel(at)) > 100, drawn);
}

void TestFrame::pixmapsFollowThePixelRatio_data()
{
    QTest::addColumn<QString>("kind");
    // The expected side at ratio 1. Only the avatar is drawn to this number; the other kinds have
    // their own size, so their rows must be changed along with it.
    QTest::addColumn<int>("logical");
    QTest::newRow("avatar of the navigation bar") << QStringLiteral("avatar") << 38;
    QTest::newRow("avatar of a session row") << QStringLiteral("avatar") << 42;
    QTest::newRow("navigation icon") << QStringLiteral("nav") << 48;
    QTest::newRow("status dot") << QStringLiteral("dot") << 12;
    QTest::newRow("current status dot") << QStringLiteral("checked dot") << 16;
    QTest::newRow("chat tool icon") << QStringLiteral("tool") << 24;
    QTest::newRow("file mark") << QStringLiteral("file mark") << 22;
}

void TestFrame::pixmapsFollowThePixelRatio()
{
    QFETCH(QString, kind);
    QFETCH(int, logical);
    const auto make = [&](qreal dpr) {
        if (kind == QLatin1String("avatar"))
            return avatarPixmap(QStringLiteral("female/05.gif"), logical, dpr);
        if (kind == QLatin1String("nav"))
            return navIcon(QStringLiteral("chat"), true, dpr);
        if (kind == QLatin1String("tool"))
            return makeToolIcon(QStringLiteral("smile"), dpr);
        if (kind == QLatin1String("file mark"))
            return fileMarkPixmap(22, dpr);
        // Both status dots end up here, and so would a misspelt kind in a new row.
        return workStatusDotPixmap(1, kind == QLatin1String("checked dot"), dpr);
    };
    const QPixmap one = make(1.0);
    const QPixmap two = make(2.0);
    QCOMPARE(one.size(), QSize(logical, logical));
    QCOMPARE(two.size(), QSize(2 * logical, 2 * logical));
    // QPixmap::size() counts device pixels. Without the ratio set on it, the picture would be
    // shown at twice its size instead of finer.
    QCOMPARE(two.devicePixelRatio(), 2.0);
    // The same picture, drawn finer: the middle has the same colour at both ratios.
    const QColor a = one.toImage().pixelColor(logical / 2, logical / 2);
    // The middle of the doubled picture: for 38 px, (19, 19) in the small one and (38, 38) here.
    const QColor b = two.toImage().pixelColor(logical, logical);
    // Smoothed edges fall differently at the two sizes, so each channel may differ by up to 39.
    QVERIFY2(qAbs(a.red() - b.red()) < 40 && qAbs(a.green() - b.green()) < 40 && qAbs(a.blue() - b.blue()) < 40,
             qPrintable(a.name() + QLatin1Char(' ') + b.name()));
    // Drawn at the finer size, not blown up from the small one.
    const QImage blownUp = one.toImage().scaled(two.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    // Images of different formats compare as unequal, so without the conversion this check could
    // pass on the format alone.
    QVERIFY(two.toImage().convertToFormat(blownUp.format()) != blownUp);
}

void TestFrame::layout()
{
    CsMainWindow w(m_desktop.get());
    QCOMPARE(w.size(), QSize(1000, 680));
    auto *status = w.findChild<QLabel *>(QStringLiteral("statusLabel"));
    QVERIFY(status);
    // A label guesses the format by default; plain text shows markup in a status message as it
    // stands.
    QCOMPARE(status->textFormat(), Qt::PlainText);
    auto *nav = w.findChild<QFrame *>(QStringLiteral("navBar"));
    QVERIFY(nav);
    QCOMPARE(nav->width(), 60);
    auto *badge = w.findChild<QLabel *>(QStringLiteral("navBadge"));
    QVERIFY(badge);
    // isHidden() tells of the badge itself; isVisible() would be false here anyway, since the
    // window is not shown yet.
    QVERIFY(badge->isHidden());
    QCOMPARE(badge->parentWidget(), nav);
    auto *list = w.findChild<QListView *>(QStringLiteral("sessionList"));
    QVERIFY(list);
    QCOMPARE(list->contextMenuPolicy(), Qt::CustomContextMenu);
    auto *splitter = w.findChild<QSplitter *>(QStringLiteral("mainSplitter"));
    QVERIFY(splitter);
    QCOMPARE(splitter->count(), 2);
    // A line of one pixel between the list and the chat panel.
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QImage shot = w.grab().toImage();
    const int left = splitter->widget(0)->geometry().right();
    const int right = splitter->widget(1)->geometry().left();
    // QRect::right() is the last column inside the rectangle, so a difference of 2 leaves exactly
    // one column, left + 1, for the line.
    QCOMPARE(right - left, 2);
    // The picture is of the whole window, so the point is mapped from the splitter to the window
    // first.
    const QPoint line = splitter->mapTo(&w, QPoint(left + 1, splitter->height() / 2));
    QCOMPARE(shot.pixelColor(line).name(), QStringLiteral("#e0e0e0"));
    auto *tray = w.findChild<QSystemTrayIcon *>();
    QVERIFY(tray->isVisible());
    const QList<QAction *> actions = tray->contextMenu()->actions();
    // Other tests trigger these by position, the first to show the window and the last to quit, so
    // the order matters.
    QCOMPARE(actions.size(), 2);
    QCOMPARE(actions.at(0)->text(), QStringLiteral("显示主窗口"));
    QCOMPARE(actions.at(1)->text(), QStringLiteral("退出"));
    QCOMPARE(w.findChild<QPushButton *>(QStringLiteral("sessionsButton"))->toolTip(), QStringLiteral("会话"));
    // The keys are listed below the button's name.
    const QString settingsTip = w.findChild<QPushButton *>(QStringLiteral("settingsButton"))->toolTip();
    QCOMPARE(settingsTip.section(QLatin1Char('\n'), 0, 0), QStringLiteral("设置"));
}

void TestFrame::closeHidesWithBalloon()
{
    CsMainWindow w(m_desktop.get());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // close() returns false when the window ignores the close event, which here means it hid
    // itself instead.
    QVERIFY(!w.close());
    QVERIFY(!w.isVisible());
    QCOMPARE(m_desktop->notifications.size(), 1);
    QCOMPARE(m_desktop->notifications.at(0).title, QStringLiteral("Korvanesti客服端"));
    QCOMPARE(m_desktop->notifications.at(0).text, QStringLiteral("已隐藏到右下角，收到新消息会闪烁提醒"));
    QCOMPARE(m_desktop->notifications.at(0).icon, QSystemTrayIcon::Information);
    QCOMPARE(m_desktop->notifications.at(0).ms, 3000);
}

void TestFrame::withoutTrayCloseMinimises()
{
    // With a tray the way out is in its menu; the window has none of its own.
    {
        CsMainWindow w(m_desktop.get());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(!w.findChild<QPushButton *>(QStringLiteral("quitButton"))->isVisible());
        // Quitting is only a signal of the window, so the test can trigger the way out and carry
        // on.
        QSignalSpy quit(&w, &CsMainWindow::quitRequested);
        QMenu *trayMenu = w.findChild<QSystemTrayIcon *>()->contextMenu();
        QCOMPARE(trayMenu->actions().last()->text(), QStringLiteral("退出"));
        trayMenu->actions().last()->trigger();
        QCOMPARE(quit.count(), 1);
    }

    // Switched off before the second window is built, so that window has no tray from its start.
    m_desktop->setSystemTray(false);
    CsMainWindow w(m_desktop.get());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(!w.close());
    // Still there to come back to, in the taskbar; no balloon from a tray that is not there.
    QVERIFY(w.isVisible());
    // A window system may report the new state late, hence the repeated check.
    QTRY_VERIFY(w.isMinimized());
    QVERIFY(m_desktop->notifications.isEmpty());

    auto *quitButton = w.findChild<QPushButton *>(QStringLiteral("quitButton"));
    QVERIFY(quitButton->isVisible());
    QCOMPARE(quitButton->toolTip(), QStringLiteral("退出"));
    QSignalSpy quit(&w, &CsMainWindow::quitRequested);
    quitButton->click();
    QCOMPARE(quit.count(), 1);
}

void TestFrame::trayActivation_data()
{
    // Carried as a plain int and cast back at the emit, which spares registering the enum as a
    // column type.
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("fronts");
    QTest::newRow("single click") << int(QSystemTrayIcon::Trigger) << true;
    QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << true;
    QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << false;
    QTest::newRow("context menu") << int(QSystemTrayIcon::Context) << false;
}

void TestFrame::trayActivation()
{
    QFETCH(int, reason);
    QFETCH(bool, fronts);
    CsMainWindow w(m_desktop.get());
    w.show();
    w.showMinimized();
    // Minimised and then hidden: showing the window alone would leave it in the taskbar.
    w.hide();
    auto *tray = w.findChild<QSystemTrayIcon *>();
    emit tray->activated(QSystemTrayIcon::ActivationReason(reason));
    QCOMPARE(w.isVisible(), fronts);
    if (!fronts) {
        QVERIFY(m_desktop->notifications.isEmpty());
        return;
    }
    // Visible is not enough, since a minimised window counts as visible too.
    QVERIFY(!(w.windowState() & Qt::WindowMinimized));
    QCOMPARE(m_desktop->notifications.size(), 1);
    QCOMPARE(m_desktop->notifications.at(0).title, QStringLiteral("Korvanesti客服端"));
    QCOMPARE(m_desktop->notifications.at(0).text, QStringLiteral("客服端已经在运行中，已为你切换到主窗口"));
    QCOMPARE(m_desktop->notifications.at(0).ms, 2500);
}

void TestFrame::showMenuItemHasNoBalloon()
{
    CsMainWindow w(m_desktop.get());
    w.hide();
    auto *tray = w.findChild<QSystemTrayIcon *>();
    tray->contextMenu()->actions().at(0)->trigger();
    QVERIFY(w.isVisible());
    // Unlike a click on the tray icon, the menu item named what it would do, so no balloon
    // explains it.
    QVERIFY(m_desktop->notifications.isEmpty());
}

CS_TEST_MAIN(TestFrame)
#include "tst_frame.moc"
