/*
 * Turns the chat panel's data into what it shows or does: labels, rich text, positions, key
 * actions and painted pixmaps. The functions create no widgets and keep no changing state between
 * calls. The longest path is the bubble's HTML: bubbleTextHtml cuts a message into links and the
 * text between them, and plainPart puts zero-width break hints into long runs before emojiToHtml
 * does the escaping and the emoji. withoutBreakHints takes the hints out again for copied text.
 * clipImagePath and isPastedClipPath are a pair too: one builds the file name that the other
 * recognises.
 */
#include "chat/chatformat.h"

#include "chat/emoji.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTextDocument>

#include <algorithm>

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

// Compares calendar dates, not elapsed time: a message of 23:50 seen at 00:10 already carries its
// date, and one of 31 December seen on 1 January carries the year as well.
QString timeSeparatorText(const QDateTime &when, const QDateTime &now)
{
    if (when.date() == now.date())
        return when.toString(QStringLiteral("HH:mm"));
    if (when.date().year() == now.date().year())
        return when.toString(QStringLiteral("MM月dd日 HH:mm"));
    return when.toString(QStringLiteral("yyyy年MM月dd日 HH:mm"));
}

bool opensTimeSeparator(qint64 previous, qint64 created)
{
    if (created <= 0)
        return false;
    if (previous == 0)
        return true;
    // Both stamps are seconds since the epoch and are turned into local dates, so where a day ends
    // follows the machine's time zone.
    return QDateTime::fromSecsSinceEpoch(previous).date() != QDateTime::fromSecsSinceEpoch(created).date();
}

QString newMessagesText(int count)
{
    return QStringLiteral("有 %1 条新消息 ↓").arg(count);
}

ShownRange shownRangeAround(int index, int total, int count)
{
    // The upper bound holds the window full near the end, the lower one at the start. With 100
    // messages and a count of 20, index 50 gives [40, 60) and index 95 gives 80 instead of 85, so
    // [80, 100). With only 5 messages the upper bound is 0 and the range is [0, 5).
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

// Shrinks a picture that exceeds 85 % of the available area in either direction and leaves a
// smaller one at its own size. On 1920 x 1080 the limit is 1632 x 918, so a 4000 x 3000 picture
// becomes 1224 x 918 and the dialog 1228 x 922.
PreviewGeometry previewGeometry(const QSize &picture, const QRect &available)
{
    // Integer arithmetic: 85 % of 1920 must be 1632, not 1631 after a rounding slip.
    const QSize limit(int(qint64(available.width()) * 85 / 100), int(qint64(available.height()) * 85 / 100));
    QSize target = picture;
    if (picture.width() > limit.width() || picture.height() > limit.height())
        target = picture.scaled(limit, Qt::KeepAspectRatio);
    QRect dialog(QPoint(0, 0), target + QSize(4, 4));
    // Centred on the available rectangle itself, which need not start at (0, 0), for example on a
    // second screen.
    dialog.moveCenter(available.center());
    return {target, dialog};
}

QString clipImagePath(const QString &tempFolder, qint64 msecsSinceEpoch)
{
    // The prefix and the suffix are tested again by isPastedClipPath; change them in both places.
    return tempFolder + QStringLiteral("/vesk_clip_") + QString::number(msecsSinceEpoch) + QStringLiteral(".png");
}

QPoint emojiPopupPosition(const QPoint &buttonTopLeft, int buttonHeight, int popupHeight)
{
    // Leaves a gap of 6 pixels to the button. With the button at y 300, a popup 286 high lands at
    // y 8 and stays above; one 287 high would land at 7 and goes below the button instead.
    const int above = buttonTopLeft.y() - popupHeight - 6;
    if (above <= 7)
        return QPoint(buttonTopLeft.x(), buttonTopLeft.y() + buttonHeight + 6);
    return QPoint(buttonTopLeft.x(), above);
}

ReturnKey returnKeyAction(const QString &sendMode, Qt::KeyboardModifiers modifiers)
{
    // Tested before the mode, so Ctrl+Shift+Return breaks the line under both modes.
    if (modifiers & Qt::ShiftModifier)
        return ReturnKey::BreakLine;
    const bool control = modifiers & Qt::ControlModifier;
    if (sendMode == QLatin1String("ctrl"))
        return control ? ReturnKey::Send : ReturnKey::BreakLine;
    return control ? ReturnKey::BreakLine : ReturnKey::Send;
}

// Paints on a 24 x 24 logical grid whatever the ratio: at 1.5 the pixmap holds 36 x 36 device
// pixels, while the coordinates below stay the same. An unknown name gives a fully transparent
// icon.
QPixmap makeToolIcon(const QString &name, qreal dpr)
{
    if (dpr <= 0)
        dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(qRound(24 * dpr), qRound(24 * dpr));
    // Set before the painter is opened, which takes its coordinate scale from the pixmap.
    pixmap.setDevicePixelRatio(dpr);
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
    } else if (name == QLatin1String("canned")) {
        // A speech bubble with a lightning stroke: the quick answer.
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(3, 4, 18, 13), 3, 3);
        bubble.moveTo(7, 17);
        bubble.lineTo(6, 21);
        bubble.lineTo(11, 17);
        // simplified() merges the rounded rectangle and its tail into one outline before it is
        // stroked.
        painter.drawPath(bubble.simplified());
        const QPointF bolt[] = {{13, 6.5}, {10, 11}, {13, 11}, {11, 14.5}};
        painter.drawPolyline(bolt, 4);
    }
    return pixmap;
}

namespace {
constexpr QChar kBreakHint(0x200B);
constexpr int kLongRun = 16;

bool breaksByItself(QChar c)
{
    // Spaces break, and so do Chinese characters and punctuation: only Latin runs need help.
    return c.isSpace() || c.unicode() >= 0x2e80;
}

// Escaped by emojiToHtml; long runs get break hints first. Spaces stay as written: the bubble's
// text is wrapped in pre-wrap.
QString plainPart(const QString &text, int emojiSize)
{
    // Collects the text with its hints; escaping has to come afterwards, or a hint could land
    // inside an entity such as &amp;.
    QString hinted;
    hinted.reserve(text.size());
    int run = 0;
    // Emoji names are Chinese, so a hint never lands inside a token.
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Surrogates lie above 0x2e80 and so reset the run too, which keeps a hint from splitting
        // a pair.
        run = breaksByItself(c) ? 0 : run + 1;
        hinted += c;
        // The run is not reset after a hint, so from the 16th character on the text may wrap after
        // any further one. A number of 18 digits gets hints after the 16th and the 17th digit, and
        // none after the last.
        if (run >= kLongRun && i + 1 < text.size() && !breaksByItself(text.at(i + 1)))
            hinted += kBreakHint;
    }
    return emojiToHtml(hinted, emojiSize);
}

QString escapedAttribute(const QString &text)
{
    return text.toHtmlEscaped();
}
} // namespace

QString bubbleTextHtml(const QString &text, int emojiSize)
{
    // The character set is printable ASCII without quotes and angle brackets, so an address ends
    // at a space or at the first Chinese character that follows it directly.
    static const QRegularExpression link(QStringLiteral("https?://[!#-&(-;=?-~]+"),
                                         QRegularExpression::CaseInsensitiveOption);
    QString out = QStringLiteral("<span style=\"white-space:pre-wrap;\">");
    int at = 0;
    QRegularExpressionMatchIterator it = link.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        QString address = m.captured();
        // A sentence's full stop or closing bracket is not part of the address.
        while (!address.isEmpty() && QStringLiteral(".,;:!?)]}").contains(address.back()))
            address.chop(1);
        if (address.size() <= 8)
            continue;
        out += plainPart(text.mid(at, m.capturedStart() - at), emojiSize);
        // Both values go into one arg() call: with two chained calls, a "%2" inside the address
        // would be taken for a placeholder. The href gets the bare address; only the visible text
        // carries break hints.
        out += QStringLiteral("<a href=\"%1\" style=\"color:#576b95;\">%2</a>")
                   .arg(escapedAttribute(address), plainPart(address, 0));
        at = m.capturedStart() + address.size();
    }
    out += plainPart(text.mid(at), emojiSize);
    out += QStringLiteral("</span>");
    return out;
}

QString withoutBreakHints(QString text)
{
    return text.remove(kBreakHint);
}

bool isPastedClipPath(const QString &path, const QString &tempFolder)
{
    const QFileInfo info(path);
    // Name and folder must both fit. The folders are compared as cleaned absolute paths, so "."
    // and ".." parts make no difference, while a file in a subfolder does not count.
    return !path.isEmpty() && info.fileName().startsWith(QLatin1String("vesk_clip_")) &&
           info.fileName().endsWith(QLatin1String(".png")) &&
           QDir::cleanPath(info.absolutePath()) == QDir::cleanPath(QDir(tempFolder).absolutePath());
}

bool isOpenableLink(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

QString fileBubbleText(const QString &fileName, const QFontMetrics &metrics, int width)
{
    // A width below that of the ellipsis, zero and negative ones included, is raised to it, so
    // that there is room for at least the ellipsis.
    return metrics.elidedText(fileName, Qt::ElideMiddle, qMax(width, metrics.horizontalAdvance(QStringLiteral("…"))));
}

QString withoutBidiControls(const QString &name)
{
    const auto isControl = [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) || u == 0x200e || u == 0x200f ||
               u == 0x061c;
    };
    if (std::none_of(name.cbegin(), name.cend(), isControl))
        return name;
    QString shown;
    shown.reserve(name.size());
    for (const QChar c : name)
        if (!isControl(c))
            shown += c;
    return shown;
}

QString plainTextToolTip(const QString &text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    // Escapes the markup, and WhiteSpacePre keeps line breaks and repeated spaces, such as the
    // break between name and size in fileBubbleToolTip.
    return Qt::convertFromPlainText(text, Qt::WhiteSpacePre);
}

// Steps of 1024 with a fixed decimal from KB on: 1536 gives "1.5 KB" and 2048 gives "2.0 KB",
// where shortSize would drop the ".0". A size of 0 or less counts as unknown and leaves the name
// alone.
QString fileBubbleToolTip(const QString &fileName, qint64 size)
{
    if (size <= 0)
        return plainTextToolTip(fileName);
    QString sizeText;
    if (size < 1024)
        sizeText = QStringLiteral("%1 B").arg(size);
    else if (size < 1024 * 1024)
        sizeText = QStringLiteral("%1 KB").arg(double(size) / 1024, 0, 'f', 1);
    else if (size < 1024LL * 1024 * 1024)
        sizeText = QStringLiteral("%1 MB").arg(double(size) / (1024 * 1024), 0, 'f', 1);
    else
        sizeText = QStringLiteral("%1 GB").arg(double(size) / (1024.0 * 1024 * 1024), 0, 'f', 1);
    return plainTextToolTip(fileName + QLatin1Char('\n') + sizeText);
}

QPixmap fileMarkPixmap(int size, qreal dpr)
{
    if (dpr <= 0)
        dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pix(qRound(size * dpr), qRound(size * dpr));
    pix.setDevicePixelRatio(dpr);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes below are laid out on a 24 x 24 grid; this scale fits them to the requested size.
    p.scale(size / 24.0, size / 24.0);
    // A sheet with a folded corner and two lines of text.
    QPainterPath sheet;
    sheet.moveTo(5, 2);
    sheet.lineTo(14, 2);
    sheet.lineTo(20, 8);
    sheet.lineTo(20, 22);
    sheet.lineTo(5, 22);
    sheet.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x57, 0x6b, 0x95));
    p.drawPath(sheet);
    p.setBrush(QColor(0xb8, 0xc4, 0xdc));
    QPainterPath corner;
    corner.moveTo(14, 2);
    corner.lineTo(20, 8);
    corner.lineTo(14, 8);
    corner.closeSubpath();
    p.drawPath(corner);
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 13), QPointF(17, 13));
    p.drawLine(QPointF(8, 17), QPointF(15, 17));
    return pix;
}

QPixmap fittedPicture(const QImage &source, const QSize &logical, qreal dpr)
{
    if (source.isNull())
        return QPixmap();
    const qreal ratio = dpr > 0 ? dpr : 1.0;
    // Scales to device pixels, then marks the result with the ratio: a 200 x 100 box at ratio 2
    // gets up to 400 x 200 pixels and still takes up 200 x 100 on screen. A smaller source is
    // enlarged to fit.
    QPixmap picture = QPixmap::fromImage(source.scaled(logical * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    picture.setDevicePixelRatio(ratio);
    return picture;
}

namespace {
QString shortSize(qint64 bytes)
{
    const char *units[] = {"B", "KB", "MB", "GB"};
    double value = double(qMax<qint64>(0, bytes));
    int unit = 0;
    // Stops at the last entry of `units`, so 2048 GB stays "2048 GB".
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    QString number = QString::number(value, 'f', unit == 0 ? 0 : 1);
    // 20971520 bytes come out as "20.0" and are shown as "20 MB", while 3355443 keep their decimal
    // as "3.2 MB".
    if (number.endsWith(QLatin1String(".0")))
        number.chop(2);
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}
} // namespace

QString transferSizeText(qint64 done, qint64 total)
{
    if (total <= 0)
        return shortSize(done);
    // The done part is capped, so that a count running past the total does not read as more than
    // the whole.
    return shortSize(qMin(done, total)) + QStringLiteral(" / ") + shortSize(total);
}
