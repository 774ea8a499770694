#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

// The desktop's notification service (org.freedesktop.Notifications). One notification per
// conversation: a newer message of the same visitor replaces it instead of stacking.
class DBusNotifier : public QObject
{
    Q_OBJECT

public:
    explicit DBusNotifier(const QDBusConnection &bus, QObject *parent = nullptr);

    // Whether a service owns the name on this bus now.
    bool isAvailable() const;
    // Asks the service to show it; false when the call could not be sent.
    bool notify(int sessionId, const QString &title, const QString &body, const QString &iconPath);

signals:
    // The agent clicked the notification of that conversation.
    void activated(int sessionId);

private slots:
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    QDBusConnection m_bus;
    // Conversation -> the id the service gave its notification, and back.
    QHash<int, uint> m_idOfSession;
    QHash<uint, int> m_sessionOfId;
};
