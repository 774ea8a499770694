#include "workspace/conversations.h"

#include "store/csstore.h"
#include "workspace/readstate.h"
#include "workspace/sessionrows.h"
#include "workspace/sessionrules.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace {
// Besides the shown and the chosen conversation, this many recently used lists stay in memory.
constexpr int kRecentHistories = 4;
} // namespace

Conversations::Conversations(CsStore *store, QObject *parent)
    : QObject(parent)
    , m_store(store)
{
    // A list is let go only once its file holds it.
    connect(m_store, &CsStore::fileWritten, this, [this](const QString &name) {
        if (name.startsWith(QLatin1String("history_")))
            postTrim();
    });
}

QList<ChatMessage> &Conversations::history(int sid)
{
    m_recent.removeOne(sid);
    m_recent.append(sid);
    auto it = m_loaded.find(sid);
    if (it != m_loaded.end())
        return *it;
    QList<ChatMessage> list;
    if (m_unloaded.remove(sid)) {
        // The file is what this program last wrote of the list: read as it stands, nothing redone.
        const QJsonArray stored = m_store->loadHistory(sid);
        list.reserve(stored.size());
        for (const QJsonValue &value : stored)
            list.append(ChatMessage::fromJson(value.toObject()));
    }
    postTrim();
    return *m_loaded.insert(sid, list);
}

QList<int> Conversations::sessionsWithMessages()
{
    QList<int> ids;
    for (auto it = m_loaded.cbegin(); it != m_loaded.cend(); ++it) {
        if (!it->isEmpty())
            ids.append(it.key());
    }
    for (int sid : qAsConst(m_unloaded)) {
        if (m_activity.value(sid).any)
            ids.append(sid);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void Conversations::takeRestored(int sid, const QList<ChatMessage> &messages, bool asInFile)
{
    if (!asInFile)
        m_fileBehind.insert(sid);
    m_unloaded.remove(sid);
    m_activity.remove(sid);
    m_loaded.insert(sid, messages);
    postTrim();
}

void Conversations::takeRestoredSummary(int sid, const SessionActivity &activity)
{
    m_loaded.remove(sid);
    m_recent.removeOne(sid);
    m_unloaded.insert(sid);
    m_activity.insert(sid, activity);
}

void Conversations::postTrim()
{
    if (m_trimPosted)
        return;
    m_trimPosted = true;
    QMetaObject::invokeMethod(this, &Conversations::trimHistories, Qt::QueuedConnection);
}

void Conversations::trimHistories()
{
    m_trimPosted = false;
    const QList<int> recent = m_recent.mid(qMax(0, int(m_recent.size()) - kRecentHistories));
    for (auto it = m_loaded.begin(); it != m_loaded.end();) {
        const int sid = it.key();
        const bool needed = sid == m_shownId || sid == m_currentId || recent.contains(sid) ||
                            m_changedHistories.contains(sid) || restoring.contains(sid) || m_fileBehind.contains(sid) ||
                            !m_store->historySaved(sid) ||
                            // The outbox finds its copies among the lists in memory.
                            holdsPendingCopy(*it);
        if (needed) {
            ++it;
            continue;
        }
        if (!m_activity.contains(sid))
            m_activity.insert(sid, sessionActivity(*it));
        m_unloaded.insert(sid);
        m_recent.removeOne(sid);
        it = m_loaded.erase(it);
    }
}

QList<int> Conversations::takeSiteSessions(const QList<SiteSession> &site, int room)
{
    const QMap<int, SessionEntry> before = sessions;
    sessions.clear();
    m_siteListNumber = 0;
    m_historiesLeftToAsk = false;
    QList<int> toAsk;
    int refused = 0;
    for (const SiteSession &session : site) {
        if (!usableSessionId(session.id)) {
            ++refused;
            continue;
        }
        const SessionEntry entry = sessionFromSite(session);
        sessions.insert(entry.id, entry);
        if (historyRequested.contains(entry.id) || activity(entry.id).any)
            continue;
        if (toAsk.size() >= room) {
            m_historiesLeftToAsk = true;
            continue;
        }
        // Once per session until re-binding, even when the request fails.
        historyRequested.insert(entry.id);
        toAsk.append(entry.id);
    }
    // The index is made and compared with the file only when something it holds changed.
    if (!m_indexSaved || !sameSessionIndex(before, sessions)) {
        m_store->saveSessions(sessionIndexArray(sessions));
        m_indexSaved = true;
    }
    noteRefused(refused);
    return toAsk;
}

void Conversations::noteSiteListNumber(qint64 number)
{
    m_siteListNumber = number;
    m_siteListSize = int(sessions.size());
}

bool Conversations::holdsSiteList(qint64 number) const
{
    // Ending a session takes it out here before the site's list drops it; the list puts it back.
    return number != 0 && number == m_siteListNumber && !m_historiesLeftToAsk && sessions.size() == m_siteListSize;
}

SiteMerge Conversations::merge(const QList<SiteMessage> &site, MergeMode mode, int historySessionId, qint64 nowMs)
{
    SiteMergeContext context;
    context.mode = mode;
    context.historySessionId = historySessionId;
    context.visitorName = [this](int sid) { return sessions.value(sid).visitorName; };
    context.cachedPath = [this](const QString &key) { return m_store->cachedFilePath(key); };
    context.isCached = [this](const QString &key) { return m_store->hasCachedFile(key); };
    context.nowMs = nowMs;
    // The lists the messages go to are read in first; the merge sees only lists in memory.
    if (mode == MergeMode::History) {
        history(historySessionId);
    } else {
        for (const SiteMessage &message : site) {
            if (usableSessionId(message.sessionId) && !m_loaded.contains(message.sessionId))
                history(message.sessionId);
        }
    }
    return mergeSiteMessages(m_loaded, site, context);
}

SiteMerge Conversations::mergePolled(const QList<SiteMessage> &site, qint64 nowMs)
{
    const SiteMerge merged = merge(site, MergeMode::Poll, 0, nowMs);
    // Each session's run goes out at once, so that catching up lays a panel out once.
    QMap<int, QList<ChatMessage>> runs;
    QList<int> order;
    for (const SiteMerge::Added &added : merged.added) {
        const int sid = added.message.sessionId;
        if (!runs.contains(sid))
            order.append(sid);
        runs[sid].append(added.message);
    }
    for (int sid : qAsConst(order))
        emit messagesAdded(sid, runs.value(sid));
    for (const SiteMerge::Confirmed &confirmed : merged.confirmed) {
        const QList<ChatMessage> &list = history(confirmed.sessionId);
        const int index = indexOfMessageId(list, confirmed.siteId);
        if (index >= 0)
            emit messageConfirmed(confirmed.sessionId, confirmed.localId, list.at(index));
    }
    for (int sid : merged.changedSessions)
        markHistoryChanged(sid);
    noteRefused(merged.refused);
    return merged;
}

void Conversations::noteRefused(int count)
{
    if (count == 0 || m_refusedTold)
        return;
    m_refusedTold = true;
    emit sessionsRefused();
}

SiteMerge Conversations::takeHistory(int sid, const QList<SiteMessage> &site, bool *changed)
{
    // A session without a list has no file yet: an empty history still writes one.
    const bool firstList = !hasHistory(sid);
    const SiteMerge merged = merge(site, MergeMode::History, sid, 0);
    QList<ChatMessage> &list = history(sid);
    const bool sort = merged.needsSort.contains(sid);
    if (sort)
        sortMessagesById(list);
    *changed = firstList || sort || !merged.changedSessions.isEmpty();
    if (*changed)
        markHistoryChanged(sid);
    return merged;
}

QList<ChatMessage> Conversations::listForShowing(int sid)
{
    if (!hasHistory(sid))
        return {};
    QList<ChatMessage> &list = history(sid);
    QList<ChatMessage> kept = withoutConfirmedCopies(list);
    if (kept.size() != list.size()) {
        list = std::move(kept);
        markHistoryChanged(sid);
    }
    // Whether a file is in the cache is asked when its message is shown, not for every file at
    // start-up.
    resolveCachedFiles(
        list, [this](const QString &key) { return m_store->cachedFilePath(key); },
        [this](const QString &key) { return m_store->hasCachedFile(key); });
    return list;
}

SessionActivity Conversations::activity(int sid)
{
    auto it = m_activity.find(sid);
    // A list not in memory always has its activity kept.
    if (it == m_activity.end())
        it = m_activity.insert(sid, sessionActivity(m_loaded.value(sid)));
    return *it;
}

void Conversations::markHistoryChanged(int sid)
{
    // Every change of a list comes this way or through saveHistory.
    if (!m_unloaded.contains(sid))
        m_activity.remove(sid);
    if (m_changedHistories.contains(sid))
        return;
    m_changedHistories.append(sid);
    if (!m_writePosted) {
        m_writePosted = true;
        QMetaObject::invokeMethod(this, &Conversations::writeChangedHistories, Qt::QueuedConnection);
    }
}

void Conversations::writeChangedHistories()
{
    m_writePosted = false;
    QList<int> waiting;
    for (int sid : qAsConst(m_changedHistories)) {
        // Its file is still being read; writing now would cut the history down to what came since.
        if (restoring.contains(sid))
            waiting.append(sid);
        else
            saveHistory(sid);
    }
    m_changedHistories = waiting;
}

void Conversations::saveHistory(int sid)
{
    const QList<ChatMessage> &list = history(sid);
    m_activity.remove(sid);
    m_changedHistories.removeOne(sid);
    m_fileBehind.remove(sid);
    // The list form also hands the search index the messages without a conversion.
    m_store->saveHistory(sid, list);
}

void Conversations::dropRestoring()
{
    // What changed meanwhile in a history that never came in cannot be written without losing the file.
    for (int sid : qAsConst(restoring))
        m_changedHistories.removeOne(sid);
    restoring.clear();
}

void Conversations::markRead(int sid)
{
    const qint64 newest = activity(sid).newestVisitorId;
    const qint64 mark = readMarks.value(sid);
    // Nothing seen yet keeps a mark that brings the badge back.
    if (sid == 0 || (newest <= mark && mark != kMarkedUnread) || (newest == 0 && mark == 0))
        return;
    if (newest > 0)
        readMarks.insert(sid, newest);
    else
        readMarks.remove(sid);
    m_store->saveReadState(readStateJson(readMarks));
}

bool Conversations::markUnread(int sid)
{
    if (readMarks.value(sid) == kMarkedUnread)
        return false;
    readMarks.insert(sid, kMarkedUnread);
    m_store->saveReadState(readStateJson(readMarks));
    return true;
}

void Conversations::setCurrentSessionId(int sessionId)
{
    if (sessionId == m_currentId)
        return;
    m_currentId = sessionId;
    emit currentChanged(sessionId);
}

void Conversations::setShownSessionId(int sessionId)
{
    if (sessionId == m_shownId)
        return;
    m_shownId = sessionId;
    postTrim();
    emit shownChanged(sessionId);
}

SessionListLayout Conversations::layOutList(const QDateTime &nowUtc, const SessionListRules &rules)
{
    const int currentId = m_currentId;
    SessionListLayout layout;
    QMap<int, qint64> latest;
    QMap<int, qint64> waitingSince;
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        // Made again only after the session's messages changed: a poll that changes nothing reads none.
        const SessionActivity a = activity(it.key());
        if (a.any)
            latest.insert(it.key(), a.latestAt);
        const qint64 since = a.waitingSince;
        const SessionWaiting waiting = sessionWaiting(since, nowUtc, rules.warnMinutes, rules.urgentMinutes);
        it->waitingText = waiting.text;
        it->waitingColour = waiting.colour;
        it->badgeCount = sessionBadgeCount(*it, currentId, a.newestVisitorId, readMarks.value(it.key()));
        if (waiting.text.isEmpty())
            continue;
        waitingSince.insert(it.key(), since);
        ++layout.waiting;
        layout.refreshMs = layout.refreshMs == 0 ? waiting.refreshMs : qMin(layout.refreshMs, waiting.refreshMs);
    }
    const QList<int> order = orderedSessionIds(sessions, latest, rules.order, waitingSince);
    layout.rows.reserve(order.size());
    for (int id : order) {
        const SessionEntry &entry = *sessions.constFind(id);
        const QString draft = sessionRowShowsDraft(id, currentId, drafts) ? drafts.value(id).text : QString();
        layout.rows.append(sessionRowFor(entry, entry.badgeCount, draft));
        layout.rows.last().latestAt = latest.value(id, -1);
        layout.rows.last().waitingSince = waitingSince.value(id, -1);
    }
    return layout;
}
