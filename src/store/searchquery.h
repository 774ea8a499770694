#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

// What the agent looks for. Times are seconds since 1970 UTC, as in ChatMessage::createdAt.
struct SearchQuery
{
    QString text;
    bool oneSession = false;
    int sessionId = 0;
    bool visitorOnly = false;
    qint64 fromTime = 0; // inclusive; 0 means no lower bound
    qint64 toTime = 0;   // exclusive; 0 means no upper bound
    int limit = 200;
};

// A run of UTF-16 code units of SearchHit::text that matched a term.
struct SearchSpan
{
    int start = 0;
    int length = 0;

    bool operator==(const SearchSpan &other) const { return start == other.start && length == other.length; }
};

struct SearchHit
{
    int sessionId = 0;
    qint64 messageId = 0;
    qint64 createdAt = 0;
    bool fromVisitor = false;
    QString type;
    // What was searched: the text of a text message, the file name of a picture or file.
    QString text;
    // The visitor's name as the session's latest visitor message has it; empty when none.
    QString sessionName;
    QVector<SearchSpan> spans;
};

Q_DECLARE_METATYPE(SearchQuery)
Q_DECLARE_METATYPE(SearchHit)
Q_DECLARE_METATYPE(QList<SearchHit>)

// The words of a query: split at white space, empty ones dropped. Every word must occur.
QStringList searchTerms(const QString &text);
// The trigram index can only find words of three or more characters; shorter ones are looked up
// by their characters and pairs.
bool termUsesIndex(const QString &term);
// One word as an FTS5 phrase: quoted, inner quotes doubled, so no word is read as query syntax.
QString ftsPhrase(const QString &term);
// One word as a LIKE pattern that finds it anywhere, as a scan of the messages would; %, _ and
// the escape character itself are escaped with escape.
QString likePattern(const QString &term, QChar escape);
// Where the terms occur in text, ignoring case: sorted, overlapping runs joined.
QVector<SearchSpan> matchSpans(const QString &text, const QStringList &terms);
// The text of a message that search looks at: pictures and files are found by their file name.
QString searchableText(const QString &type, const QString &content, const QString &fileName);
// Hits newest first become hits grouped by session: sessions in the order of their newest hit,
// each session's hits newest first.
QList<SearchHit> groupedBySession(const QList<SearchHit> &newestFirst);
