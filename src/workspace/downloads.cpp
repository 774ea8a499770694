#include "workspace/downloads.h"

#include "chat/chatformat.h"
#include "store/csstore.h"
#include "store/storewriter.h"
#include "workspace/conversations.h"
#include "workspace/messagemodel.h"

#include <QDir>
#include <QFile>
#include <QPointer>

#include <memory>

Downloads::Downloads(CsStore *store, Conversations *conversations, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_conversations(conversations)
{}

void Downloads::fetch(int sessionId, qlonglong messageId, const QString &url, const QString &key)
{
    if (url.isEmpty() || key.isEmpty() || m_onTheirWay.contains(key))
        return;
    m_onTheirWay.insert(key);
    auto answeredLater = std::make_shared<bool>(false);
    auto barShown = std::make_shared<bool>(false);
    // A download of an earlier binding lands in that binding's folder; it is found there later.
    const QPointer<Downloads> self = this;
    const auto progress = [self, messageId, barShown](qint64 received, qint64 total) {
        // A file that arrives in one piece needs no bar.
        if (!self || (!*barShown && total > 0 && received >= total))
            return;
        *barShown = true;
        emit self->progress(messageId, received, total);
    };
    m_store->setDownloadLimit(m_limit ? m_limit() : 0);
    m_store->fetchFile(url, key, progress, [self, sessionId, messageId, key, answeredLater](const QString &path) {
        if (!self)
            return;
        self->m_onTheirWay.remove(key);
        self->onFetched(sessionId, messageId, path);
        // An answer from the cache comes inside the handler that asked, which writes at its end.
        if (*answeredLater)
            self->m_conversations->writeChangedHistories();
    });
    *answeredLater = true;
}

void Downloads::onFetched(int sessionId, qlonglong messageId, const QString &path)
{
    emit ended(messageId);
    if (path.isEmpty())
        return;
    if (!m_conversations->hasHistory(sessionId))
        return;
    QList<ChatMessage> *it = &m_conversations->history(sessionId);
    const int index = indexOfMessageId(*it, messageId);
    if (index < 0)
        return;
    const QString before = it->at(index).filePath;
    // A site file's message names its cache file from the start; only the agent's own upload moves.
    if (before != path && setCachedFilePath(*it, messageId, path)) {
        m_conversations->markHistoryChanged(sessionId);
        // A pasted picture's temporary file has done its work once the sent copy is in the cache;
        // the history stops naming it before it goes.
        if (isPastedClipPath(before, QDir::tempPath())) {
            m_conversations->saveHistory(sessionId);
            StoreWriter::waitForAll();
            QFile::remove(before);
        }
    }
    emit cached(sessionId, messageId, it->at(index));
}
