#include "config/csconfig.h"
#include "support/testmain.h"
#include "system/credentialstore.h"

#include <QFile>
#include <QSettings>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

// The settings singleton over a real config.ini, with an in-memory credential store.
class TestConfig : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void firstStartHasDefaults();
    void normalisation_data();
    void normalisation();
    void saveKeepsUnknownAndCarriedKeys();
    void plainKeyMovesIntoTheStore();
    void unreachableStoreKeepsThePlainKey();
    void unreachableStoreNeverWritesAPlainKey();
    void emptyKeyRemovesTheEntry();
    void fileIsForItsUserOnly();

private:
    QString path() const { return CsConfig::instance()->filePath(); }
    QSettings file() const { return QSettings(path(), QSettings::IniFormat); }
    MemoryCredentialStore m_store;
};

void TestConfig::initTestCase()
{
    setCredentialStore(&m_store);
    QFile::remove(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/config.ini"));
}

void TestConfig::init()
{
    m_store.entries.clear();
    m_store.reachable = true;
    QFile::remove(path());
    CsConfig::instance()->load();
}

void TestConfig::firstStartHasDefaults()
{
    CsConfig *c = CsConfig::instance();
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
    QCOMPARE(c->workStatus, 1);
    QVERIFY(c->greeting.isEmpty());
}

void TestConfig::normalisation_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QVariant>("loaded");
    QTest::newRow("company of blanks") << "general/companyName" << QVariant(QStringLiteral("   "))
                                       << QVariant(QStringLiteral("Korvanesti"));
    QTest::newRow("company trimmed") << "general/companyName" << QVariant(QStringLiteral("  Acme  "))
                                     << QVariant(QStringLiteral("Acme"));
    QTest::newRow("empty avatar") << "cs/avatar" << QVariant(QString()) << QVariant(QStringLiteral("male/01.gif"));
    QTest::newRow("avatar kept") << "cs/avatar" << QVariant(QStringLiteral("female/05.gif"))
                                 << QVariant(QStringLiteral("female/05.gif"));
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
        QSettings s = file();
        s.setValue(key, stored);
    }
    CsConfig *c = CsConfig::instance();
    c->load();
    if (key == QLatin1String("general/companyName"))
        QCOMPARE(QVariant(c->companyName), loaded);
    else if (key == QLatin1String("cs/avatar"))
        QCOMPARE(QVariant(c->avatar), loaded);
    else
        QCOMPARE(QVariant(c->workStatus), loaded);
}

void TestConfig::saveKeepsUnknownAndCarriedKeys()
{
    {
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
    c->greeting = QStringLiteral("您好");
    c->save();

    QSettings s = file();
    QCOMPARE(s.value(QStringLiteral("general/futureOption")).toString(), QStringLiteral("kept"));
    QCOMPARE(s.value(QStringLiteral("chat/sendMode")).toString(), QStringLiteral("ctrl"));
    QCOMPARE(s.value(QStringLiteral("general/hideTray")).toBool(), true);
    QCOMPARE(s.value(QStringLiteral("general/hideHotkey")).toString(), QStringLiteral("Ctrl+Shift+H"));
    QCOMPARE(s.value(QStringLiteral("chat/soundVolume")).toInt(), 35);
    QCOMPARE(s.value(QStringLiteral("chat/hiddenSessions")).toStringList(),
             (QStringList{QStringLiteral("3"), QStringLiteral("9")}));
    QCOMPARE(s.value(QStringLiteral("chat/pinnedSessions")).toStringList(), QStringList{QStringLiteral("12")});
    QCOMPARE(s.value(QStringLiteral("cs/greeting")).toString(), QStringLiteral("您好"));
}

void TestConfig::plainKeyMovesIntoTheStore()
{
    {
        QSettings s = file();
        s.setValue(QStringLiteral("cs/key"), QStringLiteral("k+1/secret"));
    }
    CsConfig *c = CsConfig::instance();
    c->load();
    QCOMPARE(c->agentKey, QStringLiteral("k+1/secret"));
    c->save();
    QCOMPARE(m_store.entries.value(QStringLiteral("cs/key")), QStringLiteral("k+1/secret"));
    QVERIFY(!file().contains(QStringLiteral("cs/key")));
    c->agentKey.clear();
    c->load();
    QCOMPARE(c->agentKey, QStringLiteral("k+1/secret"));
}

void TestConfig::unreachableStoreKeepsThePlainKey()
{
    {
        QSettings s = file();
        s.setValue(QStringLiteral("cs/key"), QStringLiteral("old-key"));
    }
    m_store.reachable = false;
    CsConfig *c = CsConfig::instance();
    c->load();
    QCOMPARE(c->agentKey, QStringLiteral("old-key"));
    c->agentKey = QStringLiteral("new-key");
    c->save();
    QCOMPARE(c->agentKey, QStringLiteral("new-key"));
    QCOMPARE(file().value(QStringLiteral("cs/key")).toString(), QStringLiteral("old-key"));
    QVERIFY(m_store.entries.isEmpty());
}

void TestConfig::unreachableStoreNeverWritesAPlainKey()
{
    m_store.reachable = false;
    CsConfig *c = CsConfig::instance();
    c->agentKey = QStringLiteral("secret");
    c->save();
    QVERIFY(QFile::exists(path()));
    QVERIFY(!file().contains(QStringLiteral("cs/key")));
    QFile raw(path());
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(!raw.readAll().contains("secret"));
}

void TestConfig::emptyKeyRemovesTheEntry()
{
    m_store.entries.insert(QStringLiteral("cs/key"), QStringLiteral("gone"));
    CsConfig *c = CsConfig::instance();
    c->load();
    QCOMPARE(c->agentKey, QStringLiteral("gone"));
    c->agentKey.clear();
    c->save();
    QVERIFY(!m_store.entries.contains(QStringLiteral("cs/key")));
}

void TestConfig::fileIsForItsUserOnly()
{
#ifdef Q_OS_UNIX
    const auto modeOf = [](const QString &name) {
        struct stat st;
        return ::stat(QFile::encodeName(name).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    CsConfig *c = CsConfig::instance();
    QCOMPARE(modeOf(QFileInfo(path()).absolutePath()), 0700);
    // A first save creates it private.
    c->save();
    QCOMPARE(modeOf(path()), 0600);

    // One left readable by an older version is narrowed by the next save, and stays so.
    QVERIFY(QFile::remove(path()));
    {
        QSettings s = file();
        s.setValue(QStringLiteral("cs/siteUrl"), QStringLiteral("https://h"));
    }
    QVERIFY(::chmod(QFile::encodeName(path()).constData(), 0644) == 0);
    c->load();
    c->greeting = QStringLiteral("您好");
    c->save();
    QCOMPARE(modeOf(path()), 0600);
    QCOMPARE(file().value(QStringLiteral("cs/siteUrl")).toString(), QStringLiteral("https://h"));
    c->greeting = QStringLiteral("再见");
    c->save();
    QCOMPARE(modeOf(path()), 0600);
#else
    QSKIP("file modes are a Unix matter");
#endif
}

CS_TEST_MAIN(TestConfig)
#include "tst_config.moc"
