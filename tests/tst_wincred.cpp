#include "config/csconfig.h"
#include "support/testmain.h"
#include "system/credentialstore.h"

#include <QFile>
#include <QSettings>
#include <QUuid>

#include <windows.h>

#include <wincred.h>

// The settings against Windows' Credential Manager itself, under a service name of the test's
// own, so a real installation's key is never touched.
class TestWinCred : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void keyGoesToTheCredentialManager();
    void emptyKeyRemovesTheCredential();
    void missingEntryIsNotFound();

private:
    // What the Credential Manager holds for the key, read past the store; null when nothing.
    QString stored() const;
    QString m_service;
    QScopedPointer<KeychainCredentialStore> m_store;
};

void TestWinCred::initTestCase()
{
    m_service = QStringLiteral("korvanesti-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_store.reset(new KeychainCredentialStore(m_service));
    setCredentialStore(m_store.data());
}

void TestWinCred::cleanupTestCase()
{
    m_store->remove(QStringLiteral("cs/key"));
    setCredentialStore(nullptr);
}

QString TestWinCred::stored() const
{
    const std::wstring target = (m_service + QStringLiteral("/cs/key")).toStdWString();
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred))
        return QString();
    const QString value =
        QString::fromUtf8(reinterpret_cast<const char *>(cred->CredentialBlob), int(cred->CredentialBlobSize));
    CredFree(cred);
    return value;
}

void TestWinCred::keyGoesToTheCredentialManager()
{
    CsConfig *c = CsConfig::instance();
    c->agentKey = QStringLiteral("key+with/odd=chars 中文");
    c->save();
    QCOMPARE(stored(), QStringLiteral("key+with/odd=chars 中文"));
    QFile raw(c->filePath());
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(!raw.readAll().contains("odd=chars"));

    c->agentKey.clear();
    c->load();
    QCOMPARE(c->agentKey, QStringLiteral("key+with/odd=chars 中文"));

    // A plain key left in the file by an earlier version moves over on the next save.
    {
        QSettings s(c->filePath(), QSettings::IniFormat);
        s.setValue(QStringLiteral("cs/key"), QStringLiteral("from-old-version"));
    }
    m_store->remove(QStringLiteral("cs/key"));
    c->load();
    QCOMPARE(c->agentKey, QStringLiteral("from-old-version"));
    c->save();
    QCOMPARE(stored(), QStringLiteral("from-old-version"));
    QVERIFY(!QSettings(c->filePath(), QSettings::IniFormat).contains(QStringLiteral("cs/key")));
}

void TestWinCred::emptyKeyRemovesTheCredential()
{
    CsConfig *c = CsConfig::instance();
    c->agentKey = QStringLiteral("to-be-removed");
    c->save();
    QCOMPARE(stored(), QStringLiteral("to-be-removed"));
    c->agentKey.clear();
    c->save();
    QVERIFY(stored().isNull());
    // Removing what is not there is no failure.
    QVERIFY(m_store->remove(QStringLiteral("cs/key")));
}

void TestWinCred::missingEntryIsNotFound()
{
    QString value = QStringLiteral("untouched");
    QCOMPARE(m_store->read(QStringLiteral("never/written"), &value), CredentialStore::ReadResult::NotFound);
    QCOMPARE(value, QStringLiteral("untouched"));
}

CS_TEST_MAIN(TestWinCred)
#include "tst_wincred.moc"
