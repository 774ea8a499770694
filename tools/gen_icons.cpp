// Draws the application picture and the combo-box arrow into src/resources, and the picture at
// the icon theme's sizes into an hicolor folder for installing.
// Usage: cs_gen_icons <resources folder> [<hicolor folder>]
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

// Drawn on a 256 grid and scaled, so every size is drawn sharp rather than shrunk.
static QImage appPicture(int size = 256)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);

    // Rounded green tile.
    QLinearGradient bg(0, 0, 0, 256);
    bg.setColorAt(0, QColor(0x1f, 0xd0, 0x74));
    bg.setColorAt(1, QColor(0x07, 0xc1, 0x60));
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 56, 56);

    // White speech bubble with a tail at the lower left.
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(44, 58, 168, 118), 44, 44);
    QPainterPath tail;
    tail.moveTo(78, 160);
    tail.lineTo(66, 206);
    tail.lineTo(122, 170);
    tail.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(bubble.united(tail));

    // Three dots in the accent green.
    p.setBrush(QColor(0x07, 0xc1, 0x60));
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(88 + i * 40, 117), 13, 13);
    return img;
}

static QImage arrowDown()
{
    QImage img(24, 24, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(0x88, 0x88, 0x88), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.drawPolyline(QPolygonF({QPointF(5, 9), QPointF(12, 16), QPointF(19, 9)}));
    return img;
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <resources folder>\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(root + QStringLiteral("/ico"));
    const bool ok = appPicture().save(root + QStringLiteral("/ico/app.png"), "PNG") &&
                    arrowDown().save(root + QStringLiteral("/arrow_down.png"), "PNG");
    if (!ok)
        return 1;
    if (argc >= 3) {
        const QString hicolor = QString::fromLocal8Bit(argv[2]);
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
            const QString folder = hicolor + QStringLiteral("/%1x%1/apps").arg(size);
            QDir().mkpath(folder);
            if (!appPicture(size).save(folder + QStringLiteral("/korvanesti-cs.png"), "PNG"))
                return 1;
        }
    }
    return 0;
}
