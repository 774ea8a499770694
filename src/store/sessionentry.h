#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

// One visitor session of the list, as the window holds it and the chat panel shows it.
struct SessionEntry
{
    int id = 0;
    QString visitorName;
    QString avatarKey;
    QString lastMessage;
    int unread = 0;
    // How long the visitor has waited for an answer, as the row shows it (empty: nobody waits),
    // and its colour. Worked out by the window; never stored.
    QString waitingText;
    QString waitingColour;
    // The count on the row's badge (0: none), from the site's unread count and what this machine
    // has read. Worked out by the window; never stored.
    int badgeCount = 0;

    bool operator==(const SessionEntry &other) const
    {
        return id == other.id && visitorName == other.visitorName && avatarKey == other.avatarKey &&
               lastMessage == other.lastMessage && unread == other.unread && waitingText == other.waitingText &&
               waitingColour == other.waitingColour && badgeCount == other.badgeCount;
    }
    bool operator!=(const SessionEntry &other) const { return !(*this == other); }
};

// An element of sessions.json: no avatar, no unread count.
SessionEntry sessionFromIndex(const QJsonObject &object);
// What sessions.json holds for the model, in ascending id.
QJsonArray sessionIndexArray(const QMap<int, SessionEntry> &sessions);
// Whether two models give the same sessions.json: ids, names and last messages alike.
bool sameSessionIndex(const QMap<int, SessionEntry> &a, const QMap<int, SessionEntry> &b);

// The site's session ids are 32-bit and above 0. A reply's id that does not fit reads as 0; kept,
// it would name one file for every such session, so those sessions are refused.
inline bool usableSessionId(int id)
{
    return id > 0;
}

// "history_42.json" -> 42; false when the middle part is not a decimal integer or no usable
// session id.
bool sessionIdFromHistoryFileName(const QString &fileName, int *sessionId);
