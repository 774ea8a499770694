#pragma once

#include "store/chatmessage.h"
#include "store/sessionentry.h"
#include "workspace/readstate.h"
#include "workspace/sessionrows.h"
#include "workspace/sessionrules.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QListView>
#include <QMap>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStyledItemDelegate>

// How the session list lays out and paints its rows; what they show is decided in
// workspace/sessionrows.h.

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

// The session list: rows painted by SessionRowDelegate from a SessionListModel, as wide as the
// pane (no horizontal bar), the selection on the current session.
class SessionListView : public QListView
{
    Q_OBJECT
public:
    explicit SessionListView(QWidget *parent = nullptr);

    SessionListModel *rows() const { return m_rows; }
    // The session's row becomes the current and only selected one; none is selected when the
    // session has no row.
    void selectSession(int sessionId, int site = 0);

private:
    SessionListModel *m_rows = nullptr;
};

// Paints the rows of the session list: many rows cost no widgets, and a changed session redraws
// its row alone.
class SessionRowDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // 64 px tall; the list stretches a row to its width, so the width asked for is a minimum.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    static QFont nameFont(const QFont &base);
    static QFont lastMessageFont(const QFont &base);
    static QFont waitingFont(const QFont &base);
    static QFont badgeFont(const QFont &base);
    // The text as it fits `width` in `font`: unchanged when it does, else cut by the font's
    // metrics with "…" (the character rule has cut it already, but wide glyphs may still not fit).
    static QString fittedText(const QString &text, const QFont &font, int width);
};
