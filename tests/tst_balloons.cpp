// Tray balloons, the notifications of Windows, through Qt's own Windows tray (run with the
// windows platform under Wine): a click on a balloon, as the shell reports it to the icon's
// window, opens the conversation of the last balloon shown.
#include "platform/systemdesktop.h"
#include "support/testmain.h"

#include <QIcon>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include <windows.h>

namespace {
// Qt's tray icons ask the shell for this callback message (NOTIFYICON_VERSION_4: the event in
// the low word of lParam).
constexpr UINT kTrayCallback = WM_APP + 101;

bool clickBalloon()
{
    const HWND window = FindWindowW(nullptr, L"QTrayIconMessageWindow");
    return window && PostMessageW(window, kTrayCallback, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 0));
}
} // namespace

class TestBalloons : public QObject
{
    Q_OBJECT
private slots:
    void clickOpensTheLastBalloonsConversation_data();
    void clickOpensTheLastBalloonsConversation();
};

void TestBalloons::clickOpensTheLastBalloonsConversation_data()
{
    QTest::addColumn<QList<int>>("shown");
    QTest::addColumn<QList<int>>("opened");
    QTest::newRow("one balloon") << QList<int>{7} << QList<int>{7};
    QTest::newRow("a balloon replaces the one before") << QList<int>{9, 10, 11} << QList<int>{11};
    QTest::newRow("the last balloon is about no conversation") << QList<int>{12, 0} << QList<int>{};
}

void TestBalloons::clickOpensTheLastBalloonsConversation()
{
    QFETCH(QList<int>, shown);
    QFETCH(QList<int>, opened);
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    SystemDesktop desktop;
    QList<int> sessions;
    desktop.setNotificationHandler([&](int sid) { sessions.append(sid); });
    QSystemTrayIcon tray(QIcon(QStringLiteral(":/vesk/ico/app.png")));
    tray.show();
    for (int sid : shown)
        desktop.showNotification(&tray, QStringLiteral("访客%1").arg(sid), QStringLiteral("你好"),
                                 QSystemTrayIcon::Information, 4000, sid);

    QSignalSpy clicked(&tray, &QSystemTrayIcon::messageClicked);
    QVERIFY(clickBalloon());
    QVERIFY(clicked.wait(5000));
    QCOMPARE(sessions, opened);
}

CS_TEST_MAIN(TestBalloons)
#include "tst_balloons.moc"
