/*
 * Runs the settings object and a KeychainCredentialStore against the real Credential Manager and
 * checks the outcome with direct wincred calls. One store under a random service name is installed
 * for the process before the first test and taken out after the last. The tests share the CsConfig
 * instance and its settings file, so they set up the key or entry they depend on instead of
 * trusting what the previous test left. Saves, reads and removals are answered through the event
 * loop, so a test waits for the answer before it looks at the credential, the file or the key.
 */
#include "config/csconfig.h"
#include "support/testmain.h"
#include "system/credentialstore.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>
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
    void plainKeyMigrates();
    void emptyKeyRemovesTheCredential();
    void answersComeLaterAndOnce();
    void keychainBuildsEntryIsReadOnce_data();
    void keychainBuildsEntryIsReadOnce();
    void removingTakesTheOtherNameToo();

private:
    // What the Credential Manager holds for the key, read past the store; null when nothing.
    QString stored() const;
    static bool waitForStore();
    bool removeEntry(const QString &name);
    // What a build linked with QtKeychain kept: a credential under the bare name.
    static bool writeBare(const QString &name, const QString &value);
    static QString readBare(const QString &name);
    QString m_service;
    QScopedPointer<KeychainCredentialStore> m_store;
};

void TestWinCred::initTestCase()
{
    // The UUID makes the service name differ from run to run, so entries left by an aborted run
    // are not found by this one.
    m_service = QStringLiteral("korvanesti-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_store.reset(new KeychainCredentialStore(m_service));
    // Only a raw pointer is handed over; m_store keeps ownership. That is why cleanupTestCase()
    // installs null before the test object, and the store with it, is destroyed.
    setCredentialStore(m_store.data());
}

void TestWinCred::cleanupTestCase()
{
    // The entry goes first, while the store is still there to answer. The result is not checked,
    // so a failed removal does not fail the run.
    removeEntry(CsConfig::instance()->keyEntry());
    setCredentialStore(nullptr);
}

QString TestWinCred::stored() const
{
    // The store's target name is the service, a slash and the entry: the entry "cs/key" would be
    // found under the service name followed by "/cs/key".
    const std::wstring target = (m_service + QLatin1Char('/') + CsConfig::instance()->keyEntry()).toStdWString();
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred))
        return QString();
    // The blob is UTF-8 with a byte count and no terminator, so the size has to be passed. The
    // text is copied out before CredFree() releases the buffer it lies in.
    const QString value =
        QString::fromUtf8(reinterpret_cast<const char *>(cred->CredentialBlob), int(cred->CredentialBlobSize));
    CredFree(cred);
    return value;
}

bool TestWinCred::waitForStore()
{
    // Runs the event loop until neither a read nor a write is under way, and gives false after
    // five seconds. True means finished, not succeeded, so a caller that cares compares
    // keyStoreState() with Idle afterwards.
    return QTest::qWaitFor(
        [] {
            const CsConfig *c = CsConfig::instance();
            return !c->isReadingKey() && c->keyStoreState() != CsConfig::KeyStoreState::Writing;
        },
        5000);
}

// Turns the store's callback into a plain result: true when an answer came within five seconds and
// reported success. An entry that does not exist counts as removed.
bool TestWinCred::removeEntry(const QString &name)
{
    int answers = 0;
    bool ok = false;
    m_store->remove(name, [&](bool removed) {
        ++answers;
        ok = removed;
    });
    return QTest::qWaitFor([&] { return answers > 0; }, 5000) && ok;
}

bool TestWinCred::writeBare(const QString &name, const QString &value)
{
    const std::wstring target = name.toStdWString();
    // CREDENTIALW holds bare pointers, so the target name and the blob must stay alive as locals
    // until CredWriteW() has returned.
    QByteArray blob = value.toUtf8();
    CREDENTIALW cred = {};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = const_cast<LPWSTR>(target.c_str());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    cred.CredentialBlobSize = DWORD(blob.size());
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    return CredWriteW(&cred, 0);
}

QString TestWinCred::readBare(const QString &name)
{
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(name.toStdWString().c_str(), CRED_TYPE_GENERIC, 0, &cred))
        return QString();
    const QString value =
        QString::fromUtf8(reinterpret_cast<const char *>(cred->CredentialBlob), int(cred->CredentialBlobSize));
    CredFree(cred);
    return value;
}

void TestWinCred::keyGoesToTheCredentialManager()
{
    CsConfig *c = CsConfig::instance();
    // Plus, slash, equals sign, space and Chinese text would each show a loss in encoding on the
    // way to the credential and back.
    c->agentKey = QStringLiteral("key+with/odd=chars 中文");
    c->save();
    QVERIFY(waitForStore());
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Idle);
    QCOMPARE(stored(), QStringLiteral("key+with/odd=chars 中文"));
    // Read as raw bytes, so the key would be found under whatever setting name it was written. The
    // ASCII part is searched for because an INI file may hold the Chinese part escaped.
    QFile raw(c->filePath());
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(!raw.readAll().contains("odd=chars"));

    // load() takes in the file alone, so the key is empty until readKey() has its answer from the
    // store.
    c->load();
    QVERIFY(c->agentKey.isEmpty());
    QSignalSpy read(c, &CsConfig::keyRead);
    c->readKey();
    QVERIFY(read.wait(5000));
    QCOMPARE(c->agentKey, QStringLiteral("key+with/odd=chars 中文"));
}

void TestWinCred::plainKeyMigrates()
{
    // A plain key left in the file by an earlier version moves over once the key is read.
    CsConfig *c = CsConfig::instance();
    // The credential of an earlier test has to go, so that what stored() finds below can only have
    // come from the file.
    QVERIFY(removeEntry(CsConfig::instance()->keyEntry()));
    {
        // The inner scope ends the QSettings object, which writes its changes to disk before
        // load() reads the file.
        QSettings s(c->filePath(), QSettings::IniFormat);
        s.setValue(QStringLiteral("cs/key"), QStringLiteral("from-old-version"));
    }
    c->load();
    QCOMPARE(c->agentKey, QStringLiteral("from-old-version"));
    // The plain key is usable right after load(); reading is what starts the move. The wait covers
    // both the read and the write that follows it.
    c->readKey();
    QVERIFY(waitForStore());
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Idle);
    QCOMPARE(stored(), QStringLiteral("from-old-version"));
    QVERIFY(!QSettings(c->filePath(), QSettings::IniFormat).contains(QStringLiteral("cs/key")));
}

void TestWinCred::emptyKeyRemovesTheCredential()
{
    CsConfig *c = CsConfig::instance();
    c->agentKey = QStringLiteral("to-be-removed");
    c->save();
    QVERIFY(waitForStore());
    QCOMPARE(stored(), QStringLiteral("to-be-removed"));
    // Saving an empty key removes the credential instead of storing an empty one.
    c->agentKey.clear();
    c->save();
    QVERIFY(waitForStore());
    QVERIFY(stored().isNull());
    // Removing what is not there is no failure.
    QVERIFY(removeEntry(CsConfig::instance()->keyEntry()));
}

void TestWinCred::answersComeLaterAndOnce()
{
    QList<CredentialStore::ReadResult> results;
    QStringList values;
    m_store->read(QStringLiteral("never/written"), [&](CredentialStore::ReadResult result, const QString &value) {
        results << result;
        values << value;
    });
    // Not from inside the call: callers may still be setting up when it returns.
    QVERIFY(results.isEmpty());
    QTRY_COMPARE(results, QList<CredentialStore::ReadResult>{CredentialStore::ReadResult::NotFound});
    QCOMPARE(values, QStringList{QString()});

    int writes = 0;
    // A success adds 1 and a failure 100, so a total of 1 means exactly one answer, and a good
    // one: two successes would give 2, one failure 100.
    m_store->write(CsConfig::instance()->keyEntry(), QStringLiteral("v"), [&](bool ok) { writes += ok ? 1 : 100; });
    QCOMPARE(writes, 0);
    QTRY_COMPARE(writes, 1);
    // One more turn of the event loop gives a second answer the chance to show up.
    QCoreApplication::processEvents();
    QCOMPARE(writes, 1);
    QCOMPARE(stored(), QStringLiteral("v"));
}

void TestWinCred::keychainBuildsEntryIsReadOnce_data()
{
    QTest::addColumn<bool>("shared");
    QTest::newRow("this profile's entry") << false;
    QTest::newRow("the entry all profiles of older versions shared") << true;
}

void TestWinCred::keychainBuildsEntryIsReadOnce()
{
    // An update from a build that kept the key through QtKeychain keeps the agent logged in.
    QFETCH(bool, shared);
    CsConfig *c = CsConfig::instance();
    QVERIFY(removeEntry(c->keyEntry()));
    {
        QSettings s(c->filePath(), QSettings::IniFormat);
        s.clear();
        s.setValue(QStringLiteral("cs/bound"), true);
        s.setValue(QStringLiteral("cs/siteUrl"), QStringLiteral("https://example.com"));
    }
    c->load();
    const QString bare = shared ? QStringLiteral("cs/key") : c->keyEntry();
    // The bare name lies outside the test's service name, so a credential found here may belong to
    // a real installation. The row is skipped rather than overwrite it.
    if (shared && !readBare(bare).isNull())
        QSKIP("this machine has a real key under the shared name");
    const QString ownShared = m_service + QStringLiteral("/cs/key");
    if (shared)
        CredDeleteW(ownShared.toStdWString().c_str(), CRED_TYPE_GENERIC, 0);
    QVERIFY(writeBare(bare, QStringLiteral("from-keychain-build")));

    QSignalSpy read(c, &CsConfig::keyRead);
    c->readKey();
    QVERIFY(read.wait(5000));
    QCOMPARE(c->agentKey, QStringLiteral("from-keychain-build"));
    QVERIFY(waitForStore());
    QCOMPARE(stored(), QStringLiteral("from-keychain-build"));
    // Moved, not copied: the bare name is read no more.
    QVERIFY(readBare(bare).isNull());

    // The bare credential is gone by now, so this second read has to find the key under the
    // service's own name. The spy's wait() looks for a new signal, not the one already counted.
    c->load();
    c->readKey();
    QVERIFY(read.wait(5000));
    QCOMPARE(c->agentKey, QStringLiteral("from-keychain-build"));
    // cleanupTestCase() removes the keyEntry() name, so anything under the shared name is taken
    // away here.
    if (shared)
        CredDeleteW(ownShared.toStdWString().c_str(), CRED_TYPE_GENERIC, 0);
}

void TestWinCred::removingTakesTheOtherNameToo()
{
    // A key left under the bare name would come back through the fallback after a logout.
    CsConfig *c = CsConfig::instance();
    c->agentKey = QStringLiteral("current");
    c->save();
    QVERIFY(waitForStore());
    // Two credentials now exist for one key, "current" under the service name and "older" under
    // the bare one. Saving an empty key has to remove both.
    QVERIFY(writeBare(c->keyEntry(), QStringLiteral("older")));
    c->agentKey.clear();
    c->save();
    QVERIFY(waitForStore());
    QVERIFY(stored().isNull());
    QVERIFY(readBare(c->keyEntry()).isNull());

    // Reading afresh shows that the fallback finds nothing either; keyRead still comes, with the
    // key left empty.
    c->load();
    QSignalSpy read(c, &CsConfig::keyRead);
    c->readKey();
    QVERIFY(read.wait(5000));
    QVERIFY(c->agentKey.isEmpty());
}

CS_TEST_MAIN(TestWinCred)
#include "tst_wincred.moc"
