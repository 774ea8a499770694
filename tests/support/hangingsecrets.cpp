// A Secret Service that never answers: it owns org.freedesktop.secrets on the session bus and
// swallows every call to every object, so each caller waits for its D-Bus time-out. Started by
// hanging-secret-service.sh on a private bus.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <cstdio>

namespace {

class Swallower : public QDBusVirtualObject
{
public:
    QString introspect(const QString &) const override { return QString(); }
    // Taken and never replied to; even Introspect and Properties land here first.
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override { return true; }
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
    Swallower swallower;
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
