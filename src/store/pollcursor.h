#pragma once

#include <QByteArray>
#include <QList>

// poll_cursor.json: where the next run's first poll starts, and the sessions whose history files
// hold what came before it. Without one of those files the cursor would skip messages for good.
struct KeptPollCursor
{
    qint64 cursor = 0;
    QList<int> histories;
};

// Written by hand, so that a cursor past 2^53 keeps every digit.
QByteArray pollCursorJson(const KeptPollCursor &kept);
// False for anything but an object with a whole, non-negative cursor and an array of usable
// session ids.
bool pollCursorFromJson(const QByteArray &json, KeptPollCursor *kept);
