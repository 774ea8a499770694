#include "store/searchdatabase.h"

#include "store/chatmessage.h"
#include "store/searchconnection.h"
#include "system/privatedir.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

namespace {

// "KCSI" in the database header, so that a foreign database in our place is not taken for ours.
constexpr int kApplicationId = 0x4B435349;

// The messages table holds what is searched and shown; the FTS5 table indexes its text without
// a copy of its own. Rows are keyed by message id and the id's occurrence in the history, since
// unconfirmed and history messages may share an id. A row's id is the session id in the upper
// 32 bits and a running number below, so a session's rows are one range of the table and need
// no index of their own. The text index is written beside each row change, not by triggers:
// FTS5 flushes its pending terms at every statement savepoint a trigger opens, which made a
// build of 100,000 messages several times slower. Words of one or two characters, which trigrams
// cannot find, are looked up in a second text index of single characters and pairs; it only
// needs to know which rows hold a gram, not where. Both text indexes know a row by text_row,
// which grows with its time, so that a common word's newest hits come first without a sort.
const char kSchema[] = R"sql(
CREATE TABLE sessions(
    session_id INTEGER PRIMARY KEY,
    file_size INTEGER NOT NULL,
    file_mtime INTEGER NOT NULL,
    visitor_name TEXT NOT NULL);
CREATE TABLE messages(
    id INTEGER PRIMARY KEY,
    msg_id INTEGER NOT NULL,
    occurrence INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    from_visitor INTEGER NOT NULL,
    type TEXT NOT NULL,
    text TEXT NOT NULL,
    digest INTEGER NOT NULL,
    text_row INTEGER NOT NULL);
CREATE UNIQUE INDEX messages_by_text_row ON messages(text_row);
CREATE VIRTUAL TABLE message_text USING fts5(text, content='messages', content_rowid='text_row', tokenize='trigram');
CREATE VIRTUAL TABLE message_grams USING fts5(text, content='messages', content_rowid='text_row', tokenize='cs_grams', detail=none);
)sql";

} // namespace

QString SearchDatabase::fileName()
{
    return QStringLiteral("search_index.db");
}

SearchDatabase::SearchDatabase(const QString &folder)
    : m_folder(folder)
{
    // SQLite's memory statistics take a global lock on every allocation; nothing here reads
    // them. Only possible before the library's first use, and harmless to ask again after.
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    Q_UNUSED(configured)
}

SearchDatabase::~SearchDatabase()
{
    close();
}

QString SearchDatabase::path() const
{
    return m_folder + QLatin1Char('/') + fileName();
}

SearchIndexReport SearchDatabase::open(const std::atomic<bool> *cancel)
{
    close();
    SearchIndexReport report;
    report.start = QFileInfo::exists(path()) ? openExisting(true) : SearchIndexReport::Start::Missing;
    if (m_connection.isOpen()) {
        if (sync(report, cancel) && !m_connection.isCorrupt()) {
            report.messages = messageCount();
            return report;
        }
        if (m_connection.isCorrupt()) {
            // Broken while it was brought level: never trusted again.
            report.start = SearchIndexReport::Start::Corrupt;
            report.filesRead = 0;
            report.sessionsDropped = 0;
        }
    }
    rebuild(report, cancel);
    report.inMemory = m_inMemory;
    report.messages = messageCount();
    return report;
}

// A new index is built beside the old name and takes it only once it is whole and on disk, so
// a crash or a cancelled build never leaves a half-built index to be trusted. Built without a
// journal, since a failed build is thrown away anyway. A folder that takes no file gets an
// index in memory, built again at each start.
void SearchDatabase::rebuild(SearchIndexReport &report, const std::atomic<bool> *cancel)
{
    close();
    removeFiles();
    const QString building = path() + QStringLiteral(".new");
    if (create(building, Scratch)) {
        const QByteArray finished = QByteArrayLiteral("PRAGMA user_version = ") + QByteArray::number(kFormat);
        const bool whole = sync(report, cancel) && !report.cancelled && !m_connection.isCorrupt() &&
                           m_connection.exec("PRAGMA synchronous = FULL") && m_connection.exec(finished.constData());
        close();
        if (whole && QFile::rename(building, path()) && openExisting(false) == SearchIndexReport::Start::Kept)
            return;
        close();
        QFile::remove(building);
        if (report.cancelled)
            return;
    }
    report.filesRead = 0;
    if (create(QStringLiteral(":memory:"), InMemory))
        sync(report, cancel);
}

SearchIndexReport::Start SearchDatabase::openExisting(bool check)
{
    // Every message's text: SQLite makes its -wal and -shm with the rights of the database file.
    for (const QLatin1String suffix : {QLatin1String(""), QLatin1String("-wal"), QLatin1String("-shm")})
        narrowOwnFile(path() + suffix);
    if (!m_connection.open(path(), SearchConnection::Mode::Existing)) {
        close();
        return SearchIndexReport::Start::Corrupt;
    }
    int applicationId = 0;
    int version = 0;
    if (!m_connection.readInt("PRAGMA application_id", &applicationId) ||
        !m_connection.readInt("PRAGMA user_version", &version)) {
        close();
        return SearchIndexReport::Start::Corrupt;
    }
    if (applicationId != kApplicationId || version != kFormat) {
        close();
        return SearchIndexReport::Start::OldFormat;
    }
    const bool sound = (!check || m_connection.quickCheck()) && configure() && m_indexer.prepare();
    if (!sound) {
        close();
        return SearchIndexReport::Start::Corrupt;
    }
    return SearchIndexReport::Start::Kept;
}

bool SearchDatabase::create(const QString &target, Kind kind)
{
    // Made empty and owner-only first: SQLite would make it with the umask's rights.
    if (kind != InMemory)
        makeOwnerOnlyFile(target);
    if (!m_connection.open(target, SearchConnection::Mode::Create)) {
        close();
        return false;
    }
    m_inMemory = kind == InMemory;
    const QByteArray identity = QByteArrayLiteral("PRAGMA application_id = ") + QByteArray::number(kApplicationId);
    const bool made = (kind == InMemory || (m_connection.exec("PRAGMA journal_mode = OFF") &&
                                            m_connection.exec("PRAGMA synchronous = OFF"))) &&
                      m_connection.exec("BEGIN") && m_connection.exec(kSchema) &&
                      m_connection.exec(identity.constData()) && m_connection.exec("COMMIT") && m_indexer.prepare();
    if (!made) {
        close();
        return false;
    }
    return true;
}

bool SearchDatabase::configure()
{
    // Searches read the file through a mapping rather than one read call per page; the index is
    // a cache of the histories, so a lost last transaction after a power cut is only rebuilt.
    return m_connection.exec("PRAGMA journal_mode = WAL") && m_connection.exec("PRAGMA synchronous = NORMAL") &&
           m_connection.exec("PRAGMA mmap_size = 268435456");
}

void SearchDatabase::close()
{
    // Statements go before the connection they were prepared on.
    m_indexer.release();
    m_connection.close();
    m_inMemory = false;
}

void SearchDatabase::removeFiles()
{
    const QString file = path();
    for (const char *suffix : {"", "-wal", "-shm", "-journal", ".new"})
        QFile::remove(file + QLatin1String(suffix));
}

bool SearchDatabase::sync(SearchIndexReport &report, const std::atomic<bool> *cancel)
{
    SearchIndexer::Progress progress;
    const bool committed = m_indexer.catchUp(m_folder, cancel, &progress);
    report.cancelled = report.cancelled || progress.cancelled;
    report.filesRead += progress.filesRead;
    report.sessionsDropped += progress.sessionsDropped;
    return committed;
}

int SearchDatabase::indexSession(int sessionId, const QList<ChatMessage> &messages, const HistoryStamp &stamp)
{
    Change change;
    change.sessionId = sessionId;
    change.messages = messages;
    change.stamp = stamp;
    return apply({change}).value(0);
}

int SearchDatabase::removeSession(int sessionId, const HistoryStamp &stamp)
{
    Change change;
    change.sessionId = sessionId;
    change.remove = true;
    change.stamp = stamp;
    return apply({change}).value(0);
}

QVector<int> SearchDatabase::apply(const QVector<Change> &changes)
{
    QVector<int> written(changes.size(), 0);
    if (!m_connection.isOpen() || !m_connection.exec("BEGIN"))
        return written;
    for (int i = 0; i < changes.size() && !m_connection.isCorrupt(); ++i) {
        const Change &change = changes.at(i);
        written[i] = change.remove ? m_indexer.removeSession(change.sessionId, change.stamp)
                                   : m_indexer.writeSession(change.sessionId, change.messages, change.stamp);
    }
    if (m_connection.isCorrupt() || !m_connection.exec("COMMIT")) {
        m_connection.exec("ROLLBACK");
        // The rows in memory may be ahead of the rolled-back database.
        m_indexer.forgetRows();
        recoverIfCorrupt();
        return QVector<int>(changes.size(), 0);
    }
    return written;
}

QList<SearchHit> SearchDatabase::search(const SearchQuery &query, SearchPlan plan)
{
    if (!m_connection.isOpen())
        return {};
    bool failed = false;
    QList<SearchHit> hits = findHits(m_connection, query, &failed, plan);
    if (failed && m_connection.isCorrupt()) {
        recoverIfCorrupt();
        hits = findHits(m_connection, query, &failed, plan);
    }
    return hits;
}

qint64 SearchDatabase::messageCount()
{
    return m_connection.messageCount();
}

void SearchDatabase::recoverIfCorrupt()
{
    if (!m_connection.isCorrupt())
        return;
    // Never trusted again: the files hold everything the index needs.
    SearchIndexReport report;
    rebuild(report, nullptr);
}
