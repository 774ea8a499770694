/*
 * Checks what happens between the command line and a running main window. Parsing, translation,
 * fonts and the server name are tested by calling the functions directly; the single-instance
 * hand-over is tested with sockets and with the built program started as a child process. The
 * hand-over tests and the child processes meet at the one name from singleInstanceServerName(), so
 * a test has to give that name up before the next one uses it. Tests that call setUpApplication()
 * change the shared QApplication and put its font and style sheet back at the end.
 */
#include "app/commandline.h"
#include "app/startup.h"
#include "app/zhtranslator.h"
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "support/fakedesktop.h"
#include "support/testmain.h"
#include "system/credentialstore.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPainter>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolTip>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

// Start-up pieces: the translator, the application look, and the single-instance hand-over
// with real processes of the program.
class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void commandLine_data();
    void commandLine();
    void commandLineSpeaksTheLocale_data();
    void commandLineSpeaksTheLocale();
    void versionAnswersWithoutTouchingRunningInstance_data();
    void versionAnswersWithoutTouchingRunningInstance();
    void qtDialogsSpeakChinese();
    void chineseTextTakesSimplifiedForms();
    void translator_data();
    void translator();
    void nullSourceGivesNullString();
    void applicationLook();
    void serverNameIsPrivatePerUser();
    void socketAddressLength_data();
    void socketAddressLength();
    void deepRuntimeFolderFallsBackToAShortOne();
    void secondStartBringsHiddenWindowToFront();
    void silentPeerBringsWindowToFront();
    void secondProgramExitsAndStaleSocketIsReplaced();
    void quitRequestEndsTheRunningProgram();

private:
    static QProcess *startProgram(QObject *parent);
    static int runProgramToEnd(const QStringList &arguments = {});
    // Handed to setCredentialStore() by address, so it has to be a member that lives through the
    // whole run and not a local of initTestCase().
    MemoryCredentialStore m_store;
};

void TestStartup::initTestCase()
{
    // Set before the configuration is touched here, so that credentials used by the tests go to
    // the fixture's store.
    setCredentialStore(&m_store);
    CsConfig *c = CsConfig::instance();
    // A bound window whose site refuses at once, so no settings dialog opens.
    c->bound = true;
    c->agentKey = QStringLiteral("k");
    c->siteUrl = QStringLiteral("http://127.0.0.1:1");
}

void TestStartup::translator_data()
{
    // A null expected string stands for "no answer". Qt asks the next installed translator only
    // when the result is null.
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("expected");
    QTest::newRow("Cancel in the table") << QByteArray("Cancel") << QStringLiteral("取消");
    QTest::newRow("OK in the table") << QByteArray("OK") << QStringLiteral("确定");
    QTest::newRow("Ignore, the last pair") << QByteArray("Ignore") << QStringLiteral("忽略");
    // Outside the table: no answer here, so the lookup goes on to Qt's own catalogue.
    QTest::newRow("lower case is not in the table") << QByteArray("cancel") << QString();
    QTest::newRow("mnemonic marker is not stripped") << QByteArray("&Yes") << QString();
    QTest::newRow("Chinese is not in the table") << QByteArray("确定") << QString();
}

void TestStartup::translator()
{
    QFETCH(QByteArray, source);
    QFETCH(QString, expected);
    ZhTranslator tr;
    QCOMPARE(tr.translate("QDialogButtonBox", source.constData()), expected);
    // Context, disambiguation and number must make no difference: only the source text is looked
    // up.
    QCOMPARE(tr.translate("AnyOtherContext", source.constData(), "disambiguation", 3), expected);
    // QCOMPARE treats a null and an empty QString as equal, yet an empty one would count as a
    // translation and blank the caption. So nullness is compared on its own.
    QCOMPARE(tr.translate("QDialogButtonBox", source.constData()).isNull(), expected.isNull());
}

void TestStartup::nullSourceGivesNullString()
{
    ZhTranslator tr;
    QVERIFY(tr.translate("QDialogButtonBox", nullptr).isNull());
    // A QTranslator with no catalogue loaded reports itself empty, and installTranslator() returns
    // false for an empty one. ZhTranslator is used here without load(), so it has to answer
    // otherwise.
    QVERIFY(!tr.isEmpty());
}

void TestStartup::applicationLook()
{
    // The exact length, with the start and end below, pins the whole sheet roughly in place. Any
    // edit to the style sheet needs this number changed with it.
    QCOMPARE(globalStyleSheet().size(), 1044);
    QVERIFY(globalStyleSheet().startsWith(QLatin1String("QScrollBar:vertical{background:transparent;width:6px;")));
    QVERIFY(globalStyleSheet().endsWith(QLatin1String("padding:4px 8px;font-size:12px;}")));

    // setUpApplication() must leave the name alone, because QStandardPaths builds application
    // folders from it.
    const QString name = QCoreApplication::applicationName();
    const QFont before = QApplication::font();
    setUpApplication(*qApp);
    QCOMPARE(QApplication::font().family(), QStringLiteral("Microsoft YaHei"));
    QCOMPARE(QApplication::font().pixelSize(), 14);
    QCOMPARE(QCoreApplication::applicationName(), name);
    // The window can be hidden while the program goes on running, so closing the last window must
    // not end it.
    QVERIFY(!QApplication::quitOnLastWindowClosed());
    QVERIFY(!QApplication::windowIcon().isNull());
    // The installed translator answers Qt's own lookups.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    // The sheet has rules for QScrollBar; a new bar must still take the application font.
    QScrollBar bar;
    QCOMPARE(bar.font().family(), QStringLiteral("Microsoft YaHei"));
    // Sheet and font apply to the whole application and would leak into later tests. The
    // translator stays installed.
    qApp->setStyleSheet(QString());
    QApplication::setFont(before);
}

void TestStartup::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<bool>("minimized");
    QTest::addColumn<QString>("dataDir");
    QTest::addColumn<QString>("textPart");
    // The actions travel as int, which test columns can hold and print without registering the
    // enum.
    const int run = int(CommandLine::Action::Run);
    const int print = int(CommandLine::Action::PrintAndExit);
    const int fail = int(CommandLine::Action::FailAndExit);
    QTest::newRow("nothing runs") << QStringList() << run << false << QString() << QString();
    QTest::newRow("minimized") << QStringList{QStringLiteral("--minimized")} << run << true << QString() << QString();
    QTest::newRow("data folder") << QStringList{QStringLiteral("--data-dir"), QStringLiteral("/tmp/p")} << run << false
                                 << QStringLiteral("/tmp/p") << QString();
    // Covers the joined spelling, and that an option after it is still read.
    QTest::newRow("data folder with =") << QStringList{QStringLiteral("--data-dir=/x"), QStringLiteral("--minimized")}
                                        << run << true << QStringLiteral("/x") << QString();
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << print << false << QString()
                             << QStringLiteral(" " CS_VERSION "\n");
    QTest::newRow("short version") << QStringList{QStringLiteral("-v")} << print << false << QString()
                                   << QStringLiteral(CS_VERSION);
    QTest::newRow("help names every option")
        << QStringList{QStringLiteral("--help")} << print << false << QString() << QStringLiteral("--data-dir DIR");
    // The false for minimized is not compared here, since commandLine() looks at that field only
    // when the action is Run.
    QTest::newRow("help wins over running") << QStringList{QStringLiteral("--minimized"), QStringLiteral("-h")} << print
                                            << false << QString() << QStringLiteral("--minimized");
    QTest::newRow("unknown words are passed over")
        << QStringList{QStringLiteral("--any"), QStringLiteral("argument")} << run << false << QString() << QString();
    // A missing value and an empty one both end the program with a message, so a mistyped option
    // does not quietly start it on the default folder.
    QTest::newRow("data folder without a value")
        << QStringList{QStringLiteral("--data-dir")} << fail << false << QString() << QStringLiteral("data-dir");
    QTest::newRow("data folder empty") << QStringList{QStringLiteral("--data-dir=")} << fail << false << QString()
                                       << QStringLiteral("--data-dir");
}

void TestStartup::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(bool, minimized);
    QFETCH(QString, dataDir);
    QFETCH(QString, textPart);
    // The parser is given the full argument list, in which the first entry is the program's own
    // name.
    arguments.prepend(QStringLiteral("korvanesti-cs"));
    const CommandLine parsed = parseCommandLine(arguments);
    QCOMPARE(int(parsed.action), action);
    // For the other actions only the text matters, so the run settings are left unchecked.
    if (parsed.action == CommandLine::Action::Run) {
        QCOMPARE(parsed.minimized, minimized);
        QCOMPARE(parsed.dataDir, dataDir);
    }
    // An empty textPart is contained in any text, so rows without one check nothing here. On
    // failure the whole text is printed.
    QVERIFY2(parsed.text.contains(textPart), qPrintable(parsed.text));
}

void TestStartup::commandLineSpeaksTheLocale_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("warning");
    // The locale is passed in, so the rows give the same result on a machine set to any language.
    // German stands for a language without texts of its own and must get English.
    const QLocale zh(QLocale::Chinese, QLocale::China);
    const QLocale en(QLocale::English, QLocale::UnitedStates);
    const QLocale de(QLocale::German, QLocale::Germany);
    QTest::newRow("help in Chinese") << QStringList{QStringLiteral("--help")} << zh
                                     << QStringLiteral("用法：korvanesti-cs") << QString();
    QTest::newRow("help in English") << QStringList{QStringLiteral("--help")} << en
                                     << QStringLiteral("Usage: korvanesti-cs [options]") << QString();
    QTest::newRow("help in English elsewhere")
        << QStringList{QStringLiteral("-h")} << de << QStringLiteral("Show the version and exit") << QString();
    // Two unknown options give two lines in the order given; the plain word "word" gives none.
    QTest::newRow("unknown option told, in English")
        << QStringList{QStringLiteral("--any"), QStringLiteral("-q"), QStringLiteral("word")} << en << QString()
        << QStringLiteral("korvanesti-cs: unknown option --any ignored\nkorvanesti-cs: unknown option -q ignored\n");
    QTest::newRow("unknown option told, in Chinese") << QStringList{QStringLiteral("--any")} << zh << QString()
                                                     << QStringLiteral("korvanesti-cs：已忽略未知选项 --any\n");
    QTest::newRow("known options tell nothing")
        << QStringList{QStringLiteral("--minimized"), QStringLiteral("word")} << en << QString() << QString();
}

void TestStartup::commandLineSpeaksTheLocale()
{
    QFETCH(QStringList, arguments);
    QFETCH(QLocale, locale);
    QFETCH(QString, text);
    QFETCH(QString, warning);
    arguments.prepend(QStringLiteral("korvanesti-cs"));
    const CommandLine parsed = parseCommandLine(arguments, locale);
    QVERIFY2(parsed.text.contains(text), qPrintable(parsed.text));
    // Compared whole, including the line ends and the full-width colon of the Chinese form.
    QCOMPARE(parsed.warning, warning);
    // The program still starts past options it does not know.
    if (text.isEmpty())
        QCOMPARE(int(parsed.action), int(CommandLine::Action::Run));
}

void TestStartup::versionAnswersWithoutTouchingRunningInstance_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("expected");
    QTest::newRow("version") << QStringLiteral("--version") << QStringLiteral(" " CS_VERSION "\n");
    QTest::newRow("help") << QStringLiteral("--help") << QStringLiteral("--minimized");
}

void TestStartup::versionAnswersWithoutTouchingRunningInstance()
{
    // The test itself listens under the program's name and so plays the running instance. The
    // child must print its answer and leave without connecting.
    QFETCH(QString, option);
    QFETCH(QString, expected);
    const QString name = singleInstanceServerName();
    // On Unix a socket file left by a killed process would make listen() fail.
    QLocalServer::removeServer(name);
    QLocalServer running;
    QVERIFY(running.listen(name));
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // No display at all: the answer must not need one.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(CS_APP_PATH), {option});
    // This wait does not run the test's event loop, so a connection made by the child would still
    // be unnoticed when it returns.
    QVERIFY(program.waitForFinished(10000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
#ifdef Q_OS_WIN
    // Standard output in text mode ends its lines with CR LF there.
    out.remove(QLatin1Char('\r'));
#endif
    QVERIFY2(out.contains(expected), qPrintable(out));
    // Gives the server the chance to take in a connection that did arrive. Without it the check
    // below would pass even if the child had connected.
    QCoreApplication::processEvents();
    QVERIFY(!running.hasPendingConnections());
    running.close();
}

void TestStartup::qtDialogsSpeakChinese()
{
    const QFont before = QApplication::font();
    setUpApplication(*qApp);
    QFileDialog dialog;
    // A native dialog has no Qt buttons or labels to look at, so findChild() would come back with
    // nothing.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // This mode gives the accept button its "open" caption, the one expected below.
    dialog.setFileMode(QFileDialog::ExistingFile);
    auto *box = dialog.findChild<QDialogButtonBox *>();
    QVERIFY(box);
    QStringList captions;
    for (QAbstractButton *button : box->buttons())
        captions << button->text();
    // "打开" comes from Qt's own catalogue, "取消" from the program's table, which keeps priority.
    QVERIFY2(captions.filter(QStringLiteral("打开")).size() == 1, qPrintable(captions.join(QLatin1Char(','))));
    QVERIFY2(captions.contains(QStringLiteral("取消")), qPrintable(captions.join(QLatin1Char(','))));
    QStringList labels;
    for (QLabel *label : dialog.findChildren<QLabel *>())
        labels << label->text();
    // "Look in" is Qt's built-in English label; finding it would mean that Qt's own catalogue was
    // not in use.
    QVERIFY2(!labels.join(QLatin1Char(',')).contains(QLatin1String("Look in")),
             qPrintable(labels.join(QLatin1Char(','))));
    qApp->setStyleSheet(QString());
    QApplication::setFont(before);
}

void TestStartup::chineseTextTakesSimplifiedForms()
{
    // Both fonts are needed: the Simplified one as the expected picture and the Japanese one as
    // the counter-example.
    if (!QFontDatabase().families().contains(QStringLiteral("Noto Sans CJK SC")) ||
        !QFontDatabase().families().contains(QStringLiteral("Noto Sans CJK JP")))
        QSKIP("Noto Sans CJK is not installed (fonts-noto-cjk)");
    const QFont before = QApplication::font();
    setUpApplication(*qApp);
    // Characters whose Japanese and Chinese forms differ.
    const auto draw = [](QFont font) {
        QImage image(200, 40, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        // The same size for each font, so that only the choice of face can change the picture.
        font.setPixelSize(28);
        p.setFont(font);
        p.drawText(5, 32, QStringLiteral("直骨今关说"));
        return image;
    };
    const QImage shown = draw(QApplication::font());
    // Equal pixels show that the application font ends up in the Simplified face. The comparison
    // after it shows that these characters do look different in the two faces; otherwise the
    // equality would prove nothing.
    QCOMPARE(shown, draw(QFont(QStringLiteral("Noto Sans CJK SC"))));
    QVERIFY(shown != draw(QFont(QStringLiteral("Noto Sans CJK JP"))));
    qApp->setStyleSheet(QString());
    QApplication::setFont(before);
}

void TestStartup::serverNameIsPrivatePerUser()
{
    const QString name = singleInstanceServerName();
#ifdef Q_OS_WIN
    // Pipes are machine-wide, so the user's SID goes into the name itself.
    QVERIFY(name.startsWith(QLatin1String("korvanesti_cs_client_single_instance_v1_S-1-5-")));
    // A second start has to compute the same name, or it would never find the first.
    QCOMPARE(singleInstanceServerName(), name);
#else
    // A full path, so the socket does not land in the shared temporary folder, where QLocalServer
    // puts plain names. The runtime folder belongs to one user.
    QVERIFY(name.endsWith(QLatin1String("/korvanesti_cs_client_single_instance_v1")));
    QCOMPARE(QFileInfo(name).absolutePath(), QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
#endif
}

void TestStartup::socketAddressLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("fits");
    // 108 bytes of sun_path: the path, a profile's 13 more, and the closing zero.
    QTest::newRow("94 bytes") << 94 << true;
    // 94 + 13 + 1 = 108 just fills the address, while 95 gives 109.
    QTest::newRow("95 bytes") << 95 << false;
    QTest::newRow("a usual runtime folder")
        << int(qstrlen("/run/user/1000/korvanesti_cs_client_single_instance_v1")) << true;
}

// The row's path is a slash and length - 1 letters, so its size in bytes equals the length. The
// second path has only 41 characters, but U+4E2D takes three bytes in UTF-8: 1 + 40 * 3 = 121,
// which is too long.
void TestStartup::socketAddressLength()
{
#ifdef Q_OS_WIN
    QSKIP("Windows hands over through a named pipe, which has no socket address");
#endif
    QFETCH(int, length);
    QTEST(fitsSocketAddress(QLatin1Char('/') + QString(length - 1, QLatin1Char('a'))), "fits");
    // Bytes count, not characters.
    QCOMPARE(fitsSocketAddress(QLatin1Char('/') + QString(40, QChar(0x4e2d))), false);
}

// Points XDG_RUNTIME_DIR at a folder too deep for a socket address and checks the substitute under
// /tmp: its name, its owner, its rights, and that a client can connect there.
void TestStartup::deepRuntimeFolderFallsBackToAShortOne()
{
#ifdef Q_OS_UNIX
    QTemporaryDir base;
    QVERIFY(base.isValid());
    QString deep = base.path();
    // At 110 characters or more the folder alone is past the 94 bytes that fit, before the server
    // name is added.
    while (deep.size() < 110)
        deep += QStringLiteral("/deeper");
    QVERIFY(QDir().mkpath(deep));
    // A runtime folder is expected to be open to its owner only. With these rights the length is
    // the one reason left to refuse it.
    QVERIFY(QFile::setPermissions(deep, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(deep));
    const QString name = singleInstanceServerName();
    // Put back as soon as the name is known, so nothing after this line sees the deep folder.
    qputenv("XDG_RUNTIME_DIR", oldRuntime);

    const QString folder = QStringLiteral("/tmp/korvanesti-cs-%1").arg(::getuid());
    QCOMPARE(name, folder + QStringLiteral("/korvanesti_cs_client_single_instance_v1"));
    const QFileInfo info(folder);
    // isDir() follows links and is true for a link to a folder, hence the separate check for a
    // link.
    QVERIFY(info.isDir() && !info.isSymLink());
    QCOMPARE(info.ownerId(), ::getuid());
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // The mask keeps the owner, group and other bits and drops the ones QFileInfo adds for the
    // current user. What remains must be exactly 0700.
    QCOMPARE(info.permissions() & (owner | others), owner);
    // And the hand-over works there.
    QScopedPointer<QLocalServer> server(listenForHandOver(name));
    QVERIFY(server->isListening());
    QLocalSocket peer;
    peer.connectToServer(name);
    QVERIFY(peer.waitForConnected(2000));
    server->close();
    QLocalServer::removeServer(name);
#else
    QSKIP("Unix sockets only");
#endif
}

// Starts the program and returns without waiting for it to listen, so callers probe the server
// name first. With a null parent the caller has to delete the process. The two unknown arguments
// are passed over, as commandLine_data() shows, and the program runs normally.
QProcess *TestStartup::startProgram(QObject *parent)
{
    auto *p = new QProcess(parent);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Keeps the child away from the session bus of the desktop the tests run on.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p->setProcessEnvironment(env);
    // Lets the child's error messages appear in the test's own output.
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QStringLiteral(CS_APP_PATH), {QStringLiteral("--any"), QStringLiteral("argument")});
    return p;
}

// Runs the program and returns its exit code, -1 if it had to be killed after 15 seconds, or -2 if
// it crashed. Comparing with 0 therefore rules out a hang and a crash as well. The event loop of
// the test stands still meanwhile.
int TestStartup::runProgramToEnd(const QStringList &arguments)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(CS_APP_PATH), arguments);
    if (!p.waitForFinished(15000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
}

void TestStartup::secondStartBringsHiddenWindowToFront()
{
    FakeDesktop desktop;
    CsMainWindow window(&desktop);
    // Gives each notification as "text/milliseconds", so one comparison covers the wording, the
    // duration and the number shown.
    const auto balloons = [&] {
        QStringList shown;
        for (const FakeDesktop::Notification &n : desktop.notifications)
            shown << QStringLiteral("%1/%2").arg(n.text).arg(n.ms);
        return shown;
    };
    window.show();
    // Minimized and then hidden, so the hand-over has two states to undo; showing the window alone
    // would leave it minimized.
    window.setWindowState(Qt::WindowMinimized);
    window.hide();
    QVERIFY(!window.isVisible());

    const QString name = singleInstanceServerName();
    QScopedPointer<QLocalServer> server(listenForHandOver(name));
    QVERIFY(server->isListening());
    connectHandOver(server.data(), &window);

    // The program runs as a real second process and hands over to this one.
    QCOMPARE(runProgramToEnd(), 0);
    // The window reacts only now. runProgramToEnd() blocks without running events, so the
    // connection waits until this macro spins the loop, and the second process has to finish
    // without an answer from this side.
    QTRY_VERIFY(window.isVisible());
    QVERIFY(!(window.windowState() & Qt::WindowMinimized));
    QCOMPARE(balloons(), QStringList{QStringLiteral("客服端已经在运行中，已为你切换到主窗口/2500")});

    // A third start brings it to the front once more.
    QCOMPARE(runProgramToEnd(), 0);
    // Waits for a second notice, since the visible window no longer tells whether the new start
    // was noticed.
    QTRY_COMPARE(balloons().size(), 2);
    server->close();
    QLocalServer::removeServer(name);
}

void TestStartup::silentPeerBringsWindowToFront()
{
    FakeDesktop desktop;
    CsMainWindow window(&desktop);
    const QString name = singleInstanceServerName();
    QScopedPointer<QLocalServer> server(listenForHandOver(name));
    connectHandOver(server.data(), &window);

    QLocalSocket peer;
    peer.connectToServer(name);
    QVERIFY(peer.waitForConnected(2000));
    // Leaves without sending a byte. A bare connection counts as a start and must still show the
    // window, which has not been shown before in this test.
    peer.disconnectFromServer();
    QTRY_COMPARE(desktop.notifications.size(), 1);
    QTRY_VERIFY(window.isVisible());

    QLocalSocket chatty;
    chatty.connectToServer(name);
    QVERIFY(chatty.waitForConnected(2000));
    // Unknown bytes are treated like silence and give one more notice, two in all.
    chatty.write("something else entirely");
    chatty.flush();
    QTRY_COMPARE(desktop.notifications.size(), 2);
    server->close();
    QLocalServer::removeServer(name);
}

void TestStartup::secondProgramExitsAndStaleSocketIsReplaced()
{
    const QString name = singleInstanceServerName();
    QScopedPointer<QProcess> first(startProgram(nullptr));
    QVERIFY(first->waitForStarted());
    QLocalSocket probe;
    // The program needs time to begin listening, so each retry connects afresh and waits up to 100
    // ms, for 15 seconds in total. The extra parentheses keep the comma inside one macro argument.
    QTRY_VERIFY_WITH_TIMEOUT((probe.connectToServer(name), probe.waitForConnected(100)), 15000);
    probe.disconnectFromServer();

    // A second start hands over and ends with 0; the first keeps running.
    QCOMPARE(runProgramToEnd(), 0);
    // Together with the exit code this shows which of the two gave way: the newcomer ended and the
    // first one did not.
    QCOMPARE(first->state(), QProcess::Running);

    // Killed without cleanup, the first leaves its socket behind (a Windows pipe goes with its
    // last handle).
    first->kill();
    first->waitForFinished();
#ifndef Q_OS_WIN
    // Makes sure there is a stale socket; without it the next start would have nothing to replace
    // and the rest would prove nothing.
    QVERIFY(QFileInfo::exists(name));
#endif

    QScopedPointer<QProcess> next(startProgram(nullptr));
    QVERIFY(next->waitForStarted());
    // It removed the stale name and listens: a further start hands over to it.
    QLocalSocket again;
    // A socket file without a listener refuses connections, so success here means that the new
    // process has taken the name over.
    QTRY_VERIFY_WITH_TIMEOUT((again.connectToServer(name), again.waitForConnected(100)), 15000);
    again.disconnectFromServer();
    QCOMPARE(runProgramToEnd(), 0);
    QCOMPARE(next->state(), QProcess::Running);
    next->kill();
    next->waitForFinished();
    // The kill above leaves a socket file behind once more, which would otherwise be there for the
    // following test.
    QLocalServer::removeServer(name);
}

void TestStartup::quitRequestEndsTheRunningProgram()
{
    const QStringList quit{QStringLiteral("--quit")};
    // Checks the parsed flag first, so a failure further down points to the hand-over and not to
    // the option.
    QVERIFY(parseCommandLine(QStringList{QStringLiteral("korvanesti-cs")} + quit).quit);
    const QString name = singleInstanceServerName();

    // With nothing running, it starts nothing: no server is left listening behind it.
    QCOMPARE(runProgramToEnd(quit), 0);
    QLocalSocket none;
    none.connectToServer(name);
    // Failing to connect is the expected result: a program that had started in full would be
    // listening under this name.
    QVERIFY(!none.waitForConnected(200));

    // An installer's update: the running program ends by itself, cleanly.
    QScopedPointer<QProcess> first(startProgram(nullptr));
    QVERIFY(first->waitForStarted());
    QLocalSocket probe;
    QTRY_VERIFY_WITH_TIMEOUT((probe.connectToServer(name), probe.waitForConnected(100)), 15000);
    probe.disconnectFromServer();
    QCOMPARE(runProgramToEnd(quit), 0);
    // The quitting process returns 0 for itself; the running one has to be waited for separately,
    // as it closes down on its own time.
    QVERIFY(first->waitForFinished(15000));
    // A normal exit with code 0 shows that the program left through its own shutdown and was not
    // killed, unlike the first process in secondProgramExitsAndStaleSocketIsReplaced().
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);
    QLocalSocket gone;
    gone.connectToServer(name);
    // After the clean end nobody answers under the name any more, so a later start would become
    // the running program.
    QVERIFY(!gone.waitForConnected(200));
}

CS_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
