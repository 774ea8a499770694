/*
 * Text helpers for both ends of a search, none of which touches the database. On the way in, a
 * query is split into terms, and each is tested for its length and quoted for MATCH. On the way
 * out, the same terms give the spans to mark in a hit, and the hits are gathered by session.
 */
#include "store/searchquery.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>

QStringList searchTerms(const QString &text)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    // Text of nothing but blanks gives an empty list, which findHits() answers with no hits.
    return text.split(blanks, Qt::SkipEmptyParts);
}

bool termUsesIndex(const QString &term)
{
    // The tokenizer counts characters, not UTF-16 units: an emoji outside the BMP is one.
    int characters = 0;
    for (int i = 0; i < term.size() && characters < 3; ++i) {
        // A low surrogate after its high one is not counted: an emoji of two units followed by
        // "ab" makes three characters.
        if (!(term.at(i).isLowSurrogate() && i > 0 && term.at(i - 1).isHighSurrogate()))
            ++characters;
    }
    return characters >= 3;
}

QString ftsPhrase(const QString &term)
{
    QString quoted = term;
    // Inside an FTS5 string a quote is written twice: a"b becomes "a""b", and operators in the
    // term are read as plain text.
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString likePattern(const QString &term, QChar escape)
{
    QString pattern;
    pattern.reserve(term.size() + 8);
    pattern.append(QLatin1Char('%'));
    for (const QChar c : term) {
        if (c == QLatin1Char('%') || c == QLatin1Char('_') || c == escape)
            pattern.append(escape);
        pattern.append(c);
    }
    pattern.append(QLatin1Char('%'));
    return pattern;
}

QVector<SearchSpan> matchSpans(const QString &text, const QStringList &terms)
{
    QVector<SearchSpan> found;
    for (const QString &term : terms) {
        if (term.isEmpty())
            continue;
        for (int at = text.indexOf(term, 0, Qt::CaseInsensitive); at >= 0;
             at = text.indexOf(term, at + term.size(), Qt::CaseInsensitive))
            found.append({at, int(term.size())});
    }
    std::sort(found.begin(), found.end(), [](const SearchSpan &a, const SearchSpan &b) { return a.start < b.start; });
    QVector<SearchSpan> joined;
    for (const SearchSpan &span : qAsConst(found)) {
        // Touching spans join as well: start 0, length 3 and start 3, length 2 become start 0,
        // length 5. The max() below keeps a longer span from being shortened by one inside it.
        if (!joined.isEmpty() && span.start <= joined.last().start + joined.last().length) {
            SearchSpan &last = joined.last();
            last.length = std::max(last.length, span.start + span.length - last.start);
        } else {
            joined.append(span);
        }
    }
    return joined;
}

QString searchableText(const QString &type, const QString &content, const QString &fileName)
{
    if (type == QLatin1String("image") || type == QLatin1String("file"))
        return fileName;
    return content;
}

QList<SearchHit> groupedBySession(const QList<SearchHit> &newestFirst)
{
    // Groups are made in the order sessions first appear, which in a newest-first list is the
    // order of their newest hits.
    QHash<int, int> groupOf;
    QList<QList<SearchHit>> groups;
    for (const SearchHit &hit : newestFirst) {
        auto it = groupOf.find(hit.sessionId);
        if (it == groupOf.end()) {
            it = groupOf.insert(hit.sessionId, groups.size());
            groups.append(QList<SearchHit>());
        }
        groups[*it].append(hit);
    }
    QList<SearchHit> grouped;
    grouped.reserve(newestFirst.size());
    for (const QList<SearchHit> &group : qAsConst(groups))
        grouped.append(group);
    return grouped;
}
