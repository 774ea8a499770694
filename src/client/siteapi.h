#pragma once
// What the site's plug-in API answers, as typed data, and the interface the workbench talks to it
// through. CsClient is the one over HTTP; tests put an in-process one in its place. The JSON of a
// reply is read here, once, and nowhere above.

#include "client/visitorcontext.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// Who wrote a site message. Anything but "visitor" shows on the agent's side; only "agent"
// confirms the agent's own copies.
enum class SiteSender {
    Visitor,
    Agent,
    Other,
};

struct SiteMessage
{
    qint64 id = 0;
    // "session_id" of a poll message; a history's rows carry the session they were asked for.
    int sessionId = 0;
    SiteSender sender = SiteSender::Other;
    QString type;
    QString content;
    qint64 createdAt = 0;
    // A "file" object that is there and not empty.
    bool hasFile = false;
    QString fileName;
    QString fileUrl;

    bool fromAgent() const { return sender != SiteSender::Visitor; }
};

struct SiteSession
{
    int id = 0;
    QString visitorName;
    QString lastMessage;
    // The site's own count, not what this machine has read.
    int unread = 0;
    // Only from a site with the visitor extension.
    std::optional<VisitorContext> visitor;
};

struct PollReply
{
    qint64 cursor = 0;
    QString agentName;
    QString agentNickname;
    QString agentAvatar;
    // None when the site reports none.
    std::optional<QString> agentGreeting;
    // 1 to 3 when the site reports one, else 0.
    int workStatus = 0;
    // In the site's order: the first is the one to open when none is.
    QList<SiteSession> sessions;
    QList<SiteMessage> messages;
    // The longest the site holds a poll ("poll_wait_max_ms"), 0 from a site that answers at once.
    qint64 pollWaitMaxMs = 0;
    // The site's state version ("sv"); none from a site that does not hold polls.
    std::optional<qint64> sv;
    // Which reading of the site's list `sessions` is: replies of one client with the same number
    // carry the same list, value for value (the site sent it again unchanged). 0: not numbered.
    qint64 sessionsNumber = 0;
};

// The session list of the last poll answer, kept to tell whether the next one repeats it.
struct PolledSessions
{
    QJsonArray json;
    QList<SiteSession> sessions;
    qint64 number = 0;
};

// What a poll asks the site to hold it for. The default asks for an answer at once.
struct PollHold
{
    // How long the site may hold the poll while nothing changes; 0: answer at once.
    int waitMs = 0;
    // The state version of the answer before; none on the first poll of a run.
    std::optional<qint64> sv;
};

// What a bind check tells of the agent; all empty when it failed.
struct BoundAgent
{
    QString name;
    QString nickname;
    QString avatar;
    std::optional<QString> greeting;
    // The site's upload limit in bytes, 0 when the site does not tell it.
    qint64 maxUpload = 0;
    // As in PollReply: 0 from a site that does not hold polls.
    qint64 pollWaitMaxMs = 0;
};

// What an upload knows and tells besides its completion; every part may be left empty.
struct UploadWatch
{
    // The site's limit as known before sending, 0 when not known; a 413 answer names it.
    qint64 knownLimit = 0;
    // Bytes of the request sent so far and in all, as they leave.
    std::function<void(qint64 sent, qint64 total)> progress;
    // The site has the file; from now on only the message is sent, and cancelUpload does nothing.
    std::function<void()> uploaded;
    // The limit the site told in its upload answer.
    std::function<void(qint64 limit)> limitTold;
};

// Why a send failed: its text (see errorLine) and whether the site was out of reach (no
// connection, a time-out, a 5xx status), so that trying again later may well succeed. Anything
// else is the site's own refusal. A bare text is a refusal, and it reads as its text.
struct SiteError
{
    SiteError() = default;
    SiteError(const QString &text, bool unreachable = false)
        : text(text)
        , unreachable(unreachable)
    {}
    operator QString() const { return text; }

    QString text;
    bool unreachable = false;
};

// A transfer that ended with this HTTP status (0: no answer at all) never reached the site's code.
bool siteOutOfReach(int httpStatus);

Q_DECLARE_METATYPE(PollReply)
Q_DECLARE_METATYPE(SiteMessage)

// The agent's greeting as a bind check or poll reply's data reports it: none when the member
// "agent_greeting" is absent (or no string); an empty string is the site's greeting being empty.
std::optional<QString> reportedGreeting(const QJsonObject &data);

// One message object of a poll reply or a history. `sessionId` 0 takes the object's own
// "session_id".
SiteMessage siteMessageFromJson(const QJsonObject &object, int sessionId = 0);
QList<SiteMessage> siteMessagesFromJson(const QJsonArray &objects, int sessionId = 0);
SiteSession siteSessionFromJson(const QJsonObject &object);
// The "data" object of a poll reply. With `before`, a session list equal to the one it holds is
// not read again and keeps its number; a different one is read, numbered anew and kept there.
PollReply pollReplyFromJson(const QJsonObject &data, PolledSessions *before = nullptr);
// "poll_wait_max_ms" of a bind check or poll reply's data: 0 when absent, not a number or not
// positive.
qint64 reportedPollWaitMaxMs(const QJsonObject &data);

// The site's operations. Every one returns at once and completes later, once, on the GUI thread
// (only sendFile on a file that cannot be opened answers before it returns). An error text's first
// line is for the agent; for a failed transfer the technical text follows on the lines after it.
class SiteApi : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    using ResultDone = std::function<void(bool ok, const QString &err)>;
    using PollDone = std::function<void(bool ok, const PollReply &reply, const QString &err)>;
    using BindDone = std::function<void(bool ok, const QString &err, const BoundAgent &agent)>;
    using HistoryDone = std::function<void(bool ok, const QList<SiteMessage> &messages, const QString &err)>;
    using SendDone = std::function<void(bool ok, qint64 msgId, const SiteError &err)>;
    using FileDone = std::function<void(bool ok, qint64 msgId, const SiteError &err, const QString &fileUrl)>;

    ~SiteApi() override = default;

    // The owner is done with it: answers still on their way are taken in whole and go nowhere, and
    // the object deletes itself once the last is in.
    virtual void release() { deleteLater(); }

    virtual void setSiteUrl(const QString &url) = 0;
    // The endpoint the binding is known by; empty without a site.
    virtual QString apiUrl() const = 0;

    // With a hold the site may keep the poll until something changes or hold.waitMs runs out.
    virtual void poll(const QString &key, qint64 after, PollDone done, const PollHold &hold = PollHold()) = 0;
    virtual void sendTyping(const QString &key, int sid, bool typing) = 0;
    virtual void bindCheck(const QString &key, BindDone done) = 0;
    virtual void closeSession(const QString &key, int sid, ResultDone done) = 0;
    virtual void deleteMessage(const QString &key, int sid, qint64 msgId, ResultDone done) = 0;
    // Without a greeting (std::nullopt) the site keeps the one it has; an empty one clears it.
    virtual void setAgentStatus(const QString &key, int status, const std::optional<QString> &greeting,
                                ResultDone done) = 0;
    virtual void saveAgentProfile(const QString &key, const QString &nickname, const QString &avatar,
                                  ResultDone done) = 0;
    virtual void fetchHistory(const QString &key, int sid, HistoryDone done) = 0;
    virtual void sendText(const QString &key, int sid, const QString &text, SendDone done) = 0;
    // Returns a number for cancelUpload, 0 when done has been called already.
    virtual int sendFile(const QString &key, int sid, const QString &filePath, FileDone done,
                         UploadWatch watch = UploadWatch()) = 0;
    // Ends the upload while the file is on its way: its completion follows later with ok false and
    // "已取消". Nothing once the file is at the site.
    virtual void cancelUpload(int upload) = 0;
};
