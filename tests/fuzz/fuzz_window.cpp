// Poll and history replies, whole, through the reply judge into a real window's handlers, in
// runs of up to eight: one input is one window's life. The window must survive them, and a
// failed poll must leave the list and the session index as they were.
//
// Input: replies separated by NUL bytes (no JSON text holds one). The first byte of a reply says
// what it is: even for a poll, odd for the history of session (byte / 2) % 8 + 1; bit 6 set makes
// its transfer fail as well, bit 7 has the agent press a row afterwards.
#include "client/csclient.h"
#include "config/csconfig.h"
#include "fuzzsupport.h"
#include "mainwindow/csmainwindow.h"
#include "store/csstore.h"
#include "support/fakedesktop.h"
#include "system/credentialstore.h"
#include "workspace/histories.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListView>
#include <QNetworkProxy>
#include <QSet>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

QString g_dataPath;

// Every request of the window goes to a proxy that refuses at once: no input ever reaches a
// network, and a download answers as quickly as a poll. The proxy's port is bound and never
// listened on, so nobody else can take it and every connection to it is refused.
void refuseAllConnections()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0);
    FUZZ_CHECK(::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0);
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), ntohs(address.sin_port)));
}

void resetConfig()
{
    CsConfig *c = CsConfig::instance();
    c->bound = true;
    c->agentKey = QStringLiteral("fuzz-key");
    c->siteUrl = QStringLiteral("http://127.0.0.1:9");
    c->nickname.clear();
    c->agentName.clear();
    c->avatar = QStringLiteral("male/01.gif");
    c->workStatus = 1;
    c->greeting.clear();
    c->soundEnabled = false;
    c->hiddenSessions.clear();
    c->pinnedSessions.clear();
}

void spin()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QList<int> rowIds(QListView *list)
{
    QList<int> ids;
    for (int i = 0; i < list->model()->rowCount(); ++i)
        ids.append(list->model()->index(i, 0).data(Qt::UserRole).toInt());
    return ids;
}

// The window's files as they are once what it asked to write is on disk.
QByteArray readFile(const QString &path)
{
    CsStore::waitForWrites();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// No history file holds a site message twice.
void checkHistories()
{
    const QFileInfoList bindings =
        QDir(g_dataPath).entryInfoList({QStringLiteral("site-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo &binding : bindings) {
        const QFileInfoList files =
            QDir(binding.filePath()).entryInfoList({QStringLiteral("history_*.json")}, QDir::Files);
        for (const QFileInfo &file : files) {
            QSet<qint64> ids;
            for (const QJsonValue &value : QJsonDocument::fromJson(readFile(file.filePath())).array()) {
                const qint64 id = ChatMessage::fromJson(value.toObject()).id;
                if (id <= 0)
                    continue;
                FUZZ_CHECK(!ids.contains(id));
                ids.insert(id);
            }
        }
    }
}

// The session index of the window's binding.
QByteArray sessionIndex()
{
    const QFileInfoList bindings =
        QDir(g_dataPath).entryInfoList({QStringLiteral("site-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    return bindings.isEmpty() ? QByteArray("<no binding>")
                              : readFile(bindings.first().filePath() + QStringLiteral("/sessions.json"));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::startApplication<QApplication>();
    static MemoryCredentialStore credentials;
    setCredentialStore(&credentials);
    refuseAllConnections();
    // Every binding's folder lies below it.
    g_dataPath = CsStore().dataRootPath();
    FUZZ_CHECK(!g_dataPath.isEmpty());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QDir(g_dataPath).removeRecursively();
    resetConfig();
    // Nothing scheduled ever runs: the replies below are all the window gets.
    FakeDesktop desktop;
    auto window = std::make_unique<CsMainWindow>(&desktop);
    window->show();
    spin();
    auto *list = window->findChild<QListView *>(QStringLiteral("sessionList"));
    FUZZ_CHECK(list);

    const QList<QByteArray> replies = Fuzz::bytes(data, size).split('\0');
    for (int n = 0; n < replies.size() && n < 8; ++n) {
        const QByteArray &reply = replies.at(n);
        if (reply.isEmpty())
            continue;
        const auto kind = quint8(reply.at(0));
        QJsonObject root;
        QString err;
        const bool ok =
            judgeReplyBody(reply.mid(1), (kind & 0x40) ? QStringLiteral("Connection refused") : QString(), &root, &err);
        if (kind % 2 == 0) {
            const QList<int> rowsBefore = rowIds(list);
            const QByteArray indexBefore = sessionIndex();
            if (ok)
                FUZZ_CHECK(QMetaObject::invokeMethod(
                    window.get(), "onPolled", Qt::DirectConnection,
                    Q_ARG(PollReply, pollReplyFromJson(root.value(QLatin1String("data")).toObject()))));
            else
                FUZZ_CHECK(QMetaObject::invokeMethod(window.get(), "onPollFailed", Qt::DirectConnection,
                                                     Q_ARG(QString, err), Q_ARG(int, 1)));
            if (!ok) {
                FUZZ_CHECK(rowIds(list) == rowsBefore);
                FUZZ_CHECK(sessionIndex() == indexBefore);
            }
        } else {
            const int sid = (kind / 2) % 8 + 1;
            const QList<SiteMessage> messages =
                ok ? siteMessagesFromJson(
                         root.value(QLatin1String("data")).toObject().value(QLatin1String("messages")).toArray(), sid)
                   : QList<SiteMessage>();
            // As the site's answer reaches the binding's histories.
            auto *histories = window->findChild<Histories *>();
            FUZZ_CHECK(histories);
            histories->takeAnswer(sid, ok, messages);
        }
        // The agent looks at another session now and then.
        const int rows = list->model()->rowCount();
        if (rows > 0 && (kind & 0x80))
            emit list->pressed(list->model()->index(int(kind) % rows, 0));
        spin();
        checkHistories();
    }
    window.reset();
    spin();
    return 0;
}
