#include "support/fakesite.h"
#include "support/programrun.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include <QDir>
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
    void endSignalsQuitAsTheAgentDoes_data();
    void endSignalsQuitAsTheAgentDoes();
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

void TestKeyStarts::endSignalsQuitAsTheAgentDoes_data()
{
#ifdef Q_OS_UNIX
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
#endif
}

void TestKeyStarts::endSignalsQuitAsTheAgentDoes()
{
#ifdef Q_OS_UNIX
    QFETCH(int, signal);
    QTemporaryDir profile;
    QVERIFY(profile.isValid());
    FakeSite site;
    site.setDefaultReply(FakeReply::ok());
    site.setReply(QStringLiteral("agent_poll"),
                  FakeReply::ok(pollData(7, sessions({3}), {siteMessage(3, 7, "visitor", QStringLiteral("在吗"))})));
    writeBoundProfile(profile.path(), site.url(), QStringLiteral("王小明"), QStringLiteral("key-1"));

    ProgramRun run(QStringLiteral(CS_APP_PATH), profile.path(), qEnvironmentVariable("CS_EMPTY_BUS_ADDRESS"));
    // The second poll is asked once the first reply has been taken in.
    QVERIFY(site.waitForAction(QStringLiteral("agent_poll"), 2, 20000));
    QVERIFY(run.endWith(signal));
    // Ended as by "退出", not by the signal.
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);
    const QDir data(profile.path() + QStringLiteral("/cs_data"));
    const QStringList bindings = data.entryList({QStringLiteral("site-*")}, QDir::Dirs);
    QCOMPARE(bindings.size(), 1);
    QFile history(data.filePath(bindings.first() + QStringLiteral("/history_3.json")));
    QVERIFY(history.open(QIODevice::ReadOnly));
    QVERIFY(history.readAll().contains("在吗"));
#else
    QSKIP("signals are a Unix matter");
#endif
}

CS_TEST_MAIN(TestKeyStarts)
#include "tst_keystarts.moc"
