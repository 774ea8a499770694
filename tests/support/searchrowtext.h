#pragma once

#include "mainwindow/searchresults.h"

// A result row as the tests compare them: "title:<text>", "session:<id>", "group:<id>" or
// "hit:<session>:<message>".
inline QString searchRowText(const SearchRow &row)
{
    switch (row.kind) {
    case SearchRow::Kind::Title:
        return QStringLiteral("title:") + row.title;
    case SearchRow::Kind::Session:
        return QStringLiteral("session:%1").arg(row.sessionId);
    case SearchRow::Kind::Group:
        return QStringLiteral("group:%1").arg(row.sessionId);
    case SearchRow::Kind::Hit:
        return QStringLiteral("hit:%1:%2").arg(row.sessionId).arg(row.messageId);
    }
    return QString();
}
