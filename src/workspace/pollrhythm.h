#pragma once

#include <QDateTime>
#include <QString>

// When the next poll goes out, and what the status line says while the site does not answer.

// Failed polls in a row from which the status line says "正在重新连接…".
constexpr int kReconnectingAfterFailures = 3;

// The delay before the next poll after `failures` failed polls in a row (0: after a success):
// 2 s, and 3 s after any failure however long the site has been away, so that a site that is
// back is polled within 3 s.
int pollDelayMs(int failures);

// The most messages the site sends in one poll reply; a reply that many long leaves more behind.
constexpr int kPollPageSize = 500;
inline bool pollPageFull(int messageCount)
{
    return messageCount >= kPollPageSize;
}

// Whether a poll due at `dueAt` is late by more than a timer's slack at `now`: timers stand still
// while the machine sleeps, the wall clock does not.
bool pollOverdue(const QDateTime &dueAt, const QDateTime &now);

// The tooltip of "正在重新连接…": when the last poll came through, then the error.
QString reconnectingToolTip(const QDateTime &lastGoodPoll, const QString &error);
