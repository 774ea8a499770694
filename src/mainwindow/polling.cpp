// The poll loop, the session list model and its rows, and the restore from the local store.
#include "mainwindow/csmainwindow.h"

#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "client/networkerror.h"
#include "config/csconfig.h"
#include "mainwindow/messagemodel.h"
#include "mainwindow/palette.h"
#include "mainwindow/pollrhythm.h"
#include "mainwindow/sessionlist.h"
#include "platform/desktop.h"
#include "store/csstore.h"

#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTime>

void CsMainWindow::startPolling()
{
    if (m_pollInFlight)
        return;
    m_pollInFlight = true;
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

void CsMainWindow::onPollDone(bool ok, const QJsonObject &root, const QString &err)
{
    if (!ok) {
        ++m_pollFailures;
        if (m_pollFailures >= kReconnectingAfterFailures)
            showStatus(StatusKind::Poll, QStringLiteral("正在重新连接…"),
                       plainTextToolTip(reconnectingToolTip(m_lastGoodPoll, errorDetail(err))), CsPalette::statusFailed,
                       true);
        else
            showStatusError(StatusKind::Poll, QStringLiteral("连接失败："), err);
        m_statusDot->setStyleSheet(CsPalette::statusDotStyle(CsPalette::statusFailed, false));
        m_statusDot->setToolTip(plainTextToolTip(QStringLiteral("连接失败：%1\n点击切换工作状态").arg(errorLine(err))));
        m_pollInFlight = false;
        scheduleNextPoll(pollDelayMs(m_pollFailures));
        return;
    }
    m_pollFailures = 0;
    m_lastGoodPoll = m_desktop->now();

    const QJsonObject data = root.value(QLatin1String("data")).toObject();
    m_pollCursor = data.value(QLatin1String("cursor")).toInt();
    if (m_firstPoll) {
        // Whatever the site had before the first cursor is old news: no alerts for it.
        m_firstPoll = false;
        m_alertWatermark = m_pollCursor;
    }

    const QString agentName = data.value(QLatin1String("agent_name")).toString();
    applyPolledProfile(data.value(QLatin1String("agent_nickname")).toString(),
                       data.value(QLatin1String("agent_avatar")).toString());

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

    m_pollInFlight = false;
    scheduleNextPoll(pollDelayMs(0));
}

void CsMainWindow::refreshSessionList(const QJsonArray &sessions)
{
    m_sessions.clear();
    const QString key = CsConfig::instance()->agentKey;
    for (const QJsonValue &value : sessions) {
        const SessionEntry entry = sessionFromSite(value.toObject());
        const int id = entry.id;
        m_sessions.insert(id, entry);
        if (m_historyRequested.contains(id) || !m_messages.value(id).isEmpty())
            continue;
        // Once per session until re-binding, even when the request fails.
        m_historyRequested.insert(id);
        const quint64 binding = m_binding;
        m_client->fetchHistory(key, id, [this, id, binding](bool ok, const QJsonArray &messages, const QString &err) {
            if (binding == m_binding)
                onHistoryLoaded(ok, messages, err, id);
        });
    }

    if (m_currentSessionId == 0 || !m_sessions.contains(m_currentSessionId)) {
        // The site's first session, not the smallest id.
        m_currentSessionId = sessions.isEmpty() ? 0 : sessions.first().toObject().value(QLatin1String("id")).toInt();
    }

    saveSessionIndex();
    renderSessionList();
}

void CsMainWindow::saveSessionIndex()
{
    m_store->saveSessions(sessionIndexArray(m_sessions));
}

QList<int> CsMainWindow::updateWaitingAndOrder()
{
    const CsConfig *config = CsConfig::instance();
    const QDateTime now = m_desktop->now();
    QMap<int, qint64> latest;
    int waitingCount = 0;
    int refreshMs = 0;
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        const QList<ChatMessage> messages = m_messages.value(it.key());
        // Sorted by id, with copies on their way at one end or the other.
        if (!messages.isEmpty())
            latest.insert(it.key(), qMax(messages.first().createdAt, messages.last().createdAt));
        const SessionWaiting waiting =
            sessionWaiting(visitorWaitingSince(messages), now, config->waitWarnMinutes, config->waitUrgentMinutes);
        it->badgeCount =
            sessionBadgeCount(*it, m_currentSessionId, newestVisitorMessageId(messages), m_readMarks.value(it.key()));
        it->waitingText = waiting.text;
        it->waitingColour = waiting.colour;
        if (waiting.text.isEmpty())
            continue;
        ++waitingCount;
        refreshMs = refreshMs == 0 ? waiting.refreshMs : qMin(refreshMs, waiting.refreshMs);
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
    QString signature = sessionListSignature(m_sessions, m_currentSessionId, draftMarks) + QStringLiteral("#order=");
    for (int id : order) {
        const SessionEntry &entry = *m_sessions.constFind(id);
        signature += QString::number(id) + QLatin1Char(':') + entry.waitingText + entry.waitingColour +
                     QLatin1Char(':') + QString::number(entry.badgeCount) + QLatin1Char(',');
    }
    if (signature != m_listSignature) {
        m_listSignature = signature;
        // Rebuilding would throw the agent back to the top of a long list at every change.
        QScrollBar *scrollBar = m_sessionList->verticalScrollBar();
        const bool refill = m_sessionList->count() > 0;
        const int scrolled = scrollBar->value();
        m_sessionList->clear();
        // Items first, widgets after: every inserted row moves all row widgets already there.
        QList<QListWidgetItem *> items;
        items.reserve(order.size());
        for (int id : order) {
            auto *item = new QListWidgetItem(m_sessionList);
            item->setData(Qt::UserRole, id);
            item->setSizeHint(QSize(280, 64));
            items.append(item);
        }
        QWidget *viewport = m_sessionList->viewport();
        int row = 0;
        for (int id : order) {
            SessionEntry entry = *m_sessions.constFind(id);
            QListWidgetItem *item = items.at(row++);
            entry.unread = entry.badgeCount;
            m_sessionList->setItemWidget(
                item, createSessionRow(entry, entry.badgeCount > 0, draftMarks.contains(entry.id), viewport));
            if (entry.id == m_currentSessionId)
                m_sessionList->setCurrentItem(item);
        }
        if (refill) {
            m_sessionList->doItemsLayout();
            scrollBar->setValue(scrolled);
        }
    }

    if (m_currentSessionId != 0 && m_currentSessionId != m_shownSessionId && m_sessions.contains(m_currentSessionId))
        showSession(m_currentSessionId);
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

void CsMainWindow::loadLocalSessions()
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
    for (const QString &name : names) {
        int id = 0;
        if (!sessionIdFromHistoryFileName(name, &id))
            continue;
        QList<ChatMessage> messages;
        const QJsonArray history = m_store->loadHistory(id);
        messages.reserve(history.size());
        for (const QJsonValue &value : history) {
            ChatMessage message = ChatMessage::fromJson(value.toObject());
            if (!message.fileKey.isEmpty() && m_store->hasCachedFile(message.fileKey))
                message.filePath = m_store->cachedFilePath(message.fileKey);
            messages.append(message);
        }
        sortMessagesById(messages);
        m_messages.insert(id, messages);
        // A copy the site has confirmed on its own goes first; what is left never got its answer.
        dedupeMessages(id);
        if (markInterruptedSends(m_messages[id]) > 0)
            saveSessionHistory(id);
        m_historyRequested.insert(id);
    }
    m_nextTempId = nextTemporaryId(m_messages);
    loadDrafts();

    if (!m_sessions.isEmpty() && m_currentSessionId == 0)
        m_currentSessionId = m_sessions.firstKey();
    renderSessionList();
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
    if (m_currentSessionId != m_shownSessionId)
        showSession(m_currentSessionId);
    // The row left behind may now mark a draft, and the chosen one loses its badge; the next
    // poll would rebuild the rows for the new selection anyway.
    renderSessionList();
}
