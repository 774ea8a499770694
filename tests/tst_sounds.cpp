#include "media/sounds.h"
#include "support/fakedesktop.h"
#include "support/testfiles.h"
#include "support/testmain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>

#include <mmsystem.h>
#endif

// Each test gets its own temporary folder as TMPDIR (TMP on Windows), which is where Qt's
// TempLocation points.
class TestSounds : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void choices();
    void silentKeys_data();
    void silentKeys();
    void firstPlayCopiesSecondReuses();
    void switchingSoundsNeverBlocks();
    void looserOwnFolderIsNarrowed();
    void takenNameIsNotUsed_data();
    void takenNameIsNotUsed();
    void copyThatIsALinkIsNotPlayed();

private:
    QString soundFolder() const { return m_tmp->path() + QStringLiteral("/krvn_cs_sounds"); }
    // The audio library may leave its own runtime folder here, so tests compare rather than expect
    // an empty folder.
    QStringList tmpEntries() const
    {
        return QDir(m_tmp->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    QScopedPointer<QTemporaryDir> m_tmp;
    QByteArray m_oldTmp;
    // Records each file handed to the player.
    QScopedPointer<FakeDesktop> m_desktop;
};

#ifdef Q_OS_WIN
static const char kTmpVariable[] = "TMP";
#else
static const char kTmpVariable[] = "TMPDIR";

// The permission bits, or -1 when there is nothing at the path.
static int modeOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}
#endif

void TestSounds::init()
{
    m_desktop.reset(new FakeDesktop);
    // An ASCII name: Windows takes variables in its ANSI code page, which has no room for the
    // program's Chinese name.
    m_tmp.reset(new QTemporaryDir(QDir::tempPath() + QStringLiteral("/tst_sounds-XXXXXX")));
    QVERIFY(m_tmp->isValid());
    m_oldTmp = qgetenv(kTmpVariable);
    qputenv(kTmpVariable, QFile::encodeName(QDir::toNativeSeparators(m_tmp->path())));
}

void TestSounds::cleanup()
{
    qputenv(kTmpVariable, m_oldTmp);
#ifdef Q_OS_UNIX
    // QTemporaryDir cannot empty a folder it may not enter; give it back first.
    ::chmod(QFile::encodeName(soundFolder()).constData(), 0700);
#else
    // Nor can it remove a file that a playing sound holds open.
    PlaySoundW(nullptr, nullptr, 0);
#endif
    m_tmp.reset();
}

void TestSounds::choices()
{
    const QList<QPair<QString, QString>> expected = {
        {QStringLiteral("ding.wav"), QStringLiteral("叮咚（清脆）")},
        {QStringLiteral("chime.wav"), QStringLiteral("和弦（柔和）")},
        {QStringLiteral("bell.wav"), QStringLiteral("铃声（双音）")},
        {QStringLiteral("triple.wav"), QStringLiteral("三连音（急促）")},
        {QStringLiteral("notify.wav"), QStringLiteral("经典提示音")},
    };
    QCOMPARE(soundChoices(), expected);
}

void TestSounds::silentKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("none") << QStringLiteral("none");
    QTest::newRow("empty") << QString();
    QTest::newRow("not built in") << QStringLiteral("beep.wav");
    QTest::newRow("different case") << QStringLiteral("DING.WAV");
    QTest::newRow("path out of the sounds") << QStringLiteral("../ico/app.png");
    QTest::newRow("the sounds folder itself") << QStringLiteral(".");
}

void TestSounds::silentKeys()
{
    QFETCH(QString, key);
    const QStringList before = tmpEntries();
    playSound(*m_desktop, key);
    QCOMPARE(tmpEntries(), before);
    QVERIFY(!QFileInfo::exists(soundFolder()));
    QCOMPARE(m_desktop->sounds, QStringList());
}

void TestSounds::firstPlayCopiesSecondReuses()
{
    const QString copy = soundFolder() + QStringLiteral("/bell.wav");

    playSound(*m_desktop, QStringLiteral("bell.wav"));
    QVERIFY(tmpEntries().contains(QStringLiteral("krvn_cs_sounds")));
#ifdef Q_OS_UNIX
    QCOMPARE(modeOf(soundFolder()), 0700);
#endif
    QCOMPARE(QDir(soundFolder()).entryList(QDir::Files), QStringList{QStringLiteral("bell.wav")});
    QCOMPARE(readFile(copy), readFile(QStringLiteral(":/vesk/sounds/bell.wav")));
    QCOMPARE(m_desktop->sounds, QStringList{copy});

    // A copy that is there is played as it is, never written again.
    QVERIFY(writeFile(copy, "marker"));
    playSound(*m_desktop, QStringLiteral("bell.wav"));
    QCOMPARE(readFile(copy), QByteArray("marker"));
    QCOMPARE(m_desktop->sounds, (QStringList{copy, copy}));

    playSound(*m_desktop, QStringLiteral("ding.wav"));
    QCOMPARE(QDir(soundFolder()).entryList(QDir::Files),
             (QStringList{QStringLiteral("bell.wav"), QStringLiteral("ding.wav")}));
    QCOMPARE(m_desktop->sounds, (QStringList{copy, copy, soundFolder() + QStringLiteral("/ding.wav")}));
}

void TestSounds::switchingSoundsNeverBlocks()
{
    // Switching quickly between sounds used to leave the GUI thread waiting on the player's
    // loading thread for good; every call must come back, with or without events in between.
    m_desktop->setSoundOutput(&Desktop::system());
    const QList<QPair<QString, QString>> choices = soundChoices();
    for (int round = 0; round < 4; ++round) {
        for (const auto &choice : choices)
            playSound(*m_desktop, choice.first);
        QCoreApplication::processEvents();
    }
    QCOMPARE(m_desktop->sounds.size(), 4 * int(choices.size()));
    QCOMPARE(QDir(soundFolder()).entryList(QDir::Files).size(), int(choices.size()));
}

void TestSounds::looserOwnFolderIsNarrowed()
{
#ifndef Q_OS_UNIX
    QSKIP("folder rights are POSIX ones");
#else
    QVERIFY(QDir().mkdir(soundFolder()));
    QVERIFY(::chmod(QFile::encodeName(soundFolder()).constData(), 0755) == 0);
    playSound(*m_desktop, QStringLiteral("chime.wav"));
    QCOMPARE(modeOf(soundFolder()), 0700);
    QVERIFY(QFileInfo::exists(soundFolder() + QStringLiteral("/chime.wav")));
    QCOMPARE(m_desktop->sounds, QStringList{soundFolder() + QStringLiteral("/chime.wav")});
#endif
}

void TestSounds::takenNameIsNotUsed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a folder") << QStringLiteral("link");
    QTest::newRow("dangling link") << QStringLiteral("dangling");
    QTest::newRow("plain file") << QStringLiteral("file");
    QTest::newRow("folder of another user") << QStringLiteral("foreign");
}

void TestSounds::takenNameIsNotUsed()
{
    QFETCH(QString, kind);
    const QString elsewhere = m_tmp->path() + QStringLiteral("/elsewhere");
#ifdef Q_OS_WIN
    if (kind == QLatin1String("link") || kind == QLatin1String("dangling"))
        QSKIP("QFile::link makes a shortcut file on Windows, not a link");
#endif
    if (kind == QLatin1String("link")) {
        QVERIFY(QDir().mkdir(elsewhere));
        QVERIFY(QFile::link(elsewhere, soundFolder()));
    } else if (kind == QLatin1String("dangling")) {
        QVERIFY(QFile::link(elsewhere, soundFolder()));
    } else if (kind == QLatin1String("file")) {
        QVERIFY(writeFile(soundFolder(), "not a folder"));
    } else {
#ifndef Q_OS_UNIX
        QSKIP("a folder of another user is a POSIX owner here");
#else
        if (::geteuid() != 0)
            QSKIP("handing a folder to another user needs root");
        QVERIFY(QDir().mkdir(soundFolder()));
        QVERIFY(::chmod(QFile::encodeName(soundFolder()).constData(), 0777) == 0);
        QVERIFY(::chown(QFile::encodeName(soundFolder()).constData(), 65534, 65534) == 0);
#endif
    }
    playSound(*m_desktop, QStringLiteral("bell.wav"));

    QCOMPARE(m_desktop->sounds, QStringList());
    if (kind == QLatin1String("link"))
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    if (kind == QLatin1String("dangling"))
        QVERIFY(!QFileInfo::exists(elsewhere));
    if (kind == QLatin1String("file"))
        QCOMPARE(readFile(soundFolder()), QByteArray("not a folder"));
#ifdef Q_OS_UNIX
    if (kind == QLatin1String("foreign")) {
        QCOMPARE(QDir(soundFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(modeOf(soundFolder()), 0777);
    }
#endif
}

void TestSounds::copyThatIsALinkIsNotPlayed()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a shortcut file on Windows, not a link");
#endif
    // Our own folder, but the copy's name is a link: it is neither played nor written through.
    QVERIFY(QDir().mkdir(soundFolder()));
    const QString target = m_tmp->path() + QStringLiteral("/target.wav");
    QVERIFY(QFile::link(target, soundFolder() + QStringLiteral("/notify.wav")));
    playSound(*m_desktop, QStringLiteral("notify.wav"));
    QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(m_desktop->sounds, QStringList());

    QVERIFY(writeFile(target, "planted"));
    playSound(*m_desktop, QStringLiteral("notify.wav"));
    QCOMPARE(readFile(target), QByteArray("planted"));
    QCOMPARE(m_desktop->sounds, QStringList());
}

CS_TEST_MAIN(TestSounds)
#include "tst_sounds.moc"
