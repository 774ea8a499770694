#include "app/startup.h"

#include "app/zhtranslator.h"
#include "mainwindow/csmainwindow.h"
#include "platform/identity.h"
#include "system/privatedir.h"
#include "theme/palette.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLocale>
#include <QStandardPaths>
#include <QTranslator>

#include <memory>

#ifdef Q_OS_WIN
#include <windows.h>

#include <sddl.h>
#elif defined(Q_OS_UNIX)
#include <unistd.h>
#endif

namespace {
const QString kServerName = QStringLiteral("korvanesti_cs_client_single_instance_v1");

#ifdef Q_OS_WIN
// The signed-in user's SID as text ("S-1-5-21-..."), empty when the token cannot be read.
QString currentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return QString();
    QString sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    QByteArray buffer(int(size), Qt::Uninitialized);
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &text)) {
            sid = QString::fromWCharArray(text);
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return sid;
}
#endif
} // namespace

QString qtTranslationsFolder()
{
    // A deployed program carries its catalogues beside it; an installed Qt knows its own folder.
    const QString deployed = QCoreApplication::applicationDirPath() + QStringLiteral("/translations");
    if (QFileInfo::exists(deployed + QStringLiteral("/qtbase_zh_CN.qm")))
        return deployed;
    return QLibraryInfo::location(QLibraryInfo::TranslationsPath);
}

QString globalStyleSheet()
{
    return QStringLiteral(
        "QScrollBar:vertical{background:transparent;width:6px;margin:2px 1px 2px 0;}"
        "QScrollBar::handle:vertical{background:#c8c8c8;border-radius:3px;min-height:28px;}"
        "QScrollBar::handle:vertical:hover{background:#a6a6a6;}"
        "QScrollBar::handle:vertical:pressed{background:" CS_ACCENT_GREEN ";}"
        "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;background:transparent;border:none;}"
        "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}"
        "QScrollBar:horizontal{background:transparent;height:6px;margin:0 2px 2px 2px;}"
        "QScrollBar::handle:horizontal{background:#c8c8c8;border-radius:3px;min-width:28px;}"
        "QScrollBar::handle:horizontal:hover{background:#a6a6a6;}"
        "QScrollBar::handle:horizontal:pressed{background:" CS_ACCENT_GREEN ";}"
        "QScrollBar::add-line:horizontal,QScrollBar::sub-line:horizontal{width:0;background:transparent;border:none;}"
        "QScrollBar::add-page:horizontal,QScrollBar::sub-page:horizontal{background:transparent;}"
        "QToolTip{background:#ffffff;color:#333333;border:1px solid #dcdcdc;border-radius:4px;padding:4px "
        "8px;font-size:12px;}");
}

QStringList uiFontFamilies()
{
    return {QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
            QStringLiteral("WenQuanYi Micro Hei")};
}

void setApplicationIdentity()
{
    QCoreApplication::setApplicationName(Identity::displayName());
    QCoreApplication::setApplicationVersion(QStringLiteral(CS_VERSION));
    // The desktop entry's name, so the desktop matches windows and notifications to it.
    QGuiApplication::setDesktopFileName(Identity::desktopId());
}

void setUpApplication(QApplication &app)
{
    QApplication::setQuitOnLastWindowClosed(false);
    // Qt's own Chinese catalogue first: the translator installed last is asked first.
    auto *qtCatalogue = new QTranslator(&app);
    if (qtCatalogue->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                          qtTranslationsFolder()))
        QApplication::installTranslator(qtCatalogue);
    auto *translator = new ZhTranslator(&app);
    QApplication::installTranslator(translator);
    setApplicationIdentity();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/vesk/ico/app.png")));
    QFont font;
    // Simplified-Chinese families first: without them Linux falls back to the Japanese forms of
    // the CJK fonts (直 骨 今 关 说).
    font.setFamily(uiFontFamilies().constFirst());
    font.setFamilies(uiFontFamilies());
    font.setPixelSize(14);
    QApplication::setFont(font);
    app.setStyleSheet(globalStyleSheet());
}

bool fitsSocketAddress(const QString &socketPath)
{
    // sun_path holds 108 bytes with the closing zero; a --data-dir profile adds its suffix.
    constexpr int kSunPath = 108;
    constexpr int kProfileSuffix = 13;
    return QFile::encodeName(socketPath).size() + kProfileSuffix < kSunPath;
}

QString singleInstanceServerName()
{
#ifdef Q_OS_WIN
    // Pipe names are machine-wide: without the user in it, a second user's start would find the
    // first user's window.
    const QString sid = currentUserSid();
    if (sid.isEmpty())
        return kServerName + QLatin1Char('_') + qEnvironmentVariable("USERDOMAIN") + QLatin1Char('_') +
               qEnvironmentVariable("USERNAME");
    return kServerName + QLatin1Char('_') + sid;
#else
    // A plain name would be a socket in /tmp shared by every user of the machine.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir() && fitsSocketAddress(runtime + QLatin1Char('/') + kServerName))
        return runtime + QLatin1Char('/') + kServerName;
    // A runtime folder deep enough to overflow the address would leave the program without the
    // check for a running instance: a short folder of this user's own instead.
    const QString fallback = QStringLiteral("/tmp/korvanesti-cs-%1").arg(::getuid());
    if (PrivateDir::ensure(fallback))
        return fallback + QLatin1Char('/') + kServerName;
    return kServerName;
#endif
}

bool handOverToRunningInstance(const QString &serverName, const char *request)
{
    QLocalSocket socket;
    socket.connectToServer(serverName, QIODevice::WriteOnly);
    if (!socket.waitForConnected(400))
        return false;
    socket.write(request);
    socket.flush();
    socket.waitForBytesWritten(400);
    socket.disconnectFromServer();
    return true;
}

QLocalServer *listenForHandOver(const QString &serverName, QObject *parent)
{
    // A user-access listen succeeds even over a live server's socket, so this must only run
    // after the connect attempt found nobody.
    QLocalServer::removeServer(serverName);
    auto *server = new QLocalServer(parent);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    server->listen(serverName);
    return server;
}

void connectHandOver(QLocalServer *server, CsMainWindow *window)
{
    QObject::connect(server, &QLocalServer::newConnection, window, [server, window] {
        while (server->hasPendingConnections()) {
            QLocalSocket *peer = server->nextPendingConnection();
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            // Decided by the first bytes, or by the peer leaving without any.
            auto decided = std::make_shared<bool>(false);
            const auto decide = [peer, window, decided] {
                if (*decided)
                    return;
                *decided = true;
                if (peer->readAll().startsWith(kQuitRequest))
                    QCoreApplication::quit();
                else
                    window->showAndActivate();
            };
            QObject::connect(peer, &QLocalSocket::readyRead, window, decide);
            QObject::connect(peer, &QLocalSocket::disconnected, window, decide);
            if (peer->bytesAvailable() > 0 || peer->state() != QLocalSocket::ConnectedState)
                decide();
        }
    });
}
