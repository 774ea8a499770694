/*
 * Turns histories into rows of the messages table and keeps two FTS5 tables beside it that hold
 * the same text under each row's text_row. catchUp() compares the stored file stamps with the
 * folder and passes the stale files to writeSession(), which matches the new list against the rows
 * already held and writes the differences. Held rows are loaded into m_rows on first use, so a
 * later change to the same session need not query them again. prepare() has to succeed before rows
 * are read or written. A session's stamp goes in after its rows and in the same transaction, so
 * the two are committed together.
 */
#include "store/searchindexer.h"

#include "store/searchconnection.h"
#include "store/searchquery.h"

#include <QPair>

#include <algorithm>

#include <sqlite3.h>

namespace {

// Indexed by the Statement enum of the header, so both lists must keep the same order and length:
// a statement added to one goes in at the same place in the other.
const char *const kStatementSql[] = {
    "SELECT id, msg_id, occurrence, digest, text_row FROM messages WHERE id BETWEEN ? AND ?",
    "INSERT INTO messages(id, msg_id, occurrence, created_at, from_visitor, type, text, digest, text_row)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "UPDATE messages SET created_at = ?, from_visitor = ?, type = ?, text = ?, digest = ?, text_row = ? WHERE id = ?",
    "DELETE FROM messages WHERE id = ?",
    "DELETE FROM messages WHERE id BETWEEN ? AND ?",
    "INSERT INTO sessions(session_id, file_size, file_mtime, visitor_name) VALUES (?, ?, ?, ?)"
    " ON CONFLICT(session_id) DO UPDATE SET file_size = excluded.file_size, file_mtime = excluded.file_mtime,"
    " visitor_name = excluded.visitor_name",
    "DELETE FROM sessions WHERE session_id = ?",
    "INSERT INTO message_text(rowid, text) VALUES (?, ?)",
    "INSERT INTO message_text(message_text, rowid, text) VALUES ('delete', ?, ?)",
    "INSERT INTO message_grams(rowid, text) VALUES (?, ?)",
    "INSERT INTO message_grams(message_grams, rowid, text) VALUES ('delete', ?, ?)",
    "SELECT text FROM messages WHERE id = ?",
    "SELECT text_row, text FROM messages WHERE id BETWEEN ? AND ?",
    "SELECT max(text_row) FROM messages WHERE text_row BETWEEN ? AND ?",
};

using RowKey = QPair<qint64, int>;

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
    // No UTF-16 unit reaches this value, so it marks where the type ends: type "ab" with text "c"
    // feeds a different sequence than type "a" with text "bc".
    add(0x10000);
    for (const QChar c : text)
        add(c.unicode());
    return hash;
}

} // namespace

// Ids rise through a history as the store keeps it, so only the part after the first step down
// needs counting.
QVector<int> occurrencesOf(const QList<ChatMessage> &messages)
{
    const int count = int(messages.size());
    QVector<int> occurrences(count, 0);
    // For the ids 1, 2, 3, 2, 3, 3 the rising part is the first three. The rest count on from it,
    // which gives 0, 0, 0, 1, 1, 2. An empty or fully rising list returns below with zeros alone.
    int rising = 1;
    while (rising < count && messages.at(rising).id > messages.at(rising - 1).id)
        ++rising;
    if (rising >= count)
        return occurrences;
    // A binary search, possible because the rising part is strictly ascending. For the same reason
    // an id stands there at most once, so the count in seen starts at 0 or 1.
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

SearchIndexer::SearchIndexer(SearchConnection &connection)
    : m_connection(connection)
{}

SearchIndexer::~SearchIndexer()
{
    release();
}

// On failure the statements prepared so far stay in m_statements for release() to finalize. A
// second call needs a release() first, since the handles are overwritten.
bool SearchIndexer::prepare()
{
    for (int i = 0; i < StatementCount; ++i) {
        if (sqlite3_prepare_v3(m_connection.handle(), kStatementSql[i], -1, SQLITE_PREPARE_PERSISTENT, &m_statements[i],
                               nullptr) != SQLITE_OK)
            return false;
    }
    return true;
}

void SearchIndexer::release()
{
    // Finalizing a null statement does nothing, so this also serves after a prepare() that stopped
    // halfway, and again from the destructor.
    for (sqlite3_stmt *&statement : m_statements) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    m_rows.clear();
}

bool SearchIndexer::indexedStamps(QHash<int, HistoryStamp> *stamps)
{
    sqlite3_stmt *statement = nullptr;
    if (!m_connection.note(sqlite3_prepare_v2(
            m_connection.handle(), "SELECT session_id, file_size, file_mtime FROM sessions", -1, &statement, nullptr)))
        return false;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        stamps->insert(sqlite3_column_int(statement, 0),
                       {sqlite3_column_int64(statement, 1), sqlite3_column_int64(statement, 2)});
    }
    // sqlite3_finalize() returns the error of the last step, so a read that broke off is reported
    // here and not in the loop.
    m_connection.note(sqlite3_finalize(statement));
    return true;
}

// Does all its work in one transaction, from BEGIN to COMMIT or ROLLBACK. If the stamps cannot be
// read or BEGIN fails, it returns before anything is changed.
bool SearchIndexer::catchUp(const QString &folder, const std::atomic<bool> *cancel, Progress *progress)
{
    QHash<int, HistoryStamp> indexed;
    if (!indexedStamps(&indexed))
        return false;
    const HistoryScan scan = scanHistories(folder, indexed);
    const QVector<HistoryFile> &stale = scan.stale;

    if (!m_connection.exec("BEGIN"))
        return false;
    // Room for a whole build in memory; given back once it is done.
    m_connection.exec("PRAGMA cache_size = -65536");
    // A new database gets its text index in one pass at the end, cheaper than row by row.
    m_textDeferred = m_connection.messageCount() == 0;
    bool wrote = false;
    HistoryReader reader(stale);
    for (int i = 0; i < stale.size(); ++i) {
        if (cancel && cancel->load()) {
            progress->cancelled = true;
            break;
        }
        bool opened = false;
        const QList<ChatMessage> messages = reader.take(i, &opened);
        // A file that could not be opened must not pass for an empty history, which would delete
        // the session's rows. This loop leaves its rows and stamp as they were.
        if (!opened)
            continue;
        ++progress->filesRead;
        // The call stands left of the || so that it runs for every file; the other way round, it
        // would be skipped once wrote is true.
        wrote = writeSession(stale.at(i).sessionId, messages, stale.at(i).stamp) > 0 || wrote;
        if (m_connection.isCorrupt())
            break;
    }
    // A cancelled run skips the sessions whose files are gone and leaves them to a later run.
    if (!progress->cancelled && !m_connection.isCorrupt()) {
        for (auto it = indexed.constBegin(); it != indexed.constEnd(); ++it) {
            if (!scan.present.contains(it.key())) {
                dropSession(it.key());
                ++progress->sessionsDropped;
                wrote = true;
            }
        }
    }
    // Runs after a cancel too: the rows written before it are about to be committed and would
    // otherwise have no entry in either text index.
    if (m_textDeferred && !m_connection.isCorrupt()) {
        // In the order of the text rows: FTS5 writes its pending terms out whenever a row comes
        // in below the one before, which its own rebuild, reading the table in its order, would do
        // at every session.
        m_connection.exec(
            "INSERT INTO message_text(rowid, text) SELECT text_row, text FROM messages ORDER BY text_row");
        m_connection.exec(
            "INSERT INTO message_grams(rowid, text) SELECT text_row, text FROM messages ORDER BY text_row");
    }
    m_textDeferred = false;
    const bool committed = !m_connection.isCorrupt() && m_connection.exec("COMMIT");
    // A COMMIT that failed can leave the transaction open, and the next BEGIN would then fail.
    // After the rollback the cached rows no longer match the database, so the clearing below is
    // needed in this case as well.
    if (!committed)
        m_connection.exec("ROLLBACK");
    // Kept only for the sessions that change while the program runs.
    m_rows.clear();
    // Negative sizes count in KiB: the cache goes from 64 MiB back to 2 MiB.
    m_connection.exec("PRAGMA cache_size = -2048");
    m_connection.exec("PRAGMA shrink_memory");
    // A big change leaves a big write-ahead log behind; fold it into the database.
    if (committed && wrote)
        m_connection.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return committed;
}

// The reference points into m_rows, so it must not be used after an entry is added or removed
// there. writeSession() holds it to its end and therefore must not call dropSession() on the way.
SearchIndexer::SessionRows &SearchIndexer::cachedRows(int sessionId)
{
    auto it = m_rows.find(sessionId);
    if (it != m_rows.end())
        return *it;
    SessionRows loaded;
    // Starts at the session's first id and ends one past the highest id found, so a new row cannot
    // meet an existing one. An empty session starts at the first id.
    loaded.nextRow = firstRowOf(sessionId);
    sqlite3_stmt *select = m_statements[SelectRows];
    sqlite3_bind_int64(select, 1, firstRowOf(sessionId));
    sqlite3_bind_int64(select, 2, lastRowOf(sessionId));
    // The rows need not come in the order of the messages, as a message inserted in the middle of
    // a list has a later id. writeSession() then falls back to matching by key.
    while (sqlite3_step(select) == SQLITE_ROW) {
        IndexedRow row;
        row.rowId = sqlite3_column_int64(select, 0);
        row.messageId = sqlite3_column_int64(select, 1);
        row.occurrence = sqlite3_column_int(select, 2);
        // The digest is stored as a signed 64-bit integer; casting it back restores the same bits.
        row.digest = quint64(sqlite3_column_int64(select, 3));
        row.textRow = sqlite3_column_int64(select, 4);
        loaded.rows.append(row);
        loaded.nextRow = std::max(loaded.nextRow, row.rowId + 1);
    }
    m_connection.note(sqlite3_reset(select));
    return *m_rows.insert(sessionId, std::move(loaded));
}

int SearchIndexer::writeSession(int sessionId, const QList<ChatMessage> &messages, const HistoryStamp &stamp)
{
    SessionRows &cached = cachedRows(sessionId);
    const QVector<IndexedRow> &old = cached.rows;
    const QVector<int> occurrences = occurrencesOf(messages);
    // Built aside because old refers to cached.rows and known points into it. The cached list is
    // replaced only after the last use of either.
    QVector<IndexedRow> kept;
    kept.reserve(messages.size());
    // Rows are matched in list order while the lists agree, by key from the first difference on.
    QHash<RowKey, int> unmatched;
    // With ids 1, 2, 3, 4 held and 1, 3, 4, 5 given, the lists part at the second place. Rows 2, 3
    // and 4 go into unmatched, 3 and 4 are found there by key, 5 is inserted and 2 is left over to
    // be deleted. If 3 and 4 kept their digests, the result is 2.
    bool diverged = false;
    int written = 0;
    QString visitorName;
    for (int i = 0; i < messages.size(); ++i) {
        const ChatMessage &message = messages.at(i);
        const int occurrence = occurrences.at(i);
        const bool fromVisitor = !message.fromAgent;
        // The last visitor message that carries a name decides the session's name.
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
                // Taken out once matched, so that what remains at the end is exactly the rows
                // whose messages are gone.
                unmatched.erase(it);
            }
        }

        if (known) {
            IndexedRow row = *known;
            if (row.digest != digest) {
                // Read before the update below replaces it, because unindexText() needs the old
                // text.
                const QString before = indexedText(row.rowId);
                qint64 textRow = row.textRow;
                // The text row encodes the second of the message, and lookups order and bound
                // their walk by it. A message whose time moved to another second therefore needs a
                // new text row.
                if (secondOfTextRow(textRow) != textSecondOf(message.createdAt))
                    textRow = takeTextRow(message.createdAt);
                if (textRow < 0) {
                    written += dropRow(row.rowId, row.textRow, before);
                    continue;
                }
                // A change of sender or type alone leaves both text indexes untouched and updates
                // only the messages row.
                if (before != text || textRow != row.textRow) {
                    unindexText(row.textRow, before);
                    indexText(textRow, text);
                }
                sqlite3_stmt *update = m_statements[UpdateRow];
                sqlite3_bind_int64(update, 1, message.createdAt);
                sqlite3_bind_int(update, 2, fromVisitor ? 1 : 0);
                bindText(update, 3, message.type);
                bindText(update, 4, text);
                sqlite3_bind_int64(update, 5, qint64(digest));
                sqlite3_bind_int64(update, 6, textRow);
                sqlite3_bind_int64(update, 7, row.rowId);
                written += m_connection.step(update) ? 1 : 0;
                row.digest = digest;
                row.textRow = textRow;
            }
            kept.append(row);
        } else if (cached.nextRow <= lastRowOf(sessionId)) {
            // Reached only while the session's id range has room; a message past its end gets no
            // row. The id is taken after the text row, so a message that finds its second full
            // uses up no id.
            IndexedRow row;
            row.textRow = takeTextRow(message.createdAt);
            if (row.textRow < 0)
                continue;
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
            sqlite3_bind_int64(insert, 9, row.textRow);
            if (m_connection.step(insert)) {
                // Indexed only once the row is in, so that a failed insert leaves no text entry
                // without a message behind it.
                indexText(row.textRow, text);
                kept.append(row);
                ++written;
            }
        }
        // Returns before the cached list is replaced and the session stamped, so the new stamp is
        // not recorded over half-written rows.
        if (m_connection.isCorrupt())
            return written;
    }

    QVector<IndexedRow> gone;
    if (diverged) {
        for (const int j : qAsConst(unmatched))
            gone.append(old.at(j));
    } else {
        // The lists never parted, so the new one is a beginning of the old: with 1, 2, 3 held and
        // 1, 2 given, row 3 goes. An empty list removes every row.
        for (int j = int(messages.size()); j < old.size(); ++j)
            gone.append(old.at(j));
    }
    for (const IndexedRow &row : qAsConst(gone))
        written += dropRow(row.rowId, row.textRow, indexedText(row.rowId));
    cached.rows = std::move(kept);

    stampSession(sessionId, stamp, visitorName);
    return written;
}

int SearchIndexer::removeSession(int sessionId, const HistoryStamp &stamp)
{
    const int written = dropSession(sessionId);
    // Has to follow dropSession(), which deletes the session's stamp along with its rows. With a
    // negative size no stamp is left at all.
    if (stamp.size >= 0)
        stampSession(sessionId, stamp, QString());
    return written;
}

// Overwrites all three columns of an existing session, so an empty visitorName clears the name
// stored before.
void SearchIndexer::stampSession(int sessionId, const HistoryStamp &stamp, const QString &visitorName)
{
    sqlite3_stmt *upsert = m_statements[UpsertSession];
    sqlite3_bind_int(upsert, 1, sessionId);
    sqlite3_bind_int64(upsert, 2, stamp.size);
    sqlite3_bind_int64(upsert, 3, stamp.modifiedMs);
    bindText(upsert, 4, visitorName);
    m_connection.step(upsert);
}

int SearchIndexer::dropSession(int sessionId)
{
    m_rows.remove(sessionId);
    sqlite3_stmt *texts = m_statements[SelectSessionTexts];
    sqlite3_bind_int64(texts, 1, firstRowOf(sessionId));
    sqlite3_bind_int64(texts, 2, lastRowOf(sessionId));
    // Collected first, so that the select is finished and reset before the text indexes are
    // written.
    QVector<QPair<qint64, QString>> indexed;
    while (sqlite3_step(texts) == SQLITE_ROW)
        indexed.append({sqlite3_column_int64(texts, 0), columnText(texts, 1)});
    m_connection.note(sqlite3_reset(texts));
    for (const auto &row : qAsConst(indexed))
        unindexText(row.first, row.second);

    // Deleted only after the texts were read, since these rows are where unindexText() gets its
    // text from.
    sqlite3_stmt *rows = m_statements[DeleteSessionRows];
    sqlite3_bind_int64(rows, 1, firstRowOf(sessionId));
    sqlite3_bind_int64(rows, 2, lastRowOf(sessionId));
    m_connection.step(rows);
    sqlite3_stmt *session = m_statements[DeleteSession];
    sqlite3_bind_int(session, 1, sessionId);
    m_connection.step(session);
    return int(indexed.size());
}

// indexed has to be read before the call, while the row still exists.
int SearchIndexer::dropRow(qint64 rowId, qint64 textRow, const QString &indexed)
{
    unindexText(textRow, indexed);
    sqlite3_stmt *remove = m_statements[DeleteRow];
    sqlite3_bind_int64(remove, 1, rowId);
    return m_connection.step(remove) ? 1 : 0;
}

// A second holds millions of rows before it is full; a row that finds it full stays out of the
// index, as one past a session's range does.
qint64 SearchIndexer::takeTextRow(qint64 createdAt)
{
    // Nothing is reserved here: the number counts as taken only once a messages row holds it. That
    // row must be written before the next call for the same second, or both get the same number.
    sqlite3_stmt *last = m_statements[LastTextRow];
    sqlite3_bind_int64(last, 1, firstTextRowAt(createdAt));
    sqlite3_bind_int64(last, 2, lastTextRowAt(createdAt));
    qint64 next = firstTextRowAt(createdAt);
    // max() over an empty range still returns one row, holding NULL; the second then begins at its
    // first text row. Otherwise the next number is one past the highest in use, and gaps below it
    // are not filled.
    if (sqlite3_step(last) == SQLITE_ROW && sqlite3_column_type(last, 0) != SQLITE_NULL)
        next = sqlite3_column_int64(last, 0) + 1;
    m_connection.note(sqlite3_reset(last));
    return next <= lastTextRowAt(createdAt) ? next : -1;
}

void SearchIndexer::indexText(qint64 textRow, const QString &text)
{
    // catchUp() fills both indexes itself from the messages table at the end; adding the text here
    // too would index it twice.
    if (m_textDeferred)
        return;
    for (const Statement which : {InsertText, InsertGrams}) {
        sqlite3_stmt *insert = m_statements[which];
        sqlite3_bind_int64(insert, 1, textRow);
        bindText(insert, 2, text);
        m_connection.step(insert);
    }
}

// The FTS5 'delete' needs the very text that was indexed, or the index goes wrong silently.
void SearchIndexer::unindexText(qint64 textRow, const QString &text)
{
    // textRow must be the number the text was indexed under, which for a row that moves to another
    // second is the old one.
    for (const Statement which : {DeleteText, DeleteGrams}) {
        sqlite3_stmt *remove = m_statements[which];
        sqlite3_bind_int64(remove, 1, textRow);
        bindText(remove, 2, text);
        m_connection.step(remove);
    }
}

// The text column of messages is the copy of what was indexed, so it may change only together with
// the text indexes. A row that does not exist gives an empty string.
QString SearchIndexer::indexedText(qint64 rowId)
{
    sqlite3_stmt *select = m_statements[SelectText];
    sqlite3_bind_int64(select, 1, rowId);
    QString text;
    if (sqlite3_step(select) == SQLITE_ROW)
        text = columnText(select, 0);
    m_connection.note(sqlite3_reset(select));
    return text;
}
