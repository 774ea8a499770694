#include "app/startup.h"
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"

#include <QApplication>
#include <QLocalServer>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    setUpApplication(app);
    CsConfig::instance();

    const QString serverName = singleInstanceServerName();
    if (handOverToRunningInstance(serverName))
        return 0;
    QLocalServer *server = listenForHandOver(serverName);

    auto *window = new CsMainWindow;
    window->show();
    connectHandOver(server, window);

    const int code = app.exec();

    server->close();
    QLocalServer::removeServer(serverName);
    delete window;
    delete server;
    return code;
}
