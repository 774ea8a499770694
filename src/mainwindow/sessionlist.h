#pragma once

#include "store/sessionentry.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QRect>
#include <QString>
#include <QStyledItemDelegate>

class QListWidgetItem;

// The decisions behind the session list, kept free of the window so that they can be checked
// one case at a time.

// The name line of a row: "未知访客" for no name, more than 14 code units cut to 13 and "…".
QString sessionRowName(const QString &visitorName);
// The second line of a row: "暂无消息" for nothing, line feeds as spaces, more than 17 code
// units cut to 16 and "…".
QString sessionRowLastMessage(const QString &lastMessage);
// The badge shows on unread rows other than the selected one, and never more than 99.
bool sessionRowShowsBadge(const SessionEntry &entry, int currentSessionId);
QString unreadBadgeText(int unread);

// A session object of a poll reply; the avatar is picked from the name, or from the id when
// the visitor has none.
SessionEntry sessionFromSite(const QJsonObject &object);

// A tool tip that shows the text as written even when it looks like markup; Qt would render
// "<b>x</b>" from the site as bold otherwise.
QString plainTextToolTip(const QString &text);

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
};
} // namespace SessionRole

// Sets a row's texts, badge and avatar; unchanged values are left alone and redraw nothing.
void applySessionRow(QListWidgetItem *item, const SessionEntry &entry, bool showBadge);

// Where a row of that rectangle draws its parts.
struct SessionRowGeometry
{
    QRect avatar;
    QRect name;
    QRect lastMessage;
    // Empty for a row without a badge.
    QRect badge;
};
SessionRowGeometry sessionRowGeometry(const QRect &row, bool showBadge, int nameHeight, int lastMessageHeight);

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
    static QFont badgeFont(const QFont &base);
};
