#include "support/fakesite.h"
#include "support/programrun.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include <QTemporaryDir>

// Starts of the real program while the credential store cannot take the key: no session bus, a
// bus without a Secret Service, one that refuses every call and one that never answers (run
// through support/secret-service-faults.sh). The key must survive every start.
class TestKeyStarts : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void keySurvivesAStoreThatFails_data();
    void keySurvivesAStoreThatFails();
};

void TestKeyStarts::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("CS_HANGING_BUS_ADDRESS"))
        QFAIL("run this test through support/secret-service-faults.sh");
}

void TestKeyStarts::keySurvivesAStoreThatFails_data()
{
    QTest::addColumn<QString>("bus"); // the variable that names the bus
    QTest::addColumn<bool>("answers");
    QTest::newRow("no bus at all") << "CS_NO_BUS_ADDRESS" << true;
    QTest::newRow("a bus without the service") << "CS_EMPTY_BUS_ADDRESS" << true;
    QTest::newRow("a service that refuses") << "CS_REFUSING_BUS_ADDRESS" << true;
    QTest::newRow("a service that never answers") << "CS_HANGING_BUS_ADDRESS" << false;
}

void TestKeyStarts::keySurvivesAStoreThatFails()
{
    QFETCH(QString, bus);
    QFETCH(bool, answers);
    const QString address = qEnvironmentVariable(bus.toLatin1().constData());
    QVERIFY(!address.isEmpty());
    QTemporaryDir profile;
    QVERIFY(profile.isValid());
    FakeSite site;
    site.setDefaultReply(FakeReply::ok());
    site.setReply(QStringLiteral("agent_poll"), FakeReply::ok(pollData(1, sessions({3}))));
    writeBoundProfile(profile.path(), site.url(), QStringLiteral("王小明"), QStringLiteral("key-1"));

    for (int start = 1; start <= 2; ++start) {
        ProgramRun run(QStringLiteral(CS_APP_PATH), profile.path(), address);
        // Bound, with the same key, however the store fared the start before.
        QVERIFY2(site.waitForAction(QStringLiteral("agent_poll"), start, 20000), run.errors().constData());
        QCOMPARE(site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("key")),
                 QStringLiteral("key-1"));
        if (answers) {
            QVERIFY2(run.waitForKeySettled(), run.errors().constData());
            QVERIFY(run.keySettledInFile());
        }
        run.stop();
        QSettings file = profileFile(profile.path());
        QCOMPARE(file.value(QStringLiteral("cs/key")).toString(), QStringLiteral("key-1"));
        QCOMPARE(file.value(QStringLiteral("cs/bound")).toBool(), true);
    }
}

CS_TEST_MAIN(TestKeyStarts)
#include "tst_keystarts.moc"
