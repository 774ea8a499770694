#pragma once
// What the site's sessions become here, and what this machine has read of them.

#include "client/siteapi.h"
#include "store/chatmessage.h"
#include "store/sessionentry.h"

#include <QByteArray>
#include <QList>
#include <QMap>

#include <atomic>

// A session object of a poll reply; the avatar is picked from the name, or from the id when
// the visitor has none.
SessionEntry sessionFromSite(const SiteSession &session);

// What this machine has read of a session: the id of the newest visitor message the agent saw
// (0: nothing known, the site's count stands), or kMarkedUnread after "标为未读".
constexpr qint64 kMarkedUnread = -1;
// The id of the newest visitor message the site has confirmed, 0 when there is none.
qint64 newestVisitorMessageId(const QList<ChatMessage> &messages);
// How many messages the walks over a session's messages have looked at, for the tests of what a
// poll costs.
namespace MessageScan {
inline std::atomic<qint64> examined{0};
} // namespace MessageScan

// What the session list and the badges need of a session's messages, kept between polls.
struct SessionActivity
{
    // newestVisitorMessageId of the list.
    qint64 newestVisitorId = 0;
    // visitorWaitingSince of the list.
    qint64 waitingSince = -1;
    // The newest message's time; false `any`: the list is empty.
    qint64 latestAt = 0;
    bool any = false;
};
SessionActivity sessionActivity(const QList<ChatMessage> &messages);

// The read state file's content and back; unreadable entries are left out.
QByteArray readStateJson(const QMap<int, qint64> &marks);
QMap<int, qint64> readStateFromJson(const QByteArray &json);
