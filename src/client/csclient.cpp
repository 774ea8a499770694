#include "client/csclient.h"

#include "client/networkerror.h"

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

const char kEndpoint[] = "/plugin.php?id=krvn_kf:api";

// QUrlQuery leaves '+' alone, and form decoders read it as a space. It also takes "%41" in a value
// for an encoded "A", so a literal '%' is escaped first.
QString queryComponent(QString text)
{
    text.replace(QLatin1Char('%'), QLatin1String("%25"));
    text.replace(QLatin1Char('+'), QLatin1String("%2B"));
    return text;
}

QByteArray encodeForm(const CsClient::FormFields &fields)
{
    QUrlQuery query;
    for (const auto &field : fields)
        query.addQueryItem(queryComponent(field.first), queryComponent(field.second));
    return query.toString(QUrl::FullyEncoded).toUtf8();
}

// A JSON number holding a 32-bit integer; anything else reads as 0.
int envelopeCode(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (std::trunc(number) != number || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
        return 0;
    return int(number);
}

// The reply envelope: ok only for a good transfer and "code" 0; err is "msg", else the transport's
// error as the agent reads it, its technical text on the lines after.
bool judgeReply(QNetworkReply *reply, QJsonObject *root, QString *err)
{
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    const QJsonDocument document = QJsonDocument::fromJson(body);
    *root = document.isObject() ? document.object() : QJsonObject();
    *err = root->value(QLatin1String("msg")).toString();
    const int code = envelopeCode(root->value(QLatin1String("code")));

    bool transferred = reply->error() == QNetworkReply::NoError;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    ReadableError transportError = readableNetworkError(reply->error(), status, reply->errorString());
    // A redirect that was not followed arrives without an error and with an empty body, which
    // would otherwise pass for success with an empty result.
    if (status >= 300 && status < 400) {
        QString detail = QStringLiteral("HTTP status %1: the redirect was not followed").arg(status);
        if (!transferred)
            detail += QStringLiteral(" (%1)").arg(transportError.detail);
        transferred = false;
        transportError = {QStringLiteral("站点要求跳转 %1").arg(status), detail};
    }
    if (!transferred && err->isEmpty())
        *err = joinedError(transportError);
    return transferred && code == 0;
}

QJsonObject dataOf(const QJsonObject &root)
{
    return root.value(QLatin1String("data")).toObject();
}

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

qint64 jsonInt64(const QJsonValue &value)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().trimmed().toLongLong(&ok, 10);
        return ok ? number : 0;
    }
    if (value.isDouble()) {
        // Integers parsed from text keep all 64 bits here; a double has only 53.
        const QVariant exact = value.toVariant();
        if (exact.userType() == QMetaType::LongLong)
            return exact.toLongLong();
        const double number = value.toDouble();
        if (number >= 9223372036854775808.0)
            return std::numeric_limits<qint64>::max();
        if (number <= -9223372036854775808.0)
            return std::numeric_limits<qint64>::min();
        return qint64(number);
    }
    return 0;
}

QString fileKindForName(const QString &fileName)
{
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return QStringLiteral("file");
    const QString suffix = fileName.mid(dot + 1).toLower();
    static const QStringList imageSuffixes = {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                              QStringLiteral("gif"), QStringLiteral("webp")};
    return imageSuffixes.contains(suffix) ? QStringLiteral("image") : QStringLiteral("file");
}

CsClient::CsClient(QObject *parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
{}

void CsClient::setSiteUrl(const QString &url)
{
    QString base = url.trimmed();
    if (base.isEmpty()) {
        m_siteBase.clear();
        return;
    }
    if (!base.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !base.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        base.prepend(QLatin1String("https://"));
    const int question = base.indexOf(QLatin1Char('?'));
    if (question > 0)
        base.truncate(question);
    // Drop a script name such as ".../plugin.php" together with what follows it.
    const int php = base.lastIndexOf(QLatin1String(".php"), -1, Qt::CaseInsensitive);
    if (php > 0) {
        const int slash = base.lastIndexOf(QLatin1Char('/'), php);
        if (slash > 0)
            base.truncate(slash);
    }
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    m_siteBase = base;
}

QString CsClient::apiUrl() const
{
    return m_siteBase.isEmpty() ? QString() : m_siteBase + QLatin1String(kEndpoint);
}

QNetworkRequest CsClient::apiRequest(int timeoutMs) const
{
    return apiRequest(QUrl(apiUrl(), QUrl::TolerantMode), timeoutMs);
}

QNetworkRequest CsClient::apiRequest(const QUrl &url, int timeoutMs) const
{
    QNetworkRequest request(url);
    // Qt 5 follows no redirects by default; this is the browsers' rule (never from https to http).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(timeoutMs);
    return request;
}

QNetworkReply *CsClient::postEncoded(const FormFields &fields, int timeoutMs)
{
    QNetworkRequest request = apiRequest(timeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    return m_network->post(request, encodeForm(fields));
}

void CsClient::judgeWhenFinished(QNetworkReply *reply, ReplyDone done)
{
    connect(reply, &QNetworkReply::finished, this, [reply, done = std::move(done)] {
        QJsonObject root;
        QString err;
        const bool ok = judgeReply(reply, &root, &err);
        done(ok, root, err);
        reply->deleteLater();
    });
}

void CsClient::postForm(const FormFields &fields, ReplyDone done)
{
    judgeWhenFinished(postEncoded(fields, CsClientTuning::requestTimeoutMs), std::move(done));
}

void CsClient::poll(const QString &key, qint64 after, ReplyDone done)
{
    QUrl url(apiUrl(), QUrl::TolerantMode);
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("action"), QStringLiteral("agent_poll"));
    query.addQueryItem(QStringLiteral("key"), queryComponent(key));
    query.addQueryItem(QStringLiteral("after"), QString::number(after));
    url.setQuery(query);
    judgeWhenFinished(m_network->get(apiRequest(url, CsClientTuning::requestTimeoutMs)), std::move(done));
}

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
                     done(false, err, QString(), QString(), QString());
                     return;
                 }
                 const QJsonObject data = dataOf(root);
                 done(true, err, data.value(QLatin1String("agent_name")).toString(),
                      data.value(QLatin1String("agent_nickname")).toString(),
                      data.value(QLatin1String("agent_avatar")).toString());
             });
}

void CsClient::closeSession(const QString &key, int sid, ResultDone done)
{
    postForm({{QStringLiteral("action"), QStringLiteral("close_session")},
              {QStringLiteral("key"), key},
              {QStringLiteral("session_id"), QString::number(sid)}},
             [done = std::move(done)](bool ok, const QJsonObject &, const QString &err) { done(ok, err); });
}

void CsClient::deleteMessage(const QString &key, int sid, qint64 msgId, ResultDone done)
{
    postForm({{QStringLiteral("action"), QStringLiteral("delete_message")},
              {QStringLiteral("key"), key},
              {QStringLiteral("session_id"), QString::number(sid)},
              {QStringLiteral("message_id"), QString::number(msgId)}},
             [done = std::move(done)](bool ok, const QJsonObject &, const QString &err) { done(ok, err); });
}

void CsClient::setAgentStatus(const QString &key, int status, const QString &greeting, ResultDone done)
{
    postForm({{QStringLiteral("action"), QStringLiteral("agent_status")},
              {QStringLiteral("key"), key},
              {QStringLiteral("work_status"), QString::number(status)},
              {QStringLiteral("greeting"), greeting}},
             [done = std::move(done)](bool ok, const QJsonObject &, const QString &err) { done(ok, err); });
}

void CsClient::saveAgentProfile(const QString &key, const QString &nickname, const QString &avatar, ResultDone done)
{
    postForm({{QStringLiteral("action"), QStringLiteral("agent_status")},
              {QStringLiteral("key"), key},
              {QStringLiteral("nickname"), nickname},
              {QStringLiteral("avatar"), avatar}},
             [done = std::move(done)](bool ok, const QJsonObject &, const QString &err) { done(ok, err); });
}

void CsClient::fetchHistory(const QString &key, int sid, HistoryDone done)
{
    postForm({{QStringLiteral("action"), QStringLiteral("agent_history")},
              {QStringLiteral("key"), key},
              {QStringLiteral("session_id"), QString::number(sid)}},
             [done = std::move(done)](bool ok, const QJsonObject &root, const QString &err) {
                 done(ok, ok ? dataOf(root).value(QLatin1String("messages")).toArray() : QJsonArray(), err);
             });
}

void CsClient::sendText(const QString &key, int sid, const QString &text, SendDone done)
{
    postForm({{QStringLiteral("action"), QStringLiteral("agent_send")},
              {QStringLiteral("key"), key},
              {QStringLiteral("session_id"), QString::number(sid)},
              {QStringLiteral("type"), QStringLiteral("text")},
              {QStringLiteral("content"), text}},
             [done = std::move(done)](bool ok, const QJsonObject &root, const QString &err) {
                 done(ok, ok ? jsonInt64(dataOf(root).value(QLatin1String("message_id"))) : 0, err);
             });
}

void CsClient::sendFile(const QString &key, int sid, const QString &filePath, FileDone done)
{
    auto *file = new QFile(filePath);
    // An empty name is refused before QFile warns about it.
    if (filePath.isEmpty() || !file->open(QIODevice::ReadOnly)) {
        delete file;
        done(false, 0, QStringLiteral("无法打开文件"), QString());
        return;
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
    file->setParent(multiPart);
    multiPart->append(filePart);

    QNetworkReply *reply = m_network->post(apiRequest(CsClientTuning::uploadTimeoutMs), multiPart);
    multiPart->setParent(reply);
    connect(reply, &QNetworkReply::finished, this, [this, reply, key, sid, fileName, done = std::move(done)] {
        QJsonObject root;
        QString err;
        const bool ok = judgeReply(reply, &root, &err);
        reply->deleteLater();
        if (!ok) {
            done(false, 0, err, QString());
            return;
        }
        const QJsonObject data = dataOf(root);
        // The site keeps file ids as 32-bit integers.
        const auto fileId = qint32(quint32(quint64(jsonInt64(data.value(QLatin1String("file_id")))) & 0xffffffffu));
        const QString url = data.value(QLatin1String("url")).toString();
        postForm({{QStringLiteral("action"), QStringLiteral("agent_send")},
                  {QStringLiteral("key"), key},
                  {QStringLiteral("session_id"), QString::number(sid)},
                  {QStringLiteral("type"), fileKindForName(fileName)},
                  {QStringLiteral("file_id"), QString::number(fileId)},
                  {QStringLiteral("content"), data.value(QLatin1String("name")).toString()}},
                 [done, url](bool sent, const QJsonObject &sendRoot, const QString &error) {
                     done(sent, sent ? jsonInt64(dataOf(sendRoot).value(QLatin1String("message_id"))) : 0, error, url);
                 });
    });
}
