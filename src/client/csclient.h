#pragma once
// The client of the site's customer-service plug-in API. It knows nothing of the settings: callers
// hand in the site address and pass the agent key to every operation. Every operation returns at
// once; its completion runs later, once, on the GUI thread (only sendFile on a file that cannot be
// opened answers before it returns). An error text's first line is for the agent (the site's own
// "msg", else a short Chinese text); for a failed transfer the technical text follows on the lines
// after it (errorLine and errorDetail in networkerror.h).
#include "client/jsonint.h"
#include "client/siteapi.h"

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

class CsClient : public SiteApi
{
    Q_OBJECT
public:
    using FormFields = QList<QPair<QString, QString>>;
    using ReplyDone = std::function<void(bool ok, const QJsonObject &root, const SiteError &err)>;

    explicit CsClient(QObject *parent = nullptr);

    void setSiteUrl(const QString &url) override;
    QString apiUrl() const override;

    void postForm(const FormFields &fields, ReplyDone done);

    // Polls go on a connection pool of their own: a held one never makes a send, a history or an
    // upload wait for one of the six connections Qt opens to a host.
    void poll(const QString &key, qint64 after, PollDone done, const PollHold &hold = PollHold()) override;
    // The poll's reply as the site sent it, for checks of the site itself.
    void pollJson(const QString &key, qint64 after, ReplyDone done, const PollHold &hold = PollHold());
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

private:
    QNetworkRequest apiRequest(int timeoutMs) const;
    QNetworkRequest apiRequest(const QUrl &url, int timeoutMs) const;
    QNetworkReply *postEncoded(const FormFields &fields, int timeoutMs);
    void judgeWhenFinished(QNetworkReply *reply, ReplyDone done);

    QNetworkAccessManager *m_network = nullptr;
    QNetworkAccessManager *m_pollNetwork = nullptr;
    QString m_siteBase;
    // What the last poll answer listed: a list the site repeats is not read again.
    PolledSessions m_polledSessions;
    // Uploads still sending their file, by the number sendFile gave.
    QHash<int, QNetworkReply *> m_uploads;
    QSet<int> m_cancelled;
    int m_lastUpload = 0;
};
