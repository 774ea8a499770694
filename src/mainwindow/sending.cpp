// Sending texts, pictures and files, deleting messages and sessions, and the typing notice.
#include "mainwindow/csmainwindow.h"

#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "config/csconfig.h"
#include "mainwindow/sessionlist.h"
#include "platform/desktop.h"
#include "store/csstore.h"
#include "theme/palette.h"
#include "workspace/alertcenter.h"
#include "workspace/conversations.h"
#include "workspace/messagemodel.h"
#include "workspace/workspace.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QTimer>

namespace {
constexpr int kTypingIdleMs = 2500;
} // namespace

qlonglong CsMainWindow::addLocalMessage(int sid, const QString &type, const QString &content, const QString &fileName,
                                        const QString &filePath)
{
    finishRestoringHistories();
    // A reply ends the repeated alert for the session.
    m_alerts->stopEscalating(sid);
    const qlonglong id = m_ws->nextTempId--;
    ChatMessage message;
    message.id = id;
    message.sessionId = sid;
    message.senderName = QStringLiteral("我");
    message.fromAgent = true;
    message.type = type;
    message.content = content;
    message.fileName = fileName;
    message.filePath = filePath;
    message.createdAt = QDateTime::currentSecsSinceEpoch();
    m_ws->conversations()->messages[sid].append(message);
    if (sid == m_ws->currentSessionId)
        m_chat->addMessage(message, true);
    m_ws->conversations()->markHistoryChanged(sid);
    renderSessionList();
    return id;
}

void CsMainWindow::onSendText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (m_ws->currentSessionId == 0 || trimmed.isEmpty())
        return;
    const int sid = m_ws->currentSessionId;
    // Sent means no draft any more, also should the send fail: the copy keeps the text.
    if (m_ws->drafts.remove(sid) > 0)
        scheduleDraftSave();
    const qlonglong tmp = addLocalMessage(sid, QStringLiteral("text"), trimmed, QString(), QString());
    m_ws->conversations()->writeChangedHistories();
    sendLocalCopy(sid, tmp);
}

void CsMainWindow::sendLocalCopy(int sid, qlonglong id)
{
    const QList<ChatMessage> &list = m_ws->conversations()->messages[sid];
    const int index = lastIndexOfMessageId(list, id);
    if (index < 0)
        return;
    const ChatMessage message = list.at(index);
    const QString key = CsConfig::instance()->agentKey;
    const QPointer<Workspace> binding = m_ws;
    QPointer<CsMainWindow> self(this);
    // An answer for an earlier binding would land in the wrong lists.
    if (message.type == QLatin1String("text")) {
        m_ws->site()->sendText(key, sid, message.content,
                               [self, binding, sid, id](bool ok, qint64 msgId, const QString &err) {
                                   if (self && binding)
                                       self->onSendTextResult(ok, msgId, err, sid, id);
                               });
        return;
    }
    const QString refusal = uploadRefusal(QFileInfo(message.filePath).size(), CsConfig::instance()->maxUpload);
    if (!refusal.isEmpty()) {
        markSendFailed(sid, id, refusal, QString());
        return;
    }
    UploadWatch watch;
    watch.knownLimit = CsConfig::instance()->maxUpload;
    watch.progress = [self, binding, id](qint64 sent, qint64 total) {
        if (self && binding)
            self->onUploadProgress(id, sent, total);
    };
    watch.uploaded = [self, binding, id] {
        if (self && binding)
            self->onUploaded(id);
    };
    watch.limitTold = [self, binding](qint64 limit) {
        if (self && binding)
            self->keepUploadLimit(limit);
    };
    const int upload = m_ws->site()->sendFile(
        key, sid, message.filePath,
        [self, binding, sid, id](bool ok, qint64 msgId, const QString &err, const QString &fileUrl) {
            if (self && binding)
                self->onSendFileResult(ok, msgId, err, sid, id, fileUrl);
        },
        watch);
    // 0: the file could not be read, and the copy has failed already.
    if (upload != 0) {
        m_ws->uploads.insert(id, upload);
        m_chat->setTransferProgress(id, 0, true);
    }
}

void CsMainWindow::onUploadProgress(qlonglong id, qint64 sent, qint64 total)
{
    // Qt reports no total for a body whose size it does not know yet; the bar waits for one.
    if (!m_ws->uploads.contains(id) || total <= 0)
        return;
    m_chat->setTransferProgress(id, int(qBound<qint64>(0, sent, total) * 100 / total), true);
}

void CsMainWindow::onUploaded(qlonglong id)
{
    // What is left, the message, is too short to be worth a bar and too late to call back.
    m_ws->uploads.remove(id);
    m_chat->endTransfer(id);
}

void CsMainWindow::onCancelTransfer(qlonglong msgId)
{
    const int upload = m_ws->uploads.value(msgId);
    if (upload == 0)
        return;
    m_ws->cancelledUploads.insert(msgId);
    m_ws->site()->cancelUpload(upload);
}

void CsMainWindow::keepUploadLimit(qint64 limit)
{
    CsConfig *config = CsConfig::instance();
    if (limit <= 0 || config->maxUpload == limit)
        return;
    config->maxUpload = limit;
    config->save();
}

void CsMainWindow::onSendTextResult(bool ok, qlonglong msgId, const QString &err, int sid, qlonglong tmpId)
{
    if (ok)
        confirmMessageId(sid, tmpId, msgId);
    else
        markSendFailed(sid, tmpId, err, QStringLiteral("发送失败："));
    m_ws->conversations()->writeChangedHistories();
}

void CsMainWindow::sendFileMessage(int sid, const QString &type, const QString &path)
{
    // Over the site's known limit nothing is sent, and no copy is kept to send again.
    const QString refusal = uploadRefusal(QFileInfo(path).size(), CsConfig::instance()->maxUpload);
    if (!refusal.isEmpty()) {
        showStatusError(StatusKind::Send, QString(), refusal);
        return;
    }
    const QString name = QFileInfo(path).fileName();
    const qlonglong tmp = addLocalMessage(sid, type, name, name, path);
    m_ws->conversations()->writeChangedHistories();
    sendLocalCopy(sid, tmp);
}

void CsMainWindow::onPickImage()
{
    if (m_ws->currentSessionId == 0)
        return;
    const int sid = m_ws->currentSessionId;
    const QString path =
        askOpenFile(QStringLiteral("选择图片"), QStringLiteral("图片 (*.png *.jpg *.jpeg *.gif *.webp)"));
    if (path.isEmpty())
        return;
    sendFileMessage(sid, QStringLiteral("image"), path);
}

void CsMainWindow::onPasteImage(const QString &path)
{
    if (m_ws->currentSessionId == 0 || path.isEmpty() || !QFileInfo::exists(path))
        return;
    sendFileMessage(m_ws->currentSessionId, QStringLiteral("image"), path);
}

void CsMainWindow::onPickFile()
{
    if (m_ws->currentSessionId == 0)
        return;
    const int sid = m_ws->currentSessionId;
    const QString path = askOpenFile(QStringLiteral("选择文件"), QString());
    if (path.isEmpty())
        return;
    sendFileMessage(sid, QStringLiteral("file"), path);
}

void CsMainWindow::onSendFileResult(bool ok, qlonglong msgId, const QString &err, int sid, qlonglong tmpId,
                                    const QString &fileUrl)
{
    m_ws->uploads.remove(tmpId);
    m_chat->endTransfer(tmpId);
    const bool cancelled = m_ws->cancelledUploads.remove(tmpId);
    if (!ok) {
        // The picked file stays named in the copy, for the next try. The agent knows of a cancel.
        markSendFailed(sid, tmpId, cancelled ? QString() : err, QStringLiteral("文件发送失败："));
        m_ws->conversations()->writeChangedHistories();
        return;
    }
    confirmMessageId(sid, tmpId, msgId);
    if (!fileUrl.isEmpty()) {
        QList<ChatMessage> &list = m_ws->conversations()->messages[sid];
        const QString key = QString::number(msgId);
        const int index = lastIndexOfMessageId(list, msgId);
        if (index >= 0) {
            list[index].remoteUrl = fileUrl;
            list[index].fileKey = key;
        }
        m_ws->conversations()->markHistoryChanged(sid);
        downloadRemoteFile(sid, msgId, fileUrl, key);
    }
    m_ws->conversations()->writeChangedHistories();
}

void CsMainWindow::confirmMessageId(int sid, qlonglong tmpId, qlonglong msgId)
{
    QList<ChatMessage> &list = m_ws->conversations()->messages[sid];
    const LocalConfirm outcome = confirmLocalCopy(list, tmpId, msgId);
    if (outcome == LocalConfirm::NotFound)
        return;
    endStatusError(StatusKind::Send);
    m_ws->conversations()->markHistoryChanged(sid);
    if (sid != m_ws->currentSessionId)
        return;
    if (outcome == LocalConfirm::Confirmed)
        m_chat->updateMessage(tmpId, list.at(indexOfMessageId(list, msgId)));
    else
        m_chat->removeMessage(tmpId);
}

void CsMainWindow::markSendFailed(int sid, qlonglong id, const QString &err, const QString &prefix)
{
    // A poll may have confirmed the copy meanwhile (a send that timed out had arrived); then
    // nothing failed.
    QList<ChatMessage> &list = m_ws->conversations()->messages[sid];
    if (!setSendFailed(list, id, true))
        return;
    if (!err.isEmpty())
        showStatusError(StatusKind::Send, prefix, err);
    m_ws->conversations()->markHistoryChanged(sid);
    if (sid == m_ws->currentSessionId)
        m_chat->updateMessage(id, list.at(lastIndexOfMessageId(list, id)));
}

int CsMainWindow::sessionOfMessage(qlonglong msgId) const
{
    if (m_ws->currentSessionId > 0 &&
        indexOfMessageId(m_ws->conversations()->messages.value(m_ws->currentSessionId), msgId) >= 0)
        return m_ws->currentSessionId;
    for (auto it = m_ws->conversations()->messages.cbegin(); it != m_ws->conversations()->messages.cend(); ++it) {
        if (indexOfMessageId(it.value(), msgId) >= 0)
            return it.key();
    }
    return 0;
}

void CsMainWindow::onResendMessage(qlonglong msgId)
{
    const int sid = sessionOfMessage(msgId);
    if (sid == 0)
        return;
    // The same copy goes again: its bubble is drawn as on its way, not added a second time.
    QList<ChatMessage> &list = m_ws->conversations()->messages[sid];
    const int index = lastIndexOfMessageId(list, msgId);
    if (index < 0 || !list.at(index).sendFailed || !setSendFailed(list, msgId, false))
        return;
    m_ws->conversations()->saveHistory(sid);
    if (sid == m_ws->currentSessionId)
        m_chat->updateMessage(msgId, list.at(index));
    sendLocalCopy(sid, msgId);
}

void CsMainWindow::onDeleteMessage(qlonglong msgId)
{
    const int sid = sessionOfMessage(msgId);
    if (sid == 0 || msgId == 0)
        return;
    QList<ChatMessage> &list = m_ws->conversations()->messages[sid];
    const int index = indexOfMessageId(list, msgId);
    // Only a failed copy may go before the site has it, and the site never had it.
    const bool localOnly = msgId < 0;
    if (localOnly && !list.at(index).sendFailed)
        return;
    list.removeAt(index);
    m_ws->conversations()->saveHistory(sid);
    if (sid == m_ws->currentSessionId) {
        m_chat->removeMessage(msgId);
        renderSessionList();
    }
    if (localOnly)
        return;
    QPointer<CsMainWindow> self(this);
    const QPointer<Workspace> binding = m_ws;
    m_ws->site()->deleteMessage(
        CsConfig::instance()->agentKey, sid, msgId, [self, binding](bool ok, const QString &err) {
            if (!self || !binding)
                return;
            if (ok)
                self->endStatusError(StatusKind::Delete);
            else
                self->showStatusError(StatusKind::Delete, QStringLiteral("删除记录失败："), err);
        });
}

void CsMainWindow::onSessionContextMenu(const QPoint &pos)
{
    QListWidgetItem *item = m_sessionList->itemAt(pos);
    if (!item)
        return;
    const int sid = item->data(Qt::UserRole).toInt();
    // Taken now: the row may be drawn again while the menu or the question is open.
    const QString name = item->data(SessionRole::Name).toString();
    m_sessionList->setCurrentItem(item);

    // The press that opened the menu may have switched the panel to this row. Its old bubbles
    // are deleted only once control is back in the loop that dispatched the press, which the
    // menu's own loop is not: finish the refill first, or both conversations show meanwhile.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QMenu menu(this);
    menu.setStyleSheet(CsPalette::popupMenuStyle());
    QAction *remove = menu.addAction(QStringLiteral("删除该会话"));
    QAction *unread = menu.addAction(QStringLiteral("标为未读"));
    QAction *chosen = runMenu(&menu, m_sessionList->viewport()->mapToGlobal(pos));
    if (chosen == unread)
        markSessionUnread(sid);
    if (chosen != remove)
        return;

    // The visitor sees the end at once, and it cannot be taken back.
    Desktop::Question question;
    question.title = QStringLiteral("结束会话");
    question.text = QStringLiteral("结束与 %1 的会话？访客将看到会话已结束。").arg(name);
    question.buttons = QStringList{QStringLiteral("取消"), QStringLiteral("结束会话")};
    question.defaultButton = 0;
    question.cancelButton = 0;
    const QPointer<Workspace> binding = m_ws;
    // A poll may end the session, or a re-bind replace the list, while the question is open.
    if (m_desktop->ask(this, question) != 1 || !binding || !m_ws->conversations()->sessions.contains(sid))
        return;

    m_ws->conversations()->sessions.remove(sid);
    // The conversation is over, and what was typed for it goes with it. Its history stays, and
    // with it its hits: the search opens it for reading like one the site ended.
    if (m_ws->drafts.remove(sid) > 0)
        scheduleDraftSave();
    if (sid == m_ws->shownSessionId) {
        m_ws->shownSessionId = 0;
        m_chat->clearMessages();
        m_chat->setSession(SessionEntry());
        m_chat->setInput(QString(), 0);
    }
    if (sid == m_ws->currentSessionId)
        m_ws->currentSessionId = 0;
    renderSessionList();
    m_ws->conversations()->writeChangedHistories();
    QPointer<CsMainWindow> self(this);
    m_ws->site()->closeSession(CsConfig::instance()->agentKey, sid, [self, binding](bool ok, const QString &err) {
        if (!self || !binding)
            return;
        if (ok)
            self->endStatusError(StatusKind::Session);
        else
            self->showStatusError(StatusKind::Session, QStringLiteral("删除会话失败："), err);
    });
}

void CsMainWindow::onClientTyping(const QString &text)
{
    if (m_ws->currentSessionId == 0)
        return;
    m_ws->site()->sendTyping(CsConfig::instance()->agentKey, m_ws->currentSessionId, !text.trimmed().isEmpty());
    m_typingIdleTimer->start(kTypingIdleMs);
}

void CsMainWindow::onTypingIdle()
{
    if (m_ws->currentSessionId != 0)
        m_ws->site()->sendTyping(CsConfig::instance()->agentKey, m_ws->currentSessionId, false);
}
