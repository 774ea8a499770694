// The poll loop, the session list model and its rows, and the restore from the local store.
#include "mainwindow/csmainwindow.h"

#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "config/csconfig.h"
#include "mainwindow/messagemodel.h"
#include "mainwindow/palette.h"
#include "mainwindow/sessionlist.h"
#include "platform/desktop.h"
#include "store/csstore.h"

#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTime>
#include <QTimer>

void CsMainWindow::startPolling()
{
    if (m_pollInFlight)
        return;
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
    m_client->poll(config->agentKey, m_pollCursor,
                   [this](bool ok, const QJsonObject &root, const QString &err) { onPollDone(ok, root, err); });
}

void CsMainWindow::scheduleNextPoll(int delayMs)
{
    // A re-binding may have sent a poll in the meantime; never two at once.
    auto poll = [this] {
        if (!m_pollInFlight)
            startPolling();
    };
    m_desktop->schedule(delayMs, this, poll);
}

// The poll goes on waiting until its time-out; the agent learns why nothing moves.
void CsMainWindow::onPollSlow()
{
    if (!m_pollInFlight)
        return;
    m_statusLabel->setText(QStringLiteral("服务器响应缓慢…"));
    m_statusLabel->setToolTip(QStringLiteral("站点尚未回应，仍在等待"));
    m_statusLabel->setStyleSheet(CsPalette::statusLineStyle(QLatin1String("#e6a23c")));
}

void CsMainWindow::onPollDone(bool ok, const QJsonObject &root, const QString &err)
{
    if (m_pollSlowTimer)
        m_pollSlowTimer->stop();
    if (!ok) {
        m_statusLabel->setText(QStringLiteral("连接失败"));
        m_statusLabel->setToolTip(plainTextToolTip(err));
        m_statusLabel->setStyleSheet(CsPalette::statusLineStyle(CsPalette::statusFailed));
        m_statusDot->setStyleSheet(CsPalette::statusDotStyle(CsPalette::statusFailed, false));
        m_statusDot->setToolTip(plainTextToolTip(QStringLiteral("连接失败：%1\n点击切换工作状态").arg(err)));
        m_pollInFlight = false;
        scheduleNextPoll(3000);
        return;
    }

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
    m_statusLabel->setText(QStringLiteral("● 已连接"));
    m_statusLabel->setToolTip(plainTextToolTip(QStringLiteral("%1 · 最后同步 %2")
                                                   .arg(nickname.isEmpty() ? agentName : nickname,
                                                        QTime::currentTime().toString(QStringLiteral("HH:mm:ss")))));
    m_statusLabel->setStyleSheet(CsPalette::statusLineStyle(CsPalette::statusConnected));

    const int workStatus = data.value(QLatin1String("work_status")).toInt();
    if (workStatus >= 1 && workStatus <= 3)
        applyWorkStatusUi(workStatus);

    // Sessions first, so that messages of a new session find its entry.
    refreshSessionList(data.value(QLatin1String("sessions")).toArray());
    mergePolledMessages(data.value(QLatin1String("messages")).toArray());
    // New messages change who waits and, by activity, the order.
    renderSessionList();

    m_pollInFlight = false;
    scheduleNextPoll(2000);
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
        m_client->fetchHistory(key, id, [this, id](bool ok, const QJsonArray &messages, const QString &err) {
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
    const QList<int> order = updateWaitingAndOrder();
    QString signature = sessionListSignature(m_sessions, m_currentSessionId) + QStringLiteral("#order=");
    for (int id : order) {
        const SessionEntry &entry = *m_sessions.constFind(id);
        signature +=
            QString::number(id) + QLatin1Char(':') + entry.waitingText + entry.waitingColour + QLatin1Char(',');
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
            const SessionEntry &entry = *m_sessions.constFind(id);
            QListWidgetItem *item = items.at(row++);
            m_sessionList->setItemWidget(
                item, createSessionRow(entry, sessionRowShowsBadge(entry, m_currentSessionId), viewport));
            if (entry.id == m_currentSessionId)
                m_sessionList->setCurrentItem(item);
        }
        if (refill) {
            m_sessionList->doItemsLayout();
            scrollBar->setValue(scrolled);
        }
    }

    if (m_currentSessionId != 0 && m_currentSessionId != m_shownSessionId) {
        const auto it = m_sessions.constFind(m_currentSessionId);
        if (it != m_sessions.constEnd()) {
            m_shownSessionId = m_currentSessionId;
            m_chat->setSession(*it);
            showSessionMessages(m_currentSessionId);
        }
    }
}

void CsMainWindow::loadLocalSessions()
{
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
        dedupeMessages(id);
        m_historyRequested.insert(id);
    }

    if (!m_sessions.isEmpty() && m_currentSessionId == 0)
        m_currentSessionId = m_sessions.firstKey();
    renderSessionList();
}

void CsMainWindow::onSelectSession(QListWidgetItem *item)
{
    if (!item)
        return;
    m_currentSessionId = item->data(Qt::UserRole).toInt();
    const auto it = m_sessions.constFind(m_currentSessionId);
    if (it == m_sessions.constEnd())
        return;
    m_shownSessionId = m_currentSessionId;
    m_chat->setSession(*it);
    showSessionMessages(m_currentSessionId);
}
