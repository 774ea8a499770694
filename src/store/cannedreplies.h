#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

// One canned reply: a short title, the text that is inserted (emoji tokens like "[微笑]" and the
// variables {访客}, {客服} and {时间} allowed) and tags that only help to find it.
struct CannedReply
{
    QString title;
    QString text;
    QStringList tags;

    bool operator==(const CannedReply &other) const
    {
        return title == other.title && text == other.text && tags == other.tags;
    }
    bool operator!=(const CannedReply &other) const { return !(*this == other); }
};

// The set a new library starts with: a greeting, "请稍等", a closing and "请提供订单号".
QList<CannedReply> defaultCannedReplies();

// The library file's bytes, and back. Reading is strict: anything but such a file (an entry
// without text, a field of the wrong kind) gives nothing, so a file that cannot be taken whole is
// never taken in part. A plain array of entries is read too, for lists written by hand.
QByteArray cannedRepliesToJson(const QList<CannedReply> &replies);
std::optional<QList<CannedReply>> cannedRepliesFromJson(const QByteArray &json);

// The title a reply gets from its text: the first line, cut to 12 characters and "…".
QString cannedTitleFor(const QString &text);

// Tags from what the agent typed: separated by commas (either width), "、" or white space,
// duplicates dropped.
QStringList cannedTagsFrom(const QString &typed);

// The entries a query finds, best first, as indexes into `replies`: titles that start with the
// query, then titles, tags and texts that hold it; library order within each. The whole query
// (trimmed) is looked for, case-insensitively; an empty query finds every entry.
QList<int> matchCannedReplies(const QList<CannedReply> &replies, const QString &query);

// What the variables of a reply become when it is inserted.
struct CannedFill
{
    QString visitorName;
    QString agentName;
    QDateTime now;
};
// {访客} the visitor's name ("访客" without one), {客服} the agent's name ("客服" without one),
// {时间} the time as "HH:mm". Other braces stay as written.
QString fillCannedReply(const QString &text, const CannedFill &fill);

// The "/query" being typed: the input starts with "/" and the cursor stands after it on the
// first line. `query` is what follows the "/" up to the cursor.
struct SlashQuery
{
    bool active = false;
    QString query;
};
SlashQuery slashQueryAt(const QString &input, int cursor);

// The part of the input a chosen entry replaces: the "/query" before the cursor when
// `replaceQuery` and one is being typed, else nothing, at the cursor.
struct TextSpan
{
    int from = 0;
    int to = 0;
};
TextSpan cannedInsertSpan(const QString &input, int cursor, bool replaceQuery);

// The agent's library, kept in "canned_replies.json" of the data folder. A missing or unreadable
// file gives the default set and is left as it is: nothing is written until the agent changes
// the library, and an unreadable file is then kept aside under another name, never overwritten.
class CannedReplyLibrary : public QObject
{
    Q_OBJECT

public:
    enum class Source {
        File,       // read from the file, or written to it since
        Missing,    // no file: the default set
        Unreadable, // a file that could not be read or taken in: the default set
    };

    explicit CannedReplyLibrary(QObject *parent = nullptr);

    static QString fileName() { return QStringLiteral("canned_replies.json"); }

    // Reads the library of `folder`; the library follows when the data folder changes.
    void open(const QString &folder);
    QString filePath() const;
    Source source() const { return m_source; }
    // Where an unreadable file was put before the first write; empty when none was.
    QString keptAsidePath() const { return m_keptAside; }

    const QList<CannedReply> &replies() const { return m_replies; }
    // Replaces the entries and writes the file whole. False when it could not be written; the
    // entries in memory are then the ones before.
    bool setReplies(const QList<CannedReply> &replies);
    bool append(const CannedReply &reply);

    // The entries of a file written by exportTo (or a list of the same form); nothing when the
    // file cannot be read or is not such a list.
    static std::optional<QList<CannedReply>> readFile(const QString &path);
    static bool writeFile(const QString &path, const QList<CannedReply> &replies);

signals:
    void changed();

private:
    bool keepAside();

    QString m_folder;
    QList<CannedReply> m_replies;
    Source m_source = Source::Missing;
    QString m_keptAside;
};
