#include "store/csstore.h"

#include "client/networkidle.h"
#include "client/replylimits.h"
#include "store/pollcursor.h"
#include "store/searchindex.h"
#include "store/sessionentry.h"
#include "store/storewriter.h"
#include "system/datafolder.h"
#include "system/privatedir.h"
#include "system/sharedfile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <optional>

namespace {

constexpr char kPollCursorFile[] = "poll_cursor.json";

// The stores alive, so that a wait for the writer can hand each its finished writes.
QMutex g_storesMutex;
QSet<CsStore *> g_stores;

// Damaged files set aside by readers on any thread, until a store of their folder tells of them.
QMutex g_setAsideMutex;
QList<QPair<QString, QString>> g_setAside;

// "history_5.json.bad-20240601-101500", or with "-2", "-3"... when that name is taken.
QString freeSetAsideName(const QString &path)
{
    const QString stem =
        path + QStringLiteral(".bad-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = stem;
    for (int n = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n)
        name = stem + QLatin1Char('-') + QString::number(n);
    return name;
}

bool isWebAddress(const QUrl &url)
{
    const QString scheme = url.scheme();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// Whether a download ended well from an http or https address with `received` bytes of body.
bool downloadArrivedWhole(QNetworkReply *reply, qint64 received)
{
    if (reply->error() != QNetworkReply::NoError || !isWebAddress(reply->url()))
        return false;
    // Qt reports a redirect it did not follow as a success with an empty body.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299)
        return false;
    // Should a connection that closes early ever end without an error, the announced length
    // still tells. With a content encoding the header counts the compressed bytes instead.
    if (reply->hasRawHeader("Content-Length") && !reply->hasRawHeader("Content-Encoding"))
        return announcedLength(reply->rawHeader("Content-Length")) == received;
    return true;
}

} // namespace

QString normalisedEndpoint(const QString &endpoint)
{
    QUrl url(endpoint.trimmed(), QUrl::TolerantMode);
    if (!url.isValid() || url.host().isEmpty())
        return endpoint.trimmed();
    url.setScheme(url.scheme().toLower());
    url.setHost(url.host().toLower());
    if ((url.scheme() == QLatin1String("http") && url.port() == 80) ||
        (url.scheme() == QLatin1String("https") && url.port() == 443))
        url.setPort(-1);
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path);
    return url.toString(QUrl::FullyEncoded);
}

QString bindingAgentIdentity(const QString &agentName, const QString &agentKey)
{
    if (!agentName.isEmpty())
        return QStringLiteral("name:") + agentName;
    return QStringLiteral("key:") +
           QString::fromLatin1(QCryptographicHash::hash(agentKey.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString bindingFolderName(const QString &endpoint, const QString &agentIdentity)
{
    const QByteArray identity = (normalisedEndpoint(endpoint) + QLatin1Char('\n') + agentIdentity).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex();
    return QStringLiteral("site-") + QString::fromLatin1(digest.left(16));
}

namespace {
// The names an older version kept directly in cs_data/.
bool isOldLayoutEntry(const QFileInfo &entry)
{
    const QString name = entry.fileName();
    if (entry.isDir())
        return name == QLatin1String("files");
    static const QStringList files = {QStringLiteral("sessions.json"), QStringLiteral("read_state.json"),
                                      QStringLiteral("canned_replies.json")};
    int sessionId = 0;
    // The search index with SQLite's side files, which go with it.
    return files.contains(name) || sessionIdFromHistoryFileName(name, &sessionId) ||
           name.startsWith(QLatin1String("search_index.db"));
}

// Moves what `from` holds into `to`, entry by entry, where the name is free; a folder whose
// name is taken is merged the same way. Renames only: a file is either here or there.
void moveEntries(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    const QFileInfoList entries = QDir(from).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo &entry : entries) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (!QFileInfo::exists(target))
            QDir().rename(entry.absoluteFilePath(), target);
        else if (entry.isDir() && !entry.isSymLink() && QFileInfo(target).isDir())
            moveEntries(entry.absoluteFilePath(), target);
    }
    QDir().rmdir(from);
}
} // namespace

CsStore::CsStore(QObject *parent)
    : QObject(parent)
{
    const QString appData = DataFolder::path();
    // Without a per-user folder the store stays empty rather than writing below the file-system root.
    if (!appData.isEmpty())
        m_dataRoot = appData + QStringLiteral("/cs_data");
    m_network = new QNetworkAccessManager(this);
    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &CsStore::retryUnsaved);
    QMutexLocker lock(&g_storesMutex);
    g_stores.insert(this);
}

CsStore::~CsStore()
{
    // A write still queued keeps a pointer to this store.
    StoreWriter::waitForAll();
    QMutexLocker lock(&g_storesMutex);
    g_stores.remove(this);
}

void CsStore::release()
{
    deleteWhenNetworkIdle(this, m_network);
}

void CsStore::waitForWrites()
{
    // A cursor waits for the writes before it and is asked for once they are in: one round more.
    for (bool again = true; again;) {
        again = false;
        StoreWriter::waitForAll();
        QList<CsStore *> stores;
        {
            QMutexLocker lock(&g_storesMutex);
            stores = g_stores.values();
        }
        for (CsStore *store : qAsConst(stores)) {
            if (store->thread() != QThread::currentThread())
                continue;
            const bool cursorWaited = store->m_pendingCursor >= 0;
            store->deliverWrites();
            again = again || (cursorWaited && store->m_pendingCursor < 0);
        }
    }
}

QString CsStore::dataRootPath() const
{
    return m_dataRoot;
}

bool CsStore::setBinding(const QString &endpoint, const QString &agentIdentity)
{
    m_root.clear();
    m_sessionBytesKnown = false;
    // Another user's folder is never written to, nor its files taken for ours.
    if (m_dataRoot.isEmpty() || !DataFolder::problem().isEmpty())
        return false;
    const QString folder = m_dataRoot + QLatin1Char('/') + bindingFolderName(endpoint, agentIdentity);
    if (!QDir().mkpath(folder + QStringLiteral("/files")))
        return false;
    // Visitors' messages and files are for this user alone; what an older version left readable
    // to others is narrowed here.
    for (const QString &path : {DataFolder::path(), m_dataRoot, folder, folder + QStringLiteral("/files")})
        makeOwnerOnlyFolder(path);

    // The first binding to start takes over what an older version left; the names stay the same.
    // Whether a name is taken is only known once what is being written is there.
    StoreWriter::waitForAll();
    const QFileInfoList entries = QDir(m_dataRoot).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink() || !isOldLayoutEntry(entry))
            continue;
        const QString target = folder + QLatin1Char('/') + entry.fileName();
        if (entry.isDir())
            moveEntries(entry.absoluteFilePath(), target);
        else if (!QFileInfo::exists(target))
            QDir().rename(entry.absoluteFilePath(), target);
    }
    // Files an older version or the umask of another program left readable to others.
    narrowOwnFiles(folder);
    m_root = folder;
    return true;
}

void CsStore::clearBinding()
{
    m_root.clear();
    m_sessionBytesKnown = false;
}

QString CsStore::rootPath() const
{
    return m_root;
}

QJsonArray CsStore::loadSessions()
{
    if (m_root.isEmpty())
        return {};
    StoreWriter::waitForAll();
    bool opened = false;
    m_sessionBytes = SharedFile::read(m_root + QStringLiteral("/sessions.json"), &opened);
    m_sessionBytesKnown = opened;
    const QJsonDocument document = QJsonDocument::fromJson(m_sessionBytes);
    return document.isArray() ? document.array() : QJsonArray();
}

void CsStore::saveSessions(const QJsonArray &sessions)
{
    if (m_root.isEmpty())
        return;
    const QByteArray bytes = QJsonDocument(sessions).toJson(QJsonDocument::Compact);
    // The list comes with every poll and seldom changes; the same bytes again would only cost a sync.
    if (m_sessionBytesKnown && bytes == m_sessionBytes)
        return;
    // Taken as written; a failed write forgets the bytes again, so the next list is written.
    m_sessionBytesKnown = true;
    m_sessionBytes = bytes;
    writeLater(QStringLiteral("sessions.json"), [bytes] { return bytes; });
}

QByteArray CsStore::loadReadState() const
{
    if (m_root.isEmpty())
        return {};
    StoreWriter::waitForAll();
    return SharedFile::read(m_root + QStringLiteral("/read_state.json"));
}

void CsStore::saveReadState(const QByteArray &json)
{
    if (!m_root.isEmpty())
        writeLater(QStringLiteral("read_state.json"), [json] { return json; });
}

QJsonArray CsStore::loadHistory(int sessionId) const
{
    if (m_root.isEmpty())
        return {};
    return readHistoryFile(historyFilePath(sessionId));
}

void CsStore::saveHistory(int sessionId, const QList<ChatMessage> &messages)
{
    if (m_root.isEmpty() || !usableSessionId(sessionId))
        return;
    writeLater(
        historyFileName(sessionId), [messages] { return historyJson(messages); }, sessionId, messages);
}

void CsStore::saveHistory(int sessionId, const QJsonArray &messages)
{
    if (m_root.isEmpty() || !usableSessionId(sessionId))
        return;
    QList<ChatMessage> list;
    list.reserve(messages.size());
    for (const QJsonValue &value : messages)
        list.append(ChatMessage::fromJson(value.toObject()));
    writeLater(
        historyFileName(sessionId), [messages] { return QJsonDocument(messages).toJson(QJsonDocument::Compact); },
        sessionId, list);
}

bool CsStore::historySaved(int sessionId) const
{
    if (m_root.isEmpty() || !usableSessionId(sessionId))
        return false;
    const QString path = historyFilePath(sessionId);
    // The writer keeps the order of the asks, so every ask up to the last delivered one is done.
    return m_latestAsk.value(path) <= m_deliveredAsk && !m_failedPaths.contains(path) && !m_unsaved.contains(path);
}

void CsStore::setSearchIndex(SearchIndex *index)
{
    m_searchIndex = index;
}

QJsonArray CsStore::readHistoryFile(const QString &path)
{
    StoreWriter::waitForAll();
    bool opened = false;
    const QByteArray bytes = SharedFile::read(path, &opened);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (!opened || (error.error == QJsonParseError::NoError && document.isArray()))
        return document.array();

    // The file may hold the only copy of a reply that never reached the site: it is kept aside,
    // under a name nothing writes, before anything replaces it.
    QByteArrayList pieces;
    const QJsonArray kept = readableArrayElements(bytes, &pieces);
    const QString aside = freeSetAsideName(path);
    if (!QFile::rename(path, aside))
        return kept;
    if (!kept.isEmpty()) {
        // The readable elements as they were written: QJsonDocument would round ids past 2^53.
        const QByteArray whole = '[' + pieces.join(',') + ']';
        StoreWriter::write(
            path, [whole] { return whole; }, nullptr);
    }
    {
        QMutexLocker lock(&g_setAsideMutex);
        g_setAside.append({path, aside});
    }
    QMutexLocker lock(&g_storesMutex);
    for (CsStore *store : qAsConst(g_stores))
        QMetaObject::invokeMethod(store, &CsStore::deliverSetAside, Qt::QueuedConnection);
    return kept;
}

void CsStore::deliverSetAside()
{
    QList<QPair<QString, QString>> mine;
    {
        QMutexLocker lock(&g_setAsideMutex);
        for (auto it = g_setAside.begin(); it != g_setAside.end();) {
            if (!m_root.isEmpty() && QFileInfo(it->first).absolutePath() == QFileInfo(m_root).absoluteFilePath()) {
                mine.append(*it);
                it = g_setAside.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto &file : qAsConst(mine))
        emit fileSetAside(QFileInfo(file.first).fileName(), QFileInfo(file.second).fileName());
}

QJsonArray readableArrayElements(const QByteArray &bytes, QByteArrayList *pieces)
{
    QJsonArray kept;
    const int size = bytes.size();
    int i = 0;
    while (i < size && QByteArrayLiteral(" \t\r\n").contains(bytes.at(i)))
        ++i;
    if (i >= size || bytes.at(i) != '[')
        return kept;
    const auto take = [&](int from, int to) {
        const QByteArray piece = bytes.mid(from, to - from).trimmed();
        if (piece.isEmpty())
            return;
        const QJsonDocument one = QJsonDocument::fromJson('[' + piece + ']');
        if (!one.isArray() || one.array().size() != 1)
            return;
        kept.append(one.array().at(0));
        if (pieces)
            pieces->append(piece);
    };
    int start = ++i;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (; i < size; ++i) {
        const char c = bytes.at(i);
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ']') {
            take(start, i);
            return kept;
        } else if (c == ',' && depth == 0) {
            take(start, i);
            start = i + 1;
        }
    }
    // Cut off before the array closed: the last element is cut off too, even where what is left
    // of it would still read as a shorter number or word.
    return kept;
}

bool CsStore::write(const QString &name, const QByteArray &bytes)
{
    const WriteResult result = StoreWriter::writeWhole(m_root + QLatin1Char('/') + name, bytes);
    if (!result) {
        reportFailure(m_root, result.diskFull, result.detail);
        return false;
    }
    emit fileWritten(name);
    noteSuccess();
    return true;
}

void CsStore::writeLater(const QString &name, std::function<QByteArray()> bytes, int sessionId,
                         const QList<ChatMessage> &indexed)
{
    queue(Write{m_root, name, std::move(bytes), sessionId, indexed, 0, false});
    // A change is a moment to try again what failed before.
    retryUnsaved();
}

void CsStore::queue(Write write)
{
    const QString path = write.root + QLatin1Char('/') + write.name;
    write.ask = ++m_asks;
    m_latestAsk.insert(path, write.ask);
    // Every write is the whole file: this one holds what an older failed one held.
    m_unsaved.remove(path);
    auto bytes = write.bytes;
    StoreWriter::write(path, std::move(bytes), [this, write](const WriteResult &result) {
        QMutexLocker lock(&m_finishedMutex);
        const bool first = m_finished.isEmpty();
        m_finished.append(FinishedWrite{write, result.ok(), result.diskFull, result.detail});
        if (first)
            QMetaObject::invokeMethod(this, &CsStore::deliverWrites, Qt::QueuedConnection);
    });
}

void CsStore::deliverWrites()
{
    QList<FinishedWrite> finished;
    {
        QMutexLocker lock(&m_finishedMutex);
        finished.swap(m_finished);
    }
    bool anyOk = false;
    for (const FinishedWrite &done : qAsConst(finished)) {
        const Write &write = done.write;
        const QString path = write.root + QLatin1Char('/') + write.name;
        if (write.retry)
            --m_retriesInFlight;
        if (write.root == m_root) {
            m_deliveredAsk = qMax(m_deliveredAsk, write.ask);
            // A cursor file that failed holds back no later cursor.
            if (done.ok || write.name == QLatin1String(kPollCursorFile))
                m_failedPaths.remove(path);
            else
                m_failedPaths.insert(path);
        }
        if (!done.ok) {
            if (write.name == QLatin1String("sessions.json") && write.root == m_root)
                m_sessionBytesKnown = false;
            // Kept unless a newer version of the file was asked for since.
            if (m_latestAsk.value(path) == write.ask)
                m_unsaved.insert(path, write);
            reportFailure(write.root, done.diskFull, done.detail);
            continue;
        }
        anyOk = true;
        if (write.sessionId != kNoSession && m_searchIndex && write.root == m_root)
            m_searchIndex->indexSession(write.sessionId, write.indexed);
        emit fileWritten(write.name);
    }
    if (anyOk)
        noteSuccess();
    saveCoveredCursor();
}

void CsStore::retryUnsaved()
{
    if (m_unsaved.isEmpty() || m_retriesInFlight > 0)
        return;
    const QList<Write> unsaved = m_unsaved.values();
    m_unsaved.clear();
    m_retriesInFlight = unsaved.size();
    for (Write write : unsaved) {
        write.retry = true;
        queue(write);
    }
}

void CsStore::reportFailure(const QString &folder, bool diskFull, const QString &detail)
{
    m_failing = true;
    if (!m_unsaved.isEmpty() && !m_retryTimer->isActive())
        m_retryTimer->start(CsStoreTuning::retryMs);
    emit writeFailed(QDir::toNativeSeparators(folder), diskFull, detail);
}

void CsStore::noteSuccess()
{
    if (!m_unsaved.isEmpty()) {
        // Room came back: what failed before goes too.
        retryUnsaved();
        return;
    }
    if (m_failing && m_retriesInFlight == 0) {
        m_failing = false;
        m_retryTimer->stop();
        emit writesRecovered();
    }
}

qint64 CsStore::loadPollCursor() const
{
    if (m_root.isEmpty())
        return 0;
    StoreWriter::waitForAll();
    KeptPollCursor kept;
    if (!pollCursorFromJson(SharedFile::read(m_root + QLatin1Char('/') + QLatin1String(kPollCursorFile)), &kept))
        return 0;
    for (int sid : qAsConst(kept.histories)) {
        if (!QFileInfo::exists(historyFilePath(sid)))
            return 0;
    }
    return kept.cursor;
}

void CsStore::savePollCursor(qint64 cursor, const QList<int> &histories)
{
    if (m_root.isEmpty())
        return;
    m_pendingCursor = cursor;
    m_pendingHistories = histories;
    m_cursorAsk = m_asks;
    saveCoveredCursor();
}

void CsStore::saveCoveredCursor()
{
    if (m_pendingCursor < 0 || m_deliveredAsk < m_cursorAsk || !m_failedPaths.isEmpty())
        return;
    const QByteArray bytes = pollCursorJson({m_pendingCursor, m_pendingHistories});
    m_pendingCursor = -1;
    m_pendingHistories.clear();
    writeLater(QLatin1String(kPollCursorFile), [bytes] { return bytes; });
}

QJsonObject CsStore::loadDrafts() const
{
    if (m_root.isEmpty())
        return {};
    StoreWriter::waitForAll();
    const QJsonDocument document = QJsonDocument::fromJson(SharedFile::read(m_root + QStringLiteral("/drafts.json")));
    return document.isObject() ? document.object() : QJsonObject();
}

void CsStore::saveDrafts(const QJsonObject &drafts)
{
    if (m_root.isEmpty())
        return;
    writeLater(QStringLiteral("drafts.json"),
               [drafts] { return QJsonDocument(drafts).toJson(QJsonDocument::Compact); });
}

QJsonObject CsStore::loadVisitors() const
{
    if (m_root.isEmpty())
        return {};
    StoreWriter::waitForAll();
    const QJsonDocument document = QJsonDocument::fromJson(SharedFile::read(m_root + QStringLiteral("/visitors.json")));
    return document.isObject() ? document.object() : QJsonObject();
}

void CsStore::saveVisitors(const QJsonObject &visitors)
{
    if (m_root.isEmpty())
        return;
    writeLater(QStringLiteral("visitors.json"),
               [visitors] { return QJsonDocument(visitors).toJson(QJsonDocument::Compact); });
}

QString CsStore::cachedFilePath(const QString &key) const
{
    return cachedFilePathIn(m_root, key);
}

QString CsStore::cachedFilePathIn(const QString &root, const QString &key)
{
    // Nothing to name without a binding; an empty path is never found.
    if (root.isEmpty())
        return QString();
    // Only the digest of the key names the file, so nothing the site sends can steer the path.
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Md5).toHex();
    return root + QStringLiteral("/files/") + QString::fromLatin1(digest);
}

bool CsStore::hasCachedFile(const QString &key) const
{
    return !m_root.isEmpty() && QFileInfo::exists(cachedFilePath(key));
}

void CsStore::fetchFile(const QString &url, const QString &key,
                        std::function<void(qint64 received, qint64 total)> progress,
                        std::function<void(const QString &path)> done)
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

    // Straight into the cache file's replacement as it comes, never whole in memory.
    auto file = std::make_shared<QSaveFile>(path);
    if (!file->open(QIODevice::WriteOnly)) {
        reportFailure(m_root, file->error() == QFileDevice::ResourceError, file->errorString());
        QTimer::singleShot(0, this, [done] {
            if (done)
                done(QString());
        });
        return;
    }
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    QNetworkRequest request(address);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(CsStoreTuning::downloadTimeoutMs);
    QNetworkReply *reply = m_network->get(request);
    m_fetches.insert(key, reply);
    limitReply(reply, m_downloadLimit > 0 ? m_downloadLimit : CsStoreTuning::defaultDownloadLimit,
               CsStoreTuning::downloadTotalMs);
    if (progress)
        connect(reply, &QNetworkReply::downloadProgress, this, progress);
    // Qt refuses redirects to other schemes itself today; the cache must not depend on that.
    connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl &target) {
        if (!isWebAddress(target))
            reply->abort();
    });
    auto received = std::make_shared<qint64>(0);
    auto writeFailed = std::make_shared<bool>(false);
    const auto take = [reply, file, received, writeFailed] {
        const QByteArray piece = reply->readAll();
        if (*writeFailed || piece.isEmpty())
            return;
        // Only a body that the site answered with success belongs in the file.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 200 || status > 299)
            return;
        *received += piece.size();
        if (file->write(piece) != piece.size()) {
            *writeFailed = true;
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::readyRead, this, take);
    connect(reply, &QNetworkReply::finished, this, [this, reply, key, path, done, file, received, writeFailed, take] {
        if (m_fetches.value(key) == reply)
            m_fetches.remove(key);
        take();
        bool ok = false;
        if (*writeFailed) {
            reportFailure(m_root, file->error() == QFileDevice::ResourceError, file->errorString());
            file->cancelWriting();
        } else if (!downloadArrivedWhole(reply, *received)) {
            file->cancelWriting();
        } else if (const WriteResult result = StoreWriter::commitWritten(*file); !result) {
            reportFailure(m_root, result.diskFull, result.detail);
        } else {
            ok = true;
            emit fileWritten(QStringLiteral("files/") + QFileInfo(path).fileName());
            noteSuccess();
        }
        reply->deleteLater();
        if (done)
            done(ok ? path : QString());
    });
}

void CsStore::cancelFetch(const QString &key)
{
    // An aborted reply finishes short of its length, so the half file is never kept.
    if (QNetworkReply *reply = m_fetches.value(key))
        reply->abort();
}

QString CsStore::historyFileName(int sessionId)
{
    return QStringLiteral("history_") + QString::number(sessionId) + QStringLiteral(".json");
}

QString CsStore::historyFilePath(int sessionId) const
{
    return m_root + QLatin1Char('/') + historyFileName(sessionId);
}

qint64 announcedLength(const QByteArray &contentLength)
{
    const int comma = contentLength.lastIndexOf(',');
    bool ok = false;
    const qint64 length = contentLength.mid(comma + 1).trimmed().toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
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
