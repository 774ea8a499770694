#pragma once

#include "store/sessionentry.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>

class QWidget;

// The decisions behind the session list, kept free of the window so that they can be checked
// one case at a time.

// Everything a drawn list shows, plus the selection: equal signatures mean the rows need no
// rebuild. draftMarks: the sessions whose rows mark a draft.
QString sessionListSignature(const QMap<int, SessionEntry> &sessions, int currentSessionId,
                             const QSet<int> &draftMarks = {});

// The name line of a row: "未知访客" for no name, more than 14 code units cut to 13 and "…".
QString sessionRowName(const QString &visitorName);
// The second line of a row: "暂无消息" for nothing, line feeds as spaces, more than 17 code
// units cut to 16 and "…".
QString sessionRowLastMessage(const QString &lastMessage);
// The badge shows on unread rows other than the selected one, and never more than 99.
bool sessionRowShowsBadge(const SessionEntry &entry, int currentSessionId);
QString unreadBadgeText(int unread);

// A session object of a poll reply; the avatar is picked from the name, or from the id when
// the visitor has none.
SessionEntry sessionFromSite(const QJsonObject &object);

// A tool tip that shows the text as written even when it looks like markup; Qt would render
// "<b>x</b>" from the site as bold otherwise.
QString plainTextToolTip(const QString &text);

// One row widget of the list, transparent for the mouse so that presses reach the list item. A
// row with a draft shows "[草稿]" in red before the last message.
QWidget *createSessionRow(const SessionEntry &entry, bool showBadge, bool showDraft = false, QWidget *parent = nullptr);
