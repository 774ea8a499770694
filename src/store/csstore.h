#pragma once

#include "store/chatmessage.h"

#include <QByteArrayList>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <climits>
#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class SearchIndex;
struct WriteResult;

// Knobs that tests turn down; the program never changes them.
namespace CsStoreTuning {
inline int downloadTimeoutMs = 30000;
// However steadily it trickles, a download ends this long after it began.
inline int downloadTotalMs = 30 * 60 * 1000;
// A download ends past the site's upload limit, or past this when the site has not told one.
inline qint64 defaultDownloadLimit = qint64(200) * 1024 * 1024;
// A write that failed is tried again this often until one goes through.
inline int retryMs = 15000;
} // namespace CsStoreTuning

// How an endpoint is compared for its binding: scheme and host in lower case, the scheme's default
// port dropped, no trailing '/' on the path; the rest as given.
QString normalisedEndpoint(const QString &endpoint);
// What names the agent of a binding: the agent's account name on the site, or when the site gave
// none a digest of the key. Never the key itself.
QString bindingAgentIdentity(const QString &agentName, const QString &agentKey);
// The folder of a binding below cs_data/: "site-" and the first 16 hexadecimal digits of the
// SHA-256 of the normalised endpoint, a line feed and the agent identity. Stable, and it shows
// neither the address nor the agent.
QString bindingFolderName(const QString &endpoint, const QString &agentIdentity);

// The on-disk copy of the session list, of every session's history, of the drafts and of the
// files exchanged, one folder per binding below cs_data/. The files are the state, always read
// and written whole; only the session list's bytes are remembered, so that a list that did not
// change is not written again. Without a binding it reads and writes nothing.
class CsStore : public QObject
{
    Q_OBJECT
public:
    explicit CsStore(QObject *parent = nullptr);
    // Waits for what is still being written.
    ~CsStore() override;
    // The owner is done with the store: downloads on their way still land in its folder, and the
    // store deletes itself once the last is in.
    void release();

    // The store's files are written on the writer's thread (see StoreWriter), and fileWritten
    // follows from the event loop. This returns once every write asked for is on disk, with
    // fileWritten already emitted for them by the stores of the calling thread. Every load
    // waits the same way (without the signals).
    static void waitForWrites();

    // cs_data/ in the program's data folder; empty without one.
    QString dataRootPath() const;
    // From now on the store works in the binding's folder, made when missing. Files that an
    // older version kept directly in cs_data/ move into it first, each whose name is still free
    // there; nothing is ever deleted. False when the folder cannot be made (the store then
    // reads and writes nothing).
    bool setBinding(const QString &endpoint, const QString &agentIdentity);
    void clearBinding();
    // The binding's folder (other per-binding files, such as an index, may live beside the
    // store's); empty without a binding.
    QString rootPath() const;
    // "history_42.json": the name of a session's history file inside rootPath().
    static QString historyFileName(int sessionId);

    QJsonArray loadSessions();
    // Writes nothing when the bytes are those last read or written.
    void saveSessions(const QJsonArray &sessions);

    // read_state.json: what the agent has read on this machine, as the window writes it.
    QByteArray loadReadState() const;
    void saveReadState(const QByteArray &json);

    QJsonArray loadHistory(int sessionId) const;
    // Once the file is on disk, the search index (when one is set) is handed the same messages.
    // The list form is the cheap one for the index; the array form costs it a conversion here.
    // A session id that is not usable writes nothing: its file would be another session's.
    void saveHistory(int sessionId, const QList<ChatMessage> &messages);
    void saveHistory(int sessionId, const QJsonArray &messages);
    QString historyFilePath(int sessionId) const;
    // The session's history file holds the last list asked for: no write of it is on its way or
    // waits to be tried again. Always false without a binding (nothing is written then).
    bool historySaved(int sessionId) const;
    // The array of a history file, empty when there is none; touches no member, so any thread may
    // read. A file that does not read as an array is renamed "history_N.json.bad-<time>" (a free
    // name) and what still reads of it comes back and is written anew; the stores of its folder
    // then tell with fileSetAside.
    static QJsonArray readHistoryFile(const QString &path);
    void setSearchIndex(SearchIndex *index);

    // Where the first poll of the next run starts: 0 when no cursor was kept, its file does not
    // read, or a history file it counts on is gone (what those held would never come again).
    qint64 loadPollCursor() const;
    // Kept once every file asked for before this call is on disk, and no file that failed since
    // is still unwritten: a cursor ahead of its histories would lose messages at the next start.
    // `histories` are the sessions with a history file by then. A newer cursor replaces one
    // still waiting.
    void savePollCursor(qint64 cursor, const QList<int> &histories);

    // drafts.json: an object of unsent texts by session id.
    QJsonObject loadDrafts() const;
    void saveDrafts(const QJsonObject &drafts);
    // visitors.json: by session id, the site's visitor id of that conversation and when it began.
    QJsonObject loadVisitors() const;
    void saveVisitors(const QJsonObject &visitors);

    QString cachedFilePath(const QString &key) const;
    // The same below a binding folder `root`, for readers on other threads; empty without a root.
    static QString cachedFilePathIn(const QString &root, const QString &key);

    // A received file under its real name, for opening: a copy of the cached file in a folder of
    // its own beside the cache (so two files of one name never meet), made once. Empty when the
    // cached file is missing or the copy fails.
    static QString openableCopy(const QString &cachedPath, const QString &fileName);
    bool hasCachedFile(const QString &key) const;
    // Calls done exactly once with the cached file's path, or an empty text when the file could
    // not be had. A cached non-empty file, or an empty address, answers before this returns.
    void fetchFile(const QString &url, const QString &key, std::function<void(const QString &path)> done)
    {
        fetchFile(url, key, {}, std::move(done));
    }
    // The site's upload limit in bytes (0 when not known): no file it sends may be larger.
    void setDownloadLimit(qint64 bytes) { m_downloadLimit = bytes; }
    // The same; progress hears the bytes received and in all (-1 when the site does not say)
    // while the file comes.
    void fetchFile(const QString &url, const QString &key, std::function<void(qint64 received, qint64 total)> progress,
                   std::function<void(const QString &path)> done);
    // Ends the download of `key` under way, which then answers as a failed one; nothing when
    // none is.
    void cancelFetch(const QString &key);

signals:
    // A file of the store was replaced whole; the name is relative to the root ("sessions.json",
    // "history_5.json", "files/...").
    void fileWritten(const QString &name);
    // A file could not be written (`diskFull`: for want of room) in `folder`. The store keeps
    // what it could not write and tries again on the next change, on a timer and after any
    // write that goes through; nothing asked for is dropped meanwhile.
    void writeFailed(const QString &folder, bool diskFull, const QString &detail);
    // Everything that had failed is on disk now.
    void writesRecovered();
    // A damaged file was renamed to `aside` (both relative to the root) and not replaced.
    void fileSetAside(const QString &name, const QString &aside);

private:
    static constexpr int kNoSession = INT_MIN;
    // One whole file asked for; the newest of a file replaces any older one still unwritten.
    struct Write
    {
        QString root;
        QString name;
        std::function<QByteArray()> bytes;
        int sessionId = kNoSession;
        QList<ChatMessage> indexed;
        quint64 ask = 0;
        bool retry = false;
    };
    struct FinishedWrite
    {
        Write write;
        bool ok = false;
        bool diskFull = false;
        QString detail;
    };

    // On this thread, for files the caller uses at once.
    bool write(const QString &name, const QByteArray &bytes);
    // On the writer's thread; a history's messages go to the search index once its file is on disk.
    void writeLater(const QString &name, std::function<QByteArray()> bytes, int sessionId = kNoSession,
                    const QList<ChatMessage> &indexed = {});
    void queue(Write write);
    void deliverWrites();
    void deliverSetAside();
    void retryUnsaved();
    void reportFailure(const QString &folder, bool diskFull, const QString &detail);
    void noteSuccess();
    void saveCoveredCursor();

    QString m_dataRoot;
    QString m_root;
    QNetworkAccessManager *m_network = nullptr;
    qint64 m_downloadLimit = 0;
    // The downloads under way, by cache key.
    QHash<QString, QPointer<QNetworkReply>> m_fetches;
    QByteArray m_sessionBytes;
    bool m_sessionBytesKnown = false;
    QPointer<SearchIndex> m_searchIndex;
    QMutex m_finishedMutex;
    QList<FinishedWrite> m_finished;
    // By full path: the latest ask of each file, and what failed and was not asked again since.
    quint64 m_asks = 0;
    QHash<QString, quint64> m_latestAsk;
    QHash<QString, Write> m_unsaved;
    int m_retriesInFlight = 0;
    bool m_failing = false;
    QTimer *m_retryTimer = nullptr;
    // The last ask whose outcome came in, and the files whose last outcome was a failure.
    quint64 m_deliveredAsk = 0;
    QSet<QString> m_failedPaths;
    // A cursor waiting for the asks up to `m_cursorAsk`; -1: none waits.
    qint64 m_pendingCursor = -1;
    QList<int> m_pendingHistories;
    quint64 m_cursorAsk = 0;
};

// The elements of a JSON array that still read one by one, in order: what a cut-off or partly
// overwritten file still holds. Empty when the text does not begin as an array. `pieces`, when
// given, takes each kept element's text as it stands in `bytes`.
QJsonArray readableArrayElements(const QByteArray &bytes, QByteArrayList *pieces = nullptr);

// The body length a Content-Length header announces; -1 when it tells none. Qt joins the values of
// every reply along a redirect ("0, 5000"), and the last is the final reply's.
qint64 announcedLength(const QByteArray &contentLength);

// A file name from outside made safe for the file system: no folder separators, no characters
// Windows refuses, no control characters, no leading dots or trailing dots and spaces, at most
// 120 characters (the extension kept); "file" when nothing is left.
QString safeFileName(const QString &name);
