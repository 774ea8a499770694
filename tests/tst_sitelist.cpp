/*
 * Checks how the list of bound sites goes through config.ini and the credential store, and which
 * name and colour a site is shown by. The file tests share the one CsConfig instance: they set its
 * fields or write the ini directly, call save() or load(), then compare the fields or the file
 * itself. Agent keys go to an in-memory store whose entries and reachable flag the tests read and
 * flip. init() resets file, store and instance before each test and each data row. Key calls
 * answer through callbacks, so results are awaited with QTRY macros.
 */
#include "config/csconfig.h"
#include "config/sitelist.h"
#include "support/testmain.h"
#include "system/credentialstore.h"

#include <QFile>
#include <QSettings>

// Lets QList<BoundSite> be a test data column; it has to stand before the first addColumn or
// QFETCH of that type.
Q_DECLARE_METATYPE(BoundSite)

// The sites a workbench is bound to, as config.ini and the credential store keep them.
class TestSiteList : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void shortNames_data();
    void shortNames();
    void colours_data();
    void colours();
    void oneBindingIsTheOnlySite();
    void sitesSurviveTheFile_data();
    void sitesSurviveTheFile();
    void handEditedListsAreRead();
    void keyWaitsInTheFileWithoutAStore();
    void eachSiteHasAKeyEntryOfItsOwn();

private:
    QString path() const { return CsConfig::instance()->filePath(); }
    MemoryCredentialStore m_store;
};

void TestSiteList::initTestCase()
{
    // QtTest calls this before the first init(). The store is handed over by address, so it is a
    // member that outlives each test.
    setCredentialStore(&m_store);
}

void TestSiteList::init()
{
    m_store.entries.clear();
    // keyWaitsInTheFileWithoutAStore() ends with the store unreachable, and the test that runs
    // after it waits for an entry to appear there.
    m_store.reachable = true;
    // Removal comes before load(): the other way round, the previous test's file would be read
    // back into the shared instance.
    QFile::remove(path());
    CsConfig::instance()->load();
}

void TestSiteList::shortNames_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("shown");
    // Scheme, port and path all go; only the host is left.
    QTest::newRow("host of a full address") << "https://shop-a.example.com:8443/cs/"
                                            << ""
                                            << "shop-a.example.com";
    QTest::newRow("address without a scheme") << "shop-b.example.com/kefu"
                                              << ""
                                              << "shop-b.example.com";
    QTest::newRow("chosen name wins") << "https://shop-a.example.com"
                                      << "店铺A"
                                      << "店铺A";
    // A name of spaces alone counts as not chosen, so the host is shown, again without its port.
    QTest::newRow("blank name is no name") << "http://127.0.0.1:8080"
                                           << "   "
                                           << "127.0.0.1";
}

void TestSiteList::shortNames()
{
    QFETCH(QString, url);
    QFETCH(QString, chosen);
    QFETCH(QString, shown);
    // The fields of a BoundSite are, in order, address, agent name, short name and colour.
    QCOMPARE(siteShortName({url, QString(), chosen, QString()}), shown);
}

void TestSiteList::colours_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("shown");
    // Expected colours come from the palette itself, so changing a shade breaks nothing here; the
    // rows need at least three entries.
    const QStringList &palette = siteColourPalette();
    QTest::newRow("first site") << "" << 0 << palette.at(0);
    QTest::newRow("second site differs") << "" << 1 << palette.at(1);
    // The position one past the last entry starts over: with eight colours, position 8 would give
    // entry 0.
    QTest::newRow("palette wraps") << "" << int(palette.size()) << palette.at(0);
    // A chosen colour beats the position and comes back in lower case.
    QTest::newRow("chosen colour") << "#AA3300" << 1 << "#aa3300";
    QTest::newRow("a name is not a colour here") << "red" << 2 << palette.at(2);
    // Only the form with six digits is taken, so this falls back to the palette entry of position
    // 0.
    QTest::newRow("short form refused") << "#a30" << 0 << palette.at(0);
}

void TestSiteList::colours()
{
    QFETCH(QString, chosen);
    QFETCH(int, position);
    QFETCH(QString, shown);
    QCOMPARE(siteColour({QStringLiteral("http://a"), QString(), QString(), chosen}, position), shown);
}

void TestSiteList::oneBindingIsTheOnlySite()
{
    // An installation from before: the binding it has is the first site, and saving adds nothing.
    {
        // The block ends the life of this QSettings, which writes its values to disk before load()
        // reads them.
        QSettings ini(path(), QSettings::IniFormat);
        ini.setValue(QStringLiteral("cs/siteUrl"), QStringLiteral("https://shop-a.example.com"));
        ini.setValue(QStringLiteral("cs/agentName"), QStringLiteral("kefu1"));
        ini.setValue(QStringLiteral("cs/bound"), true);
    }
    CsConfig *c = CsConfig::instance();
    c->load();
    const QList<BoundSite> sites = c->sites();
    QCOMPARE(sites.size(), 1);
    QCOMPARE(sites.first().siteUrl, QStringLiteral("https://shop-a.example.com"));
    QCOMPARE(sites.first().agentName, QStringLiteral("kefu1"));
    QCOMPARE(siteShortName(sites.first()), QStringLiteral("shop-a.example.com"));
    c->save();
    QSettings ini(path(), QSettings::IniFormat);
    QVERIFY(!ini.childGroups().contains(QStringLiteral("sites")));
    QVERIFY(!ini.contains(QStringLiteral("cs/siteShortName")));
}

void TestSiteList::sitesSurviveTheFile_data()
{
    QTest::addColumn<QList<BoundSite>>("more");
    const BoundSite b{QStringLiteral("https://shop-b.example.com"), QStringLiteral("kefu2"), QStringLiteral("店铺B"),
                      QStringLiteral("#67c23a")};
    const BoundSite c{QStringLiteral("http://127.0.0.1:9000"), QString(), QString(), QString()};
    // Same site, another agent: a binding of its own.
    const BoundSite d{QStringLiteral("https://shop-b.example.com"), QStringLiteral("kefu3"), QStringLiteral("B, 晚班"),
                      QString()};
    QTest::newRow("two sites") << QList<BoundSite>{b};
    QTest::newRow("three sites, one with defaults") << QList<BoundSite>{b, c};
    // An ini list is separated by commas, so the one inside this name must not split it in two and
    // shift the names after it.
    QTest::newRow("one site twice, a comma in a name") << QList<BoundSite>{b, d};
}

void TestSiteList::sitesSurviveTheFile()
{
    QFETCH(QList<BoundSite>, more);
    CsConfig *c = CsConfig::instance();
    c->bound = true;
    c->siteUrl = QStringLiteral("https://shop-a.example.com");
    c->siteShortName = QStringLiteral("店铺A");
    c->moreSites = more;
    c->save();
    // Emptied in memory first, so that what is compared below can only have come from the file.
    c->moreSites.clear();
    c->siteShortName.clear();
    c->load();
    QCOMPARE(c->siteShortName, QStringLiteral("店铺A"));
    QCOMPARE(c->moreSites, more);
    // sites() counts the first binding as well: two in moreSites make three.
    QCOMPARE(c->sites().size(), more.size() + 1);
    // Removing the others leaves a file as a one-site workbench has it.
    c->moreSites.clear();
    // This save has to take away the group the earlier one wrote, not merely skip writing it.
    c->save();
    c->load();
    QVERIFY(c->moreSites.isEmpty());
    QVERIFY(!QSettings(path(), QSettings::IniFormat).childGroups().contains(QStringLiteral("sites")));
}

void TestSiteList::handEditedListsAreRead()
{
    {
        QSettings ini(path(), QSettings::IniFormat);
        // The lists are matched by index. The blank address at 1 is dropped, and the site at 2 has
        // no name since the names end at 0, leaving b with "B" and c with an empty name.
        ini.setValue(QStringLiteral("sites/urls"),
                     QStringList{QStringLiteral("https://b.example.com"), QStringLiteral(" "),
                                 QStringLiteral("https://c.example.com")});
        ini.setValue(QStringLiteral("sites/shortNames"), QStringList{QStringLiteral("B")});
    }
    CsConfig *c = CsConfig::instance();
    c->load();
    const QList<BoundSite> expected{
        {QStringLiteral("https://b.example.com"), QString(), QStringLiteral("B"), QString()},
        {QStringLiteral("https://c.example.com"), QString(), QString(), QString()}};
    QCOMPARE(c->moreSites, expected);
}

void TestSiteList::eachSiteHasAKeyEntryOfItsOwn()
{
    CsConfig *c = CsConfig::instance();
    c->bound = true;
    c->siteUrl = QStringLiteral("https://shop-a.example.com");
    c->agentKey = QStringLiteral("key-a");
    const BoundSite b{QStringLiteral("https://shop-b.example.com"), QStringLiteral("kefu2"), QString(), QString()};
    const BoundSite b2{QStringLiteral("https://shop-b.example.com"), QStringLiteral("kefu3"), QString(), QString()};
    c->moreSites = {b, b2};
    c->save();
    // The first site's key reaches the store some time after save() returns.
    QVERIFY(QTest::qWaitFor([this] { return m_store.entries.contains(CsConfig::instance()->keyEntry()); }));
    bool written = false;
    c->writeSiteKey(b, QStringLiteral("key-b"), [&written](bool ok) { written = ok; });
    QTRY_VERIFY(written);
    // A start value no key has tells a callback that has not come from one that brought an empty
    // key.
    QString read = QStringLiteral("<none>");
    c->readSiteKey(b, [&read](const QString &key) { read = key; });
    QTRY_COMPARE(read, QStringLiteral("key-b"));
    // b2 differs from b in the agent name alone, so an empty answer shows that the entry depends
    // on the agent as well as the address.
    c->readSiteKey(b2, [&read](const QString &key) { read = key.isEmpty() ? QStringLiteral("<empty>") : key; });
    QTRY_COMPARE(read, QStringLiteral("<empty>"));
    QCOMPARE(m_store.entries.value(c->keyEntry()), QStringLiteral("key-a"));
    QVERIFY(c->siteKeyEntry(b) != c->keyEntry());
    QVERIFY(c->siteKeyEntry(b) != c->siteKeyEntry(b2));
    // Nothing of a key in the file.
    QFile file(path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("key-b"));
    c->removeSiteKey(b);
    QTRY_VERIFY(!m_store.entries.contains(c->siteKeyEntry(b)));
}

// No store takes the key: it waits in the owner-only file, the next start reads it from there,
// and it leaves the file once a store holds it or the site goes.
void TestSiteList::keyWaitsInTheFileWithoutAStore()
{
    CsConfig *c = CsConfig::instance();
    c->bound = true;
    c->siteUrl = QStringLiteral("https://shop-a.example.com");
    const BoundSite b{QStringLiteral("https://shop-b.example.com"), QStringLiteral("kefu2"), QString(), QString()};
    c->moreSites = {b};
    c->save();
    m_store.reachable = false;
    bool answered = false;
    // Only the answer is awaited; its value is left unchecked, and the file shows where the key
    // went.
    c->writeSiteKey(b, QStringLiteral("key-b"), [&answered](bool) { answered = true; });
    QTRY_VERIFY(answered);
    // Opens the file anew on each call, so it sees what is on disk at that moment.
    const auto fileHolds = [this](const QByteArray &text) {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) && file.readAll().contains(text);
    };
    QVERIFY(fileHolds("key-b"));
    QCOMPARE(QFile::permissions(path()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());

    // Stands for the next start; with the store still unreachable, the key read below can only
    // come from the file.
    c->load();
    QString read;
    c->readSiteKey(b, [&read](const QString &key) { read = key.isEmpty() ? QStringLiteral("<empty>") : key; });
    QTRY_COMPARE(read, QStringLiteral("key-b"));

    // A store again: the key goes there and leaves the file.
    m_store.reachable = true;
    bool written = false;
    c->writeSiteKey(b, QStringLiteral("key-b"), [&written](bool ok) { written = ok; });
    QTRY_VERIFY(written);
    // Checked without waiting: when success is reported, the key must already have left the file.
    QVERIFY(!fileHolds("key-b"));
    QCOMPARE(m_store.entries.value(c->siteKeyEntry(b)), QStringLiteral("key-b"));

    // Removed while no store answers: gone from the file too.
    m_store.reachable = false;
    // A different key, because the store still holds "key-b" from the step above.
    c->writeSiteKey(b, QStringLiteral("key-b2"), [](bool) {});
    QTRY_VERIFY(fileHolds("key-b2"));
    c->removeSiteKey(b);
    // No wait here either: the file must be rid of the key by the time removeSiteKey() returns.
    QVERIFY(!fileHolds("key-b2"));
}

CS_TEST_MAIN(TestSiteList)
#include "tst_sitelist.moc"
