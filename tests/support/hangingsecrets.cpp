// A Secret Service that never answers: it owns org.freedesktop.secrets on the session bus and
// swallows every call to every object, so each caller waits for its D-Bus time-out. Started by
// hanging-secret-service.sh on a private bus. With --refuse it answers every call at once with
// an error instead, as a store that turns each request down.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <cstdio>

namespace {

class Swallower : public QDBusVirtualObject
{
public:
    explicit Swallower(bool refuse)
        : m_refuse(refuse)
    {}
    QString introspect(const QString &) const override { return QString(); }
    // Taken and never replied to, or refused; even Introspect and Properties land here first.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (m_refuse)
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                                     QStringLiteral("refused")));
        return true;
    }

private:
    bool m_refuse;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no session bus\n");
        return 1;
    }
    Swallower swallower(app.arguments().contains(QStringLiteral("--refuse")));
    if (!bus.registerVirtualObject(QStringLiteral("/"), &swallower, QDBusConnection::SubPath)) {
        std::fprintf(stderr, "cannot take the object tree\n");
        return 1;
    }
    if (!bus.registerService(QStringLiteral("org.freedesktop.secrets"))) {
        std::fprintf(stderr, "org.freedesktop.secrets is taken\n");
        return 1;
    }
    return app.exec();
}
