#include "store/searchlookup.h"

#include "store/searchconnection.h"

#include <QHash>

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

} // namespace

QList<SearchHit> findHits(SearchConnection &connection, const SearchQuery &query, bool *failed)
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

    // Only fixed pieces go into the text; every value the agent typed is bound.
    QByteArray sql = "SELECT m.id, m.msg_id, m.created_at, m.from_visitor, m.type, m.text";
    if (!longWords.isEmpty()) {
        sql += " FROM message_text JOIN messages m ON m.id = message_text.rowid WHERE message_text MATCH ?";
        if (!shortWords.isEmpty())
            sql += " AND m.id IN (SELECT rowid FROM message_grams WHERE message_grams MATCH ?)";
    } else {
        sql += " FROM message_grams JOIN messages m ON m.id = message_grams.rowid WHERE message_grams MATCH ?";
    }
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
        connection.note(rc);
        *failed = true;
        return {};
    }

    const QHash<int, QString> names = visitorNames(connection);
    for (SearchHit &hit : hits)
        hit.sessionName = names.value(hit.sessionId);
    return groupedBySession(hits);
}
