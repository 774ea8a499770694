#include "store/searchlookup.h"

#include "store/searchconnection.h"

#include <QHash>

#include <algorithm>

#include <sqlite3.h>

namespace {

QHash<int, QString> visitorNames(SearchConnection &connection)
{
    QHash<int, QString> names;
    sqlite3_stmt *statement = nullptr;
    if (!connection.note(sqlite3_prepare_v2(connection.handle(), "SELECT session_id, visitor_name FROM sessions", -1,
                                            &statement, nullptr)))
        return names;
    while (sqlite3_step(statement) == SQLITE_ROW)
        names.insert(sqlite3_column_int(statement, 0), columnText(statement, 1));
    connection.note(sqlite3_finalize(statement));
    return names;
}

// Narrows [*lowest, *highest] to the text rows of the session; false when it holds none, or
// none of them there.
bool narrowToSession(SearchConnection &connection, int sessionId, qint64 *lowest, qint64 *highest)
{
    sqlite3_stmt *statement = nullptr;
    if (!connection.note(sqlite3_prepare_v2(
            connection.handle(), "SELECT min(text_row), max(text_row) FROM messages WHERE id BETWEEN ? AND ?", -1,
            &statement, nullptr)))
        return false;
    sqlite3_bind_int64(statement, 1, firstRowOf(sessionId));
    sqlite3_bind_int64(statement, 2, lastRowOf(sessionId));
    const bool held = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL;
    if (held) {
        *lowest = std::max(*lowest, sqlite3_column_int64(statement, 0));
        *highest = std::min(*highest, sqlite3_column_int64(statement, 1));
    }
    connection.note(sqlite3_finalize(statement));
    return held && *lowest <= *highest;
}

} // namespace

QList<SearchHit> findHits(SearchConnection &connection, const SearchQuery &query, bool *failed, SearchPlan plan)
{
    *failed = false;
    if (!connection.isOpen())
        return {};
    const QStringList terms = searchTerms(query.text);
    if (terms.isEmpty())
        return {};
    // Words of three or more characters are found by their trigrams, shorter ones by their
    // characters and pairs; each index takes all its words in one MATCH, where a space means AND.
    QStringList longWords;
    QStringList shortWords;
    for (const QString &term : terms)
        (termUsesIndex(term) ? longWords : shortWords).append(term);
    const auto phrases = [](const QStringList &words) {
        QStringList quoted;
        for (const QString &word : words)
            quoted.append(ftsPhrase(word));
        return quoted.join(QLatin1Char(' '));
    };
    const bool walk = plan == SearchPlan::IndexOrder;
    const char *const found = longWords.isEmpty() ? "message_grams" : "message_text";

    // Only fixed pieces go into the text; every value the agent typed is bound.
    QByteArray sql = "SELECT m.id, m.msg_id, m.created_at, m.from_visitor, m.type, m.text, m.text_row FROM ";
    sql += found;
    sql += " JOIN messages m ON m.text_row = ";
    sql += found;
    sql += ".rowid WHERE ";
    sql += found;
    sql += " MATCH ?";
    if (!longWords.isEmpty() && !shortWords.isEmpty())
        sql += " AND m.text_row IN (SELECT rowid FROM message_grams WHERE message_grams MATCH ?)";
    if (query.oneSession)
        sql += " AND m.id BETWEEN ? AND ?";
    if (query.visitorOnly)
        sql += " AND m.from_visitor = 1";
    if (query.fromTime != 0)
        sql += " AND m.created_at >= ?";
    if (query.toTime != 0)
        sql += " AND m.created_at < ?";
    // A period is a range of text rows, and so is the time a session spans: the walk seeks to it.
    qint64 lowest = 0;
    qint64 highest = lastTextRowAt(kLastTextSecond);
    if (query.fromTime != 0)
        lowest = firstTextRowAt(query.fromTime);
    if (query.toTime != 0)
        highest = lastTextRowAt(query.toTime);
    if (walk && query.oneSession && !narrowToSession(connection, query.sessionId, &lowest, &highest)) {
        *failed = connection.isCorrupt();
        return {};
    }
    const bool bounded = walk && (query.fromTime != 0 || query.toTime != 0 || query.oneSession);
    if (bounded)
        sql += QByteArray(" AND ") + found + ".rowid BETWEEN ? AND ?";
    if (walk) {
        sql += QByteArray(" ORDER BY ") + found + ".rowid DESC";
    } else {
        sql += " ORDER BY m.created_at DESC, m.msg_id DESC, m.text_row DESC LIMIT ?";
    }

    sqlite3_stmt *statement = nullptr;
    if (!connection.note(
            sqlite3_prepare_v2(connection.handle(), sql.constData(), int(sql.size()), &statement, nullptr))) {
        *failed = true;
        return {};
    }
    int index = 1;
    if (!longWords.isEmpty())
        bindText(statement, index++, phrases(longWords));
    if (!shortWords.isEmpty())
        bindText(statement, index++, phrases(shortWords));
    if (query.oneSession) {
        sqlite3_bind_int64(statement, index++, firstRowOf(query.sessionId));
        sqlite3_bind_int64(statement, index++, lastRowOf(query.sessionId));
    }
    if (query.fromTime != 0)
        sqlite3_bind_int64(statement, index++, query.fromTime);
    if (query.toTime != 0)
        sqlite3_bind_int64(statement, index++, query.toTime);
    if (bounded) {
        sqlite3_bind_int64(statement, index++, lowest);
        sqlite3_bind_int64(statement, index++, highest);
    }
    const int limit = query.limit > 0 ? query.limit : -1;
    if (!walk)
        sqlite3_bind_int(statement, index++, limit);

    QList<SearchHit> hits;
    int rc = SQLITE_OK;
    qint64 lastSecond = -1;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        // Rows come newest second first, but within a second not by message id: the walk takes
        // the whole second the limit falls in and sorts only what it took.
        const qint64 second = secondOfTextRow(sqlite3_column_int64(statement, 6));
        if (walk && limit > 0 && hits.size() >= limit && second != lastSecond)
            break;
        lastSecond = second;
        SearchHit hit;
        hit.sessionId = sessionOfRow(sqlite3_column_int64(statement, 0));
        hit.messageId = sqlite3_column_int64(statement, 1);
        hit.createdAt = sqlite3_column_int64(statement, 2);
        hit.fromVisitor = sqlite3_column_int(statement, 3) != 0;
        hit.type = columnText(statement, 4);
        hit.text = columnText(statement, 5);
        hits.append(hit);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        connection.note(rc);
        *failed = true;
        return {};
    }
    if (walk) {
        // Stable, so that hits alike in time and id stay newest text row first, as SortAll has them.
        std::stable_sort(hits.begin(), hits.end(), [](const SearchHit &a, const SearchHit &b) {
            return a.createdAt != b.createdAt ? a.createdAt > b.createdAt : a.messageId > b.messageId;
        });
        if (limit > 0 && hits.size() > limit)
            hits.erase(hits.begin() + limit, hits.end());
    }

    const QHash<int, QString> names = visitorNames(connection);
    for (SearchHit &hit : hits) {
        hit.sessionName = names.value(hit.sessionId);
        hit.spans = matchSpans(hit.text, terms);
    }
    return groupedBySession(hits);
}
