#pragma once

#include "store/searchdatabase.h"
#include "store/searchquery.h"

#include "store/chatmessage.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

class QThread;
class SearchIndexWorker;

// The search over every history of one data folder. The index lives in a database beside the
// history files and is kept by a worker on a thread of its own, with its own connection; the
// calls here only hand work over and return at once, and answers come back as signals.
//
// Results are grouped by session: sessions in the order of their newest hit, each session's
// hits newest first, at most SearchQuery::limit hits in all.
class SearchIndex : public QObject
{
    Q_OBJECT
public:
    // Opening starts at once: the database is checked, rebuilt when it cannot be trusted, and
    // brought level with the history files; ready() tells when that is done.
    explicit SearchIndex(const QString &folder, QObject *parent = nullptr);
    ~SearchIndex() override;

    QString folder() const { return m_folder; }

    // To be called right after the session's history file was written with messages. Calls that
    // come before the worker gets to them cost one transaction, several for one session one
    // update.
    void indexSession(int sessionId, const QList<ChatMessage> &messages);
    // The session's hits leave the search until its history file is written again. For a history
    // that goes; a conversation that merely ended stays findable.
    void removeSession(int sessionId);
    // Answered by results() with the same requestId, after every change handed over before it.
    void search(int requestId, const SearchQuery &query);

signals:
    void ready(const SearchIndexReport &report);
    void results(int requestId, const QList<SearchHit> &hits);
    void sessionIndexed(int sessionId, int rowsWritten);

private:
    friend class SearchIndexWorker;
    struct Pending
    {
        bool remove = false;
        QList<ChatMessage> messages;
        HistoryStamp stamp;
    };
    void hand(int sessionId, Pending pending);

    QString m_folder;
    QThread *m_thread = nullptr;
    SearchIndexWorker *m_worker = nullptr;
    std::atomic<bool> m_stopping{false};
    // The newest change per session not yet taken by the worker.
    QMutex m_pendingLock;
    QHash<int, Pending> m_pending;
};
