#include "media/sounds.h"
#include "platform/soundplayer.h"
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
};

#ifdef Q_OS_WIN
static const char kTmpVariable[] = "TMP";
#else
static const char kTmpVariable[] = "TMPDIR";
#endif

static QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

static bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

#ifdef Q_OS_UNIX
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
    const int handed = SoundPlayer::handedOverCount();
    const QStringList before = tmpEntries();
    playSound(key);
    QCOMPARE(tmpEntries(), before);
    QVERIFY(!QFileInfo::exists(soundFolder()));
    QCOMPARE(SoundPlayer::handedOverCount(), handed);
}

void TestSounds::firstPlayCopiesSecondReuses()
{
    const int handed = SoundPlayer::handedOverCount();
    const QString copy = soundFolder() + QStringLiteral("/bell.wav");

    playSound(QStringLiteral("bell.wav"));
    QVERIFY(tmpEntries().contains(QStringLiteral("krvn_cs_sounds")));
#ifdef Q_OS_UNIX
    QCOMPARE(modeOf(soundFolder()), 0700);
#endif
    QCOMPARE(QDir(soundFolder()).entryList(QDir::Files), QStringList{QStringLiteral("bell.wav")});
    QCOMPARE(readAll(copy), readAll(QStringLiteral(":/vesk/sounds/bell.wav")));
    QCOMPARE(SoundPlayer::handedOverCount(), handed + 1);
    QCOMPARE(SoundPlayer::lookupCount(), 1);

    // A copy that is there is played as it is, never written again.
#ifdef Q_OS_WIN
    // A playing sound keeps its file open, and Windows lets nobody write to an open file.
    PlaySoundW(nullptr, nullptr, 0);
#endif
    QVERIFY(writeFile(copy, "marker"));
    playSound(QStringLiteral("bell.wav"));
    QCOMPARE(readAll(copy), QByteArray("marker"));
    QCOMPARE(SoundPlayer::handedOverCount(), handed + 2);

    playSound(QStringLiteral("ding.wav"));
    QCOMPARE(QDir(soundFolder()).entryList(QDir::Files),
             (QStringList{QStringLiteral("bell.wav"), QStringLiteral("ding.wav")}));
    QCOMPARE(SoundPlayer::handedOverCount(), handed + 3);
    QCOMPARE(SoundPlayer::lookupCount(), 1);
}

void TestSounds::switchingSoundsNeverBlocks()
{
    // Switching quickly between sounds used to leave the GUI thread waiting on the player's
    // loading thread for good; every call must come back, with or without events in between.
    const int handed = SoundPlayer::handedOverCount();
    const QList<QPair<QString, QString>> choices = soundChoices();
    for (int round = 0; round < 4; ++round) {
        for (const auto &choice : choices)
            playSound(choice.first);
        QCoreApplication::processEvents();
    }
    QCOMPARE(SoundPlayer::handedOverCount(), handed + 4 * int(choices.size()));
    QCOMPARE(QDir(soundFolder()).entryList(QDir::Files).size(), int(choices.size()));
}

void TestSounds::looserOwnFolderIsNarrowed()
{
#ifndef Q_OS_UNIX
    QSKIP("folder rights are POSIX ones");
#else
    QVERIFY(QDir().mkdir(soundFolder()));
    QVERIFY(::chmod(QFile::encodeName(soundFolder()).constData(), 0755) == 0);
    const int handed = SoundPlayer::handedOverCount();
    playSound(QStringLiteral("chime.wav"));
    QCOMPARE(modeOf(soundFolder()), 0700);
    QVERIFY(QFileInfo::exists(soundFolder() + QStringLiteral("/chime.wav")));
    QCOMPARE(SoundPlayer::handedOverCount(), handed + 1);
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
    const int handed = SoundPlayer::handedOverCount();

    playSound(QStringLiteral("bell.wav"));

    QCOMPARE(SoundPlayer::handedOverCount(), handed);
    if (kind == QLatin1String("link"))
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    if (kind == QLatin1String("dangling"))
        QVERIFY(!QFileInfo::exists(elsewhere));
    if (kind == QLatin1String("file"))
        QCOMPARE(readAll(soundFolder()), QByteArray("not a folder"));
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
    const int handed = SoundPlayer::handedOverCount();
    playSound(QStringLiteral("notify.wav"));
    QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(SoundPlayer::handedOverCount(), handed);

    QVERIFY(writeFile(target, "planted"));
    playSound(QStringLiteral("notify.wav"));
    QCOMPARE(readAll(target), QByteArray("planted"));
    QCOMPARE(SoundPlayer::handedOverCount(), handed);
}

CS_TEST_MAIN(TestSounds)
#include "tst_sounds.moc"
