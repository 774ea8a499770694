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

    // Takes every change handed over so far, not only the one this call was queued for, so
    // that the writes of one poll cost one transaction.
    void applyPending()
    {
        QVector<SearchDatabase::Change> changes;
        {
            QMutexLocker locker(&m_index->m_pendingLock);
            changes.reserve(m_index->m_pending.size());
            for (auto it = m_index->m_pending.begin(); it != m_index->m_pending.end(); ++it) {
                SearchDatabase::Change change;
                change.sessionId = it.key();
                change.remove = it->remove;
                change.messages = std::move(it->messages);
                change.stamp = it->stamp;
                changes.append(std::move(change));
            }
            m_index->m_pending.clear();
        }
        if (changes.isEmpty())
            return;
        const QVector<int> rows = m_database.apply(changes);
        QVector<QPair<int, int>> written;
        for (int i = 0; i < changes.size(); ++i)
            written.append({changes.at(i).sessionId, rows.at(i)});
        answer([written](SearchIndex *index) {
            for (const auto &[sessionId, count] : written)
                emit index->sessionIndexed(sessionId, count);
        });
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
    bool wasEmpty = false;
    {
        QMutexLocker locker(&m_pendingLock);
        wasEmpty = m_pending.isEmpty();
        m_pending.insert(sessionId, std::move(pending));
    }
    // The worker takes all that is pending at once: one call queued per non-empty stretch.
    if (!wasEmpty)
        return;
    SearchIndexWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->applyPending(); }, Qt::QueuedConnection);
}

void SearchIndex::search(int requestId, const SearchQuery &query)
{
    SearchIndexWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker, requestId, query] { worker->search(requestId, query); }, Qt::QueuedConnection);
}
