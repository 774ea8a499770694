#pragma once

#include "client/siteapi.h"
#include "store/chatmessage.h"
#include "store/sessionentry.h"
#include "workspace/messagemodel.h"
#include "workspace/readstate.h"
#include "workspace/sessiondrafts.h"
#include "workspace/sessionlistmodel.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>

#include <limits>

class CsStore;

// How the agent wants the list: when a wait turns to a warning and to urgent, and the order
// ("id", "activity" or "waiting").
struct SessionListRules
{
    int warnMinutes = 1;
    int urgentMinutes = 3;
    QString order;
};

// The list as it is to be shown now.
struct SessionListLayout
{
    QList<SessionRow> rows;
    // How many visitors wait, and in how many milliseconds a wait's text changes (0: none waits).
    int waiting = 0;
    int refreshMs = 0;
};

// The conversations of one binding: the site's sessions, each session's messages, and what was
// read on this machine, kept level with the binding's files. What the site sends is merged here;
// whoever shows a conversation listens to the signals.
class Conversations : public QObject
{
    Q_OBJECT
public:
    explicit Conversations(CsStore *store, QObject *parent = nullptr);

    QMap<int, SessionEntry> sessions;
    // The newest visitor message read on this machine, per session (kMarkedUnread: marked so).
    QMap<int, qint64> readMarks;
    // Sessions whose history was asked for; once per session and binding, even when it failed.
    QSet<int> historyRequested;
    // Sessions whose history file is still being read: their writes wait for it.
    QSet<int> restoring;

    // The session's messages, read from its file first when they are not in memory (a session
    // still being restored starts empty, as before its file is in). The list stays valid until
    // control returns to the event loop: lists nobody needs are let go from there.
    QList<ChatMessage> &history(int sid);
    // Whether the session has a list, in memory or only in its file.
    bool hasHistory(int sid) const { return m_loaded.contains(sid) || m_unloaded.contains(sid); }
    bool historyLoaded(int sid) const { return m_loaded.contains(sid); }
    // The lists in memory now; scans over them see every copy that is queued or on its way, as
    // such lists are kept.
    const QMap<int, QList<ChatMessage>> &loadedHistories() const { return m_loaded; }
    // Sessions holding at least one message, in memory or on disk.
    QList<int> sessionsWithMessages();
    // A history file that came in at start-up: its list (`asInFile`: the file holds it as it
    // is), or only what the list needs of it.
    void takeRestored(int sid, const QList<ChatMessage> &messages, bool asInFile);
    void takeRestoredSummary(int sid, const SessionActivity &activity);
    // What the agent typed and has not sent, per session; dirty until drafts.json has it.
    QMap<int, SessionDraft> drafts;
    bool draftsDirty = false;

    // The site's list in place of the one before, without sessions of no usable id; the index
    // file is written when what it holds changed. Returns the sessions whose history is still to
    // be asked for, in the site's order, at most `room` of them; the others come with a later call.
    QList<int> takeSiteSessions(const QList<SiteSession> &site, int room = std::numeric_limits<int>::max());
    // The list just taken was the client's reading `number` (PollReply::sessionsNumber).
    void noteSiteListNumber(qint64 number);
    // Whether taking reading `number` again would change nothing: it was the last one taken, no
    // session has left the list here since, and no history is still to be asked for.
    bool holdsSiteList(qint64 number) const;
    // Poll messages merged into the lists. What is left to do (downloads, alerts) is returned.
    SiteMerge mergePolled(const QList<SiteMessage> &site, qint64 nowMs);
    // The site's history of one session merged into its list; whether the list changed is
    // returned in `changed`.
    SiteMerge takeHistory(int sid, const QList<SiteMessage> &site, bool *changed);

    // The session's list as it is shown: copies the site confirmed dropped, cached files found
    // (the history file is not written for the paths alone).
    QList<ChatMessage> listForShowing(int sid);

    // A changed history is written once, by the handler that changed it, as its last step;
    // one that does not write is caught from the event loop.
    void markHistoryChanged(int sid);
    void writeChangedHistories();
    void saveHistory(int sid);
    // The histories being read will not come in: what changed in them meanwhile is not written.
    void dropRestoring();

    // What the list shows of a session's messages: made again only after the list changed, so a
    // poll that changes nothing looks at no message.
    SessionActivity activity(int sid);

    // The session the agent chose in the list, and the one whose messages the chat panel holds
    // (they differ while the chosen one is not on screen yet); 0 for none.
    int currentSessionId() const { return m_currentId; }
    void setCurrentSessionId(int sessionId);
    int shownSessionId() const { return m_shownId; }
    void setShownSessionId(int sessionId);
    // The session the list and the chat panel are at, once it is on screen; 0 when it is not yet.
    int openConversationShown() const { return m_currentId == m_shownId ? m_shownId : 0; }

    // Each session's wait and badge brought up to date as of `nowUtc`, and the rows in the order
    // the rules ask for; the current session's row has no badge and no draft mark.
    SessionListLayout layOutList(const QDateTime &nowUtc, const SessionListRules &rules);

    // The newest visitor message counts as seen; written at once when it changes.
    void markRead(int sid);
    // False when it was marked so already.
    bool markUnread(int sid);

signals:
    void currentChanged(int sessionId);
    void shownChanged(int sessionId);
    // Messages that came in for a session, in the order they came.
    void messagesAdded(int sessionId, const QList<ChatMessage> &added);
    // A copy of the agent's took the site's id (`localId` is the one it had).
    void messageConfirmed(int sessionId, qint64 localId, const ChatMessage &message);
    // The site named a session whose id is not usable here; it is left out, and told once.
    void sessionsRefused();

private:
    SiteMerge merge(const QList<SiteMessage> &site, MergeMode mode, int historySessionId, qint64 nowMs);
    void postTrim();
    // Lets go of the lists that are neither on screen, nor recently used, nor waiting to be
    // written or sent; what the list needs of them stays.
    void trimHistories();
    void noteRefused(int count);

    CsStore *m_store = nullptr;
    int m_currentId = 0;
    int m_shownId = 0;
    bool m_indexSaved = false;
    qint64 m_siteListNumber = 0;
    int m_siteListSize = 0;
    bool m_historiesLeftToAsk = false;
    QList<int> m_changedHistories;
    QHash<int, SessionActivity> m_activity;
    QMap<int, QList<ChatMessage>> m_loaded;
    // Sessions whose list is only in their file; m_activity holds what the list shows of each.
    QSet<int> m_unloaded;
    // Loaded sessions, the most recently used last.
    QList<int> m_recent;
    // Lists their file does not hold as they are, until they are written.
    QSet<int> m_fileBehind;
    bool m_trimPosted = false;
    bool m_writePosted = false;
    bool m_refusedTold = false;
};
