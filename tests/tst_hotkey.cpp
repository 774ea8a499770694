// The global show/hide shortcut: the key table, and real grabs on a private X server (Xvfb)
// with keys typed by xdotool. The program's own windows stay on the offscreen platform.
#include "platform/globalhotkey.h"
#include "platform/systemdesktop.h"
#include "support/testmain.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

class TestHotkey : public QObject
{
    Q_OBJECT

private slots:
    void keyTable_data();
    void keyTable();
    void initTestCase();
    void cleanupTestCase();
    void grabbedKeyFires();
    void keyTakenByAnotherIsReported();
    void noServerIsReported();
    void registeredKeyFiresOnWindows();
    void systemDesktopHoldsOneShortcut();

private:
    bool type(const QString &keys);
    bool grab(GlobalHotkey &hotkey, const QString &keys);

    QProcess m_xvfb;
    QString m_display;
    QString m_xdotool;
};

void TestHotkey::keyTable_data()
{
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qulonglong>("keysym");
    QTest::addColumn<uint>("modifiers");
    // Windows: the virtual-key code and MOD_ALT 1, MOD_CONTROL 2, MOD_SHIFT 4, MOD_WIN 8.
    QTest::addColumn<uint>("virtualKey");
    QTest::addColumn<uint>("windowsModifiers");
    QTest::newRow("the default Ctrl+Alt+M")
        << QStringLiteral("Ctrl+Alt+M") << true << qulonglong(0x6d) << uint(4 | 8) << 0x4du << uint(2 | 1);
    QTest::newRow("digit with Super") << QStringLiteral("Meta+3") << true << qulonglong(0x33) << uint(64) << 0x33u
                                      << 8u;
    QTest::newRow("function key") << QStringLiteral("Ctrl+Shift+F9") << true << qulonglong(0xffc6) << uint(4 | 1)
                                  << 0x78u << uint(2 | 4);
    QTest::newRow("space") << QStringLiteral("Ctrl+Alt+Space") << true << qulonglong(0x20) << uint(4 | 8) << 0x20u
                           << uint(2 | 1);
    QTest::newRow("a bare letter would take it from everyone")
        << QStringLiteral("M") << false << qulonglong(0) << 0u << 0u << 0u;
    QTest::newRow("shift alone is typing") << QStringLiteral("Shift+M") << false << qulonglong(0) << 0u << 0u << 0u;
    QTest::newRow("a chord of two keys") << QStringLiteral("Ctrl+K, Ctrl+M") << false << qulonglong(0) << 0u << 0u
                                         << 0u;
    QTest::newRow("a key without a form here")
        << QStringLiteral("Ctrl+Alt+Home") << false << qulonglong(0) << 0u << 0u << 0u;
    QTest::newRow("nothing") << QString() << false << qulonglong(0) << 0u << 0u << 0u;
}

void TestHotkey::keyTable()
{
    QFETCH(QString, sequence);
    QFETCH(bool, ok);
    QFETCH(qulonglong, keysym);
    QFETCH(uint, modifiers);
    unsigned long sym = 0;
    unsigned int mods = 0;
    QFETCH(uint, virtualKey);
    QFETCH(uint, windowsModifiers);
    QCOMPARE(x11KeyFor(QKeySequence::fromString(sequence), &sym, &mods), ok);
    unsigned int vk = 0;
    unsigned int winMods = 0;
    QCOMPARE(windowsKeyFor(QKeySequence::fromString(sequence), &vk, &winMods), ok);
    if (ok) {
        QCOMPARE(qulonglong(sym), keysym);
        QCOMPARE(mods, modifiers);
        QCOMPARE(vk, virtualKey);
        QCOMPARE(winMods, windowsModifiers);
    }
}

void TestHotkey::initTestCase()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    m_xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xvfb.isEmpty() || m_xdotool.isEmpty())
        return;
    // Xvfb picks a free display and writes its number to the descriptor it is given.
    m_xvfb.start(xvfb,
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                  QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("640x480x24")});
    QVERIFY(m_xvfb.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_xvfb.canReadLine(), 15000);
    m_display = QLatin1Char(':') + QString::fromLatin1(m_xvfb.readLine()).trimmed();
}

void TestHotkey::cleanupTestCase()
{
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.terminate();
        if (!m_xvfb.waitForFinished(3000)) {
            m_xvfb.kill();
            m_xvfb.waitForFinished();
        }
    }
}

bool TestHotkey::type(const QString &keys)
{
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    xdotool.setProcessEnvironment(env);
    xdotool.start(m_xdotool, {QStringLiteral("key"), keys});
    return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
}

bool TestHotkey::grab(GlobalHotkey &hotkey, const QString &keys)
{
    // A busy Xvfb refuses a new connection now and then; the program asks once, the test may
    // ask until the server takes it.
    bool grabbed = false;
    if (!QTest::qWaitFor([&] { return grabbed || (grabbed = hotkey.setShortcut(QKeySequence::fromString(keys))); },
                         5000))
        qWarning("%s: %s", qPrintable(keys), qPrintable(hotkey.lastError()));
    return grabbed;
}

void TestHotkey::grabbedKeyFires()
{
    if (m_display.isEmpty())
        QSKIP("Xvfb or xdotool is not installed");
    GlobalHotkey hotkey(m_display);
    QSignalSpy fired(&hotkey, &GlobalHotkey::activated);
    QVERIFY(grab(hotkey, QStringLiteral("Ctrl+Alt+M")));
    QVERIFY(type(QStringLiteral("ctrl+alt+m")));
    QVERIFY(fired.wait(5000));
    // With Caps Lock on too.
    QVERIFY(type(QStringLiteral("Caps_Lock")));
    QVERIFY(type(QStringLiteral("ctrl+alt+m")));
    QTRY_COMPARE(fired.size(), 2);
    QVERIFY(type(QStringLiteral("Caps_Lock")));

    // Another key: the old one is let go, so another program can take it.
    QVERIFY(grab(hotkey, QStringLiteral("Ctrl+Alt+K")));
    GlobalHotkey other(m_display);
    QVERIFY(grab(other, QStringLiteral("Ctrl+Alt+M")));
    QVERIFY(type(QStringLiteral("ctrl+alt+k")));
    QTRY_COMPARE(fired.size(), 3);
}

void TestHotkey::keyTakenByAnotherIsReported()
{
    if (m_display.isEmpty())
        QSKIP("Xvfb or xdotool is not installed");
    GlobalHotkey first(m_display);
    QVERIFY(grab(first, QStringLiteral("Ctrl+Alt+J")));
    GlobalHotkey second(m_display);
    QVERIFY(!second.setShortcut(QKeySequence::fromString(QStringLiteral("Ctrl+Alt+J"))));
    QCOMPARE(second.lastError(), QStringLiteral("快捷键已被其他程序占用"));
    // The first still has it.
    QSignalSpy fired(&first, &GlobalHotkey::activated);
    QVERIFY(type(QStringLiteral("ctrl+alt+j")));
    QVERIFY(fired.wait(5000));
}

void TestHotkey::noServerIsReported()
{
#ifdef Q_OS_WIN
    QSKIP("Windows has no display server to be missing");
#endif
    GlobalHotkey hotkey(QStringLiteral(":9999"));
    QVERIFY(!hotkey.setShortcut(QKeySequence::fromString(QStringLiteral("Ctrl+Alt+M"))));
    QVERIFY(!hotkey.lastError().isEmpty());
    QVERIFY(hotkey.setShortcut(QKeySequence()));
}

#ifdef Q_OS_WIN
// Presses the keys in order and lets them go in reverse, as a keyboard would.
static bool pressKeys(std::initializer_list<WORD> keys)
{
    std::vector<INPUT> inputs;
    for (WORD vk : keys) {
        INPUT in = {};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = vk;
        inputs.push_back(in);
    }
    for (auto it = keys.end(); it != keys.begin();) {
        INPUT in = {};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = *--it;
        in.ki.dwFlags = KEYEVENTF_KEYUP;
        inputs.push_back(in);
    }
    return SendInput(UINT(inputs.size()), inputs.data(), sizeof(INPUT)) == inputs.size();
}
#endif

void TestHotkey::registeredKeyFiresOnWindows()
{
#ifndef Q_OS_WIN
    QSKIP("RegisterHotKey is Windows' own");
#else
    GlobalHotkey hotkey;
    QSignalSpy fired(&hotkey, &GlobalHotkey::activated);
    QVERIFY2(hotkey.setShortcut(QKeySequence::fromString(QStringLiteral("Ctrl+Alt+Space"))),
             qPrintable(hotkey.lastError()));
    QVERIFY(pressKeys({VK_CONTROL, VK_MENU, VK_SPACE}));
    QVERIFY(fired.wait(5000));

    // A second holder of the same key is refused; the first keeps it.
    GlobalHotkey other;
    QSignalSpy otherFired(&other, &GlobalHotkey::activated);
    QVERIFY(!other.setShortcut(QKeySequence::fromString(QStringLiteral("Ctrl+Alt+Space"))));
    QCOMPARE(other.lastError(), QStringLiteral("快捷键已被其他程序占用"));

    // Another key: the old one is let go, so the other can take it, and each fires for its own.
    QVERIFY2(hotkey.setShortcut(QKeySequence::fromString(QStringLiteral("Ctrl+Shift+F9"))),
             qPrintable(hotkey.lastError()));
    QVERIFY2(other.setShortcut(QKeySequence::fromString(QStringLiteral("Ctrl+Alt+Space"))),
             qPrintable(other.lastError()));
    QVERIFY(pressKeys({VK_CONTROL, VK_MENU, VK_SPACE}));
    QVERIFY(otherFired.wait(5000));
    QVERIFY(pressKeys({VK_CONTROL, VK_SHIFT, VK_F9}));
    QTRY_COMPARE(fired.size(), 2);
    QCOMPARE(otherFired.size(), 1);
#endif
}

void TestHotkey::systemDesktopHoldsOneShortcut()
{
    if (m_display.isEmpty())
        QSKIP("Xvfb or xdotool is not installed");
    // The desktop asks the X server the program runs on.
    const QByteArray display = qgetenv("DISPLAY");
    qputenv("DISPLAY", m_display.toLocal8Bit());
    const auto restore = qScopeGuard([&] { qputenv("DISPLAY", display); });

    auto desktop = std::make_unique<SystemDesktop>();
    int presses = 0;
    QString error = QStringLiteral("stale");
    // As in grab(): a busy Xvfb may refuse the desktop's first connection for a moment.
    const bool held = QTest::qWaitFor(
        [&] {
            return desktop->setGlobalShortcut(
                QKeySequence(QStringLiteral("Ctrl+Alt+H")), [&] { ++presses; }, &error);
        },
        5000);
    QVERIFY2(held, qPrintable(error));
    QVERIFY(error.isEmpty());
    QVERIFY(type(QStringLiteral("ctrl+alt+h")));
    QTRY_COMPARE(presses, 1);

    // A new key replaces the old one, which another program can then take.
    QVERIFY(desktop->setGlobalShortcut(
        QKeySequence(QStringLiteral("Ctrl+Alt+G")), [&] { presses += 10; }, &error));
    GlobalHotkey other(m_display);
    QVERIFY(grab(other, QStringLiteral("Ctrl+Alt+H")));
    QVERIFY(type(QStringLiteral("ctrl+alt+g")));
    QTRY_COMPARE(presses, 11);

    // A key held by another program is refused with the reason.
    QVERIFY(!desktop->setGlobalShortcut(
        QKeySequence(QStringLiteral("Ctrl+Alt+H")), [&] { ++presses; }, &error));
    QCOMPARE(error, QStringLiteral("快捷键已被其他程序占用"));

    // Ending the desktop lets its key go.
    QVERIFY(desktop->setGlobalShortcut(
        QKeySequence(QStringLiteral("Ctrl+Alt+G")), [&] { ++presses; }, &error));
    desktop.reset();
    GlobalHotkey third(m_display);
    QVERIFY(grab(third, QStringLiteral("Ctrl+Alt+G")));
}

CS_TEST_MAIN(TestHotkey)
#include "tst_hotkey.moc"
