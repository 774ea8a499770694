#include "workspace/readstate.h"

#include "media/avatars.h"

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
    qint64 newest = 0;
    for (const ChatMessage &message : messages) {
        if (!message.fromAgent)
            newest = qMax(newest, message.id);
    }
    return newest;
}

QByteArray readStateJson(const QMap<int, qint64> &marks)
{
    QJsonObject object;
    for (auto it = marks.constBegin(); it != marks.constEnd(); ++it)
        object.insert(QString::number(it.key()), double(it.value()));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QMap<int, qint64> readStateFromJson(const QByteArray &json)
{
    QMap<int, qint64> marks;
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        bool ok = false;
        const int sid = it.key().toInt(&ok);
        const double mark = it.value().toDouble(0);
        // Ids are integers well inside a double's exact range; anything else is not ours.
        if (!ok || sid <= 0 || mark != double(qint64(mark)) || (mark <= 0 && qint64(mark) != kMarkedUnread))
            continue;
        marks.insert(sid, qint64(mark));
    }
    return marks;
}
