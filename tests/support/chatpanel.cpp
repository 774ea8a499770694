/*
 * Makes conversations for chat panel tests and reads back what the message column shows. The
 * readers of rows go through columnWidgets, which follows the layout's order, and tell day
 * separators from bubbles by the object name "timeLabel"; a bubble is identified by its
 * "messageId" property. Layout work still queued should run first, through settle or
 * runWaitingEvents, or rows and positions may be out of date.
 */
#include "support/chatpanel.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLayout>
#include <QScrollArea>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include <memory>

ChatMessage makeMessage(qint64 id, const QString &type, const QString &content, qint64 createdAt)
{
    ChatMessage m;
    m.id = id;
    m.sessionId = 3;
    m.type = type;
    m.content = content;
    m.createdAt = createdAt;
    return m;
}

QList<ChatMessage> conversation(int count, qint64 firstId)
{
    QList<ChatMessage> messages;
    // Local time, so the first day change falls 16 hours in, at index 96 (96 * 600 s), and the
    // next at 240.
    const qint64 start = QDateTime(QDate(2024, 6, 1), QTime(8, 0)).toSecsSinceEpoch();
    for (int i = 0; i < count; ++i) {
        const QString text = i % 7 == 0
                                 ? QStringLiteral("第 %1 条，一段会折成好几行的较长消息[微笑]").arg(i).repeated(3)
                                 : QStringLiteral("消息 %1").arg(i);
        ChatMessage m = makeMessage(firstId + i, QStringLiteral("text"), text, start + i * 600);
        m.senderName = i % 3 == 0 ? QStringLiteral("我") : QStringLiteral("访客");
        m.fromAgent = i % 3 == 0;
        messages.append(m);
    }
    return messages;
}

QList<qint64> idRange(qint64 first, qint64 last)
{
    QList<qint64> ids;
    for (qint64 id = first; id <= last; ++id)
        ids.append(id);
    return ids;
}

bool runWaitingEvents()
{
    // A queued call and a zero timer started last mark the end of each.
    const auto posted = std::make_shared<bool>(false);
    // Shared ownership because a callback may still run after the wait has timed out and this
    // function has returned.
    const auto timed = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        qApp, [posted] { *posted = true; }, Qt::QueuedConnection);
    QTimer::singleShot(0, qApp, [timed] { *timed = true; });
    return QTest::qWaitFor([&] { return *posted && *timed; });
}

void settle()
{
    // Several passes, since work handled in one may queue more for the next.
    for (int i = 0; i < 6; ++i)
        QCoreApplication::processEvents();
}

QString shownToolTip(const QString &tip)
{
    // Plain text skips the document, where parsing as HTML would collapse its line breaks.
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

const char kDisabledSendStyle[] =
    "QPushButton{background:#e8e8e8;color:#999999;border:none;border-radius:8px;padding:7px 22px;font-weight:600;}";
// On focus the 2px border plus 5px 20px padding takes the same room as the borderless 7px 22px, so
// the button keeps its size.
const char kEnabledSendStyle[] =
    "QPushButton{background:#07c160;color:white;border:none;border-radius:8px;padding:7px "
    "22px;font-weight:600;}QPushButton:hover{background:#06ad56;}QPushButton:pressed{background:#059a4c;}"
    "QPushButton:focus{border:2px solid #04753a;padding:5px 20px;}";

QScrollArea *messageScroll(const QWidget *panel)
{
    return panel->findChild<QScrollArea *>(QStringLiteral("messageScroll"));
}

QList<QWidget *> columnWidgets(const QWidget *panel)
{
    QList<QWidget *> widgets;
    QLayout *layout = panel->findChild<QWidget *>(QStringLiteral("messageColumn"))->layout();
    // The callers use each entry directly, so the column may hold widgets only: a spacer or nested
    // layout would give nullptr here.
    for (int i = 0; i < layout->count(); ++i)
        widgets << layout->itemAt(i)->widget();
    return widgets;
}

QList<qint64> shownIds(const QWidget *panel)
{
    QList<qint64> ids;
    for (QWidget *w : columnWidgets(panel)) {
        if (w->objectName() != QLatin1String("timeLabel"))
            ids.append(w->property("messageId").toLongLong());
    }
    return ids;
}

QList<qint64> visibleIds(const QWidget *panel)
{
    QList<qint64> ids;
    const QWidget *viewport = messageScroll(panel)->viewport();
    const int height = viewport->height();
    for (QWidget *w : columnWidgets(panel)) {
        // Relative to the viewport, so negative above its top edge: a row 40 high at -30 still
        // shows 10 pixels and counts, one at -40 doesn't.
        const int top = w->mapTo(viewport, QPoint()).y();
        if (w->objectName() != QLatin1String("timeLabel") && top < height && top + w->height() > 0)
            ids.append(w->property("messageId").toLongLong());
    }
    return ids;
}

QWidget *bubbleOf(const QWidget *panel, qint64 id)
{
    for (QWidget *w : columnWidgets(panel)) {
        if (w->objectName() != QLatin1String("timeLabel") && w->property("messageId").toLongLong() == id)
            return w;
    }
    return nullptr;
}
