#include "app/commandline.h"
#include "app/endsignals.h"
#include "app/startup.h"
#include "app/startuptrace.h"
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "platform/consoletext.h"
#include "system/datafolder.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QSessionManager>
#include <QSystemTrayIcon>

int main(int argc, char **argv)
{
    QElapsedTimer sinceMain;
    sinceMain.start();
    setApplicationIdentity();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Before the application object: --help and --version need no display and no running window.
    const CommandLine command = parseCommandLine(arguments);
    if (command.action != CommandLine::Action::Run) {
        writeCommandLineText(command.text, command.action != CommandLine::Action::PrintAndExit);
        return command.action == CommandLine::Action::PrintAndExit ? 0 : 2;
    }
    if (!command.warning.isEmpty())
        writeCommandLineText(command.warning, true);

    // Before the application object: sizes follow the display's scaling (125 %, 150 % too, not
    // only whole factors), and pixmaps carry the screen's pixel ratio.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv);
    setUpApplication(app);

    QString serverName = singleInstanceServerName();
    if (!command.dataDir.isEmpty()) {
        DataFolder::setOverride(command.dataDir);
        // Another profile is another instance: it must not hand over to the usual one.
        serverName +=
            QLatin1Char('_') +
            QString::fromLatin1(
                QCryptographicHash::hash(DataFolder::path().toUtf8(), QCryptographicHash::Sha1).toHex().left(12));
    }
    CsConfig::instance();

    if (command.quit) {
        handOverToRunningInstance(serverName, kQuitRequest);
        return 0;
    }
    if (handOverToRunningInstance(serverName))
        return 0;
    QLocalServer *server = listenForHandOver(serverName);

    auto *window = new CsMainWindow;
    QObject::connect(window, &CsMainWindow::quitRequested, &app, &QCoreApplication::quit);
    // A logout, a shutdown or `kill` end the program as "退出" does; the queued writes are on
    // disk once the window is gone.
    EndSignals endSignals;
    QObject::connect(&endSignals, &EndSignals::endRequested, window, &CsMainWindow::requestQuit);
    QObject::connect(&app, &QGuiApplication::commitDataRequest, window,
                     [window](QSessionManager &) { window->requestQuit(); });
    traceStartup(window, sinceMain);
    // Without a tray a hidden window could not be brought back, so it starts minimised instead.
    if (!command.minimized)
        window->show();
    else if (!QSystemTrayIcon::isSystemTrayAvailable())
        window->showMinimized();
    connectHandOver(server, window);

    const int code = app.exec();

    server->close();
    QLocalServer::removeServer(serverName);
    delete window;
    delete server;
    return code;
}
