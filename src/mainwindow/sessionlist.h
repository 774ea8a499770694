#pragma once

#include "store/chatmessage.h"
#include "store/sessionentry.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

class QWidget;

// The decisions behind the session list, kept free of the window so that they can be checked
// one case at a time.

// Everything a drawn list shows, plus the selection: equal signatures mean the rows need no
// rebuild.
QString sessionListSignature(const QMap<int, SessionEntry> &sessions, int currentSessionId);

// The name line of a row: "未知访客" for no name, more than 14 code units cut to 13 and "…".
QString sessionRowName(const QString &visitorName);
// The second line of a row: "暂无消息" for nothing, line feeds as spaces, more than 17 code
// units cut to 16 and "…".
QString sessionRowLastMessage(const QString &lastMessage);
// The badge shows on unread rows other than the selected one, and never more than 99.
bool sessionRowShowsBadge(const SessionEntry &entry, int currentSessionId);
QString unreadBadgeText(int unread);

// When the visitor began to wait for an answer, in seconds since the epoch: the first of the
// visitor's messages after the agent's last one, -1 when the agent had the last word (a copy
// still on its way counts, a failed one does not) or there is nothing.
qint64 visitorWaitingSince(const QList<ChatMessage> &messages);

struct SessionWaiting
{
    QString text;
    QString colour;
    // Milliseconds until the text changes.
    int refreshMs = 0;
};
// "等待 N 分钟" in grey, orange from warnMinutes on, red from urgentMinutes on; nothing for
// since < 0. A clock behind the message counts as no wait.
SessionWaiting sessionWaiting(qint64 since, const QDateTime &now, int warnMinutes, int urgentMinutes);
// The header's count of waiting visitors; empty when nobody waits.
QString waitingCountText(int waiting);

// The order of the rows: ascending id, or for "activity" the newest message first (ties and
// sessions without messages by ascending id, after those with).
QList<int> sessionOrder(const QMap<int, SessionEntry> &sessions, const QMap<int, qint64> &latestActivity,
                        const QString &order);

// A session object of a poll reply; the avatar is picked from the name, or from the id when
// the visitor has none.
SessionEntry sessionFromSite(const QJsonObject &object);

// A tool tip that shows the text as written even when it looks like markup; Qt would render
// "<b>x</b>" from the site as bold otherwise.
QString plainTextToolTip(const QString &text);

// One row widget of the list, transparent for the mouse so that presses reach the list item.
QWidget *createSessionRow(const SessionEntry &entry, bool showBadge, QWidget *parent = nullptr);
