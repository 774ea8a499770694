#pragma once
// The client of the site's customer-service plug-in API. It knows nothing of the settings: callers
// hand in the site address and pass the agent key to every operation. Every operation returns at
// once; its completion runs later, once, on the GUI thread (only sendFile on a file that cannot be
// opened answers before it returns). An error text's first line is for the agent (the site's own
// "msg", else a short Chinese text); for a failed transfer the technical text follows on the lines
// after it (errorLine and errorDetail in networkerror.h).
#include "client/jsonint.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QUrl;

// Knobs that tests turn down; the program never changes them. Transfer time-outs in ms, counted
// from the last data moved.
namespace CsClientTuning {
inline int requestTimeoutMs = 20000;
inline int typingTimeoutMs = 5000;
inline int uploadTimeoutMs = 60000;
// However steadily it trickles, an API request ends this long after it was sent (an upload only
// counts from the moment its file has gone).
inline int requestTotalMs = 60000;
// An API reply larger than this is ended: the site's replies are a few hundred KB at most.
inline qint64 maxReplyBytes = qint64(32) * 1024 * 1024;
// A poll unanswered this long is shown as slow; it keeps waiting for its time-out.
inline int slowReplyMs = 5000;
} // namespace CsClientTuning

// The site base that the API endpoint hangs from, made of a typed address: https:// in front
// when no scheme is given, the query and a script name (the first path segment ending in ".php")
// with all after it cut off, no trailing "/". The host and port stay as typed.
QString normalisedSiteBase(const QString &typed);

// Judges a finished reply by the site's envelope (an object with a numeric "code"). transferError
// is empty for a transfer that went well, else its text. ok only for a good transfer with "code"
// 0. err is "msg", else the transfer's error, else for a body that is no envelope
// "站点返回了无法识别的内容" with the body's first 200 characters on a line of their own.
bool judgeReplyBody(const QByteArray &body, const QString &transferError, QJsonObject *root, QString *err);

// "image" when the name's suffix is png, jpg, jpeg, gif or webp in any letter case, else "file".
QString fileKindForName(const QString &fileName);

// A byte count as the site writes its limits: "10 MB" and "512 KB" for whole units, "1.5 MB"
// otherwise, "300 字节" below a KB.
QString readableSize(qint64 bytes);
// What the agent reads when the site refuses a file as too large: "文件超过站点上限（10 MB）", the
// limit left out when it is not known (0).
QString uploadTooLargeText(qint64 limit);
// The refusal of a file of `size` bytes before anything is sent, when the site's limit is known
// and the file is over it; empty otherwise.
QString uploadRefusal(qint64 size, qint64 limit);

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

// The agent's greeting as a bind check or poll reply's data reports it: none when the member
// "agent_greeting" is absent (or no string); an empty string is the site's greeting being empty.
std::optional<QString> reportedGreeting(const QJsonObject &data);

// What a bind check tells of the agent; all empty when it failed.
struct BoundAgent
{
    QString name;
    QString nickname;
    QString avatar;
    std::optional<QString> greeting;
    // The site's upload limit in bytes, 0 when the site does not tell it.
    qint64 maxUpload = 0;
};

class CsClient : public QObject
{
    Q_OBJECT
public:
    using FormFields = QList<QPair<QString, QString>>;
    using ReplyDone = std::function<void(bool ok, const QJsonObject &root, const QString &err)>;
    using ResultDone = std::function<void(bool ok, const QString &err)>;
    using BindDone = std::function<void(bool ok, const QString &err, const BoundAgent &agent)>;
    using HistoryDone = std::function<void(bool ok, const QJsonArray &messages, const QString &err)>;
    using SendDone = std::function<void(bool ok, qint64 msgId, const QString &err)>;
    using FileDone = std::function<void(bool ok, qint64 msgId, const QString &err, const QString &fileUrl)>;

    explicit CsClient(QObject *parent = nullptr);

    void setSiteUrl(const QString &url);
    QString apiUrl() const;

    void postForm(const FormFields &fields, ReplyDone done);

    void poll(const QString &key, qint64 after, ReplyDone done);
    void sendTyping(const QString &key, int sid, bool typing);
    void bindCheck(const QString &key, BindDone done);
    void closeSession(const QString &key, int sid, ResultDone done);
    void deleteMessage(const QString &key, int sid, qint64 msgId, ResultDone done);
    // Without a greeting (std::nullopt) the site keeps the one it has; an empty one clears it.
    void setAgentStatus(const QString &key, int status, const std::optional<QString> &greeting, ResultDone done);
    void saveAgentProfile(const QString &key, const QString &nickname, const QString &avatar, ResultDone done);
    void fetchHistory(const QString &key, int sid, HistoryDone done);
    void sendText(const QString &key, int sid, const QString &text, SendDone done);
    // Returns a number for cancelUpload, 0 when done has been called already.
    int sendFile(const QString &key, int sid, const QString &filePath, FileDone done,
                 UploadWatch watch = UploadWatch());
    // Ends the upload while the file is on its way: its completion follows later with ok false and
    // "已取消". Nothing once the file is at the site.
    void cancelUpload(int upload);

private:
    QNetworkRequest apiRequest(int timeoutMs) const;
    QNetworkRequest apiRequest(const QUrl &url, int timeoutMs) const;
    QNetworkReply *postEncoded(const FormFields &fields, int timeoutMs);
    void judgeWhenFinished(QNetworkReply *reply, ReplyDone done);

    QNetworkAccessManager *m_network = nullptr;
    QString m_siteBase;
    // Uploads still sending their file, by the number sendFile gave.
    QHash<int, QNetworkReply *> m_uploads;
    QSet<int> m_cancelled;
    int m_lastUpload = 0;
};
