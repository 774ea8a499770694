#include "store/chatmessage.h"

#include <QJsonValue>

#include <cmath>

namespace {

// Ids and times may come back as 12.9 from a file another writer made; they are truncated. A
// value no 64-bit integer can hold reads as 0 rather than overflowing the cast.
qint64 readInt64(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = std::trunc(value.toDouble());
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
        return 0;
    return static_cast<qint64>(number);
}

} // namespace

QJsonObject ChatMessage::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), id);
    object.insert(QStringLiteral("sessionId"), sessionId);
    object.insert(QStringLiteral("senderName"), senderName);
    object.insert(QStringLiteral("senderAvatar"), senderAvatar);
    object.insert(QStringLiteral("type"), type);
    object.insert(QStringLiteral("content"), content);
    object.insert(QStringLiteral("fileName"), fileName);
    object.insert(QStringLiteral("fileSize"), fileSize);
    object.insert(QStringLiteral("filePath"), filePath);
    object.insert(QStringLiteral("createdAt"), createdAt);
    object.insert(QStringLiteral("sendFailed"), sendFailed);
    object.insert(QStringLiteral("fileKey"), fileKey);
    object.insert(QStringLiteral("remoteUrl"), remoteUrl);
    return object;
}

ChatMessage ChatMessage::fromJson(const QJsonObject &object)
{
    // QJsonValue::toString/toInt/toBool already give the default for a missing or mistyped key.
    ChatMessage message;
    message.id = readInt64(object.value(QLatin1String("id")));
    message.sessionId = object.value(QLatin1String("sessionId")).toInt();
    message.senderName = object.value(QLatin1String("senderName")).toString();
    message.senderAvatar = object.value(QLatin1String("senderAvatar")).toString();
    message.type = object.value(QLatin1String("type")).toString();
    message.content = object.value(QLatin1String("content")).toString();
    message.fileName = object.value(QLatin1String("fileName")).toString();
    message.fileSize = readInt64(object.value(QLatin1String("fileSize")));
    message.filePath = object.value(QLatin1String("filePath")).toString();
    message.createdAt = readInt64(object.value(QLatin1String("createdAt")));
    message.sendFailed = object.value(QLatin1String("sendFailed")).toBool();
    message.fileKey = object.value(QLatin1String("fileKey")).toString();
    message.remoteUrl = object.value(QLatin1String("remoteUrl")).toString();
    return message;
}

ChatMessage ChatMessage::searchableFromJson(const QJsonObject &object)
{
    ChatMessage message;
    message.id = readInt64(object.value(QLatin1String("id")));
    message.senderName = object.value(QLatin1String("senderName")).toString();
    message.type = object.value(QLatin1String("type")).toString();
    message.content = object.value(QLatin1String("content")).toString();
    message.fileName = object.value(QLatin1String("fileName")).toString();
    message.createdAt = readInt64(object.value(QLatin1String("createdAt")));
    return message;
}

bool ChatMessage::operator==(const ChatMessage &other) const
{
    return id == other.id && sessionId == other.sessionId && senderName == other.senderName &&
           senderAvatar == other.senderAvatar && type == other.type && content == other.content &&
           fileName == other.fileName && fileSize == other.fileSize && filePath == other.filePath &&
           createdAt == other.createdAt && sendFailed == other.sendFailed && fileKey == other.fileKey &&
           remoteUrl == other.remoteUrl;
}
