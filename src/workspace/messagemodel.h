#pragma once

#include "client/siteapi.h"
#include "store/chatmessage.h"
#include "workspace/readstate.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>

#include <atomic>
#include <functional>

// The decisions of the message model, kept free of the window.

// A message of a poll reply or a history, as the model holds it. The id stays as the
// site sent it (0 when none); replacing 0 by a temporary id is the caller's choice. cachedPath
// names the cache file for a key.
ChatMessage messageFromSite(const SiteMessage &siteMessage, int sessionId, const QString &visitorName,
                            const std::function<QString(const QString &key)> &cachedPath);

// Index of the first message with that id, or -1.
int indexOfMessageId(const QList<ChatMessage> &messages, qint64 id);
// Index of the last message with that id, or -1.
int lastIndexOfMessageId(const QList<ChatMessage> &messages, qint64 id);

// The unconfirmed local copy that an incoming agent message with this type and content
// confirms: the one nearest the end, or -1.
int confirmableCopyIndex(const QList<ChatMessage> &messages, const QString &type, const QString &content);

// The list without unconfirmed copies of messages that the site has confirmed (same type and
// content), order unchanged. Failed copies stay.
QList<ChatMessage> withoutConfirmedCopies(const QList<ChatMessage> &messages);

// Ascending id, so unconfirmed copies (id <= 0) come first, those of this machine in the order
// written (-1 before -2); equal ids in no defined order.
void sortMessagesById(QList<ChatMessage> &messages);

// A history file's array as the model holds it: sorted, without the copies the site confirmed,
// and the sends the last run left on their way marked failed. changed tells whether any of that
// happened, so that the file wants rewriting. `reordered` tells whether the sort moved anything.
QList<ChatMessage> restoredHistory(const QJsonArray &history, bool *changed, bool *reordered = nullptr);

// One history file as the start-up restore made it.
struct RestoredHistory
{
    int sessionId = 0;
    QList<ChatMessage> messages;
    // The file wants rewriting (see restoredHistory).
    bool changed = false;
    // What the session list needs of the messages, and nextTemporaryId of them alone.
    SessionActivity activity;
    qint64 nextTempId = -1;
    // The list is not in the file's order, which is left as it is unless the file wants rewriting.
    bool reordered = false;
    // The messages were let go (see restoreHistoryFiles).
    bool summaryOnly = false;
};
// Every file (session id, path) read and made into the model's lists by up to `workers` threads
// at once, in no particular order; safe on any thread. Returns early, with what it has, once
// `stop` is set. With `summariesOnly` a list that needs nothing more (no rewrite, no copy
// queued or on its way, the file's order) comes back without its messages.
QList<RestoredHistory> restoreHistoryFiles(const QList<QPair<int, QString>> &files, int workers,
                                           const std::atomic_bool &stop, bool summariesOnly = false);
// The list holds a copy of the agent's that is queued or still on its way to the site.
bool holdsPendingCopy(const QList<ChatMessage> &messages);

// Points every file message whose file is in the cache at the cached file; cachedPath names the
// cache file of a key, isCached tells whether it is there. Returns how many messages changed.
int resolveCachedFiles(QList<ChatMessage> &messages, const std::function<QString(const QString &key)> &cachedPath,
                       const std::function<bool(const QString &key)> &isCached);

enum class MergeMode {
    // Messages of any session, each naming its own.
    Poll,
    // The history of one session.
    History,
};

// What a merge needs to know from outside the lists.
struct SiteMergeContext
{
    MergeMode mode = MergeMode::Poll;
    // History: the session every message belongs to.
    int historySessionId = 0;
    std::function<QString(int sessionId)> visitorName;
    // The cache file of a key, whether it is there or not.
    std::function<QString(const QString &key)> cachedPath;
    std::function<bool(const QString &key)> isCached;
    // Poll: a message without an id is held under -nowMs.
    qint64 nowMs = 0;
};

// What a merge changed in the lists and what is left for the window to do.
struct SiteMerge
{
    struct Added
    {
        ChatMessage message;
    };
    struct Confirmed
    {
        int sessionId = 0;
        qint64 localId = 0;
        qint64 siteId = 0;
        // The copy had been given up as not sent; its bubble changes.
        bool wasFailed = false;
    };
    struct Download
    {
        int sessionId = 0;
        qint64 messageId = 0;
        QString url;
        QString key;
    };
    struct Alert
    {
        int sessionId = 0;
        qint64 messageId = 0;
    };

    // In the order of the site's messages.
    QList<Added> added;
    QList<Confirmed> confirmed;
    // Site files that are not in the cache yet.
    QList<Download> downloads;
    // Every added visitor message; the alert watermark decides which of them alert.
    QList<Alert> alerts;
    // Sessions whose list the merge changed, each once, in the order first touched.
    QList<int> changedSessions;
    // Sessions looked at (the changed ones, and the history's own) whose list is out of id order;
    // copies still waiting for the site sit at the end with ids below zero, so they count.
    QSet<int> needsSort;
    // Messages left out: their session id is not usable (see usableSessionId).
    int refused = 0;
};

// Merges site messages into the per-session lists: a message of no usable session is left out, a
// known id is skipped, and so is a poll message without an id that is held already (same side,
// type, content and time), an agent message
// confirms the local copy it echoes, a failed one too (a send that timed out may have reached the
// site), anything else is appended. A confirmed copy takes in the site's file when no send is left
// to do it: in a History, and for a failed copy.
SiteMerge mergeSiteMessages(QMap<int, QList<ChatMessage>> &messages, const QList<SiteMessage> &siteMessages,
                            const SiteMergeContext &context);
// The merge changed no list and leaves nothing to do.
bool mergeChangedNothing(const SiteMerge &merge);

// Sets the path of a file that reached the cache on the message with that id; false when the
// message is gone.
bool setCachedFilePath(QList<ChatMessage> &messages, qint64 id, const QString &path);

enum class LocalConfirm {
    // No local copy with that id (any more).
    NotFound,
    // The copy took the site's id.
    Confirmed,
    // The site's copy had already arrived on its own: the local one was removed.
    DroppedDuplicate,
};
// The site accepted the local copy localId as siteId; a copy that had failed before is sent now.
LocalConfirm confirmLocalCopy(QList<ChatMessage> &messages, qint64 localId, qint64 siteId);

// Marks the unconfirmed copy with that id as failed (or, for a new try, as on its way again);
// false when there is no such copy any more.
bool setSendFailed(QList<ChatMessage> &messages, qint64 id, bool failed);

// The agent's copies count down from -1 until the site gives them its id; a poll message without
// an id is held under minus the time in ms, far below them.
bool isTemporaryId(qint64 id);

// The agent's copies that were still on their way when the program last ended: their answer is
// lost, so they count as failed and offer a resend. Returns how many were marked.
int markInterruptedSends(QList<ChatMessage> &messages);

// The next temporary id: below every temporary id the lists hold, so a copy kept from an earlier
// run is never mistaken for a new one.
qint64 nextTemporaryId(const QMap<int, QList<ChatMessage>> &messages);

// What a notification says of a message: a text's first line (at most 80 characters, then
// "…"), "[图片]" for a picture, "[文件] name" for a file.
QString notificationPreview(const ChatMessage &message);
