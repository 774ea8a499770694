#include "mainwindow/sessionlist.h"

#include "chat/chatformat.h"
#include "client/jsonint.h"
#include "media/avatars.h"
#include "theme/palette.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidgetItem>
#include <QPainter>
#include <QTextDocument>

#include <algorithm>

QString sessionRowLastMessage(const QString &lastMessage)
{
    if (lastMessage.isEmpty())
        return QStringLiteral("暂无消息");
    QString text = lastMessage;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return cutWithEllipsis(text, 17);
}

bool sessionRowShowsBadge(const SessionEntry &entry, int currentSessionId)
{
    return entry.unread > 0 && entry.id != currentSessionId;
}

QString unreadBadgeText(int unread)
{
    return QString::number(qMin(unread, 99));
}

int sessionBadgeCount(const SessionEntry &entry, int currentSessionId, qint64 newestVisitorId, qint64 readMark)
{
    if (readMark == kMarkedUnread)
        return qMax(entry.unread, 1);
    if (entry.id == currentSessionId || entry.unread <= 0)
        return 0;
    if (readMark > 0 && newestVisitorId <= readMark)
        return 0;
    return entry.unread;
}

SessionWaiting sessionWaiting(qint64 since, const QDateTime &now, int warnMinutes, int urgentMinutes)
{
    SessionWaiting waiting;
    if (since < 0)
        return waiting;
    const qint64 waited = qMax<qint64>(0, now.toSecsSinceEpoch() - since);
    const qint64 minutes = waited / 60;
    waiting.text = QStringLiteral("等待 %1 分钟").arg(minutes);
    if (minutes >= urgentMinutes)
        waiting.colour = CsPalette::waitUrgent;
    else if (minutes >= warnMinutes)
        waiting.colour = CsPalette::waitWarn;
    else
        waiting.colour = CsPalette::statusIdle;
    waiting.refreshMs = int((60 - waited % 60) * 1000);
    return waiting;
}

QString waitingCountText(int waiting)
{
    if (waiting <= 0)
        return QString();
    return QStringLiteral("%1 人等待").arg(waiting);
}

QList<int> sessionOrder(const QMap<int, SessionEntry> &sessions, const QMap<int, qint64> &latestActivity,
                        const QString &order)
{
    QList<int> ids = sessions.keys();
    if (order != QLatin1String("activity"))
        return ids;
    std::stable_sort(ids.begin(), ids.end(), [&latestActivity](int a, int b) {
        return latestActivity.value(a, -1) > latestActivity.value(b, -1);
    });
    return ids;
}

void applySessionRow(QListWidgetItem *item, const SessionEntry &entry, bool showBadge, bool showDraft)
{
    item->setData(SessionRole::Name, sessionRowName(entry.visitorName));
    item->setData(SessionRole::LastMessage, sessionRowLastMessage(entry.lastMessage));
    item->setData(SessionRole::Badge, showBadge ? unreadBadgeText(entry.unread) : QString());
    item->setData(SessionRole::AvatarKey,
                  entry.avatarKey.isEmpty() ? defaultAvatarKey(entry.visitorName) : entry.avatarKey);
    item->setData(SessionRole::Waiting, entry.waitingText);
    item->setData(SessionRole::WaitingColour, entry.waitingColour);
    item->setData(SessionRole::Draft, showDraft);
}

namespace {
constexpr int kAvatarSize = 42;
constexpr int kBadgeSize = 20;
constexpr int kTextWidth = 158;
constexpr int kWaitingTextWidth = 120;
constexpr int kTextSpacing = 5;
constexpr int kDraftSpacing = 3;
const QColor kNameColour(0x19, 0x19, 0x19);
const QColor kLastMessageColour(0x9a, 0x9a, 0x9a);
const QColor kBadgeColour(0xfa, 0x51, 0x51);
} // namespace

SessionRowGeometry sessionRowGeometry(const QRect &row, bool showBadge, bool showWaiting, int nameHeight,
                                      int lastMessageHeight, int waitingHeight)
{
    // Margins 12 left, 8 above and below, 10 right; 10 between the parts.
    const QRect content = row.adjusted(12, 8, -10, -8);
    SessionRowGeometry g;
    g.avatar = QRect(content.left(), content.center().y() - kAvatarSize / 2 + 1, kAvatarSize, kAvatarSize);
    const int textLeft = g.avatar.right() + 1 + 10;
    int textRight = content.right();
    if (showWaiting) {
        // The wait at the top right, the badge under it at the bottom; the texts make room.
        textRight = textLeft + kWaitingTextWidth - 1;
        g.waiting = QRect(textRight + 1 + 10, content.top(), content.right() - textRight - 10, waitingHeight);
        if (showBadge)
            g.badge =
                QRect(content.right() - kBadgeSize + 1, content.bottom() - kBadgeSize + 1, kBadgeSize, kBadgeSize);
    } else if (showBadge) {
        g.badge =
            QRect(content.right() - kBadgeSize + 1, content.center().y() - kBadgeSize / 2 + 1, kBadgeSize, kBadgeSize);
        textRight = g.badge.left() - 10 - 1;
    }
    const int width = qMax(0, qMin(kTextWidth, textRight - textLeft + 1));
    const int textTop = content.top() + (content.height() - nameHeight - kTextSpacing - lastMessageHeight) / 2;
    g.name = QRect(textLeft, textTop, width, nameHeight);
    g.lastMessage = QRect(textLeft, textTop + nameHeight + kTextSpacing, width, lastMessageHeight);
    return g;
}

QFont SessionRowDelegate::nameFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    return font;
}

QFont SessionRowDelegate::lastMessageFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(12);
    return font;
}

QFont SessionRowDelegate::waitingFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(11);
    return font;
}

QFont SessionRowDelegate::badgeFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(11);
    font.setBold(true);
    return font;
}

void SessionRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The style draws the item's background (the list's style sheet: hover, selection); the
    // delegate draws the rest.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    background.icon = QIcon();
    background.features &= ~QStyleOptionViewItem::HasDisplay;
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

    const QString badge = index.data(SessionRole::Badge).toString();
    const QString waiting = index.data(SessionRole::Waiting).toString();
    const QFont name = nameFont(option.font);
    const QFont last = lastMessageFont(option.font);
    const QFont wait = waitingFont(option.font);
    const SessionRowGeometry g =
        sessionRowGeometry(option.rect, !badge.isEmpty(), !waiting.isEmpty(), QFontMetrics(name).height(),
                           QFontMetrics(last).height(), QFontMetrics(wait).height());

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->drawPixmap(g.avatar, avatarPixmap(index.data(SessionRole::AvatarKey).toString(), kAvatarSize));

    // Names and messages come from visitors: drawn as text, never as markup. A text wider than
    // its column is cut at the column's edge.
    painter->setFont(name);
    painter->setPen(kNameColour);
    painter->drawText(g.name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      index.data(SessionRole::Name).toString());
    painter->setFont(last);
    QRect lastRect = g.lastMessage;
    if (index.data(SessionRole::Draft).toBool()) {
        // An unsent reply waits in this session: "[草稿]" before the last message, which makes room.
        const QString mark = QStringLiteral("[草稿]");
        painter->setPen(QColor(QLatin1String(CsPalette::statusFailed)));
        painter->drawText(lastRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, mark);
        lastRect.setLeft(lastRect.left() + QFontMetrics(last).horizontalAdvance(mark) + kDraftSpacing);
    }
    painter->setPen(kLastMessageColour);
    painter->drawText(lastRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      index.data(SessionRole::LastMessage).toString());

    if (!waiting.isEmpty()) {
        painter->setFont(wait);
        painter->setPen(QColor(index.data(SessionRole::WaitingColour).toString()));
        painter->drawText(g.waiting, Qt::AlignRight | Qt::AlignTop | Qt::TextSingleLine, waiting);
    }
    if (!badge.isEmpty()) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(kBadgeColour);
        painter->drawEllipse(g.badge);
        painter->setFont(badgeFont(option.font));
        painter->setPen(Qt::white);
        painter->drawText(g.badge, Qt::AlignCenter, badge);
    }
    painter->restore();
}
