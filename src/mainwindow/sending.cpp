// The chat panel wired to the outbox (sending, resending, transfers, deleting messages and
// ending sessions) and the session menu.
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
#include "workspace/histories.h"
#include "workspace/outbox.h"
#include "workspace/workspace.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QTimer>

namespace {
StatusKind statusKindOf(Outbox::Request request)
{
    switch (request) {
    case Outbox::Request::Send:
        return StatusKind::Send;
    case Outbox::Request::Delete:
        return StatusKind::Delete;
    case Outbox::Request::EndSession:
        break;
    }
    return StatusKind::Session;
}
} // namespace

void CsMainWindow::connectOutbox(Workspace *ws)
{
    Outbox *outbox = ws->outbox();
    // Only the first site's limit is kept in the settings; another's is learnt from its refusals.
    if (ws == m_first)
        outbox->setUploadLimit(CsConfig::instance()->maxUpload);
    connect(outbox, &Outbox::addingCopy, this, [this, ws](int sid) {
        // A new local copy needs the ids that come back with the files.
        ws->histories()->finishRestoring();
        // A reply ends the repeated alert for the session.
        alertsOf(ws)->stopEscalating(sid);
    });
    connect(outbox, &Outbox::copyAdded, this, [this, ws](int sid, const ChatMessage &message) {
        if (ws == m_ws && sid == m_ws->conversations()->currentSessionId())
            m_chat->addMessage(message, true);
        renderSessionList();
    });
    connect(outbox, &Outbox::messageChanged, this, [this, ws](int sid, qint64 id, const ChatMessage &message) {
        if (ws == m_ws && sid == m_ws->conversations()->currentSessionId())
            m_chat->updateMessage(id, message);
    });
    connect(outbox, &Outbox::messageRemoved, this, [this, ws](int sid, qint64 id) {
        if (ws == m_ws && sid == m_ws->conversations()->currentSessionId())
            m_chat->removeMessage(id);
    });
    connect(outbox, &Outbox::uploadBytes, this, [this, ws](qint64 id, qint64 sent, qint64 total) {
        if (ws == m_ws)
            m_chat->setTransferProgress(id, sent, total, true);
    });
    connect(outbox, &Outbox::uploadEnded, m_chat, [this, ws](qint64 id) {
        if (ws == m_ws)
            m_chat->endTransfer(id);
    });
    // Kept with the binding's settings for the next file, also after a restart.
    connect(outbox, &Outbox::uploadLimitTold, this, [this, ws](qint64 limit) {
        CsConfig *config = CsConfig::instance();
        if (ws != m_first || config->maxUpload == limit)
            return;
        config->maxUpload = limit;
        config->save();
    });
    connect(outbox, &Outbox::failed, this, [this](Outbox::Request request, const QString &prefix, const QString &err) {
        showStatusError(statusKindOf(request), prefix, err);
    });
    connect(outbox, &Outbox::succeeded, this,
            [this](Outbox::Request request) { endStatusError(statusKindOf(request)); });
    connect(outbox, &Outbox::queueChanged, this, [this, ws](int count) {
        if (ws == m_ws)
            showQueuedCount(count);
    });
    if (ws == m_ws)
        showQueuedCount(outbox->queuedCount());
}

void CsMainWindow::showQueuedCount(int count)
{
    m_queuedLabel->setText(QStringLiteral("%1 条消息待发送").arg(count));
    m_queuedLabel->setVisible(count > 0);
}

void CsMainWindow::onSendText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (m_ws->conversations()->currentSessionId() == 0 || trimmed.isEmpty())
        return;
    const int sid = m_ws->conversations()->currentSessionId();
    // Sent means no draft any more, also should the send fail: the copy keeps the text.
    if (m_ws->conversations()->drafts.remove(sid) > 0)
        scheduleDraftSave();
    m_ws->outbox()->sendText(sid, trimmed);
}

void CsMainWindow::onPickImage()
{
    if (m_ws->conversations()->currentSessionId() == 0)
        return;
    const int sid = m_ws->conversations()->currentSessionId();
    const QString path =
        askOpenFile(QStringLiteral("选择图片"), QStringLiteral("图片 (*.png *.jpg *.jpeg *.gif *.webp)"));
    if (path.isEmpty())
        return;
    sendPickedFile(sid, QStringLiteral("image"), path);
}

void CsMainWindow::onPasteImage(const QString &path)
{
    if (m_ws->conversations()->currentSessionId() == 0 || path.isEmpty() || !QFileInfo::exists(path))
        return;
    sendPickedFile(m_ws->conversations()->currentSessionId(), QStringLiteral("image"), path);
}

void CsMainWindow::onPickFile()
{
    if (m_ws->conversations()->currentSessionId() == 0)
        return;
    const int sid = m_ws->conversations()->currentSessionId();
    const QString path = askOpenFile(QStringLiteral("选择文件"), QString());
    if (path.isEmpty())
        return;
    sendPickedFile(sid, QStringLiteral("file"), path);
}

void CsMainWindow::sendPickedFile(int sid, const QString &type, const QString &path)
{
    // A refusal is said where the agent looks while sending, beside the input, not only up in
    // the status line.
    if (m_ws->outbox()->sendFile(sid, type, path) == 0)
        m_chat->showInputNotice(uploadRefusal(QFileInfo(path).size(), m_ws->outbox()->uploadLimit()));
}

void CsMainWindow::onResendMessage(qlonglong msgId)
{
    m_ws->outbox()->resend(msgId, m_ws->conversations()->currentSessionId());
}

void CsMainWindow::onEditBackMessage(qlonglong msgId)
{
    ChatMessage taken;
    if (!m_ws->outbox()->withdraw(msgId, m_ws->conversations()->currentSessionId(), &taken))
        return;
    // What the agent is typing now stays; the reply taken back follows it.
    const QString typed = m_chat->inputText();
    const QString text = typed.trimmed().isEmpty() ? taken.content : typed + QLatin1Char('\n') + taken.content;
    m_chat->setInput(text, int(text.size()));
    renderSessionList();
}

void CsMainWindow::onCancelTransfer(qlonglong msgId)
{
    if (m_ws->outbox()->uploading(msgId)) {
        m_ws->outbox()->cancelUpload(msgId);
        return;
    }
    // A file on its way in: what came so far is thrown away, the bubble can fetch it again.
    const QList<ChatMessage> &messages = m_ws->conversations()->history(m_ws->conversations()->currentSessionId());
    const int index = indexOfMessageId(messages, msgId);
    if (index >= 0)
        m_ws->store()->cancelFetch(messages.at(index).fileKey);
}

void CsMainWindow::onDeleteMessage(qlonglong msgId)
{
    const int sid = m_ws->outbox()->deleteMessage(msgId, m_ws->conversations()->currentSessionId());
    if (sid != 0 && sid == m_ws->conversations()->currentSessionId())
        renderSessionList();
}

void CsMainWindow::onSessionContextMenu(const QPoint &pos)
{
    const QModelIndex index = m_sessionList->indexAt(pos);
    if (!index.isValid())
        return;
    const int sid = index.data(SessionRole::Id).toInt();
    // The press that opened the menu brought the row's site to the front; nothing here may act
    // on another site's session of the same id.
    const QPointer<Workspace> binding = workspaceOfSite(index.data(SessionRole::Site).toInt());
    if (!binding || binding != m_ws)
        return;
    // Taken now: the row may be drawn again while the menu or the question is open.
    const QString name = index.data(SessionRole::Name).toString();
    m_sessionList->setCurrentIndex(index);

    // The press that opened the menu may have switched the panel to this row. Its old bubbles
    // are deleted only once control is back in the loop that dispatched the press, which the
    // menu's own loop is not: finish the refill first, or both conversations show meanwhile.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QMenu menu(this);
    menu.setStyleSheet(CsPalette::popupMenuStyle());
    QAction *remove = menu.addAction(QStringLiteral("删除该会话"));
    QAction *unread = menu.addAction(QStringLiteral("标为未读"));
    QAction *exportAction = menu.addAction(QStringLiteral("导出聊天记录…"));
    QAction *chosen = runMenu(&menu, m_sessionList->viewport()->mapToGlobal(pos));
    if (chosen == unread)
        markSessionUnread(sid);
    if (chosen == exportAction)
        exportConversations(sid, name);
    if (chosen != remove)
        return;

    // The visitor sees the end at once, and it cannot be taken back.
    Desktop::Question question;
    question.title = QStringLiteral("结束会话");
    question.text = QStringLiteral("结束与 %1 的会话？访客将看到会话已结束。").arg(name);
    question.buttons = QStringList{QStringLiteral("取消"), QStringLiteral("结束会话")};
    question.defaultButton = 0;
    question.cancelButton = 0;
    // A poll may end the session, or a re-bind replace the list, while the question is open.
    if (m_desktop->ask(this, question) != 1 || !binding || binding != m_ws || !m_ws->outbox()->endSession(sid))
        return;

    // The conversation is over, and what was typed for it goes with it. Its history stays, and
    // with it its hits: the search opens it for reading like one the site ended.
    if (m_ws->conversations()->drafts.remove(sid) > 0)
        scheduleDraftSave();
    if (sid == m_ws->conversations()->shownSessionId()) {
        m_ws->conversations()->setShownSessionId(0);
        m_chat->clearMessages();
        m_chat->setSession(SessionEntry());
        m_chat->setInput(QString(), 0);
    }
    if (sid == m_ws->conversations()->currentSessionId())
        m_ws->conversations()->setCurrentSessionId(0);
    renderSessionList();
    m_ws->conversations()->writeChangedHistories();
}
