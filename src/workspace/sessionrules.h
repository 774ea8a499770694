#pragma once

#include "store/chatmessage.h"

#include <QList>
#include <QString>

// What the session list and the alerts both decide about a session, free of either.

// More than `limit` code units cut to limit - 1 and "…".
QString cutWithEllipsis(const QString &text, int limit);
// The name of a session as the list and the notifications show it: bidi controls removed,
// "未知访客" for no name, more than 14 code units cut to 13 and "…".
QString sessionRowName(const QString &visitorName);
// When the visitor began to wait for an answer, in seconds since the epoch: the first of the
// visitor's messages after the agent's last one, -1 when the agent had the last word (a copy
// still on its way counts, a failed one does not) or there is nothing.
qint64 visitorWaitingSince(const QList<ChatMessage> &messages);
