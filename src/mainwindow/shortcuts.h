#pragma once

#include "store/sessionentry.h"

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

// The window's keys, one per line, as the settings button's tool tip lists them under "设置".
QString shortcutHelpText(const QString &sendMode, const QKeySequence &hideHotkey);
