#include "workspace/sessionrows.h"

#include "chat/chatformat.h"
#include "media/avatars.h"
#include "theme/palette.h"
#include "workspace/readstate.h"
#include "workspace/sessionrules.h"

#include <algorithm>
#include <limits>

QString sessionRowLastMessage(const QString &lastMessage)
{
    if (lastMessage.isEmpty())
        return QStringLiteral("暂无消息");
    QString text = lastMessage;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return cutWithEllipsis(text, 17);
}

QString sessionRowDraftLine(const QString &draft)
{
    const QString trimmed = draft.trimmed();
    return cutWithEllipsis(trimmed.section(QLatin1Char('\n'), 0, 0).trimmed(), 17);
}

bool sessionRowShowsBadge(const SessionEntry &entry, int currentSessionId)
{
    return entry.unread > 0 && entry.id != currentSessionId;
}

QString unreadBadgeText(int unread)
{
    return QString::number(qMin(unread, 99));
}

int sessionBadgeCount(const SessionEntry &entry, int currentSessionId, qint64 newestVisitorId, qint64 readMark)
{
    if (readMark == kMarkedUnread)
        return qMax(entry.unread, 1);
    if (entry.id == currentSessionId || entry.unread <= 0)
        return 0;
    if (readMark > 0 && newestVisitorId <= readMark)
        return 0;
    return entry.unread;
}

SessionWaiting sessionWaiting(qint64 since, const QDateTime &now, int warnMinutes, int urgentMinutes)
{
    SessionWaiting waiting;
    if (since < 0)
        return waiting;
    const qint64 waited = qMax<qint64>(0, now.toSecsSinceEpoch() - since);
    const qint64 minutes = waited / 60;
    constexpr qint64 hour = 60 * 60;
    constexpr qint64 day = 24 * hour;
    // The text changes when its unit ticks over, and not before.
    qint64 unit = 60;
    if (waited < hour) {
        waiting.text = QStringLiteral("等待 %1 分钟").arg(minutes);
    } else if (waited < day) {
        waiting.text = QStringLiteral("等待 %1 小时").arg(waited / hour);
        unit = hour;
    } else {
        waiting.text = QStringLiteral("等待 %1 天").arg(waited / day);
        unit = day;
    }
    if (minutes >= urgentMinutes)
        waiting.colour = CsPalette::waitUrgent;
    else if (minutes >= warnMinutes)
        waiting.colour = CsPalette::waitWarn;
    else
        waiting.colour = CsPalette::waitCalm;
    // The colour may change at the next minute even while the text counts hours.
    const qint64 nextText = unit - waited % unit;
    const qint64 nextColour =
        minutes < urgentMinutes ? (minutes < warnMinutes ? warnMinutes : urgentMinutes) * 60 - waited : nextText;
    waiting.refreshMs = int(qMin(nextText, qMax<qint64>(1, nextColour)) * 1000);
    return waiting;
}

QString waitingCountText(int waiting)
{
    if (waiting <= 0)
        return QString();
    return QStringLiteral("%1 人等待").arg(waiting);
}

QList<int> orderedSessionIds(const QMap<int, SessionEntry> &sessions, const QMap<int, qint64> &latestActivity,
                             const QString &order, const QMap<int, qint64> &waitingSince)
{
    QList<int> ids = sessions.keys();
    if (order == QLatin1String("activity")) {
        std::stable_sort(ids.begin(), ids.end(), [&latestActivity](int a, int b) {
            return latestActivity.value(a, -1) > latestActivity.value(b, -1);
        });
    } else if (order == QLatin1String("waiting")) {
        // Nobody waiting sorts after every wait; the earlier start waited longer.
        const auto key = [&waitingSince](int id) {
            const qint64 since = waitingSince.value(id, -1);
            return since < 0 ? std::numeric_limits<qint64>::max() : since;
        };
        std::stable_sort(ids.begin(), ids.end(), [&key](int a, int b) { return key(a) < key(b); });
    }
    return ids;
}

SessionRow sessionRowFor(const SessionEntry &entry, int badge, const QString &draft)
{
    SessionRowWork::made.fetch_add(1, std::memory_order_relaxed);
    SessionRow row;
    row.id = entry.id;
    row.name = sessionRowName(entry.visitorName);
    row.lastMessage = sessionRowLastMessage(entry.lastMessage);
    const QString wholeName = withoutBidiControls(entry.visitorName);
    const QString wholeLast = entry.lastMessage.isEmpty() ? row.lastMessage : entry.lastMessage;
    // Visitors write names and messages: a tool tip shows them as text, never as markup.
    row.toolTip = plainTextToolTip((wholeName.isEmpty() ? row.name : wholeName) + QLatin1Char('\n') + wholeLast);
    row.badge = badge > 0 ? unreadBadgeText(badge) : QString();
    row.avatarKey = entry.avatarKey.isEmpty() ? defaultAvatarKey(entry.visitorName) : entry.avatarKey;
    row.waiting = entry.waitingText;
    row.waitingColour = entry.waitingColour;
    if (!draft.trimmed().isEmpty())
        row.draft = sessionRowDraftLine(draft);
    return row;
}
