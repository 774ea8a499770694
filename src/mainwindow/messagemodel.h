#pragma once

#include "store/chatmessage.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <functional>

// The decisions of the message model, kept free of the window.

// The "file" object of a site message when it carries one (a missing or empty one is no file).
bool hasSiteFile(const QJsonObject &siteMessage);

// A message object of a poll reply or a history, as the model holds it. The id stays as the
// site sent it (0 when none); replacing 0 by a temporary id is the caller's choice. cachedPath
// names the cache file for a key.
ChatMessage messageFromSite(const QJsonObject &siteMessage, int sessionId, const QString &visitorName,
                            const std::function<QString(const QString &key)> &cachedPath);

// Index of the first message with that id, or -1.
int indexOfMessageId(const QList<ChatMessage> &messages, qint64 id);
// Index of the last message with that id, or -1.
int lastIndexOfMessageId(const QList<ChatMessage> &messages, qint64 id);

// The unconfirmed local copy that an incoming agent message with this type and content
// confirms: the one nearest the end, or -1.
int confirmableCopyIndex(const QList<ChatMessage> &messages, const QString &type, const QString &content);

// The list without unconfirmed copies of messages that the site has confirmed (same type and
// content), order unchanged.
QList<ChatMessage> withoutConfirmedCopies(const QList<ChatMessage> &messages);

// Ascending id, so unconfirmed copies (id <= 0) come first; equal ids in no defined order.
void sortMessagesById(QList<ChatMessage> &messages);

enum class MergeMode {
    // Messages of any session, each naming its own in "session_id".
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
        bool fromAgent = false;
    };
    struct Confirmed
    {
        int sessionId = 0;
        qint64 localId = 0;
        qint64 siteId = 0;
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

    // In the order of the site's objects.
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
};

// Merges site messages into the per-session lists: a known id is skipped, an agent message
// confirms the local copy it echoes (History also takes in its file), anything else is appended.
SiteMerge mergeSiteMessages(QMap<int, QList<ChatMessage>> &messages, const QJsonArray &objects,
                            const SiteMergeContext &context);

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
// The site accepted the local copy localId as siteId.
LocalConfirm confirmLocalCopy(QList<ChatMessage> &messages, qint64 localId, qint64 siteId);

// What a notification says of a message: a text's first line (at most 80 characters, then
// "…"), "[图片]" for a picture, "[文件] name" for a file.
QString notificationPreview(const ChatMessage &message);
