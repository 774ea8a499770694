#include "mainwindow/messagemodel.h"

#include <QSet>

#include <algorithm>

namespace {
QString copyKey(const ChatMessage &message)
{
    return message.type + QLatin1Char('|') + message.content;
}
} // namespace

bool hasSiteFile(const QJsonObject &siteMessage)
{
    return !siteMessage.value(QLatin1String("file")).toObject().isEmpty();
}

ChatMessage messageFromSite(const QJsonObject &siteMessage, int sessionId, const QString &visitorName,
                            const std::function<QString(const QString &key)> &cachedPath)
{
    ChatMessage message;
    const int id = siteMessage.value(QLatin1String("id")).toInt();
    message.id = id;
    message.sessionId = sessionId;
    message.senderName = siteMessage.value(QLatin1String("sender")).toString() == QLatin1String("visitor")
                             ? visitorName
                             : QStringLiteral("我");
    message.type = siteMessage.value(QLatin1String("type")).toString();
    message.content = siteMessage.value(QLatin1String("content")).toString();
    message.createdAt = siteMessage.value(QLatin1String("created_at")).toInt();
    const QJsonObject file = siteMessage.value(QLatin1String("file")).toObject();
    if (!file.isEmpty()) {
        message.fileName = file.value(QLatin1String("name")).toString();
        message.remoteUrl = file.value(QLatin1String("url")).toString();
        message.fileKey = QString::number(id);
        message.filePath = cachedPath ? cachedPath(message.fileKey) : QString();
    }
    return message;
}

int indexOfMessageId(const QList<ChatMessage> &messages, qint64 id)
{
    for (int i = 0; i < messages.size(); ++i) {
        if (messages.at(i).id == id)
            return i;
    }
    return -1;
}

int confirmableCopyIndex(const QList<ChatMessage> &messages, const QString &type, const QString &content)
{
    for (int i = messages.size() - 1; i >= 0; --i) {
        const ChatMessage &message = messages.at(i);
        if (message.id <= 0 && message.type == type && message.content == content)
            return i;
    }
    return -1;
}

QList<ChatMessage> withoutConfirmedCopies(const QList<ChatMessage> &messages)
{
    QSet<QString> confirmed;
    for (const ChatMessage &message : messages) {
        if (message.id > 0)
            confirmed.insert(copyKey(message));
    }
    QList<ChatMessage> kept;
    kept.reserve(messages.size());
    for (const ChatMessage &message : messages) {
        if (message.id > 0 || !confirmed.contains(copyKey(message)))
            kept.append(message);
    }
    return kept;
}

void sortMessagesById(QList<ChatMessage> &messages)
{
    std::sort(messages.begin(), messages.end(), [](const ChatMessage &a, const ChatMessage &b) { return a.id < b.id; });
}
