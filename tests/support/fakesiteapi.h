#pragma once
// The site API in-process, for feature tests that need no HTTP: every call is written down, and
// answers come from the event loop (or, while held, when the test lets them go), as the real
// client's do.

#include "client/siteapi.h"

#include <QHash>
#include <QList>
#include <QQueue>
#include <QStringList>

#include <functional>

class FakeSiteApi : public SiteApi
{
    Q_OBJECT
public:
    struct PollAnswer
    {
        bool ok = true;
        PollReply reply;
        QString err;
    };

    explicit FakeSiteApi(QObject *parent = nullptr);

    // Polls answer these in turn; once only one is left it answers every poll. None: an empty
    // good reply.
    void queuePoll(const PollAnswer &answer) { m_polls.enqueue(answer); }
    void queuePoll(const PollReply &reply) { queuePoll(PollAnswer{true, reply, QString()}); }
    void failPolls(const QString &err) { queuePoll(PollAnswer{false, PollReply(), err}); }
    // Forgets the answers queued: the next one queued answers every poll.
    void clearPolls() { m_polls.clear(); }
    void setHistory(int sid, const QList<SiteMessage> &messages) { m_histories.insert(sid, messages); }
    // Sends answer with the site's next id from here on, or fail with `err` when it is not empty:
    // as the site out of reach when `unreachable`, else as its refusal.
    void setSendResult(qint64 nextId, const QString &err = QString(), bool unreachable = false);
    // Sends of exactly this text or file name are refused with `err`, whatever the others do.
    void refuseSendsOf(const QString &content, const QString &err) { m_refusals.insert(content, err); }
    // Status reports fail with `err` from here on (empty: they succeed again).
    void failStatus(const QString &err) { m_statusError = err; }

    // While held, answers wait; releaseAnswers lets all that waited go, in order, from the event loop.
    void holdAnswers() { m_held = true; }
    void releaseAnswers();
    int heldAnswers() const { return m_waiting.size(); }

    // "poll <key> <after>", "history <key> <sid>", "text <key> <sid> <text>", "file <key> <sid> <name>",
    // "typing <key> <sid> <0|1>", "status <key> <status>", "profile <key> <nickname> <avatar>",
    // "close <key> <sid>", "delete <key> <sid> <id>", "bind <key>", "cancel <upload>"; a held poll
    // is "poll <key> <after> <wait_ms> <sv>".
    QStringList calls;
    // Calls whose text starts with `prefix`.
    QStringList callsOf(const QString &prefix) const;
    // The greeting each status report carried, in order (none: the site keeps its own).
    QList<std::optional<QString>> statusGreetings;
    bool released = false;

    void setSiteUrl(const QString &url) override { m_url = url; }
    QString apiUrl() const override { return m_url.isEmpty() ? QString() : m_url + QStringLiteral("/api"); }
    void poll(const QString &key, qint64 after, PollDone done, const PollHold &hold = PollHold()) override;
    void sendTyping(const QString &key, int sid, bool typing) override;
    void bindCheck(const QString &key, BindDone done) override;
    void closeSession(const QString &key, int sid, ResultDone done) override;
    void deleteMessage(const QString &key, int sid, qint64 msgId, ResultDone done) override;
    void setAgentStatus(const QString &key, int status, const std::optional<QString> &greeting,
                        ResultDone done) override;
    void saveAgentProfile(const QString &key, const QString &nickname, const QString &avatar, ResultDone done) override;
    void fetchHistory(const QString &key, int sid, HistoryDone done) override;
    void sendText(const QString &key, int sid, const QString &text, SendDone done) override;
    int sendFile(const QString &key, int sid, const QString &filePath, FileDone done,
                 UploadWatch watch = UploadWatch()) override;
    void cancelUpload(int upload) override;
    void release() override;

signals:
    void called(const QString &call);

private:
    void record(const QString &call);
    void answer(std::function<void()> reply);
    // How a send of `content` ends now.
    SiteError sendError(const QString &content) const;

    QString m_url;
    QQueue<PollAnswer> m_polls;
    QHash<int, QList<SiteMessage>> m_histories;
    qint64 m_nextId = 1000;
    QString m_sendError;
    bool m_sendUnreachable = false;
    QHash<QString, QString> m_refusals;
    QString m_statusError;
    bool m_held = false;
    QList<std::function<void()>> m_waiting;
    int m_lastUpload = 0;
};
