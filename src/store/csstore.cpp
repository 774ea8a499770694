#include "store/csstore.h"

#include "system/datafolder.h"
#include "system/privatedir.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>

#include <optional>

namespace {

QJsonArray readArrayFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    file.close();
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    return document.isArray() ? document.array() : QJsonArray();
}

// The old file is replaced only once the new one is on disk whole; a failed or short write
// leaves the old one (or none) behind, never a cut-off file.
bool writeWhole(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Set on the new file before it takes the old one's place; visitors' messages are private.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool isWebAddress(const QUrl &url)
{
    const QString scheme = url.scheme();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// The body of a download that arrived whole from an http or https address, else nothing.
std::optional<QByteArray> downloadedBody(QNetworkReply *reply)
{
    if (reply->error() != QNetworkReply::NoError || !isWebAddress(reply->url()))
        return std::nullopt;
    // Qt reports a redirect it did not follow as a success with an empty body.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299)
        return std::nullopt;
    QByteArray body = reply->readAll();
    // Should a connection that closes early ever end without an error, the announced length
    // still tells. With a content encoding the header counts the compressed bytes instead.
    if (reply->hasRawHeader("Content-Length") && !reply->hasRawHeader("Content-Encoding")) {
        bool ok = false;
        const qint64 announced = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
        if (!ok || announced != body.size())
            return std::nullopt;
    }
    return body;
}

} // namespace

CsStore::CsStore(QObject *parent)
    : QObject(parent)
{
    const QString appData = DataFolder::path();
    // Without a per-user folder the store stays empty rather than writing below the file-system root.
    if (!appData.isEmpty()) {
        m_root = appData + QStringLiteral("/cs_data");
        makeOwnerOnlyFolder(appData);
        makeOwnerOnlyFolder(m_root);
        makeOwnerOnlyFolder(m_root + QStringLiteral("/files"));
    }
    m_network = new QNetworkAccessManager(this);
}

QString CsStore::rootPath() const
{
    return m_root;
}

QJsonArray CsStore::loadSessions() const
{
    if (m_root.isEmpty())
        return {};
    return readArrayFile(m_root + QStringLiteral("/sessions.json"));
}

void CsStore::saveSessions(const QJsonArray &sessions)
{
    if (m_root.isEmpty())
        return;
    writeWhole(m_root + QStringLiteral("/sessions.json"), QJsonDocument(sessions).toJson(QJsonDocument::Compact));
}

QJsonArray CsStore::loadHistory(int sessionId) const
{
    if (m_root.isEmpty())
        return {};
    return readArrayFile(historyPath(sessionId));
}

void CsStore::saveHistory(int sessionId, const QJsonArray &messages)
{
    if (m_root.isEmpty())
        return;
    writeWhole(historyPath(sessionId), QJsonDocument(messages).toJson(QJsonDocument::Compact));
}

QString CsStore::cachedFilePath(const QString &key) const
{
    // Only the digest of the key names the file, so nothing the site sends can steer the path.
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Md5).toHex();
    return m_root + QStringLiteral("/files/") + QString::fromLatin1(digest);
}

bool CsStore::hasCachedFile(const QString &key) const
{
    return !m_root.isEmpty() && QFileInfo::exists(cachedFilePath(key));
}

void CsStore::fetchFile(const QString &url, const QString &key, std::function<void(const QString &path)> done)
{
    const QString path = cachedFilePath(key);
    const QFileInfo cached(path);
    if (!m_root.isEmpty() && cached.isFile() && cached.size() > 0) {
        if (done)
            done(path);
        return;
    }
    if (url.isEmpty()) {
        if (done)
            done(QString());
        return;
    }

    const QUrl address(url, QUrl::TolerantMode);
    if (m_root.isEmpty() || !isWebAddress(address)) {
        // To the caller this is just a failed download, answered from the event loop like one.
        QTimer::singleShot(0, this, [done] {
            if (done)
                done(QString());
        });
        return;
    }

    QNetworkRequest request(address);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(CsStoreTuning::downloadTimeoutMs);
    QNetworkReply *reply = m_network->get(request);
    // Qt refuses redirects to other schemes itself today; the cache must not depend on that.
    connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl &target) {
        if (!isWebAddress(target))
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [reply, path, done] {
        const std::optional<QByteArray> body = downloadedBody(reply);
        const bool ok = body && writeWhole(path, *body);
        reply->deleteLater();
        if (done)
            done(ok ? path : QString());
    });
}

QString CsStore::historyPath(int sessionId) const
{
    return m_root + QStringLiteral("/history_") + QString::number(sessionId) + QStringLiteral(".json");
}

QString safeFileName(const QString &name)
{
    QString safe;
    safe.reserve(name.size());
    for (const QChar c : name) {
        const bool refused = c.unicode() < 0x20 || c.unicode() == 0x7f || QStringLiteral("/\\:*?\"<>|").contains(c);
        safe += refused ? QLatin1Char('_') : c;
    }
    while (safe.startsWith(QLatin1Char('.')) || safe.startsWith(QLatin1Char(' ')))
        safe.remove(0, 1);
    while (safe.endsWith(QLatin1Char('.')) || safe.endsWith(QLatin1Char(' ')))
        safe.chop(1);
    constexpr int kMax = 120;
    if (safe.size() > kMax) {
        const int dot = safe.lastIndexOf(QLatin1Char('.'));
        const QString extension = dot > 0 && safe.size() - dot <= 16 ? safe.mid(dot) : QString();
        safe = safe.left(kMax - extension.size()) + extension;
    }
    // Names Windows keeps for devices, with or without an extension.
    static const QRegularExpression reserved(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\\..*)?$"),
                                             QRegularExpression::CaseInsensitiveOption);
    if (reserved.match(safe).hasMatch())
        safe.prepend(QLatin1Char('_'));
    return safe.isEmpty() ? QStringLiteral("file") : safe;
}

QString CsStore::openableCopy(const QString &cachedPath, const QString &fileName)
{
    const QFileInfo cached(cachedPath);
    if (!cached.isFile())
        return QString();
    const QString folder = cached.absolutePath() + QStringLiteral("/named/") + cached.fileName();
    const QString target = folder + QLatin1Char('/') + safeFileName(fileName);
    const QFileInfo existing(target);
    if (existing.isFile() && existing.size() == cached.size())
        return target;
    if (!PrivateDir::ensure(folder))
        return QString();
    QFile::remove(target);
    if (!QFile::copy(cachedPath, target))
        return QString();
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return target;
}
