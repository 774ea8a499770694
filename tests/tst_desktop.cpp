/*
 * Checks the timed calls of the Desktop interface on two implementations: SystemDesktop, where
 * real timers fire, and FakeDesktop, which collects calls in a list for the test to run by hand.
 * One test pins the returned ids and the single run; the other is driven by four rows that pair
 * each implementation with each way a call can lapse. Where real timers are used, a later call
 * acts as the clock that shows the earlier one's moment has passed.
 */
#include "platform/systemdesktop.h"
#include "support/fakedesktop.h"
#include "support/testmain.h"

#include <memory>

// Scheduled calls of the real desktop and of the tests' fake: a cancelled call or one whose
// context is gone never runs, whether its timer fires or a test runs it by hand.
class TestDesktop : public QObject
{
    Q_OBJECT
private slots:
    void systemRunsACallOnceAfterItsDelay();
    void callThatMustNotRun_data();
    void callThatMustNotRun();
};

void TestDesktop::systemRunsACallOnceAfterItsDelay()
{
    SystemDesktop desktop;
    QObject context;
    int runs = 0;
    bool later = false;
    const int first = desktop.schedule(20, &context, [&] { ++runs; });
    const int second = desktop.schedule(120, &context, [&] { later = true; });
    QVERIFY(first != 0);
    QVERIFY(second != 0);
    QVERIFY(first != second);
    QCOMPARE(runs, 0);
    // Once the 120 ms call has fired, the 20 ms one is long due, so a count of 1 shows it was
    // neither lost nor repeated.
    QTRY_VERIFY(later);
    QCOMPARE(runs, 1);
    // Cancelling a spent call is harmless.
    desktop.cancel(first);
    QCOMPARE(runs, 1);
}

void TestDesktop::callThatMustNotRun_data()
{
    QTest::addColumn<bool>("fake");
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("system, cancelled") << false << true;
    QTest::newRow("system, context gone") << false << false;
    QTest::newRow("fake, cancelled") << true << true;
    QTest::newRow("fake, context gone") << true << false;
}

void TestDesktop::callThatMustNotRun()
{
    QFETCH(bool, fake);
    QFETCH(bool, cancelled);
    FakeDesktop fakeDesktop;
    SystemDesktop systemDesktop;
    // The cast gives both branches a common type; the conditional operator finds none between two
    // sibling classes.
    Desktop &desktop = fake ? static_cast<Desktop &>(fakeDesktop) : systemDesktop;

    QObject stays;
    auto goes = std::make_unique<QObject>();
    bool ran = false;
    bool marker = false;
    // Each row has a single cause: a cancelled call hangs on `stays`, which is alive throughout,
    // while the other loses its context and is never cancelled.
    const int id = desktop.schedule(10, cancelled ? &stays : goes.get(), [&] { ran = true; });
    desktop.schedule(80, &stays, [&] { marker = true; });
    if (cancelled)
        desktop.cancel(id);
    else
        goes.reset();

    if (fake) {
        QCOMPARE(fakeDesktop.scheduled.size(), 2);
        // A call whose context is gone stays listed and does not count as cancelled, so run()
        // itself has to notice the missing context.
        QCOMPARE(fakeDesktop.scheduled.at(0).cancelled(), cancelled);
        for (const FakeDesktop::Scheduled &call : qAsConst(fakeDesktop.scheduled))
            call.run();
        QVERIFY(marker);
    } else {
        QTRY_VERIFY(marker);
    }
    QVERIFY(!ran);
}

CS_TEST_MAIN(TestDesktop)
#include "tst_desktop.moc"
