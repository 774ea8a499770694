// The store's readers on any file: a history and a session index as some other writer, a cut-off
// write or a disk fault may have left them. Whatever reads back must write and read back the same.
#include "fuzzsupport.h"
#include "store/chatmessage.h"
#include "store/csstore.h"
#include "store/sessionentry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

namespace {

CsStore *g_store = nullptr;

void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(file.write(bytes) == bytes.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_store = new CsStore(Fuzz::startApplication<QCoreApplication>());
    FUZZ_CHECK(g_store->setBinding(QStringLiteral("https://fuzz.example/plugin.php?id=krvn_kf:api"),
                                   bindingAgentIdentity(QStringLiteral("fuzz"), QString())));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = Fuzz::bytes(data, size);
    const QString root = g_store->rootPath();

    writeRaw(root + QStringLiteral("/history_7.json"), bytes);
    const QJsonDocument whole = QJsonDocument::fromJson(bytes);
    const bool damaged = !whole.isArray();
    const QJsonArray read = g_store->loadHistory(7);
    // A damaged file is set aside byte for byte, and only the elements that still read come back.
    const QStringList asides = QDir(root).entryList({QStringLiteral("history_7.json.bad-*")}, QDir::Files);
    FUZZ_CHECK(asides.size() == (damaged ? 1 : 0));
    for (const QString &aside : asides) {
        QFile file(root + QLatin1Char('/') + aside);
        FUZZ_CHECK(file.open(QIODevice::ReadOnly) && file.readAll() == bytes);
        file.remove();
    }
    FUZZ_CHECK(damaged ? read == readableArrayElements(bytes) : read == whole.array());
    QList<ChatMessage> messages;
    QJsonArray stored;
    // Qt's JSON objects hold an integer they are given as a double: only messages whose integers
    // a double holds come back the same through toJson. The history writer keeps every digit.
    const auto inDouble = [](qint64 v) { return v >= -(qint64(1) << 53) && v <= qint64(1) << 53; };
    QList<ChatMessage> exactInQt;
    for (const QJsonValue &value : read) {
        const ChatMessage message = ChatMessage::fromJson(value.toObject());
        messages.append(message);
        if (inDouble(message.id) && inDouble(message.fileSize) && inDouble(message.createdAt)) {
            FUZZ_CHECK(ChatMessage::fromJson(message.toJson()) == message);
            exactInQt.append(message);
            stored.append(message.toJson());
        }
    }
    g_store->saveHistory(8, stored);
    const QJsonArray again = g_store->loadHistory(8);
    FUZZ_CHECK(again.size() == exactInQt.size());
    for (int i = 0; i < exactInQt.size(); ++i)
        FUZZ_CHECK(ChatMessage::fromJson(again.at(i).toObject()) == exactInQt.at(i));
    // The store's own writer of messages, which writes the bytes without Qt's JSON classes.
    g_store->saveHistory(9, messages);
    const QJsonArray written = g_store->loadHistory(9);
    FUZZ_CHECK(written.size() == messages.size());
    for (int i = 0; i < messages.size(); ++i)
        FUZZ_CHECK(ChatMessage::fromJson(written.at(i).toObject()) == messages.at(i));

    writeRaw(root + QStringLiteral("/sessions.json"), bytes);
    QMap<int, SessionEntry> sessions;
    for (const QJsonValue &value : g_store->loadSessions()) {
        const SessionEntry entry = sessionFromIndex(value.toObject());
        sessions.insert(entry.id, entry);
    }
    const QJsonArray index = sessionIndexArray(sessions);
    g_store->saveSessions(index);
    FUZZ_CHECK(g_store->loadSessions() == index);
    QMap<int, SessionEntry> reread;
    for (const QJsonValue &value : index) {
        const SessionEntry entry = sessionFromIndex(value.toObject());
        reread.insert(entry.id, entry);
    }
    FUZZ_CHECK(sessionIndexArray(reread) == index);

    // The file names the store lists: a name read as a session id names that session's file.
    int id = 0;
    const QString name = QString::fromUtf8(bytes);
    if (sessionIdFromHistoryFileName(name, &id)) {
        int back = -1;
        FUZZ_CHECK(sessionIdFromHistoryFileName(QStringLiteral("history_%1.json").arg(id), &back) && back == id);
    }
    return 0;
}
