#pragma once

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
