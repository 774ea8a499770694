/*
 * Sends the operations of the plug-in API as HTTP requests and hands their judged answers back
 * through callbacks. Ordinary operations go through postForm: the fields are form-encoded, posted
 * under size and time limits, and judged by the envelope once the reply has finished. Polls are
 * GET requests on a second network manager but end in the same judging step. A file takes two
 * requests, the upload and then a message that names it, and m_uploads and m_cancelled let the
 * upload be aborted by its number. The site address must be set before any request, because the
 * endpoint is built from m_siteBase.
 */
#include "client/csclient.h"

#include "client/networkerror.h"
#include "client/networkidle.h"
#include "client/replylimits.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <cmath>
#include <limits>

namespace {

// It already carries a query, so further parameters must be added to that query and not put in its
// place. The leading "/" fits a base that has none at its end.
const char kEndpoint[] = "/plugin.php?id=krvn_kf:api";

// QUrlQuery leaves '+' alone, and form decoders read it as a space. It also takes "%41" in a value
// for an encoded "A", so a literal '%' is escaped first.
QString queryComponent(QString text)
{
    // With '+' escaped first, its "%2B" would turn into "%252B" here. In this order "a+b%41"
    // becomes "a%2Bb%2541".
    text.replace(QLatin1Char('%'), QLatin1String("%25"));
    text.replace(QLatin1Char('+'), QLatin1String("%2B"));
    return text;
}

// Fields keep their order, and a name given twice is sent twice.
QByteArray encodeForm(const CsClient::FormFields &fields)
{
    QUrlQuery query;
    for (const auto &field : fields)
        query.addQueryItem(queryComponent(field.first), queryComponent(field.second));
    return query.toString(QUrl::FullyEncoded).toUtf8();
}

// Empty for a transfer that went well, else what went wrong as the agent reads it, its technical
// text on the lines after.
QString transferError(const QNetworkReply *reply)
{
    // Our own size or time limit is reported ahead of whatever error Qt gives for the same reply.
    const QString limited = limitedReplyError(reply);
    if (!limited.isEmpty())
        return limited;
    // Without an HTTP answer the attribute is invalid and this is 0, which stays clear of the
    // redirect range below.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    ReadableError error = readableNetworkError(reply->error(), status, reply->errorString());
    // A redirect that was not followed arrives without an error and with an empty body, which
    // would otherwise pass for success with an empty result.
    if (status >= 300 && status < 400) {
        QString detail = QStringLiteral("HTTP status %1: the redirect was not followed").arg(status);
        // Qt may also report an error for a redirect it refused; its text is then kept in brackets
        // after the status.
        if (reply->error() != QNetworkReply::NoError)
            detail += QStringLiteral(" (%1)").arg(error.detail);
        error = {QStringLiteral("站点要求跳转 %1").arg(status), detail};
    }
    return joinedError(error);
}

// Form replies, polls and uploads are all judged here, so one set of rules covers them. The reply
// must have finished.
bool judgeReply(QNetworkReply *reply, QJsonObject *root, QString *err)
{
    return judgeReplyBody(limitedReplyBody(reply), transferError(reply), root, err);
}

// The start of a body that is not the site's, for the agent to recognise a proxy's or a
// maintenance page.
QString bodyExcerpt(const QByteArray &body)
{
    constexpr int kChars = 200;
    // Far more than 200 characters take, so that blanks in front never cut one in two.
    QString text = QString::fromUtf8(body.left(64 * 1024)).trimmed();
    // Counts characters but moves in UTF-16 units: a surrogate pair counts once and moves two. 200
    // emoji therefore keep 400 units, and the cut never splits a pair.
    int cut = 0;
    for (int count = 0; cut < text.size() && count < kChars; ++count)
        cut += text.at(cut).isHighSurrogate() && cut + 1 < text.size() && text.at(cut + 1).isLowSurrogate() ? 2 : 1;
    text.truncate(cut);
    return text;
}

// A missing "data", or one that is no object, gives an empty object, so later lookups yield
// defaults instead of failing.
QJsonObject dataOf(const QJsonObject &root)
{
    return root.value(QLatin1String("data")).toObject();
}

// The name goes between the quotes as it is, so it must hold no quote or line break; the callers
// pass fixed words.
QHttpPart textPart(const QString &name, const QByteArray &body)
{
    QHttpPart part;
    part.setRawHeader("Content-Disposition", "form-data; name=\"" + name.toUtf8() + '"');
    part.setBody(body);
    return part;
}

// Browsers write these three as percent escapes in multipart file names; left raw they would end
// the quoted value or the header line.
QByteArray dispositionFileName(const QString &fileName)
{
    QByteArray name = fileName.toUtf8();
    name.replace('"', "%22");
    name.replace('\r', "%0D");
    name.replace('\n', "%0A");
    return name;
}

} // namespace

QString fileKindForName(const QString &fileName)
{
    // Only the text after the last dot counts: "a.tar.PNG" is an image, "photo." has an empty
    // suffix and is a file. The content is not looked at.
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return QStringLiteral("file");
    const QString suffix = fileName.mid(dot + 1).toLower();
    static const QStringList imageSuffixes = {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                              QStringLiteral("gif"), QStringLiteral("webp")};
    return imageSuffixes.contains(suffix) ? QStringLiteral("image") : QStringLiteral("file");
}

QString readableSize(qint64 bytes)
{
    const auto inUnits = [](qint64 value, qint64 unit, const char *name) {
        // A decimal appears only when the size is no whole multiple of the unit: 1024 gives "1
        // KB", 1536 gives "1.5 KB" and 1025 gives "1.0 KB".
        const QString number =
            value % unit == 0 ? QString::number(value / unit) : QString::number(double(value) / double(unit), 'f', 1);
        return number + QLatin1Char(' ') + QLatin1String(name);
    };
    constexpr qint64 kKilo = 1024;
    constexpr qint64 kMega = 1024 * kKilo;
    constexpr qint64 kGiga = 1024 * kMega;
    // The largest unit is tried first, so a size of exactly 1024 * 1024 reads "1 MB" and not "1024
    // KB".
    if (bytes >= kGiga)
        return inUnits(bytes, kGiga, "GB");
    if (bytes >= kMega)
        return inUnits(bytes, kMega, "MB");
    if (bytes >= kKilo)
        return inUnits(bytes, kKilo, "KB");
    return QStringLiteral("%1 字节").arg(bytes);
}

QString uploadTooLargeText(qint64 limit)
{
    return limit > 0 ? QStringLiteral("文件超过站点上限（%1）").arg(readableSize(limit))
                     : QStringLiteral("文件超过站点上限");
}

QString uploadRefusal(qint64 size, qint64 limit)
{
    // A file of exactly the limit passes. A limit of 0 or less means it is not known, and the
    // decision is left to the site, whose 413 sendFile handles.
    if (limit <= 0 || size <= limit)
        return QString();
    return uploadTooLargeText(limit) + QStringLiteral("，未发送");
}

QString normalisedSiteBase(const QString &typed)
{
    QString base = typed.trimmed();
    if (base.isEmpty())
        return QString();
    if (!base.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !base.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        base.prepend(QLatin1String("https://"));
    const int hostStart = base.indexOf(QLatin1String("://")) + 3;
    // The query goes before the path is walked, so that a "/" or ".php" inside it is not taken for
    // a path segment.
    const int question = base.indexOf(QLatin1Char('?'));
    if (question > 0)
        base.truncate(question);
    // Only the path can name a script: hosts such as bbs.php100.com are kept whole.
    const int pathStart = base.indexOf(QLatin1Char('/'), hostStart);
    if (pathStart >= 0) {
        // `segment` stands on a slash and `next` on the following one or on the end, so each round
        // moves forward and the loop ends.
        for (int segment = pathStart; segment < base.size();) {
            int next = base.indexOf(QLatin1Char('/'), segment + 1);
            if (next < 0)
                next = base.size();
            // Blanks after a name would be cut from the end below and leave a script there.
            const QStringView name = QStringView(base).mid(segment + 1, next - segment - 1).trimmed();
            if (name.endsWith(QLatin1String(".php"), Qt::CaseInsensitive)) {
                // Cutting at the slash before the name drops the script and all that follows:
                // "/a/x.php/b" leaves "/a".
                base.truncate(segment);
                break;
            }
            segment = next;
        }
    }
    // Blanks that stood before a cut-off part end the address now, as they would have at the start.
    while (base.size() > hostStart && (base.endsWith(QLatin1Char('/')) || base.back().isSpace()))
        base.chop(1);
    return base;
}

bool judgeReplyBody(const QByteArray &body, const QString &transferError, QJsonObject *root, QString *err)
{
    // Unreadable JSON gives a null document and so an empty root. Both outputs are overwritten on
    // every path and must not be null.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    *root = document.isObject() ? document.object() : QJsonObject();
    *err = root->value(QLatin1String("msg")).toString();
    if (!transferError.isEmpty()) {
        // The site's own words win over the technical text. Even "code" 0 does not make a failed
        // transfer a success.
        if (err->isEmpty())
            *err = transferError;
        return false;
    }
    const QJsonValue code = root->value(QLatin1String("code"));
    const double number = code.toDouble();
    // A proxy's or a maintenance page, an empty body, a bare array: nothing the site said.
    if (!code.isDouble() || !std::isfinite(number) || std::trunc(number) != number) {
        const QString excerpt = bodyExcerpt(body);
        *err = QStringLiteral("站点返回了无法识别的内容");
        if (!excerpt.isEmpty())
            *err += QLatin1Char('\n') + excerpt;
        return false;
    }
    // "msg" stays in err in both cases, so err can hold text on success and may be empty on a
    // refusal. Callers must go by the result, not by err.
    return number == 0;
}

// Both managers are children of the client and are destroyed with it, along with the replies they
// still own.
CsClient::CsClient(QObject *parent)
    : SiteApi(parent)
    , m_network(new QNetworkAccessManager(this))
    , m_pollNetwork(new QNetworkAccessManager(this))
{
    m_pollNetwork->setObjectName(QStringLiteral("pollNetwork"));
}

void CsClient::setSiteUrl(const QString &url)
{
    // Only requests made from now on use the new address; those under way keep theirs.
    m_siteBase = normalisedSiteBase(url);
}

// Without a base this is empty rather than a bare endpoint path, so callers can tell that no
// address is set.
QString CsClient::apiUrl() const
{
    return m_siteBase.isEmpty() ? QString() : m_siteBase + QLatin1String(kEndpoint);
}

QNetworkRequest CsClient::apiRequest(int timeoutMs) const
{
    // Tolerant parsing lets Qt repair characters in the typed address that a strict URL would
    // refuse.
    return apiRequest(QUrl(apiUrl(), QUrl::TolerantMode), timeoutMs);
}

// The time-out set here only ends a transfer that has gone quiet. One that keeps trickling is
// bounded by limitReply, which is applied to the reply after sending.
QNetworkRequest CsClient::apiRequest(const QUrl &url, int timeoutMs) const
{
    QNetworkRequest request(url);
    // Qt 5 follows no redirects by default; this is the browsers' rule (never from https to http).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(timeoutMs);
    return request;
}

// The caller must arrange for the returned reply to be deleted; both callers do so when it
// finishes.
QNetworkReply *CsClient::postEncoded(const FormFields &fields, int timeoutMs)
{
    QNetworkRequest request = apiRequest(timeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    QNetworkReply *reply = m_network->post(request, encodeForm(fields));
    limitReply(reply, CsClientTuning::maxReplyBytes, CsClientTuning::requestTotalMs, true);
    return reply;
}

// The connection's context is the client: once the client is destroyed or disconnected from the
// reply, `done` is not called.
void CsClient::judgeWhenFinished(QNetworkReply *reply, ReplyDone done)
{
    connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done)] {
        QJsonObject root;
        QString err;
        const bool ok = judgeReply(reply, &root, &err);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        done(ok, root, SiteError(err, !ok && siteOutOfReach(status)));
        // The reply is the sender of the signal being handled, so it must not be deleted directly
        // here.
        reply->deleteLater();
    });
}

void CsClient::postForm(const FormFields &fields, ReplyDone done)
{
    judgeWhenFinished(postEncoded(fields, CsClientTuning::requestTimeoutMs), std::move(done));
}

// m_polledSessions carries the session list from one answer to the next. A failed poll leaves it
// as it was and hands over an empty PollReply.
void CsClient::poll(const QString &key, qint64 after, PollDone done, const PollHold &hold)
{
    pollJson(
        key, after,
        [this, done = std::move(done)](bool ok, const QJsonObject &root, const QString &err) {
            done(ok, ok ? pollReplyFromJson(dataOf(root), &m_polledSessions) : PollReply(), err);
        },
        hold);
}

void CsClient::pollJson(const QString &key, qint64 after, ReplyDone done, const PollHold &hold)
{
    QUrl url(apiUrl(), QUrl::TolerantMode);
    // Starts from the endpoint's own query; setQuery below replaces the whole query, and "id"
    // would be lost if this began empty.
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("action"), QStringLiteral("agent_poll"));
    query.addQueryItem(QStringLiteral("key"), queryComponent(key));
    query.addQueryItem(QStringLiteral("after"), QString::number(after));
    // A negative wait counts as none. Without a wait `sv` is not sent either, even when it is set.
    const int waitMs = qMax(0, hold.waitMs);
    if (waitMs > 0) {
        query.addQueryItem(QStringLiteral("wait_ms"), QString::number(waitMs));
        if (hold.sv)
            query.addQueryItem(QStringLiteral("sv"), QString::number(*hold.sv));
    }
    url.setQuery(query);
    // Nothing moves while the site holds the poll: both bounds start counting after the hold.
    QNetworkReply *reply = m_pollNetwork->get(apiRequest(url, CsClientTuning::requestTimeoutMs + waitMs));
    limitReply(reply, CsClientTuning::maxReplyBytes, CsClientTuning::requestTotalMs + waitMs, true);
    judgeWhenFinished(reply, std::move(done));
}

// Nobody is told of the outcome: the answer is not judged and a failure passes silently. The reply
// only deletes itself, and the short time-out keeps a stale typing notice from lingering.
void CsClient::sendTyping(const QString &key, int sid, bool typing)
{
    QNetworkReply *reply = postEncoded({{QStringLiteral("action"), QStringLiteral("agent_typing")},
                                        {QStringLiteral("key"), key},
                                        {QStringLiteral("session_id"), QString::number(sid)},
                                        {QStringLiteral("typing"), typing ? QStringLiteral("1") : QStringLiteral("0")}},
                                       CsClientTuning::typingTimeoutMs);
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

void CsClient::bindCheck(const QString &key, BindDone done)
{
    postForm({{QStringLiteral("action"), QStringLiteral("bind_check")}, {QStringLiteral("key"), key}},
             [done = std::move(done)](bool ok, const QJsonObject &root, const QString &err) {
                 if (!ok) {
                     done(false, err, BoundAgent());
                     return;
                 }
                 const QJsonObject data = dataOf(root);
                 BoundAgent agent;
                 agent.name = data.value(QLatin1String("agent_name")).toString();
                 agent.nickname = data.value(QLatin1String("agent_nickname")).toString();
                 agent.avatar = data.value(QLatin1String("agent_avatar")).toString();
                 agent.greeting = reportedGreeting(data);
                 // A negative limit becomes 0, which uploadRefusal reads as not known.
                 agent.maxUpload = qMax<qint64>(0, jsonInt64(data.value(QLatin1String("max_upload"))));
                 agent.pollWaitMaxMs = reportedPollWaitMaxMs(data);
                 // err goes along on success too, since it may hold a "msg" from the site.
                 done(true, err, agent);
             });
}

// Only the envelope's verdict counts; any data in the answer is dropped.
void CsClient::closeSession(const QString &key, int sid, ResultDone done)
{
    postForm({{QStringLiteral("action"), QStringLiteral("close_session")},
              {QStringLiteral("key"), key},
              {QStringLiteral("session_id"), QString::number(sid)}},
             [done = std::move(done)](bool ok, const QJsonObject &, const QString &err) { done(ok, err); });
}

void CsClient::deleteMessage(const QString &key, int sid, qint64 msgId, ResultDone done)
{
    // The id travels as decimal text, so all 64 bits arrive, which a JSON number held as a double
    // could not promise.
    postForm({{QStringLiteral("action"), QStringLiteral("delete_message")},
              {QStringLiteral("key"), key},
              {QStringLiteral("session_id"), QString::number(sid)},
              {QStringLiteral("message_id"), QString::number(msgId)}},
             [done = std::move(done)](bool ok, const QJsonObject &, const QString &err) { done(ok, err); });
}

void CsClient::setAgentStatus(const QString &key, int status, const std::optional<QString> &greeting, ResultDone done)
{
    FormFields fields = {{QStringLiteral("action"), QStringLiteral("agent_status")},
                         {QStringLiteral("key"), key},
                         {QStringLiteral("work_status"), QString::number(status)}};
    // No greeting sends no field, while an empty greeting sends an empty one, so the two stay
    // distinct on the wire.
    if (greeting)
        fields.append({QStringLiteral("greeting"), *greeting});
    postForm(fields, [done = std::move(done)](bool ok, const QJsonObject &, const QString &err) { done(ok, err); });
}

// Uses the same action as setAgentStatus but sends no "work_status", so the request names only the
// nickname and the avatar.
void CsClient::saveAgentProfile(const QString &key, const QString &nickname, const QString &avatar, ResultDone done)
{
    postForm({{QStringLiteral("action"), QStringLiteral("agent_status")},
              {QStringLiteral("key"), key},
              {QStringLiteral("nickname"), nickname},
              {QStringLiteral("avatar"), avatar}},
             [done = std::move(done)](bool ok, const QJsonObject &, const QString &err) { done(ok, err); });
}

// A failure and an answer without "messages" both give an empty list; only `ok` tells them apart.
// sid is captured because the parser needs it for the messages.
void CsClient::fetchHistory(const QString &key, int sid, HistoryDone done)
{
    postForm({{QStringLiteral("action"), QStringLiteral("agent_history")},
              {QStringLiteral("key"), key},
              {QStringLiteral("session_id"), QString::number(sid)}},
             [done = std::move(done), sid](bool ok, const QJsonObject &root, const QString &err) {
                 done(ok,
                      ok ? siteMessagesFromJson(dataOf(root).value(QLatin1String("messages")).toArray(), sid)
                         : QList<SiteMessage>(),
                      err);
             });
}

void CsClient::sendText(const QString &key, int sid, const QString &text, SendDone done)
{
    postForm({{QStringLiteral("action"), QStringLiteral("agent_send")},
              {QStringLiteral("key"), key},
              {QStringLiteral("session_id"), QString::number(sid)},
              {QStringLiteral("type"), QStringLiteral("text")},
              {QStringLiteral("content"), text}},
             [done = std::move(done)](bool ok, const QJsonObject &root, const SiteError &err) {
                 // The id is 0 on failure. The error is taken as a SiteError, so the out-of-reach
                 // mark from judgeWhenFinished is not lost on the way.
                 done(ok, ok ? jsonInt64(dataOf(root).value(QLatin1String("message_id"))) : 0, err);
             });
}

// Returns the number that cancelUpload takes. 0 means that nothing was started and `done` has
// already been called; real numbers start at 1.
int CsClient::sendFile(const QString &key, int sid, const QString &filePath, FileDone done, UploadWatch watch)
{
    // On the heap because the file is read after this method has returned.
    auto *file = new QFile(filePath);
    // An empty name is refused before QFile warns about it.
    if (filePath.isEmpty() || !file->open(QIODevice::ReadOnly)) {
        delete file;
        done(false, 0, QStringLiteral("无法打开文件"), QString());
        return 0;
    }
    const QString fileName = QFileInfo(filePath).fileName();

    auto *multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    multiPart->append(textPart(QStringLiteral("action"), "upload"));
    multiPart->append(textPart(QStringLiteral("key"), key.toUtf8()));
    multiPart->append(textPart(QStringLiteral("session_id"), QByteArray::number(sid)));
    QHttpPart filePart;
    filePart.setRawHeader("Content-Disposition",
                          "form-data; name=\"file\"; filename=\"" + dispositionFileName(fileName) + '"');
    // Read from disk while sending; the body and the file go with the reply.
    filePart.setBodyDevice(file);
    // setBodyDevice does not take the file over. The reply comes to own the multipart and the
    // multipart the file, so deleting the reply closes and frees all three.
    file->setParent(multiPart);
    multiPart->append(filePart);

    QNetworkReply *reply = m_network->post(apiRequest(CsClientTuning::uploadTimeoutMs), multiPart);
    multiPart->setParent(reply);
    const int upload = ++m_lastUpload;
    m_uploads.insert(upload, reply);
    // No total time is set yet, because a large file on a slow line may rightly take longer than
    // any fixed bound. A stalled one is still ended by the transfer time-out.
    limitReply(reply, CsClientTuning::maxReplyBytes, 0, true);
    // The file may take long to go; its answer may not.
    connect(reply, &QNetworkReply::uploadProgress, reply, [reply, started = false](qint64 sent, qint64 total) mutable {
        // Progress can be reported again after the last byte; `started` keeps a repeat from
        // setting the clock anew. The test on `total` ignores a report of 0 of 0, which says
        // nothing of the file.
        if (!started && total > 0 && sent == total) {
            started = true;
            limitReply(reply, 0, CsClientTuning::requestTotalMs);
        }
    });
    // An empty std::function must not be connected, as calling it would throw.
    if (watch.progress)
        connect(reply, &QNetworkReply::uploadProgress, this, watch.progress);
    connect(reply, &QNetworkReply::finished, this, [this, reply, upload, key, sid, fileName, watch, done] {
        // Taken out before any callback runs, so a cancelUpload made from one finds nothing. From
        // here on the file has gone, and the message that follows can no longer be cancelled by
        // this number.
        m_uploads.remove(upload);
        // Checked before the reply is judged, so that an abort asked for by the caller is not
        // reported as a network error. It also forgets the number.
        if (m_cancelled.remove(upload)) {
            reply->deleteLater();
            // Qt ends an aborted reply inside abort(); the caller hears of it from the event loop.
            QMetaObject::invokeMethod(
                this, [done] { done(false, 0, QStringLiteral("已取消"), QString()); }, Qt::QueuedConnection);
            return;
        }
        QJsonObject root;
        QString err;
        const bool ok = judgeReply(reply, &root, &err);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        if (status == 413) {
            // A proxy's or a server's own refusal carries no envelope; the site's carries its words.
            const QString siteText = root.value(QLatin1String("msg")).toString();
            // The site's words are used only when no limit is known. With a known limit of
            // 10485760 the line is "文件超过站点上限（10 MB）", which tells the agent more.
            const QString line =
                watch.knownLimit <= 0 && !siteText.isEmpty() ? siteText : uploadTooLargeText(watch.knownLimit);
            // When the site's words were chosen, err holds the same "msg", and it would otherwise
            // be shown twice.
            done(false, 0, line == err ? line : line + QLatin1Char('\n') + err, QString());
            return;
        }
        if (!ok) {
            done(false, 0, SiteError(err, siteOutOfReach(status)), QString());
            return;
        }
        const QJsonObject data = dataOf(root);
        // Each upload may report the current limit, so the caller can refuse the next file that is
        // too large before sending it.
        const qint64 limit = jsonInt64(data.value(QLatin1String("max_upload")));
        if (limit > 0 && watch.limitTold)
            watch.limitTold(limit);
        if (watch.uploaded)
            watch.uploaded();
        // The site keeps file ids as 32-bit integers.
        const auto fileId = qint32(quint32(quint64(jsonInt64(data.value(QLatin1String("file_id")))) & 0xffffffffu));
        // Kept for the last callback, because the answer to the message is read only for its id.
        const QString url = data.value(QLatin1String("url")).toString();
        // The kind comes from the local file name, the content from the name the site returned. If
        // this second request fails, `done` reports failure but still passes the url, as the file
        // is already on the site.
        postForm({{QStringLiteral("action"), QStringLiteral("agent_send")},
                  {QStringLiteral("key"), key},
                  {QStringLiteral("session_id"), QString::number(sid)},
                  {QStringLiteral("type"), fileKindForName(fileName)},
                  {QStringLiteral("file_id"), QString::number(fileId)},
                  {QStringLiteral("content"), data.value(QLatin1String("name")).toString()}},
                 [done, url](bool sent, const QJsonObject &sendRoot, const SiteError &error) {
                     done(sent, sent ? jsonInt64(dataOf(sendRoot).value(QLatin1String("message_id"))) : 0, error, url);
                 });
    });
    return upload;
}

void CsClient::release()
{
    // A held poll may go on for many seconds, and its answer would go nowhere: ended unheard.
    const QList<QNetworkReply *> polls = m_pollNetwork->findChildren<QNetworkReply *>();
    for (QNetworkReply *poll : polls) {
        // A finished poll already has its deletion scheduled by judgeWhenFinished.
        if (poll->isFinished())
            continue;
        // abort emits finished at once, which would call the poll's callback, so the connection
        // must go first. The handler it removes also did the deleting, hence the explicit
        // deleteLater below.
        disconnect(poll, nullptr, this, nullptr);
        poll->abort();
        poll->deleteLater();
    }
    // Only m_network is handed over, as no poll is left running; sends and uploads under way
    // belong to it.
    deleteWhenNetworkIdle(this, m_network);
}

void CsClient::cancelUpload(int upload)
{
    // An unknown number, 0 or an upload that has already ended gives null, and the call does
    // nothing.
    QNetworkReply *reply = m_uploads.value(upload);
    if (!reply)
        return;
    // Must come before abort: the finished handler runs inside that call and looks here to tell a
    // cancelled upload from a failed one.
    m_cancelled.insert(upload);
    reply->abort();
}
