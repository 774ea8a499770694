// Local search: the field above the session list, the results in the list's place, and the
// index that follows every history the store writes.
#include "mainwindow/csmainwindow.h"

#include "chat/chatwidget.h"

#include "mainwindow/searchresults.h"
#include "platform/desktop.h"
#include "store/csstore.h"
#include "store/searchindex.h"
#include "theme/palette.h"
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
#include <QListWidget>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

constexpr int kSearchDelayMs = 150;

// The settings dialog's boxes, smaller.
const char kFilterStyle[] =
    "QCheckBox{font-size:12px;color:#5a5a5a;spacing:5px;background:transparent;}"
    "QCheckBox::indicator{width:13px;height:13px;border:1px solid #d0d0d0;border-radius:3px;background:#ffffff;}"
    "QCheckBox::indicator:checked{background:" CS_ACCENT_GREEN ";border-color:" CS_ACCENT_GREEN ";}"
    "QComboBox,QDateEdit{background:#ffffff;border:1px solid #dcdcdc;border-radius:4px;padding:2px 6px;"
    "font-size:12px;color:#3a3a3a;}"
    "QComboBox:focus,QDateEdit:focus{border-color:" CS_ACCENT_GREEN ";}"
    "QComboBox::drop-down,QDateEdit::drop-down{border:none;width:18px;}"
    "QComboBox::down-arrow,QDateEdit::down-arrow{image:url(:/vesk/arrow_down.png);width:10px;height:10px;}"
    "QComboBox QAbstractItemView{background:#ffffff;border:1px solid #dcdcdc;selection-background-color:#e8f7ee;"
    "selection-color:#191919;}"
    "QLabel{font-size:12px;color:#5a5a5a;background:transparent;}";

} // namespace

void CsMainWindow::connectSearchIndex(bool replaced)
{
    // Each binding searches its own folder: what the index of the one before found goes with it.
    if (replaced && m_searchField)
        m_searchField->clear();
    if (m_ws->searchIndex())
        connect(m_ws->searchIndex(), &SearchIndex::results, this, &CsMainWindow::onSearchResults);
}

QWidget *CsMainWindow::buildSearchPane(QWidget *parent, QWidget *sessionList)
{
    auto *pane = new QWidget(parent);
    auto *layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *fieldRow = new QWidget(pane);
    auto *fieldLayout = new QHBoxLayout(fieldRow);
    fieldLayout->setContentsMargins(12, 8, 12, 8);
    m_searchField = new SearchField(fieldRow);
    m_searchField->setObjectName(QStringLiteral("searchField"));
    m_searchField->setPlaceholderText(QStringLiteral("搜索访客或聊天记录 (Ctrl+F)"));
    // A clear action of our own: Qt's clear button fades in through an animation that nothing
    // owns, which outlives a window closed mid-fade.
    QPixmap cross(QSize(16, 16) * devicePixelRatioF());
    cross.setDevicePixelRatio(devicePixelRatioF());
    cross.fill(Qt::transparent);
    {
        QPainter p(&cross);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xb8, 0xb8, 0xb8));
        p.drawEllipse(QRectF(1, 1, 14, 14));
        p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
        p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
    }
    QAction *clear = m_searchField->addAction(QIcon(cross), QLineEdit::TrailingPosition);
    clear->setObjectName(QStringLiteral("searchClear"));
    clear->setToolTip(QStringLiteral("清除"));
    clear->setVisible(false);
    connect(clear, &QAction::triggered, m_searchField, &QLineEdit::clear);
    connect(m_searchField, &QLineEdit::textChanged, clear,
            [clear](const QString &text) { clear->setVisible(!text.isEmpty()); });
    m_searchField->setStyleSheet(QStringLiteral(
        "QLineEdit{background:#e8e8e8;border:1px solid transparent;border-radius:5px;padding:4px 8px;"
        "font-size:13px;color:#191919;}QLineEdit:focus{background:#ffffff;border-color:" CS_ACCENT_GREEN ";}"));
    fieldLayout->addWidget(m_searchField);
    layout->addWidget(fieldRow);

    m_searchFilters = new QWidget(pane);
    m_searchFilters->setObjectName(QStringLiteral("searchFilters"));
    m_searchFilters->setStyleSheet(QLatin1String(kFilterStyle));
    auto *filters = new QVBoxLayout(m_searchFilters);
    filters->setContentsMargins(12, 0, 12, 6);
    filters->setSpacing(4);
    auto *checks = new QHBoxLayout;
    m_searchThisSession = new QCheckBox(QStringLiteral("仅当前会话"), m_searchFilters);
    m_searchThisSession->setObjectName(QStringLiteral("searchThisSession"));
    m_searchVisitorOnly = new QCheckBox(QStringLiteral("仅访客消息"), m_searchFilters);
    m_searchVisitorOnly->setObjectName(QStringLiteral("searchVisitorOnly"));
    checks->addWidget(m_searchThisSession);
    checks->addWidget(m_searchVisitorOnly);
    checks->addStretch(1);
    filters->addLayout(checks);
    m_searchPeriod = new QComboBox(m_searchFilters);
    m_searchPeriod->setObjectName(QStringLiteral("searchPeriod"));
    m_searchPeriod->addItems({QStringLiteral("全部时间"), QStringLiteral("今天"), QStringLiteral("最近7天"),
                              QStringLiteral("最近30天"), QStringLiteral("指定日期")});
    filters->addWidget(m_searchPeriod);
    m_searchDates = new QWidget(m_searchFilters);
    auto *dates = new QHBoxLayout(m_searchDates);
    dates->setContentsMargins(0, 0, 0, 0);
    const QDate today = m_desktop->now().date();
    m_searchFrom = new QDateEdit(today.addDays(-6), m_searchDates);
    m_searchFrom->setObjectName(QStringLiteral("searchFrom"));
    m_searchTo = new QDateEdit(today, m_searchDates);
    m_searchTo->setObjectName(QStringLiteral("searchTo"));
    for (QDateEdit *edit : {m_searchFrom, m_searchTo}) {
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    }
    dates->addWidget(m_searchFrom, 1);
    dates->addWidget(new QLabel(QStringLiteral("至"), m_searchDates));
    dates->addWidget(m_searchTo, 1);
    m_searchDates->hide();
    filters->addWidget(m_searchDates);
    m_searchFilters->hide();
    layout->addWidget(m_searchFilters);

    m_sessionPane = new QStackedWidget(pane);
    m_sessionPane->addWidget(sessionList);
    m_searchResults = new SearchResultsView(m_sessionPane);
    m_searchResults->setObjectName(QStringLiteral("searchResults"));
    m_sessionPane->addWidget(m_searchResults);
    layout->addWidget(m_sessionPane, 1);

    connect(m_searchField, &QLineEdit::textChanged, this, &CsMainWindow::onSearchEdited);
    connect(m_searchField, &SearchField::stepRequested, m_searchResults, &SearchResultsView::step);
    connect(m_searchField, &SearchField::openRequested, this, [this] {
        SearchRow row;
        if (m_sessionPane->currentWidget() == m_searchResults && m_searchResults->currentOrFirstOpenable(&row))
            openSearchRow(row);
    });
    connect(m_searchField, &SearchField::leaveRequested, this, &CsMainWindow::leaveSearch);
    connect(m_searchResults, &SearchResultsView::openRequested, this, &CsMainWindow::openSearchRow);
    connect(m_searchResults, &SearchResultsView::leaveRequested, this, &CsMainWindow::leaveSearch);
    // A changed filter searches at once; only typing waits for a pause.
    connect(m_searchThisSession, &QCheckBox::toggled, this, &CsMainWindow::runSearch);
    connect(m_searchVisitorOnly, &QCheckBox::toggled, this, &CsMainWindow::runSearch);
    connect(m_searchPeriod, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int choice) {
        m_searchDates->setVisible(SearchPeriod(choice) == SearchPeriod::Days);
        runSearch();
    });
    connect(m_searchFrom, &QDateEdit::dateChanged, this, &CsMainWindow::runSearch);
    connect(m_searchTo, &QDateEdit::dateChanged, this, &CsMainWindow::runSearch);

    return pane;
}

void CsMainWindow::focusSearch()
{
    m_searchField->setFocus(Qt::ShortcutFocusReason);
    m_searchField->selectAll();
}

void CsMainWindow::onSearchEdited(const QString &text)
{
    if (m_searchSchedule != 0)
        m_desktop->cancel(m_searchSchedule);
    m_searchSchedule = 0;
    if (text.trimmed().isEmpty()) {
        // Answers still under way are for a text that is gone.
        ++m_searchRequest;
        m_searchFilters->hide();
        m_sessionPane->setCurrentWidget(m_sessionList);
        return;
    }
    m_searchSchedule = m_desktop->schedule(kSearchDelayMs, this, [this] {
        m_searchSchedule = 0;
        runSearch();
    });
}

void CsMainWindow::runSearch()
{
    const QString text = m_searchField->text();
    if (text.trimmed().isEmpty())
        return;
    SearchQuery query;
    query.text = text;
    query.oneSession = m_searchThisSession->isChecked();
    query.sessionId = m_ws->currentSessionId;
    query.visitorOnly = m_searchVisitorOnly->isChecked();
    const QPair<qint64, qint64> period =
        searchPeriodTimes(SearchPeriod(m_searchPeriod->currentIndex()), m_desktop->now().date(), m_searchFrom->date(),
                          m_searchTo->date());
    query.fromTime = period.first;
    query.toTime = period.second;
    m_searchedText = text;
    ++m_searchRequest;
    if (m_ws->searchIndex())
        m_ws->searchIndex()->search(m_searchRequest, query);
    else
        onSearchResults(m_searchRequest, {});
}

void CsMainWindow::onSearchResults(int requestId, const QList<SearchHit> &hits)
{
    if (requestId != m_searchRequest)
        return;
    // Within one session, matching visitor names would only repeat that session.
    const bool names = !m_searchThisSession->isChecked();
    m_searchResults->setRows(
        searchRows(m_searchedText, m_ws->conversations()->sessions, hits, m_desktop->now(), names));
    m_searchFilters->show();
    m_sessionPane->setCurrentWidget(m_searchResults);
}

void CsMainWindow::openSearchRow(const SearchRow &row)
{
    if (!isOpenableRow(row))
        return;
    if (!m_ws->conversations()->sessions.contains(row.sessionId)) {
        showEndedConversation(row.sessionId, row.title, row.kind == SearchRow::Kind::Hit ? row.messageId : 0);
        return;
    }
    for (int index = 0; index < m_sessionList->count(); ++index) {
        QListWidgetItem *item = m_sessionList->item(index);
        if (item->data(Qt::UserRole).toInt() != row.sessionId)
            continue;
        m_sessionList->setCurrentItem(item);
        onSelectSession(item);
        renderSessionList();
        break;
    }
    if (row.kind == SearchRow::Kind::Hit)
        m_chat->jumpToMessage(row.messageId);
}

// A conversation the list no longer shows, from its history, in a window of its own: reading it
// must not turn the main window's chat to a session nobody can answer any more.
void CsMainWindow::showEndedConversation(int sessionId, const QString &name, qint64 messageId)
{
    QList<ChatMessage> messages = m_ws->conversations()->messages.contains(sessionId)
                                      ? m_ws->conversations()->messages.value(sessionId)
                                      : restoredHistory(m_ws->store()->loadHistory(sessionId), nullptr);
    findCachedFiles(messages);

    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("endedConversation"));
    dialog.setWindowTitle(QStringLiteral("聊天记录 - ") + name);
    dialog.resize(720, 640);
    auto *layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *chat = new ChatWidget(m_desktop, &dialog);
    chat->setReadOnly(true);
    chat->setAgentProfile(&CsMainWindow::configuredAgent);
    SessionEntry session;
    session.id = sessionId;
    session.visitorName = name;
    chat->setSession(session);
    chat->showMessages(messages);
    if (messageId != 0)
        chat->jumpToMessage(messageId);
    layout->addWidget(chat);
    m_desktop->execDialog(dialog);
}

void CsMainWindow::leaveSearch()
{
    m_searchField->clear();
    m_sessionList->setFocus(Qt::OtherFocusReason);
}
