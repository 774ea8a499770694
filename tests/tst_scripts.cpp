// The run and test commands, each run in a copy of the scripts folder whose helpers (installing,
// building, the site, the workbench) are stand-ins that write down how they were called.
#include "support/testfiles.h"
#include "support/testmain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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
    void testCommandNamesTheFailedPass_data();
    void testCommandNamesTheFailedPass();
    void fuzzingTemporaryFolderExists_data();
    void fuzzingTemporaryFolderExists();

private:
    // Copies a script of the project into the tree.
    void copyScript(const char *name);
    void stub(const QString &relativePath, const QByteArray &body);
    int runScript(const char *name, const QStringList &arguments = {},
                  const QProcessEnvironment &extra = QProcessEnvironment());
    QStringList logLines() const;

    std::unique_ptr<QTemporaryDir> m_tree;
    // Standard output and error of the last script run.
    QString m_output;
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

int TestScripts::runScript(const char *name, const QStringList &arguments, const QProcessEnvironment &extra)
{
    QProcess bash;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOG"), m_tree->filePath(QStringLiteral("log")));
    for (const char *outside : {"BUILD_DIR", "ASAN_BUILD_DIR", "FUZZ_BUILD_DIR"})
        env.remove(QLatin1String(outside));
    for (const QString &key : extra.keys())
        env.insert(key, extra.value(key));
    bash.setProcessEnvironment(env);
    bash.setProcessChannelMode(QProcess::MergedChannels);
    bash.start(QStringLiteral("bash"),
               QStringList{m_tree->filePath(QStringLiteral("scripts/")) + QLatin1String(name)} + arguments);
    const bool finished = bash.waitForFinished(60000);
    if (!finished) {
        bash.kill();
        bash.waitForFinished();
    }
    m_output = QString::fromUtf8(bash.readAll());
    if (!finished)
        return -1;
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
    QCOMPARE(runScript("run.sh"), 0);
    QCOMPARE(logLines().filter(QStringLiteral("site after:")), QStringList{QStringLiteral("site after: gone")});

    const QString key = QString::fromUtf8(readFile(m_tree->filePath(QStringLiteral("build/demo/agent-key"))));
    QVERIFY(!key.isEmpty());
    // The key is on the line that announces it, and no line announces a key without it.
    const QStringList lines = m_output.split(QLatin1Char('\n'));
    QCOMPARE(lines.filter(key).size(), 1);
    for (const QString &line : lines)
        if (line.contains(QStringLiteral("密钥")) || line.contains(QStringLiteral("Key")))
            QVERIFY2(line.contains(key), qPrintable(m_output));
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

void TestScripts::testCommandNamesTheFailedPass_data()
{
    QTest::addColumn<int>("formatStatus");
    QTest::addColumn<QString>("suiteTest");
    QTest::addColumn<QString>("sanitizedTest");
    QTest::addColumn<int>("fuzzStatus");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("lastLine");
    QTest::addColumn<bool>("fuzzes");

    const QString pass = QStringLiteral("/bin/true");
    const QString fail = QStringLiteral("/bin/false");
    // ctest answers 8 when a test fails.
    QTest::newRow("format") << 1 << pass << pass << 0 << 1 << "test: failed in the format check (exit status 1)"
                            << false;
    QTest::newRow("suite") << 0 << fail << pass << 0 << 8 << "test: failed in the suite pass (exit status 8)" << false;
    QTest::newRow("sanitizers") << 0 << pass << fail << 0 << 8 << "test: failed in the sanitizer pass (exit status 8)"
                                << false;
    QTest::newRow("fuzzing") << 0 << pass << pass << 3 << 3 << "test: failed in the fuzzing pass (exit status 3)"
                             << true;
    QTest::newRow("all pass") << 0 << pass << pass << 0 << 0 << "test: suite " << true;
}

void TestScripts::testCommandNamesTheFailedPass()
{
    QFETCH(int, formatStatus);
    QFETCH(QString, suiteTest);
    QFETCH(QString, sanitizedTest);
    QFETCH(int, fuzzStatus);
    QFETCH(int, status);
    QFETCH(QString, lastLine);
    QFETCH(bool, fuzzes);

    copyScript("test.sh");
    stub(QStringLiteral("scripts/check-format.sh"), "exit " + QByteArray::number(formatStatus) + '\n');
    // Each build folder gets one test for the real ctest, passing or failing as the row says.
    stub(QStringLiteral("scripts/build.sh"), "mkdir -p \"$BUILD_DIR\"\n"
                                             "case $BUILD_DIR in build) t=" +
                                                 suiteTest.toUtf8() + " ;; build-asan) t=" + sanitizedTest.toUtf8() +
                                                 " ;; *) exit 9 ;; esac\n"
                                                 "echo \"add_test(one $t)\" > \"$BUILD_DIR/CTestTestfile.cmake\"\n");
    stub(QStringLiteral("scripts/fuzz.sh"), "echo fuzz >> \"$LOG\"\nexit " + QByteArray::number(fuzzStatus) + '\n');

    QCOMPARE(runScript("test.sh"), status);
    const QStringList lines = m_output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.last().startsWith(lastLine), qPrintable(m_output));
    // A failed pass stops the command: fuzzing runs only after both suites passed.
    QCOMPARE(logLines().contains(QStringLiteral("fuzz")), fuzzes);
}

void TestScripts::fuzzingTemporaryFolderExists_data()
{
    QTest::addColumn<bool>("absolute");
    QTest::newRow("relative build folder") << false;
    QTest::newRow("absolute build folder") << true;
}

// The fuzz targets write their files into TMPDIR, which must be the work folder's, wherever the
// build folder was given.
void TestScripts::fuzzingTemporaryFolderExists()
{
    QFETCH(bool, absolute);
    copyScript("fuzz.sh");
    const QString seeds = m_tree->filePath(QStringLiteral("seeds"));
    QVERIFY(QDir().mkpath(seeds));
    // The target writes down the temporary folder it was given, and fails when it is missing.
    const QString probe = m_tree->filePath(QStringLiteral("probe"));
    stub(QStringLiteral("probe"), "[ -d \"$TMPDIR\" ] || exit 1\necho \"tmp $TMPDIR\" >> \"$LOG\"\n");
    // A cmake that configures a build folder with that one target and no libFuzzer.
    stub(QStringLiteral("bin/cmake"), "[ \"$1\" = -S ] || exit 0\n"
                                      "mkdir -p \"$4\"\n"
                                      ": > \"$4/CMakeCache.txt\"\n"
                                      "echo \"fuzz_probe " +
                                          probe.toUtf8() + " " + seeds.toUtf8() + "\" > \"$4/fuzz-targets.txt\"\n");

    const QString buildDir =
        absolute ? m_tree->filePath(QStringLiteral("elsewhere/fuzzing")) : QStringLiteral("fuzzing");
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("FUZZ_BUILD_DIR"), buildDir);
    extra.insert(QStringLiteral("PATH"),
                 m_tree->filePath(QStringLiteral("bin")) + QLatin1Char(':') + qEnvironmentVariable("PATH"));
    QVERIFY2(runScript("fuzz.sh", {}, extra) == 0, qPrintable(m_output));

    const QStringList lines = logLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.first().startsWith(QLatin1String("tmp /")));
    const QString expected = QDir(m_tree->path()).filePath(buildDir + QStringLiteral("/fuzz-work/tmp"));
    QCOMPARE(QFileInfo(lines.first().mid(4)).canonicalFilePath(), QFileInfo(expected).canonicalFilePath());
}

CS_TEST_MAIN(TestScripts)
#include "tst_scripts.moc"
