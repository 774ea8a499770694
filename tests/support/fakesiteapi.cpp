/*
 * Stands in for the site API inside the test process: a call is written to a text log and, where
 * it takes a callback, answered from results the test scripted beforehand. The outcome is fixed
 * while the call runs, then passed as a closure to one shared step that either posts it to the
 * event loop or parks it while answers are held. Callbacks therefore never run inside the call
 * that caused them.
 */
#include "support/fakesiteapi.h"

#include <QFileInfo>

FakeSiteApi::FakeSiteApi(QObject *parent)
    : SiteApi(parent)
{}

void FakeSiteApi::setSendResult(qint64 nextId, const QString &err, bool unreachable)
{
    m_nextId = nextId;
    m_sendError = err;
    m_sendUnreachable = unreachable;
}

SiteError FakeSiteApi::sendError(const QString &content) const
{
    // A refusal for exactly this content wins over the general send result, and the unreachable
    // flag plays no part in it.
    const auto refusal = m_refusals.constFind(content);
    if (refusal != m_refusals.constEnd())
        return SiteError(*refusal);
    return SiteError(m_sendError, !m_sendError.isEmpty() && m_sendUnreachable);
}

void FakeSiteApi::releaseAnswers()
{
    // Must be cleared before the loop, or answer() would park each reply again.
    m_held = false;
    const QList<std::function<void()>> waiting = std::exchange(m_waiting, {});
    for (const auto &reply : waiting)
        answer(reply);
}

QStringList FakeSiteApi::callsOf(const QString &prefix) const
{
    QStringList found;
    for (const QString &call : calls) {
        if (call.startsWith(prefix))
            found.append(call);
    }
    return found;
}

void FakeSiteApi::record(const QString &call)
{
    calls.append(call);
    // Emitted before the caller picks its answer, so a directly connected slot can still script
    // the result of this very call.
    emit called(call);
}

void FakeSiteApi::answer(std::function<void()> reply)
{
    if (m_held) {
        m_waiting.append(std::move(reply));
        return;
    }
    // Queued calls keep their order, and those still pending are dropped if this object is
    // destroyed.
    QMetaObject::invokeMethod(this, std::move(reply), Qt::QueuedConnection);
}

void FakeSiteApi::poll(const QString &key, qint64 after, PollDone done, const PollHold &hold)
{
    QString call = QStringLiteral("poll %1 %2").arg(key).arg(after);
    // A hold of 2000 ms without a state version is logged as "poll k 5 2000 -".
    if (hold.waitMs > 0)
        call +=
            QStringLiteral(" %1 %2").arg(hold.waitMs).arg(hold.sv ? QString::number(*hold.sv) : QStringLiteral("-"));
    record(call);
    // The last answer stays in the queue: with A and B queued, polls get A, B, B and so on.
    const PollAnswer reply = m_polls.size() > 1 ? m_polls.dequeue() : m_polls.value(0, PollAnswer());
    answer([done, reply] { done(reply.ok, reply.reply, reply.err); });
}

void FakeSiteApi::sendTyping(const QString &key, int sid, bool typing)
{
    record(QStringLiteral("typing %1 %2 %3").arg(key).arg(sid).arg(typing ? 1 : 0));
}

void FakeSiteApi::bindCheck(const QString &key, BindDone done)
{
    record(QStringLiteral("bind %1").arg(key));
    answer([done] { done(true, QString(), BoundAgent()); });
}

void FakeSiteApi::closeSession(const QString &key, int sid, ResultDone done)
{
    record(QStringLiteral("close %1 %2").arg(key).arg(sid));
    answer([done] { done(true, QString()); });
}

void FakeSiteApi::deleteMessage(const QString &key, int sid, qint64 msgId, ResultDone done)
{
    record(QStringLiteral("delete %1 %2 %3").arg(key).arg(sid).arg(msgId));
    answer([done] { done(true, QString()); });
}

void FakeSiteApi::setAgentStatus(const QString &key, int status, const std::optional<QString> &greeting,
                                 ResultDone done)
{
    // Stored before record(), so a slot on called() already finds the greeting.
    statusGreetings.append(greeting);
    record(QStringLiteral("status %1 %2").arg(key).arg(status));
    answer([done, err = m_statusError] { done(err.isEmpty(), err); });
}

void FakeSiteApi::saveAgentProfile(const QString &key, const QString &nickname, const QString &avatar, ResultDone done)
{
    record(QStringLiteral("profile %1 %2 %3").arg(key, nickname, avatar));
    answer([done] { done(true, QString()); });
}

void FakeSiteApi::fetchHistory(const QString &key, int sid, HistoryDone done)
{
    record(QStringLiteral("history %1 %2").arg(key).arg(sid));
    // An unknown sid gives an empty list, still reported as success.
    const QList<SiteMessage> messages = m_histories.value(sid);
    answer([done, messages] { done(true, messages, QString()); });
}

void FakeSiteApi::sendText(const QString &key, int sid, const QString &text, SendDone done)
{
    record(QStringLiteral("text %1 %2 %3").arg(key).arg(sid).arg(text));
    const SiteError err = sendError(text);
    // Only a successful send uses up an id: from 1000, success, refusal, success give 1000, 0,
    // 1001.
    const qint64 id = err.text.isEmpty() ? m_nextId++ : 0;
    answer([done, id, err] { done(err.text.isEmpty(), id, err); });
}

int FakeSiteApi::sendFile(const QString &key, int sid, const QString &filePath, FileDone done, UploadWatch watch)
{
    const QString name = QFileInfo(filePath).fileName();
    record(QStringLiteral("file %1 %2 %3").arg(key).arg(sid).arg(name));
    const SiteError err = sendError(name);
    const qint64 id = err.text.isEmpty() ? m_nextId++ : 0;
    answer([done, watch, id, err, name] {
        const bool ok = err.text.isEmpty();
        // As the upload precedes the site's answer, this runs before done, and not for a failed
        // send.
        if (ok && watch.uploaded)
            watch.uploaded();
        done(ok, id, err, ok ? QStringLiteral("/files/") + name : QString());
    });
    // Handles start at 1 and reach the caller before done can run.
    return ++m_lastUpload;
}

void FakeSiteApi::cancelUpload(int upload)
{
    record(QStringLiteral("cancel %1").arg(upload));
}

void FakeSiteApi::release()
{
    released = true;
    SiteApi::release();
}
