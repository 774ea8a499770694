#pragma once

#include "store/chatmessage.h"

#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>

// One conversation as this machine keeps it, for reading whole: an export, the agent's own figures.
struct ConversationRecord
{
    int sessionId = 0;
    QString visitorName;
    // Ascending id; file messages point at their cached file when it is here.
    QList<ChatMessage> messages;
};

// The conversation of one session from the binding folder `root`; its name from sessions.json,
// else from the visitor's own messages. No messages when there is no history.
ConversationRecord readConversationRecord(const QString &root, int sessionId);
// The same with the names already read (conversationNames), for reading many.
ConversationRecord readConversationRecord(const QString &root, int sessionId, const QHash<int, QString> &names);
// The visitors' names by session, from sessions.json.
QHash<int, QString> conversationNames(const QString &root);

// Every conversation of the binding folder, in ascending session id, read on the calling thread
// (any thread); progress hears files read and in all. Returns what it has once `stop` is set.
QList<ConversationRecord> readConversationRecords(const QString &root, const std::atomic_bool &stop,
                                                  const std::function<void(int done, int total)> &progress = {});

// Only the messages written in [fromSecs, toSecs); conversations left without one are dropped.
QList<ConversationRecord> recordsWithin(const QList<ConversationRecord> &records, qint64 fromSecs, qint64 toSecs);

// The name to show for a conversation without one.
QString conversationTitle(const ConversationRecord &record);
