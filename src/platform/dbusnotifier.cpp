/*
 * Shows one desktop notification per conversation over D-Bus and turns a click on it back into a
 * conversation id. notify() sends the request and returns at once; the service's reply, arriving
 * later on the event loop, fills two hashes that mirror each other. ActionInvoked is looked up in
 * them and NotificationClosed clears them, so a signal about an id they don't hold is ignored.
 */
#include "platform/dbusnotifier.h"

#include "platform/identity.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kExpireMs = 8000;
} // namespace

DBusNotifier::DBusNotifier(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
    // D-Bus signals connect by signature only; there is no function-pointer form.
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
}

bool DBusNotifier::isAvailable() const
{
    return m_bus.isConnected() && m_bus.interface() && m_bus.interface()->isServiceRegistered(kService);
}

bool DBusNotifier::notify(int sessionId, const QString &title, const QString &body, const QString &iconPath)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), Identity::desktopId());
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    // 0 asks for a new notification; a known id makes the service replace that one in place.
    const uint replaces = m_idOfSession.value(sessionId, 0);
    call << Identity::displayName() << replaces << iconPath << title << body
         << QStringList{QStringLiteral("default"), QStringLiteral("查看")} << hints << kExpireMs;
    // Asynchronous: a slow or hung service never holds up the window.
    QDBusPendingCall pending = m_bus.asyncCall(call);
    auto *watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, sessionId] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError())
            return;
        const uint id = reply.value();
        const uint old = m_idOfSession.value(sessionId, 0);
        // If conversation 7 had id 12 and the reply says 15, the entry for 12 goes, so a late
        // signal about 12 no longer leads to conversation 7.
        if (old != 0 && old != id)
            m_sessionOfId.remove(old);
        m_idOfSession.insert(sessionId, id);
        m_sessionOfId.insert(id, sessionId);
    });
    // Tells only that the bus is connected; an error in the reply comes too late for the caller
    // and is dropped.
    return m_bus.isConnected();
}

void DBusNotifier::onActionInvoked(uint id, const QString &action)
{
    const auto it = m_sessionOfId.constFind(id);
    // "default" is the action key notify() offers.
    if (it == m_sessionOfId.constEnd() || action != QLatin1String("default"))
        return;
    emit activated(it.value());
}

void DBusNotifier::onClosed(uint id, uint)
{
    if (!m_sessionOfId.contains(id))
        return;
    const int sessionId = m_sessionOfId.take(id);
    // The conversation may have moved on to a newer id, which must stay.
    if (m_idOfSession.value(sessionId) == id)
        m_idOfSession.remove(sessionId);
}
