/*
 * Shows the agent's work figures for a period and recounts them in worker threads. setSource,
 * showRange, setChosenDays and the date fields lead to refresh, which fixes the period on the GUI
 * thread and gives copies of its inputs to a new thread. That thread reads records through the
 * shared cache, computes the figures and posts them to showFigures, which fills the tiles, the
 * chart and the canned reply list. A generation number ties a result to its request, and a shared
 * flag tells running counts to stop when the page goes. Nothing is counted until setSource has
 * given a folder.
 */
#include "records/workpage.h"

#include "platform/desktop.h"
#include "theme/palette.h"

#include <QDateEdit>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const char kRangeButtonStyle[] =
    "QPushButton{background:#ffffff;color:#1a1a1a;border:1px solid #dcdcdc;border-radius:14px;padding:4px 14px;"
    "font-size:13px;}QPushButton:checked{background:" CS_ACCENT_GREEN ";color:#ffffff;border-color:" CS_ACCENT_GREEN
    ";}QPushButton:focus{border-color:" CS_ACCENT_GREEN ";}";

} // namespace

// Keeps at most two units: 120 gives "2 分" with the zero seconds left out, and 3599 gives "59 分 59
// 秒". From an hour up the seconds are dropped, not rounded, so 7259 gives "2 小时 0 分".
QString workDurationText(qint64 secs)
{
    // Negative means no figure, which differs from a real zero: 0 goes on to "0 秒".
    if (secs < 0)
        return QStringLiteral("—");
    if (secs < 60)
        return QStringLiteral("%1 秒").arg(secs);
    if (secs < 3600)
        return secs % 60 == 0 ? QStringLiteral("%1 分").arg(secs / 60)
                              : QStringLiteral("%1 分 %2 秒").arg(secs / 60).arg(secs % 60);
    return QStringLiteral("%1 小时 %2 分").arg(secs / 3600).arg(secs % 3600 / 60);
}

HourChart::HourChart(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("hourChart"));
    setMinimumHeight(120);
}

// Names the busiest hour in the tooltip. The strict comparison keeps the earliest hour on a tie:
// with 5 messages at both 9 and 14 it says 9:00–10:00. When all counts are zero the tooltip is
// cleared.
void HourChart::setCounts(const std::array<int, 24> &counts)
{
    m_counts = counts;
    int busiest = 0;
    for (int h = 1; h < 24; ++h) {
        if (m_counts[size_t(h)] > m_counts[size_t(busiest)])
            busiest = h;
    }
    setToolTip(m_counts[size_t(busiest)] > 0 ? QStringLiteral("最忙：%1:00–%2:00，%3 条访客消息")
                                                   .arg(busiest)
                                                   .arg(busiest + 1)
                                                   .arg(m_counts[size_t(busiest)])
                                             : QString());
    update();
}

QSize HourChart::sizeHint() const
{
    return QSize(480, 140);
}

// Divides the width into 24 slots and scales each bar against the busiest hour. At a width of 480
// a slot is 20 wide and its bar 14; if the busiest hour has 8 messages, an hour with 2 gets a
// quarter of the height.
void HourChart::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At least 1, so that a period without messages does not divide by zero; every bar then has
    // height 0.
    const int most = std::max(1, *std::max_element(m_counts.cbegin(), m_counts.cend()));
    const int labelHeight = fontMetrics().height() + 4;
    const QRectF area(0, 4, width(), height() - labelHeight - 4);
    const qreal slot = area.width() / 24.0;
    p.setPen(Qt::NoPen);
    for (int h = 0; h < 24; ++h) {
        const qreal barHeight = area.height() * m_counts[size_t(h)] / most;
        const QRectF bar(area.left() + h * slot + slot * 0.15, area.bottom() - barHeight, slot * 0.7, barHeight);
        p.setBrush(QColor(m_counts[size_t(h)] == most && most > 0 ? QStringLiteral(CS_ACCENT_GREEN)
                                                                  : QStringLiteral("#a8dcc0")));
        p.drawRoundedRect(bar, 2, 2);
    }
    p.setPen(QColor(QStringLiteral("#6b6b6b")));
    for (int h = 0; h < 24; h += 3)
        p.drawText(QRectF(area.left() + h * slot, area.bottom() + 2, slot * 3, labelHeight),
                   Qt::AlignLeft | Qt::AlignTop, QString::number(h));
}

// Builds the widgets with today as the period but starts no count, because m_root is still empty.
// Each worker later holds its own share of the cache and the stop flag.
WorkPage::WorkPage(Desktop *desktop, QWidget *parent)
    : QWidget(parent)
    , m_desktop(desktop)
    , m_cache(std::make_shared<WorkRecordCache>())
    , m_stop(std::make_shared<std::atomic_bool>(false))
{
    setObjectName(QStringLiteral("workPage"));
    setWindowTitle(QStringLiteral("我的工作"));
    setStyleSheet(QStringLiteral("#workPage{background:#f5f5f5;}QLabel{color:#1a1a1a;}"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(14);

    auto *title = new QLabel(QStringLiteral("我的工作"), this);
    title->setStyleSheet(QStringLiteral("font-size:20px;font-weight:bold;"));
    layout->addWidget(title);

    auto *ranges = new QHBoxLayout;
    ranges->setSpacing(8);
    const auto rangeButton = [this, ranges](const QString &text, Range range) {
        auto *button = new QPushButton(text, this);
        button->setCheckable(true);
        button->setAutoExclusive(true);
        button->setStyleSheet(QLatin1String(kRangeButtonStyle));
        // clicked does not come from setChecked, so showRange can set the buttons without calling
        // itself again.
        connect(button, &QPushButton::clicked, this, [this, range] { showRange(range); });
        ranges->addWidget(button);
        return button;
    };
    m_todayButton = rangeButton(QStringLiteral("今天"), Range::Today);
    m_weekButton = rangeButton(QStringLiteral("本周"), Range::ThisWeek);
    m_chosenButton = rangeButton(QStringLiteral("时段"), Range::Chosen);
    m_fromEdit = new QDateEdit(this);
    m_toEdit = new QDateEdit(this);
    for (QDateEdit *edit : {m_fromEdit, m_toEdit}) {
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        edit->setDate(desktop->now().date());
        edit->setVisible(false);
        edit->setStyleSheet(
            QStringLiteral("QDateEdit{background:#ffffff;border:1px solid #dcdcdc;border-radius:6px;"
                           "padding:3px 8px;min-height:22px;}QDateEdit:focus{border-color:" CS_ACCENT_GREEN ";}"));
        connect(edit, &QDateEdit::dateChanged, this, [this] {
            if (m_range == Range::Chosen)
                refresh();
        });
        ranges->addWidget(edit);
    }
    // Today and the 29 days before it make 30 days, as both ends count. dateChanged is already
    // connected here, but m_range is still Today, so this sets off no count.
    m_fromEdit->setDate(desktop->now().date().addDays(-29));
    ranges->addStretch(1);
    layout->addLayout(ranges);

    m_state = new QLabel(this);
    m_state->setStyleSheet(QStringLiteral("color:#888888;font-size:12px;"));
    layout->addWidget(m_state);

    auto *tiles = new QGridLayout;
    tiles->setHorizontalSpacing(12);
    tiles->setVerticalSpacing(12);
    auto *row1 = new QHBoxLayout;
    auto *row2 = new QHBoxLayout;
    m_conversations = addTile(row1, QStringLiteral("接待会话"));
    m_sent = addTile(row1, QStringLiteral("发送消息"));
    m_longestWait = addTile(row1, QStringLiteral("最长等待"));
    m_firstResponse = addTile(row2, QStringLiteral("首次响应（中位 / 90%）"));
    m_response = addTile(row2, QStringLiteral("响应时间（中位 / 90%）"));
    tiles->addLayout(row1, 0, 0);
    tiles->addLayout(row2, 1, 0);
    layout->addLayout(tiles);

    auto *chartTitle = new QLabel(QStringLiteral("繁忙时段（访客消息，按小时）"), this);
    chartTitle->setStyleSheet(QStringLiteral("font-size:14px;font-weight:bold;"));
    layout->addWidget(chartTitle);
    m_chart = new HourChart(this);
    layout->addWidget(m_chart, 1);

    auto *cannedTitle = new QLabel(QStringLiteral("最常用的快捷回复"), this);
    cannedTitle->setStyleSheet(QStringLiteral("font-size:14px;font-weight:bold;"));
    layout->addWidget(cannedTitle);
    m_canned = new QLabel(this);
    m_canned->setTextFormat(Qt::PlainText);
    m_canned->setWordWrap(true);
    layout->addWidget(m_canned);

    auto *note = new QLabel(QStringLiteral("只统计本机保存的聊天记录，不会发送到任何地方。"), this);
    note->setStyleSheet(QStringLiteral("color:#888888;font-size:12px;"));
    layout->addWidget(note);

    m_todayButton->setChecked(true);
    resize(640, 620);
}

// Workers post to this object, so the page has to outlive them: raise the flag first, then wait
// for each. Their finished handlers are queued to this thread and cannot change m_threads while
// the loop runs.
WorkPage::~WorkPage()
{
    m_stop->store(true);
    for (QThread *thread : qAsConst(m_threads))
        thread->wait();
}

// Returns the value label for showFigures to fill; it shows a dash until the first count arrives.
QLabel *WorkPage::addTile(QLayout *row, const QString &title)
{
    auto *tile = new QFrame(this);
    tile->setObjectName(QStringLiteral("workTile"));
    tile->setStyleSheet(QStringLiteral("#workTile{background:#ffffff;border-radius:8px;}"));
    auto *layout = new QVBoxLayout(tile);
    layout->setContentsMargins(14, 10, 14, 10);
    auto *caption = new QLabel(title, tile);
    caption->setStyleSheet(QStringLiteral("color:#6b6b6b;font-size:12px;"));
    auto *value = new QLabel(QStringLiteral("—"), tile);
    value->setTextFormat(Qt::PlainText);
    value->setStyleSheet(QStringLiteral("font-size:20px;font-weight:bold;"));
    layout->addWidget(caption);
    layout->addWidget(value);
    row->addWidget(tile);
    return value;
}

void WorkPage::setSource(const QString &root, const QStringList &cannedTexts)
{
    m_root = root;
    m_cannedTexts = cannedTexts;
    refresh();
}

// Sets the buttons itself because it can also be called from outside, without a click.
void WorkPage::showRange(Range range)
{
    m_range = range;
    m_todayButton->setChecked(range == Range::Today);
    m_weekButton->setChecked(range == Range::ThisWeek);
    m_chosenButton->setChecked(range == Range::Chosen);
    m_fromEdit->setVisible(range == Range::Chosen);
    m_toEdit->setVisible(range == Range::Chosen);
    refresh();
}

// Blocks dateChanged on both fields so that two new dates lead to one count, with none for a
// half-changed period. While another range is selected the dates are only kept.
void WorkPage::setChosenDays(const QDate &from, const QDate &to)
{
    const QSignalBlocker a(m_fromEdit);
    const QSignalBlocker b(m_toEdit);
    m_fromEdit->setDate(from);
    m_toEdit->setDate(to);
    if (m_range == Range::Chosen)
        refresh();
}

QPair<qint64, qint64> WorkPage::rangeSecs() const
{
    const QDateTime now = m_desktop->now();
    switch (m_range) {
    case Range::Today:
        return todayRange(now);
    case Range::ThisWeek:
        return thisWeekRange(now);
    case Range::Chosen:
        break;
    }
    // The fields may be in either order: 5 March and 1 March give 1 March 00:00 up to, but not
    // including, 6 March 00:00. Adding a calendar day instead of 86400 seconds keeps the end at
    // local midnight when the clocks change.
    const QDate from = std::min(m_fromEdit->date(), m_toEdit->date());
    const QDate to = std::max(m_fromEdit->date(), m_toEdit->date());
    return {QDateTime(from, QTime(0, 0)).toSecsSinceEpoch(), QDateTime(to.addDays(1), QTime(0, 0)).toSecsSinceEpoch()};
}

void WorkPage::refresh()
{
    if (m_root.isEmpty())
        return;
    // Older counts are not stopped; they run on and showFigures drops what they bring. Two quick
    // clicks may take numbers 2 and 3, and only 3 is shown.
    const quint64 generation = ++m_generation;
    m_counting = true;
    m_state->setText(QStringLiteral("正在统计…"));
    m_state->show();
    // Worked out here, since it reads the date fields, which belong to the GUI thread. The lambda
    // takes its inputs by value, so later changes to the members do not reach a running count.
    const QPair<qint64, qint64> range = rangeSecs();
    QPointer<WorkPage> page(this);
    QThread *thread = QThread::create(
        [page, generation, range, root = m_root, canned = m_cannedTexts, cache = m_cache, stop = m_stop] {
            const QList<ConversationRecord> records = cache->read(root, *stop);
            if (stop->load())
                return;
            const WorkFigures figures = workFigures(records, range.first, range.second, canned);
            const int filesRead = cache->lastFilesRead();
            // The page waits for this thread before it goes, so it is there when this is delivered.
            QMetaObject::invokeMethod(
                page.data(),
                [page, generation, figures, filesRead] {
                    if (page)
                        page->showFigures(generation, figures, filesRead);
                },
                Qt::QueuedConnection);
        });
    thread->setParent(this);
    m_threads.append(thread);
    // Connected before start, so a thread that ends at once is still removed. The handler runs in
    // the page's thread, which alone touches m_threads.
    connect(thread, &QThread::finished, this, [this, thread] {
        m_threads.removeOne(thread);
        thread->deleteLater();
    });
    thread->start();
}

void WorkPage::showFigures(quint64 generation, const WorkFigures &figures, int filesRead)
{
    // A later count is on its way; this one's range is no longer shown.
    if (generation != m_generation)
        return;
    m_counting = false;
    m_figures = figures;
    m_lastFilesRead = filesRead;
    m_state->hide();
    m_conversations->setText(QString::number(figures.conversations));
    m_sent->setText(QString::number(figures.messagesSent));
    m_longestWait->setText(workDurationText(figures.longestWait));
    m_firstResponse->setText(workDurationText(figures.firstResponseMedian) + QStringLiteral(" / ") +
                             workDurationText(figures.firstResponseP90));
    m_response->setText(workDurationText(figures.responseMedian) + QStringLiteral(" / ") +
                        workDurationText(figures.responseP90));
    m_chart->setCounts(figures.visitorMessagesByHour);
    QStringList canned;
    // simplified turns line breaks into spaces, so an entry has no break of its own, and longer
    // texts are cut to 30 characters plus an ellipsis. The text goes in last, so a "%1" inside it
    // is not taken for a placeholder.
    for (const auto &use : figures.topCanned) {
        QString text = use.first.simplified();
        if (text.size() > 30)
            text = text.left(30) + QStringLiteral("…");
        canned.append(QStringLiteral("%1 次　%2").arg(use.second).arg(text));
    }
    m_canned->setText(canned.isEmpty() ? QStringLiteral("这段时间没有用过快捷回复") : canned.join(QLatin1Char('\n')));
    emit figuresShown();
}
