/*
 * Shows the canned replies that match what is typed in an input box and puts the chosen one into
 * its text. Text and cursor changes lead to a fresh look at the query, which opens, refilters or
 * closes the list, while an event filter on the input box turns its keys into moves, a choice or a
 * dismissal. One mode value decides how each of these paths behaves. Rows stand for indexes into
 * the library, so a choice goes from row to index to reply, and its filled text replaces the query
 * or goes in at the cursor.
 */
#include "chat/cannedpopup.h"

#include "chat/emoji.h"
#include "platform/desktop.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {
// place() computes the popup's height from these numbers instead of asking the layout, so the row
// height must stay the one given to the items.
constexpr int kRowHeight = 50;
constexpr int kMostRows = 6;
constexpr int kSnippet = 38;
constexpr int kNoteHeight = 34;

const char kPopupStyle[] = "#cannedPopup{background:#ffffff;border:1px solid #e2e2e2;border-radius:10px;}"
                           "QListWidget{background:transparent;border:none;outline:none;}"
                           "QListWidget::item{border:none;border-radius:8px;}"
                           "QListWidget::item:hover{background:#f2f2f2;}"
                           "QListWidget::item:selected{background:#e6f7ef;}";

// The start of a reply's text on one line.
QString snippetOf(const QString &text)
{
    // Line breaks and runs of spaces become single spaces before the length is checked; a
    // 50-character result is cut to 38 characters and an ellipsis.
    QString line = text.simplified();
    if (line.size() > kSnippet)
        line = line.left(kSnippet) + QChar(0x2026);
    return line;
}

QWidget *entryRow(const CannedReply &reply, QWidget *parent)
{
    auto *row = new QWidget(parent);
    row->setObjectName(QStringLiteral("cannedRow"));
    // The panel's white would cover the list's selection.
    row->setStyleSheet(QStringLiteral("background:transparent;"));
    auto *layout = new QVBoxLayout(row);
    layout->setContentsMargins(10, 5, 10, 5);
    layout->setSpacing(2);
    auto *title = new QLabel(reply.title, row);
    title->setObjectName(QStringLiteral("cannedTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setStyleSheet(QStringLiteral("color:#1a1a1a;font-size:13px;font-weight:600;background:transparent;"));
    layout->addWidget(title);
    // emojiToHtml escapes everything else, so the agent's text cannot turn into markup.
    auto *text = new QLabel(emojiToHtml(snippetOf(reply.text), 16), row);
    text->setObjectName(QStringLiteral("cannedSnippet"));
    text->setTextFormat(Qt::RichText);
    text->setStyleSheet(QStringLiteral("color:#8a8a8a;font-size:12px;background:transparent;"));
    layout->addWidget(text);
    // The row widget covers its item, so the mouse has to pass through it for the list to see
    // hovering and send itemClicked.
    row->setAttribute(Qt::WA_TransparentForMouseEvents);
    return row;
}
} // namespace

CannedPopup::CannedPopup(QTextEdit *input, QWidget *anchor, QWidget *host, Desktop *desktop)
    : QFrame(host)
    , m_input(input)
    , m_anchor(anchor)
    , m_desktop(desktop)
{
    setObjectName(QStringLiteral("cannedPopup"));
    setStyleSheet(QLatin1String(kPopupStyle));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("cannedList"));
    // A click on the list must leave the keyboard with the input box.
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(m_list);
    m_noMatch = new QLabel(QStringLiteral("没有匹配的快捷回复"), this);
    m_noMatch->setObjectName(QStringLiteral("cannedNoMatch"));
    m_noMatch->setStyleSheet(QStringLiteral("color:#8a8a8a;font-size:13px;padding:0 10px;background:transparent;"));
    m_noMatch->hide();
    layout->addWidget(m_noMatch);
    hide();

    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) { choose(m_list->row(item)); });
    connect(m_input, &QTextEdit::textChanged, this, &CannedPopup::onTextChanged);
    // A cursor move alone can change which query is active, so it is followed as well as the text.
    connect(m_input, &QTextEdit::cursorPositionChanged, this, &CannedPopup::followQuery);
    // Filters installed later run first: the list's keys never reach the panel's send key.
    m_input->installEventFilter(this);
}

void CannedPopup::setLibrary(const CannedReplyLibrary *library)
{
    // The pointer empties itself when a library is destroyed, so there may be nothing left to
    // disconnect.
    if (m_library)
        disconnect(m_library, nullptr, this, nullptr);
    m_library = library;
    if (library) {
        connect(library, &CannedReplyLibrary::changed, this, [this] {
            if (m_mode == Mode::All)
                showEntries(matchCannedReplies(m_library->replies(), QString()), Mode::All);
            else
                followQuery();
        });
    }
    dismiss();
}

void CannedPopup::toggleAll()
{
    if (m_mode == Mode::All) {
        dismiss();
        return;
    }
    // The popup gets its keys through the input box's filter, so the box needs the focus while the
    // list is open.
    m_input->setFocus();
    showEntries(m_library ? matchCannedReplies(m_library->replies(), QString()) : QList<int>(), Mode::All);
}

// Leaves m_queryDismissed alone: this also runs for reasons other than Esc, and only Esc should
// keep a query closed.
void CannedPopup::dismiss()
{
    m_mode = Mode::Closed;
    m_shown.clear();
    m_list->clear();
    m_noMatch->hide();
    hide();
}

void CannedPopup::onTextChanged()
{
    // Typing after the button opened the list means the agent went on without it.
    if (m_mode == Mode::All && !m_inserting)
        dismiss();
    followQuery();
}

void CannedPopup::followQuery()
{
    // The full list does not depend on the query, and the edits made by choose() must not be read
    // as typing.
    if (m_mode == Mode::All || m_inserting)
        return;
    // Most keystrokes type ordinary text: the first character tells without copying the input.
    const bool slash = m_input->document()->characterAt(0) == QLatin1Char('/');
    const SlashQuery query =
        slash ? slashQueryAt(m_input->toPlainText(), m_input->textCursor().position()) : SlashQuery();
    // Without an active query the effect of Esc ends, so the next one opens the list again. Until
    // then, typing on after Esc at "/he" to "/hel" keeps it closed.
    if (!query.active) {
        m_queryDismissed = false;
        if (m_mode == Mode::Query || m_mode == Mode::NoMatch)
            dismiss();
        return;
    }
    if (m_queryDismissed)
        return;
    const QList<int> found = m_library ? matchCannedReplies(m_library->replies(), query.query) : QList<int>();
    // Nothing found: said so while it still looks like a search, but the agent may simply be
    // writing a text that starts with "/", so the keys stay the input box's; after a space it
    // is taken for such a text.
    if (found.isEmpty()) {
        // U+3000 is the full-width space of Chinese text and counts like the ordinary one.
        if (query.query.contains(QLatin1Char(' ')) || query.query.contains(QChar(0x3000)))
            dismiss();
        else
            showNoMatch();
        return;
    }
    showEntries(found, Mode::Query);
}

void CannedPopup::showEntries(const QList<int> &indexes, Mode mode)
{
    // Past this point there is at least one row, which the clamp of the current row below relies
    // on.
    if (indexes.isEmpty() || !m_library) {
        dismiss();
        return;
    }
    // The selected row survives only when both the mode and the matches are the same; any other
    // list starts at its first row.
    const int keep = mode == m_mode && indexes == m_shown ? m_list->currentRow() : 0;
    m_mode = mode;
    if (indexes != m_shown || m_list->count() != indexes.size()) {
        m_shown = indexes;
        m_list->clear();
        const QList<CannedReply> &replies = m_library->replies();
        for (int index : indexes) {
            auto *item = new QListWidgetItem(m_list);
            item->setSizeHint(QSize(0, kRowHeight));
            m_list->setItemWidget(item, entryRow(replies.at(index), m_list->viewport()));
        }
    }
    m_list->setCurrentRow(qBound(0, keep, m_list->count() - 1));
    m_noMatch->hide();
    m_list->show();
    place();
    show();
    raise();
}

void CannedPopup::showNoMatch()
{
    m_mode = Mode::NoMatch;
    m_shown.clear();
    m_list->clear();
    m_list->hide();
    m_noMatch->show();
    place();
    show();
    raise();
}

// The frame ends 6 pixels above the anchor, and the extra 2 in the height are its top and bottom
// border. Three rows give 150 + 12 + 2 = 164, so an anchor at y=500 puts the top at 330. Ten
// matches still count as six rows, 314 pixels in all, and the rest is scrolled to. With too little
// room above, the top stops at the host's edge. The anchor must be a descendant of the host for
// mapTo() to work.
void CannedPopup::place()
{
    QWidget *host = parentWidget();
    const QPoint anchorTop = m_anchor->mapTo(host, QPoint(0, 0));
    const int rows = qMin(int(m_shown.size()), kMostRows);
    const QMargins margins = layout()->contentsMargins();
    const int content = m_mode == Mode::NoMatch ? kNoteHeight : rows * kRowHeight;
    const int height = content + margins.top() + margins.bottom() + 2;
    const int width = qMin(m_anchor->width(), 480);
    setGeometry(anchorTop.x(), qMax(0, anchorTop.y() - height - 6), width, height);
}

// The ends do not wrap: Down on the last row and Up on the first stay where they are.
void CannedPopup::moveCurrent(int step)
{
    const int row = qBound(0, m_list->currentRow() + step, m_list->count() - 1);
    m_list->setCurrentRow(row);
    m_list->scrollToItem(m_list->item(row));
}

void CannedPopup::choose(int row)
{
    // The list may have no current row, which arrives here as -1.
    if (!m_library || row < 0 || row >= m_shown.size())
        return;
    const CannedReply &reply = m_library->replies().at(m_shown.at(row));
    const CannedFill fill{m_visitorName, m_agentProfile ? m_agentProfile().shownName() : QString(),
                          m_desktop ? m_desktop->now() : QDateTime::currentDateTime()};
    const QString text = fillCannedReply(reply.text, fill);
    // Read before dismiss(), which resets the mode and clears m_shown; the reply's text is
    // likewise worked out first.
    const bool replaceQuery = m_mode == Mode::Query;
    dismiss();

    QTextCursor cursor = m_input->textCursor();
    const TextSpan span = cannedInsertSpan(m_input->toPlainText(), cursor.position(), replaceQuery);
    // The edits below emit the input box's change signals at once. Without the flag, a reply that
    // itself starts with "/" could open the list again.
    m_inserting = true;
    cursor.setPosition(span.from);
    // Selects from the start to the end of the span, so insertText() replaces it; an empty span
    // makes it a plain insertion.
    cursor.setPosition(span.to, QTextCursor::KeepAnchor);
    cursor.insertText(text);
    m_input->setTextCursor(cursor);
    m_inserting = false;
    m_input->setFocus();
    emit inserted();
}

bool CannedPopup::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_input || m_mode == Mode::Closed)
        return QFrame::eventFilter(watched, event);
    // Only closes the popup; the event still goes on, since the input box has to handle losing the
    // focus itself.
    if (event->type() == QEvent::FocusOut) {
        dismiss();
    } else if (m_mode == Mode::NoMatch) {
        // Esc is the one key taken while the note shows, so Enter keeps its usual meaning for the
        // input box.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
            m_queryDismissed = true;
            dismiss();
            return true;
        }
    } else if (event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        switch (key->key()) {
        case Qt::Key_Up:
            moveCurrent(-1);
            return true;
        case Qt::Key_Down:
            moveCurrent(1);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Tab:
            choose(m_list->currentRow());
            return true;
        case Qt::Key_Escape:
            // Esc on the full list does not hold back a later query, since none was dismissed.
            m_queryDismissed = m_mode == Mode::Query;
            dismiss();
            return true;
        // Other keys go on to the input box, and the text change they cause refilters or closes
        // the list.
        default:
            break;
        }
    }
    return QFrame::eventFilter(watched, event);
}
