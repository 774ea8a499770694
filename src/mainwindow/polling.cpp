// The poll loop, the session list model and its rows, and the restore from the local store.
#include "mainwindow/csmainwindow.h"

#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "client/networkerror.h"
#include "config/csconfig.h"
#include "mainwindow/sessionlist.h"
#include "platform/desktop.h"
#include "store/csstore.h"
#include "theme/palette.h"
#include "workspace/alertcenter.h"
#include "workspace/conversations.h"
#include "workspace/messagemodel.h"
#include "workspace/outbox.h"
#include "workspace/pollloop.h"
#include "workspace/pollrhythm.h"
#include "workspace/presence.h"
#include "workspace/workspace.h"

#include <QDir>
#include <QHash>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QThread>
#include <QTime>
#include <QTimer>

#include <memory>

void CsMainWindow::startPolling()
{
    m_ws->poller()->start();
}

// The poll goes on waiting until its time-out; the agent learns why nothing moves.
void CsMainWindow::onPollSlow()
{
    showStatus(StatusKind::Poll, QStringLiteral("服务器响应缓慢…"), QStringLiteral("站点尚未回应，仍在等待"),
               QLatin1String("#e6a23c"), true);
}

void CsMainWindow::onPollFailed(const QString &err, int failures)
{
    if (failures >= kReconnectingAfterFailures)
        showStatus(StatusKind::Poll, QStringLiteral("正在重新连接…"),
                   plainTextToolTip(reconnectingToolTip(m_ws->poller()->lastGoodPoll(), errorDetail(err))),
                   CsPalette::statusFailed, true);
    else
        showStatusError(StatusKind::Poll, QStringLiteral("连接失败："), err);
    CsPalette::applyStyle(m_statusDot, CsPalette::statusDotStyle(CsPalette::statusFailed, false));
    m_statusDot->setToolTip(plainTextToolTip(QStringLiteral("连接失败：%1\n点击切换工作状态").arg(errorLine(err))));
}

void CsMainWindow::onPolled(const PollReply &reply)
{
    // Whatever the site had before the first cursor is old news: no alerts for it.
    m_alerts->takeCursor(reply.cursor);

    m_presence->takePolledProfile(reply.agentNickname, reply.agentAvatar, reply.agentGreeting);

    const QString nickname = CsConfig::instance()->nickname;
    showStatus(StatusKind::Poll, QStringLiteral("● 已连接"),
               plainTextToolTip(QStringLiteral("%1 · 最后同步 %2")
                                    .arg(nickname.isEmpty() ? reply.agentName : nickname,
                                         m_desktop->now().time().toString(QStringLiteral("HH:mm:ss")))),
               CsPalette::statusConnected);

    if (reply.workStatus != 0)
        applyWorkStatusUi(reply.workStatus);

    // Sessions first, so that messages of a new session find its entry.
    refreshSessionList(reply.sessions);
    mergePolledMessages(reply.messages);
    // The rows once, for the sessions and the messages together: new messages change who waits
    // and, by activity, the order.
    renderSessionList();
    m_ws->conversations()->writeChangedHistories();
}

void CsMainWindow::refreshSessionList(const QList<SiteSession> &sessions)
{
    // A reply listing a great many sessions queues a bounded number; later polls queue the rest.
    constexpr int kMaxQueuedHistories = 200;
    const int room = qMax(0, kMaxQueuedHistories - int(m_ws->historyQueue.size()));
    m_ws->historyQueue.append(m_ws->conversations()->takeSiteSessions(sessions, room));
    fetchQueuedHistories();
    if (m_ws->currentSessionId == 0 || !m_ws->conversations()->sessions.contains(m_ws->currentSessionId)) {
        // The site's first session, not the smallest id.
        m_ws->currentSessionId = sessions.isEmpty() ? 0 : sessions.first().id;
    }
}

void CsMainWindow::renderSessionList()
{
    const CsConfig *config = CsConfig::instance();
    // In UTC once: a local time would look up the time zone again for every waiting visitor.
    const SessionListLayout layout =
        m_ws->conversations()->layOutList(m_ws->currentSessionId, m_desktop->now().toUTC(),
                                          {config->waitWarnMinutes, config->waitUrgentMinutes, config->sessionOrder});
    m_waitingLabel->setText(waitingCountText(layout.waiting));
    m_waitingLabel->setVisible(layout.waiting > 0);
    // One refresh at a time, and none while nobody waits.
    if (layout.refreshMs > 0 && m_waitingRefreshId == 0) {
        m_waitingRefreshId = m_desktop->schedule(layout.refreshMs, this, [this] {
            m_waitingRefreshId = 0;
            renderSessionList();
        });
    }
    // Only the rows that changed are told; the scroll position stays where the agent left it.
    m_sessionModel->setRows(layout.rows);
    selectSessionRow(m_ws->currentSessionId);

    if (m_ws->currentSessionId != 0 && m_ws->currentSessionId != m_ws->shownSessionId &&
        m_ws->conversations()->sessions.contains(m_ws->currentSessionId))
        showSession(m_ws->currentSessionId);
}

void CsMainWindow::selectSessionRow(int sessionId)
{
    const QModelIndex index = m_sessionModel->indexOf(sessionId);
    QItemSelectionModel *selection = m_sessionList->selectionModel();
    if (index.isValid()) {
        if (selection->currentIndex() != index || !selection->isSelected(index))
            selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    } else if (selection->currentIndex().isValid() || selection->hasSelection()) {
        // A removed current row hands the selection to its neighbour; the window has none.
        selection->clear();
    }
}

void CsMainWindow::markSessionUnread(int sid)
{
    if (m_ws->conversations()->markUnread(sid))
        renderSessionList();
}

// A few histories at a time: Qt opens at most six connections to a site, and a first poll of a
// thousand sessions would otherwise queue every poll and send behind a thousand histories.
void CsMainWindow::fetchQueuedHistories()
{
    constexpr int kHistoriesAtOnce = 3;
    const QString key = CsConfig::instance()->agentKey;
    while (m_ws->historiesInFlight < kHistoriesAtOnce && !m_ws->historyQueue.isEmpty()) {
        const int id = m_ws->historyQueue.takeFirst();
        ++m_ws->historiesInFlight;
        const QPointer<Workspace> binding = m_ws;
        m_ws->site()->fetchHistory(key, id,
                                   [this, id, binding](bool ok, const QList<SiteMessage> &messages, const QString &) {
                                       if (!binding)
                                           return;
                                       --m_ws->historiesInFlight;
                                       onHistoryLoaded(ok, messages, id);
                                       fetchQueuedHistories();
                                   });
    }
}

void CsMainWindow::loadLocalSessions(bool historiesBehind)
{
    m_ws->conversations()->readMarks = readStateFromJson(m_ws->store()->loadReadState());
    const QJsonArray index = m_ws->store()->loadSessions();
    for (const QJsonValue &value : index) {
        const SessionEntry entry = sessionFromIndex(value.toObject());
        m_ws->conversations()->sessions.insert(entry.id, entry);
    }

    // Histories come back even for sessions the index no longer lists; they stay out of sight
    // until the site lists the session again.
    const QStringList names =
        QDir(m_ws->store()->rootPath()).entryList({QStringLiteral("history_*.json")}, QDir::Files, QDir::Unsorted);
    QList<QPair<int, QString>> files;
    for (const QString &name : names) {
        int id = 0;
        if (!sessionIdFromHistoryFileName(name, &id))
            continue;
        files.append({id, m_ws->store()->historyFilePath(id)});
        m_ws->conversations()->historyRequested.insert(id);
    }
    m_ws->outbox()->nextTempId = nextTemporaryId(m_ws->conversations()->messages);
    loadDrafts();

    if (!m_ws->conversations()->sessions.isEmpty() && m_ws->currentSessionId == 0)
        m_ws->currentSessionId = m_ws->conversations()->sessions.firstKey();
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
        m_ws->restoredHistories = std::make_shared<QList<RestoredHistory>>(restoreHistoryFiles(files, workers, stop));
        onHistoriesRestored();
        return;
    }
    for (const auto &file : files)
        m_ws->conversations()->restoring.insert(file.first);
    // Replies merge into the histories, so polls wait until the files are in.
    m_ws->poller()->setHeld(true);

    // Reading and parsing run on threads of their own; the lists are taken into the model here.
    auto restored = std::make_shared<QList<RestoredHistory>>();
    auto stop = std::make_shared<std::atomic_bool>(false);
    QThread *thread =
        QThread::create([files, restored, stop, workers] { *restored = restoreHistoryFiles(files, workers, *stop); });
    m_ws->restoreThread = thread;
    m_ws->restoreStop = stop;
    m_ws->restoredHistories = restored;
    // In the thread object's context: a restore that was stopped and deleted never reports.
    connect(thread, &QThread::finished, thread, [this, thread] {
        m_ws->restoreThread = nullptr;
        thread->deleteLater();
        onHistoriesRestored();
    });
    thread->start();
}

void CsMainWindow::stopRestoringHistories()
{
    if (m_ws->restoreThread) {
        *m_ws->restoreStop = true;
        m_ws->restoreThread->wait();
        delete m_ws->restoreThread;
        m_ws->restoreThread = nullptr;
    }
    // What changed meanwhile in a history that never came in cannot be written without losing the file.
    m_ws->conversations()->dropRestoring();
    m_ws->restoredHistories.reset();
}

void CsMainWindow::finishRestoringHistories()
{
    if (!m_ws->restoreThread)
        return;
    m_ws->restoreThread->wait();
    // Its finished report goes with it.
    delete m_ws->restoreThread;
    m_ws->restoreThread = nullptr;
    onHistoriesRestored();
}

void CsMainWindow::applyRestoredHistories()
{
    const QList<RestoredHistory> restored =
        m_ws->restoredHistories ? *m_ws->restoredHistories : QList<RestoredHistory>();
    m_ws->restoredHistories.reset();
    m_ws->conversations()->restoring.clear();
    for (const RestoredHistory &history : restored) {
        QList<ChatMessage> &list = m_ws->conversations()->messages[history.sessionId];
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
            m_ws->conversations()->markHistoryChanged(history.sessionId);
        }
        if (history.changed)
            m_ws->conversations()->markHistoryChanged(history.sessionId);
    }
    // Temporary ids go on below those of the copies that came back.
    m_ws->outbox()->nextTempId = qMin(m_ws->outbox()->nextTempId, nextTemporaryId(m_ws->conversations()->messages));
}

void CsMainWindow::onHistoriesRestored()
{
    applyRestoredHistories();
    // The histories tell who waits and, by activity, the order.
    renderSessionList();
    if (m_ws->currentSessionId != 0 && m_ws->currentSessionId == m_ws->shownSessionId)
        showSessionMessages(m_ws->currentSessionId);
    m_ws->conversations()->writeChangedHistories();
    emit historiesRestored();
    m_ws->poller()->setHeld(false);
}

void CsMainWindow::onSelectSession(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    // What the agent had on screen until now counts as read too.
    m_ws->conversations()->markRead(m_ws->currentSessionId);
    m_ws->currentSessionId = index.data(SessionRole::Id).toInt();
    m_ws->conversations()->markRead(m_ws->currentSessionId);
    m_alerts->stopEscalating(m_ws->currentSessionId);
    if (!m_ws->conversations()->sessions.contains(m_ws->currentSessionId))
        return;
    // The conversation the agent opens comes before those still waiting their turn.
    if (m_ws->historyQueue.removeOne(m_ws->currentSessionId))
        m_ws->historyQueue.prepend(m_ws->currentSessionId);
    if (m_ws->currentSessionId != m_ws->shownSessionId)
        showSession(m_ws->currentSessionId);
    // The row left behind may now mark a draft, and the chosen one loses its badge; the next
    // poll would rebuild the rows for the new selection anyway.
    renderSessionList();
    m_ws->conversations()->writeChangedHistories();
}
