#pragma once

#include "client/siteapi.h"
#include "workspace/messagemodel.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class Conversations;
class CsStore;
class Outbox;
class PollLoop;
class QThread;

// Where the conversations' histories come from: the binding's folder at start-up (read on
// threads of their own while the list already shows) and the site, a few sessions at a time.
class Histories : public QObject
{
    Q_OBJECT
public:
    // `agentKey` is asked as each request goes out.
    Histories(SiteApi *site, CsStore *store, Conversations *conversations, PollLoop *poller, Outbox *outbox,
              std::function<QString()> agentKey, QObject *parent = nullptr);
    // A restore still running is stopped; what it read is dropped.
    ~Histories() override;

    // The session index, read marks and drafts from the folder, at once; the history files it
    // holds are noted for restoreFiles().
    void loadIndex();
    // The noted files into the conversations: on threads of their own with the polls held until
    // they are in, or before this returns when `behind` is false. restored() tells either way.
    void restoreFiles(bool behind = true);
    // A restore on its way is waited for and taken in.
    void finishRestoring();
    // A restore on its way is stopped and what it read dropped.
    void stopRestoring();
    bool isRestoring() const { return m_thread != nullptr; }

    // The site's list of sessions taken in; the histories still to be asked for join the queue
    // (at most a bounded number of them; later lists bring the rest) and go out.
    void takeSiteSessions(const QList<SiteSession> &sessions);
    // The conversation the agent opens is asked for before those still waiting their turn.
    void putFirst(int sessionId);
    // The site's answer for one session: merged unless it failed (a failed one is not asked for
    // again until re-binding).
    void takeAnswer(int sessionId, bool ok, const QList<SiteMessage> &messages);
    int queued() const { return int(m_queue.size()); }

signals:
    // The history files found are in the conversations; changed ones are written after this.
    void restored();
    // The site's history of a session was merged (`changed`: its list changed); what is left to
    // do (downloads, alerts) is in `merge`, and the histories are written after this.
    void loaded(int sessionId, const SiteMerge &merge, bool changed);

private:
    void fetchQueued();
    void applyRestored();
    void onRestored();

    SiteApi *m_site = nullptr;
    CsStore *m_store = nullptr;
    Conversations *m_conversations = nullptr;
    PollLoop *m_poller = nullptr;
    Outbox *m_outbox = nullptr;
    std::function<QString()> m_agentKey;

    QList<int> m_queue;
    int m_inFlight = 0;
    QList<QPair<int, QString>> m_files;
    QThread *m_thread = nullptr;
    std::shared_ptr<std::atomic_bool> m_stop;
    std::shared_ptr<QList<RestoredHistory>> m_restored;
};
