// The shown window of the conversation: which messages have rows, pages brought in and dropped
// as the agent scrolls, changes that touch one row, the scroll anchor that keeps the view still
// meanwhile, the new-messages button and jumping to a message.
#include "chat/chatformat.h"
#include "chat/messagecolumn.h"
#include "platform/desktop.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <initializer_list>

namespace {
// Rows made when a conversation opens: with the smallest bubbles, two screens of a tall window.
constexpr int kOpenCount = 60;
// Rows brought in at a time as the view nears an end of the shown ones.
constexpr int kPageCount = 40;
// Past this many rows, pages far out of view are dropped again.
constexpr int kMostShown = 240;
// A view this close to the end of its range is at the bottom.
constexpr int kBottomSlack = 4;
constexpr int kHighlightMs = 1500;
} // namespace

void MessageColumn::showMessages(const QList<ChatMessage> &messages)
{
    ++m_generation;
    m_messages = messages;
    m_mine.resize(m_messages.size());
    for (int i = 0; i < m_messages.size(); ++i)
        m_mine[i] = m_messages.at(i).fromAgent;
    m_pendingJump = nullptr;
    m_unseen = 0;
    m_newMessagesButton->hide();
    const int total = m_messages.size();
    showRange(qMax(0, total - kOpenCount), total);
    m_atBottom = true;
    scrollToBottom();
    m_scrollTimer->start();
}

void MessageColumn::clearMessages()
{
    ++m_generation;
    // A visible column would lay itself out again for every row of a run of addMessage that
    // follows; hidden, it takes them all and lays out once when it is shown again.
    if (m_column->isVisible() && !m_revealPending) {
        m_column->hide();
        m_revealPending = true;
        // Off while the old rows are deleted: the layout would look for each of them among
        // all the new rows.
        m_messageLayout->setEnabled(false);
        QMetaObject::invokeMethod(this, &MessageColumn::revealColumn, Qt::QueuedConnection);
    }
    while (QLayoutItem *item = m_messageLayout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    m_rows.clear();
    m_messages.clear();
    m_mine.clear();
    m_firstShown = 0;
    m_pendingJump = nullptr;
    m_atBottom = true;
    m_unseen = 0;
    m_newMessagesButton->hide();
}

void MessageColumn::addMessage(const ChatMessage &message, bool mine)
{
    const bool windowAtEnd = shownEnd() == m_messages.size();
    const bool following = m_atBottom && windowAtEnd;
    const Anchor anchor = scrollAnchor();
    m_messages.append(message);
    m_mine.append(mine);
    // Past the shown ones, it is shown once the agent comes down to it.
    if (windowAtEnd) {
        beginRowChange();
        insertShownRow(m_rows.size(), makeRow(m_messages.size() - 1));
        endRowChange(anchor);
    }
    if (following)
        m_scrollTimer->start();
    else
        countUnseen(1);
}

void MessageColumn::insertMessages(int position, const QList<ChatMessage> &messages)
{
    if (messages.isEmpty())
        return;
    const int total = m_messages.size();
    position = qBound(0, position, total);
    const int count = messages.size();
    const int end = shownEnd();
    const bool following = m_atBottom && end == total;
    const Anchor anchor = scrollAnchor();

    m_messages = m_messages.mid(0, position) + messages + m_messages.mid(position);
    m_mine.insert(position, count, false);
    for (int k = 0; k < count; ++k)
        m_mine[position + k] = messages.at(k).fromAgent;

    beginRowChange();
    if (position < m_firstShown || (position == m_firstShown && m_firstShown > 0)) {
        // Above the shown rows: they come in as the agent scrolls up.
        m_firstShown += count;
    } else if (position == total && following && count > kOpenCount) {
        // Catching up at the bottom: rows for the newest only, as when the conversation opens;
        // the others come in as the agent scrolls up.
        removeShownRows(0, m_rows.size());
        m_firstShown = total + count - kOpenCount;
        for (int i = m_firstShown; i < total + count; ++i)
            insertShownRow(m_rows.size(), makeRow(i));
    } else if (position < end || (position == end && end == total)) {
        for (int k = 0; k < count; ++k)
            insertShownRow(position - m_firstShown + k, makeRow(position + k));
    }
    refreshSeparator(position + count);
    endRowChange(anchor);

    if (position == total) {
        if (following)
            m_scrollTimer->start();
        else
            countUnseen(count);
    }
}

bool MessageColumn::updateMessage(qint64 id, const ChatMessage &message)
{
    const int index = indexOfMessage(id);
    if (index < 0)
        return false;
    const Anchor anchor = scrollAnchor(index);
    m_messages[index] = message;
    if (!isShown(index) && !isShown(index + 1))
        return true;
    beginRowChange();
    if (isShown(index)) {
        ShownRow &row = m_rows[index - m_firstShown];
        QWidget *old = row.bubble;
        row.bubble = makeBubble(index);
        m_messageLayout->insertWidget(m_messageLayout->indexOf(old), row.bubble);
        if (m_column->isVisible())
            row.bubble->show();
        m_messageLayout->removeWidget(old);
        old->hide();
        old->deleteLater();
        refreshSeparator(index);
    }
    refreshSeparator(index + 1);
    endRowChange(anchor);
    return true;
}

bool MessageColumn::removeMessage(qint64 id)
{
    const int index = indexOfMessage(id);
    if (index < 0)
        return false;
    const Anchor anchor = scrollAnchor(index);
    beginRowChange();
    if (isShown(index))
        removeShownRows(index - m_firstShown, 1);
    else if (index < m_firstShown)
        --m_firstShown;
    m_messages.removeAt(index);
    m_mine.remove(index);
    // The next message has another one before it now, and perhaps another day.
    refreshSeparator(index);
    endRowChange(anchor);
    return true;
}

bool MessageColumn::jumpToMessage(qint64 id)
{
    const int index = indexOfMessage(id);
    if (index < 0)
        return false;
    if (!isShown(index)) {
        const ShownRange range = shownRangeAround(index, m_messages.size(), kOpenCount);
        showRange(range.first, range.last);
    }
    QWidget *bubble = m_rows.at(index - m_firstShown).bubble;
    highlight(bubble);
    m_atBottom = false;
    if (columnLive())
        centreOn(bubble);
    else
        m_pendingJump = bubble;
    return true;
}

void MessageColumn::scrollToNewest()
{
    const int total = m_messages.size();
    if (shownEnd() < total)
        showRange(qMax(0, total - kOpenCount), total);
    m_pendingJump = nullptr;
    m_atBottom = true;
    scrollToBottom();
    m_unseen = 0;
    m_newMessagesButton->hide();
}

int MessageColumn::indexOfMessage(qint64 id) const
{
    // Changes mostly come for the newest messages.
    for (int i = m_messages.size() - 1; i >= 0; --i) {
        if (m_messages.at(i).id == id)
            return i;
    }
    return -1;
}

bool MessageColumn::columnLive() const
{
    return m_column->isVisible() && !m_revealPending;
}

MessageColumn::ShownRow MessageColumn::makeRow(int index)
{
    ShownRow row;
    const qint64 created = m_messages.at(index).createdAt;
    if (opensTimeSeparator(index > 0 ? m_messages.at(index - 1).createdAt : 0, created))
        row.separator = createTimeSeparator(created);
    row.bubble = makeBubble(index);
    return row;
}

QWidget *MessageColumn::makeBubble(int index)
{
    QWidget *bubble = createBubble(m_messages.at(index), m_mine.at(index));
    // With the column's width from the start, a row asks for its height at that width in its
    // first layout; rows put in above the view then keep their height under the anchor. Before
    // the panel is first shown the column's width means nothing yet.
    if (m_scroll->isVisible()) {
        const QMargins margins = m_messageLayout->contentsMargins();
        bubble->resize(m_column->width() - margins.left() - margins.right(), bubble->height());
    }
    return bubble;
}

int MessageColumn::layoutIndexOfRow(int row) const
{
    int index = 0;
    for (int k = 0; k < row; ++k)
        index += m_rows.at(k).separator ? 2 : 1;
    return index;
}

void MessageColumn::insertShownRow(int row, const ShownRow &widgets)
{
    int at = layoutIndexOfRow(row);
    for (QWidget *widget : std::initializer_list<QWidget *>{widgets.separator, widgets.bubble}) {
        if (!widget)
            continue;
        // No taller than it asks to be. The box layout adds up the maximum heights of its rows,
        // and with Qt's default maximum that sum overflows past 127 rows; the column's size hint
        // then drops to its minimum and every row is squeezed.
        widget->setSizePolicy(widget->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
        m_messageLayout->insertWidget(at++, widget);
        if (m_column->isVisible())
            widget->show();
    }
    m_rows.insert(row, widgets);
}

void MessageColumn::removeShownRows(int row, int count)
{
    for (int k = row; k < row + count; ++k) {
        for (QWidget *widget : std::initializer_list<QWidget *>{m_rows.at(k).separator, m_rows.at(k).bubble}) {
            if (!widget)
                continue;
            m_messageLayout->removeWidget(widget);
            widget->hide();
            // Later: the row's own menu may be what asked for its removal.
            widget->deleteLater();
        }
    }
    m_rows.remove(row, count);
}

void MessageColumn::refreshSeparator(int index)
{
    if (!isShown(index))
        return;
    const int row = index - m_firstShown;
    ShownRow &widgets = m_rows[row];
    const qint64 created = m_messages.at(index).createdAt;
    const bool wanted = opensTimeSeparator(index > 0 ? m_messages.at(index - 1).createdAt : 0, created);
    if (wanted && !widgets.separator) {
        widgets.separator = createTimeSeparator(created);
        widgets.separator->setSizePolicy(widgets.separator->sizePolicy().horizontalPolicy(), QSizePolicy::Maximum);
        m_messageLayout->insertWidget(layoutIndexOfRow(row), widgets.separator);
        if (m_column->isVisible())
            widgets.separator->show();
    } else if (!wanted && widgets.separator) {
        m_messageLayout->removeWidget(widgets.separator);
        widgets.separator->hide();
        widgets.separator->deleteLater();
        widgets.separator = nullptr;
    } else if (widgets.separator) {
        widgets.separator->setText(timeSeparatorText(QDateTime::fromSecsSinceEpoch(created), now()));
    }
}

void MessageColumn::showRange(int first, int last)
{
    beginRowChange();
    removeShownRows(0, m_rows.size());
    m_firstShown = first;
    for (int i = first; i < last; ++i)
        insertShownRow(m_rows.size(), makeRow(i));
    if (columnLive())
        layOutColumn();
    scheduleFill();
}

MessageColumn::Anchor MessageColumn::scrollAnchor(int skipIndex) const
{
    Anchor anchor;
    if (m_atBottom && shownEnd() == m_messages.size()) {
        anchor.bottom = true;
        return anchor;
    }
    if (!columnLive())
        return anchor;
    const int top = m_scroll->verticalScrollBar()->value();
    for (int row = 0; row < m_rows.size(); ++row) {
        QWidget *bubble = m_rows.at(row).bubble;
        if (m_firstShown + row != skipIndex && bubble->geometry().bottom() >= top) {
            anchor.bubble = bubble;
            anchor.offset = bubble->y() - top;
            break;
        }
    }
    return anchor;
}

void MessageColumn::beginRowChange()
{
    // On screen, every added or removed row would lay the whole column out on its own, and
    // a new row once more when the scroll area grows the column; off, it is laid out once.
    if (columnLive())
        m_messageLayout->setEnabled(false);
}

void MessageColumn::endRowChange(const Anchor &anchor)
{
    if (!columnLive())
        return;
    layOutColumn();
    restoreAnchor(anchor);
    scheduleFill();
}

void MessageColumn::layOutColumn()
{
    // The size the scroll area gives its widget; should it differ, the scroll area only
    // corrects it with one more pass.
    const int width = m_column->width();
    const int wanted = m_messageLayout->hasHeightForWidth() ? m_messageLayout->totalHeightForWidth(width)
                                                            : m_messageLayout->totalMinimumSize().height();
    m_column->resize(width, qMax(m_scroll->viewport()->height(), wanted));
    m_messageLayout->setEnabled(true);
    m_messageLayout->activate();
}

void MessageColumn::restoreAnchor(const Anchor &anchor)
{
    QScrollBar *bar = m_scroll->verticalScrollBar();
    if (anchor.bottom)
        bar->setValue(bar->maximum());
    else if (anchor.bubble)
        bar->setValue(anchor.bubble->y() - anchor.offset);
}

void MessageColumn::scheduleFill()
{
    if (m_fillQueued)
        return;
    m_fillQueued = true;
    QMetaObject::invokeMethod(this, &MessageColumn::fillView, Qt::QueuedConnection);
}

void MessageColumn::fillView()
{
    m_fillQueued = false;
    // Pages are measured where they show; before that there is nothing to measure against.
    if (!columnLive())
        return;
    if (m_pendingJump) {
        centreOn(m_pendingJump);
        m_pendingJump = nullptr;
    }
    const QScrollBar *bar = m_scroll->verticalScrollBar();
    const int view = m_scroll->viewport()->height();
    const int end = shownEnd();
    if (m_firstShown > 0 && bar->value() < view) {
        const Anchor anchor = scrollAnchor();
        beginRowChange();
        const int from = qMax(0, m_firstShown - kPageCount);
        for (int i = m_firstShown - 1; i >= from; --i) {
            insertShownRow(0, makeRow(i));
            --m_firstShown;
        }
        endRowChange(anchor);
    } else if (end < m_messages.size() && bar->maximum() - bar->value() < view) {
        const Anchor anchor = scrollAnchor();
        beginRowChange();
        const int to = qMin(m_messages.size(), end + kPageCount);
        for (int i = end; i < to; ++i)
            insertShownRow(m_rows.size(), makeRow(i));
        endRowChange(anchor);
    }
    trimShown();
}

void MessageColumn::trimShown()
{
    if (!columnLive() || m_rows.size() <= kMostShown)
        return;
    const int view = m_scroll->viewport()->height();
    const int top = m_scroll->verticalScrollBar()->value();
    const int bottom = top + view;
    const int rows = m_rows.size();
    // Whole pages from either end, the farther first, as long as they are a screen out of view.
    int dropTop = 0;
    int dropBottom = 0;
    while (rows - dropTop - dropBottom > kMostShown) {
        const int above = top - m_rows.at(dropTop + kPageCount - 1).bubble->geometry().bottom();
        const ShownRow &low = m_rows.at(rows - dropBottom - kPageCount);
        const int below = (low.separator ? low.separator : low.bubble)->y() - bottom;
        if (below >= above && below > view)
            dropBottom += kPageCount;
        else if (above > view)
            dropTop += kPageCount;
        else
            break;
    }
    if (dropTop == 0 && dropBottom == 0)
        return;
    const Anchor anchor = scrollAnchor();
    beginRowChange();
    removeShownRows(rows - dropBottom, dropBottom);
    removeShownRows(0, dropTop);
    m_firstShown += dropTop;
    endRowChange(anchor);
}

void MessageColumn::onScrolled(int value)
{
    const QScrollBar *bar = m_scroll->verticalScrollBar();
    m_atBottom = value >= bar->maximum() - kBottomSlack && shownEnd() == m_messages.size();
    if (m_atBottom && m_unseen > 0) {
        m_unseen = 0;
        m_newMessagesButton->hide();
    }
    scheduleFill();
}

void MessageColumn::onScrollRangeChanged()
{
    // The column grew or shrank below the view: a view at the bottom stays there.
    if (m_atBottom)
        scrollToBottom();
}

void MessageColumn::countUnseen(int count)
{
    m_unseen += count;
    m_newMessagesButton->setText(newMessagesText(m_unseen));
    m_newMessagesButton->show();
    placeNewMessagesButton();
}

void MessageColumn::placeNewMessagesButton()
{
    if (m_newMessagesButton->isHidden())
        return;
    m_newMessagesButton->adjustSize();
    const QRect view = m_scroll->viewport()->geometry();
    const QSize size = m_newMessagesButton->size();
    m_newMessagesButton->move(view.right() + 1 - 16 - size.width(), view.bottom() + 1 - 12 - size.height());
    m_newMessagesButton->raise();
}

void MessageColumn::centreOn(QWidget *bubble)
{
    const int middle = bubble->y() + bubble->height() / 2;
    m_scroll->verticalScrollBar()->setValue(middle - m_scroll->viewport()->height() / 2);
}

void MessageColumn::highlight(QWidget *bubble)
{
    // A row has no background of its own; the style sheet gives it one while it is marked.
    bubble->setAttribute(Qt::WA_StyledBackground, true);
    bubble->setStyleSheet(QLatin1Char('#') + bubble->objectName() +
                          QStringLiteral("{background:#fff3c4;border-radius:8px;}"));
    m_desktop->schedule(kHighlightMs, bubble, [bubble] { bubble->setStyleSheet(QString()); });
}
