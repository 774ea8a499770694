#include "chat/chatformat.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>

QUrl toOpenableUrl(const QString &text)
{
    if (text.isEmpty())
        return QUrl();
    if (text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://")))
        return QUrl(text);
    return QUrl::fromLocalFile(text);
}

bool isFetchableUrl(const QUrl &url)
{
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

QString timeSeparatorText(const QDateTime &when, const QDateTime &now)
{
    if (when.date() == now.date())
        return when.toString(QStringLiteral("HH:mm"));
    if (when.date().year() == now.date().year())
        return when.toString(QStringLiteral("MM月dd日 HH:mm"));
    return when.toString(QStringLiteral("yyyy年MM月dd日 HH:mm"));
}

bool isOwnMessage(const ChatMessage &message)
{
    return message.senderName == QStringLiteral("我");
}

bool opensTimeSeparator(qint64 previous, qint64 created)
{
    if (created <= 0)
        return false;
    if (previous == 0)
        return true;
    return QDateTime::fromSecsSinceEpoch(previous).date() != QDateTime::fromSecsSinceEpoch(created).date();
}

QString newMessagesText(int count)
{
    return QStringLiteral("有 %1 条新消息 ↓").arg(count);
}

ShownRange shownRangeAround(int index, int total, int count)
{
    const int first = qBound(0, index - count / 2, qMax(0, total - count));
    return {first, qMin(total, first + count)};
}

QString messageCopyText(const ChatMessage &message)
{
    if (message.type == QLatin1String("text"))
        return message.content;
    if (message.type == QLatin1String("image"))
        return message.filePath.isEmpty() ? QStringLiteral("[图片]") : message.filePath;
    if (message.type == QLatin1String("file")) {
        if (message.filePath.isEmpty())
            return message.fileName;
        return message.fileName + QStringLiteral("  ") + message.filePath;
    }
    return QString();
}

PreviewGeometry previewGeometry(const QSize &picture, const QRect &available)
{
    // Integer arithmetic: 85 % of 1920 must be 1632, not 1631 after a rounding slip.
    const QSize limit(int(qint64(available.width()) * 85 / 100), int(qint64(available.height()) * 85 / 100));
    QSize target = picture;
    if (picture.width() > limit.width() || picture.height() > limit.height())
        target = picture.scaled(limit, Qt::KeepAspectRatio);
    QRect dialog(QPoint(0, 0), target + QSize(4, 4));
    dialog.moveCenter(available.center());
    return {target, dialog};
}

QString clipImagePath(const QString &tempFolder, qint64 msecsSinceEpoch)
{
    return tempFolder + QStringLiteral("/vesk_clip_") + QString::number(msecsSinceEpoch) + QStringLiteral(".png");
}

QPoint emojiPopupPosition(const QPoint &buttonTopLeft, int buttonHeight, int popupHeight)
{
    const int above = buttonTopLeft.y() - popupHeight - 6;
    if (above <= 7)
        return QPoint(buttonTopLeft.x(), buttonTopLeft.y() + buttonHeight + 6);
    return QPoint(buttonTopLeft.x(), above);
}

QPixmap makeToolIcon(const QString &name)
{
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(QStringLiteral("#555555")), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (name == QLatin1String("smile")) {
        painter.drawEllipse(QRect(4, 4, 16, 16));
        painter.drawPoint(QPointF(9, 10));
        painter.drawPoint(QPointF(15, 10));
        QPainterPath mouth;
        mouth.moveTo(8, 14);
        mouth.quadTo(12, 17.5, 16, 14);
        painter.drawPath(mouth);
    } else if (name == QLatin1String("image")) {
        painter.drawRoundedRect(QRectF(3, 5, 18, 14), 2, 2);
        painter.drawEllipse(QRect(6, 8, 3, 3));
        const QPointF line[] = {{5, 17}, {10, 11}, {14, 15}, {19, 10}, {19, 17}};
        painter.drawPolyline(line, 5);
    } else if (name == QLatin1String("file")) {
        painter.drawRoundedRect(QRectF(7, 3, 10, 18), 2, 2);
        painter.drawLine(QPointF(10, 9), QPointF(14, 9));
        painter.drawLine(QPointF(10, 13), QPointF(14, 13));
    }
    return pixmap;
}
