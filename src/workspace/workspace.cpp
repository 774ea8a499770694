#include "workspace/workspace.h"

#include "client/siteapi.h"
#include "store/cannedreplies.h"
#include "store/csstore.h"
#include "store/searchindex.h"
#include "workspace/conversations.h"
#include "workspace/downloads.h"
#include "workspace/histories.h"
#include "workspace/messagemodel.h"
#include "workspace/outbox.h"
#include "workspace/pollloop.h"
#include "workspace/typingnotice.h"

Workspace::Workspace(SiteApi *site, const BindingPlace &place, Desktop *desktop, std::function<QString()> agentKey,
                     QObject *parent)
    : QObject(parent)
    , m_site(site)
    , m_store(new CsStore(this))
    , m_cannedReplies(new CannedReplyLibrary(this))
{
    m_site->setParent(this);
    m_poller = new PollLoop(m_site, desktop, agentKey, this);
    m_conversations = new Conversations(m_store, this);
    m_outbox = new Outbox(m_site, m_conversations, agentKey, this);
    connect(m_poller, &PollLoop::replied, m_outbox, &Outbox::onSiteReached);
    m_histories = new Histories(m_site, m_store, m_conversations, m_poller, m_outbox, agentKey, this);
    m_typing = new TypingNotice(m_site, m_conversations, std::move(agentKey), this);
    m_downloads = new Downloads(m_store, m_conversations, this);
    // A sent file is fetched back into the cache under the name the site gave it.
    connect(m_outbox, &Outbox::fileSent, m_downloads, &Downloads::fetch);
    m_site->setSiteUrl(place.siteUrl);
    // A nameless agent is known by the key alone, which may not have been read yet.
    if (!place.agentName.isEmpty() || !place.agentKey.isEmpty())
        m_store->setBinding(m_site->apiUrl(), bindingAgentIdentity(place.agentName, place.agentKey));
    // The library and the index live in the binding's folder.
    m_cannedReplies->open(m_store->rootPath());
    if (!m_store->rootPath().isEmpty()) {
        m_searchIndex = new SearchIndex(m_store->rootPath(), this);
        m_store->setSearchIndex(m_searchIndex);
    }
    keepPollCursor();
}

void Workspace::keepPollCursor()
{
    m_keptCursor = m_store->loadPollCursor();
    m_poller->setCursor(m_keptCursor);
    connect(m_poller, &PollLoop::taken, this, [this](qint64 cursor) {
        // Histories still being read are written only once they are in: no cursor can count on them.
        if (cursor == m_keptCursor || !m_conversations->restoring.isEmpty())
            return;
        m_keptCursor = cursor;
        m_conversations->writeChangedHistories();
        QList<int> histories;
        // An empty list loses nothing when its file is missing.
        for (int sid : m_conversations->sessionsWithMessages()) {
            if (usableSessionId(sid))
                histories.append(sid);
        }
        m_store->savePollCursor(cursor, histories);
    });
    // A damaged history came back short: what it lost is only had again from the start.
    connect(m_store, &CsStore::fileSetAside, this, [this](const QString &name) {
        if (name.startsWith(QLatin1String("history_")) && !m_poller->lastGoodPoll().isValid() && !m_poller->inFlight())
            m_poller->setCursor(0);
    });
}

Workspace::~Workspace()
{
    // A restore still reading stops before the store goes.
    delete m_histories;
    m_store->setSearchIndex(nullptr);
    // Out of the tree first: whoever looks for the binding's client or store finds the next one.
    m_site->setParent(nullptr);
    m_site->release();
    m_store->setParent(nullptr);
    m_store->release();
}

SiteMerge Workspace::takePoll(const PollReply &reply, qint64 nowMs)
{
    // Sessions first, so that messages of a new session find its entry. A list repeated as it
    // was is not gone through again: at a thousand sessions that is most of a quiet poll.
    const bool listHeld = m_conversations->holdsSiteList(reply.sessionsNumber);
    if (!listHeld) {
        m_histories->takeSiteSessions(reply.sessions);
        m_conversations->noteSiteListNumber(reply.sessionsNumber);
    }
    const int current = m_conversations->currentSessionId();
    if (inFront && (current == 0 || !m_conversations->sessions.contains(current)))
        // The site's first session, not the smallest id.
        m_conversations->setCurrentSessionId(reply.sessions.isEmpty() ? 0 : reply.sessions.first().id);
    SiteMerge merged = m_conversations->mergePolled(reply.messages, nowMs);
    m_pollChangedNothing = listHeld && current == m_conversations->currentSessionId() && mergeChangedNothing(merged);
    return merged;
}

bool Workspace::choose(int sessionId)
{
    // What the agent had on screen until now counts as read too.
    m_conversations->markRead(m_conversations->currentSessionId());
    m_conversations->setCurrentSessionId(sessionId);
    m_conversations->markRead(sessionId);
    if (!m_conversations->sessions.contains(sessionId))
        return false;
    m_histories->putFirst(sessionId);
    return true;
}
