#pragma once

#include "store/chatmessage.h"
#include "store/sessionentry.h"
#include "workspace/readstate.h"
#include "workspace/sessionrules.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStyledItemDelegate>

class QListWidgetItem;

// The decisions behind the session list, kept free of the window so that they can be checked
// one case at a time.

// The second line of a row: "暂无消息" for nothing, line feeds as spaces, more than 17 code
// units cut to 16 and "…".
QString sessionRowLastMessage(const QString &lastMessage);
// The badge shows on unread rows other than the selected one, and never more than 99.
bool sessionRowShowsBadge(const SessionEntry &entry, int currentSessionId);
QString unreadBadgeText(int unread);

// The badge of a row (0: none); readMark as kept in read_state.json (see readstate.h). The site's count, hidden on the
// selected row and until a visitor message newer than the one last seen comes; a session marked unread shows at least
// 1, selected or not.
int sessionBadgeCount(const SessionEntry &entry, int currentSessionId, qint64 newestVisitorId, qint64 readMark);

struct SessionWaiting
{
    QString text;
    QString colour;
    // Milliseconds until the text changes.
    int refreshMs = 0;
};
// "等待 N 分钟" in grey, orange from warnMinutes on, red from urgentMinutes on; nothing for
// since < 0. A clock behind the message counts as no wait.
SessionWaiting sessionWaiting(qint64 since, const QDateTime &now, int warnMinutes, int urgentMinutes);
// The header's count of waiting visitors; empty when nobody waits.
QString waitingCountText(int waiting);

// The order of the rows: ascending id, or for "activity" the newest message first (ties and
// sessions without messages by ascending id, after those with).
QList<int> sessionOrder(const QMap<int, SessionEntry> &sessions, const QMap<int, qint64> &latestActivity,
                        const QString &order);

// What a row of the list holds; the delegate paints it. The name is the display text, so that
// typing a name finds the row.
namespace SessionRole {
enum : int {
    Id = Qt::UserRole,
    Name = Qt::DisplayRole,
    LastMessage = Qt::UserRole + 1,
    // unreadBadgeText, empty for a row without a badge.
    Badge,
    AvatarKey,
    // sessionWaiting's text, empty while nobody waits, and its colour.
    Waiting,
    WaitingColour,
    // True for a session with a draft: "[草稿]" in red before the last message.
    Draft,
};
} // namespace SessionRole

// Sets a row's texts, badge, avatar and draft mark; unchanged values are left alone and redraw
// nothing.
void applySessionRow(QListWidgetItem *item, const SessionEntry &entry, bool showBadge, bool showDraft = false);

// Where a row of that rectangle draws its parts.
struct SessionRowGeometry
{
    QRect avatar;
    QRect name;
    QRect lastMessage;
    // Empty for a row without a badge, or without a wait.
    QRect badge;
    QRect waiting;
};
SessionRowGeometry sessionRowGeometry(const QRect &row, bool showBadge, bool showWaiting, int nameHeight,
                                      int lastMessageHeight, int waitingHeight);

// Paints the rows of the session list: many rows cost no widgets, and a changed session redraws
// its row alone.
class SessionRowDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    static QFont nameFont(const QFont &base);
    static QFont lastMessageFont(const QFont &base);
    static QFont waitingFont(const QFont &base);
    static QFont badgeFont(const QFont &base);
};
