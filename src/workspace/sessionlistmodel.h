#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>

// What a row of the session list holds; the delegate paints it. The name is the display text, so
// that typing a name finds the row.
namespace SessionRole {
enum : int {
    Id = Qt::UserRole,
    Name = Qt::DisplayRole,
    // The whole name and last message, as plain text.
    ToolTip = Qt::ToolTipRole,
    LastMessage = Qt::UserRole + 1,
    // unreadBadgeText, empty for a row without a badge.
    Badge,
    AvatarKey,
    // sessionWaiting's text, empty while nobody waits, and its colour.
    Waiting,
    WaitingColour,
    // True for a session with a draft: "[草稿]" in red, then the draft's first line.
    Draft,
    DraftText,
    // Which site the session belongs to (0: the first), and how the row marks it; the name and
    // colour are empty with one site.
    Site,
    SiteName,
    SiteColour,
    // The site's latest poll failed.
    SiteFailing,
};
} // namespace SessionRole

// One row as the list shows it.
struct SessionRow
{
    int id = 0;
    QString name;
    QString lastMessage;
    QString toolTip;
    QString badge;
    QString avatarKey;
    QString waiting;
    QString waitingColour;
    // Empty for a session without a draft on its row.
    QString draft;
    // Session ids are the site's own: two sites may both have a session 7.
    int site = 0;
    QString siteName;
    QString siteColour;
    bool siteFailing = false;
    // What orders rows of several sites among each other, as the site's own order used it: the
    // latest message's time and since when a visitor waits (-1: none).
    qint64 latestAt = -1;
    qint64 waitingSince = -1;

    bool operator==(const SessionRow &other) const;
    bool operator!=(const SessionRow &other) const { return !(*this == other); }
};

// The session list: the rows in their order. A new set of rows is laid over the old one as the
// changes it makes (rows removed, moved, inserted, one row's data changed), never as a reset, so
// that the view keeps its selection and scroll position and redraws only what changed.
class SessionListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    void setRows(const QList<SessionRow> &rows);
    const QList<SessionRow> &rows() const { return m_rows; }
    // -1 when the session has no row.
    int rowOfSession(int sessionId, int site = 0) const;
    QModelIndex indexOfSession(int sessionId, int site = 0) const;
    // The ids of the site's rows, in their order.
    QList<int> ids(int site = 0) const;

private:
    QList<SessionRow> m_rows;
};
