#pragma once

#include "store/chatmessage.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

class Conversations;
class CsStore;

// The files the site's messages name, fetched into the binding's cache once each; a message
// whose file came in names its cache file from then on.
class Downloads : public QObject
{
    Q_OBJECT
public:
    Downloads(CsStore *store, Conversations *conversations, QObject *parent = nullptr);

    // The largest file taken, asked as each download starts (0: no limit).
    void setLimitSource(std::function<qint64()> limit) { m_limit = std::move(limit); }
    // Nothing happens for a file without a url or key, or one already on its way.
    void fetch(int sessionId, qlonglong messageId, const QString &url, const QString &key);

signals:
    // A download that does not arrive in one piece shows a bar: bytes in and in all (-1 while the
    // size is unknown).
    void progress(qlonglong messageId, qint64 received, qint64 total);
    // Had or not, the file is no longer on its way.
    void ended(qlonglong messageId);
    // The message as it is now that its file is in the cache.
    void cached(int sessionId, qlonglong messageId, const ChatMessage &message);

private:
    void onFetched(int sessionId, qlonglong messageId, const QString &path);

    CsStore *m_store = nullptr;
    Conversations *m_conversations = nullptr;
    std::function<qint64()> m_limit;
    QSet<QString> m_onTheirWay;
};
