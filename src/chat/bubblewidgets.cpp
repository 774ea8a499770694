#include "chat/bubblewidgets.h"

#include <QCache>
#include <QEvent>
#include <QResizeEvent>
#include <QStyle>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextOption>

#include <cmath>

namespace {
struct Measured
{
    QSize sizeHint;
    QSize minimumSizeHint;
};

// The main window shows a conversation again from the start after every change to it, so the
// same texts come back again and again; their sizes are kept for all labels of the process.
QCache<QString, Measured> &measuredSizes()
{
    static QCache<QString, Measured> cache(20000);
    return cache;
}
} // namespace

BubbleRow::BubbleRow(QWidget *parent)
    : QWidget(parent)
{}

QSize BubbleRow::sizeHint() const
{
    QSize hint = QWidget::sizeHint();
    // Before its first layout the row has no width of its own yet; its natural size will do.
    if (testAttribute(Qt::WA_Resized) && hasHeightForWidth())
        hint.setHeight(heightForWidth(width()));
    return hint;
}

void BubbleRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const int oldWidth = event->oldSize().width();
    if (oldWidth != width() && hasHeightForWidth() &&
        (oldWidth < 0 || heightForWidth(oldWidth) != heightForWidth(width())))
        updateGeometry();
}

BubbleTextLabel::BubbleTextLabel(QWidget *parent)
    : QLabel(parent)
{}

bool BubbleTextLabel::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
    case QEvent::LayoutDirectionChange:
        m_measured = false;
        m_lastWidth = -1;
        break;
    default:
        break;
    }
    return QLabel::event(event);
}

BubbleTextLabel::Extras BubbleTextLabel::extras() const
{
    // The same room around the text as QLabel counts: margin, the indent a frame brings (a
    // style sheet's padding and border make one), and the contents margins.
    int horizontal = 2 * margin();
    int vertical = horizontal;
    int indentWidth = indent();
    if (indentWidth < 0 && frameWidth())
        indentWidth = fontMetrics().horizontalAdvance(QLatin1Char('x')) - margin() * 2;
    if (indentWidth > 0) {
        const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
        if (align & (Qt::AlignLeft | Qt::AlignRight))
            horizontal += indentWidth;
        if (align & (Qt::AlignTop | Qt::AlignBottom))
            vertical += indentWidth;
    }
    const QMargins margins = contentsMargins();
    return {horizontal + margins.left() + margins.right(), vertical + margins.top() + margins.bottom()};
}

QSize BubbleTextLabel::measure(int width) const
{
    QTextDocument doc;
    doc.setUndoRedoEnabled(false);
    doc.setDefaultFont(font());
    if (textFormat() == Qt::PlainText)
        doc.setPlainText(text());
    else
        doc.setHtml(text());
    QTextOption option = doc.defaultTextOption();
    option.setAlignment(alignment());
    option.setWrapMode(wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap);
    doc.setDefaultTextOption(option);
    QTextFrameFormat frame = doc.rootFrame()->frameFormat();
    frame.setMargin(0);
    doc.rootFrame()->setFrameFormat(frame);

    const Extras room = extras();
    int textWidth = 0;
    if (width >= 0) {
        textWidth = qMax(qMax(width, minimumWidth()) - room.horizontal, 0);
        doc.setTextWidth(textWidth);
    } else {
        const int widest =
            maximumWidth() < QWIDGETSIZE_MAX ? maximumWidth() : fontMetrics().horizontalAdvance(QLatin1Char('x')) * 80;
        const int cap = qMax(widest - room.horizontal, 0);
        doc.setTextWidth(cap);
        // The lines that fit the widest bubble keep their breaks in a bubble as wide as the
        // longest of them, so the height found here holds there too.
        textWidth = qMin(int(std::ceil(doc.idealWidth())), cap);
    }
    const int height = int(std::ceil(doc.size().height()));
    return QSize(textWidth + room.horizontal, height + room.vertical).expandedTo(minimumSize());
}

void BubbleTextLabel::ensureMeasured() const
{
    if (m_measured && m_measuredText == text())
        return;
    m_measuredText = text();
    m_lastWidth = -1;
    m_measured = true;

    const Extras room = extras();
    // Everything the sizes depend on besides the text.
    const QString key = font().key() + QLatin1Char('|') + QString::number(room.horizontal) + QLatin1Char(',') +
                        QString::number(room.vertical) + QLatin1Char(',') + QString::number(maximumWidth()) +
                        QLatin1Char(',') + QString::number(minimumWidth()) + QLatin1Char(',') +
                        QString::number(minimumHeight()) + QLatin1Char(',') + QString::number(int(alignment())) +
                        QLatin1Char(',') + QString::number(int(wordWrap())) + QLatin1Char(',') +
                        QString::number(int(textFormat())) + QLatin1Char('|') + m_measuredText;
    if (const Measured *known = measuredSizes().object(key)) {
        m_sizeHint = known->sizeHint;
        m_minimumSizeHint = known->minimumSizeHint;
        return;
    }
    m_sizeHint = measure(-1);
    // A bubble may narrow to about four characters before its text overflows.
    const QFontMetrics metrics = fontMetrics();
    m_minimumSizeHint = QSize(qMin(m_sizeHint.width(), room.horizontal + 4 * metrics.horizontalAdvance(QChar(0x4E2D))),
                              qMin(m_sizeHint.height(), room.vertical + metrics.height()));
    measuredSizes().insert(key, new Measured{m_sizeHint, m_minimumSizeHint});
}

QSize BubbleTextLabel::sizeHint() const
{
    ensurePolished();
    ensureMeasured();
    return m_sizeHint;
}

QSize BubbleTextLabel::minimumSizeHint() const
{
    ensurePolished();
    ensureMeasured();
    return m_minimumSizeHint;
}

int BubbleTextLabel::heightForWidth(int width) const
{
    ensurePolished();
    ensureMeasured();
    if (width == m_sizeHint.width())
        return m_sizeHint.height();
    if (width != m_lastWidth) {
        m_lastHeight = measure(width).height();
        m_lastWidth = width;
    }
    return m_lastHeight;
}
