#pragma once
// What the rows of the session list show, decided from the conversations without a widget.

#include "store/chatmessage.h"
#include "store/sessionentry.h"
#include "workspace/sessiondrafts.h"
#include "workspace/sessionlistmodel.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <atomic>

// The second line of a row: "暂无消息" for nothing, line feeds as spaces, more than 17 code
// units cut to 16 and "…".
QString sessionRowLastMessage(const QString &lastMessage);
// What a draft row shows after "[草稿]": the draft's first line, cut as the last message is.
QString sessionRowDraftLine(const QString &draft);
// The badge shows on unread rows other than the selected one, and never more than 99.
bool sessionRowShowsBadge(const SessionEntry &entry, int currentSessionId);
QString unreadBadgeText(int unread);

// The badge of a row (0: none); readMark as kept in read_state.json (see readstate.h). The site's count, hidden on the
// selected row and until a visitor message newer than the one last seen comes; a session marked unread shows at least
// 1, selected or not.
int sessionBadgeCount(const SessionEntry &entry, int currentSessionId, qint64 newestVisitorId, qint64 readMark);

struct SessionWaiting
{
    QString text;
    QString colour;
    // Milliseconds until the text changes.
    int refreshMs = 0;
};
// "等待 N 分钟" below an hour, then "等待 N 小时", from a day on "等待 N 天"; calm, then warning
// from warnMinutes on, urgent from urgentMinutes on; nothing for since < 0. A clock behind the
// message counts as no wait.
SessionWaiting sessionWaiting(qint64 since, const QDateTime &now, int warnMinutes, int urgentMinutes);
// The header's count of waiting visitors; empty when nobody waits.
QString waitingCountText(int waiting);

// The order of the rows: ascending id; for "activity" the newest message first; for "waiting"
// the visitor who has waited longest first (waitingSince, -1 for nobody waiting). Ties, and the
// sessions the order says nothing about, by ascending id after the others.
QList<int> orderedSessionIds(const QMap<int, SessionEntry> &sessions, const QMap<int, qint64> &latestActivity,
                             const QString &order, const QMap<int, qint64> &waitingSince = {});

// How many rows sessionRowFor has made, for the tests of what a poll costs.
namespace SessionRowWork {
inline std::atomic<qint64> made{0};
} // namespace SessionRowWork

// A row of a session; `badge` as sessionBadgeCount gives it, `draft` the unsent text its row
// marks (empty for none).
SessionRow sessionRowFor(const SessionEntry &entry, int badge, const QString &draft);
