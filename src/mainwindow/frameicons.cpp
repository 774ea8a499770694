/*
 * Paints pictures in memory with QPainter, without image files. One part copies a given picture
 * and lays a red dot with a white "!" over its top right corner, with the geometry coming from a
 * separate rectangle function. The other part draws a line icon on a 48 by 48 grid, picked by name
 * and scaled for the screen. No state is kept between calls.
 */
#include "mainwindow/frameicons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

QRect alertDotRect(int pictureWidth)
{
    // Half of 29 rounds down to 14, so the size does not jump at the limit. A 64 px picture gets d
    // = 32 at x = 31, which leaves the last column free.
    const int d = pictureWidth <= 29 ? 14 : pictureWidth / 2;
    return QRect(pictureWidth - d - 1, 1, d, d);
}

QPixmap paintAlertPixmap(const QPixmap &picture)
{
    // QPainter cannot paint on a null pixmap.
    if (picture.isNull())
        return picture;
    // The copy shares its pixels until the painter writes, so the caller's picture stays unmarked.
    QPixmap pix = picture;
    const QRect dot = alertDotRect(pix.width());
    const int d = dot.width();
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(QStringLiteral("#fa5151")));
    // The pen is centred on the outline, so one of its 2 px falls outside the rectangle and uses
    // up the margin left there.
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    p.drawEllipse(dot);
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    QFont font = p.font();
    font.setWeight(75);
    font.setPointSizeF(0.5 * d);
    p.setFont(font);
    p.drawText(QRectF(dot.x(), 1.0, d, d), Qt::AlignCenter, QStringLiteral("!"));
    return pix;
}

QPixmap navIcon(const QString &name, bool active, qreal dpr)
{
    if (dpr <= 0)
        dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    // At a ratio of 1.5 this makes 72 pixels a side. Setting the ratio before the painter opens
    // keeps the drawing below in 48-unit coordinates.
    QPixmap pix(qRound(48 * dpr), qRound(48 * dpr));
    pix.setDevicePixelRatio(dpr);
    // A new pixmap has undefined contents, so it is cleared before drawing.
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color(active ? QStringLiteral("#ffffff") : QStringLiteral("#b9b9b9"));
    p.setPen(QPen(color, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (name == QLatin1String("chat")) {
        p.drawRoundedRect(QRectF(6, 8, 36, 25), 7, 7);
        QPainterPath tail;
        tail.moveTo(15, 31);
        tail.lineTo(15, 40);
        tail.lineTo(25, 32);
        p.drawPath(tail);
        p.setBrush(color);
        for (const qreal x : {14.0, 22.0, 30.0})
            p.drawEllipse(QRectF(x, 18, 4, 4));
    } else if (name == QLatin1String("quit")) {
        // The power sign: a ring open at the top, a bar through the gap. Qt counts angles
        // anticlockwise from three o'clock; the ring runs clockwise from 50 to 130 degrees.
        p.drawArc(QRectF(11, 12, 26, 26), 50 * 16, -280 * 16);
        p.drawLine(QPointF(24, 8), QPointF(24, 24));
    } else if (name == QLatin1String("work")) {
        // A small bar chart on its base line.
        p.drawLine(QPointF(8, 40), QPointF(40, 40));
        p.drawLine(QPointF(14, 33), QPointF(14, 24));
        p.drawLine(QPointF(22, 33), QPointF(22, 12));
        p.drawLine(QPointF(30, 33), QPointF(30, 19));
        p.drawLine(QPointF(38, 33), QPointF(38, 27));
    } else {
        p.drawEllipse(QRectF(16, 16, 16, 16));
        p.drawEllipse(QRectF(20.5, 20.5, 7, 7));
        // Eight teeth, 45 degrees apart, run from radius 10 to 16; k = 0 goes from (34, 24) to
        // (40, 24). Their round caps reach back into the outer ring of radius 8.
        for (int k = 0; k < 8; ++k) {
            const qreal a = k * M_PI / 4;
            p.drawLine(QPointF(24 + 10 * qCos(a), 24 + 10 * qSin(a)), QPointF(24 + 16 * qCos(a), 24 + 16 * qSin(a)));
        }
    }
    return pix;
}
