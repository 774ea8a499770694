#pragma once

#include "store/chatmessage.h"

#include <QList>
#include <QSize>
#include <QString>
#include <QTest>

#include <memory>

class Desktop;
class QScrollArea;
class QWidget;

// Conversations to fill a chat panel with, and what its message column shows, read the way the
// agent sees it: the rows in the column's layout, top to bottom.

// A fresh panel (the chat panel or one of its parts) in `slot`, at `size`, on screen when `show`.
template <class Panel> Panel *newPanelIn(std::unique_ptr<Panel> &slot, Desktop *desktop, QSize size, bool show)
{
    slot = std::make_unique<Panel>(desktop);
    slot->resize(size);
    if (show) {
        slot->show();
        if (!QTest::qWaitForWindowExposed(slot.get()))
            qWarning("panel not exposed");
    }
    return slot.get();
}

ChatMessage makeMessage(qint64 id, const QString &type, const QString &content = QString(), qint64 createdAt = 0);
// A conversation of `count` messages from id `firstId` on, ten minutes apart (a new day every 144),
// both sides, every seventh one long enough to wrap.
QList<ChatMessage> conversation(int count, qint64 firstId = 1);
QList<qint64> idRange(qint64 first, qint64 last);

// Runs what the event loop has waiting now: posted events (layout requests, queued calls) and
// zero timers.
bool runWaitingEvents();
// Runs the queued work of the panel (pages coming in after a scroll), without waiting for time.
void settle();

// What a tool tip shows: Qt renders a tip that looks like markup as rich text.
QString shownToolTip(const QString &tip);

// The send button's looks with nothing to send, and with something.
extern const char kDisabledSendStyle[];
extern const char kEnabledSendStyle[];

// Of the message column inside `panel` (the column itself or a panel holding it):
QScrollArea *messageScroll(const QWidget *panel);
// every widget in the column, day separators included;
QList<QWidget *> columnWidgets(const QWidget *panel);
// the ids of the bubbles that have rows, and of those at least partly in view;
QList<qint64> shownIds(const QWidget *panel);
QList<qint64> visibleIds(const QWidget *panel);
// the row of one message, nullptr when it has none.
QWidget *bubbleOf(const QWidget *panel, qint64 id);
