// What `cmake --install` lays out, checked with the desktop's own validators, and the Debian
// package built from it, checked with lintian. Tools that are missing skip their part.
#include "support/testmain.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// Installs the build tree into a temporary prefix once, then checks the result from several sides.
// initTestCase() fills m_prefix; the data-driven test examines single files in it, and the
// validator test hands the menu entry and the AppStream data to outside tools. The package test
// does not read that prefix: CPack makes a .deb in a folder of its own, which is then inspected.
// Outside programs go through run(), which reduces their outcome to an exit code and text that a
// failed check can print.
class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installTreeHoldsProgramEntryIconsAndMetadata_data();
    void installTreeHoldsProgramEntryIconsAndMetadata();
    void desktopEntryAndMetadataValidate();
    void debianPackageBuildsWithoutLintianErrors();

private:
    struct Run
    {
        // Stays -1 when there is no exit code to report, as after a timeout or a crash, so
        // comparing with 0 is enough to recognise success.
        int code = -1;
        QByteArray out;
    };
    static Run run(const QString &program, const QStringList &arguments, int timeoutMs = 120000);

    // A member rather than a local, because QTemporaryDir deletes its folder when destroyed and
    // later test functions still read the installed tree.
    QTemporaryDir m_prefix;
};

TestInstall::Run TestInstall::run(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    // Error output joins the normal output, so a failed check prints both and the validator's
    // warnings cannot slip past the test for empty output.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Reaps the killed child before the QProcess goes out of scope.
        process.waitForFinished();
        result.out = "timed out";
        return result;
    }
    // exitCode() means nothing after a crash, so that case is mapped to -1.
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAll();
    return result;
}

void TestInstall::initTestCase()
{
    QVERIFY(m_prefix.isValid());
    // When this step fails, Qt Test runs none of the other test functions, so they may rely on a
    // filled prefix.
    const Run install =
        run(QStringLiteral(CS_CMAKE_COMMAND),
            {QStringLiteral("--install"), QStringLiteral(CS_BUILD_DIR), QStringLiteral("--prefix"), m_prefix.path()});
    QVERIFY2(install.code == 0, install.out.constData());
}

void TestInstall::installTreeHoldsProgramEntryIconsAndMetadata_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("the workbench") << QStringLiteral("bin/korvanesti-cs");
    QTest::newRow("the reference site") << QStringLiteral("bin/korvanesti-site");
    QTest::newRow("the menu entry") << QStringLiteral("share/applications/korvanesti-cs.desktop");
    QTest::newRow("the AppStream data") << QStringLiteral("share/metainfo/net.korvanesti.cs.metainfo.xml");
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        // A single arg() replaces both %1, so 48 gives the folder 48x48.
        const QString icon = QStringLiteral("share/icons/hicolor/%1x%1/apps/korvanesti-cs.png").arg(size);
        QTest::newRow(qPrintable(QStringLiteral("icon %1").arg(size))) << icon;
    }
}

void TestInstall::installTreeHoldsProgramEntryIconsAndMetadata()
{
    QFETCH(QString, path);
    const QFileInfo info(m_prefix.filePath(path));
    QVERIFY2(info.isFile(), qPrintable(info.filePath()));
    QVERIFY(info.size() > 0);
    if (path.startsWith(QLatin1String("bin/")))
        QVERIFY(info.isExecutable());
    if (path.endsWith(QLatin1String(".png"))) {
        // Section 3 of share/icons/hicolor/48x48/apps/... is 48x48, and the part before the x
        // gives 48. A PNG that cannot be decoded yields a null image of size 0x0 and fails the
        // comparison.
        const int size = path.section(QLatin1Char('/'), 3, 3).section(QLatin1Char('x'), 0, 0).toInt();
        QCOMPARE(QImage(info.filePath()).size(), QSize(size, size));
    }
}

void TestInstall::desktopEntryAndMetadataValidate()
{
    const QString desktopValidate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    const QString appstream = QStandardPaths::findExecutable(QStringLiteral("appstreamcli"));
    if (desktopValidate.isEmpty() || appstream.isEmpty())
        QSKIP("desktop-file-validate or appstreamcli is not installed (desktop-file-utils, appstream)");
    const Run entry =
        run(desktopValidate, {m_prefix.filePath(QStringLiteral("share/applications/korvanesti-cs.desktop"))});
    // Silence is required besides exit code 0, so a mere warning fails too.
    QVERIFY2(entry.code == 0 && entry.out.trimmed().isEmpty(), entry.out.constData());
    // With --no-net the result does not depend on a network connection.
    const Run metadata =
        run(appstream, {QStringLiteral("validate"), QStringLiteral("--no-net"),
                        m_prefix.filePath(QStringLiteral("share/metainfo/net.korvanesti.cs.metainfo.xml"))});
    QVERIFY2(metadata.code == 0, metadata.out.constData());
    // The entry's window class must match what the program's windows carry, or docks show a
    // second icon.
    QFile file(m_prefix.filePath(QStringLiteral("share/applications/korvanesti-cs.desktop")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The newlines on both sides make this a match of the whole line; a longer value that only
    // begins the same way would fail.
    QVERIFY(text.contains("\nStartupWMClass=korvanesti-cs\n"));
    QVERIFY(text.contains("\nCategories=Network;InstantMessaging;Chat;\n"));
    QVERIFY(text.contains("\nIcon=korvanesti-cs\n"));
}

void TestInstall::debianPackageBuildsWithoutLintianErrors()
{
    const QString dpkgDeb = QStandardPaths::findExecutable(QStringLiteral("dpkg-deb"));
    const QString shlibdeps = QStandardPaths::findExecutable(QStringLiteral("dpkg-shlibdeps"));
    if (dpkgDeb.isEmpty() || shlibdeps.isEmpty())
        QSKIP("dpkg-deb or dpkg-shlibdeps is not installed (dpkg-dev)");
    QTemporaryDir out;
    QVERIFY(out.isValid());
    const Run pack = run(QStringLiteral(CS_CPACK_COMMAND),
                         {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("-B"), out.path(),
                          QStringLiteral("--config"), QStringLiteral(CS_BUILD_DIR "/CPackConfig.cmake")},
                         300000);
    QVERIFY2(pack.code == 0, pack.out.constData());
    const QStringList debs = QDir(out.path()).entryList({QStringLiteral("*.deb")}, QDir::Files);
    // A failed comparison returns from the function, so debs.first() below is not reached with an
    // empty list.
    QCOMPARE(debs.size(), 1);
    const QString deb = out.filePath(debs.first());

    const Run contents = run(dpkgDeb, {QStringLiteral("--contents"), deb});
    QCOMPARE(contents.code, 0);
    // dpkg-deb lists paths relative to the package root, hence the leading "./".
    for (const char *path :
         {"./usr/bin/korvanesti-cs", "./usr/share/applications/korvanesti-cs.desktop",
          "./usr/share/icons/hicolor/256x256/apps/korvanesti-cs.png",
          "./usr/share/metainfo/net.korvanesti.cs.metainfo.xml", "./usr/share/doc/korvanesti-cs/copyright"})
        QVERIFY2(contents.out.contains(path), path);
    const Run fields = run(dpkgDeb, {QStringLiteral("--field"), deb, QStringLiteral("Depends")});
    // Found by shlibdeps from the linked libraries, not written by hand.
    QVERIFY2(fields.out.contains("libqt5widgets5") && fields.out.contains("libqt5keychain1"), fields.out.constData());

    const QString lintian = QStandardPaths::findExecutable(QStringLiteral("lintian"));
    // The package checks above have already run by now; a missing lintian skips only the rest.
    if (lintian.isEmpty())
        QSKIP("lintian is not installed");
    const Run check = run(lintian, {deb}, 300000);
    // lintian's exit code is 0 unless it reports an error (or cannot run).
    QVERIFY2(check.code == 0, check.out.constData());
    // Lintian starts an error line with "E:" and a warning with "W:", so warnings pass. The
    // offending line itself becomes the failure message.
    for (const QByteArray &line : check.out.split('\n'))
        QVERIFY2(!line.startsWith("E: "), line.constData());
}

CS_TEST_MAIN(TestInstall)
#include "tst_install.moc"
