// Writes one PNG with every built-in avatar (at 40 and 100 pixels, drawn the way the program
// draws them) and every emoji (at 20 and 96 pixels, with its name), for looking the set over.
// Usage: cs_contact_sheet <output.png>
#include "chat/emoji.h"
#include "media/avatars.h"

#include <QApplication>
#include <QPainter>

#include <cstdio>

namespace {

constexpr int kMargin = 24;
// Fourteen columns at 100 px set the sheet width: 2 * 24 + 14 * 110 = 1588 pixels.
constexpr int kPerRow = 14;
constexpr int kGap = 10;

// Returns the y where the next block starts. The bold font and dark pen stay set on the shared
// painter, so a later text drawer must set its own.
int drawHeading(QPainter &p, int y, const QString &text)
{
    QFont f = p.font();
    f.setPixelSize(18);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(0x1a, 0x1a, 0x1a));
    p.drawText(QRect(kMargin, y, 2000, 28), Qt::AlignLeft | Qt::AlignVCenter, text);
    return y + 36;
}

int drawAvatars(QPainter &p, int y, const QStringList &keys, int size)
{
    for (int i = 0; i < keys.size(); ++i) {
        // Cells fill left to right, then down: at size 40, index 15 lands in column 1, row 1, at x
        // = 24 + 50 = 74.
        const int x = kMargin + (i % kPerRow) * (size + kGap);
        const int top = y + (i / kPerRow) * (size + kGap);
        p.drawPixmap(x, top, avatarPixmap(keys.at(i), size));
    }
    // Rounds up so a part-filled last row still gets its height: 70 keys give 83 / 14 = 5 rows, 71
    // give 6, and an empty list 0.
    const int rows = (int(keys.size()) + kPerRow - 1) / kPerRow;
    return y + rows * (size + kGap) + 14;
}

int drawEmoji(QPainter &p, int y, int size, bool named)
{
    const QStringList names = emojiNames();
    // Named cells are at least 112 wide, ten to a row; plain 20 px ones are 32 wide, so forty take
    // 1280 pixels and still fit the sheet.
    const int cell = named ? std::max(size, 96) + 16 : size + 12;
    const int perRow = named ? 10 : 40;
    const int rowHeight = named ? size + 30 : size + 10;
    // Starting from the painter's font keeps the family chosen in main; the bold left by the
    // heading has to be switched off.
    QFont f = p.font();
    f.setPixelSize(14);
    f.setBold(false);
    p.setFont(f);
    p.setPen(QColor(0x55, 0x55, 0x55));
    for (int i = 0; i < names.size(); ++i) {
        const int x = kMargin + (i % perRow) * cell;
        const int top = y + (i / perRow) * rowHeight;
        const QImage img(QStringLiteral(":/vesk/emoji/") + emojiFileForName(names.at(i)));
        p.drawImage(QRect(x, top, size, size), img);
        if (named)
            p.drawText(QRect(x, top + size, size, 22), Qt::AlignCenter, names.at(i));
    }
    const int rows = (int(names.size()) + perRow - 1) / perRow;
    return y + rows * rowHeight + 14;
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before QApplication, which picks its platform plugin when constructed; offscreen
    // needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
        return 2;
    }
    const int width = 2 * kMargin + kPerRow * (100 + kGap);
    // The height is only an upper bound, as painting below 3000 is clipped; the unused part is cut
    // off before saving.
    QImage sheet(width, 3000, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor(0xf5, 0xf5, 0xf5));
    QPainter p(&sheet);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setFont(QFont(QStringLiteral("Noto Sans CJK SC")));

    int y = kMargin;
    y = drawHeading(p, y, QStringLiteral("男生头像 male/01–70 · 40 px"));
    y = drawAvatars(p, y, maleAvatarKeys(), 40);
    y = drawHeading(p, y, QStringLiteral("女生头像 female/01–70 · 40 px"));
    y = drawAvatars(p, y, femaleAvatarKeys(), 40);
    y = drawHeading(p, y, QStringLiteral("男生头像 · 100 px"));
    y = drawAvatars(p, y, maleAvatarKeys(), 100);
    y = drawHeading(p, y, QStringLiteral("女生头像 · 100 px"));
    y = drawAvatars(p, y, femaleAvatarKeys(), 100);
    y = drawHeading(p, y, QStringLiteral("表情 · 20 px"));
    y = drawEmoji(p, y, 20, false);
    y = drawHeading(p, y, QStringLiteral("表情 · 96 px"));
    y = drawEmoji(p, y, 96, true);
    p.end();

    const QString out = QString::fromLocal8Bit(argv[1]);
    // Opaque and at the strongest compression, to keep the sheet small enough to commit.
    const QImage opaque = sheet.copy(0, 0, width, y + kMargin).convertToFormat(QImage::Format_RGB888);
    // For PNG, quality 0 means the smallest file, not a poorer picture, since the format is
    // lossless.
    if (!opaque.save(out, "PNG", 0)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
        return 1;
    }
    return 0;
}
