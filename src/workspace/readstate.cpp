#include "workspace/readstate.h"

#include "client/jsonint.h"
#include "media/avatars.h"
#include "workspace/sessionrules.h"

#include <QJsonDocument>
#include <QJsonObject>

SessionEntry sessionFromSite(const SiteSession &session)
{
    SessionEntry entry;
    entry.id = session.id;
    entry.visitorName = session.visitorName;
    entry.lastMessage = session.lastMessage;
    entry.unread = session.unread;
    entry.avatarKey = defaultAvatarKey(entry.visitorName.isEmpty() ? QString::number(entry.id) : entry.visitorName);
    return entry;
}

qint64 newestVisitorMessageId(const QList<ChatMessage> &messages)
{
    MessageScan::examined.fetch_add(messages.size(), std::memory_order_relaxed);
    qint64 newest = 0;
    for (const ChatMessage &message : messages) {
        if (!message.fromAgent)
            newest = qMax(newest, message.id);
    }
    return newest;
}

SessionActivity sessionActivity(const QList<ChatMessage> &messages)
{
    SessionActivity activity;
    activity.newestVisitorId = newestVisitorMessageId(messages);
    activity.waitingSince = visitorWaitingSince(messages);
    // Sorted by id, with copies on their way at one end or the other.
    activity.any = !messages.isEmpty();
    if (activity.any)
        activity.latestAt = qMax(messages.first().createdAt, messages.last().createdAt);
    return activity;
}

QByteArray readStateJson(const QMap<int, qint64> &marks)
{
    // Written out by hand: QJsonDocument writes an id past 2^53 as the nearest double, and a mark
    // rounded up would count the next visitor message as read. The keys in QJsonObject's order.
    QMap<QString, qint64> byKey;
    for (auto it = marks.constBegin(); it != marks.constEnd(); ++it)
        byKey.insert(QString::number(it.key()), it.value());
    QByteArray out = "{";
    for (auto it = byKey.constBegin(); it != byKey.constEnd(); ++it) {
        if (out.size() > 1)
            out += ',';
        out += '"' + it.key().toLatin1() + "\":" + QByteArray::number(it.value());
    }
    return out + '}';
}

QMap<int, qint64> readStateFromJson(const QByteArray &json)
{
    QMap<int, qint64> marks;
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        bool ok = false;
        const int sid = it.key().toInt(&ok);
        const QJsonValue value = it.value();
        const qint64 mark = jsonInt64(value);
        // Integer numbers only, read whole; a string, a fraction or anything else is not ours.
        if (!ok || !usableSessionId(sid) || !value.isDouble() || double(mark) != value.toDouble() ||
            (mark <= 0 && mark != kMarkedUnread))
            continue;
        marks.insert(sid, mark);
    }
    return marks;
}
