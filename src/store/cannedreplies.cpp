/*
 * Keeps the agent's canned replies in one JSON file and provides the text work around them:
 * finding replies for a query, filling in names and time, and working out which part of the input
 * an inserted reply replaces. The library object holds the list in memory; open() loads it or
 * falls back to the defaults, and later changes go through setReplies(), which writes the file
 * before it alters the list. Where the list came from is remembered, because that decides whether
 * an existing file may be overwritten or must first be moved aside.
 */
#include "store/cannedreplies.h"

#include "store/storewriter.h"
#include "system/privatedir.h"
#include "system/sharedfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace {
const QString kTitle = QStringLiteral("title");
const QString kText = QStringLiteral("text");
const QString kTags = QStringLiteral("tags");
const QString kReplies = QStringLiteral("replies");

// Only the text is required. A missing title is made from the text and missing tags mean none, but
// a title or tag of the wrong type rejects the entry instead of being dropped. The text is kept
// untrimmed.
std::optional<CannedReply> replyFromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue text = object.value(kText);
    const QJsonValue title = object.value(kTitle);
    const QJsonValue tags = object.value(kTags);
    if (!text.isString() || text.toString().trimmed().isEmpty())
        return std::nullopt;
    if (!title.isUndefined() && !title.isString())
        return std::nullopt;
    if (!tags.isUndefined() && !tags.isArray())
        return std::nullopt;
    CannedReply reply;
    reply.text = text.toString();
    reply.title = title.toString().trimmed();
    if (reply.title.isEmpty())
        reply.title = cannedTitleFor(reply.text);
    for (const QJsonValue &tag : tags.toArray()) {
        if (!tag.isString())
            return std::nullopt;
        reply.tags.append(tag.toString());
    }
    return reply;
}

} // namespace

QList<CannedReply> defaultCannedReplies()
{
    return {
        {QStringLiteral("问候"),
         QStringLiteral("{访客}您好，我是客服{客服}，很高兴为您服务，请问有什么可以帮您？[微笑]"),
         {QStringLiteral("欢迎"), QStringLiteral("开场")}},
        {QStringLiteral("请稍等"), QStringLiteral("好的，请稍等，我马上为您查询。"), {QStringLiteral("等待")}},
        {QStringLiteral("结束语"),
         QStringLiteral("感谢您的咨询，祝您生活愉快！还有问题欢迎随时联系我们。[再见]"),
         {QStringLiteral("结束"), QStringLiteral("再见")}},
        {QStringLiteral("请提供订单号"),
         QStringLiteral("麻烦您提供一下订单号，我这边帮您查询。"),
         {QStringLiteral("订单")}},
    };
}

QByteArray cannedRepliesToJson(const QList<CannedReply> &replies)
{
    QJsonArray array;
    for (const CannedReply &reply : replies) {
        array.append(
            QJsonObject{{kTitle, reply.title}, {kText, reply.text}, {kTags, QJsonArray::fromStringList(reply.tags)}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("version"), 1}, {kReplies, array}}).toJson();
}

// Takes either a bare array of replies or an object holding them under "replies"; the version
// number is not looked at. One bad entry fails the whole read, so a later save cannot quietly
// replace the file with only the entries that were understood.
std::optional<QList<CannedReply>> cannedRepliesFromJson(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    QJsonArray entries;
    if (document.isArray()) {
        entries = document.array();
    } else {
        const QJsonValue replies = document.object().value(kReplies);
        if (!replies.isArray())
            return std::nullopt;
        entries = replies.toArray();
    }
    QList<CannedReply> replies;
    replies.reserve(entries.size());
    for (const QJsonValue &value : entries) {
        const std::optional<CannedReply> reply = replyFromJson(value);
        if (!reply)
            return std::nullopt;
        replies.append(*reply);
    }
    return replies;
}

QString cannedTitleFor(const QString &text)
{
    // Trimmed before the first line is taken, so blank lines at the top do not produce an empty
    // title.
    const QString line = text.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
    // Twelve characters stay as they are; a line of thirteen is cut to twelve plus an ellipsis.
    if (line.size() <= 12)
        return line;
    return line.left(12) + QChar(0x2026);
}

QStringList cannedTagsFrom(const QString &typed)
{
    static const QRegularExpression separators(QStringLiteral("[,，、\\s]+"));
    QStringList tags;
    // Typing "订单, 退款 订单" gives 订单 and 退款: runs of separators count as one, and a repeated tag
    // keeps its first place.
    for (const QString &tag : typed.split(separators, Qt::SkipEmptyParts)) {
        if (!tags.contains(tag))
            tags.append(tag);
    }
    return tags;
}

QList<int> matchCannedReplies(const QList<CannedReply> &replies, const QString &query)
{
    const QString needle = query.trimmed();
    // Title start, title, tag, text: the first place a reply holds the query puts it in its group.
    QList<int> groups[4];
    // Each reply lands in at most one group and keeps its list order there. A blank query matches
    // at the start of a title, so it returns the replies in their original order. The results are
    // indexes into `replies` and hold only while that list is unchanged.
    for (int i = 0; i < replies.size(); ++i) {
        const CannedReply &reply = replies.at(i);
        if (reply.title.startsWith(needle, Qt::CaseInsensitive))
            groups[0].append(i);
        else if (reply.title.contains(needle, Qt::CaseInsensitive))
            groups[1].append(i);
        else if (std::any_of(reply.tags.cbegin(), reply.tags.cend(),
                             [&](const QString &tag) { return tag.contains(needle, Qt::CaseInsensitive); }))
            groups[2].append(i);
        else if (reply.text.contains(needle, Qt::CaseInsensitive))
            groups[3].append(i);
    }
    return groups[0] + groups[1] + groups[2] + groups[3];
}

QString fillCannedReply(const QString &text, const CannedFill &fill)
{
    const QString visitor = fill.visitorName.trimmed().isEmpty() ? QStringLiteral("访客") : fill.visitorName;
    const QString agent = fill.agentName.trimmed().isEmpty() ? QStringLiteral("客服") : fill.agentName;
    // One pass, so a name that itself reads "{时间}" stays a name.
    static const QRegularExpression variable(QStringLiteral("\\{(访客|客服|时间)\\}"));
    QString out;
    int at = 0;
    QRegularExpressionMatchIterator it = variable.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        // `at` is the end of the last placeholder handled. In "您好{客服}！" the first two characters
        // are copied, the agent's name is added and copying resumes at 6. Unknown names in braces
        // do not match and stay as ordinary text.
        out += text.midRef(at, match.capturedStart() - at);
        const QString name = match.captured(1);
        if (name == QStringLiteral("访客"))
            out += visitor;
        else if (name == QStringLiteral("客服"))
            out += agent;
        else
            out += fill.now.toString(QStringLiteral("HH:mm"));
        at = match.capturedEnd();
    }
    out += text.midRef(at);
    return out;
}

// Only what lies between the leading slash and the cursor is the query: "/退款" with the cursor at 2
// gives "退". At 1 the query is active but empty; at 0, or once a line break comes before the
// cursor, there is none.
SlashQuery slashQueryAt(const QString &input, int cursor)
{
    if (!input.startsWith(QLatin1Char('/')) || cursor < 1 || cursor > input.size())
        return {};
    const QString query = input.mid(1, cursor - 1);
    if (query.contains(QLatin1Char('\n')) || query.contains(QChar::ParagraphSeparator) ||
        query.contains(QChar::LineSeparator))
        return {};
    return {true, query};
}

TextSpan cannedInsertSpan(const QString &input, int cursor, bool replaceQuery)
{
    // The cursor is clamped first, so the span always lies within the input. For "/ab cd" with the
    // cursor at 3 the span is 0 to 3 and " cd" survives; without an active query it is empty and
    // nothing is replaced.
    const int at = qBound(0, cursor, int(input.size()));
    if (replaceQuery && slashQueryAt(input, at).active)
        return {0, at};
    return {at, at};
}

CannedReplyLibrary::CannedReplyLibrary(QObject *parent)
    : QObject(parent)
    , m_replies(defaultCannedReplies())
{}

void CannedReplyLibrary::open(const QString &folder)
{
    m_folder = folder;
    m_keptAside.clear();
    // Without a folder filePath() is empty, so this case also covers a library that has nowhere to
    // store its file.
    if (!QFileInfo::exists(filePath())) {
        m_source = Source::Missing;
        m_replies = defaultCannedReplies();
    } else {
        const std::optional<QList<CannedReply>> read = readFile(filePath());
        // The defaults are shown for an unreadable file too, but the source is remembered so that
        // setReplies() does not write over it.
        m_source = read ? Source::File : Source::Unreadable;
        m_replies = read ? *read : defaultCannedReplies();
    }
    emit changed();
}

QString CannedReplyLibrary::filePath() const
{
    return m_folder.isEmpty() ? QString() : QDir(m_folder).filePath(fileName());
}

bool CannedReplyLibrary::keepAside()
{
    const QString path = filePath();
    const QString aside = freeBadName(path);
    if (!QFile::rename(path, aside))
        return false;
    m_keptAside = aside;
    return true;
}

// The list in memory and m_source change only after the write has succeeded, so a failed save
// leaves the replies as they were and emits nothing. A file already moved aside stays there, and
// the next attempt finds the path free.
bool CannedReplyLibrary::setReplies(const QList<CannedReply> &replies)
{
    if (m_folder.isEmpty() || !QDir().mkpath(m_folder))
        return false;
    // A file this library did not read, because it was unreadable or appeared after the
    // start, holds entries nobody has seen here: it is moved out of the way, not replaced.
    if (m_source != Source::File && QFileInfo::exists(filePath()) && !keepAside())
        return false;
    if (!StoreWriter::writeWhole(filePath(), cannedRepliesToJson(replies)))
        return false;
    m_source = Source::File;
    m_replies = replies;
    emit changed();
    return true;
}

bool CannedReplyLibrary::append(const CannedReply &reply)
{
    // Rewrites the whole file, with the same handling of an unread one and the same failures as
    // setReplies().
    return setReplies(m_replies + QList<CannedReply>{reply});
}

std::optional<QList<CannedReply>> CannedReplyLibrary::readFile(const QString &path)
{
    bool opened = false;
    const QByteArray bytes = SharedFile::read(path, &opened);
    // A file that cannot be opened and one that does not parse give the same result, which open()
    // records as unreadable.
    if (!opened)
        return std::nullopt;
    return cannedRepliesFromJson(bytes);
}

// Leaves m_replies and m_source alone and emits nothing, so writing to another path does not
// change what the library holds.
bool CannedReplyLibrary::writeFile(const QString &path, const QList<CannedReply> &replies)
{
    return StoreWriter::writeWhole(path, cannedRepliesToJson(replies), false).ok();
}
