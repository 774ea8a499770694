#include "platform/idlesource.h"

#include <limits>

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(CS_HAVE_DBUS)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#endif

#if defined(CS_HAVE_DBUS) && !defined(Q_OS_WIN)
namespace {
// Asked on the GUI thread, so a service that hangs must not hold the window for long.
constexpr int kAskTimeoutMs = 250;

QDBusMessage askScreenSaver(const QString &method)
{
    const QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                                             QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                             QStringLiteral("org.freedesktop.ScreenSaver"), method);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, kAskTimeoutMs);
}
} // namespace
#endif

qint64 IdleSource::sessionIdleMs()
{
#if defined(Q_OS_WIN)
    LASTINPUTINFO info;
    info.cbSize = sizeof(info);
    if (!GetLastInputInfo(&info))
        return -1;
    // Both are 32-bit tick counts; the unsigned difference survives the wrap after 49 days.
    return qint64(DWORD(GetTickCount() - info.dwTime));
#elif defined(CS_HAVE_DBUS)
    if (!QDBusConnection::sessionBus().isConnected())
        return -1;
    const QDBusReply<bool> active = askScreenSaver(QStringLiteral("GetActive"));
    if (active.isValid() && active.value())
        return std::numeric_limits<qint64>::max();
    // KDE answers in milliseconds, older GNOME documents seconds; read as milliseconds a wrong
    // unit can only keep the agent online, never send them away.
    const QDBusReply<uint> idle = askScreenSaver(QStringLiteral("GetSessionIdleTime"));
    return idle.isValid() ? qint64(idle.value()) : -1;
#else
    return -1;
#endif
}
