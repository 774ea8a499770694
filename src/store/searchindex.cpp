#include "store/searchindex.h"

#include "store/csstore.h"

#include <QMutexLocker>
#include <QThread>

// Lives on the index's thread: every call queued to it runs there, in the order it was made.
class SearchIndexWorker : public QObject
{
public:
    explicit SearchIndexWorker(SearchIndex *index)
        : m_index(index)
        , m_database(index->folder())
    {}

    void open()
    {
        const SearchIndexReport report = m_database.open(&m_index->m_stopping);
        answer([report](SearchIndex *index) { emit index->ready(report); });
    }

    void applyPending(int sessionId)
    {
        SearchIndex::Pending pending;
        {
            QMutexLocker locker(&m_index->m_pendingLock);
            const auto it = m_index->m_pending.find(sessionId);
            if (it == m_index->m_pending.end())
                return;
            pending = std::move(*it);
            m_index->m_pending.erase(it);
        }
        const int rows = pending.remove ? m_database.removeSession(sessionId, pending.stamp)
                                        : m_database.indexSession(sessionId, pending.messages, pending.stamp);
        answer([sessionId, rows](SearchIndex *index) { emit index->sessionIndexed(sessionId, rows); });
    }

    void search(int requestId, const SearchQuery &query)
    {
        const QList<SearchHit> hits = m_database.search(query);
        answer([requestId, hits](SearchIndex *index) { emit index->results(requestId, hits); });
    }

private:
    // Signals leave from the GUI thread, so receivers never run on this one.
    template <typename Emit> void answer(Emit emitter)
    {
        SearchIndex *index = m_index;
        QMetaObject::invokeMethod(
            index, [index, emitter] { emitter(index); }, Qt::QueuedConnection);
    }

    SearchIndex *m_index;
    SearchDatabase m_database;
};

SearchIndex::SearchIndex(const QString &folder, QObject *parent)
    : QObject(parent)
    , m_folder(folder)
{
    qRegisterMetaType<SearchQuery>();
    qRegisterMetaType<SearchHit>();
    qRegisterMetaType<QList<SearchHit>>();
    qRegisterMetaType<SearchIndexReport>();

    m_thread = new QThread(this);
    m_thread->setObjectName(QStringLiteral("search index"));
    m_worker = new SearchIndexWorker(this);
    m_worker->moveToThread(m_thread);
    m_thread->start(QThread::LowPriority);
    SearchIndexWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->open(); }, Qt::QueuedConnection);
}

SearchIndex::~SearchIndex()
{
    // A build under way stops between two files; changes already handed over are still written.
    m_stopping = true;
    QThread *thread = m_thread;
    QMetaObject::invokeMethod(
        m_worker, [thread] { thread->quit(); }, Qt::QueuedConnection);
    m_thread->wait();
    delete m_worker;
}

void SearchIndex::indexSession(int sessionId, const QList<ChatMessage> &messages)
{
    Pending pending;
    pending.messages = messages;
    pending.stamp = historyStamp(m_folder + QLatin1Char('/') + CsStore::historyFileName(sessionId));
    hand(sessionId, std::move(pending));
}

void SearchIndex::removeSession(int sessionId)
{
    Pending pending;
    pending.remove = true;
    pending.stamp = historyStamp(m_folder + QLatin1Char('/') + CsStore::historyFileName(sessionId));
    hand(sessionId, std::move(pending));
}

void SearchIndex::hand(int sessionId, Pending pending)
{
    bool queued = false;
    {
        QMutexLocker locker(&m_pendingLock);
        const auto it = m_pending.find(sessionId);
        queued = it != m_pending.end();
        if (queued)
            *it = std::move(pending);
        else
            m_pending.insert(sessionId, std::move(pending));
    }
    if (queued)
        return;
    SearchIndexWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker, sessionId] { worker->applyPending(sessionId); }, Qt::QueuedConnection);
}

void SearchIndex::search(int requestId, const SearchQuery &query)
{
    SearchIndexWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker, requestId, query] { worker->search(requestId, query); }, Qt::QueuedConnection);
}
