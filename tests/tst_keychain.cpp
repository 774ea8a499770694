#include "config/csconfig.h"
#include "support/testmain.h"
#include "system/credentialstore.h"

#include <QFile>
#include <QProcess>
#include <QSettings>

// The settings against a real Secret Service (gnome-keyring in a private D-Bus session, see
// support/secret-service-session.sh): the key lands in the keyring, never in config.ini.
class TestKeychain : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void keyGoesToTheSecretService();
    void plainKeyMigratesOnSave();

private:
    static QString lookup();
};

void TestKeychain::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QFAIL("run this test through support/secret-service-session.sh");
}

QString TestKeychain::lookup()
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("user"), QStringLiteral("cs/key"),
                                            QStringLiteral("server"), QCoreApplication::applicationName()});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

void TestKeychain::keyGoesToTheSecretService()
{
    CsConfig *c = CsConfig::instance();
    c->agentKey = QStringLiteral("key+with/odd=chars 中文");
    c->save();
    QCOMPARE(lookup(), QStringLiteral("key+with/odd=chars 中文"));
    QFile raw(c->filePath());
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(!raw.readAll().contains("odd=chars"));

    c->agentKey.clear();
    c->load();
    QCOMPARE(c->agentKey, QStringLiteral("key+with/odd=chars 中文"));
}

void TestKeychain::plainKeyMigratesOnSave()
{
    CsConfig *c = CsConfig::instance();
    c->agentKey.clear();
    c->save();
    QVERIFY(lookup().isEmpty());
    {
        QSettings s(c->filePath(), QSettings::IniFormat);
        s.setValue(QStringLiteral("cs/key"), QStringLiteral("from-old-version"));
    }
    c->load();
    QCOMPARE(c->agentKey, QStringLiteral("from-old-version"));
    c->save();
    QCOMPARE(lookup(), QStringLiteral("from-old-version"));
    QVERIFY(!QSettings(c->filePath(), QSettings::IniFormat).contains(QStringLiteral("cs/key")));
}

CS_TEST_MAIN(TestKeychain)
#include "tst_keychain.moc"
