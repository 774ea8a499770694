#pragma once

#include "client/siteapi.h"
#include "store/chatmessage.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

class Conversations;

// What the agent sends and takes back in one binding: a copy of each text, picture or file goes
// into the session's list at once and to the site; the site's answer confirms it under the site's
// id or keeps it as failed, to be sent again. A copy the site could not be reached for waits in a
// queue, and so does everything written after it; once a poll gets through they go by themselves
// in the order written, each answered before the next. Files on their way can be cancelled.
// Deleting a message and ending a session are asked of the site here too. Whoever shows the
// conversation listens to the signals; no widget in it.
class Outbox : public QObject
{
    Q_OBJECT
public:
    // The requests whose failure the agent is told of.
    enum class Request {
        Send,
        Delete,
        EndSession,
    };
    Q_ENUM(Request)

    // `key` is asked for the agent key as each request goes out.
    Outbox(SiteApi *site, Conversations *conversations, std::function<QString()> key, QObject *parent = nullptr);

    // The site's upload limit in bytes as the binding's settings have it, 0 when not known: a
    // bigger file is not sent at all.
    void setUploadLimit(qint64 limit) { m_uploadLimit = limit; }
    qint64 uploadLimit() const { return m_uploadLimit; }

    // The agent's copies take ids counting down from here; kept below every temporary id the
    // lists hold, also those that come back from disk.
    qint64 nextTempId = -1;

    // A copy of the trimmed text goes into the list and to the site; its id, 0 for an empty text.
    qint64 sendText(int sid, const QString &text);
    // A picture ("image") or a file ("file"). Over the known limit nothing is sent and no copy
    // kept; 0 is returned then.
    qint64 sendFile(int sid, const QString &type, const QString &path);
    // A failed copy goes again as it is; false when there is no failed copy with that id (a queued
    // one goes by itself). The message is looked for in session `likely` first.
    bool resend(qint64 id, int likely = 0);

    // Copies waiting for the site.
    int queuedCount() const { return int(m_queue.size()); }
    // A poll got through: the queue starts going once the handlers of the poll have merged what
    // it brought, which may confirm a queued copy the site had already.
    void onSiteReached();
    // The lists came back from disk: the queued copies they hold wait here again.
    void findQueued();
    // A queued copy the agent takes back, out of its list and the queue; false when it is not
    // queued or already on its way. The copy is left in `taken`.
    bool withdraw(qint64 id, int likely = 0, ChatMessage *taken = nullptr);
    // Ends the upload of a copy while its file is on its way; its failure then tells no error.
    void cancelUpload(qint64 id);
    bool uploading(qint64 id) const { return m_uploads.contains(id); }
    // Takes a message out of its list, and the site's copy with it; a copy the site never had
    // only when it failed. The session it left, 0 when nothing was deleted.
    int deleteMessage(qint64 id, int likely = 0);
    // The session leaves the list at once and the site is asked to end it; false when it is not
    // listed.
    bool endSession(int sid);

    // The session whose list holds the message, `likely` looked at first; 0 when none does.
    int sessionOfMessage(qint64 id, int likely = 0) const;

signals:
    // A copy is about to take its id: histories still being read must be in first, so that the id
    // falls below those they bring.
    void addingCopy(int sid);
    // A copy went into the session's list.
    void copyAdded(int sid, const ChatMessage &message);
    // The message under `id` is now `message`: confirmed under the site's id, failed, or on its
    // way again.
    void messageChanged(int sid, qint64 id, const ChatMessage &message);
    // The message left the list (deleted, or a copy whose site copy was there already).
    void messageRemoved(int sid, qint64 id);
    // The agent's file is at the site under `key`; the cache may take it from `url`.
    void fileSent(int sid, qint64 id, const QString &url, const QString &key);
    // Percent of a copy's upload; its bar ends with uploadEnded.
    void uploadProgress(qint64 id, int percent);
    // The same in bytes of the request: `total` 0 while not known.
    void uploadBytes(qint64 id, qint64 sent, qint64 total);
    void uploadEnded(qint64 id);
    // The site told its upload limit, and it differs from the one known.
    void uploadLimitTold(qint64 limit);
    // `err` as the client reports it, its first line meant to follow `prefix`.
    void failed(Outbox::Request request, const QString &prefix, const QString &err);
    void succeeded(Outbox::Request request);
    // The number of queued copies changed.
    void queueChanged(int count);

private:
    // A copy written while others wait goes behind them: `queued` then.
    qint64 addCopy(int sid, const QString &type, const QString &content, const QString &fileName,
                   const QString &filePath, bool queued);
    // Hands the copy to the site; its answer confirms the copy or marks it failed.
    void sendCopy(int sid, qint64 id);
    void onTextAnswer(bool ok, qint64 siteId, const SiteError &err, int sid, qint64 id);
    void onFileAnswer(bool ok, qint64 siteId, const SiteError &err, int sid, qint64 id, const QString &fileUrl);
    void onUploadProgress(qint64 id, qint64 sent, qint64 total);
    void onUploaded(qint64 id);
    void onLimitTold(qint64 limit);
    void confirm(int sid, qint64 id, qint64 siteId);
    void markFailed(int sid, qint64 id, const QString &err, const QString &prefix);
    // The site was out of reach for the copy: it waits for the next poll that gets through.
    void markQueued(int sid, qint64 id);
    void enqueue(int sid, qint64 id);
    void dequeue(qint64 id);
    // The copy's send is over. The queue goes on unless the site was out of reach for it.
    void settled(qint64 id, bool goOn);
    void sendNextQueued();
    // The site's answer to `request` told as succeeded or failed, while this outbox is there.
    SiteApi::ResultDone answerTelling(Request request, const QString &prefix);

    SiteApi *m_site = nullptr;
    Conversations *m_conversations = nullptr;
    std::function<QString()> m_key;
    qint64 m_uploadLimit = 0;
    // Copies whose file is on its way, and the site client's number for each upload.
    QHash<qint64, int> m_uploads;
    // Uploads the agent cancelled: their failure is no error to report.
    QSet<qint64> m_cancelled;
    struct Queued
    {
        int sid = 0;
        qint64 id = 0;
    };
    // In the order written: temporary ids count down, so by falling id.
    QList<Queued> m_queue;
    // The queued copy on its way, 0 when none is.
    qint64 m_queueSending = 0;
    bool m_queueStartPosted = false;
};
