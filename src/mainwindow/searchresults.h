#pragma once

#include "store/searchquery.h"
#include "store/sessionentry.h"

#include <QDateTime>
#include <QLineEdit>
#include <QListWidget>
#include <QMap>
#include <QMetaType>
#include <QPair>
#include <QStyledItemDelegate>

// The results of a search as the session pane shows them: sessions whose visitor name matches,
// then the matching messages grouped by session. Decisions are pure functions here; the view
// only draws what they give.

// A one-line excerpt of a message around its first match: line breaks as spaces, at most
// maxChars characters, cut ends marked with "…"; spans moved along.
struct SearchSnippet
{
    QString text;
    QVector<SearchSpan> spans;
};
SearchSnippet searchSnippet(const QString &text, const QVector<SearchSpan> &spans, int maxChars);

struct SearchRow
{
    enum class Kind {
        Title,   // "会话", "聊天记录", or the note that nothing was found
        Session, // a session whose visitor name matches
        Group,   // the session the hits below it belong to
        Hit,     // one matching message
    };
    Kind kind = Kind::Title;
    int sessionId = 0;
    qint64 messageId = 0;
    QString title;     // a title's text, or the visitor's name
    QString avatarKey; // Session and Group rows
    QString detail;    // a Session row's last message, a Hit row's time
    SearchSnippet snippet;
    // Whether the list shows the session; one it no longer shows (ended by the site or here) opens
    // for reading only.
    bool listed = true;
    // Which site's folder the row comes from (0: the first); ids are the site's own.
    int site = 0;
};

Q_DECLARE_METATYPE(SearchRow)

// The rows for what the agent typed. Visitor names match the whole text, ignoring case (unless
// matchNames is false); hits come as the index grouped them, marked listed when `sessions`
// holds their session. Pictures and files read "[图片] name" and "[文件] name".
QList<SearchRow> searchRows(const QString &text, const QMap<int, SessionEntry> &sessions, const QList<SearchHit> &hits,
                            const QDateTime &now, bool matchNames = true);

// The name a Group row shows: the visitor's, marked "（已结束）" when the list no longer has the
// session.
QString searchGroupName(const SearchRow &row);

// Whether Enter or a click on the row opens a conversation: a matching session or a hit (of a
// session the list no longer shows: for reading). Titles and the headers of hits only label
// what follows.
bool isOpenableRow(const SearchRow &row);

// The choices of the period filter, in the order the box lists them.
enum class SearchPeriod {
    All,
    Today,
    LastWeek,
    LastMonth,
    Days,
};
// The times [first, second) in seconds of a period of local days seen on `today`; 0 for an open
// end. Days runs from `from` to `to`, both included.
QPair<qint64, qint64> searchPeriodTimes(SearchPeriod period, const QDate &today, const QDate &from, const QDate &to);

// The search field: the arrow keys move through the results, Enter opens, Esc leaves.
class SearchField : public QLineEdit
{
    Q_OBJECT
public:
    explicit SearchField(QWidget *parent = nullptr);

signals:
    void stepRequested(int delta);
    void openRequested();
    void leaveRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

// The list of result rows.
class SearchResultsView : public QListWidget
{
    Q_OBJECT
public:
    explicit SearchResultsView(QWidget *parent = nullptr);

    void setRows(const QList<SearchRow> &rows);
    SearchRow rowAt(int index) const;
    // Moves the current row to the next openable one in that direction.
    void step(int delta);
    // The current row when it opens, else the first that does; false when none does.
    bool currentOrFirstOpenable(SearchRow *row) const;

signals:
    void openRequested(const SearchRow &row);
    void leaveRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

// Draws the rows: texts from visitors are laid out as plain text, the matches in the accent
// colour through text formats, so nothing typed on a web page is ever read as markup.
class SearchRowDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
