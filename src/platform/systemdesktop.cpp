#include "platform/systemdesktop.h"

#include "platform/soundplayer.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <climits>

#ifdef Q_OS_WIN
#include <QLibrary>
#include <windows.h>
#endif

Desktop &Desktop::system()
{
    static SystemDesktop desktop;
    return desktop;
}

QAction *SystemDesktop::runMenu(QMenu *menu, const QPoint &globalPos)
{
    return menu->exec(globalPos);
}

int SystemDesktop::execDialog(QDialog &dialog)
{
    return dialog.exec();
}

QString SystemDesktop::openFileName(QWidget *parent, const QString &caption, const QString &filter)
{
    return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
}

QString SystemDesktop::saveFileName(QWidget *parent, const QString &caption, const QString &suggested,
                                    const QString &filter)
{
    return QFileDialog::getSaveFileName(parent, caption, suggested, filter);
}

bool SystemDesktop::openUrl(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

QRect SystemDesktop::screenArea()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QDateTime SystemDesktop::now()
{
    return QDateTime::currentDateTime();
}

int SystemDesktop::schedule(int delayMs, QObject *context, std::function<void()> call)
{
    m_lastId = m_lastId == INT_MAX ? 1 : m_lastId + 1;
    const int id = m_lastId;
    // A child of the context, so the call dies with it.
    auto *timer = new QTimer(context);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::CoarseTimer);
    m_timers->insert(id, timer);
    QObject::connect(timer, &QObject::destroyed, timer, [timers = m_timers, id] { timers->remove(id); });
    QObject::connect(timer, &QTimer::timeout, timer, [timer, call = std::move(call)] {
        timer->deleteLater();
        call();
    });
    timer->start(delayMs);
    return id;
}

void SystemDesktop::cancel(int scheduledId)
{
    delete m_timers->value(scheduledId);
}

void SystemDesktop::showNotification(QSystemTrayIcon *tray, const QString &title, const QString &text,
                                     QSystemTrayIcon::MessageIcon icon, int ms, int sessionId)
{
#ifdef CS_HAVE_DBUS
    if (sessionId != 0) {
        DBusNotifier *service = notifier();
        if (service->isAvailable() && service->notify(sessionId, title, text, notificationIconPath()))
            return;
    }
#endif
    if (!tray)
        return;
    if (m_connectedTray != tray) {
        m_connectedTray = tray;
        QObject::connect(tray, &QSystemTrayIcon::messageClicked, tray, [this] {
            if (m_balloonSessionId != 0)
                onNotificationActivated(m_balloonSessionId);
        });
    }
    // A balloon replaces the one before, so a click is about the last one shown.
    m_balloonSessionId = sessionId;
    tray->showMessage(title, text, icon, ms);
}

void SystemDesktop::setNotificationHandler(std::function<void(int sessionId)> activated)
{
    m_notificationHandler = std::move(activated);
}

void SystemDesktop::onNotificationActivated(int sessionId)
{
    if (m_notificationHandler)
        m_notificationHandler(sessionId);
}

#ifdef CS_HAVE_DBUS
void SystemDesktop::useNotificationBus(const QDBusConnection &bus)
{
    m_notifier = std::make_unique<DBusNotifier>(bus);
    QObject::connect(m_notifier.get(), &DBusNotifier::activated, m_notifier.get(),
                     [this](int sessionId) { onNotificationActivated(sessionId); });
}

DBusNotifier *SystemDesktop::notifier()
{
    if (!m_notifier)
        useNotificationBus(QDBusConnection::sessionBus());
    return m_notifier.get();
}
#endif

QString SystemDesktop::notificationIconPath()
{
    // The service reads the icon from a file; the built-in picture is copied out once.
    if (m_iconPath.isEmpty()) {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        const QString path = folder + QStringLiteral("/korvanesti-cs.png");
        if (QFileInfo::exists(path) ||
            (QDir().mkpath(folder) && QFile::copy(QStringLiteral(":/vesk/ico/app.png"), path)))
            m_iconPath = path;
    }
    return m_iconPath;
}

void SystemDesktop::flashTaskbar(QWidget *window, bool on)
{
    if (!window)
        return;
#ifdef Q_OS_WIN
    using FlashFn = BOOL(WINAPI *)(PFLASHWINFO);
    QLibrary user32(QStringLiteral("user32.dll"));
    auto flash = reinterpret_cast<FlashFn>(user32.resolve("FlashWindowEx"));
    if (!flash)
        return;
    FLASHWINFO info;
    info.cbSize = sizeof(FLASHWINFO);
    info.hwnd = reinterpret_cast<HWND>(window->winId());
    info.dwFlags = on ? (FLASHW_ALL | FLASHW_TIMERNOFG) : FLASHW_STOP;
    info.uCount = 0;
    info.dwTimeout = 0;
    flash(&info);
#else
    // The desktop clears its attention request by itself when the window is activated.
    if (on)
        QApplication::alert(window);
#endif
}

void SystemDesktop::playSound(const QString &path)
{
    SoundPlayer::playFile(path);
}
