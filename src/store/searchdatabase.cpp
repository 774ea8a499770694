#include "store/searchdatabase.h"

#include "store/chatmessage.h"
#include "store/csstore.h"
#include "store/sessionentry.h"
#include "system/privatedir.h"
#include "system/sharedfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPair>
#include <QSet>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <sqlite3.h>

namespace {

// SQLite takes file names in UTF-8 on Windows, whatever the ANSI code page (which has no room for
// the data folder's Chinese name); elsewhere it hands the bytes to open() as they are.
QByteArray sqliteFileName(const QString &path)
{
#ifdef Q_OS_WIN
    return path.toUtf8();
#else
    return QFile::encodeName(path);
#endif
}

// "KCSI" in the database header, so that a foreign database in our place is not taken for ours.
constexpr int kApplicationId = 0x4B435349;

// The messages table holds what is searched and shown; the FTS5 table indexes its text without
// a copy of its own. Rows are keyed by message id and the id's occurrence in the history, since
// unconfirmed and history messages may share an id. A row's id is the session id in the upper
// 32 bits and a running number below, so a session's rows are one range of the table and need
// no index of their own. The text index is written beside each row change, not by triggers:
// FTS5 flushes its pending terms at every statement savepoint a trigger opens, which made a
// build of 100,000 messages several times slower.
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
    digest INTEGER NOT NULL);
CREATE VIRTUAL TABLE message_text USING fts5(text, content='messages', content_rowid='id', tokenize='trigram');
)sql";

const char *const kStatementSql[] = {
    "SELECT id, msg_id, occurrence, digest FROM messages WHERE id BETWEEN ? AND ?",
    "INSERT INTO messages(id, msg_id, occurrence, created_at, from_visitor, type, text, digest)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    "UPDATE messages SET created_at = ?, from_visitor = ?, type = ?, text = ?, digest = ? WHERE id = ?",
    "DELETE FROM messages WHERE id = ?",
    "DELETE FROM messages WHERE id BETWEEN ? AND ?",
    "INSERT INTO sessions(session_id, file_size, file_mtime, visitor_name) VALUES (?, ?, ?, ?)"
    " ON CONFLICT(session_id) DO UPDATE SET file_size = excluded.file_size, file_mtime = excluded.file_mtime,"
    " visitor_name = excluded.visitor_name",
    "DELETE FROM sessions WHERE session_id = ?",
    "INSERT INTO message_text(rowid, text) VALUES (?, ?)",
    "INSERT INTO message_text(message_text, rowid, text) VALUES ('delete', ?, ?)",
    "SELECT text FROM messages WHERE id = ?",
    "SELECT id, text FROM messages WHERE id BETWEEN ? AND ?",
};

constexpr char kLikeEscape = '\\';

bool isCorruption(int rc)
{
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

void bindText(sqlite3_stmt *statement, int index, const QString &text)
{
    sqlite3_bind_text16(statement, index, text.utf16(), int(text.size() * sizeof(QChar)), SQLITE_TRANSIENT);
}

QString columnText(sqlite3_stmt *statement, int column)
{
    const void *data = sqlite3_column_text16(statement, column);
    const int bytes = sqlite3_column_bytes16(statement, column);
    return data ? QString(static_cast<const QChar *>(data), bytes / int(sizeof(QChar))) : QString();
}

// FNV-1a over what a row shows, taken in UTF-16 units: a row whose digest is unchanged is not
// written again.
quint64 rowDigest(qint64 createdAt, bool fromVisitor, const QString &type, const QString &text)
{
    quint64 hash = 14695981039346656037ULL;
    const auto add = [&hash](quint64 unit) {
        hash ^= unit;
        hash *= 1099511628211ULL;
    };
    add(quint64(createdAt));
    add(fromVisitor ? 1 : 0);
    for (const QChar c : type)
        add(c.unicode());
    add(0x10000);
    for (const QChar c : text)
        add(c.unicode());
    return hash;
}

// How often each message's id occurred before it in the list. Ids rise through a history as
// the store keeps it, so only the part after the first step down needs counting.
QVector<int> occurrencesOf(const QList<ChatMessage> &messages)
{
    const int count = int(messages.size());
    QVector<int> occurrences(count, 0);
    int rising = 1;
    while (rising < count && messages.at(rising).id > messages.at(rising - 1).id)
        ++rising;
    if (rising >= count)
        return occurrences;
    const auto inRisingPart = [&messages, rising](qint64 id) {
        int low = 0;
        int high = rising;
        while (low < high) {
            const int middle = (low + high) / 2;
            if (messages.at(middle).id < id)
                low = middle + 1;
            else
                high = middle;
        }
        return low < rising && messages.at(low).id == id;
    };
    QHash<qint64, int> seen;
    for (int i = rising; i < count; ++i) {
        const qint64 id = messages.at(i).id;
        auto it = seen.find(id);
        if (it == seen.end())
            it = seen.insert(id, inRisingPart(id) ? 1 : 0);
        occurrences[i] = (*it)++;
    }
    return occurrences;
}

using RowKey = QPair<qint64, int>;

constexpr qint64 firstRowOf(int sessionId)
{
    return qint64(sessionId) * (qint64(1) << 32);
}

constexpr qint64 lastRowOf(int sessionId)
{
    return firstRowOf(sessionId) + 0xffffffffLL;
}

int sessionOfRow(qint64 rowId)
{
    return int(rowId >> 32);
}

QList<ChatMessage> readHistoryFile(const QString &path, bool *opened)
{
    const QByteArray bytes = SharedFile::read(path, opened);
    if (!*opened)
        return {};
    // Read as the store reads it: anything but an array is an empty history.
    const QJsonArray array = QJsonDocument::fromJson(bytes).array();
    QList<ChatMessage> messages;
    messages.reserve(array.size());
    for (const QJsonValue &value : array)
        messages.append(ChatMessage::searchableFromJson(value.toObject()));
    return messages;
}

} // namespace

// Reads and parses the history files ahead of the writer, on two threads of its own, so that
// parsing JSON and writing the index overlap. At most kAhead files wait parsed in memory.
class SearchDatabase::HistoryReader
{
public:
    explicit HistoryReader(const QVector<HistoryFile> &files)
        : m_files(files)
        , m_parsed(files.size())
    {
        const int threads = std::min<int>(2, int(files.size()));
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { run(); });
    }

    ~HistoryReader()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        for (std::thread &thread : m_threads)
            thread.join();
    }

    HistoryReader(const HistoryReader &) = delete;
    HistoryReader &operator=(const HistoryReader &) = delete;

    // The messages of file index, waiting for them when needed; *opened false when unreadable.
    QList<ChatMessage> take(int index, bool *opened)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_parsed[index].done; });
        Parsed parsed = std::move(m_parsed[index]);
        m_parsed[index] = Parsed();
        m_taken = index + 1;
        lock.unlock();
        m_changed.notify_all();
        *opened = parsed.opened;
        return parsed.messages;
    }

private:
    static constexpr int kAhead = 8;

    struct Parsed
    {
        bool done = false;
        bool opened = false;
        QList<ChatMessage> messages;
    };

    void run()
    {
        for (;;) {
            int index = 0;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock,
                               [&] { return m_stopping || m_next >= m_files.size() || m_next < m_taken + kAhead; });
                if (m_stopping || m_next >= m_files.size())
                    return;
                index = m_next++;
            }
            Parsed parsed;
            parsed.messages = readHistoryFile(m_files.at(index).path, &parsed.opened);
            parsed.done = true;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_parsed[index] = std::move(parsed);
            }
            m_changed.notify_all();
        }
    }

    const QVector<HistoryFile> m_files;
    std::vector<Parsed> m_parsed;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_next = 0;
    int m_taken = 0;
    bool m_stopping = false;
};

HistoryStamp historyStamp(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return {};
    return {info.size(), info.lastModified().toMSecsSinceEpoch()};
}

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
    if (m_db) {
        if (sync(report, cancel) && !m_corrupt) {
            report.messages = messageCount();
            return report;
        }
        if (m_corrupt) {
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
        const bool whole = sync(report, cancel) && !report.cancelled && !m_corrupt &&
                           exec("PRAGMA synchronous = FULL") && exec(finished.constData());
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
    const QByteArray file = sqliteFileName(path());
    // Every message's text: SQLite makes its -wal and -shm with the rights of the database file.
    for (const QLatin1String suffix : {QLatin1String(""), QLatin1String("-wal"), QLatin1String("-shm")})
        narrowOwnFile(path() + suffix);
    if (sqlite3_open_v2(file.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        close();
        return SearchIndexReport::Start::Corrupt;
    }
    sqlite3_extended_result_codes(m_db, 1);

    int applicationId = 0;
    int version = 0;
    bool readable = true;
    const auto readPragma = [this, &readable](const char *sql, int *value) {
        sqlite3_stmt *statement = nullptr;
        readable = readable && sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) == SQLITE_OK &&
                   sqlite3_step(statement) == SQLITE_ROW;
        if (readable)
            *value = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
    };
    readPragma("PRAGMA application_id", &applicationId);
    readPragma("PRAGMA user_version", &version);
    if (!readable) {
        close();
        return SearchIndexReport::Start::Corrupt;
    }
    if (applicationId != kApplicationId || version != kFormat) {
        close();
        return SearchIndexReport::Start::OldFormat;
    }

    bool sound = true;
    if (check) {
        sqlite3_stmt *statement = nullptr;
        sound = sqlite3_prepare_v2(m_db, "PRAGMA quick_check", -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW &&
                qstrcmp(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)), "ok") == 0;
        sqlite3_finalize(statement);
    }
    sound = sound && configure() && prepareStatements();
    if (!sound) {
        close();
        return SearchIndexReport::Start::Corrupt;
    }
    return SearchIndexReport::Start::Kept;
}

bool SearchDatabase::create(const QString &target, Kind kind)
{
    const QByteArray file = sqliteFileName(target);
    // Made empty and owner-only first: SQLite would make it with the umask's rights.
    if (kind != InMemory)
        makeOwnerOnlyFile(target);
    if (sqlite3_open_v2(file.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        close();
        return false;
    }
    sqlite3_extended_result_codes(m_db, 1);
    m_inMemory = kind == InMemory;
    const QByteArray identity = QByteArrayLiteral("PRAGMA application_id = ") + QByteArray::number(kApplicationId);
    const bool made = (kind == InMemory || (exec("PRAGMA journal_mode = OFF") && exec("PRAGMA synchronous = OFF"))) &&
                      exec("BEGIN") && exec(kSchema) && exec(identity.constData()) && exec("COMMIT") &&
                      prepareStatements();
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
    return exec("PRAGMA journal_mode = WAL") && exec("PRAGMA synchronous = NORMAL") &&
           exec("PRAGMA mmap_size = 268435456");
}

bool SearchDatabase::prepareStatements()
{
    for (int i = 0; i < StatementCount; ++i) {
        if (sqlite3_prepare_v3(m_db, kStatementSql[i], -1, SQLITE_PREPARE_PERSISTENT, &m_statements[i], nullptr) !=
            SQLITE_OK)
            return false;
    }
    return true;
}

void SearchDatabase::close()
{
    for (sqlite3_stmt *&statement : m_statements) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    if (m_db)
        sqlite3_close(m_db);
    m_db = nullptr;
    m_inMemory = false;
    m_corrupt = false;
    m_rows.clear();
}

void SearchDatabase::removeFiles()
{
    const QString file = path();
    for (const char *suffix : {"", "-wal", "-shm", "-journal", ".new"})
        QFile::remove(file + QLatin1String(suffix));
}

bool SearchDatabase::sync(SearchIndexReport &report, const std::atomic<bool> *cancel)
{
    QHash<int, HistoryStamp> indexed;
    {
        sqlite3_stmt *statement = nullptr;
        if (!note(sqlite3_prepare_v2(m_db, "SELECT session_id, file_size, file_mtime FROM sessions", -1, &statement,
                                     nullptr)))
            return false;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            indexed.insert(sqlite3_column_int(statement, 0),
                           {sqlite3_column_int64(statement, 1), sqlite3_column_int64(statement, 2)});
        }
        note(sqlite3_finalize(statement));
    }

    // In session order, so that a build appends to the end of the table. Each file is stamped
    // before it is read: should it change in between, the next open reads it again.
    QVector<HistoryFile> stale;
    QSet<int> present;
    const QStringList names = QDir(m_folder).entryList({QStringLiteral("history_*.json")}, QDir::Files, QDir::Unsorted);
    for (const QString &name : names) {
        // Only the name the store writes: "history_007.json" is not session 7's history.
        int id = 0;
        if (!sessionIdFromHistoryFileName(name, &id) || name != CsStore::historyFileName(id))
            continue;
        present.insert(id);
        const QString file = m_folder + QLatin1Char('/') + name;
        const HistoryStamp stamp = historyStamp(file);
        const auto known = indexed.constFind(id);
        if (known == indexed.constEnd() || *known != stamp)
            stale.append({id, file, stamp});
    }
    std::sort(stale.begin(), stale.end(),
              [](const HistoryFile &a, const HistoryFile &b) { return a.sessionId < b.sessionId; });

    if (!exec("BEGIN"))
        return false;
    // Room for a whole build in memory; given back once it is done.
    exec("PRAGMA cache_size = -65536");
    // A new database gets its text index in one pass at the end, cheaper than row by row.
    m_textDeferred = messageCount() == 0;
    bool wrote = false;
    HistoryReader reader(stale);
    for (int i = 0; i < stale.size(); ++i) {
        if (cancel && cancel->load()) {
            report.cancelled = true;
            break;
        }
        bool opened = false;
        const QList<ChatMessage> messages = reader.take(i, &opened);
        if (!opened)
            continue;
        ++report.filesRead;
        wrote = applySession(stale.at(i).sessionId, messages, stale.at(i).stamp) > 0 || wrote;
        if (m_corrupt)
            break;
    }
    if (!report.cancelled && !m_corrupt) {
        for (auto it = indexed.constBegin(); it != indexed.constEnd(); ++it) {
            if (!present.contains(it.key())) {
                dropSession(it.key());
                ++report.sessionsDropped;
                wrote = true;
            }
        }
    }
    if (m_textDeferred && !m_corrupt)
        exec("INSERT INTO message_text(message_text) VALUES ('rebuild')");
    m_textDeferred = false;
    const bool committed = !m_corrupt && exec("COMMIT");
    if (!committed)
        exec("ROLLBACK");
    // Kept only for the sessions that change while the program runs.
    m_rows.clear();
    exec("PRAGMA cache_size = -2048");
    exec("PRAGMA shrink_memory");
    // A big change leaves a big write-ahead log behind; fold it into the database.
    if (committed && wrote)
        exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return committed;
}

SearchDatabase::SessionRows &SearchDatabase::cachedRows(int sessionId)
{
    auto it = m_rows.find(sessionId);
    if (it != m_rows.end())
        return *it;
    SessionRows loaded;
    loaded.nextRow = firstRowOf(sessionId);
    sqlite3_stmt *select = m_statements[SelectRows];
    sqlite3_bind_int64(select, 1, firstRowOf(sessionId));
    sqlite3_bind_int64(select, 2, lastRowOf(sessionId));
    while (sqlite3_step(select) == SQLITE_ROW) {
        IndexedRow row;
        row.rowId = sqlite3_column_int64(select, 0);
        row.messageId = sqlite3_column_int64(select, 1);
        row.occurrence = sqlite3_column_int(select, 2);
        row.digest = quint64(sqlite3_column_int64(select, 3));
        loaded.rows.append(row);
        loaded.nextRow = std::max(loaded.nextRow, row.rowId + 1);
    }
    note(sqlite3_reset(select));
    return *m_rows.insert(sessionId, std::move(loaded));
}

int SearchDatabase::applySession(int sessionId, const QList<ChatMessage> &messages, const HistoryStamp &stamp)
{
    SessionRows &cached = cachedRows(sessionId);
    const QVector<IndexedRow> &old = cached.rows;
    const QVector<int> occurrences = occurrencesOf(messages);
    QVector<IndexedRow> kept;
    kept.reserve(messages.size());
    // Rows are matched in list order while the lists agree, by key from the first difference on.
    QHash<RowKey, int> unmatched;
    bool diverged = false;
    int written = 0;
    QString visitorName;
    for (int i = 0; i < messages.size(); ++i) {
        const ChatMessage &message = messages.at(i);
        const int occurrence = occurrences.at(i);
        const bool fromVisitor = !message.fromAgent;
        if (fromVisitor && !message.senderName.isEmpty())
            visitorName = message.senderName;
        const QString text = searchableText(message.type, message.content, message.fileName);
        const quint64 digest = rowDigest(message.createdAt, fromVisitor, message.type, text);

        const IndexedRow *known = nullptr;
        if (!diverged && i < old.size() && old.at(i).messageId == message.id && old.at(i).occurrence == occurrence) {
            known = &old.at(i);
        } else {
            if (!diverged) {
                diverged = true;
                for (int j = i; j < old.size(); ++j)
                    unmatched.insert({old.at(j).messageId, old.at(j).occurrence}, j);
            }
            const auto it = unmatched.find({message.id, occurrence});
            if (it != unmatched.end()) {
                known = &old.at(*it);
                unmatched.erase(it);
            }
        }

        if (known) {
            IndexedRow row = *known;
            if (row.digest != digest) {
                const QString before = indexedText(row.rowId);
                if (before != text) {
                    unindexText(row.rowId, before);
                    indexText(row.rowId, text);
                }
                sqlite3_stmt *update = m_statements[UpdateRow];
                sqlite3_bind_int64(update, 1, message.createdAt);
                sqlite3_bind_int(update, 2, fromVisitor ? 1 : 0);
                bindText(update, 3, message.type);
                bindText(update, 4, text);
                sqlite3_bind_int64(update, 5, qint64(digest));
                sqlite3_bind_int64(update, 6, row.rowId);
                written += step(update) ? 1 : 0;
                row.digest = digest;
            }
            kept.append(row);
        } else if (cached.nextRow <= lastRowOf(sessionId)) {
            IndexedRow row;
            row.rowId = cached.nextRow++;
            row.messageId = message.id;
            row.occurrence = occurrence;
            row.digest = digest;
            sqlite3_stmt *insert = m_statements[InsertRow];
            sqlite3_bind_int64(insert, 1, row.rowId);
            sqlite3_bind_int64(insert, 2, message.id);
            sqlite3_bind_int(insert, 3, occurrence);
            sqlite3_bind_int64(insert, 4, message.createdAt);
            sqlite3_bind_int(insert, 5, fromVisitor ? 1 : 0);
            bindText(insert, 6, message.type);
            bindText(insert, 7, text);
            sqlite3_bind_int64(insert, 8, qint64(digest));
            if (step(insert)) {
                indexText(row.rowId, text);
                kept.append(row);
                ++written;
            }
        }
        if (m_corrupt)
            return written;
    }

    QVector<qint64> gone;
    if (diverged) {
        for (const int j : qAsConst(unmatched))
            gone.append(old.at(j).rowId);
    } else {
        for (int j = int(messages.size()); j < old.size(); ++j)
            gone.append(old.at(j).rowId);
    }
    for (const qint64 rowId : qAsConst(gone)) {
        unindexText(rowId, indexedText(rowId));
        sqlite3_stmt *remove = m_statements[DeleteRow];
        sqlite3_bind_int64(remove, 1, rowId);
        written += step(remove) ? 1 : 0;
    }
    cached.rows = std::move(kept);

    sqlite3_stmt *upsert = m_statements[UpsertSession];
    sqlite3_bind_int(upsert, 1, sessionId);
    sqlite3_bind_int64(upsert, 2, stamp.size);
    sqlite3_bind_int64(upsert, 3, stamp.modifiedMs);
    bindText(upsert, 4, visitorName);
    step(upsert);
    return written;
}

int SearchDatabase::dropSession(int sessionId)
{
    m_rows.remove(sessionId);
    sqlite3_stmt *texts = m_statements[SelectSessionTexts];
    sqlite3_bind_int64(texts, 1, firstRowOf(sessionId));
    sqlite3_bind_int64(texts, 2, lastRowOf(sessionId));
    QVector<QPair<qint64, QString>> indexed;
    while (sqlite3_step(texts) == SQLITE_ROW)
        indexed.append({sqlite3_column_int64(texts, 0), columnText(texts, 1)});
    note(sqlite3_reset(texts));
    for (const auto &row : qAsConst(indexed))
        unindexText(row.first, row.second);

    sqlite3_stmt *rows = m_statements[DeleteSessionRows];
    sqlite3_bind_int64(rows, 1, firstRowOf(sessionId));
    sqlite3_bind_int64(rows, 2, lastRowOf(sessionId));
    step(rows);
    sqlite3_stmt *session = m_statements[DeleteSession];
    sqlite3_bind_int(session, 1, sessionId);
    step(session);
    return int(indexed.size());
}

void SearchDatabase::indexText(qint64 rowId, const QString &text)
{
    if (m_textDeferred)
        return;
    sqlite3_stmt *insert = m_statements[InsertText];
    sqlite3_bind_int64(insert, 1, rowId);
    bindText(insert, 2, text);
    step(insert);
}

// The FTS5 'delete' needs the very text that was indexed, or the index goes wrong silently.
void SearchDatabase::unindexText(qint64 rowId, const QString &text)
{
    sqlite3_stmt *remove = m_statements[DeleteText];
    sqlite3_bind_int64(remove, 1, rowId);
    bindText(remove, 2, text);
    step(remove);
}

QString SearchDatabase::indexedText(qint64 rowId)
{
    sqlite3_stmt *select = m_statements[SelectText];
    sqlite3_bind_int64(select, 1, rowId);
    QString text;
    if (sqlite3_step(select) == SQLITE_ROW)
        text = columnText(select, 0);
    note(sqlite3_reset(select));
    return text;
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
    if (!m_db || !exec("BEGIN"))
        return written;
    for (int i = 0; i < changes.size() && !m_corrupt; ++i) {
        const Change &change = changes.at(i);
        if (!change.remove) {
            written[i] = applySession(change.sessionId, change.messages, change.stamp);
            continue;
        }
        written[i] = dropSession(change.sessionId);
        if (change.stamp.size >= 0) {
            sqlite3_stmt *upsert = m_statements[UpsertSession];
            sqlite3_bind_int(upsert, 1, change.sessionId);
            sqlite3_bind_int64(upsert, 2, change.stamp.size);
            sqlite3_bind_int64(upsert, 3, change.stamp.modifiedMs);
            bindText(upsert, 4, QString());
            step(upsert);
        }
    }
    if (m_corrupt || !exec("COMMIT")) {
        exec("ROLLBACK");
        // The rows in memory may be ahead of the rolled-back database.
        m_rows.clear();
        recoverIfCorrupt();
        return QVector<int>(changes.size(), 0);
    }
    return written;
}

QList<SearchHit> SearchDatabase::search(const SearchQuery &query)
{
    if (!m_db)
        return {};
    bool failed = false;
    QList<SearchHit> hits = runSearch(query, &failed);
    if (failed && m_corrupt) {
        recoverIfCorrupt();
        hits = runSearch(query, &failed);
    }
    return hits;
}

QList<SearchHit> SearchDatabase::runSearch(const SearchQuery &query, bool *failed)
{
    *failed = false;
    if (!m_db)
        return {};
    const QStringList terms = searchTerms(query.text);
    if (terms.isEmpty())
        return {};
    QStringList indexed;
    QStringList scanned;
    for (const QString &term : terms)
        (termUsesIndex(term) ? indexed : scanned).append(term);

    // Only fixed pieces go into the text; every value the agent typed is bound.
    QByteArray sql = "SELECT m.id, m.msg_id, m.created_at, m.from_visitor, m.type, m.text";
    if (!indexed.isEmpty())
        sql += " FROM message_text JOIN messages m ON m.id = message_text.rowid WHERE message_text MATCH ?";
    else
        sql += " FROM messages m WHERE 1";
    for (int i = 0; i < scanned.size(); ++i)
        sql += " AND m.text LIKE ? ESCAPE '\\'";
    if (query.oneSession)
        sql += " AND m.id BETWEEN ? AND ?";
    if (query.visitorOnly)
        sql += " AND m.from_visitor = 1";
    if (query.fromTime != 0)
        sql += " AND m.created_at >= ?";
    if (query.toTime != 0)
        sql += " AND m.created_at < ?";
    sql += " ORDER BY m.created_at DESC, m.msg_id DESC LIMIT ?";

    sqlite3_stmt *statement = nullptr;
    if (!note(sqlite3_prepare_v2(m_db, sql.constData(), int(sql.size()), &statement, nullptr))) {
        *failed = true;
        return {};
    }
    int index = 1;
    if (!indexed.isEmpty()) {
        QStringList phrases;
        for (const QString &term : qAsConst(indexed))
            phrases.append(ftsPhrase(term));
        bindText(statement, index++, phrases.join(QLatin1Char(' ')));
    }
    for (const QString &term : qAsConst(scanned))
        bindText(statement, index++, likePattern(term, QLatin1Char(kLikeEscape)));
    if (query.oneSession) {
        sqlite3_bind_int64(statement, index++, firstRowOf(query.sessionId));
        sqlite3_bind_int64(statement, index++, lastRowOf(query.sessionId));
    }
    if (query.fromTime != 0)
        sqlite3_bind_int64(statement, index++, query.fromTime);
    if (query.toTime != 0)
        sqlite3_bind_int64(statement, index++, query.toTime);
    sqlite3_bind_int(statement, index++, query.limit > 0 ? query.limit : -1);

    QList<SearchHit> hits;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        SearchHit hit;
        hit.sessionId = sessionOfRow(sqlite3_column_int64(statement, 0));
        hit.messageId = sqlite3_column_int64(statement, 1);
        hit.createdAt = sqlite3_column_int64(statement, 2);
        hit.fromVisitor = sqlite3_column_int(statement, 3) != 0;
        hit.type = columnText(statement, 4);
        hit.text = columnText(statement, 5);
        hit.spans = matchSpans(hit.text, terms);
        hits.append(hit);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
        note(rc);
        *failed = true;
        return {};
    }

    const QHash<int, QString> names = visitorNames();
    for (SearchHit &hit : hits)
        hit.sessionName = names.value(hit.sessionId);
    return groupedBySession(hits);
}

QHash<int, QString> SearchDatabase::visitorNames()
{
    QHash<int, QString> names;
    sqlite3_stmt *statement = nullptr;
    if (!note(sqlite3_prepare_v2(m_db, "SELECT session_id, visitor_name FROM sessions", -1, &statement, nullptr)))
        return names;
    while (sqlite3_step(statement) == SQLITE_ROW)
        names.insert(sqlite3_column_int(statement, 0), columnText(statement, 1));
    note(sqlite3_finalize(statement));
    return names;
}

qint64 SearchDatabase::messageCount()
{
    if (!m_db)
        return 0;
    sqlite3_stmt *statement = nullptr;
    qint64 count = 0;
    if (note(sqlite3_prepare_v2(m_db, "SELECT count(*) FROM messages", -1, &statement, nullptr)) &&
        sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return count;
}

bool SearchDatabase::exec(const char *sql)
{
    return note(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr));
}

bool SearchDatabase::step(sqlite3_stmt *statement)
{
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return note(rc);
}

bool SearchDatabase::note(int rc)
{
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE)
        return true;
    if (isCorruption(rc))
        m_corrupt = true;
    return false;
}

void SearchDatabase::recoverIfCorrupt()
{
    if (!m_corrupt)
        return;
    // Never trusted again: the files hold everything the index needs.
    SearchIndexReport report;
    rebuild(report, nullptr);
}
