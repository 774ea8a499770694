// The run and test commands, each run in a copy of the scripts folder whose helpers (installing,
// building, the site, the workbench) are stand-ins that write down how they were called.
#include "support/testfiles.h"
#include "support/testmain.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

class TestScripts : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void runKeepsTheDemoSite();
    void runAnnouncesTheKeyAndReapsTheSite();
    void testCommandPassesItsOptionsAndWantsTests();

private:
    // Copies a script of the project into the tree.
    void copyScript(const char *name);
    void stub(const QString &relativePath, const QByteArray &body);
    // With `output`, the script's standard output and error land there instead of the test's.
    int runScript(const char *name, const QStringList &arguments = {}, QByteArray *output = nullptr);
    QStringList logLines() const;

    std::unique_ptr<QTemporaryDir> m_tree;
};

void TestScripts::init()
{
    m_tree = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tree->isValid());
    QVERIFY(QDir(m_tree->path()).mkpath(QStringLiteral("scripts")));
    stub(QStringLiteral("scripts/deps.sh"), "echo deps \"$@\" >> \"$LOG\"\n");
    stub(QStringLiteral("scripts/check-format.sh"), "echo format >> \"$LOG\"\n");
    stub(QStringLiteral("scripts/build.sh"), "echo build \"$@\" >> \"$LOG\"\n"
                                             "mkdir -p \"${BUILD_DIR:-build}\"\n"
                                             // A build folder in which ctest finds no test.
                                             ": > \"${BUILD_DIR:-build}/CTestTestfile.cmake\"\n");
}

void TestScripts::copyScript(const char *name)
{
    const QString source = QStringLiteral(CS_SOURCE_DIR "/scripts/") + QLatin1String(name);
    const QString target = m_tree->filePath(QStringLiteral("scripts/")) + QLatin1String(name);
    QFile::remove(target);
    QVERIFY2(QFile::copy(source, target), qPrintable(source));
}

void TestScripts::stub(const QString &relativePath, const QByteArray &body)
{
    const QString path = m_tree->filePath(relativePath);
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    writeFile(path, "#!/usr/bin/env bash\nset -eu\n" + body);
    QVERIFY(QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner));
}

int TestScripts::runScript(const char *name, const QStringList &arguments, QByteArray *output)
{
    QProcess bash;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOG"), m_tree->filePath(QStringLiteral("log")));
    env.remove(QStringLiteral("BUILD_DIR"));
    bash.setProcessEnvironment(env);
    bash.setProcessChannelMode(output ? QProcess::MergedChannels : QProcess::ForwardedErrorChannel);
    bash.start(QStringLiteral("bash"),
               QStringList{m_tree->filePath(QStringLiteral("scripts/")) + QLatin1String(name)} + arguments);
    if (!bash.waitForFinished(60000)) {
        bash.kill();
        bash.waitForFinished();
        return -1;
    }
    if (output)
        *output = bash.readAll();
    return bash.exitStatus() == QProcess::NormalExit ? bash.exitCode() : -2;
}

QStringList TestScripts::logLines() const
{
    return QString::fromUtf8(readFile(m_tree->filePath(QStringLiteral("log"))))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestScripts::runKeepsTheDemoSite()
{
    copyScript("run.sh");
    // The demo command writes a database of its own making; serving leaves it as it is.
    stub(QStringLiteral("build/server/korvanesti-site"),
         "echo site \"$1\" >> \"$LOG\"\n"
         "if [ \"$1\" = demo ]; then head -c 64 /dev/urandom > \"$3\"; mkdir -p \"$5\"; fi\n"
         "if [ \"$1\" = serve ]; then cat > /dev/null; fi\n");
    stub(QStringLiteral("build/src/korvanesti-cs"), "echo workbench >> \"$LOG\"\n");
    const QString db = m_tree->filePath(QStringLiteral("build/demo/site.db"));
    const QString key = m_tree->filePath(QStringLiteral("build/demo/agent-key"));

    QCOMPARE(runScript("run.sh"), 0);
    // The site runs beside the script and may write down its start a moment later.
    QTRY_COMPARE(logLines().filter(QStringLiteral("site serve")).size(), 1);
    QCOMPARE(logLines().filter(QStringLiteral("site demo")).size(), 1);
    const QByteArray firstDb = readFile(db);
    const QByteArray firstKey = readFile(key);
    QCOMPARE(firstDb.size(), 64);
    QVERIFY(!firstKey.isEmpty());

    // A second run keeps the site's database, its sessions and visitors, and the key.
    QCOMPARE(runScript("run.sh"), 0);
    QTRY_COMPARE(logLines().filter(QStringLiteral("site serve")).size(), 2);
    QCOMPARE(logLines().filter(QStringLiteral("site demo")).size(), 1);
    QCOMPARE(logLines().filter(QStringLiteral("workbench")).size(), 2);
    QCOMPARE(readFile(db), firstDb);
    QCOMPARE(readFile(key), firstKey);

    // Without its key the demo site is made anew, for the new key.
    QVERIFY(QFile::remove(key));
    QCOMPARE(runScript("run.sh"), 0);
    QTRY_COMPARE(logLines().filter(QStringLiteral("site serve")).size(), 3);
    QCOMPARE(logLines().filter(QStringLiteral("site demo")).size(), 2);
    QVERIFY(readFile(key) != firstKey);
    QVERIFY(readFile(db) != firstDb);
}

void TestScripts::runAnnouncesTheKeyAndReapsTheSite()
{
    copyScript("run.sh");
    // As the real site does: the demo's explanation on standard error, its key alone on standard
    // output. Serving ends at once, long before the workbench, as a site whose port is taken does.
    stub(QStringLiteral("build/server/korvanesti-site"),
         "if [ \"$1\" = demo ]; then head -c 64 /dev/urandom > \"$3\"; mkdir -p \"$5\";\n"
         "    echo '已写入演示数据：客服 demo（小柯）与三段访客对话。演示客服的密钥：' >&2; cat \"$7\"; fi\n"
         "if [ \"$1\" = serve ]; then echo \"sitepid $$\" >> \"$LOG\"; fi\n");
    // The workbench outlives the site and writes down what became of it: gone once reaped, a
    // zombie ("Z") while nobody waits for it. Perl, unlike a shell, reaps no child it did not
    // start, as the real program does not.
    stub(QStringLiteral("build/src/korvanesti-cs"),
         "exec perl -e '\n"
         "my ($pid, $state);\n"
         "for (1 .. 200) {\n"
         "    open(my $log, \"<\", $ENV{LOG}) or die; while (<$log>) { $pid = $1 if /^sitepid (\\d+)/ }\n"
         "    last if $pid; select(undef, undef, undef, 0.05);\n"
         "}\n"
         "for (1 .. 200) {\n"
         "    open(my $stat, \"<\", \"/proc/$pid/stat\") or do { $state = \"gone\"; last };\n"
         "    $state = (split(/ /, <$stat>))[2]; select(undef, undef, undef, 0.05);\n"
         "}\n"
         "open(my $out, \">>\", $ENV{LOG}) or die; print $out \"site after: $state\\n\";'\n");
    QByteArray output;
    QCOMPARE(runScript("run.sh", {}, &output), 0);
    QCOMPARE(logLines().filter(QStringLiteral("site after:")), QStringList{QStringLiteral("site after: gone")});

    const QString key = QString::fromUtf8(readFile(m_tree->filePath(QStringLiteral("build/demo/agent-key"))));
    QVERIFY(!key.isEmpty());
    // The key is on the line that announces it, and no line announces a key without it.
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
    QCOMPARE(lines.filter(key).size(), 1);
    for (const QString &line : lines)
        if (line.contains(QStringLiteral("密钥")) || line.contains(QStringLiteral("Key")))
            QVERIFY2(line.contains(key), output.constData());
}

void TestScripts::testCommandPassesItsOptionsAndWantsTests()
{
    copyScript("test.sh");
    // ctest is the real one; the build folder it looks into holds no test.
    QVERIFY(runScript("test.sh") != 0);
    const QStringList builds = logLines().filter(QStringLiteral("build "));
    QCOMPARE(builds.size(), 1);
    // Whatever the run command left in the build folder's cache, tests are switched on.
    QVERIFY2(builds.first().contains(QLatin1String("-DCS_BUILD_TESTS=ON")), qPrintable(builds.first()));
    QVERIFY2(builds.first().contains(QLatin1String("-DCS_WERROR=ON")), qPrintable(builds.first()));
    QCOMPARE(logLines().filter(QStringLiteral("format")).size(), 1);
}

CS_TEST_MAIN(TestScripts)
#include "tst_scripts.moc"
