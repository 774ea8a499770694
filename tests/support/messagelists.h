#pragma once

#include "client/siteapi.h"
#include "store/chatmessage.h"

#include <QList>

// The ids of a list in its order: what a test compares after a merge, a send or a delete.
inline QList<qint64> messageIds(const QList<ChatMessage> &messages)
{
    QList<qint64> ids;
    for (const ChatMessage &message : messages)
        ids.append(message.id);
    return ids;
}

// A text message as the site answers it.
inline SiteMessage siteMessage(int sid, qint64 id, SiteSender sender, const QString &content)
{
    SiteMessage m;
    m.sessionId = sid;
    m.id = id;
    m.sender = sender;
    m.type = QStringLiteral("text");
    m.content = content;
    return m;
}
