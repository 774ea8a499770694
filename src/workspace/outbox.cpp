#include "workspace/outbox.h"

#include "client/csclient.h"
#include "client/siteapi.h"
#include "workspace/conversations.h"
#include "workspace/messagemodel.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPointer>

Outbox::Outbox(SiteApi *site, Conversations *conversations, std::function<QString()> key, QObject *parent)
    : QObject(parent)
    , m_site(site)
    , m_conversations(conversations)
    , m_key(std::move(key))
{}

qint64 Outbox::addCopy(int sid, const QString &type, const QString &content, const QString &fileName,
                       const QString &filePath)
{
    emit addingCopy(sid);
    const qint64 id = nextTempId--;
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
    m_conversations->messages[sid].append(message);
    m_conversations->markHistoryChanged(sid);
    emit copyAdded(sid, message);
    return id;
}

qint64 Outbox::sendText(int sid, const QString &text)
{
    const QString trimmed = text.trimmed();
    if (sid == 0 || trimmed.isEmpty())
        return 0;
    const qint64 id = addCopy(sid, QStringLiteral("text"), trimmed, QString(), QString());
    m_conversations->writeChangedHistories();
    sendCopy(sid, id);
    return id;
}

qint64 Outbox::sendFile(int sid, const QString &type, const QString &path)
{
    // Over the site's known limit nothing is sent, and no copy is kept to send again.
    const QString refusal = uploadRefusal(QFileInfo(path).size(), m_uploadLimit);
    if (!refusal.isEmpty()) {
        emit failed(Request::Send, QString(), refusal);
        return 0;
    }
    const QString name = QFileInfo(path).fileName();
    const qint64 id = addCopy(sid, type, name, name, path);
    m_conversations->writeChangedHistories();
    sendCopy(sid, id);
    return id;
}

void Outbox::sendCopy(int sid, qint64 id)
{
    const QList<ChatMessage> &list = m_conversations->messages[sid];
    const int index = lastIndexOfMessageId(list, id);
    if (index < 0)
        return;
    const ChatMessage message = list.at(index);
    // An answer after this binding is gone would land in the wrong lists.
    const QPointer<Outbox> self(this);
    if (message.type == QLatin1String("text")) {
        m_site->sendText(m_key(), sid, message.content, [self, sid, id](bool ok, qint64 siteId, const QString &err) {
            if (self)
                self->onTextAnswer(ok, siteId, err, sid, id);
        });
        return;
    }
    const QString refusal = uploadRefusal(QFileInfo(message.filePath).size(), m_uploadLimit);
    if (!refusal.isEmpty()) {
        markFailed(sid, id, refusal, QString());
        return;
    }
    UploadWatch watch;
    watch.knownLimit = m_uploadLimit;
    watch.progress = [self, id](qint64 sent, qint64 total) {
        if (self)
            self->onUploadProgress(id, sent, total);
    };
    watch.uploaded = [self, id] {
        if (self)
            self->onUploaded(id);
    };
    watch.limitTold = [self](qint64 limit) {
        if (self)
            self->onLimitTold(limit);
    };
    const int upload = m_site->sendFile(
        m_key(), sid, message.filePath,
        [self, sid, id](bool ok, qint64 siteId, const QString &err, const QString &fileUrl) {
            if (self)
                self->onFileAnswer(ok, siteId, err, sid, id, fileUrl);
        },
        watch);
    // 0: the file could not be read, and the copy has failed already.
    if (upload != 0) {
        m_uploads.insert(id, upload);
        emit uploadProgress(id, 0);
        emit uploadBytes(id, 0, 0);
    }
}

void Outbox::onUploadProgress(qint64 id, qint64 sent, qint64 total)
{
    // Qt reports no total for a body whose size it does not know yet; the bar waits for one.
    if (!m_uploads.contains(id) || total <= 0)
        return;
    emit uploadProgress(id, int(qBound<qint64>(0, sent, total) * 100 / total));
    emit uploadBytes(id, qBound<qint64>(0, sent, total), total);
}

void Outbox::onUploaded(qint64 id)
{
    // What is left, the message, is too short to be worth a bar and too late to call back.
    m_uploads.remove(id);
    emit uploadEnded(id);
}

void Outbox::cancelUpload(qint64 id)
{
    const int upload = m_uploads.value(id);
    if (upload == 0)
        return;
    m_cancelled.insert(id);
    m_site->cancelUpload(upload);
}

void Outbox::onLimitTold(qint64 limit)
{
    if (limit <= 0 || limit == m_uploadLimit)
        return;
    m_uploadLimit = limit;
    emit uploadLimitTold(limit);
}

void Outbox::onTextAnswer(bool ok, qint64 siteId, const QString &err, int sid, qint64 id)
{
    if (ok)
        confirm(sid, id, siteId);
    else
        markFailed(sid, id, err, QStringLiteral("发送失败："));
    m_conversations->writeChangedHistories();
}

void Outbox::onFileAnswer(bool ok, qint64 siteId, const QString &err, int sid, qint64 id, const QString &fileUrl)
{
    m_uploads.remove(id);
    emit uploadEnded(id);
    const bool cancelled = m_cancelled.remove(id);
    if (!ok) {
        // The picked file stays named in the copy, for the next try. The agent knows of a cancel.
        markFailed(sid, id, cancelled ? QString() : err, QStringLiteral("文件发送失败："));
        m_conversations->writeChangedHistories();
        return;
    }
    confirm(sid, id, siteId);
    if (!fileUrl.isEmpty()) {
        QList<ChatMessage> &list = m_conversations->messages[sid];
        const QString key = QString::number(siteId);
        const int index = lastIndexOfMessageId(list, siteId);
        if (index >= 0) {
            list[index].remoteUrl = fileUrl;
            list[index].fileKey = key;
        }
        m_conversations->markHistoryChanged(sid);
        emit fileSent(sid, siteId, fileUrl, key);
    }
    m_conversations->writeChangedHistories();
}

void Outbox::confirm(int sid, qint64 id, qint64 siteId)
{
    QList<ChatMessage> &list = m_conversations->messages[sid];
    const LocalConfirm outcome = confirmLocalCopy(list, id, siteId);
    if (outcome == LocalConfirm::NotFound)
        return;
    emit succeeded(Request::Send);
    m_conversations->markHistoryChanged(sid);
    if (outcome == LocalConfirm::Confirmed)
        emit messageChanged(sid, id, list.at(indexOfMessageId(list, siteId)));
    else
        emit messageRemoved(sid, id);
}

void Outbox::markFailed(int sid, qint64 id, const QString &err, const QString &prefix)
{
    // A poll may have confirmed the copy meanwhile (a send that timed out had arrived); then
    // nothing failed.
    QList<ChatMessage> &list = m_conversations->messages[sid];
    if (!setSendFailed(list, id, true))
        return;
    if (!err.isEmpty())
        emit failed(Request::Send, prefix, err);
    m_conversations->markHistoryChanged(sid);
    emit messageChanged(sid, id, list.at(lastIndexOfMessageId(list, id)));
}

int Outbox::sessionOfMessage(qint64 id, int likely) const
{
    const QMap<int, QList<ChatMessage>> &messages = m_conversations->messages;
    if (likely > 0 && indexOfMessageId(messages.value(likely), id) >= 0)
        return likely;
    for (auto it = messages.cbegin(); it != messages.cend(); ++it) {
        if (indexOfMessageId(it.value(), id) >= 0)
            return it.key();
    }
    return 0;
}

bool Outbox::resend(qint64 id, int likely)
{
    const int sid = sessionOfMessage(id, likely);
    if (sid == 0)
        return false;
    // The same copy goes again: its bubble is drawn as on its way, not added a second time.
    QList<ChatMessage> &list = m_conversations->messages[sid];
    const int index = lastIndexOfMessageId(list, id);
    if (index < 0 || !list.at(index).sendFailed || !setSendFailed(list, id, false))
        return false;
    m_conversations->saveHistory(sid);
    emit messageChanged(sid, id, list.at(index));
    sendCopy(sid, id);
    return true;
}

SiteApi::ResultDone Outbox::answerTelling(Request request, const QString &prefix)
{
    return [self = QPointer<Outbox>(this), request, prefix](bool ok, const QString &err) {
        if (!self)
            return;
        if (ok)
            emit self->succeeded(request);
        else
            emit self->failed(request, prefix, err);
    };
}

int Outbox::deleteMessage(qint64 id, int likely)
{
    const int sid = sessionOfMessage(id, likely);
    if (sid == 0 || id == 0)
        return 0;
    QList<ChatMessage> &list = m_conversations->messages[sid];
    const int index = indexOfMessageId(list, id);
    // Only a failed copy may go before the site has it, and the site never had it.
    const bool localOnly = id < 0;
    if (localOnly && !list.at(index).sendFailed)
        return 0;
    list.removeAt(index);
    m_conversations->saveHistory(sid);
    emit messageRemoved(sid, id);
    if (localOnly)
        return sid;
    m_site->deleteMessage(m_key(), sid, id, answerTelling(Request::Delete, QStringLiteral("删除记录失败：")));
    return sid;
}

bool Outbox::endSession(int sid)
{
    if (!m_conversations->sessions.remove(sid))
        return false;
    m_site->closeSession(m_key(), sid, answerTelling(Request::EndSession, QStringLiteral("删除会话失败：")));
    return true;
}
