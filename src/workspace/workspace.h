#pragma once

#include "client/siteapi.h"
#include "store/chatmessage.h"
#include "store/sessionentry.h"
#include "workspace/messagemodel.h"
#include "workspace/sessiondrafts.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSet>

#include <atomic>
#include <functional>
#include <memory>

class CannedReplyLibrary;
class Conversations;
class CsStore;
class Desktop;
class Downloads;
class Histories;
class Outbox;
class PollLoop;
class SearchIndex;
class SiteApi;
class TypingNotice;

// Where a binding is: the site, and the agent as the site knows it.
struct BindingPlace
{
    QString siteUrl;
    QString agentName;
    QString agentKey;
};

// Everything of one binding: the site client, the store in the binding's folder, the search
// index and canned library beside it, the conversations and the state of the loops. Binding again
// replaces the whole object, so nothing of one binding can reach the next. No widget in it.
class Workspace : public QObject
{
    Q_OBJECT
public:
    // Opens the binding's folder; without an agent name or key (not bound yet) the store reads and
    // writes nothing. `site` is taken over.
    // The poll loop and the outbox ask `agentKey` for the key as each request goes out.
    Workspace(SiteApi *site, const BindingPlace &place, Desktop *desktop, std::function<QString()> agentKey,
              QObject *parent = nullptr);
    // The owner writes what it still has in hand first. The client and the store finish what is
    // on its way (answers are taken in and go nowhere; downloads land in this binding's folder).
    ~Workspace() override;

    SiteApi *site() const { return m_site; }
    CsStore *store() const { return m_store; }
    // Null without a data folder: there is nothing to search and nowhere to keep an index.
    SearchIndex *searchIndex() const { return m_searchIndex; }
    CannedReplyLibrary *cannedReplies() const { return m_cannedReplies; }
    PollLoop *poller() const { return m_poller; }
    Conversations *conversations() const { return m_conversations; }
    Outbox *outbox() const { return m_outbox; }
    Histories *histories() const { return m_histories; }
    TypingNotice *typing() const { return m_typing; }
    Downloads *downloads() const { return m_downloads; }

    // --- the conversations ---

    // A poll reply's sessions and messages taken in: histories still to be asked for go out, the
    // current session stays while the site lists it (else the site's first one is current).
    // What is left to do (downloads, alerts) is returned.
    SiteMerge takePoll(const PollReply &reply, qint64 nowMs);
    // The last reply taken repeated the list already held, brought no message and left the
    // current session as it was: nothing the list shows has changed with it.
    bool lastPollChangedNothing() const { return m_pollChangedNothing; }
    // The agent chose a session: what was read in the one left and in this one counts as seen,
    // and its history, if still to be asked for, goes first. False when the site does not list it.
    bool choose(int sessionId);

    // The agent has this binding's sessions in the chat panel. Only then does a poll make one
    // current when none is: a site in the background has no session chosen.
    bool inFront = true;

    // --- what the polls brought ---
    // The first reply's cursor sets the alert watermark: what the site had before is old news.
    bool firstPoll = true;
    // Nickname and avatar when the poll in flight was sent.
    QPair<QString, QString> profileAtPoll;

    // --- alerts ---
    qlonglong alertWatermark = 0;
    // Sessions whose unanswered visitors are alerted again.
    QSet<int> escalating;

private:
    // The first poll starts where the last run's polls were on disk; each new cursor is kept once
    // what it covers is.
    void keepPollCursor();

    qint64 m_keptCursor = 0;
    SiteApi *m_site = nullptr;
    CsStore *m_store = nullptr;
    SearchIndex *m_searchIndex = nullptr;
    CannedReplyLibrary *m_cannedReplies = nullptr;
    PollLoop *m_poller = nullptr;
    Conversations *m_conversations = nullptr;
    Outbox *m_outbox = nullptr;
    Histories *m_histories = nullptr;
    TypingNotice *m_typing = nullptr;
    Downloads *m_downloads = nullptr;
    bool m_pollChangedNothing = false;
};
