/*
 * Supplies the widgets of a chat bubble and works out their sizes from the full text they stand
 * for. A BubbleRow passes its layout's height for the current width on as its size hint, and that
 * height comes from BubbleTextLabel, which measures with a throwaway text document and shares the
 * results through one cache for the process. FileBubbleButton and ElidedLabel keep the whole text
 * aside and set a shortened copy after each resize. The red menu item at the end hands a click to
 * its menu as a Return key.
 */
#include "chat/bubblewidgets.h"

#include "chat/chatformat.h"

#include <QApplication>
#include <QCache>
#include <QClipboard>
#include <QEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QStyle>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextOption>
#include <QWidgetAction>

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
    // An entry inserted without a cost counts as 1, so this holds up to 20000 texts and then drops
    // those used least recently.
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
    // A new layout pass is asked for only when the new width changes the height, or at the first
    // resize, where the old width is -1. Going from 380 to 370 with the same number of lines
    // therefore costs nothing further.
    if (oldWidth != width() && hasHeightForWidth() &&
        (oldWidth < 0 || heightForWidth(oldWidth) != heightForWidth(width())))
        updateGeometry();
}

BubbleTextLabel::BubbleTextLabel(QWidget *parent)
    : QLabel(parent)
{}

bool BubbleTextLabel::event(QEvent *event)
{
    // A copied selection leaves the bubble's break hints behind.
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->matches(QKeySequence::Copy) && hasSelectedText()) {
            // One Ctrl+C can arrive twice, first as ShortcutOverride and then as KeyPress; the
            // clipboard is written for the second only.
            if (event->type() == QEvent::KeyPress)
                QApplication::clipboard()->setText(withoutBreakHints(selectedText()));
            // Accepting the override makes Qt deliver the key here as a key press instead of
            // running a shortcut bound to it.
            event->accept();
            return true;
        }
    }
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
    case QEvent::LayoutDirectionChange:
        // These changes alter the font or the room around the text but not the text itself, so the
        // comparison in ensureMeasured would miss them.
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
        // The indent lies on the edge the text is aligned to, so text centred in one direction
        // gets none there.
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
    // The root frame's default margin would otherwise be counted on top of the room from extras().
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
        // With a maximum width of 380 and 28 of room, the cap is 352. Text whose longest line is
        // 100.4 wide then gets 101, and the widget is 129 wide.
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
    // Comparing the text here means that setText needs no hook of its own to make the sizes stale.
    if (m_measured && m_measuredText == text())
        return;
    m_measuredText = text();
    // The height kept for the last width belonged to the old text; -1 matches no real width.
    m_lastWidth = -1;
    m_measured = true;

    // The text goes last in the key, so separators inside it cannot be mistaken for those between
    // the fields.
    const Extras room = extras();
    // Everything the sizes depend on besides the text.
    const QString key = font().key() + QLatin1Char('|') + QString::number(room.horizontal) + QLatin1Char(',') +
                        QString::number(room.vertical) + QLatin1Char(',') + QString::number(maximumWidth()) +
                        QLatin1Char(',') + QString::number(minimumWidth()) + QLatin1Char(',') +
                        QString::number(minimumHeight()) + QLatin1Char(',') + QString::number(int(alignment())) +
                        QLatin1Char(',') + QString::number(int(wordWrap())) + QLatin1Char(',') +
                        QString::number(int(textFormat())) + QLatin1Char('|') + m_measuredText;
    // The sizes are copied out because the cache owns the entry and may delete it at a later
    // insert.
    if (const Measured *known = measuredSizes().object(key)) {
        m_sizeHint = known->sizeHint;
        m_minimumSizeHint = known->minimumSizeHint;
        return;
    }
    m_sizeHint = measure(-1);
    // A bubble may narrow to about four characters before its text overflows.
    const QFontMetrics metrics = fontMetrics();
    // With 28 of room and a character 14 wide the minimum is 28 + 4 * 14 = 84, while a bubble that
    // wants only 60 keeps 60. Taking the smaller value keeps the minimum from exceeding the size
    // hint.
    m_minimumSizeHint = QSize(qMin(m_sizeHint.width(), room.horizontal + 4 * metrics.horizontalAdvance(QChar(0x4E2D))),
                              qMin(m_sizeHint.height(), room.vertical + metrics.height()));
    measuredSizes().insert(key, new Measured{m_sizeHint, m_minimumSizeHint});
}

QSize BubbleTextLabel::sizeHint() const
{
    // The style sheet must be applied first: its font and padding go into both the measurement and
    // the cache key.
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
    // The preferred width was laid out by measure(-1) already, so its height needs no second
    // document.
    if (width == m_sizeHint.width())
        return m_sizeHint.height();
    if (width != m_lastWidth) {
        m_lastHeight = measure(width).height();
        m_lastWidth = width;
    }
    return m_lastHeight;
}

namespace {
constexpr int kFileMark = 22;
constexpr int kFileBubbleMax = 380;
// padding 14 + border 1 on each side, and the gap between the mark and the name.
constexpr int kFileChrome = 2 * 15 + kFileMark + 8;
} // namespace

FileBubbleButton::FileBubbleButton(const QString &fileName, qint64 size, QWidget *parent)
    : QPushButton(parent)
    , m_fileName(fileName)
{
    setIcon(QIcon(fileMarkPixmap(kFileMark)));
    setIconSize(QSize(kFileMark, kFileMark));
    setMaximumWidth(kFileBubbleMax);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setToolTip(fileBubbleToolTip(fileName, size));
    // The button is not visible yet, so this first text is fitted to the size hint; the resize
    // events correct it.
    updateText();
}

int FileBubbleButton::chromeWidth() const
{
    // 2 * 15 + 22 + 8 = 60. The 15 repeats the padding and border in the style sheet that
    // ChatWidget::createContent sets, so the two must change together.
    return kFileChrome;
}

QSize FileBubbleButton::sizeHint() const
{
    const QSize base = QPushButton::sizeHint();
    // Measured from the whole name, not from the text shown; otherwise an elided name would shrink
    // the hint and the button could not grow back. A name 100 wide gives 60 + 100 + 2 = 162, and
    // one 400 wide stops at 380.
    const int natural = chromeWidth() + fontMetrics().horizontalAdvance(m_fileName) + 2;
    return QSize(qMin(natural, kFileBubbleMax), base.height());
}

QSize FileBubbleButton::minimumSizeHint() const
{
    return QSize(chromeWidth() + fontMetrics().horizontalAdvance(QStringLiteral("ab…yz")), sizeHint().height());
}

void FileBubbleButton::resizeEvent(QResizeEvent *event)
{
    QPushButton::resizeEvent(event);
    updateText();
}

bool FileBubbleButton::event(QEvent *event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        updateText();
    return QPushButton::event(event);
}

void FileBubbleButton::updateText()
{
    // Until the button is visible its width need not come from the layout, so the preferred width
    // stands in for it.
    const int room = (width() > 0 && isVisible() ? width() : sizeHint().width()) - chromeWidth();
    const QString shown = fileBubbleText(m_fileName, fontMetrics(), room);
    // setText asks for a new layout, which can resize the button and come back here; leaving an
    // equal text alone ends that circle.
    if (shown != text())
        setText(shown);
}

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString &text)
{
    m_fullText = text;
    // The hint depends on the full text, which can change while the elided text stays the same and
    // setText is skipped.
    updateGeometry();
    updateText();
}

QSize ElidedLabel::sizeHint() const
{
    const QSize base = QLabel::sizeHint();
    return QSize(fontMetrics().horizontalAdvance(m_fullText) + 2, base.height());
}

QSize ElidedLabel::minimumSizeHint() const
{
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, QLabel::minimumSizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    updateText();
}

void ElidedLabel::updateText()
{
    const int room = width() > 0 ? width() : sizeHint().width();
    const QString shown = fontMetrics().elidedText(m_fullText, Qt::ElideRight, room);
    if (shown != text())
        setText(shown);
    // The tool tip is cleared when the text fits, so one from a longer text does not linger.
    setToolTip(shown == m_fullText ? QString() : plainTextToolTip(m_fullText));
}

namespace {
// The widget drawn for a red menu item. It keeps plain pointers to the menu and the action, and it
// is owned by that action, which addDangerAction makes a child of the same menu.
class DangerMenuLabel : public QLabel
{
public:
    DangerMenuLabel(const QString &text, QMenu *menu, QAction *action)
        : QLabel(text)
        , m_menu(menu)
        , m_action(action)
    {
        setTextFormat(Qt::PlainText);
        setAttribute(Qt::WA_Hover);
        setStyleSheet(QStringLiteral("QLabel{padding:9px 16px;color:#e54545;background:transparent;border-radius:8px;"
                                     "font-size:14px;}QLabel:hover,QLabel:focus{background:#e54545;color:#ffffff;}"));
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Releasing the button outside the item chooses nothing.
        if (event->button() != Qt::LeftButton || !rect().contains(event->pos()))
            return;
        // The menu chooses its active item on Enter, so a click ends it the same way.
        m_menu->setActiveAction(m_action);
        // sendEvent delivers before it returns, so the event may live on the stack.
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(m_menu, &enter);
    }

private:
    QMenu *m_menu;
    QAction *m_action;
};
} // namespace

QAction *addDangerAction(QMenu *menu, const QString &text)
{
    auto *action = new QWidgetAction(menu);
    action->setText(text);
    action->setProperty("danger", true);
    // The widget action takes ownership of the label and deletes it along with itself.
    action->setDefaultWidget(new DangerMenuLabel(text, menu, action));
    menu->addAction(action);
    return action;
}
