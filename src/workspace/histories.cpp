#include "workspace/histories.h"

#include "store/csstore.h"
#include "store/sessionentry.h"
#include "workspace/conversations.h"
#include "workspace/outbox.h"
#include "workspace/pollloop.h"
#include "workspace/readstate.h"

#include <QDir>
#include <QPointer>
#include <QThread>

namespace {
// A reply listing a great many sessions queues a bounded number; later polls queue the rest.
constexpr int kMaxQueuedHistories = 200;
// Qt opens at most six connections to a site, and a first poll of a thousand sessions would
// otherwise queue every poll and send behind a thousand histories.
constexpr int kHistoriesAtOnce = 3;
} // namespace

Histories::Histories(SiteApi *site, CsStore *store, Conversations *conversations, PollLoop *poller, Outbox *outbox,
                     std::function<QString()> agentKey, QObject *parent)
    : QObject(parent)
    , m_site(site)
    , m_store(store)
    , m_conversations(conversations)
    , m_poller(poller)
    , m_outbox(outbox)
    , m_agentKey(std::move(agentKey))
{}

Histories::~Histories()
{
    if (!m_thread)
        return;
    *m_stop = true;
    m_thread->wait();
    delete m_thread;
}

void Histories::loadIndex()
{
    Conversations &c = *m_conversations;
    c.readMarks = readStateFromJson(m_store->loadReadState());
    const QJsonArray index = m_store->loadSessions();
    for (const QJsonValue &value : index) {
        const SessionEntry entry = sessionFromIndex(value.toObject());
        c.sessions.insert(entry.id, entry);
    }
    // Histories come back even for sessions the index no longer lists; they stay out of sight
    // until the site lists the session again.
    const QStringList names =
        QDir(m_store->rootPath()).entryList({QStringLiteral("history_*.json")}, QDir::Files, QDir::Unsorted);
    m_files.clear();
    for (const QString &name : names) {
        int id = 0;
        if (!sessionIdFromHistoryFileName(name, &id))
            continue;
        m_files.append({id, m_store->historyFilePath(id)});
        c.historyRequested.insert(id);
    }
    m_outbox->nextTempId = nextTemporaryId(c.loadedHistories());
    c.drafts = draftsFromJson(m_store->loadDrafts());
    c.draftsDirty = false;
}

void Histories::restoreFiles(bool behind)
{
    stopRestoring();
    const QList<QPair<int, QString>> files = std::exchange(m_files, {});
    if (files.isEmpty())
        return;
    // One core is left to the window.
    const int workers = qMin(3, QThread::idealThreadCount() - 1);
    if (!behind) {
        const std::atomic_bool stop(false);
        m_restored = std::make_shared<QList<RestoredHistory>>(restoreHistoryFiles(files, workers, stop, true));
        onRestored();
        return;
    }
    for (const auto &file : files)
        m_conversations->restoring.insert(file.first);
    // Replies merge into the histories, so polls wait until the files are in.
    m_poller->setHeld(true);

    // Reading and parsing run on threads of their own; the lists are taken into the model here.
    auto restored = std::make_shared<QList<RestoredHistory>>();
    auto stop = std::make_shared<std::atomic_bool>(false);
    QThread *thread = QThread::create(
        [files, restored, stop, workers] { *restored = restoreHistoryFiles(files, workers, *stop, true); });
    m_thread = thread;
    m_stop = stop;
    m_restored = restored;
    // In the thread object's context: a restore that was stopped and deleted never reports.
    connect(thread, &QThread::finished, thread, [this, thread] {
        m_thread = nullptr;
        thread->deleteLater();
        onRestored();
    });
    thread->start();
}

void Histories::stopRestoring()
{
    if (m_thread) {
        *m_stop = true;
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
    // What changed meanwhile in a history that never came in cannot be written without losing the file.
    m_conversations->dropRestoring();
    m_restored.reset();
}

void Histories::finishRestoring()
{
    if (!m_thread)
        return;
    m_thread->wait();
    // Its finished report goes with it.
    delete m_thread;
    m_thread = nullptr;
    onRestored();
}

void Histories::applyRestored()
{
    const QList<RestoredHistory> restored = m_restored ? *m_restored : QList<RestoredHistory>();
    m_restored.reset();
    Conversations &c = *m_conversations;
    c.restoring.clear();
    qint64 nextTempId = nextTemporaryId(c.loadedHistories());
    for (const RestoredHistory &history : restored) {
        const int sid = history.sessionId;
        nextTempId = qMin(nextTempId, history.nextTempId);
        const bool inMemory = c.historyLoaded(sid);
        if (!inMemory && history.summaryOnly) {
            c.takeRestoredSummary(sid, history.activity);
            continue;
        }
        QList<ChatMessage> messages = history.messages;
        // The file is read again only when something came in for the session while it was read.
        if (history.summaryOnly)
            messages = restoredHistory(m_store->loadHistory(sid), nullptr);
        const QList<ChatMessage> before = inMemory ? c.history(sid) : QList<ChatMessage>();
        if (!before.isEmpty()) {
            // The agent sent before the file was in: those copies follow the restored messages.
            for (const ChatMessage &message : before) {
                if (indexOfMessageId(messages, message.id) < 0)
                    messages.append(message);
            }
        }
        c.takeRestored(sid, messages, !history.reordered && !history.changed && before.isEmpty());
        if (history.changed || !before.isEmpty())
            c.markHistoryChanged(sid);
    }
    // Temporary ids go on below those of the copies that came back.
    m_outbox->nextTempId = qMin(m_outbox->nextTempId, nextTempId);
    m_outbox->findQueued();
}

void Histories::onRestored()
{
    applyRestored();
    emit restored();
    m_conversations->writeChangedHistories();
    m_poller->setHeld(false);
}

void Histories::takeSiteSessions(const QList<SiteSession> &sessions)
{
    const int room = qMax(0, kMaxQueuedHistories - int(m_queue.size()));
    m_queue.append(m_conversations->takeSiteSessions(sessions, room));
    fetchQueued();
}

void Histories::putFirst(int sessionId)
{
    if (m_queue.removeOne(sessionId))
        m_queue.prepend(sessionId);
}

void Histories::fetchQueued()
{
    while (m_inFlight < kHistoriesAtOnce && !m_queue.isEmpty()) {
        const int id = m_queue.takeFirst();
        ++m_inFlight;
        // The site may answer after this binding is gone.
        const QPointer<Histories> self = this;
        m_site->fetchHistory(m_agentKey(), id,
                             [self, id](bool ok, const QList<SiteMessage> &messages, const QString &) {
                                 if (!self)
                                     return;
                                 --self->m_inFlight;
                                 self->takeAnswer(id, ok, messages);
                                 self->fetchQueued();
                             });
    }
}

void Histories::takeAnswer(int sessionId, bool ok, const QList<SiteMessage> &messages)
{
    if (!ok)
        return;
    bool changed = false;
    const SiteMerge merge = m_conversations->takeHistory(sessionId, messages, &changed);
    emit loaded(sessionId, merge, changed);
    m_conversations->writeChangedHistories();
}
