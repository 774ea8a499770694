// The poll loop, the session list model and its rows, and the restore from the local store.
#include "mainwindow/csmainwindow.h"

#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "client/networkerror.h"
#include "config/csconfig.h"
#include "mainwindow/messagemodel.h"
#include "mainwindow/pollrhythm.h"
#include "mainwindow/sessionlist.h"
#include "platform/desktop.h"
#include "store/csstore.h"
#include "theme/palette.h"

#include <QDir>
#include <QHash>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QThread>
#include <QTime>
#include <QTimer>

#include <memory>

void CsMainWindow::startPolling()
{
    if (m_pollInFlight)
        return;
    // Replies merge into the histories, so the first poll waits until the files are in.
    if (!m_restoringHistories.isEmpty()) {
        m_pollWhenRestored = true;
        return;
    }
    m_pollInFlight = true;
    if (!m_pollSlowTimer) {
        m_pollSlowTimer = new QTimer(this);
        m_pollSlowTimer->setObjectName(QStringLiteral("pollSlowTimer"));
        m_pollSlowTimer->setSingleShot(true);
        connect(m_pollSlowTimer, &QTimer::timeout, this, &CsMainWindow::onPollSlow);
    }
    m_pollSlowTimer->start(CsClientTuning::slowReplyMs);
    const CsConfig *config = CsConfig::instance();
    m_profileAtPoll = {config->nickname, config->avatar};
    const quint64 binding = m_binding;
    m_client->poll(config->agentKey, m_pollCursor,
                   [this, binding](bool ok, const QJsonObject &root, const QString &err) {
                       // The answer of the binding before a re-binding: its loop has ended.
                       if (binding == m_binding)
                           onPollDone(ok, root, err);
                   });
}

void CsMainWindow::scheduleNextPoll(int delayMs)
{
    // One loop only: whatever was scheduled before is void.
    auto poll = [this] {
        m_pollTimerId = 0;
        if (!m_pollInFlight)
            startPolling();
    };
    if (m_pollTimerId != 0)
        m_desktop->cancel(m_pollTimerId);
    m_pollDueAt = m_desktop->now().addMSecs(delayMs);
    m_pollTimerId = m_desktop->schedule(delayMs, this, poll);
}

void CsMainWindow::stopPolling()
{
    if (m_pollTimerId != 0)
        m_desktop->cancel(m_pollTimerId);
    m_pollTimerId = 0;
    // An answer still on its way belongs to the old binding and is dropped when it comes.
    m_pollInFlight = false;
    m_pollFailures = 0;
    if (m_pollSlowTimer)
        m_pollSlowTimer->stop();
}

void CsMainWindow::onWake(bool networkBack)
{
    // A poll on its way answers by itself; without a waiting one nobody polls at all.
    if (m_pollInFlight || m_pollTimerId == 0)
        return;
    if (!networkBack && !pollOverdue(m_pollDueAt, m_desktop->now()))
        return;
    m_desktop->cancel(m_pollTimerId);
    m_pollTimerId = 0;
    startPolling();
}

// The poll goes on waiting until its time-out; the agent learns why nothing moves.
void CsMainWindow::onPollSlow()
{
    if (!m_pollInFlight)
        return;
    showStatus(StatusKind::Poll, QStringLiteral("服务器响应缓慢…"), QStringLiteral("站点尚未回应，仍在等待"),
               QLatin1String("#e6a23c"), true);
}

void CsMainWindow::onPollDone(bool ok, const QJsonObject &root, const QString &err)
{
    if (m_pollSlowTimer)
        m_pollSlowTimer->stop();
    if (!ok) {
        ++m_pollFailures;
        if (m_pollFailures >= kReconnectingAfterFailures)
            showStatus(StatusKind::Poll, QStringLiteral("正在重新连接…"),
                       plainTextToolTip(reconnectingToolTip(m_lastGoodPoll, errorDetail(err))), CsPalette::statusFailed,
                       true);
        else
            showStatusError(StatusKind::Poll, QStringLiteral("连接失败："), err);
        CsPalette::applyStyle(m_statusDot, CsPalette::statusDotStyle(CsPalette::statusFailed, false));
        m_statusDot->setToolTip(plainTextToolTip(QStringLiteral("连接失败：%1\n点击切换工作状态").arg(errorLine(err))));
        m_pollInFlight = false;
        scheduleNextPoll(pollDelayMs(m_pollFailures));
        return;
    }
    m_pollFailures = 0;
    m_lastGoodPoll = m_desktop->now();

    const QJsonObject data = root.value(QLatin1String("data")).toObject();
    m_pollCursor = jsonInt64(data.value(QLatin1String("cursor")));
    if (m_firstPoll) {
        // Whatever the site had before the first cursor is old news: no alerts for it.
        m_firstPoll = false;
        m_alertWatermark = m_pollCursor;
    }

    const QString agentName = data.value(QLatin1String("agent_name")).toString();
    applyPolledProfile(data.value(QLatin1String("agent_nickname")).toString(),
                       data.value(QLatin1String("agent_avatar")).toString(), reportedGreeting(data));

    const QString nickname = CsConfig::instance()->nickname;
    showStatus(StatusKind::Poll, QStringLiteral("● 已连接"),
               plainTextToolTip(QStringLiteral("%1 · 最后同步 %2")
                                    .arg(nickname.isEmpty() ? agentName : nickname,
                                         m_desktop->now().time().toString(QStringLiteral("HH:mm:ss")))),
               CsPalette::statusConnected);

    const int workStatus = data.value(QLatin1String("work_status")).toInt();
    if (workStatus >= 1 && workStatus <= 3)
        applyWorkStatusUi(workStatus);

    // Sessions first, so that messages of a new session find its entry.
    refreshSessionList(data.value(QLatin1String("sessions")).toArray());
    mergePolledMessages(data.value(QLatin1String("messages")).toArray());
    // New messages change who waits and, by activity, the order.
    renderSessionList();
    writeChangedHistories();

    m_pollInFlight = false;
    scheduleNextPoll(pollDelayMs(0));
}

void CsMainWindow::refreshSessionList(const QJsonArray &sessions)
{
    constexpr int kMaxQueuedHistories = 200;
    const QMap<int, SessionEntry> before = m_sessions;
    m_sessions.clear();
    for (const QJsonValue &value : sessions) {
        const SessionEntry entry = sessionFromSite(value.toObject());
        const int id = entry.id;
        m_sessions.insert(id, entry);
        if (m_historyRequested.contains(id) || !m_messages.value(id).isEmpty())
            continue;
        // A reply listing a great many sessions queues a bounded number; later polls queue the rest.
        if (m_historyQueue.size() >= kMaxQueuedHistories)
            continue;
        // Once per session until re-binding, even when the request fails.
        m_historyRequested.insert(id);
        m_historyQueue.append(id);
    }
    fetchQueuedHistories();

    if (m_currentSessionId == 0 || !m_sessions.contains(m_currentSessionId)) {
        // The site's first session, not the smallest id.
        m_currentSessionId = sessions.isEmpty() ? 0 : jsonInt32(sessions.first().toObject().value(QLatin1String("id")));
    }

    // The index is made and compared with the file only when something it holds changed.
    if (!m_sessionIndexSaved || !sameSessionIndex(before, m_sessions)) {
        saveSessionIndex();
        m_sessionIndexSaved = true;
    }
    renderSessionList();
}

void CsMainWindow::saveSessionIndex()
{
    m_store->saveSessions(sessionIndexArray(m_sessions));
}

QList<int> CsMainWindow::updateWaitingAndOrder()
{
    const CsConfig *config = CsConfig::instance();
    // In UTC once: a local time would look up the time zone again for every waiting visitor.
    const QDateTime now = m_desktop->now().toUTC();
    QMap<int, qint64> latest;
    int waitingCount = 0;
    int refreshMs = 0;
    // Read through a const map: the model, shared with what the rows show, is copied only when a
    // wait or a badge changes.
    struct Change
    {
        int sessionId;
        SessionWaiting waiting;
        int badge;
    };
    QList<Change> changed;
    for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it) {
        const QList<ChatMessage> messages = m_messages.value(it.key());
        // Sorted by id, with copies on their way at one end or the other.
        if (!messages.isEmpty())
            latest.insert(it.key(), qMax(messages.first().createdAt, messages.last().createdAt));
        const SessionWaiting waiting =
            sessionWaiting(visitorWaitingSince(messages), now, config->waitWarnMinutes, config->waitUrgentMinutes);
        const int badge =
            sessionBadgeCount(*it, m_currentSessionId, newestVisitorMessageId(messages), m_readMarks.value(it.key()));
        if (it->waitingText != waiting.text || it->waitingColour != waiting.colour || it->badgeCount != badge)
            changed.append({it.key(), waiting, badge});
        if (waiting.text.isEmpty())
            continue;
        ++waitingCount;
        refreshMs = refreshMs == 0 ? waiting.refreshMs : qMin(refreshMs, waiting.refreshMs);
    }
    for (const Change &change : qAsConst(changed)) {
        SessionEntry &entry = m_sessions[change.sessionId];
        entry.waitingText = change.waiting.text;
        entry.waitingColour = change.waiting.colour;
        entry.badgeCount = change.badge;
    }
    m_waitingLabel->setText(waitingCountText(waitingCount));
    m_waitingLabel->setVisible(waitingCount > 0);

    // One refresh at a time, and none while nobody waits.
    if (refreshMs > 0 && m_waitingRefreshId == 0) {
        m_waitingRefreshId = m_desktop->schedule(refreshMs, this, [this] {
            m_waitingRefreshId = 0;
            renderSessionList();
        });
    }
    return sessionOrder(m_sessions, latest, config->sessionOrder);
}

void CsMainWindow::renderSessionList()
{
    const QSet<int> draftMarks = sessionsMarkingDrafts();
    const QList<int> order = updateWaitingAndOrder();
    // What the rows show is compared with what they showed; an unchanged list touches no row.
    if (m_sessions != m_listedSessions || m_currentSessionId != m_listedCurrentId || order != m_listedOrder ||
        draftMarks != m_listedDrafts)
        syncSessionRows(order, draftMarks);

    if (m_currentSessionId != 0 && m_currentSessionId != m_shownSessionId && m_sessions.contains(m_currentSessionId))
        showSession(m_currentSessionId);
}

void CsMainWindow::syncSessionRows(const QList<int> &order, const QSet<int> &draftMarks)
{
    // Rows are matched to sessions by id: a row whose session did not change is not touched, one
    // whose place changed is moved as it is, and only a new session gets a new row. The scroll
    // position stays where the agent left it.
    QHash<int, QListWidgetItem *> items;
    items.reserve(m_sessionList->count());
    for (int row = m_sessionList->count() - 1; row >= 0; --row) {
        QListWidgetItem *item = m_sessionList->item(row);
        const int id = item->data(SessionRole::Id).toInt();
        if (m_sessions.contains(id))
            items.insert(id, item);
        else
            delete m_sessionList->takeItem(row);
    }

    QListWidgetItem *current = nullptr;
    for (int row = 0; row < order.size(); ++row) {
        const int id = order.at(row);
        const SessionEntry &entry = *m_sessions.constFind(id);
        // The badge counts what this machine has not read, not the site's count.
        SessionEntry shown = entry;
        shown.unread = entry.badgeCount;
        const bool draft = draftMarks.contains(id);
        QListWidgetItem *item = items.value(id);
        if (!item) {
            item = new QListWidgetItem;
            item->setData(SessionRole::Id, id);
            item->setSizeHint(QSize(280, 64));
            applySessionRow(item, shown, entry.badgeCount > 0, draft);
            m_sessionList->insertItem(row, item);
        } else {
            // The rows above are in place, so this one is further down: a session that moved up.
            if (m_sessionList->item(row) != item)
                m_sessionList->insertItem(row, m_sessionList->takeItem(m_sessionList->row(item)));
            const auto listed = m_listedSessions.constFind(id);
            if (listed == m_listedSessions.constEnd() || *listed != entry || m_listedDrafts.contains(id) != draft)
                applySessionRow(item, shown, entry.badgeCount > 0, draft);
        }
        if (id == m_currentSessionId)
            current = item;
    }

    m_listedSessions = m_sessions;
    m_listedCurrentId = m_currentSessionId;
    m_listedOrder = order;
    m_listedDrafts = draftMarks;

    if (current && m_sessionList->currentItem() != current) {
        m_sessionList->setCurrentItem(current);
    } else if (!current && m_sessionList->currentItem()) {
        // A removed current row hands the selection to its neighbour; the window has none.
        m_sessionList->setCurrentItem(nullptr);
        m_sessionList->clearSelection();
    }
}

void CsMainWindow::markSessionRead(int sid)
{
    const qint64 newest = newestVisitorMessageId(m_messages.value(sid));
    const qint64 mark = m_readMarks.value(sid);
    // Nothing seen yet keeps a mark that brings the badge back.
    if (sid == 0 || (newest <= mark && mark != kMarkedUnread) || (newest == 0 && mark == 0))
        return;
    if (newest > 0)
        m_readMarks.insert(sid, newest);
    else
        m_readMarks.remove(sid);
    m_store->saveReadState(readStateJson(m_readMarks));
}

void CsMainWindow::markSessionUnread(int sid)
{
    if (m_readMarks.value(sid) == kMarkedUnread)
        return;
    m_readMarks.insert(sid, kMarkedUnread);
    m_store->saveReadState(readStateJson(m_readMarks));
    renderSessionList();
}

// A few histories at a time: Qt opens at most six connections to a site, and a first poll of a
// thousand sessions would otherwise queue every poll and send behind a thousand histories.
void CsMainWindow::fetchQueuedHistories()
{
    constexpr int kHistoriesAtOnce = 3;
    const QString key = CsConfig::instance()->agentKey;
    while (m_historiesInFlight < kHistoriesAtOnce && !m_historyQueue.isEmpty()) {
        const int id = m_historyQueue.takeFirst();
        ++m_historiesInFlight;
        const quint64 binding = m_binding;
        m_client->fetchHistory(key, id, [this, id, binding](bool ok, const QJsonArray &messages, const QString &err) {
            if (binding != m_binding)
                return;
            --m_historiesInFlight;
            onHistoryLoaded(ok, messages, err, id);
            fetchQueuedHistories();
        });
    }
}

void CsMainWindow::loadLocalSessions(bool historiesBehind)
{
    m_readMarks = readStateFromJson(m_store->loadReadState());
    const QJsonArray index = m_store->loadSessions();
    for (const QJsonValue &value : index) {
        const SessionEntry entry = sessionFromIndex(value.toObject());
        m_sessions.insert(entry.id, entry);
    }

    // Histories come back even for sessions the index no longer lists; they stay out of sight
    // until the site lists the session again.
    const QStringList names =
        QDir(m_store->rootPath()).entryList({QStringLiteral("history_*.json")}, QDir::Files, QDir::Unsorted);
    QList<QPair<int, QString>> files;
    for (const QString &name : names) {
        int id = 0;
        if (!sessionIdFromHistoryFileName(name, &id))
            continue;
        files.append({id, m_store->historyFilePath(id)});
        m_historyRequested.insert(id);
    }
    m_nextTempId = nextTemporaryId(m_messages);
    loadDrafts();

    if (!m_sessions.isEmpty() && m_currentSessionId == 0)
        m_currentSessionId = m_sessions.firstKey();
    // The list first, the histories behind it.
    renderSessionList();
    restoreHistories(files, historiesBehind);
}

void CsMainWindow::restoreHistories(const QList<QPair<int, QString>> &files, bool behind)
{
    stopRestoringHistories();
    if (files.isEmpty())
        return;
    // One core is left to the window.
    const int workers = qMin(3, QThread::idealThreadCount() - 1);
    if (!behind) {
        const std::atomic_bool stop(false);
        m_restoredHistories = std::make_shared<QList<RestoredHistory>>(restoreHistoryFiles(files, workers, stop));
        onHistoriesRestored();
        return;
    }
    for (const auto &file : files)
        m_restoringHistories.insert(file.first);

    // Reading and parsing run on threads of their own; the lists are taken into the model here.
    auto restored = std::make_shared<QList<RestoredHistory>>();
    auto stop = std::make_shared<std::atomic_bool>(false);
    QThread *thread =
        QThread::create([files, restored, stop, workers] { *restored = restoreHistoryFiles(files, workers, *stop); });
    m_restoreThread = thread;
    m_restoreStop = stop;
    m_restoredHistories = restored;
    // In the thread object's context: a restore that was stopped and deleted never reports.
    connect(thread, &QThread::finished, thread, [this, thread] {
        m_restoreThread = nullptr;
        thread->deleteLater();
        onHistoriesRestored();
    });
    thread->start();
}

void CsMainWindow::stopRestoringHistories()
{
    if (m_restoreThread) {
        *m_restoreStop = true;
        m_restoreThread->wait();
        delete m_restoreThread;
        m_restoreThread = nullptr;
    }
    // What changed meanwhile in a history that never came in cannot be written without losing the file.
    for (int sid : qAsConst(m_restoringHistories))
        m_changedHistories.removeOne(sid);
    m_restoringHistories.clear();
    m_restoredHistories.reset();
}

void CsMainWindow::finishRestoringHistories()
{
    if (!m_restoreThread)
        return;
    m_restoreThread->wait();
    // Its finished report goes with it.
    delete m_restoreThread;
    m_restoreThread = nullptr;
    onHistoriesRestored();
}

void CsMainWindow::applyRestoredHistories()
{
    const QList<RestoredHistory> restored = m_restoredHistories ? *m_restoredHistories : QList<RestoredHistory>();
    m_restoredHistories.reset();
    m_restoringHistories.clear();
    for (const RestoredHistory &history : restored) {
        QList<ChatMessage> &list = m_messages[history.sessionId];
        if (list.isEmpty()) {
            list = history.messages;
        } else {
            // The agent sent before the file was in: those copies follow the restored messages.
            QList<ChatMessage> merged = history.messages;
            for (const ChatMessage &message : qAsConst(list)) {
                if (indexOfMessageId(merged, message.id) < 0)
                    merged.append(message);
            }
            list = merged;
            markHistoryChanged(history.sessionId);
        }
        if (history.changed)
            markHistoryChanged(history.sessionId);
    }
    // Temporary ids go on below those of the copies that came back.
    m_nextTempId = qMin(m_nextTempId, nextTemporaryId(m_messages));
}

void CsMainWindow::onHistoriesRestored()
{
    applyRestoredHistories();
    // The histories tell who waits and, by activity, the order.
    renderSessionList();
    if (m_currentSessionId != 0 && m_currentSessionId == m_shownSessionId)
        showSessionMessages(m_currentSessionId);
    writeChangedHistories();
    emit historiesRestored();
    if (m_pollWhenRestored) {
        m_pollWhenRestored = false;
        startPolling();
    }
}

void CsMainWindow::onSelectSession(QListWidgetItem *item)
{
    if (!item)
        return;
    // What the agent had on screen until now counts as read too.
    markSessionRead(m_currentSessionId);
    m_currentSessionId = item->data(Qt::UserRole).toInt();
    markSessionRead(m_currentSessionId);
    stopEscalating(m_currentSessionId);
    if (!m_sessions.contains(m_currentSessionId))
        return;
    // The conversation the agent opens comes before those still waiting their turn.
    if (m_historyQueue.removeOne(m_currentSessionId))
        m_historyQueue.prepend(m_currentSessionId);
    if (m_currentSessionId != m_shownSessionId)
        showSession(m_currentSessionId);
    // The row left behind may now mark a draft, and the chosen one loses its badge; the next
    // poll would rebuild the rows for the new selection anyway.
    renderSessionList();
    writeChangedHistories();
}
