/*
 * Turns what is typed in the search field into queries to one or more search indexes and shows the
 * answers on a page that stands in for the session list. Typing goes through onEdited to a delayed
 * runSearch; the index answers by signal, and onResults or onSiteResults builds the rows.
 * m_request ties the two halves together: an answer carrying another number belongs to an older
 * text or filter and is dropped. An empty m_sites means one bound workspace, otherwise a site
 * number is a position in m_sites. bind has to come before setSites, which leaves the bound
 * workspace's connection alone. An opened row goes out as sessionChosen or, when its session is no
 * longer listed, into a read-only dialog.
 */
#include "mainwindow/searchpane.h"

#include "chat/chatwidget.h"
#include "mainwindow/searchresults.h"
#include "platform/desktop.h"
#include "records/exportdialog.h"
#include "store/csstore.h"
#include "store/searchindex.h"
#include "theme/palette.h"
#include "theme/placeholder.h"
#include "workspace/conversations.h"
#include "workspace/messagemodel.h"
#include "workspace/workspace.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidgetItem>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Counted from the last keystroke, because onEdited cancels the search still pending. Three
// letters typed 100 ms apart give one search, 150 ms after the third.
constexpr int kSearchDelayMs = 150;

// The settings dialog's boxes, smaller.
const char kFilterStyle[] =
    "QCheckBox{font-size:12px;color:#5a5a5a;spacing:5px;background:transparent;}"
    "QCheckBox::indicator{width:13px;height:13px;border:1px solid #d0d0d0;border-radius:3px;background:#ffffff;}"
    "QCheckBox::indicator:checked{background:" CS_ACCENT_GREEN ";border-color:" CS_ACCENT_GREEN ";}"
    "QCheckBox::indicator:focus{border:2px solid " CS_ACCENT_GREEN ";}"
    "QComboBox,QDateEdit{background:#ffffff;border:1px solid #dcdcdc;border-radius:4px;padding:2px 6px;"
    "font-size:12px;color:#3a3a3a;}"
    "QComboBox:focus,QDateEdit:focus{border-color:" CS_ACCENT_GREEN ";}"
    "QComboBox::drop-down,QDateEdit::drop-down{border:none;width:18px;}"
    "QComboBox::down-arrow,QDateEdit::down-arrow{image:url(:/vesk/arrow_down.png);width:10px;height:10px;}"
    "QComboBox QAbstractItemView{background:#ffffff;border:1px solid #dcdcdc;selection-background-color:#e8f7ee;"
    "selection-color:#191919;}"
    "QLabel{font-size:12px;color:#5a5a5a;background:transparent;}";

} // namespace

// Builds the widgets first and connects the search signals last, so that filling in the start
// values runs no search.
SearchPane::SearchPane(Desktop *desktop, QWidget *sessionList, AgentProfileSource agent, QWidget *parent)
    : QWidget(parent)
    , m_desktop(desktop)
    , m_agent(std::move(agent))
    , m_sessionList(sessionList)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *fieldRow = new QWidget(this);
    auto *fieldLayout = new QHBoxLayout(fieldRow);
    fieldLayout->setContentsMargins(12, 8, 12, 8);
    m_field = new SearchField(fieldRow);
    m_field->setObjectName(QStringLiteral("searchField"));
    m_field->setPlaceholderText(QStringLiteral("搜索访客或聊天记录 (Ctrl+F)"));
    // A clear action of our own: Qt's clear button fades in through an animation that nothing
    // owns, which outlives a window closed mid-fade.
    QPixmap cross(QSize(16, 16) * devicePixelRatioF());
    // The pixmap is sized in device pixels; with the ratio set, the painter below works in 16 by
    // 16 logical units. At a ratio of 2 the pixmap is 32 by 32 and the circle from 1 to 15 covers
    // pixels 2 to 30.
    cross.setDevicePixelRatio(devicePixelRatioF());
    // A new pixmap's content is undefined until it is filled.
    cross.fill(Qt::transparent);
    {
        // The painter ends with this block, before the icon is made from the pixmap.
        QPainter p(&cross);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xb8, 0xb8, 0xb8));
        p.drawEllipse(QRectF(1, 1, 14, 14));
        p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
        p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
    }
    QAction *clear = m_field->addAction(QIcon(cross), QLineEdit::TrailingPosition);
    clear->setObjectName(QStringLiteral("searchClear"));
    clear->setToolTip(QStringLiteral("清除"));
    clear->setVisible(false);
    connect(clear, &QAction::triggered, m_field, &QLineEdit::clear);
    // textChanged also fires when code changes the text, so the cross goes away after bind or
    // leave empties the field too.
    connect(m_field, &QLineEdit::textChanged, clear,
            [clear](const QString &text) { clear->setVisible(!text.isEmpty()); });
    m_field->setStyleSheet(QStringLiteral(
        "QLineEdit{background:#e8e8e8;border:1px solid transparent;border-radius:5px;padding:4px 8px;"
        "font-size:13px;color:#191919;}QLineEdit:focus{background:#ffffff;border-color:" CS_ACCENT_GREEN ";}"));
    keepPlaceholderGrey(m_field);
    fieldLayout->addWidget(m_field);
    layout->addWidget(fieldRow);

    m_filters = new QWidget(this);
    m_filters->setObjectName(QStringLiteral("searchFilters"));
    m_filters->setStyleSheet(QLatin1String(kFilterStyle));
    auto *filters = new QVBoxLayout(m_filters);
    filters->setContentsMargins(12, 0, 12, 6);
    filters->setSpacing(4);
    auto *checks = new QHBoxLayout;
    m_thisSession = new QCheckBox(QStringLiteral("仅当前会话"), m_filters);
    m_thisSession->setObjectName(QStringLiteral("searchThisSession"));
    m_visitorOnly = new QCheckBox(QStringLiteral("仅访客消息"), m_filters);
    m_visitorOnly->setObjectName(QStringLiteral("searchVisitorOnly"));
    checks->addWidget(m_thisSession);
    checks->addWidget(m_visitorOnly);
    checks->addStretch(1);
    filters->addLayout(checks);
    m_period = new QComboBox(m_filters);
    m_period->setObjectName(QStringLiteral("searchPeriod"));
    // The index is cast straight to SearchPeriod, here and in runSearch, so these entries must
    // keep the order of its enumerators.
    m_period->addItems({QStringLiteral("全部时间"), QStringLiteral("今天"), QStringLiteral("最近7天"),
                        QStringLiteral("最近30天"), QStringLiteral("指定日期")});
    filters->addWidget(m_period);
    m_dates = new QWidget(m_filters);
    auto *dates = new QHBoxLayout(m_dates);
    dates->setContentsMargins(0, 0, 0, 0);
    const QDate today = m_desktop->now().date();
    // Six days back up to today makes seven calendar days with both ends counted: on the 10th, the
    // 4th to the 10th.
    m_from = new QDateEdit(today.addDays(-6), m_dates);
    m_from->setObjectName(QStringLiteral("searchFrom"));
    m_to = new QDateEdit(today, m_dates);
    m_to->setObjectName(QStringLiteral("searchTo"));
    for (QDateEdit *edit : {m_from, m_to}) {
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    }
    dates->addWidget(m_from, 1);
    dates->addWidget(new QLabel(QStringLiteral("至"), m_dates));
    dates->addWidget(m_to, 1);
    m_dates->hide();
    filters->addWidget(m_dates);
    // The filters come into view with the first results and go again when the field is emptied.
    m_filters->hide();
    layout->addWidget(m_filters);

    m_pages = new QStackedWidget(this);
    // Adding the list makes the stack its parent, and as the first page it is the one shown at the
    // start.
    m_pages->addWidget(sessionList);
    m_results = new SearchResultsView(m_pages);
    m_results->setObjectName(QStringLiteral("searchResults"));
    m_pages->addWidget(m_results);
    layout->addWidget(m_pages, 1);

    connect(m_field, &QLineEdit::textChanged, this, &SearchPane::onEdited);
    connect(m_field, &SearchField::stepRequested, m_results, &SearchResultsView::step);
    connect(m_field, &SearchField::openRequested, this, [this] {
        SearchRow row;
        // Enter does nothing while the session list is showing, for instance before the first
        // answer has come.
        if (m_pages->currentWidget() == m_results && m_results->currentOrFirstOpenable(&row))
            openRow(row);
    });
    connect(m_field, &SearchField::leaveRequested, this, &SearchPane::leave);
    connect(m_results, &SearchResultsView::openRequested, this, &SearchPane::openRow);
    connect(m_results, &SearchResultsView::leaveRequested, this, &SearchPane::leave);
    m_results->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_results, &QWidget::customContextMenuRequested, this, &SearchPane::onResultsMenu);
    // A changed filter searches at once; only typing waits for a pause.
    connect(m_thisSession, &QCheckBox::toggled, this, &SearchPane::runSearch);
    connect(m_visitorOnly, &QCheckBox::toggled, this, &SearchPane::runSearch);
    // Connected after addItems, which itself moves the index from -1 to 0. The date fields are
    // shown for the last choice only.
    connect(m_period, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int choice) {
        m_dates->setVisible(SearchPeriod(choice) == SearchPeriod::Days);
        runSearch();
    });
    connect(m_from, &QDateEdit::dateChanged, this, &SearchPane::runSearch);
    connect(m_to, &QDateEdit::dateChanged, this, &SearchPane::runSearch);
}

// Clearing the field runs onEdited at once, which raises m_request and turns back to the session
// list, so late answers of the former index are ignored. m_boundIndex is kept apart from m_ws
// because that pointer may already be null here, the former workspace having been destroyed.
void SearchPane::bind(Workspace *workspace)
{
    // Each binding searches its own folder: what the index of the one before found goes with it.
    if (m_boundIndex)
        m_field->clear();
    m_ws = workspace;
    m_boundIndex = workspace && workspace->searchIndex();
    if (m_boundIndex)
        connect(workspace->searchIndex(), &SearchIndex::results, this, &SearchPane::onResults);
}

// Takes the new sites in the given order; a site's position becomes its number in rows and
// signals, so `names` must run parallel to `sites`.
void SearchPane::setSites(const QList<Workspace *> &sites, const QStringList &names, Workspace *front, int onlySite)
{
    // The old connections carry the site number they were made with, which may be wrong in the new
    // order. They are lambdas, so they are removed by receiver rather than by slot. The bound
    // workspace is passed over: its connection comes from bind and carries no number.
    for (const QPointer<Workspace> &ws : qAsConst(m_sites)) {
        if (ws && ws->searchIndex() && ws != m_ws)
            disconnect(ws->searchIndex(), nullptr, this, nullptr);
    }
    m_sites.clear();
    m_siteNames.clear();
    m_front = front;
    m_onlySite = onlySite;
    // Leaving m_sites empty is what switches the other methods to the single workspace.
    if (sites.size() < 2)
        return;
    m_siteNames = names;
    for (int site = 0; site < sites.size(); ++site) {
        Workspace *ws = sites.at(site);
        m_sites.append(ws);
        // The bound index already reports to onResults, which passes its hits on to onSiteResults;
        // a second connection would deliver each answer twice.
        if (!ws->searchIndex() || ws == m_ws)
            continue;
        connect(ws->searchIndex(), &SearchIndex::results, this,
                [this, site](int requestId, const QList<SearchHit> &hits) { onSiteResults(site, requestId, hits); });
    }
}

Workspace *SearchPane::workspaceOf(int site) const
{
    // With a single workspace the number is ignored. Otherwise a number out of range, or a
    // workspace destroyed since, gives null, which callers have to test for.
    return m_sites.isEmpty() ? m_ws.data() : m_sites.value(site).data();
}

void SearchPane::focusField()
{
    m_field->setFocus(Qt::ShortcutFocusReason);
    m_field->selectAll();
}

void SearchPane::onEdited(const QString &text)
{
    // 0 stands for no search pending.
    if (m_schedule != 0)
        m_desktop->cancel(m_schedule);
    m_schedule = 0;
    if (text.trimmed().isEmpty()) {
        // Answers still under way are for a text that is gone.
        ++m_request;
        m_filters->hide();
        m_pages->setCurrentWidget(m_sessionList);
        return;
    }
    // The id is reset before the search runs, so a later edit does not cancel a schedule that has
    // already fired.
    m_schedule = m_desktop->schedule(kSearchDelayMs, this, [this] {
        m_schedule = 0;
        runSearch();
    });
}

// Reached from the typing delay and directly from the filters; a filter changed while the field is
// blank does nothing.
void SearchPane::runSearch()
{
    const QString text = m_field->text();
    if (text.trimmed().isEmpty())
        return;
    SearchQuery query;
    query.text = text;
    query.oneSession = m_thisSession->isChecked();
    query.sessionId = m_ws ? m_ws->conversations()->currentSessionId() : 0;
    query.visitorOnly = m_visitorOnly->isChecked();
    // Today is asked for at each search, so a pane left open past midnight uses the new day. The
    // two dates are handed over whatever the choice is.
    const QPair<qint64, qint64> period = searchPeriodTimes(SearchPeriod(m_period->currentIndex()),
                                                           m_desktop->now().date(), m_from->date(), m_to->date());
    query.fromTime = period.first;
    query.toTime = period.second;
    // The field may change before the answer arrives; the rows are built with the text that the
    // hits were found for.
    m_searchedText = text;
    ++m_request;
    if (!m_sites.isEmpty()) {
        // Every site's folder, or the one the filter names; "仅当前会话" is the front site's.
        m_siteHits.clear();
        m_sitesAsked.clear();
        // The session check box wins over the site filter: with the front site at 1 and the filter
        // on 0, a checked box asks site 1 alone. Unchecked, the filter decides, and -1 asks every
        // site that has an index.
        const int only = query.oneSession ? int(m_sites.indexOf(m_front)) : m_onlySite;
        // Replaces the bound workspace's session set above, as the front site may be another one.
        query.sessionId = m_front ? m_front->conversations()->currentSessionId() : 0;
        for (int site = 0; site < m_sites.size(); ++site) {
            if ((only < 0 || site == only) && m_sites.at(site) && m_sites.at(site)->searchIndex())
                m_sitesAsked.insert(site);
        }
        // The whole set is known before the first index is asked. Were sites added one by one, an
        // answer coming at once would look like the last one and show a partial list.
        const QSet<int> asked = m_sitesAsked;
        if (asked.isEmpty())
            onResults(m_request, {});
        for (int site : asked)
            m_sites.at(site)->searchIndex()->search(m_request, query);
        return;
    }
    // Without an index the empty answer is given directly, so matching visitor names can still be
    // listed.
    if (m_ws && m_ws->searchIndex())
        m_ws->searchIndex()->search(m_request, query);
    else
        onResults(m_request, {});
}

// Gathers the answers of one request and builds the list when the last is in: with three sites
// asked, the first two are only stored.
void SearchPane::onSiteResults(int site, int requestId, const QList<SearchHit> &hits)
{
    if (requestId != m_request || !m_sitesAsked.contains(site))
        return;
    // Keyed by site, so a repeated answer replaces the earlier one and is not counted as another
    // site's.
    m_siteHits.insert(site, hits);
    if (m_siteHits.size() < m_sitesAsked.size())
        return;
    const bool names = !m_thisSession->isChecked();
    QList<SearchRow> rows;
    // The map runs in ascending site number, so the order on screen does not depend on which index
    // answered first.
    for (auto it = m_siteHits.cbegin(); it != m_siteHits.cend(); ++it) {
        const Workspace *ws = m_sites.value(it.key());
        const QMap<int, SessionEntry> listed = ws ? ws->conversations()->sessions : QMap<int, SessionEntry>();
        QList<SearchRow> own = searchRows(m_searchedText, listed, it.value(), m_desktop->now(), names);
        // Each site's rows under its name; a site without a hit says nothing.
        if (std::none_of(own.cbegin(), own.cend(), [](const SearchRow &row) { return isOpenableRow(row); }))
            continue;
        SearchRow title;
        title.title = QStringLiteral("站点：%1").arg(m_siteNames.value(it.key()));
        title.site = it.key();
        rows.append(title);
        for (SearchRow &row : own) {
            // openRow and the context menu find the workspace through this number; without it a
            // row would lead to site 0.
            row.site = it.key();
            if (row.kind == SearchRow::Kind::Session || row.kind == SearchRow::Kind::Group)
                row.title = QStringLiteral("[%1] %2").arg(m_siteNames.value(it.key()), row.title);
        }
        rows += own;
    }
    // No site had a row to open, so searchRows decides what an empty result looks like.
    if (rows.isEmpty())
        rows = searchRows(m_searchedText, {}, {}, m_desktop->now(), names);
    m_results->setRows(rows);
    m_filters->show();
    m_pages->setCurrentWidget(m_results);
}

// Receives the bound index's answers in both modes. With several sites it only looks up the bound
// workspace's number and hands the hits on.
void SearchPane::onResults(int requestId, const QList<SearchHit> &hits)
{
    if (!m_sites.isEmpty()) {
        onSiteResults(int(m_sites.indexOf(m_ws)), requestId, hits);
        return;
    }
    if (requestId != m_request)
        return;
    // Within one session, matching visitor names would only repeat that session.
    const bool names = !m_thisSession->isChecked();
    const QMap<int, SessionEntry> listed = m_ws ? m_ws->conversations()->sessions : QMap<int, SessionEntry>();
    m_results->setRows(searchRows(m_searchedText, listed, hits, m_desktop->now(), names));
    m_filters->show();
    m_pages->setCurrentWidget(m_results);
}

void SearchPane::openRow(const SearchRow &row)
{
    const Workspace *ws = workspaceOf(row.site);
    if (!isOpenableRow(row) || !ws)
        return;
    // Only a hit points at a message; 0 tells the receiver to open the session without jumping.
    const qint64 messageId = row.kind == SearchRow::Kind::Hit ? row.messageId : 0;
    if (ws->conversations()->sessions.contains(row.sessionId))
        emit sessionChosen(row.sessionId, messageId, row.site);
    else
        showEndedConversation(row.sessionId, row.title, messageId, row.site);
}

// A conversation the list no longer shows, from its history, in a window of its own: reading it
// must not turn the main window's chat to a session nobody can answer any more.
void SearchPane::showEndedConversation(int sessionId, const QString &name, qint64 messageId, int site)
{
    const Workspace *ws = workspaceOf(site);
    if (!ws)
        return;
    // The history in memory comes first, since it can hold messages not yet written to the file.
    // Either way this is a copy, and resolving the file paths below does not touch the workspace's
    // own messages.
    QList<ChatMessage> messages = ws->conversations()->hasHistory(sessionId)
                                      ? ws->conversations()->history(sessionId)
                                      : restoredHistory(ws->store()->loadHistory(sessionId), nullptr);
    const CsStore *store = ws->store();
    resolveCachedFiles(
        messages, [store](const QString &key) { return store->cachedFilePath(key); },
        [store](const QString &key) { return store->hasCachedFile(key); });

    // The dialog lives on the stack and owns the chat and the button, so all of it goes when the
    // function returns.
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("endedConversation"));
    dialog.setWindowTitle(QStringLiteral("聊天记录 - ") + name);
    dialog.resize(720, 640);
    auto *layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *chat = new ChatWidget(m_desktop, &dialog);
    chat->setReadOnly(true);
    chat->setAgentProfile(m_agent);
    // Just the id and the name are filled in, the session having left the list; the other fields
    // keep their defaults.
    SessionEntry session;
    session.id = sessionId;
    session.visitorName = name;
    chat->setSession(session);
    chat->showMessages(messages);
    // Comes after showMessages, since the message has to be in the chat before it can be jumped
    // to.
    if (messageId != 0)
        chat->jumpToMessage(messageId);
    layout->addWidget(chat);
    auto *exportButton = new QPushButton(QStringLiteral("导出聊天记录…"), &dialog);
    exportButton->setObjectName(QStringLiteral("exportConversation"));
    exportButton->setStyleSheet(QStringLiteral("QPushButton{background:#f2f2f2;color:#1a1a1a;border:1px solid #dcdcdc;"
                                               "border-radius:6px;padding:6px 16px;margin:8px;}"));
    connect(exportButton, &QPushButton::clicked, &dialog, [this, sessionId, name, site] {
        // Looked up again at the click, because the workspace may have been destroyed while the
        // dialog was open.
        if (Workspace *own = workspaceOf(site))
            runExportDialog(m_desktop, own, sessionId, name, this);
    });
    layout->addWidget(exportButton, 0, Qt::AlignRight);
    m_desktop->execDialog(dialog);
}

void SearchPane::onResultsMenu(const QPoint &pos)
{
    QListWidgetItem *item = m_results->itemAt(pos);
    if (!item || !m_ws)
        return;
    // Held as a copy: new results may replace the rows while the menu is open.
    const SearchRow row = m_results->rowAt(m_results->row(item));
    Workspace *ws = workspaceOf(row.site);
    if (!usableSessionId(row.sessionId) || !ws)
        return;
    QMenu menu(this);
    menu.setStyleSheet(CsPalette::popupMenuStyle());
    QAction *exportAction = menu.addAction(QStringLiteral("导出聊天记录…"));
    // The position of a scroll area's context menu signal is relative to its viewport, so it is
    // mapped from there and not from the view itself.
    if (m_desktop->runMenu(&menu, m_results->viewport()->mapToGlobal(pos)) == exportAction)
        runExportDialog(m_desktop, ws, row.sessionId, row.title, this);
}

void runExportDialog(Desktop *desktop, Workspace *workspace, int sessionId, const QString &visitorName, QWidget *parent)
{
    // What is still on its way to the files is in the export too.
    workspace->conversations()->writeChangedHistories();
    CsStore::waitForWrites();
    // The dialog is given only the folder's path, so the files must be complete before it is made.
    // The workspace is used without a null test, which is left to the callers.
    ExportDialog dialog(desktop, workspace->store()->rootPath(), sessionId, visitorName, parent);
    desktop->execDialog(dialog);
}

void SearchPane::leave()
{
    // Clearing first brings the session list back through onEdited, so the focus goes to a page
    // that is on screen. With the field already empty no signal fires, but then the list is
    // showing anyway.
    m_field->clear();
    m_sessionList->setFocus(Qt::OtherFocusReason);
}
