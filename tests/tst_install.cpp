// What `cmake --install` lays out, checked with the desktop's own validators, and the two Debian
// packages built from it, checked with lintian. Tools that are missing skip their part.
#include "app/startup.h"
#include "support/testmain.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

// Installs the build tree once into a temporary staging root, then checks the result: files and
// icon sizes, the desktop entry and AppStream data, the manual pages, and the answers of the
// installed programs. initTestCase does the installing and fills m_root, which the later tests
// read through installed(), so it has to succeed before they mean anything. External tools and the
// programs under test are started through run(), which hands back the exit code and both output
// streams. The last test packs the same build directory into a folder of its own. An empty
// CS_SITE_PROGRAM leaves out the site's rows and its package.
class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installTreeHoldsProgramsEntryIconsAndManuals_data();
    void installTreeHoldsProgramsEntryIconsAndManuals();
    void desktopEntryAndMetadataValidate();
    void desktopEntryMatchesTheWindows();
    void manualPagesAreListed_data();
    void manualPagesAreListed();
    void programsAnswerTheirCommandLine_data();
    void programsAnswerTheirCommandLine();
    void debianPackagesSplitTheWorkbenchFromTheSite();

private:
    struct Run
    {
        // Stays -1 when the program crashed, did not start or ran out of time, so a comparison
        // with an expected 0 or 2 fails.
        int code = -1;
        QByteArray out;
        QByteArray err;
    };
    // The environment given replaces the inherited one as a whole, so callers copy the system
    // environment and change single variables in it.
    static Run run(const QString &program, const QStringList &arguments, int timeoutMs = 120000,
                   const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    // Takes paths without a leading slash: QTemporaryDir::filePath does not accept absolute ones.
    QString installed(const QString &path) const { return m_root.filePath(path); }
    // The entry's raw bytes, for the one key that is checked without QSettings.
    QByteArray entry() const;

    // Removes the whole staging tree when the test object goes.
    QTemporaryDir m_root;
};

TestInstall::Run TestInstall::run(const QString &program, const QStringList &arguments, int timeoutMs,
                                  const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    Run result;
    // Also false when the program could not be started; either way code keeps its -1.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // kill() only sends the signal; waiting again lets the process end before the QProcess is
        // destroyed.
        process.waitForFinished();
        result.out = "timed out";
        return result;
    }
    // exitCode() means something only after a normal exit, so a crash is mapped to -1.
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

QByteArray TestInstall::entry() const
{
    QFile file(installed(QStringLiteral("usr/share/applications/korvanesti-cs.desktop")));
    // A missing file gives empty bytes, which then fail the category check instead of stopping
    // here.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestInstall::initTestCase()
{
    QVERIFY(m_root.isValid());
    // Installed as a package would be, below a staging root: the service goes to /lib whatever
    // the prefix.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // CMake puts DESTDIR in front of absolute install paths, so with the prefix /usr the workbench
    // lands in usr/bin below m_root and nothing is written to the real system.
    env.insert(QStringLiteral("DESTDIR"), m_root.path());
    const Run install = run(
        QStringLiteral(CS_CMAKE_COMMAND),
        {QStringLiteral("--install"), QStringLiteral(CS_BUILD_DIR), QStringLiteral("--prefix"), QStringLiteral("/usr")},
        120000, env);
    // When this fails, Qt Test does not run the other test functions, and both outputs of the
    // install run are in the message.
    QVERIFY2(install.code == 0, install.out + install.err);
}

void TestInstall::installTreeHoldsProgramsEntryIconsAndManuals_data()
{
    // The path is the only column; its beginning and its suffix decide which further checks the
    // test makes.
    QTest::addColumn<QString>("path");
    QTest::newRow("the workbench") << QStringLiteral("usr/bin/korvanesti-cs");
    QTest::newRow("the menu entry") << QStringLiteral("usr/share/applications/korvanesti-cs.desktop");
    QTest::newRow("the AppStream data") << QStringLiteral("usr/share/metainfo/net.korvanesti.cs.metainfo.xml");
    QTest::newRow("the workbench's manual") << QStringLiteral("usr/share/man/man1/korvanesti-cs.1.gz");
    QTest::newRow("the scalable icon") << QStringLiteral("usr/share/icons/hicolor/scalable/apps/korvanesti-cs.svg");
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        // arg() replaces both markers, so size 48 gives 48x48 in the folder name.
        const QString icon = QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/korvanesti-cs.png").arg(size);
        QTest::newRow(qPrintable(QStringLiteral("icon %1").arg(size))) << icon;
    }
    // Without the site only the workbench's rows exist; a row added below this return is checked
    // only in builds that have the site.
    if (QByteArray(CS_SITE_PROGRAM).isEmpty())
        return;
    QTest::newRow("the reference site") << QStringLiteral("usr/bin/korvanesti-site");
    QTest::newRow("the site's manual") << QStringLiteral("usr/share/man/man1/korvanesti-site.1.gz");
    QTest::newRow("the site's service") << QStringLiteral("lib/systemd/system/korvanesti-site.service");
    QTest::newRow("the site's user") << QStringLiteral("usr/lib/sysusers.d/korvanesti-site.conf");
}

void TestInstall::installTreeHoldsProgramsEntryIconsAndManuals()
{
    QFETCH(QString, path);
    const QFileInfo info(installed(path));
    // False for a directory and for a link whose target is missing as well.
    QVERIFY2(info.isFile(), qPrintable(info.filePath()));
    QVERIFY(info.size() > 0);
    if (path.startsWith(QLatin1String("usr/bin/")))
        QVERIFY(info.isExecutable());
    if (path.endsWith(QLatin1String(".png"))) {
        // Section 4 of usr/share/icons/hicolor/48x48/apps/korvanesti-cs.png is "48x48", and the
        // part before the x gives 48. The expected size therefore comes from the folder, not from
        // the image.
        const int size = path.section(QLatin1Char('/'), 4, 4).section(QLatin1Char('x'), 0, 0).toInt();
        // An image that cannot be decoded has the size 0x0, so a damaged PNG fails here too.
        QCOMPARE(QImage(info.filePath()).size(), QSize(size, size));
    }
    if (path.endsWith(QLatin1String(".svg"))) {
        // Well-formed, with a square canvas like the PNGs'.
        QFile file(info.filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&file);
        // Moves to the root element, the only one whose name and attributes are looked at.
        QVERIFY(xml.readNextStartElement());
        QCOMPARE(xml.name().toString(), QStringLiteral("svg"));
        QCOMPARE(xml.attributes().value(QStringLiteral("viewBox")).toString(), QStringLiteral("0 0 256 256"));
        // The reader finds errors only as far as it has read, so the rest of the file is run
        // through before hasError() is asked. atEnd() also turns true after an error, which ends
        // the loop.
        while (!xml.atEnd())
            xml.readNext();
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    }
}

void TestInstall::desktopEntryAndMetadataValidate()
{
    const QString desktopValidate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    const QString appstream = QStandardPaths::findExecutable(QStringLiteral("appstreamcli"));
    // One missing tool skips both halves of the test.
    if (desktopValidate.isEmpty() || appstream.isEmpty())
        QSKIP("desktop-file-validate or appstreamcli is not installed (desktop-file-utils, appstream)");
    const Run validated =
        run(desktopValidate, {installed(QStringLiteral("usr/share/applications/korvanesti-cs.desktop"))});
    // Validators older than the entry format 1.5 (desktop-file-utils 0.26) do not know its
    // SingleMainWindow key yet; anything else they say is a fault.
    QList<QByteArray> complaints;
    // The output is judged line by line and the exit code is left alone, because the tolerated
    // line about SingleMainWindow may come with a failing code. A run that timed out leaves that
    // text in out and so counts as a complaint.
    for (const QByteArray &line : (validated.out + validated.err).split('\n'))
        if (!line.trimmed().isEmpty() && !line.contains("key \"SingleMainWindow\""))
            complaints << line;
    QVERIFY2(complaints.isEmpty(), complaints.join('\n').constData());
    // With --no-net the validator does not try the links in the metadata, so the result does not
    // depend on a connection.
    const Run metadata =
        run(appstream, {QStringLiteral("validate"), QStringLiteral("--no-net"),
                        installed(QStringLiteral("usr/share/metainfo/net.korvanesti.cs.metainfo.xml"))});
    QVERIFY2(metadata.code == 0, metadata.out + metadata.err);
}

void TestInstall::desktopEntryMatchesTheWindows()
{
    QSettings desktop(installed(QStringLiteral("usr/share/applications/korvanesti-cs.desktop")), QSettings::IniFormat);
    // Qt 5 reads INI files as Latin-1 unless told otherwise, which would garble the Chinese name.
    // The codec has to be set before the first value is read.
    desktop.setIniCodec("UTF-8");
    desktop.beginGroup(QStringLiteral("Desktop Entry"));
    // On X11 Qt gives every window the class of the application name, which the program sets
    // at start; docks put a window under the entry whose StartupWMClass is that class.
    const QString before = QCoreApplication::applicationName();
    // Changes names that hold for the whole process. The old application name is put back before
    // the first comparison, because a failing QCOMPARE returns from the function at once.
    setApplicationIdentity();
    const QString windowClass = QCoreApplication::applicationName();
    const QString desktopFile = QGuiApplication::desktopFileName();
    QCoreApplication::setApplicationName(before);
    QCOMPARE(desktop.value(QStringLiteral("StartupWMClass")).toString(), windowClass);
    // One name: the Chinese menu name is the program's own.
    QCOMPARE(desktop.value(QStringLiteral("Name[zh_CN]")).toString(), windowClass);
    QCOMPARE(desktop.value(QStringLiteral("Name")).toString(), QStringLiteral("Korvanesti Customer Service"));
    // Wayland matches by the entry's file name, the notifications by their desktop-entry hint.
    QCOMPARE(desktopFile, QStringLiteral("korvanesti-cs"));
    // A bare name without folder or suffix is looked up in the icon theme, where the install test
    // expects files of this name.
    QCOMPARE(desktop.value(QStringLiteral("Icon")).toString(), desktopFile);
    QCOMPARE(desktop.value(QStringLiteral("TryExec")).toString(), QStringLiteral("korvanesti-cs"));
    QCOMPARE(desktop.value(QStringLiteral("Exec")).toString(), QStringLiteral("korvanesti-cs"));
    QCOMPARE(desktop.value(QStringLiteral("SingleMainWindow")).toString(), QStringLiteral("true"));
    // QSettings reads the ;-separated list as one string with its trailing separator.
    const QString categories =
        QString::fromUtf8(entry()).split(QLatin1Char('\n')).filter(QStringLiteral("Categories=")).value(0);
    // "Categories=Qt;Network;" becomes "Qt" and "Network": the 11 characters of the key are cut
    // off and the empty piece after the last separator is dropped. Whole items are compared, so a
    // longer name that merely contains "Qt" does not count. Without such a line the list is empty
    // and the check fails.
    QStringList list = categories.mid(int(qstrlen("Categories="))).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    QVERIFY2(list.contains(QStringLiteral("Qt")) && list.contains(QStringLiteral("Network")), qPrintable(categories));
}

void TestInstall::manualPagesAreListed_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("workbench") << QStringLiteral("korvanesti-cs");
    if (!QByteArray(CS_SITE_PROGRAM).isEmpty())
        QTest::newRow("site") << QStringLiteral("korvanesti-site");
}

void TestInstall::manualPagesAreListed()
{
    QFETCH(QString, program);
    const QString lexgrog = QStandardPaths::findExecutable(QStringLiteral("lexgrog"));
    const QString man = QStandardPaths::findExecutable(QStringLiteral("man"));
    // Both tools are needed, one for the NAME line and one for the rendered page.
    if (lexgrog.isEmpty() || man.isEmpty())
        QSKIP("man-db is not installed");
    const QString page = installed(QStringLiteral("usr/share/man/man1/%1.1.gz").arg(program));
    // lexgrog reads the NAME section as mandb does for `man -k`.
    const Run name = run(lexgrog, {page});
    QVERIFY2(name.code == 0, name.out + name.err);
    // lexgrog prints the page's path, a colon and the quoted "name - description"; the opening
    // quote in the pattern makes the program's name the first thing in it.
    QVERIFY2(name.out.contains(": \"" + program.toUtf8() + " - "), name.out.constData());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A fixed width keeps the rendered text independent of the terminal the test runs in.
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    const Run shown = run(man, {QStringLiteral("--warnings"), QStringLiteral("-l"), page}, 60000, env);
    // With --warnings the formatter's complaints go to the error stream, so any text there fails
    // the page even when the exit code is 0.
    QVERIFY2(shown.code == 0 && shown.err.trimmed().isEmpty(), shown.err.constData());
    // Every option --help names is explained.
    const Run help = run(installed(QStringLiteral("usr/bin/") + program), {QStringLiteral("--help")});
    QCOMPARE(help.code, 0);
    // The \b is turned into a real backspace character by the C++ literal and is no word boundary.
    // Bold and underlined letters may be printed as letter, backspace, letter; removing the first
    // two leaves "--help" readable as plain text.
    const QString text = QString::fromUtf8(shown.out).remove(QRegularExpression(QStringLiteral(".\b")));
    // The lookbehind refuses dashes that follow a letter, digit, underscore or dash. "--no-net" is
    // captured whole, and "--port=80" would give "--port".
    const QRegularExpression option(QStringLiteral("(?<![\\w-])--[a-z][a-z-]+"));
    for (auto it = option.globalMatch(QString::fromUtf8(help.out)); it.hasNext();) {
        const QString name = it.next().captured();
        QVERIFY2(text.contains(name), qPrintable(name));
    }
}

void TestInstall::programsAnswerTheirCommandLine_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<int>("code");
    // The out and err columns hold text that must occur somewhere in the stream. An empty string
    // occurs in everything, so such a cell checks nothing.
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    const QString en = QStringLiteral("en_US.UTF-8");
    const QString zh = QStringLiteral("zh_CN.UTF-8");
    const QString cs = QStringLiteral("korvanesti-cs");
    QTest::newRow("workbench help in English") << cs << QStringList{QStringLiteral("--help")} << en << 0
                                               << QStringLiteral("Usage: korvanesti-cs") << QString();
    QTest::newRow("workbench help in Chinese")
        << cs << QStringList{QStringLiteral("--help")} << zh << 0 << QStringLiteral("用法：korvanesti-cs") << QString();
    if (QByteArray(CS_SITE_PROGRAM).isEmpty())
        return;
    const QString site = QStringLiteral("korvanesti-site");
    // The newline in the expected text ends the version: with 1.2 expected, an answer of 1.2.3
    // would not match.
    QTest::newRow("site version") << site << QStringList{QStringLiteral("--version")} << en << 0
                                  << QStringLiteral("korvanesti-site " CS_VERSION "\n") << QString();
    QTest::newRow("site help in English") << site << QStringList{QStringLiteral("--help")} << en << 0
                                          << QStringLiteral("Usage:\n  korvanesti-site serve") << QString();
    QTest::newRow("site help in Chinese")
        << site << QStringList{QStringLiteral("--help")} << zh << 0 << QStringLiteral("用法：") << QString();
    // Called with nothing to do, the site must exit with 2 and put its usage on the error stream,
    // not on standard output.
    QTest::newRow("site without a command")
        << site << QStringList() << en << 2 << QString() << QStringLiteral("Usage:");
}

void TestInstall::programsAnswerTheirCommandLine()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, lang);
    QFETCH(int, code);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // LC_ALL outranks LC_MESSAGES, which outranks LANG. Unless both are removed, the tester's own
    // locale would override the row's language.
    env.remove(QStringLiteral("LC_ALL"));
    env.remove(QStringLiteral("LC_MESSAGES"));
    env.insert(QStringLiteral("LANG"), lang);
    const Run answer = run(installed(QStringLiteral("usr/bin/") + program), arguments, 30000, env);
    QCOMPARE(answer.code, code);
    QVERIFY2(QString::fromUtf8(answer.out).contains(out), answer.out.constData());
    QVERIFY2(QString::fromUtf8(answer.err).contains(err), answer.err.constData());
}

void TestInstall::debianPackagesSplitTheWorkbenchFromTheSite()
{
    const QString dpkgDeb = QStandardPaths::findExecutable(QStringLiteral("dpkg-deb"));
    const QString shlibdeps = QStandardPaths::findExecutable(QStringLiteral("dpkg-shlibdeps"));
    if (dpkgDeb.isEmpty() || shlibdeps.isEmpty())
        QSKIP("dpkg-deb or dpkg-shlibdeps is not installed (dpkg-dev)");
    QTemporaryDir out;
    QVERIFY(out.isValid());
    // Packs from the build directory's CPack configuration into the temporary folder, with five
    // minutes instead of the usual two.
    const Run pack = run(QStringLiteral(CS_CPACK_COMMAND),
                         {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), out.path(),
                          QStringLiteral("--config"), QStringLiteral(CS_BUILD_DIR "/CPackConfig.cmake")},
                         300000);
    QVERIFY2(pack.code == 0, pack.out + pack.err);
    const bool withSite = !QByteArray(CS_SITE_PROGRAM).isEmpty();
    const QStringList debs = QDir(out.path()).entryList({QStringLiteral("*.deb")}, QDir::Files, QDir::Name);
    // A surplus package fails here, before the contents of the expected ones are looked at.
    QCOMPARE(debs.size(), withSite ? 2 : 1);

    struct Package
    {
        // Used three times: as the beginning of the package's file name, as its documentation
        // folder and in the expectations below.
        QString name;
        QList<QByteArray> paths;
        // Fragments that may occur nowhere in the file listing, unlike paths, which are matched up
        // to the end of the line.
        QList<QByteArray> absent;
        QList<QByteArray> depends;
        QList<QByteArray> notDepends;
    };
    QList<Package> packages{{QStringLiteral("korvanesti-cs"),
                             {"./usr/bin/korvanesti-cs", "./usr/share/applications/korvanesti-cs.desktop",
                              "./usr/share/icons/hicolor/256x256/apps/korvanesti-cs.png",
                              "./usr/share/icons/hicolor/scalable/apps/korvanesti-cs.svg",
                              "./usr/share/metainfo/net.korvanesti.cs.metainfo.xml",
                              "./usr/share/man/man1/korvanesti-cs.1.gz", "./usr/share/doc/korvanesti-cs/copyright"},
                             {"korvanesti-site"},
                             // Found by shlibdeps from the linked libraries, not written by hand.
                             {"libqt5widgets5", "libqt5keychain1"},
                             // The site's libraries stay off the agents' desktops.
                             {"libssl", "zlib", "httplib"}}};
    // The mirror image of the workbench's expectations: no menu entry, nothing named after the
    // workbench and no Qt library.
    if (withSite)
        packages.append({QStringLiteral("korvanesti-site"),
                         {"./usr/bin/korvanesti-site", "./lib/systemd/system/korvanesti-site.service",
                          "./usr/lib/sysusers.d/korvanesti-site.conf", "./usr/share/man/man1/korvanesti-site.1.gz",
                          "./usr/share/doc/korvanesti-site/copyright"},
                         {"korvanesti-cs", "applications"},
                         {"libssl3", "libsqlite3-0"},
                         {"libqt5"}});
    QStringList files;
    for (const Package &package : packages) {
        // Debian file names have the form name_version_architecture.deb. The anchor and the
        // underscore keep a package whose name only begins the same from matching.
        const QStringList named = debs.filter(QRegularExpression(QLatin1Char('^') + package.name + QLatin1Char('_')));
        QCOMPARE(named.size(), 1);
        const QString deb = out.filePath(named.first());
        files << deb;
        const Run contents = run(dpkgDeb, {QStringLiteral("--contents"), deb});
        QCOMPARE(contents.code, 0);
        // The path stands last in a line of the listing. The added newline keeps
        // "./usr/bin/korvanesti-cs" from being satisfied by a longer file name.
        for (const QByteArray &path : package.paths)
            QVERIFY2(contents.out.contains(path + '\n'), path.constData());
        for (const QByteArray &path : package.absent)
            QVERIFY2(!contents.out.contains(path), path.constData());
        // Prints the Depends field alone, so a library named in the description cannot satisfy or
        // break the checks.
        const Run depends = run(dpkgDeb, {QStringLiteral("--field"), deb, QStringLiteral("Depends")});
        for (const QByteArray &library : package.depends)
            QVERIFY2(depends.out.contains(library), depends.out.constData());
        for (const QByteArray &library : package.notDepends)
            QVERIFY2(!depends.out.contains(library), depends.out.constData());

        // The pictures' licence is stated in full, not as a file of a package nobody installed.
        QTemporaryDir unpacked;
        QVERIFY(unpacked.isValid());
        // -x only unpacks the files; nothing is installed on the system.
        QCOMPARE(run(dpkgDeb, {QStringLiteral("-x"), deb, unpacked.path()}).code, 0);
        QFile copyright(unpacked.filePath(QStringLiteral("usr/share/doc/%1/copyright").arg(package.name)));
        QVERIFY(copyright.open(QIODevice::ReadOnly));
        const QByteArray text = copyright.readAll();
        // The line break before "License:" and the single space before the title match a licence
        // paragraph of its own with its indented text, not a mere mention of the licence's name.
        QVERIFY(text.contains("\nLicense: OFL-1.1\n SIL OPEN FONT LICENSE\n"));
        QVERIFY(text.contains("PERMISSION & CONDITIONS"));
        QVERIFY(!text.contains("/usr/share/doc/fonts-"));
    }

    const QString lintian = QStandardPaths::findExecutable(QStringLiteral("lintian"));
    // Comes after the package checks on purpose: they have already run when lintian is missing.
    if (lintian.isEmpty())
        QSKIP("lintian is not installed");
    // Info-level lines appear only with --display-info, and the loop below searches them too.
    const Run check = run(lintian, QStringList{QStringLiteral("--display-info")} + files, 300000);
    // lintian's exit code is 0 unless it reports an error (or cannot run).
    QVERIFY2(check.code == 0, check.out + check.err);
    // These tags fail the test at whatever level they are reported, also on lines that begin with
    // neither E: nor W:.
    QList<QByteArray> tags = {"hardening-no-bindnow", "binary-has-unneeded-section", "no-manual-page"};
#ifdef CS_FORTIFIED
    // Demanded only where CS_FORTIFIED is defined, so other builds do not fail on this tag.
    tags.append("hardening-no-fortify-functions");
#endif
    for (const QByteArray &line : check.out.split('\n')) {
        // Warnings leave the exit code at 0, so they have to be found in the text.
        QVERIFY2(!line.startsWith("E: ") && !line.startsWith("W: "), line.constData());
        for (const QByteArray &tag : qAsConst(tags))
            QVERIFY2(!line.contains(tag), line.constData());
    }
}

CS_TEST_MAIN(TestInstall)
#include "tst_install.moc"
