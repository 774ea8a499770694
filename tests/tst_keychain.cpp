/*
 * Checks from outside the program where the agent key ends up, asking a live keyring with the
 * secret-tool command and reading the settings file itself. Two tests work on the process-wide
 * CsConfig instance, so each first sets the key it starts from. Saving and reading go on in the
 * background: a test starts them, waits for the store to come to rest, then compares. The last
 * test leaves CsConfig alone and runs the built program as a process, with a fake site reporting
 * which key it polled with.
 */
#include "config/csconfig.h"
#include "support/fakesite.h"
#include "support/programrun.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"
#include "system/credentialstore.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

// The settings against a real Secret Service (gnome-keyring in a private D-Bus session, see
// support/secret-service-session.sh): the key lands in the keyring, never in config.ini.
class TestKeychain : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void keyGoesToTheSecretService();
    void plainKeyMigrates();
    void profilesKeepTheirOwnAgents();

private:
    static QString lookup();
    static bool waitForStore();
};

void TestKeychain::initTestCase()
{
    // A failure here makes Qt Test skip the test functions, so nothing runs against the wrong
    // session.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QFAIL("run this test through support/secret-service-session.sh");
}

QString TestKeychain::lookup()
{
    // The two attributes have to match those the key was stored under. No match prints nothing and
    // gives an empty string.
    QProcess p;
    p.start(QStringLiteral("secret-tool"),
            {QStringLiteral("lookup"), QStringLiteral("user"), CsConfig::instance()->keyEntry(),
             QStringLiteral("server"), QCoreApplication::applicationName()});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

bool TestKeychain::waitForStore()
{
    // Also returns true when the store came to rest in a state other than Idle, so callers compare
    // the state themselves.
    return QTest::qWaitFor(
        [] {
            const CsConfig *c = CsConfig::instance();
            return !c->isReadingKey() && c->keyStoreState() != CsConfig::KeyStoreState::Writing;
        },
        20000);
}

void TestKeychain::keyGoesToTheSecretService()
{
    CsConfig *c = CsConfig::instance();
    c->agentKey = QStringLiteral("key+with/odd=chars 中文");
    c->save();
    // Writing is seen straight after save(), before the event loop has run.
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Writing);
    QVERIFY(waitForStore());
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Idle);
    QCOMPARE(lookup(), QStringLiteral("key+with/odd=chars 中文"));
    QFile raw(c->filePath());
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(!raw.readAll().contains("odd=chars"));

    c->load();
    QVERIFY(c->agentKey.isEmpty());
    QSignalSpy read(c, &CsConfig::keyRead);
    c->readKey();
    QVERIFY(read.wait(20000));
    QCOMPARE(c->agentKey, QStringLiteral("key+with/odd=chars 中文"));
}

void TestKeychain::plainKeyMigrates()
{
    CsConfig *c = CsConfig::instance();
    // Both tests use the same keyring entry, so a key left by an earlier one has to go first.
    c->agentKey.clear();
    c->save();
    QVERIFY(waitForStore());
    QVERIFY(lookup().isEmpty());
    {
        // The block matters: the QSettings destructor writes the file, which load() then reads.
        QSettings s(c->filePath(), QSettings::IniFormat);
        s.setValue(QStringLiteral("cs/key"), QStringLiteral("from-old-version"));
    }
    c->load();
    QCOMPARE(c->agentKey, QStringLiteral("from-old-version"));
    c->readKey();
    QVERIFY(waitForStore());
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Idle);
    QCOMPARE(lookup(), QStringLiteral("from-old-version"));
    QVERIFY(!QSettings(c->filePath(), QSettings::IniFormat).contains(QStringLiteral("cs/key")));
}

void TestKeychain::profilesKeepTheirOwnAgents()
{
    FakeSite site;
    site.setDefaultReply(FakeReply::ok());
    site.setReply(QStringLiteral("agent_poll"), FakeReply::ok(pollData(1, sessions({3}))));
    struct Profile
    {
        QString agent;
        QString key;
        QTemporaryDir folder;
    };
    Profile profiles[2] = {{QStringLiteral("王小明"), QStringLiteral("key-of-wang"), {}},
                           {QStringLiteral("李四"), QStringLiteral("key-of-li"), {}}};
    for (Profile &p : profiles) {
        QVERIFY(p.folder.isValid());
        writeBoundProfile(p.folder.path(), site.url(), p.agent, p.key);
    }
    const QString bus = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    // Counts on through both rounds, as the site does: the four starts wait for poll 1, 2, 3 and
    // 4.
    int polls = 0;
    // Each profile starts, then each again: the second round reads every key from the keyring.
    for (int round = 0; round < 2; ++round) {
        for (Profile &p : profiles) {
            ProgramRun run(QStringLiteral(CS_APP_PATH), p.folder.path(), bus);
            QVERIFY2(site.waitForAction(QStringLiteral("agent_poll"), ++polls, 20000), run.errors().constData());
            QCOMPARE(site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("key")), p.key);
            QVERIFY2(run.waitForKeySettled(), run.errors().constData());
            QVERIFY(!run.keySettledInFile());
            run.stop();
            QSettings file = profileFile(p.folder.path());
            QCOMPARE(file.value(QStringLiteral("cs/agentName")).toString(), p.agent);
            // Confirmed by the keyring, so out of the file.
            QVERIFY(!file.contains(QStringLiteral("cs/key")));
        }
    }
}

CS_TEST_MAIN(TestKeychain)
#include "tst_keychain.moc"
