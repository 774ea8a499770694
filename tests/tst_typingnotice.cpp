/*
 * Drives a workspace built on a fake site and a fake desktop, and reads back from the fake site's
 * call log what was sent about the agent's typing. One test reports a single input change per data
 * row and compares the calls; the other lets the idle timer run out after the selected session has
 * changed. Both build a fresh Bench, select a session before they report input, and find the timer
 * by its object name inside the workspace.
 */
#include "store/csstore.h"
#include "support/fakedesktop.h"
#include "support/fakesiteapi.h"
#include "support/testmain.h"
#include "workspace/conversations.h"
#include "workspace/typingnotice.h"
#include "workspace/workspace.h"

#include <QSignalSpy>
#include <QTimer>

#include <memory>

// The agent's typing as the visitor's page hears of it, without a window.
class TestTypingNotice : public QObject
{
    Q_OBJECT
private slots:
    void changesAreTold_data();
    void changesAreTold();
    void idleGoesToTheSessionSelectedThen();
};

namespace {
struct Bench
{
    // The members' order matters: ws is built from site and the address of desktop, so both are
    // declared before it, and ws is destroyed before desktop.
    Bench()
        : site(new FakeSiteApi)
        , ws(site, BindingPlace{QStringLiteral("https://kefu.example.com"), QString(), QString()}, &desktop,
             [] { return QStringLiteral("k1"); })
    {}
    FakeDesktop desktop;
    FakeSiteApi *site;
    Workspace ws;
};
} // namespace

void TestTypingNotice::changesAreTold_data()
{
    QTest::addColumn<int>("current");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("told");
    QTest::newRow("typing") << 7 << QStringLiteral("您好") << QStringList{QStringLiteral("typing k1 7 1")};
    QTest::newRow("blank is no typing") << 7 << QStringLiteral(" \n ") << QStringList{QStringLiteral("typing k1 7 0")};
    QTest::newRow("emptied") << 7 << QString() << QStringList{QStringLiteral("typing k1 7 0")};
    QTest::newRow("no session selected") << 0 << QStringLiteral("您好") << QStringList();
}

void TestTypingNotice::changesAreTold()
{
    QFETCH(int, current);
    QFETCH(QString, text);
    QFETCH(QStringList, told);
    Bench b;
    b.ws.conversations()->setCurrentSessionId(current);
    b.ws.typing()->inputChanged(text);
    QCOMPARE(b.site->callsOf(QStringLiteral("typing ")), told);
    auto *idle = b.ws.findChild<QTimer *>(QStringLiteral("typingIdleTimer"));
    QVERIFY(idle);
    // Blank and emptied text start the timer as well; it stays still just when no session is
    // selected.
    QCOMPARE(idle->isActive(), current != 0);
}

void TestTypingNotice::idleGoesToTheSessionSelectedThen()
{
    Bench b;
    auto *idle = b.ws.findChild<QTimer *>(QStringLiteral("typingIdleTimer"));
    QCOMPARE(idle->interval(), TypingNotice::kIdleMs);
    QVERIFY(idle->isSingleShot());
    // The pause is shortened; when it ends is not what is checked here.
    idle->setInterval(1);
    b.ws.conversations()->setCurrentSessionId(7);
    b.ws.typing()->inputChanged(QStringLiteral("在"));
    b.ws.conversations()->setCurrentSessionId(8);
    // The first notice went out inside inputChanged, before this spy existed, and no event loop
    // has run since, so the wait ends with the timer's own call.
    QSignalSpy called(b.site, &FakeSiteApi::called);
    QVERIFY(called.wait());
    // Session 7 gets no closing 0: the session is looked up when the timer fires, and by then it
    // is 8.
    QCOMPARE(b.site->callsOf(QStringLiteral("typing ")),
             (QStringList{QStringLiteral("typing k1 7 1"), QStringLiteral("typing k1 8 0")}));
    QVERIFY(!idle->isActive());
}

CS_TEST_MAIN(TestTypingNotice)
#include "tst_typingnotice.moc"
