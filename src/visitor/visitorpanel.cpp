/*
 * Shows what the last poll told about the visitor of one session, and keeps a lasting record of
 * which session belonged to which visitor. takeSessions brings the data in: contexts are replaced
 * whole, visit records are merged and saved, typing notices are renewed. showSession picks the
 * session, and both end in refresh, which fills the rows from the stored context or hides the
 * panel. Typing has its own path, through setTyping and a scheduled call to announceTyping, so it
 * can end without a poll. setStore has to come before the first takeSessions, since it clears
 * contexts, records and selection.
 */
#include "visitor/visitorpanel.h"

#include "chat/bubblewidgets.h"
#include "chat/chatformat.h"
#include "platform/desktop.h"
#include "store/csstore.h"
#include "theme/palette.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimeZone>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int kOpenWidth = 240;
constexpr int kFoldedWidth = 30;
// The room an address has beside its copy button.
constexpr int kLinkWidth = 160;

const char *const kKeyStyle = "color:#999999;font-size:12px;background:transparent;";
const char *const kValueStyle = "color:#1a1a1a;font-size:13px;background:transparent;";

QLabel *keyLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QLatin1String(kKeyStyle));
    return label;
}

// A button's text draws "&x" as a shortcut mark; an address keeps its ampersands.
QString buttonText(const QString &text)
{
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

// The widgets are built once here and filled by refresh; only the buttons for earlier
// conversations are made later, in refreshEarlier. A null desktop falls back to Desktop::system().
VisitorPanel::VisitorPanel(Desktop *desktop, QWidget *parent)
    : QWidget(parent)
    , m_desktop(desktop ? desktop : &Desktop::system())
{
    setObjectName(QStringLiteral("visitorPanel"));
    // A subclass of QWidget does not paint a style sheet's background without this attribute.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#visitorPanel{background:#fafafa;border-left:1px solid #ececec;}"));
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *header = new QWidget(this);
    header->setFixedHeight(58);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(12, 10, 6, 10);
    m_title = new QLabel(QStringLiteral("访客信息"), header);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setStyleSheet(QStringLiteral("font-size:14px;font-weight:600;color:#1a1a1a;background:transparent;"));
    headerLayout->addWidget(m_title, 1);
    m_foldButton = new QToolButton(header);
    m_foldButton->setObjectName(QStringLiteral("visitorFoldButton"));
    m_foldButton->setAutoRaise(true);
    m_foldButton->setCursor(Qt::PointingHandCursor);
    // The signal is sent for a click only: code that calls setFolded itself, to restore a saved
    // state for instance, gets no echo.
    connect(m_foldButton, &QToolButton::clicked, this, [this] {
        setFolded(!m_folded);
        emit foldedChanged(m_folded);
    });
    headerLayout->addWidget(m_foldButton);
    root->addWidget(header);

    m_body = new QWidget(this);
    auto *body = new QVBoxLayout(m_body);
    body->setContentsMargins(12, 4, 12, 12);
    body->setSpacing(10);

    m_pageBox = new QWidget(m_body);
    auto *page = new QVBoxLayout(m_pageBox);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(2);
    page->addWidget(keyLabel(QStringLiteral("正在浏览"), m_pageBox));
    m_pageTitle = new ElidedLabel(QString(), m_pageBox);
    m_pageTitle->setObjectName(QStringLiteral("visitorPageTitle"));
    m_pageTitle->setStyleSheet(QLatin1String(kValueStyle));
    page->addWidget(m_pageTitle);
    auto *linkLine = new QHBoxLayout;
    linkLine->setSpacing(4);
    m_pageLink = new QPushButton(m_pageBox);
    m_pageLink->setObjectName(QStringLiteral("visitorPageLink"));
    m_pageLink->setFlat(true);
    m_pageLink->setCursor(Qt::PointingHandCursor);
    m_pageLink->setStyleSheet(QStringLiteral(
        "QPushButton{border:none;padding:0;text-align:left;color:#1677ff;font-size:12px;background:transparent;}"
        "QPushButton:hover{text-decoration:underline;}"));
    connect(m_pageLink, &QPushButton::clicked, this, [this] {
        // Looked up at the click, not when the button was filled, so the address belongs to the
        // session shown now. The button's text cannot serve: it may be shortened.
        const QUrl url = openableVisitorAddress(m_contexts.value(m_sessionId).pageUrl);
        if (url.isValid())
            m_desktop->openUrl(url);
    });
    linkLine->addWidget(m_pageLink, 1);
    m_copyAddress = new QPushButton(QStringLiteral("复制"), m_pageBox);
    m_copyAddress->setObjectName(QStringLiteral("visitorCopyAddress"));
    m_copyAddress->setCursor(Qt::PointingHandCursor);
    m_copyAddress->setToolTip(QStringLiteral("复制页面地址"));
    m_copyAddress->setStyleSheet(QStringLiteral(
        "QPushButton{border:1px solid #d8d8d8;border-radius:4px;padding:1px 6px;font-size:12px;color:#666666;"
        "background:#ffffff;}QPushButton:hover{border-color:" CS_ACCENT_GREEN ";color:" CS_ACCENT_GREEN ";}"));
    // Copies the address as the site sent it, not the decoded and shortened text of the link.
    connect(m_copyAddress, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(m_contexts.value(m_sessionId).pageUrl); });
    linkLine->addWidget(m_copyAddress);
    page->addLayout(linkLine);
    body->addWidget(m_pageBox);

    m_referrer = addRow(body, QStringLiteral("来源"), QStringLiteral("visitorReferrer"));
    m_device = addRow(body, QStringLiteral("设备"), QStringLiteral("visitorDevice"));
    m_screen = addRow(body, QStringLiteral("屏幕"), QStringLiteral("visitorScreen"));
    m_language = addRow(body, QStringLiteral("语言"), QStringLiteral("visitorLanguage"));
    m_localTime = addRow(body, QStringLiteral("当地时间"), QStringLiteral("visitorLocalTime"));
    m_startedAt = addRow(body, QStringLiteral("本次会话开始于"), QStringLiteral("visitorStartedAt"));

    m_visitCount = new QLabel(m_body);
    m_visitCount->setObjectName(QStringLiteral("visitorVisitCount"));
    m_visitCount->setTextFormat(Qt::PlainText);
    m_visitCount->setStyleSheet(QStringLiteral("color:" CS_ACCENT_GREEN ";font-size:13px;font-weight:600;"
                                               "background:transparent;"));
    body->addWidget(m_visitCount);
    m_earlierBox = new QWidget(m_body);
    m_earlierLayout = new QVBoxLayout(m_earlierBox);
    m_earlierLayout->setContentsMargins(0, 0, 0, 0);
    m_earlierLayout->setSpacing(2);
    body->addWidget(m_earlierBox);
    body->addStretch(1);
    root->addWidget(m_body, 1);
    // Folded, the button stays at the top, in line with the header beside it.
    root->addStretch(0);

    // Last, because setFolded touches the title, the body and the button. The panel then stays
    // hidden until refresh finds a context for the shown session.
    setFolded(false);
    setVisible(false);
}

// The box holds caption and value together, so that showRow can hide both at once and an empty
// value leaves no caption behind.
VisitorPanel::Row VisitorPanel::addRow(QVBoxLayout *layout, const QString &key, const QString &objectName)
{
    Row row;
    row.box = new QWidget(m_body);
    auto *box = new QVBoxLayout(row.box);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(2);
    box->addWidget(keyLabel(key, row.box));
    row.value = new ElidedLabel(QString(), row.box);
    row.value->setObjectName(objectName);
    row.value->setStyleSheet(QLatin1String(kValueStyle));
    box->addWidget(row.value);
    layout->addWidget(row.box);
    return row;
}

void VisitorPanel::showRow(const Row &row, const QString &text)
{
    row.value->setFullText(text);
    row.box->setVisible(!text.isEmpty());
}

void VisitorPanel::setStore(CsStore *store)
{
    m_store = store;
    m_contexts.clear();
    m_visits = store ? visitRecordsFromJson(store->loadVisitors()) : QMap<int, VisitRecord>();
    // Calls still pending must go with their entries: one left over could fire later and end a
    // notice set for the same id under the new store.
    for (const int id : qAsConst(m_typingEnds))
        m_desktop->cancel(id);
    m_typingEnds.clear();
    // With 0, the refresh below announces the end of a typing notice and hides the panel;
    // showSession has to be called again to show one.
    m_sessionId = 0;
    refresh();
}

// Takes a poll as the full list: a session that is missing loses its context and its typing
// notice, while its visit record stays.
void VisitorPanel::takeSessions(const QList<SiteSession> &sessions)
{
    bool visitsChanged = false;
    QMap<int, VisitorContext> contexts;
    for (const SiteSession &session : sessions) {
        if (!session.visitor)
            continue;
        const VisitorContext &context = *session.visitor;
        contexts.insert(session.id, context);
        setTyping(session.id, context.typing);
        if (context.id.isEmpty())
            continue;
        VisitRecord record{context.id, context.startedAt, session.visitorName};
        const auto known = m_visits.constFind(session.id);
        // Without the site's start time, the first time this machine saw the conversation.
        if (record.startedAt.isEmpty())
            record.startedAt = known != m_visits.constEnd() && !known->startedAt.isEmpty()
                                   ? known->startedAt
                                   : m_desktop->now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // The known start time was kept above, so a site that sends none does not make the record
        // differ, and be saved, at every poll. A changed name does.
        if (known == m_visits.constEnd() || *known != record) {
            m_visits.insert(session.id, record);
            visitsChanged = true;
        }
    }
    // A session the poll no longer lists, or lists without a visitor, types no more.
    for (const int id : m_typingEnds.keys())
        if (!contexts.contains(id))
            setTyping(id, false);
    m_contexts = contexts;
    // Without a store the records still live in memory, and earlier conversations are found until
    // setStore is called.
    if (visitsChanged && m_store)
        m_store->saveVisitors(visitRecordsToJson(m_visits));
    refresh();
}

void VisitorPanel::showSession(int sessionId)
{
    if (m_sessionId == sessionId)
        return;
    m_sessionId = sessionId;
    refresh();
}

void VisitorPanel::setFolded(bool folded)
{
    m_folded = folded;
    m_title->setVisible(!folded);
    m_body->setVisible(!folded);
    m_foldButton->setText(folded ? QStringLiteral("‹") : QStringLiteral("›"));
    m_foldButton->setToolTip(folded ? QStringLiteral("展开访客信息") : QStringLiteral("收起访客信息"));
    setFixedWidth(folded ? kFoldedWidth : kOpenWidth);
}

// Renews or ends the notice of one session. The old call is cancelled first, so at most one is
// pending for an id. Polls that say typing at 0 and 3 seconds move the end from 4 to 7 seconds; a
// poll that says not typing ends it at once.
void VisitorPanel::setTyping(int sessionId, bool typing)
{
    const auto it = m_typingEnds.find(sessionId);
    if (it != m_typingEnds.end()) {
        m_desktop->cancel(*it);
        m_typingEnds.erase(it);
    }
    if (typing) {
        m_typingEnds.insert(sessionId, m_desktop->schedule(kTypingLingerMs, this, [this, sessionId] {
            m_typingEnds.remove(sessionId);
            announceTyping();
        }));
    }
    // Only now, after the entry was removed and put back: announcing in between would send a false
    // and a true at each renewal.
    announceTyping();
}

// Sends changes only, by comparing with the last value sent. The result depends on the shown
// session as well as on the entries, so refresh calls it too.
void VisitorPanel::announceTyping()
{
    const bool typing = m_sessionId != 0 && m_typingEnds.contains(m_sessionId);
    if (typing == m_announcedTyping)
        return;
    m_announcedTyping = typing;
    emit visitorTypingChanged(typing);
}

// Gives the visitor's clock with the zone's name: at 04:00 UTC, "Asia/Shanghai" becomes
// "12:00（Asia/Shanghai）". An empty or unknown zone gives an empty text, and showRow then hides the
// row.
QString VisitorPanel::localTimeOf(const QString &timeZone) const
{
    const QTimeZone zone(timeZone.toUtf8());
    if (timeZone.isEmpty() || !zone.isValid())
        return QString();
    return m_desktop->now().toTimeZone(zone).toString(QStringLiteral("HH:mm")) + QStringLiteral("（") + timeZone +
           QStringLiteral("）");
}

void VisitorPanel::refresh()
{
    // Before the early return below, so that a notice also ends when the session now shown has no
    // visitor context.
    announceTyping();
    const auto it = m_contexts.constFind(m_sessionId);
    setVisible(it != m_contexts.constEnd());
    if (it == m_contexts.constEnd())
        return;
    const VisitorContext &c = *it;

    const QUrl link = openableVisitorAddress(c.pageUrl);
    m_pageTitle->setFullText(c.pageTitle);
    m_pageTitle->setVisible(!c.pageTitle.isEmpty());
    const QString shownLink = link.toDisplayString();
    // Shortened first, then escaped: the width is measured on the text as drawn, and the cut
    // cannot split a doubled ampersand.
    m_pageLink->setText(buttonText(m_pageLink->fontMetrics().elidedText(shownLink, Qt::ElideMiddle, kLinkWidth)));
    m_pageLink->setToolTip(plainTextToolTip(shownLink));
    m_pageLink->setVisible(link.isValid());
    m_copyAddress->setVisible(link.isValid());
    m_pageBox->setVisible(!c.pageTitle.isEmpty() || link.isValid());

    // Addresses read as the browser's address bar shows them: "%E4%BF%9D" as "保".
    const QUrl referrer = openableVisitorAddress(c.referrer);
    showRow(m_referrer, referrer.isValid() ? referrer.toDisplayString() : QString());
    showRow(m_device, c.device);
    showRow(m_screen, c.screen);
    showRow(m_language, c.language);
    showRow(m_localTime, localTimeOf(c.timeZone));
    showRow(m_startedAt, c.startedAt);
    refreshEarlier(m_sessionId);
}

void VisitorPanel::refreshEarlier(int sessionId)
{
    // The count includes this conversation: with sessions 3, 8 and 12 by one visitor, 12 finds two
    // earlier ones and reads 3. A session without a record would come out as 1, so the label is
    // hidden.
    const bool known = m_visits.contains(sessionId);
    const QList<int> earlier = earlierVisits(m_visits, sessionId);
    m_visitCount->setText(QStringLiteral("第 %1 次咨询").arg(earlier.size() + 1));
    m_visitCount->setVisible(known);
    // Every poll comes here; the buttons are made again only when the list is another.
    if (earlier == m_shownEarlier)
        return;
    m_shownEarlier = earlier;
    // takeAt hands over the layout item but not its widget, so both are deleted.
    while (QLayoutItem *item = m_earlierLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const int id : earlier) {
        const VisitRecord record = m_visits.value(id);
        // 16 characters keep "YYYY-MM-DD HH:MM" and cut the seconds.
        auto *button = new QPushButton(buttonText(record.startedAt.left(16)), m_earlierBox);
        button->setObjectName(QStringLiteral("visitorEarlier"));
        button->setProperty("sessionId", id);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolTip(QStringLiteral("查看这次咨询的聊天记录"));
        button->setStyleSheet(QStringLiteral("QPushButton{border:none;padding:0;text-align:left;color:#1677ff;"
                                             "font-size:12px;background:transparent;}"));
        // Queued: the record opens in a dialog of its own, and the polls it lets in rebuild these
        // buttons; the clicked one must not be on the stack then.
        connect(
            button, &QPushButton::clicked, this,
            [this, id, name = record.visitorName] { emit earlierConversationRequested(id, name); },
            Qt::QueuedConnection);
        m_earlierLayout->addWidget(button);
    }
    m_earlierBox->setVisible(!earlier.isEmpty());
}
