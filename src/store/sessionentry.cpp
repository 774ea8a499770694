/*
 * Turns the session model into the JSON array of sessions.json and its elements back into entries,
 * compares two models by what that array would hold, and takes a session id out of a history
 * file's name.
 */
#include "store/sessionentry.h"

SessionEntry sessionFromIndex(const QJsonObject &object)
{
    SessionEntry entry;
    // A missing or non-numeric id reads as 0, which usableSessionId() refuses; nothing is checked
    // here.
    entry.id = object.value(QLatin1String("id")).toInt();
    entry.visitorName = object.value(QLatin1String("name")).toString();
    entry.lastMessage = object.value(QLatin1String("last_msg")).toString();
    return entry;
}

QJsonArray sessionIndexArray(const QMap<int, SessionEntry> &sessions)
{
    QJsonArray array;
    for (const SessionEntry &entry : sessions) {
        array.append(QJsonObject{{QStringLiteral("id"), entry.id},
                                 {QStringLiteral("name"), entry.visitorName},
                                 {QStringLiteral("last_msg"), entry.lastMessage}});
    }
    return array;
}

bool sameSessionIndex(const QMap<int, SessionEntry> &a, const QMap<int, SessionEntry> &b)
{
    // The loop below tests only the end of a, so equal sizes are what keep y inside b.
    if (a.size() != b.size())
        return false;
    for (auto x = a.cbegin(), y = b.cbegin(); x != a.cend(); ++x, ++y) {
        // Keys stand in for entry.id, which is what gets written, so each entry must sit under its
        // own id.
        if (x.key() != y.key() || x->visitorName != y->visitorName || x->lastMessage != y->lastMessage)
            return false;
    }
    return true;
}

bool sessionIdFromHistoryFileName(const QString &fileName, int *sessionId)
{
    const QLatin1String prefix("history_");
    const QLatin1String suffix(".json");
    if (fileName.size() < prefix.size() + suffix.size() || !fileName.startsWith(prefix) || !fileName.endsWith(suffix))
        return false;
    bool ok = false;
    // "history_.json" passes the length check with an empty middle, which toInt() refuses, as it
    // does a number too big for int.
    const int id = fileName.mid(prefix.size(), fileName.size() - prefix.size() - suffix.size()).toInt(&ok, 10);
    ok = ok && usableSessionId(id);
    if (ok && sessionId)
        *sessionId = id;
    return ok;
}
