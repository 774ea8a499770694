#pragma once

#include "store/chatmessage.h"
#include "store/sessionentry.h"

#include <QHash>

#include <QKeySequence>
#include <QList>
#include <QString>

// The decisions behind the window's keys, free of the window so a table can check them.

// The session `step` rows away from the current one, in the list's order; the current one at
// either end. Without a current row the first row; 0 for an empty list.
int steppedSessionId(const QList<int> &rowIds, int currentId, int step);

// The first session after the current one, in the list's order and round its end, that has
// unread messages; the current one when no other has.
int nextUnreadSessionId(const QList<SessionEntry> &rows, int currentId);

// Of the listed sessions, the one whose visitor began to wait first (`waitingSince` in seconds,
// -1 or missing: nobody waits there); the earlier row on a tie, 0 when nobody waits.
int longestWaitingSessionId(const QList<int> &rowIds, const QHash<int, qint64> &waitingSince);

// The local id of the newest copy of the agent's that could not be sent; 0 when there is none.
qint64 lastFailedCopyId(const QList<ChatMessage> &messages);

// The window's keys, one per line, as the settings button's tool tip lists them under "设置".
QString shortcutHelpText(const QString &sendMode, const QKeySequence &hideHotkey);
