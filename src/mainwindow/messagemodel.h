#pragma once

#include "store/chatmessage.h"

#include <QJsonObject>
#include <QList>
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

// The unconfirmed local copy that an incoming agent message with this type and content
// confirms: the one nearest the end, or -1.
int confirmableCopyIndex(const QList<ChatMessage> &messages, const QString &type, const QString &content);

// The list without unconfirmed copies of messages that the site has confirmed (same type and
// content), order unchanged.
QList<ChatMessage> withoutConfirmedCopies(const QList<ChatMessage> &messages);

// Ascending id, so unconfirmed copies (id <= 0) come first; equal ids in no defined order.
void sortMessagesById(QList<ChatMessage> &messages);
