/*
 * Turns a typed search, the known sessions and the index's hits into a flat list of rows, then
 * shows and opens them. searchRows builds the SearchRow values, cutting message texts through
 * searchSnippet and hitText. SearchResultsView::setRows stores each row whole in its item under
 * Qt::UserRole, and the click handler, the keyboard code and SearchRowDelegate read it back from
 * there. isOpenableRow decides for all of them which rows react. Marked spans are offsets into the
 * snippet text beside them, so each step that shortens or prefixes a text has to move its spans as
 * well.
 */
#include "mainwindow/searchresults.h"

#include "chat/chatformat.h"
#include "mainwindow/sessionlist.h"
#include "media/avatars.h"
#include "theme/palette.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace {

constexpr int kLeadingContext = 6;
// Limits the message part alone: the "…" marks and the writer's prefix from hitText come on top of
// it.
constexpr int kSnippetChars = 60;

// The list's own name wins over the one stored with the hit, which serves when the session is gone
// or unnamed. The result can still be empty; searchRows then puts a placeholder in its place.
QString sessionName(int sessionId, const QMap<int, SessionEntry> &sessions, const QString &fallback)
{
    const auto it = sessions.constFind(sessionId);
    const QString name = it != sessions.constEnd() && !it->visitorName.isEmpty() ? it->visitorName : fallback;
    return name;
}

// The avatar the session row shows for the same session.
QString sessionAvatar(int sessionId, const QMap<int, SessionEntry> &sessions, const QString &name)
{
    const auto it = sessions.constFind(sessionId);
    if (it != sessions.constEnd() && !it->avatarKey.isEmpty())
        return it->avatarKey;
    // With no name the id picks the default avatar, so nameless sessions don't all derive it from
    // the same empty text.
    return defaultAvatarKey(name.isEmpty() ? QString::number(sessionId) : name);
}

SearchRow titleRow(const QString &text)
{
    SearchRow row;
    row.kind = SearchRow::Kind::Title;
    row.title = text;
    return row;
}

// A snippet of a file's name without its reordering marks; the marked spans move with the text.
SearchSnippet nameSnippet(const SearchSnippet &snippet)
{
    const QString text = withoutBidiControls(snippet.text);
    // Equal lengths mean nothing was taken out, so the spans already fit.
    if (text.size() == snippet.text.size())
        return snippet;
    // Where each place of the old text falls in the new one; the new text is the old one with
    // characters left out, and what is left out never equals what stays.
    QVector<int> moved(snippet.text.size() + 1);
    int kept = 0;
    for (int i = 0; i < snippet.text.size(); ++i) {
        moved[i] = kept;
        // Walks both texts together: kept advances only where the old character is also the next
        // one of the new text. For "a", a mark, "b" the table becomes 0, 1, 1, 2, so a span on "b"
        // (start 2, length 1) turns into start 1, length 1.
        if (kept < text.size() && snippet.text.at(i) == text.at(kept))
            ++kept;
    }
    // One entry past the last character, because a span may end exactly at the end of the text.
    moved[snippet.text.size()] = kept;
    SearchSnippet shown{text, {}};
    for (const SearchSpan &span : snippet.spans) {
        const int start = moved.value(qBound(0, span.start, int(snippet.text.size())));
        const int end = moved.value(qBound(0, span.start + span.length, int(snippet.text.size())));
        // A span that covered nothing but removed marks has shrunk to zero length and is left out.
        if (end > start)
            shown.spans.append({start, end - start});
    }
    return shown;
}

SearchSnippet hitText(const SearchHit &hit)
{
    QString kind;
    if (hit.type == QLatin1String("image"))
        kind = QStringLiteral("[图片] ");
    else if (hit.type == QLatin1String("file"))
        kind = QStringLiteral("[文件] ");
    SearchSnippet body = searchSnippet(hit.text, hit.spans, kSnippetChars);
    // Only names of pictures and files are stripped here; the text of other messages keeps its
    // marks.
    if (!kind.isEmpty())
        body = nameSnippet(body);
    // A question and its answer often share the words searched for: who wrote it tells them apart.
    const QString prefix = (hit.fromVisitor ? QStringLiteral("访客：") : QStringLiteral("我：")) + kind;
    SearchSnippet shown{prefix + body.text, {}};
    // The spans count from the body, so they move right by the prefix: "访客：" and "[图片] " are 3 and
    // 5 characters, and a match at 4 ends up at 12.
    for (const SearchSpan &span : body.spans)
        shown.spans.append({span.start + int(prefix.size()), span.length});
    return shown;
}

// The snippet cut so that it fits `width` with its first match in view: from the front when the
// match lies beyond the width, then at the end, with "…" where it was cut.
SearchSnippet fitted(const SearchSnippet &snippet, const QFontMetrics &metrics, int width)
{
    if (metrics.horizontalAdvance(snippet.text) <= width)
        return snippet;
    const QString ellipsis = QStringLiteral("…");
    QString text = snippet.text;
    QVector<SearchSpan> spans = snippet.spans;
    if (!spans.isEmpty()) {
        const int matchEnd = spans.first().start + spans.first().length;
        int drop = 0;
        // Drops characters from the front until the text up to the match's end fits between two
        // ellipses. It stops at the match itself: a match wider than the row keeps its beginning
        // and loses its end below.
        while (drop < spans.first().start &&
               metrics.horizontalAdvance(ellipsis + text.mid(drop, matchEnd - drop) + ellipsis) > width) {
            ++drop;
            // Steps over the second half of a surrogate pair, so that the text never starts with
            // half a character.
            if (drop < text.size() && text.at(drop).isLowSurrogate())
                ++drop;
        }
        if (drop > 0) {
            text = ellipsis + text.mid(drop);
            // The dropped characters are gone and one "…" stands before the rest: with 8 dropped,
            // a match at 20 moves to 20 + 1 - 8 = 13.
            for (SearchSpan &span : spans)
                span.start += int(ellipsis.size()) - drop;
        }
    }
    // Measured again, since the text left after the front cut may fit without a second one.
    const bool cutEnd = metrics.horizontalAdvance(text) > width;
    if (cutEnd) {
        // At least one character stays, however narrow the row is.
        while (text.size() > 1 && metrics.horizontalAdvance(text + ellipsis) > width) {
            text.chop(1);
            if (!text.isEmpty() && text.at(text.size() - 1).isHighSurrogate())
                text.chop(1);
        }
    }
    // Taken before the closing "…" is added, so that a match running past the cut is clipped to
    // the kept text and the ellipsis isn't coloured.
    const int visible = int(text.size());
    SearchSnippet cut{cutEnd ? text + ellipsis : text, {}};
    for (const SearchSpan &span : qAsConst(spans)) {
        const int start = std::max(0, span.start);
        const int end = std::min(span.start + span.length, visible);
        if (end > start)
            cut.spans.append({start, end - start});
    }
    return cut;
}

// Fits the snippet to the rect first and lays out the result, so the format ranges come from the
// spans of the shortened text and not from the original ones.
void drawMarked(QPainter *painter, const QRect &rect, const QFont &font, const QColor &colour,
                const SearchSnippet &snippet)
{
    const SearchSnippet shown = fitted(snippet, QFontMetrics(font), rect.width());
    QTextLayout layout(shown.text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    QVector<QTextLayout::FormatRange> formats;
    for (const SearchSpan &span : shown.spans) {
        QTextLayout::FormatRange range;
        range.start = span.start;
        range.length = span.length;
        range.format.setForeground(QColor(QStringLiteral(CS_ACCENT_GREEN)));
        formats.append(range);
    }
    layout.setFormats(formats);
    // A QTextLayout takes lines only between beginLayout and endLayout, and the line's height,
    // needed for centring, is known only after that.
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid())
        line.setLineWidth(rect.width());
    layout.endLayout();
    if (!line.isValid())
        return;
    // The pen and the clip are set for this text alone; restoring keeps the clip from cutting what
    // the caller paints next.
    painter->save();
    painter->setPen(colour);
    painter->setClipRect(rect);
    layout.draw(painter, QPointF(rect.left(), rect.top() + (rect.height() - line.height()) / 2));
    painter->restore();
}

// Takes the font by value, so the option's font stays as it was for the next text of the row.
QFont sizedFont(QFont font, int pixels, int weight = QFont::Normal)
{
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

} // namespace

SearchSnippet searchSnippet(const QString &text, const QVector<SearchSpan> &spans, int maxChars)
{
    QString flat = text;
    // Replaced one for one, never collapsed: the length stays the same and the spans, which count
    // in the original text, still point at the right characters.
    for (QChar &c : flat) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
    }
    int begin = 0;
    int end = int(flat.size());
    if (end > maxChars) {
        // A few characters before the first match tell what it is about.
        const int first = spans.isEmpty() ? 0 : spans.first().start;
        // The window starts 6 characters before the match and is pulled back when it would run
        // past the end, so that it stays full. With a limit of 60, a match at 100 of 200
        // characters gives 94 to 154; a match at 70 of 80 gives first 64 to 80, then 20 to 80.
        begin = std::max(0, first - kLeadingContext);
        end = std::min(int(flat.size()), begin + maxChars);
        begin = std::max(0, end - maxChars);
        // Neither edge may split a surrogate pair. Both move inwards, so the excerpt gets a
        // character shorter and never longer than the limit.
        if (begin > 0 && flat.at(begin).isLowSurrogate())
            ++begin;
        if (end < flat.size() && flat.at(end).isLowSurrogate())
            --end;
    }
    const QString lead = begin > 0 ? QStringLiteral("…") : QString();
    SearchSnippet snippet;
    snippet.text = lead + flat.mid(begin, end - begin) + (end < flat.size() ? QStringLiteral("…") : QString());
    for (const SearchSpan &span : spans) {
        // Clips each span to the window and drops those outside it. In the window 94 to 154 a
        // match at 100 lands at 100 - 94 + 1 = 7, the 1 being the leading "…".
        const int start = std::max(span.start, begin);
        const int stop = std::min(span.start + span.length, end);
        if (stop > start)
            snippet.spans.append({start - begin + int(lead.size()), stop - start});
    }
    return snippet;
}

QList<SearchRow> searchRows(const QString &text, const QMap<int, SessionEntry> &sessions, const QList<SearchHit> &hits,
                            const QDateTime &now, bool matchNames)
{
    QList<SearchRow> rows;
    // Blank input gives no rows at all, not even the note that nothing was found.
    const QString wanted = text.trimmed();
    if (wanted.isEmpty())
        return rows;

    QList<SearchRow> named;
    // A QMap is walked in key order, so the matching sessions come sorted by their key and not by
    // how well they match.
    for (const SessionEntry &entry : sessions) {
        if (!matchNames)
            break;
        // Matched as shown, so the marked spans fall on the name the row draws.
        const QString name = withoutBidiControls(entry.visitorName);
        if (name.isEmpty() || !name.contains(wanted, Qt::CaseInsensitive))
            continue;
        SearchRow row;
        row.kind = SearchRow::Kind::Session;
        row.sessionId = entry.id;
        row.title = name;
        // Uses the name as stored, not the stripped one: the default avatar depends on the exact
        // text, and the Group row below does the same.
        row.avatarKey = sessionAvatar(entry.id, sessions, entry.visitorName);
        row.detail = sessionRowLastMessage(entry.lastMessage);
        // The typed text counts as one term here, spaces included, just as in the test above.
        row.snippet = {name, matchSpans(name, {wanted})};
        named.append(row);
    }
    if (!named.isEmpty()) {
        rows.append(titleRow(QStringLiteral("会话")));
        rows.append(named);
    }

    if (!hits.isEmpty())
        rows.append(titleRow(QStringLiteral("聊天记录")));
    int group = 0;
    QString groupTitle;
    bool first = true;
    for (const SearchHit &hit : hits) {
        // A header is added whenever the session changes from one hit to the next, so hits of a
        // session have to be adjacent: sessions 5, 5, 7 give two headers, 5, 7, 5 would give
        // three. The flag makes sure the first hit gets one even if its id equals the initial 0.
        if (first || hit.sessionId != group) {
            first = false;
            group = hit.sessionId;
            SearchRow header;
            header.kind = SearchRow::Kind::Group;
            header.sessionId = hit.sessionId;
            header.title = sessionName(hit.sessionId, sessions, hit.sessionName);
            // Has to come before the marks are stripped from the title, or the same visitor could
            // get another default avatar here than in the Session row.
            header.avatarKey = sessionAvatar(hit.sessionId, sessions, header.title);
            header.title = withoutBidiControls(header.title);
            if (header.title.isEmpty())
                header.title = sessionRowName(QString());
            header.listed = sessions.contains(hit.sessionId);
            groupTitle = header.title;
            rows.append(header);
        }
        SearchRow row;
        row.kind = SearchRow::Kind::Hit;
        row.sessionId = hit.sessionId;
        row.messageId = hit.messageId;
        // A hit without a time gets an empty text, for which the delegate reserves no room.
        row.detail =
            hit.createdAt > 0 ? timeSeparatorText(QDateTime::fromSecsSinceEpoch(hit.createdAt), now) : QString();
        row.snippet = hitText(hit);
        // Not drawn for a Hit; it tells whoever receives the row which name its group is shown
        // under.
        row.title = groupTitle;
        row.listed = sessions.contains(hit.sessionId);
        rows.append(row);
    }

    if (rows.isEmpty())
        rows.append(titleRow(QStringLiteral("没有找到相关的会话或聊天记录")));
    return rows;
}

QString searchGroupName(const SearchRow &row)
{
    return row.listed ? row.title : row.title + QStringLiteral("（已结束）");
}

// The one test behind clicks, Enter, stepping, selectable flags and highlighting; a new kind of
// row that opens something has to be added here.
bool isOpenableRow(const SearchRow &row)
{
    return row.kind == SearchRow::Kind::Session || row.kind == SearchRow::Kind::Hit;
}

QPair<qint64, qint64> searchPeriodTimes(SearchPeriod period, const QDate &today, const QDate &from, const QDate &to)
{
    // Local midnight of the day. Days are counted on the QDate before converting, not as 86400
    // seconds each, so a clock change doesn't shift the limits.
    const auto startOf = [](const QDate &day) { return QDateTime(day, QTime(0, 0)).toSecsSinceEpoch(); };
    switch (period) {
    case SearchPeriod::All:
        return {0, 0};
    case SearchPeriod::Today:
        return {startOf(today), 0};
    case SearchPeriod::LastWeek:
        // Today counts as one of the seven days, hence 6 back; the month below is 30 days in the
        // same way.
        return {startOf(today.addDays(-6)), 0};
    case SearchPeriod::LastMonth:
        return {startOf(today.addDays(-29)), 0};
    case SearchPeriod::Days:
        // The two days may come in either order, and the end is the midnight after the later one.
        // From 10 May to 8 May gives the start of 8 May up to the start of 11 May.
        return {startOf(std::min(from, to)), startOf(std::max(from, to).addDays(1))};
    }
    return {0, 0};
}

SearchField::SearchField(QWidget *parent)
    : QLineEdit(parent)
{}

// The handled keys return without reaching QLineEdit, so Enter doesn't emit its returnPressed;
// whoever listens has to use openRequested.
void SearchField::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Down:
        emit stepRequested(1);
        return;
    case Qt::Key_Up:
        emit stepRequested(-1);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit openRequested();
        return;
    case Qt::Key_Escape:
        emit leaveRequested();
        return;
    default:
        QLineEdit::keyPressEvent(event);
    }
}

SearchResultsView::SearchResultsView(QWidget *parent)
    : QListWidget(parent)
{
    setItemDelegate(new SearchRowDelegate(this));
    // The kinds of rows differ in height, so the view may not reuse the first row's size for all.
    setUniformItemSizes(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setStyleSheet(QStringLiteral("QListWidget{background:#f7f7f7;border:none;outline:none;}"));
    // itemClicked also comes for titles and group headers, so the row's kind is checked before
    // anything opens.
    connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const SearchRow row = item->data(Qt::UserRole).value<SearchRow>();
        if (isOpenableRow(row))
            emit openRequested(row);
    });
}

void SearchResultsView::setRows(const QList<SearchRow> &rows)
{
    clear();
    for (const SearchRow &row : rows) {
        auto *item = new QListWidgetItem(this);
        item->setData(Qt::UserRole, QVariant::fromValue(row));
        // What assistive tools and tests read; the view itself draws from the row.
        QString text = row.title;
        if (row.kind == SearchRow::Kind::Hit || row.kind == SearchRow::Kind::Session)
            text = row.snippet.text;
        else if (row.kind == SearchRow::Kind::Group)
            text = searchGroupName(row);
        item->setData(Qt::DisplayRole, text);
        // Labels stay enabled but can't be selected.
        item->setFlags(isOpenableRow(row) ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::ItemIsEnabled);
    }
    // No row is current after new results: Enter then takes the first openable row, and a step
    // down starts looking at row 0.
    setCurrentRow(-1);
}

SearchRow SearchResultsView::rowAt(int index) const
{
    const QListWidgetItem *row = item(index);
    // An index outside the list gives a default row, whose kind is Title and which therefore never
    // opens.
    return row ? row->data(Qt::UserRole).value<SearchRow>() : SearchRow();
}

void SearchResultsView::step(int delta)
{
    // Skips labels on the way: from a Session at row 1, past a Title at 2 and a Group at 3, a step
    // of 1 lands on the Hit at 4. When nothing openable follows, the current row stays and the
    // list doesn't wrap round.
    for (int index = currentRow() + delta; index >= 0 && index < count(); index += delta) {
        if (isOpenableRow(rowAt(index))) {
            setCurrentRow(index);
            scrollToItem(item(index));
            return;
        }
    }
}

// On false the caller's row is left untouched, so the result has to be checked before using it.
bool SearchResultsView::currentOrFirstOpenable(SearchRow *row) const
{
    if (currentRow() >= 0 && isOpenableRow(rowAt(currentRow()))) {
        *row = rowAt(currentRow());
        return true;
    }
    for (int index = 0; index < count(); ++index) {
        if (isOpenableRow(rowAt(index))) {
            *row = rowAt(index);
            return true;
        }
    }
    return false;
}

void SearchResultsView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        emit leaveRequested();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        SearchRow row;
        if (currentOrFirstOpenable(&row))
            emit openRequested(row);
        return;
    }
    QListWidget::keyPressEvent(event);
}

void SearchRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const SearchRow row = index.data(Qt::UserRole).value<SearchRow>();
    const QRect r = option.rect;
    painter->save();
    // Only rows that open something light up; selection wins over hover when both apply.
    if (isOpenableRow(row)) {
        if (option.state & QStyle::State_Selected)
            painter->fillRect(r, QColor(0xc9, 0xc9, 0xc9));
        else if (option.state & QStyle::State_MouseOver)
            painter->fillRect(r, QColor(0xed, 0xed, 0xed));
    }
    // Handed to avatarPixmap along with the logical size; a painter without a device counts as 1.
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QColor strong(0x19, 0x19, 0x19);
    const QColor quiet(0x9a, 0x9a, 0x9a);

    switch (row.kind) {
    case SearchRow::Kind::Title:
        painter->setFont(sizedFont(option.font, 12));
        painter->setPen(quiet);
        painter->drawText(r.adjusted(16, 0, -12, 0), Qt::AlignLeft | Qt::AlignVCenter, row.title);
        break;
    case SearchRow::Kind::Session: {
        const QRect avatar(r.left() + 12, r.top() + (r.height() - 36) / 2, 36, 36);
        painter->drawPixmap(avatar, avatarPixmap(row.avatarKey, 36, dpr));
        // QRect::right() is the last pixel inside the rect, so 11 leaves a gap of 10.
        const int left = avatar.right() + 11;
        // The name takes pixels 9 to 28 and the message 30 to 46 of the 56 that sizeHint gives
        // this kind; changing one means changing the other.
        drawMarked(painter, QRect(left, r.top() + 9, r.right() - 10 - left, 20),
                   sizedFont(option.font, 14, QFont::Medium), strong, row.snippet);
        drawMarked(painter, QRect(left, r.top() + 30, r.right() - 10 - left, 17), sizedFont(option.font, 12), quiet,
                   {row.detail, {}});
        break;
    }
    case SearchRow::Kind::Group: {
        const QRect avatar(r.left() + 12, r.top() + (r.height() - 24) / 2, 24, 24);
        painter->drawPixmap(avatar, avatarPixmap(row.avatarKey, 24, dpr));
        drawMarked(painter, QRect(avatar.right() + 9, r.top(), r.right() - 10 - avatar.right() - 9, r.height()),
                   sizedFont(option.font, 13, QFont::DemiBold), row.listed ? strong : quiet,
                   {searchGroupName(row), {}});
        break;
    }
    case SearchRow::Kind::Hit: {
        const QFont timeFont = sizedFont(option.font, 11);
        // The time is measured first and the message gets what is left of the row, so a long
        // message is cut before it reaches the time.
        const int timeWidth = row.detail.isEmpty() ? 0 : QFontMetrics(timeFont).horizontalAdvance(row.detail) + 8;
        const QRect time(r.right() - 10 - timeWidth, r.top(), timeWidth, r.height());
        painter->setFont(timeFont);
        painter->setPen(quiet);
        painter->drawText(time, Qt::AlignRight | Qt::AlignVCenter, row.detail);
        const int left = r.left() + 45;
        drawMarked(painter, QRect(left, r.top(), time.left() - 6 - left, r.height()), sizedFont(option.font, 13),
                   row.listed ? strong : quiet, row.snippet);
        break;
    }
    }
    painter->restore();
}

// The heights are those paint lays its parts out in.
QSize SearchRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    Q_UNUSED(option)
    switch (index.data(Qt::UserRole).value<SearchRow>().kind) {
    case SearchRow::Kind::Title:
        return {240, 28};
    case SearchRow::Kind::Session:
        return {240, 56};
    case SearchRow::Kind::Group:
        return {240, 34};
    case SearchRow::Kind::Hit:
        return {240, 30};
    }
    return {240, 30};
}
