// Sending texts, pictures and files, deleting messages and sessions, and the typing notice.
#include "mainwindow/csmainwindow.h"

#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "config/csconfig.h"
#include "mainwindow/messagemodel.h"
#include "mainwindow/palette.h"
#include "store/csstore.h"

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
    const qlonglong id = m_nextTempId--;
    ChatMessage message;
    message.id = id;
    message.sessionId = sid;
    message.senderName = QStringLiteral("我");
    message.type = type;
    message.content = content;
    message.fileName = fileName;
    message.filePath = filePath;
    message.createdAt = QDateTime::currentSecsSinceEpoch();
    m_messages[sid].append(message);
    if (sid == m_currentSessionId)
        m_chat->addMessage(message, true);
    saveSessionHistory(sid);
    renderSessionList();
    return id;
}

void CsMainWindow::onSendText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (m_currentSessionId == 0 || trimmed.isEmpty())
        return;
    const int sid = m_currentSessionId;
    const qlonglong tmp = addLocalMessage(sid, QStringLiteral("text"), trimmed, QString(), QString());
    QPointer<CsMainWindow> self(this);
    m_client->sendText(CsConfig::instance()->agentKey, sid, trimmed,
                       [self, sid, tmp](bool ok, qint64 msgId, const QString &err) {
                           if (!self)
                               return;
                           if (ok) {
                               self->confirmMessageId(sid, tmp, msgId);
                           } else {
                               self->removeLocalMessage(sid, tmp);
                               self->m_statusLabel->setText(QStringLiteral("发送失败：%1").arg(err));
                           }
                       });
}

void CsMainWindow::sendFileMessage(int sid, const QString &type, const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const qlonglong tmp = addLocalMessage(sid, type, name, name, path);
    QPointer<CsMainWindow> self(this);
    m_client->sendFile(CsConfig::instance()->agentKey, sid, path,
                       [self, sid, tmp](bool ok, qint64 msgId, const QString &err, const QString &fileUrl) {
                           if (self)
                               self->onSendFileResult(ok, msgId, err, sid, tmp, fileUrl);
                       });
}

void CsMainWindow::onPickImage()
{
    if (m_currentSessionId == 0)
        return;
    const int sid = m_currentSessionId;
    const QString path =
        askOpenFile(QStringLiteral("选择图片"), QStringLiteral("图片 (*.png *.jpg *.jpeg *.gif *.webp)"));
    if (path.isEmpty())
        return;
    sendFileMessage(sid, QStringLiteral("image"), path);
}

void CsMainWindow::onPasteImage(const QString &path)
{
    if (m_currentSessionId == 0 || path.isEmpty() || !QFileInfo::exists(path))
        return;
    sendFileMessage(m_currentSessionId, QStringLiteral("image"), path);
}

void CsMainWindow::onPickFile()
{
    if (m_currentSessionId == 0)
        return;
    const int sid = m_currentSessionId;
    const QString path = askOpenFile(QStringLiteral("选择文件"), QString());
    if (path.isEmpty())
        return;
    sendFileMessage(sid, QStringLiteral("file"), path);
}

void CsMainWindow::onSendFileResult(bool ok, qlonglong msgId, const QString &err, int sid, qlonglong tmpId,
                                    const QString &fileUrl)
{
    if (!ok) {
        removeLocalMessage(sid, tmpId);
        m_statusLabel->setText(QStringLiteral("文件发送失败：%1").arg(err));
        return;
    }
    confirmMessageId(sid, tmpId, msgId);
    if (fileUrl.isEmpty())
        return;
    QList<ChatMessage> &list = m_messages[sid];
    const QString key = QString::number(msgId);
    const int index = lastIndexOfMessageId(list, msgId);
    if (index >= 0) {
        list[index].remoteUrl = fileUrl;
        list[index].fileKey = key;
    }
    saveSessionHistory(sid);
    downloadRemoteFile(sid, msgId, fileUrl, key);
}

void CsMainWindow::confirmMessageId(int sid, qlonglong tmpId, qlonglong msgId)
{
    QList<ChatMessage> &list = m_messages[sid];
    switch (confirmLocalCopy(list, tmpId, msgId)) {
    case LocalConfirm::NotFound:
        return;
    case LocalConfirm::Confirmed:
        saveSessionHistory(sid);
        if (sid == m_currentSessionId)
            m_chat->updateMessage(tmpId, list.at(indexOfMessageId(list, msgId)));
        return;
    case LocalConfirm::DroppedDuplicate:
        saveSessionHistory(sid);
        if (sid == m_currentSessionId)
            m_chat->removeMessage(tmpId);
        return;
    }
}

void CsMainWindow::removeLocalMessage(int sid, qlonglong id)
{
    QList<ChatMessage> &list = m_messages[sid];
    const int index = lastIndexOfMessageId(list, id);
    if (index >= 0)
        list.removeAt(index);
    saveSessionHistory(sid);
    if (sid == m_currentSessionId)
        m_chat->removeMessage(id);
}

void CsMainWindow::onDeleteMessage(qlonglong msgId)
{
    if (msgId <= 0)
        return;
    int sid = 0;
    bool found = false;
    if (m_currentSessionId > 0 && indexOfMessageId(m_messages.value(m_currentSessionId), msgId) >= 0) {
        sid = m_currentSessionId;
        found = true;
    } else {
        for (auto it = m_messages.cbegin(); it != m_messages.cend(); ++it) {
            if (indexOfMessageId(it.value(), msgId) >= 0) {
                sid = it.key();
                found = true;
                break;
            }
        }
    }
    if (!found)
        return;
    QList<ChatMessage> &list = m_messages[sid];
    list.removeAt(indexOfMessageId(list, msgId));
    saveSessionHistory(sid);
    if (sid == m_currentSessionId) {
        m_chat->removeMessage(msgId);
        renderSessionList();
    }
    QPointer<CsMainWindow> self(this);
    m_client->deleteMessage(CsConfig::instance()->agentKey, sid, msgId, [self](bool ok, const QString &err) {
        if (self && !ok)
            self->m_statusLabel->setText(QStringLiteral("删除记录失败：%1").arg(err));
    });
}

void CsMainWindow::onSessionContextMenu(const QPoint &pos)
{
    QListWidgetItem *item = m_sessionList->itemAt(pos);
    if (!item)
        return;
    const int sid = item->data(Qt::UserRole).toInt();
    m_sessionList->setCurrentItem(item);

    QMenu menu(this);
    menu.setStyleSheet(CsPalette::popupMenuStyle());
    QAction *remove = menu.addAction(QStringLiteral("删除该会话"));
    if (runMenu(&menu, m_sessionList->viewport()->mapToGlobal(pos)) != remove)
        return;

    m_sessions.remove(sid);
    if (sid == m_currentSessionId) {
        m_currentSessionId = 0;
        m_shownSessionId = 0;
        m_chat->clearMessages();
        m_chat->setSession(SessionEntry());
    }
    renderSessionList();
    QPointer<CsMainWindow> self(this);
    m_client->closeSession(CsConfig::instance()->agentKey, sid, [self](bool ok, const QString &err) {
        if (self && !ok)
            self->m_statusLabel->setText(QStringLiteral("删除会话失败：%1").arg(err));
    });
}

void CsMainWindow::onClientTyping(const QString &text)
{
    if (m_currentSessionId == 0)
        return;
    m_client->sendTyping(CsConfig::instance()->agentKey, m_currentSessionId, !text.trimmed().isEmpty());
    m_typingIdleTimer->start(kTypingIdleMs);
}

void CsMainWindow::onTypingIdle()
{
    if (m_currentSessionId != 0)
        m_client->sendTyping(CsConfig::instance()->agentKey, m_currentSessionId, false);
}
