/*
 * Runs CsConfig against a real config.ini and a MemoryCredentialStore, and checks which of the two
 * ends up holding the agent key after loads, saves, failures and late answers. Before each test
 * the file is deleted and the singleton reloaded, so a test first seeds the file or the store,
 * then calls load(), readKey() or save(), and compares fields, file, store entries and call
 * counters. Store answers come back through the event loop, or at releaseAnswers() when they are
 * held, so checks on the outcome wait first. The other tests cover defaults, repair of odd values,
 * damaged files, file modes and failed writes.
 */
#include "config/csconfig.h"
#include "store/storewriter.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "system/credentialstore.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

// The settings singleton over a real config.ini, with an in-memory credential store that answers
// late, fails or holds its answers as the test says.
class TestConfig : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    // Qt Test runs this before each test function and before each row of a data-driven one, so
    // rows can't lean on what an earlier row left behind.
    void init();
    void firstStartHasDefaults();
    void normalisation_data();
    void normalisation();
    void soundVolumes_data();
    void soundVolumes();
    void unreadableFileSetAside();
    void saveKeepsUnknownAndCarriedKeys();
    void readKey_data();
    void readKey();
    void savesWriteTheKeyOnlyWhenItChanged();
    void unreachableStoreKeepsTheNewKeyInTheFile();
    void retryStoresTheKey();
    void onlyTheLatestChangeCounts();
    void keyTypedWhileReadingWins();
    void answersAfterLoadAreDropped();
    void keyTheStoreRefusedStaysInThePrivateFile();
    void emptyKeyRemovesTheEntry();
    void keyEntryName_data();
    void keyEntryName();
    void sharedEntryIsReadOnceByABoundProfile();
    void rebindingMovesTheKeyToTheNewEntry();
    void fileIsForItsUserOnly();
    void failedSaveKeepsTheFileAndIsTriedAgain();

private:
    QString path() const { return CsConfig::instance()->filePath(); }
    // QSettings can't be copied; returning the temporary works because C++17 builds it directly in
    // the caller. Called in the middle of an expression, the object lives until the end of that
    // statement.
    QSettings file() const { return QSettings(path(), QSettings::IniFormat); }
    // Until every call made to the store has been answered and the answers handled.
    bool waitForStore()
    {
        // qWaitFor runs the event loop, which is what lets the answers arrive, and gives false on
        // timeout. Failed counts as settled here, so a test that expects success must check the
        // state as well.
        return QTest::qWaitFor([] {
            const CsConfig *c = CsConfig::instance();
            return !c->isReadingKey() && c->keyStoreState() != CsConfig::KeyStoreState::Writing;
        });
    }
    // The store is handed over as a plain pointer, so it has to live as long as the settings may
    // call it; as a member it lasts for the whole run.
    MemoryCredentialStore m_store;
};

void TestConfig::initTestCase()
{
    // Comes before anything here touches CsConfig::instance(), so no call can reach the machine's
    // own keyring.
    setCredentialStore(&m_store);
    // Spelled out because path() would go through the singleton, which should first come up with
    // no file left from an earlier run.
    QFile::remove(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/config.ini"));
}

void TestConfig::init()
{
    // Held answers go out before the rest is reset: a released write still puts its key into the
    // entries, and would do so in the next test if the clearing came first.
    m_store.releaseAnswers();
    m_store.entries.clear();
    m_store.reachable = true;
    m_store.holdAnswers = false;
    m_store.reads = m_store.writes = m_store.removes = 0;
    // With the file gone, load() puts the fields of the singleton back to their defaults; the
    // object itself lives on from test to test.
    QFile::remove(path());
    CsConfig::instance()->load();
}

void TestConfig::firstStartHasDefaults()
{
    CsConfig *c = CsConfig::instance();
    // The folder is there after load(), but reading alone creates no config.ini; the first save
    // does.
    QVERIFY(QFileInfo(path()).absoluteDir().exists());
    QVERIFY(!QFile::exists(path()));
    QCOMPARE(c->companyName, QStringLiteral("Korvanesti"));
    QCOMPARE(c->sendMode, QStringLiteral("enter"));
    QCOMPARE(c->hideTray, false);
    QCOMPARE(c->hideHotkey, QStringLiteral("Ctrl+Alt+M"));
    QCOMPARE(c->soundEnabled, true);
    QCOMPARE(c->soundVolume, 80);
    QCOMPARE(c->sound, QStringLiteral("ding.wav"));
    QVERIFY(c->siteUrl.isEmpty());
    QVERIFY(c->agentKey.isEmpty());
    QCOMPARE(c->avatar, QStringLiteral("male/01.gif"));
    QCOMPARE(c->bound, false);
    // The same value that an out-of-range status falls back to in normalisation().
    QCOMPARE(c->workStatus, 1);
    QVERIFY(c->greeting.isEmpty());
}

void TestConfig::normalisation_data()
{
    // The key also selects the field that normalisation() compares. Both values are QVariant so
    // that texts and numbers fit the same columns.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QVariant>("loaded");
    // Trimming comes before the test for emptiness: three blanks become an empty name and so the
    // default, while "  Acme  " only loses its blanks.
    QTest::newRow("company of blanks") << "general/companyName" << QVariant(QStringLiteral("   "))
                                       << QVariant(QStringLiteral("Korvanesti"));
    QTest::newRow("company trimmed") << "general/companyName" << QVariant(QStringLiteral("  Acme  "))
                                     << QVariant(QStringLiteral("Acme"));
    QTest::newRow("empty avatar") << "cs/avatar" << QVariant(QString()) << QVariant(QStringLiteral("male/01.gif"));
    QTest::newRow("avatar kept") << "cs/avatar" << QVariant(QStringLiteral("female/05.gif"))
                                 << QVariant(QStringLiteral("female/05.gif"));
    // Accepted are 1 to 3. The rows 0 and 4 sit just outside on either side and give 1, as does a
    // text that is no number.
    QTest::newRow("status 0") << "cs/workStatus" << QVariant(0) << QVariant(1);
    QTest::newRow("status 4") << "cs/workStatus" << QVariant(4) << QVariant(1);
    QTest::newRow("status as text") << "cs/workStatus" << QVariant(QStringLiteral("busy")) << QVariant(1);
    QTest::newRow("status 2") << "cs/workStatus" << QVariant(2) << QVariant(2);
    QTest::newRow("status 3") << "cs/workStatus" << QVariant(3) << QVariant(3);
}

void TestConfig::normalisation()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(QVariant, loaded);
    {
        // The inner block matters: QSettings writes its pending changes at the latest when
        // destroyed, so the value is on disk before load() reads it.
        QSettings s = file();
        s.setValue(key, stored);
    }
    CsConfig *c = CsConfig::instance();
    c->load();
    // Any key without a branch of its own is compared with workStatus, so a row for another
    // setting needs a new branch here.
    if (key == QLatin1String("general/companyName"))
        QCOMPARE(QVariant(c->companyName), loaded);
    else if (key == QLatin1String("cs/avatar"))
        QCOMPARE(QVariant(c->avatar), loaded);
    else
        QCOMPARE(QVariant(c->workStatus), loaded);
}

void TestConfig::soundVolumes_data()
{
    // Raw bytes rather than a QVariant, so that each row decides exactly what stands after the
    // equals sign in the file.
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("loaded");
    QTest::newRow("in range") << QByteArray("35") << 35;
    QTest::newRow("silent") << QByteArray("0") << 0;
    // 1e99 doesn't fit an int, so it has to be limited to 100 while it is still a floating-point
    // number; converting first would give no usable result.
    QTest::newRow("far too loud") << QByteArray("1e99") << 100;
    QTest::newRow("just too loud") << QByteArray("101") << 100;
    QTest::newRow("below silence") << QByteArray("-7") << 0;
    // Rounded to the nearest whole number, not cut off: 49.6 gives 50, where cutting would give
    // 49.
    QTest::newRow("a fraction") << QByteArray("49.6") << 50;
    // Numbers outside 0 to 100 go to the nearer end, but what isn't a finite number gives the
    // default of 80. Infinity belongs to the second group: it is not read as the loudest setting.
    QTest::newRow("text") << QByteArray("loud") << 80;
    QTest::newRow("not a number") << QByteArray("nan") << 80;
    QTest::newRow("infinity") << QByteArray("inf") << 80;
    QTest::newRow("empty") << QByteArray("") << 80;
}

void TestConfig::soundVolumes()
{
    QFETCH(QByteArray, stored);
    QFETCH(int, loaded);
    // The file is written by hand, past QSettings. The row "in range" gives the line
    // soundVolume=35, and the row "empty" a key with nothing after the equals sign.
    QVERIFY(writeFile(path(), "[chat]\nsoundVolume=" + stored + "\n"));
    CsConfig *c = CsConfig::instance();
    c->load();
    QCOMPARE(c->soundVolume, loaded);
}

void TestConfig::unreadableFileSetAside()
{
    const QString bad = path() + QStringLiteral(".bad");
    // Leftovers would shift the names: the first damaged file gets .bad and the next one .bad2
    // because .bad is then taken.
    QFile::remove(bad);
    QFile::remove(path() + QStringLiteral(".bad2"));
    // A failing QVERIFY or QCOMPARE returns from the function at once; the guard removes the files
    // on that way out too.
    auto tidy = qScopeGuard([&] {
        QFile::remove(bad);
        QFile::remove(path() + QStringLiteral(".bad2"));
    });
    // The section header has no closing bracket, which QSettings reports as a format error. The
    // binary bytes after it show whether the file is moved as it is or rewritten as text on the
    // way.
    const QByteArray garbage("[general\ncompanyName=Acme\n\x89PNG\r\n\x1a\n\0garbage");
    QVERIFY(writeFile(path(), garbage));
    CsConfig *c = CsConfig::instance();
    c->load();
    // Moved aside as it was before anything was written; told once.
    QCOMPARE(c->takeSetAsideFile(), bad);
    QCOMPARE(c->takeSetAsideFile(), QString());
    QFile aside(bad);
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), garbage);
    // Closed so that the same QFile can be opened again at the end, to read the first file a
    // second time.
    aside.close();

    // After the move the settings must be usable again: a save has to leave a well-formed file,
    // and loading that one sets nothing aside.
    c->nickname = QStringLiteral("小王");
    c->save();
    QCOMPARE(file().status(), QSettings::NoError);
    QCOMPARE(file().value(QStringLiteral("cs/nickname")).toString(), QStringLiteral("小王"));
    c->load();
    QCOMPARE(c->takeSetAsideFile(), QString());

    // A second unreadable file never replaces the first one set aside.
    QVERIFY(writeFile(path(), "[cs\nx"));
    c->load();
    QCOMPARE(c->takeSetAsideFile(), path() + QStringLiteral(".bad2"));
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), garbage);
}

void TestConfig::saveKeepsUnknownAndCarriedKeys()
{
    {
        // futureOption stands for a key that CsConfig has no field for. The others differ from
        // their defaults, such as ctrl against enter and 35 against 80, so a save that wrote
        // defaults over them would show.
        QSettings s = file();
        s.setValue(QStringLiteral("general/futureOption"), QStringLiteral("kept"));
        s.setValue(QStringLiteral("chat/sendMode"), QStringLiteral("ctrl"));
        s.setValue(QStringLiteral("general/hideTray"), true);
        s.setValue(QStringLiteral("general/hideHotkey"), QStringLiteral("Ctrl+Shift+H"));
        s.setValue(QStringLiteral("chat/soundVolume"), 35);
        s.setValue(QStringLiteral("chat/hiddenSessions"), QStringList{QStringLiteral("3"), QStringLiteral("9")});
        s.setValue(QStringLiteral("chat/pinnedSessions"), QStringList{QStringLiteral("12")});
    }
    CsConfig *c = CsConfig::instance();
    c->load();
    // One field changes, yet the save must bring the whole file through: what it has no new value
    // for is carried over from what was there.
    c->greeting = QStringLiteral("您好");
    c->save();

    const QVariantMap s = readSettingsFile(path());
    QCOMPARE(s.value(QStringLiteral("general/futureOption")).toString(), QStringLiteral("kept"));
    QCOMPARE(s.value(QStringLiteral("chat/sendMode")).toString(), QStringLiteral("ctrl"));
    QCOMPARE(s.value(QStringLiteral("general/hideTray")).toBool(), true);
    QCOMPARE(s.value(QStringLiteral("general/hideHotkey")).toString(), QStringLiteral("Ctrl+Shift+H"));
    QCOMPARE(s.value(QStringLiteral("chat/soundVolume")).toInt(), 35);
    QCOMPARE(s.value(QStringLiteral("chat/hiddenSessions")).toStringList(),
             (QStringList{QStringLiteral("3"), QStringLiteral("9")}));
    // A list of one is stored in the INI as a bare value, the same as a plain text, so it must
    // still come back as a list with that one element.
    QCOMPARE(s.value(QStringLiteral("chat/pinnedSessions")).toStringList(), QStringList{QStringLiteral("12")});
    QCOMPARE(s.value(QStringLiteral("cs/greeting")).toString(), QStringLiteral("您好"));
}

void TestConfig::readKey_data()
{
    // The key that stands readable in the file under cs/key before load(); empty means there is
    // none.
    QTest::addColumn<QString>("plainKey");
    QTest::addColumn<QString>("stored"); // "<unreachable>": the store cannot be reached
    // What an earlier run did while the store was away: "" nothing, "<removed>" cleared the key,
    // else changed it to this key.
    QTest::addColumn<QString>("earlierRun");
    QTest::addColumn<QString>("keyInUse");
    QTest::addColumn<int>("writes");
    QTest::addColumn<QString>("storedAfter");
    QTest::addColumn<QString>("plainKeyAfter");
    QTest::addColumn<CsConfig::KeyStoreState>("state");
    using S = CsConfig::KeyStoreState;
    // Each row ends with the expected result: key in use, writes to the store, entry in the store,
    // key left in the file, and state.
    QTest::newRow("stored key") << QString() << "k-1" << QString() << "k-1" << 0 << "k-1" << QString() << S::Idle;
    QTest::newRow("nothing stored") << QString() << QString() << QString() << QString() << 0 << QString() << QString()
                                    << S::Idle;
    // A read that fails leaves the state at Idle. Failed is kept for a change that the store did
    // not take, and here there was none.
    QTest::newRow("store unreachable") << QString() << "<unreachable>" << QString() << QString() << 0 << QString()
                                       << QString() << S::Idle;
    QTest::newRow("plain key moves in") << "p-1" << QString() << QString() << "p-1" << 1 << "p-1" << QString()
                                        << S::Idle;
    // The store already holds the same key, so nothing is written, but the readable copy still has
    // to leave the file.
    QTest::newRow("plain key already stored") << "p-1"
                                              << "p-1" << QString() << "p-1" << 0 << "p-1" << QString() << S::Idle;
    // The file wins over the store: one write replaces "old" with "p-1", and the file drops its
    // copy once the store has it.
    QTest::newRow("plain key beside an older stored one")
        << "p-1"
        << "old" << QString() << "p-1" << 1 << "p-1" << QString() << S::Idle;
    // Nothing is lost: the file keeps the key in use until the store takes it.
    QTest::newRow("plain key, store unreachable")
        << "p-1"
        << "<unreachable>" << QString() << "p-1" << 1 << QString() << "p-1" << S::Failed;
    // The last run changed the key and the store never took it: the file kept the new one, which
    // wins over the older one in the store and replaces it there.
    QTest::newRow("stored key is older than the key the file kept")
        << QString() << "old"
        << "new-in-that-run"
        << "new-in-that-run" << 1 << "new-in-that-run" << QString() << S::Idle;
    // The last run cleared the key and the store never took that: what it holds must not come back.
    QTest::newRow("stored key was cleared in the last run")
        << QString() << "old"
        << "<removed>" << QString() << 0 << QString() << QString() << S::Idle;
}

void TestConfig::readKey()
{
    QFETCH(QString, plainKey);
    QFETCH(QString, stored);
    QFETCH(QString, earlierRun);
    QFETCH(QString, keyInUse);
    QFETCH(int, writes);
    QFETCH(QString, storedAfter);
    QFETCH(QString, plainKeyAfter);
    QFETCH(CsConfig::KeyStoreState, state);
    CsConfig *c = CsConfig::instance();
    if (!earlierRun.isEmpty()) {
        // An earlier run: the agent changes the key while the store is away.
        m_store.reachable = false;
        // Must be the same text as in the row that expects this key, since the column itself is
        // only tested for being empty or "<removed>".
        c->agentKey = QStringLiteral("new-in-that-run");
        c->save();
        if (earlierRun == QLatin1String("<removed>")) {
            // Cleared without waiting for the first answer, so two changes are under way and the
            // later one has to decide what the file remembers.
            c->agentKey.clear();
            c->save();
        }
        QVERIFY(waitForStore());
        // The failure has to be handled before load(), as the point of these rows is what the file
        // carries over from it.
        QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Failed);
        m_store.reachable = true;
    }
    if (!plainKey.isEmpty()) {
        QSettings s = file();
        s.setValue(QStringLiteral("cs/key"), plainKey);
    }
    m_store.reachable = stored != QLatin1String("<unreachable>");
    // The entry is seeded afresh, so "old" really is what the store holds while the file knows of
    // a later change.
    m_store.entries.clear();
    if (m_store.reachable && !stored.isEmpty())
        m_store.entries.insert(CsConfig::instance()->keyEntry(), stored);
    // Counted from here, so that calls made by the earlier run don't add to the numbers in the
    // row.
    m_store.reads = m_store.writes = m_store.removes = 0;

    c->load();
    // A plain key is in use at once, before the store has answered.
    QCOMPARE(c->agentKey, earlierRun.isEmpty() || earlierRun == QLatin1String("<removed>") ? plainKey : earlierRun);
    QSignalSpy read(c, &CsConfig::keyRead);
    c->readKey();
    QVERIFY(c->isReadingKey());
    // The answer must not come from within readKey(): callers may still be connecting to keyRead
    // when the call returns.
    QCOMPARE(read.count(), 0);
    QVERIFY(read.wait(5000));
    QVERIFY(!c->isReadingKey());
    // The read can be followed by a write that moves the file's key into the store, so the end of
    // reading isn't yet the end of the store's work.
    QVERIFY(waitForStore());

    QCOMPARE(c->agentKey, keyInUse);
    // One read even where nothing was found: a profile that isn't bound doesn't go on to the
    // shared entry.
    QCOMPARE(m_store.reads, 1);
    QCOMPARE(m_store.writes, writes);
    // value() gives an empty string for a missing entry, which is how the rows express that
    // nothing is stored.
    QCOMPARE(m_store.entries.value(CsConfig::instance()->keyEntry()), storedAfter);
    QCOMPARE(file().value(QStringLiteral("cs/key")).toString(), plainKeyAfter);
    QCOMPARE(c->keyStoreState(), state);
}

void TestConfig::savesWriteTheKeyOnlyWhenItChanged()
{
    m_store.entries.insert(CsConfig::instance()->keyEntry(), QStringLiteral("k-1"));
    CsConfig *c = CsConfig::instance();
    c->load();
    c->readKey();
    QTRY_COMPARE(c->agentKey, QStringLiteral("k-1"));

    // Three saves with the key untouched. Writing it each time would bother the keyring for
    // settings that have nothing to do with it.
    c->greeting = QStringLiteral("您好");
    c->save();
    c->workStatus = 2;
    c->save();
    c->nickname = QStringLiteral("小王");
    c->save();
    QVERIFY(waitForStore());
    QCOMPARE(m_store.writes, 0);
    QCOMPARE(m_store.removes, 0);
    // The other settings are in the file at once.
    QCOMPARE(file().value(QStringLiteral("cs/nickname")).toString(), QStringLiteral("小王"));

    c->agentKey = QStringLiteral("k-2");
    c->save();
    // The state changes within save() itself. The second save finds the write for the same key
    // still under way and must not start another, hence one write below.
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Writing);
    c->save();
    QVERIFY(waitForStore());
    QCOMPARE(m_store.writes, 1);
    QCOMPARE(m_store.entries.value(CsConfig::instance()->keyEntry()), QStringLiteral("k-2"));

    // A change that failed is not written again by each save; the agent retries.
    m_store.reachable = false;
    c->agentKey = QStringLiteral("k-3");
    c->save();
    QVERIFY(waitForStore());
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Failed);
    c->greeting = QStringLiteral("再见");
    c->save();
    QVERIFY(waitForStore());
    // One write for k-2 and one failed attempt for k-3; the save of the greeting added none.
    QCOMPARE(m_store.writes, 2);
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Failed);
}

void TestConfig::unreachableStoreKeepsTheNewKeyInTheFile()
{
    {
        QSettings s = file();
        s.setValue(QStringLiteral("cs/key"), QStringLiteral("old-key"));
    }
    CsConfig *c = CsConfig::instance();
    c->load();
    QCOMPARE(c->agentKey, QStringLiteral("old-key"));
    // Held answers keep the store's reply back, so the file can be looked at between the save and
    // the reply.
    m_store.holdAnswers = true;
    c->agentKey = QStringLiteral("new-key");
    c->save();
    // The key the agent left goes at once; the new one waits in the file for the store.
    QCOMPARE(file().value(QStringLiteral("cs/key")).toString(), QStringLiteral("new-key"));
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Writing);

    // The store decides on an answer when it is released, not when the call was made, so going
    // away now makes the held write fail.
    m_store.reachable = false;
    QSignalSpy states(c, &CsConfig::keyStoreStateChanged);
    // Answers are delivered inside releaseAnswers(), so the checks below need no waiting. The one
    // answer is for the write; nothing was read in this test.
    QCOMPARE(m_store.releaseAnswers(), 1);
    QCOMPARE(states.count(), 1);
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Failed);
    QVERIFY(c->isKeyInFile());
    QCOMPARE(file().value(QStringLiteral("cs/key")).toString(), QStringLiteral("new-key"));
    QVERIFY(m_store.entries.isEmpty());

    // The next start polls with it, whatever older key the store has meanwhile, and moves it there.
    m_store.holdAnswers = false;
    m_store.reachable = true;
    m_store.entries.insert(c->keyEntry(), QStringLiteral("older-stored-key"));
    c->load();
    QCOMPARE(c->agentKey, QStringLiteral("new-key"));
    c->readKey();
    QVERIFY(waitForStore());
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Idle);
    QCOMPARE(c->agentKey, QStringLiteral("new-key"));
    QCOMPARE(m_store.entries.value(c->keyEntry()), QStringLiteral("new-key"));
    // The readable copy goes only after the store has confirmed the key, so one of the two places
    // holds it throughout.
    QVERIFY(!file().contains(QStringLiteral("cs/key")));
    QVERIFY(!c->isKeyInFile());
}

void TestConfig::retryStoresTheKey()
{
    m_store.reachable = false;
    CsConfig *c = CsConfig::instance();
    c->agentKey = QStringLiteral("k-1");
    c->save();
    QVERIFY(waitForStore());
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Failed);

    // Still away: the state comes back to the failure.
    QSignalSpy states(c, &CsConfig::keyStoreStateChanged);
    c->retryKeyStore();
    QVERIFY(waitForStore());
    // Failed to Writing and back to Failed: two changes, although the state before and after is
    // the same.
    QCOMPARE(states.count(), 2);
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Failed);

    m_store.reachable = true;
    c->retryKeyStore();
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Writing);
    QVERIFY(waitForStore());
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Idle);
    // The save, the retry that failed and the retry that went through make three.
    QCOMPARE(m_store.writes, 3);
    QCOMPARE(m_store.entries.value(CsConfig::instance()->keyEntry()), QStringLiteral("k-1"));
    // Nothing to retry now.
    c->retryKeyStore();
    QCOMPARE(m_store.writes, 3);

    // And the next start finds it.
    c->load();
    c->readKey();
    QTRY_COMPARE(c->agentKey, QStringLiteral("k-1"));
}

void TestConfig::onlyTheLatestChangeCounts()
{
    CsConfig *c = CsConfig::instance();
    m_store.holdAnswers = true;
    c->agentKey = QStringLiteral("k-1");
    c->save();
    c->agentKey = QStringLiteral("k-2");
    c->save();
    // The second save doesn't wait for the first: both writes are out, and their answers come in
    // the order of the calls.
    QCOMPARE(m_store.heldAnswers(), 2);
    QSignalSpy states(c, &CsConfig::keyStoreStateChanged);
    m_store.releaseAnswers();
    // The answer for k-1 is out of date by then and must not move the state to Idle while k-2 is
    // unconfirmed. Only the second answer counts, so the signal comes once.
    QCOMPARE(states.count(), 1);
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Idle);
    QCOMPARE(m_store.entries.value(CsConfig::instance()->keyEntry()), QStringLiteral("k-2"));
}

void TestConfig::keyTypedWhileReadingWins()
{
    m_store.entries.insert(CsConfig::instance()->keyEntry(), QStringLiteral("stored"));
    m_store.holdAnswers = true;
    CsConfig *c = CsConfig::instance();
    c->load();
    // The read is now held open, and the key is changed before its answer comes.
    c->readKey();
    c->agentKey = QStringLiteral("typed");
    c->save();
    QSignalSpy read(c, &CsConfig::keyRead);
    QCOMPARE(m_store.releaseAnswers(), 2);
    // The signal still comes although the value read is thrown away; whoever waits for the end of
    // the read would hang otherwise. The two answers are those of the read and the write.
    QCOMPARE(read.count(), 1);
    QCOMPARE(c->agentKey, QStringLiteral("typed"));
    QCOMPARE(m_store.entries.value(CsConfig::instance()->keyEntry()), QStringLiteral("typed"));
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Idle);
}

void TestConfig::answersAfterLoadAreDropped()
{
    m_store.entries.insert(CsConfig::instance()->keyEntry(), QStringLiteral("stored"));
    m_store.holdAnswers = true;
    CsConfig *c = CsConfig::instance();
    c->readKey();
    c->agentKey = QStringLiteral("k-1");
    c->save();
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Writing);
    // Reading the settings again gives up both calls under way: the state is Idle and the read is
    // over at once, without their answers.
    c->load();
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Idle);
    QVERIFY(!c->isReadingKey());
    // Not confirmed when the settings were read again, so the file still had it.
    QCOMPARE(c->agentKey, QStringLiteral("k-1"));
    QSignalSpy read(c, &CsConfig::keyRead);
    QSignalSpy states(c, &CsConfig::keyStoreStateChanged);
    // Makes the late write fail, so that if its answer were still taken in, the state would turn
    // to Failed and the spy would see it.
    m_store.reachable = false;
    QCOMPARE(m_store.releaseAnswers(), 2);
    QCOMPARE(read.count(), 0);
    QCOMPARE(states.count(), 0);
    QCOMPARE(c->agentKey, QStringLiteral("k-1"));
    QCOMPARE(file().value(QStringLiteral("cs/key")).toString(), QStringLiteral("k-1"));
}

void TestConfig::keyTheStoreRefusedStaysInThePrivateFile()
{
    m_store.reachable = false;
    CsConfig *c = CsConfig::instance();
    c->agentKey = QStringLiteral("secret");
    c->save();
    QVERIFY(waitForStore());
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Failed);
    QCOMPARE(file().value(QStringLiteral("cs/key")).toString(), QStringLiteral("secret"));
#ifdef Q_OS_UNIX
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(path()).constData(), &st), 0);
    // The mask takes in the set-id and sticky bits as well, so the file must have exactly read and
    // write for its owner and nothing else.
    QCOMPARE(int(st.st_mode & 07777), 0600);
#endif
    // Cleared while the store is still away: no later start may use the key the agent left.
    c->agentKey.clear();
    c->save();
    QVERIFY(waitForStore());
    // Looks at the bytes and not through QSettings, so that the key would be found under whatever
    // name or in whatever remnant it stood.
    QFile raw(path());
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(!raw.readAll().contains("secret"));
}

void TestConfig::emptyKeyRemovesTheEntry()
{
    m_store.entries.insert(CsConfig::instance()->keyEntry(), QStringLiteral("gone"));
    CsConfig *c = CsConfig::instance();
    c->load();
    c->readKey();
    QTRY_COMPARE(c->agentKey, QStringLiteral("gone"));
    // An empty key is passed on as a removal, not stored as an empty value, so no entry is left
    // behind under this name.
    c->agentKey.clear();
    c->save();
    QVERIFY(waitForStore());
    QCOMPARE(m_store.removes, 1);
    QVERIFY(!m_store.entries.contains(CsConfig::instance()->keyEntry()));
}

void TestConfig::keyEntryName_data()
{
    QTest::addColumn<QStringList>("first"); // data folder, site, agent name
    QTest::addColumn<QStringList>("second");
    QTest::addColumn<bool>("same");
    const QString home = QDir::tempPath() + QStringLiteral("/profile-one");
    const QStringList one{home, QStringLiteral("https://shop.example"), QStringLiteral("王小明")};
    // The folder is cleaned up before it goes into the name: the step up and back and the trailing
    // slash vanish, leaving the same path. Otherwise starting with another spelling would lose the
    // key.
    QTest::newRow("folder spelt another way")
        << one << QStringList{home + QStringLiteral("/../profile-one/"), one[1], one[2]} << true;
    QTest::newRow("site spelt another way")
        << one << QStringList{home, QStringLiteral("HTTPS://Shop.Example/forum.php?x=1"), one[2]} << true;
    QTest::newRow("another profile") << one
                                     << QStringList{QDir::tempPath() + QStringLiteral("/profile-two"), one[1], one[2]}
                                     << false;
    QTest::newRow("another agent") << one << QStringList{home, one[1], QStringLiteral("李四")} << false;
    // An empty agent name is valid input and gets an entry apart from that of a named agent.
    QTest::newRow("nameless agent") << one << QStringList{home, one[1], QString()} << false;
    QTest::newRow("another site") << one << QStringList{home, QStringLiteral("https://other.example"), one[2]} << false;
}

void TestConfig::keyEntryName()
{
    QFETCH(QStringList, first);
    QFETCH(QStringList, second);
    QFETCH(bool, same);
    // The leading colons are needed: inside the class the plain name means the test function,
    // which hides the free function.
    const QString a = ::keyEntryName(first[0], first[1], first[2]);
    const QString b = ::keyEntryName(second[0], second[1], second[2]);
    QCOMPARE(a == b, same);
    for (const QString &name : {a, b}) {
        // The names start with the shared entry's name and a slash, followed by a part that must
        // not give away what it was made from.
        QVERIFY(name.startsWith(QLatin1String("cs/key/")));
        // The keyring shows neither the folder nor the site nor the agent.
        for (const QString &clear : {QStringLiteral("profile"), QStringLiteral("example"), QStringLiteral("王")})
            QVERIFY2(!name.contains(clear, Qt::CaseInsensitive), qPrintable(name));
    }
}

void TestConfig::sharedEntryIsReadOnceByABoundProfile()
{
    const QString shared = QStringLiteral("cs/key");
    m_store.entries.insert(shared, QStringLiteral("from-shared"));
    CsConfig *c = CsConfig::instance();
    // A profile that was never bound has no business with it.
    c->readKey();
    QVERIFY(waitForStore());
    QVERIFY(c->agentKey.isEmpty());
    // A single read: the profile's own entry was looked up, and the shared one was left alone.
    QCOMPARE(m_store.reads, 1);

    {
        QSettings s = file();
        // The binding is written to the file because load() reads it from there. It also changes
        // what keyEntry() returns, so that is asked for again after the load.
        s.setValue(QStringLiteral("cs/bound"), true);
        s.setValue(QStringLiteral("cs/siteUrl"), QStringLiteral("https://shop.example"));
        s.setValue(QStringLiteral("cs/agentName"), QStringLiteral("王小明"));
    }
    c->load();
    c->readKey();
    QVERIFY(waitForStore());
    // The profile's own entry is still missing, so the shared one is read instead and its key is
    // copied to the own entry.
    QCOMPARE(c->agentKey, QStringLiteral("from-shared"));
    QCOMPARE(m_store.entries.value(c->keyEntry()), QStringLiteral("from-shared"));
    // Another profile may still need its one read.
    QCOMPARE(m_store.entries.value(shared), QStringLiteral("from-shared"));
    QVERIFY(!file().contains(QStringLiteral("cs/key")));

    // Once is enough: with its own entry gone, the profile does not fall back again.
    m_store.entries.remove(c->keyEntry());
    m_store.reads = 0;
    c->load();
    c->readKey();
    QVERIFY(waitForStore());
    QVERIFY(c->agentKey.isEmpty());
    // Reading the shared entry as well would make two. That it has been used once must therefore
    // outlast load().
    QCOMPARE(m_store.reads, 1);
}

void TestConfig::rebindingMovesTheKeyToTheNewEntry()
{
    CsConfig *c = CsConfig::instance();
    c->siteUrl = QStringLiteral("https://shop.example");
    c->agentName = QStringLiteral("王小明");
    c->agentKey = QStringLiteral("k-a");
    c->save();
    QVERIFY(waitForStore());
    // Kept in a variable, since keyEntry() follows the binding and gives another name once the
    // agent changes.
    const QString first = c->keyEntry();
    QCOMPARE(m_store.entries.value(first), QStringLiteral("k-a"));

    // Bound to another agent while the store is away: the old entry stays, the new key waits in
    // the file.
    m_store.reachable = false;
    c->agentName = QStringLiteral("李四");
    c->agentKey = QStringLiteral("k-b");
    c->save();
    QVERIFY(waitForStore());
    const QString second = c->keyEntry();
    QVERIFY(second != first);
    QCOMPARE(c->keyStoreState(), CsConfig::KeyStoreState::Failed);
    QCOMPARE(file().value(QStringLiteral("cs/key")).toString(), QStringLiteral("k-b"));

    // Once the new entry holds the key, the old binding's goes: no profile reads it again.
    m_store.reachable = true;
    c->retryKeyStore();
    QVERIFY(waitForStore());
    // waitForStore() looks at the state alone, which need not cover the removal of the old entry,
    // so this check is repeated until it holds.
    QTRY_VERIFY(!m_store.entries.contains(first));
    QCOMPARE(m_store.entries.value(second), QStringLiteral("k-b"));
    QVERIFY(!file().contains(QStringLiteral("cs/key")));
}

void TestConfig::fileIsForItsUserOnly()
{
#ifdef Q_OS_UNIX
    // Gives the permission bits without the file type, or -1 if the file can't be examined, which
    // matches none of the expected modes.
    const auto modeOf = [](const QString &name) {
        struct stat st;
        return ::stat(QFile::encodeName(name).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    CsConfig *c = CsConfig::instance();
    QCOMPARE(modeOf(QFileInfo(path()).absolutePath()), 0700);
    // A first save creates it private.
    c->save();
    QCOMPARE(modeOf(path()), 0600);

    // One left readable by an older version is narrowed as it is read, and stays so.
    QVERIFY(QFile::remove(path()));
    {
        // Written by QSettings directly, so that CsConfig has no hand in the mode of this file.
        QSettings s = file();
        s.setValue(QStringLiteral("cs/siteUrl"), QStringLiteral("https://h"));
    }
    // Set outright, so the starting point doesn't depend on the umask of the machine.
    QVERIFY(::chmod(QFile::encodeName(path()).constData(), 0666) == 0);
    c->load();
    QCOMPARE(modeOf(path()), 0600);
    c->greeting = QStringLiteral("您好");
    c->save();
    QCOMPARE(modeOf(path()), 0600);
    QCOMPARE(file().value(QStringLiteral("cs/siteUrl")).toString(), QStringLiteral("https://h"));
    // A second save, because the first could have narrowed a new file while a later one goes over
    // an existing file; both must end at 0600.
    c->greeting = QStringLiteral("再见");
    c->save();
    QCOMPARE(modeOf(path()), 0600);
#else
    QSKIP("file modes are a Unix matter");
#endif
}

void TestConfig::failedSaveKeepsTheFileAndIsTriedAgain()
{
    CsConfig *c = CsConfig::instance();
    c->companyName = QStringLiteral("旧店");
    c->hiddenSessions = QStringList{QStringLiteral("4")};
    c->save();
    // A missing file gives a text of its own, so it can't be mistaken for an empty one in the
    // comparisons.
    const auto bytes = [this] {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    };
    const QByteArray before = bytes();
    // Makes sure that there is real content to lose; comparing two empty files would prove
    // nothing.
    QVERIFY(before.contains("hiddenSessions=4"));
    QSignalSpy failed(c, &CsConfig::fileWriteFailed);
    QSignalSpy recovered(c, &CsConfig::fileWritesRecovered);

    StoreWriterTuning::failAsDiskFull = true;
    // The switch is global, so a check that fails midway would otherwise leave the writes of later
    // tests failing too.
    auto restore = qScopeGuard([] { StoreWriterTuning::failAsDiskFull = false; });
    c->companyName = QStringLiteral("新店");
    c->hiddenSessions = QStringList{QStringLiteral("4"), QStringLiteral("9")};
    c->save();
    QCOMPARE(failed.count(), 1);
    // The signal names the folder, in the platform's own spelling, and its second value is true
    // for the full disk simulated here.
    QCOMPARE(failed.last().at(0).toString(), QDir::toNativeSeparators(QFileInfo(path()).absolutePath()));
    QCOMPARE(failed.last().at(1).toBool(), true);
    // Byte for byte the same: a failed save must not leave a half-written or emptied file behind.
    QCOMPARE(bytes(), before);
    // Each save tries again, and nothing is dropped while none goes through.
    c->save();
    QCOMPARE(failed.count(), 2);
    QCOMPARE(bytes(), before);
    // Recovery is reported by the first save that goes through, not by another attempt.
    QVERIFY(recovered.isEmpty());

    StoreWriterTuning::failAsDiskFull = false;
    // The new values were held in the fields all along, so this save writes what the two failed
    // ones couldn't.
    c->save();
    QCOMPARE(recovered.count(), 1);
    QCOMPARE(failed.count(), 2);
    const QVariantMap stored = readSettingsFile(path());
    QCOMPARE(stored.value(QStringLiteral("general/companyName")).toString(), QStringLiteral("新店"));
    QCOMPARE(stored.value(QStringLiteral("chat/hiddenSessions")).toStringList(),
             (QStringList{QStringLiteral("4"), QStringLiteral("9")}));
#ifdef Q_OS_UNIX
    // In Qt's permission flags 0x0070 is the group and 0x0007 everybody else; neither may have any
    // right to the file.
    QCOMPARE(QFile::permissions(path()) & 0x0077, QFileDevice::Permissions());
#endif
    // A file an older version reads the same way: QSettings' own INI.
    QCOMPARE(file().value(QStringLiteral("chat/hiddenSessions")).toStringList(),
             (QStringList{QStringLiteral("4"), QStringLiteral("9")}));
}

// The class is declared in a .cpp, so the moc output has to be included here for its slots and
// meta-object to be built.
CS_TEST_MAIN(TestConfig)
#include "tst_config.moc"
