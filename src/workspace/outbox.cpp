/*
 * Sends the agent's texts and files to the site, keeping a copy of each in its session's list. A
 * send adds the copy under a temporary id, then either passes it to sendCopy or, when others
 * already wait, leaves it in the queue. The answer handlers confirm, fail or queue the copy and
 * then call settled, which lets the queue go on. The queue is started by onSiteReached and has one
 * copy on its way at a time, held in m_queueSending. Copies are looked up by id again at each
 * step, because the lists can change between a request and its answer.
 */
#include "workspace/outbox.h"

#include "client/csclient.h"
#include "client/siteapi.h"
#include "workspace/conversations.h"
#include "workspace/messagemodel.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>

Outbox::Outbox(SiteApi *site, Conversations *conversations, std::function<QString()> key, QObject *parent)
    : QObject(parent)
    , m_site(site)
    , m_conversations(conversations)
    , m_key(std::move(key))
{
    // A poll may confirm a queued copy that reached the site before its answer was lost.
    connect(m_conversations, &Conversations::messageConfirmed, this,
            [this](int, qint64 localId, const ChatMessage &) { dequeue(localId); });
}

qint64 Outbox::addCopy(int sid, const QString &type, const QString &content, const QString &fileName,
                       const QString &filePath, bool queued)
{
    // Has to come before nextTempId is read: a directly connected handler runs inside this emit
    // and may still lower the counter.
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
    // A queued copy carries both flags. sendFailed lets deleteMessage remove it, while queued
    // makes resend refuse it, since the queue sends it by itself.
    message.sendFailed = queued;
    message.queued = queued;
    m_conversations->history(sid).append(message);
    m_conversations->markHistoryChanged(sid);
    if (queued)
        enqueue(sid, id);
    emit copyAdded(sid, message);
    return id;
}

qint64 Outbox::sendText(int sid, const QString &text)
{
    const QString trimmed = text.trimmed();
    if (sid == 0 || trimmed.isEmpty())
        return 0;
    // The copy being sent from the queue stays in m_queue until it is answered, so a text written
    // meanwhile waits behind it too and cannot overtake it.
    const bool queued = !m_queue.isEmpty();
    const qint64 id = addCopy(sid, QStringLiteral("text"), trimmed, QString(), QString(), queued);
    m_conversations->writeChangedHistories();
    if (!queued)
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
    const bool queued = !m_queue.isEmpty();
    // The name serves as content and file name alike; the full path stays in the copy because
    // sendCopy reads the file from there on every try.
    const qint64 id = addCopy(sid, type, name, name, path, queued);
    m_conversations->writeChangedHistories();
    if (!queued)
        sendCopy(sid, id);
    return id;
}

void Outbox::sendCopy(int sid, qint64 id)
{
    const QList<ChatMessage> &list = m_conversations->history(sid);
    // The copy may have left the list since its id was handed out; then there is nothing to send.
    const int index = lastIndexOfMessageId(list, id);
    if (index < 0)
        return;
    const ChatMessage message = list.at(index);
    // An answer after this binding is gone would land in the wrong lists.
    const QPointer<Outbox> self(this);
    if (message.type == QLatin1String("text")) {
        m_site->sendText(m_key(), sid, message.content, [self, sid, id](bool ok, qint64 siteId, const SiteError &err) {
            if (self)
                self->onTextAnswer(ok, siteId, err, sid, id);
        });
        return;
    }
    // Checked again although sendFile did so: a queued or resent copy may date from before the
    // limit was known, and the file may have changed size since.
    const QString refusal = uploadRefusal(QFileInfo(message.filePath).size(), m_uploadLimit);
    if (!refusal.isEmpty()) {
        markFailed(sid, id, refusal, QString());
        // No request went out, so no answer will follow. Without this call a refused file from the
        // queue would leave m_queueSending set and block all copies behind it.
        settled(id, true);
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
        [self, sid, id](bool ok, qint64 siteId, const SiteError &err, const QString &fileUrl) {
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
    // Clamped first, so the percentage stays within 0 to 100, and multiplied in 64 bits before the
    // cast. 1536 of 4096 bytes gives 153600 / 4096, cut to 37.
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
    // value() gives 0 for an id without a running upload, which includes one whose file is fully
    // uploaded, as onUploaded has removed it.
    const int upload = m_uploads.value(id);
    if (upload == 0)
        return;
    // Noted before the client is told, so that onFileAnswer finds the mark even if the failure is
    // reported from within the call below.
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

void Outbox::onTextAnswer(bool ok, qint64 siteId, const SiteError &err, int sid, qint64 id)
{
    if (ok)
        confirm(sid, id, siteId);
    else if (err.unreachable)
        markQueued(sid, id);
    else
        markFailed(sid, id, err.text, QStringLiteral("发送失败："));
    m_conversations->writeChangedHistories();
    // Comes after the copy was confirmed, failed or queued, because it may start the next one from
    // the head of the queue. A refused text lets the queue go on; an unreachable site stops it
    // until onSiteReached.
    settled(id, ok || !err.unreachable);
}

void Outbox::onFileAnswer(bool ok, qint64 siteId, const SiteError &err, int sid, qint64 id, const QString &fileUrl)
{
    m_uploads.remove(id);
    // After onUploaded this is the second uploadEnded for the same id, so listeners have to bear a
    // repeat.
    emit uploadEnded(id);
    const bool cancelled = m_cancelled.remove(id);
    if (!ok) {
        // A cancelled upload counts as failed even when the error says unreachable; queued, it
        // would go out again by itself.
        const bool outOfReach = err.unreachable && !cancelled;
        // The picked file stays named in the copy, for the next try. The agent knows of a cancel.
        if (outOfReach)
            markQueued(sid, id);
        else
            markFailed(sid, id, cancelled ? QString() : err.text, QStringLiteral("文件发送失败："));
        m_conversations->writeChangedHistories();
        settled(id, !outOfReach);
        return;
    }
    confirm(sid, id, siteId);
    if (!fileUrl.isEmpty()) {
        QList<ChatMessage> &list = m_conversations->history(sid);
        const QString key = QString::number(siteId);
        // Searched under the site's id, since confirm has replaced the temporary one or dropped
        // the copy in favour of the message already there.
        const int index = lastIndexOfMessageId(list, siteId);
        if (index >= 0) {
            list[index].remoteUrl = fileUrl;
            list[index].fileKey = key;
        }
        m_conversations->markHistoryChanged(sid);
        emit fileSent(sid, siteId, fileUrl, key);
    }
    m_conversations->writeChangedHistories();
    settled(id, true);
}

void Outbox::confirm(int sid, qint64 id, qint64 siteId)
{
    QList<ChatMessage> &list = m_conversations->history(sid);
    const LocalConfirm outcome = confirmLocalCopy(list, id, siteId);
    if (outcome == LocalConfirm::NotFound)
        return;
    dequeue(id);
    emit succeeded(Request::Send);
    m_conversations->markHistoryChanged(sid);
    // Both signals name the temporary id, the one listeners know the copy by. Any outcome other
    // than Confirmed means the copy itself is gone from the list.
    if (outcome == LocalConfirm::Confirmed)
        emit messageChanged(sid, id, list.at(indexOfMessageId(list, siteId)));
    else
        emit messageRemoved(sid, id);
}

void Outbox::markFailed(int sid, qint64 id, const QString &err, const QString &prefix)
{
    // A poll may have confirmed the copy meanwhile (a send that timed out had arrived); then
    // nothing failed.
    QList<ChatMessage> &list = m_conversations->history(sid);
    if (!setSendFailed(list, id, true))
        return;
    // With the flag left on, findQueued would put the copy back in the queue and resend would
    // refuse it.
    list[lastIndexOfMessageId(list, id)].queued = false;
    dequeue(id);
    // An empty error, as after a cancel, marks the copy without telling the agent of a failure.
    if (!err.isEmpty())
        emit failed(Request::Send, prefix, err);
    m_conversations->markHistoryChanged(sid);
    emit messageChanged(sid, id, list.at(lastIndexOfMessageId(list, id)));
}

void Outbox::markQueued(int sid, qint64 id)
{
    QList<ChatMessage> &list = m_conversations->history(sid);
    if (!setSendFailed(list, id, true))
        return;
    const int index = lastIndexOfMessageId(list, id);
    list[index].queued = true;
    m_conversations->markHistoryChanged(sid);
    enqueue(sid, id);
    emit messageChanged(sid, id, list.at(index));
}

void Outbox::enqueue(int sid, qint64 id)
{
    // Finds the first entry written at the same time or later. If -4 and -5 were both sent
    // directly and -5 came back unreachable first, -4 is inserted before it and still goes first.
    // A queued copy that fails again is found under its own id and keeps its place.
    const auto at = std::find_if(m_queue.begin(), m_queue.end(), [id](const Queued &q) { return q.id <= id; });
    if (at != m_queue.end() && at->id == id)
        return;
    m_queue.insert(at, Queued{sid, id});
    emit queueChanged(queuedCount());
}

void Outbox::dequeue(qint64 id)
{
    const auto at = std::find_if(m_queue.begin(), m_queue.end(), [id](const Queued &q) { return q.id == id; });
    if (at == m_queue.end())
        return;
    m_queue.erase(at);
    emit queueChanged(queuedCount());
}

void Outbox::findQueued()
{
    QList<Queued> found;
    // Lists holding such copies are kept in memory.
    const QMap<int, QList<ChatMessage>> &messages = m_conversations->loadedHistories();
    for (auto it = messages.cbegin(); it != messages.cend(); ++it) {
        for (const ChatMessage &message : it.value()) {
            if (message.queued && isTemporaryId(message.id))
                found.append(Queued{it.key(), message.id});
        }
    }
    // The map goes session by session, so the order of writing has to be restored across them: -2
    // in session 9 goes before -7 in session 3.
    std::sort(found.begin(), found.end(), [](const Queued &a, const Queued &b) { return a.id > b.id; });
    // The signal carries only the count, so an exchange of entries with the same count is not
    // announced.
    const bool changed = found.size() != m_queue.size();
    m_queue = found;
    if (changed)
        emit queueChanged(queuedCount());
}

void Outbox::onSiteReached()
{
    // Nothing to start when the queue is empty, a copy is on its way (settled goes on from there)
    // or a start is already posted.
    if (m_queue.isEmpty() || m_queueSending != 0 || m_queueStartPosted)
        return;
    m_queueStartPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_queueStartPosted = false;
            sendNextQueued();
        },
        Qt::QueuedConnection);
}

void Outbox::sendNextQueued()
{
    // sendCopy can settle a copy at once, as with a file over the limit, and settled then calls
    // this method again from inside the loop. Both conditions are therefore read afresh on each
    // round.
    while (m_queueSending == 0 && !m_queue.isEmpty()) {
        const Queued next = m_queue.first();
        const QList<ChatMessage> list = m_conversations->history(next.sid);
        const int index = lastIndexOfMessageId(list, next.id);
        if (index < 0 || !list.at(index).queued) {
            dequeue(next.id);
            continue;
        }
        // It stays queued, on disk too, until the site has answered: a restart meanwhile sends it
        // again, and the poll then confirms it should it have reached the site.
        m_queueSending = next.id;
        sendCopy(next.sid, next.id);
    }
}

void Outbox::settled(qint64 id, bool goOn)
{
    // Direct sends and resends end here as well; they must not move the queue.
    if (id != m_queueSending)
        return;
    m_queueSending = 0;
    if (goOn)
        sendNextQueued();
}

bool Outbox::withdraw(qint64 id, int likely, ChatMessage *taken)
{
    const int sid = sessionOfMessage(id, likely);
    // A copy on its way may reach the site at any moment, so it can no longer be taken back.
    if (sid == 0 || id == m_queueSending)
        return false;
    QList<ChatMessage> &list = m_conversations->history(sid);
    const int index = lastIndexOfMessageId(list, id);
    if (index < 0 || !list.at(index).queued)
        return false;
    if (taken)
        *taken = list.at(index);
    list.removeAt(index);
    m_conversations->saveHistory(sid);
    dequeue(id);
    emit messageRemoved(sid, id);
    return true;
}

int Outbox::sessionOfMessage(qint64 id, int likely) const
{
    if (likely > 0 && m_conversations->hasHistory(likely) &&
        indexOfMessageId(m_conversations->history(likely), id) >= 0)
        return likely;
    // A message the agent acts on is on screen or waiting to go, so its list is in memory.
    const QMap<int, QList<ChatMessage>> &messages = m_conversations->loadedHistories();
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
    QList<ChatMessage> &list = m_conversations->history(sid);
    const int index = lastIndexOfMessageId(list, id);
    // setSendFailed stands last because it changes the copy; the checks before it must have
    // passed. The resent copy does not wait behind the queue, but if the site is unreachable
    // markQueued files it by its id, ahead of those written later.
    if (index < 0 || !list.at(index).sendFailed || list.at(index).queued || !setSendFailed(list, id, false))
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
    QList<ChatMessage> &list = m_conversations->history(sid);
    const int index = indexOfMessageId(list, id);
    // Only a failed copy may go before the site has it, and the site never had it.
    const bool localOnly = id < 0;
    // Queued copies pass as well, since they carry sendFailed. The index is valid because
    // sessionOfMessage found the id in this list.
    if (localOnly && (!list.at(index).sendFailed || id == m_queueSending))
        return 0;
    list.removeAt(index);
    dequeue(id);
    m_conversations->saveHistory(sid);
    emit messageRemoved(sid, id);
    if (localOnly)
        return sid;
    // The message has left the list by now; if the site refuses, the failure is reported but the
    // message is not put back.
    m_site->deleteMessage(m_key(), sid, id, answerTelling(Request::Delete, QStringLiteral("删除记录失败：")));
    return sid;
}

bool Outbox::endSession(int sid)
{
    if (!m_conversations->sessions.remove(sid))
        return false;
    // As with a deletion, a failure here is only reported, and the session stays out of the list.
    m_site->closeSession(m_key(), sid, answerTelling(Request::EndSession, QStringLiteral("删除会话失败：")));
    return true;
}
