#include "mainwindow/sessionlist.h"

#include "chat/chatformat.h"
#include "media/avatars.h"
#include "theme/palette.h"
#include "workspace/siteworkspaces.h"

#include <QApplication>
#include <QPainter>

namespace {
constexpr int kAvatarSize = 42;
constexpr int kBadgeSize = 20;
constexpr int kTextWidth = 158;
constexpr int kWaitingTextWidth = 120;
constexpr int kTextSpacing = 5;
constexpr int kDraftSpacing = 3;
constexpr int kSiteMarkWidth = 3;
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
    int nameRight = content.right();
    int lastRight = content.right();
    if (showWaiting) {
        // The wait at the top right, the badge under it at the bottom: the name makes room for the
        // wait, the message below it only for the badge.
        nameRight = textLeft + kWaitingTextWidth - 1;
        g.waiting = QRect(nameRight + 1 + 10, content.top(), content.right() - nameRight - 10, waitingHeight);
        if (showBadge) {
            g.badge =
                QRect(content.right() - kBadgeSize + 1, content.bottom() - kBadgeSize + 1, kBadgeSize, kBadgeSize);
            lastRight = g.badge.left() - 10 - 1;
        }
    } else if (showBadge) {
        g.badge =
            QRect(content.right() - kBadgeSize + 1, content.center().y() - kBadgeSize / 2 + 1, kBadgeSize, kBadgeSize);
        nameRight = g.badge.left() - 10 - 1;
        lastRight = nameRight;
    }
    const auto widthTo = [textLeft](int right) { return qMax(0, qMin(kTextWidth, right - textLeft + 1)); };
    const int textTop = content.top() + (content.height() - nameHeight - kTextSpacing - lastMessageHeight) / 2;
    g.name = QRect(textLeft, textTop, widthTo(nameRight), nameHeight);
    g.lastMessage = QRect(textLeft, textTop + nameHeight + kTextSpacing, widthTo(lastRight), lastMessageHeight);
    return g;
}

// These fonts serve both for measuring the row and for drawing it, so paint must use the same ones
// for both or the texts no longer fit their boxes. Only size and weight are changed; the family
// stays that of the list.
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

SessionListView::SessionListView(QWidget *parent)
    : QListView(parent)
    , m_rows(new SessionListModel(this))
{
    setObjectName(QStringLiteral("sessionList"));
    setContextMenuPolicy(Qt::CustomContextMenu);
    setStyleSheet(QStringLiteral(
        "QListView{background:#f7f7f7;border:none;outline:none;}QListView::item{background:#f7f7f7;border:none;"
        "}QListView::item:hover{background:#ededed;}QListView::item:selected{background:#c9c9c9;}"
        "QListView:focus{border-left:3px solid " CS_ACCENT_GREEN ";}"));
    setSpacing(0);
    setUniformItemSizes(true);
    // The rows fit the list's width: a horizontal bar would only ever show a row's right edge.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setModel(m_rows);
    setItemDelegate(new SessionRowDelegate(this));
}

void SessionListView::selectSession(int sessionId, int site)
{
    const QModelIndex index = m_rows->indexOfSession(sessionId, site);
    QItemSelectionModel *selection = selectionModel();
    if (index.isValid()) {
        if (selection->currentIndex() != index || !selection->isSelected(index))
            selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    } else if (selection->currentIndex().isValid() || selection->hasSelection()) {
        // A removed current row hands the selection to its neighbour; the window has none.
        selection->clear();
    }
}

QSize SessionRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    Q_UNUSED(option)
    Q_UNUSED(index)
    // Avatar and text column with their margins; narrower than the pane, whose bar takes room.
    return QSize(12 + kAvatarSize + 10 + kTextWidth + 10, 64);
}

QString SessionRowDelegate::fittedText(const QString &text, const QFont &font, int width)
{
    const QFontMetrics metrics(font);
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    // A text cut by the character rule already ends in "…": take it off, so that one "…" ends the
    // fitted text.
    QString base = text;
    if (base.endsWith(QChar(0x2026)))
        base.chop(1);
    return metrics.elidedText(base, Qt::ElideRight, width);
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

    // Names and messages come from visitors: drawn as text, never as markup, and ending in "…"
    // where they do not fit their column.
    QRect nameRect = g.name;
    const QString siteName = index.data(SessionRole::SiteName).toString();
    if (!siteName.isEmpty()) {
        // The site's colour down the row's left edge, its short name at the end of the name line;
        // a site that cannot be reached says so there.
        const QColor colour(index.data(SessionRole::SiteColour).toString());
        painter->fillRect(QRect(option.rect.left(), option.rect.top() + 8, kSiteMarkWidth, option.rect.height() - 16),
                          colour);
        const bool failing = index.data(SessionRole::SiteFailing).toBool();
        const QString mark = failing ? siteFaultText(siteName) : siteName;
        const QFont markFont = waitingFont(option.font);
        const QString fitted = fittedText(mark, markFont, g.name.width() / 2);
        const int markWidth = QFontMetrics(markFont).horizontalAdvance(fitted);
        painter->setFont(markFont);
        painter->setPen(failing ? QColor(QLatin1String(CsPalette::statusFailed)) : colour);
        painter->drawText(QRect(g.name.right() - markWidth + 1, g.name.top(), markWidth, g.name.height()),
                          Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, fitted);
        nameRect.setRight(g.name.right() - markWidth - kDraftSpacing * 2);
    }
    painter->setFont(name);
    painter->setPen(kNameColour);
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      fittedText(index.data(SessionRole::Name).toString(), name, nameRect.width()));
    painter->setFont(last);
    QRect lastRect = g.lastMessage;
    QString second = index.data(SessionRole::LastMessage).toString();
    if (index.data(SessionRole::Draft).toBool()) {
        // An unsent reply waits in this session: "[草稿]" and the reply's own first line.
        const QString mark = QStringLiteral("[草稿]");
        painter->setPen(QColor(QLatin1String(CsPalette::statusFailed)));
        painter->drawText(lastRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, mark);
        lastRect.setLeft(lastRect.left() + QFontMetrics(last).horizontalAdvance(mark) + kDraftSpacing);
        second = index.data(SessionRole::DraftText).toString();
    }
    painter->setPen(kLastMessageColour);
    painter->drawText(lastRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      fittedText(second, last, lastRect.width()));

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
