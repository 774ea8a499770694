// The desktop's notification service over D-Bus: a private bus with a recording service stands
// in for the desktop's, so nothing reaches the real session.
#include "platform/dbusnotifier.h"
#include "platform/systemdesktop.h"
#include "support/testmain.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

namespace {

// One recorded Notify call. The fields stand in the order of Notify's parameters because the
// append there fills them by position: change one and the other has to follow.
struct Notified
{
    QString app;
    // 0 asks for a new notification; another value is the id of the one to replace.
    uint replaces = 0;
    QString icon, summary, body;
    QStringList actions;
    QVariantMap hints;
    int timeout = 0;
};

// Answers Notify as a desktop would, with a new id unless it replaces one.
class RecordingService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // In order of arrival. The list starts empty for each test because init() makes a new service,
    // so a size of 1 means the first call of this test.
    QList<Notified> calls;

public slots:
    // The parameter types make up the D-Bus signature susssasa{sv}i. QtDBus picks the slot by name
    // and signature, so a changed type would leave the notifier's call without a matching method.
    uint Notify(const QString &app, uint replaces, const QString &icon, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        calls.append({app, replaces, icon, summary, body, actions, hints, timeout});
        // Three calls with replaces 0 get 41, 42 and 43; a call with replaces 42 gets 42 back and
        // leaves the counter alone.
        return replaces != 0 ? replaces : ++m_lastId;
    }
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

private:
    // The first id is therefore 41, which no test uses as a session number, so an id mistaken for
    // a session would show up.
    uint m_lastId = 40;
};

} // namespace

// The daemon is started once for all tests, while init() and cleanup() put a fresh service on its
// bus and take it off around each test function and data row. The notifier under test connects to
// the same address under a connection name of its own, so calls, replies and signals cross the bus
// and arrive through the event loop; hence the QTRY checks.
class TestNotifications : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void requestSaysWhoAndWhatAndReplacesPerVisitor();
    void installedProgramNamesItsThemeIcon();
    void defaultActionOpensThatSession_data();
    void defaultActionOpensThatSession();
    void noServiceMeansNotAvailable();

private:
    void emitSignal(const char *name, const QVariantList &arguments);

    QProcess m_daemon;
    QString m_address;
    std::unique_ptr<RecordingService> m_service;
    // Numbers the connection names: service1, service2 and so on. connectToBus() hands back the
    // existing connection for a name already in use, so each init() takes a new one.
    int m_connections = 0;
    QString m_serviceConnection;
};

void TestNotifications::initTestCase()
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    // A skip here skips all the test functions, and the daemon stays NotRunning, which
    // cleanupTestCase() checks for.
    if (daemon.isEmpty())
        QSKIP("dbus-daemon is not installed (package dbus)");
    // With --nofork the process QProcess started is the daemon itself, so it can be stopped later.
    // The address goes to file descriptor 1, the standard output read below.
    m_daemon.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                            QStringLiteral("--print-address=1")});
    QVERIFY(m_daemon.waitForStarted());
    // Started does not yet mean listening. Waiting for a whole line keeps a half-written address
    // from being read.
    QTRY_VERIFY_WITH_TIMEOUT(m_daemon.canReadLine(), 10000);
    m_address = QString::fromLocal8Bit(m_daemon.readLine()).trimmed();
    QVERIFY(!m_address.isEmpty());
}

void TestNotifications::cleanupTestCase()
{
    // Only the daemon this test started.
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        // A daemon that ignores the polite request for three seconds is killed; the last wait lets
        // QProcess see it end before being destroyed.
        if (!m_daemon.waitForFinished(3000)) {
            m_daemon.kill();
            m_daemon.waitForFinished();
        }
    }
}

void TestNotifications::init()
{
    m_serviceConnection = QStringLiteral("service%1").arg(++m_connections);
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, m_serviceConnection);
    QVERIFY(bus.isConnected());
    m_service = std::make_unique<RecordingService>();
    QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), m_service.get(),
                               QDBusConnection::ExportAllSlots));
    // The object is registered before the name, so whoever sees the name finds something that
    // answers. This fails while another connection owns the name, so cleanup() has to give it up
    // each time.
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
}

void TestNotifications::cleanup()
{
    // Looks up the open connection by its name; this constructor does not connect anew.
    QDBusConnection bus(m_serviceConnection);
    bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(m_serviceConnection);
    m_service.reset();
}

// Sends from the connection that owns the service name, as a desktop's service would. A failed
// QVERIFY marks the test failed but returns from this helper only, so the caller runs on.
void TestNotifications::emitSignal(const char *name, const QVariantList &arguments)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                   QStringLiteral("org.freedesktop.Notifications"), QLatin1String(name));
    signal.setArguments(arguments);
    QVERIFY(QDBusConnection(m_serviceConnection).send(signal));
}

void TestNotifications::requestSaysWhoAndWhatAndReplacesPerVisitor()
{
    // Declared first, so it runs last: the notifier must be gone before its bus is.
    const auto disconnect = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("client-a")); });
    SystemDesktop desktop;
    desktop.useNotificationBus(QDBusConnection::connectToBus(m_address, QStringLiteral("client-a")));
    desktop.showNotification(nullptr, QStringLiteral("张三"), QStringLiteral("订单 42 到哪了"),
                             QSystemTrayIcon::Information, 4000, 7);
    QTRY_COMPARE(m_service->calls.size(), 1);
    const Notified first = m_service->calls.at(0);
    QCOMPARE(first.summary, QStringLiteral("张三"));
    QCOMPARE(first.body, QStringLiteral("订单 42 到哪了"));
    QCOMPARE(first.replaces, 0u);
    QVERIFY(first.actions.contains(QStringLiteral("default")));
    QCOMPARE(first.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("korvanesti-cs"));
    // With no theme icon installed, the icon is the path of an existing file;
    // installedProgramNamesItsThemeIcon() covers the other case.
    QVERIFY2(QFileInfo(first.icon).isFile(), qPrintable(first.icon));

    // Once an id of this visitor's notification is known, the next one replaces it (asked until
    // the service's answer has come back); another visitor gets a new one.
    QTRY_VERIFY_WITH_TIMEOUT((desktop.showNotification(nullptr, QStringLiteral("张三"), QStringLiteral("在吗"),
                                                       QSystemTrayIcon::Information, 4000, 7),
                              m_service->calls.last().replaces != 0u),
                             5000);
    // A bound instead of exactly 41: repeats made before the first reply was in still carried
    // replaces 0 and drew further ids.
    QVERIFY(m_service->calls.last().replaces > 40u);
    QCOMPARE(m_service->calls.last().summary, QStringLiteral("张三"));
    desktop.showNotification(nullptr, QStringLiteral("李四"), QStringLiteral("你好"), QSystemTrayIcon::Information,
                             4000, 8);
    QTRY_COMPARE(m_service->calls.last().summary, QStringLiteral("李四"));
    QCOMPARE(m_service->calls.last().replaces, 0u);
}

void TestNotifications::installedProgramNamesItsThemeIcon()
{
    const auto disconnect = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("client-icon")); });
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                           QStringLiteral("/icons/hicolor/scalable/apps");
    QVERIFY(QDir().mkpath(folder));
    const QString icon = folder + QStringLiteral("/korvanesti-cs.svg");
    QFile file(icon);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write("<svg xmlns=\"http://www.w3.org/2000/svg\"/>") > 0);
    file.close();
    // Removes the icon even when a check fails; left behind, it would give
    // requestSaysWhoAndWhatAndReplacesPerVisitor() a theme name where it expects a file.
    const auto uninstall = qScopeGuard([icon] { QFile::remove(icon); });
    SystemDesktop desktop;
    desktop.useNotificationBus(QDBusConnection::connectToBus(m_address, QStringLiteral("client-icon")));
    desktop.showNotification(nullptr, QStringLiteral("张三"), QStringLiteral("你好"), QSystemTrayIcon::Information,
                             4000, 7);
    QTRY_COMPARE(m_service->calls.size(), 1);
    // The service finds the icon in the theme by the entry's name, and the program by its name.
    QCOMPARE(m_service->calls.at(0).icon, QStringLiteral("korvanesti-cs"));
    QCOMPARE(m_service->calls.at(0).app, QStringLiteral("Korvanesti在线客服"));
}

void TestNotifications::defaultActionOpensThatSession_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("knownId");
    // The session the click must open, 0 for none.
    QTest::addColumn<int>("opened");
    QTest::newRow("default action of the notification") << QStringLiteral("default") << true << 9;
    QTest::newRow("another action") << QStringLiteral("dismiss") << true << 0;
    QTest::newRow("someone else's notification") << QStringLiteral("default") << false << 0;
}

void TestNotifications::defaultActionOpensThatSession()
{
    QFETCH(QString, action);
    QFETCH(bool, knownId);
    QFETCH(int, opened);
    const QString name = QStringLiteral("client-%1").arg(QString::fromUtf8(QTest::currentDataTag()));
    const auto disconnect = qScopeGuard([name] { QDBusConnection::disconnectFromBus(name); });
    SystemDesktop desktop;
    desktop.useNotificationBus(QDBusConnection::connectToBus(m_address, name));
    QList<int> sessions;
    desktop.setNotificationHandler([&](int sid) { sessions.append(sid); });
    for (int sid : {9, 10, 11})
        desktop.showNotification(nullptr, QStringLiteral("访客%1").arg(sid), QStringLiteral("hi"),
                                 QSystemTrayIcon::Information, 4000, sid);
    // The service is new for this row, so sessions 9, 10 and 11 hold ids 41, 42 and 43 in that
    // order.
    QTRY_COMPARE(m_service->calls.size(), 3);
    // The replies carrying the ids (41, 42, 43) come back on their own time: session 11's
    // notification is clicked until the click is matched, so the others' ids are known too.
    QTRY_VERIFY_WITH_TIMEOUT(
        (emitSignal("ActionInvoked", {QVariant::fromValue(43u), QStringLiteral("default")}), sessions.contains(11)),
        5000);
    // 41 is session 9's notification; 999 was not given out to anybody.
    emitSignal("ActionInvoked", {QVariant::fromValue(knownId ? 41u : 999u), action});
    // Then a click that counts: signals arrive in order, so a wrongly taken first one would stand
    // before it.
    emitSignal("ActionInvoked", {QVariant::fromValue(42u), QStringLiteral("default")});
    QTRY_VERIFY(sessions.contains(10));
    // Session 11 may have been clicked several times while its id was awaited, so its entries are
    // dropped whatever their number.
    sessions.removeAll(11);
    // With the default action on 41 this is {9, 10}; in the other rows 10 stands alone.
    const QList<int> expected = opened ? QList<int>{opened, 10} : QList<int>{10};
    QCOMPARE(sessions, expected);
}

void TestNotifications::noServiceMeansNotAvailable()
{
    // Undoes the init() that ran before this test, so the bus is up but nobody owns the service
    // name.
    cleanup();
    const auto disconnect = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("client-none")); });
    DBusNotifier notifier(QDBusConnection::connectToBus(m_address, QStringLiteral("client-none")));
    QVERIFY(!notifier.isAvailable());
    // Brings the service back under the next connection name. The same notifier must notice it,
    // and the regular cleanup() afterwards has something to take down.
    init();
    QTRY_VERIFY(notifier.isAvailable());
}

CS_TEST_MAIN(TestNotifications)
#include "tst_notifications.moc"
