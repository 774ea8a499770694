// The message column's frame: the scroll area and its column, following the newest message at
// the bottom, showing the column again after a refill, and the clicks and paints its bubbles
// hand to it.
#include "chat/messagecolumn.h"

#include "platform/desktop.h"
#include "theme/palette.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// Swallows the paint requests that the widgets of a subtree post for themselves when it shows.
class ShowPaintSink : public QObject
{
public:
    explicit ShowPaintSink(QWidget *root)
        : QObject(root)
        , m_root(root)
    {
        qApp->installEventFilter(this);
    }
    ~ShowPaintSink() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::UpdateLater || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        return widget == m_root || m_root->isAncestorOf(widget);
    }

private:
    QWidget *m_root;
};

const char kNewMessagesStyle[] = "QPushButton{background:#ffffff;border:1px solid "
                                 "#d5eddf;border-radius:14px;padding:5px 14px;font-size:12px;color:" CS_ACCENT_GREEN
                                 ";}QPushButton:hover{background:#f2fbf6;}QPushButton:pressed{background:#e6f7ef;}";
} // namespace

MessageColumn::MessageColumn(Desktop *desktop, QWidget *parent)
    : QWidget(parent)
    , m_desktop(desktop ? desktop : &Desktop::system())
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("messageScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setStyleSheet(
        QStringLiteral("*{border:none;background:#ffffff;}QScrollArea#messageScroll{border-top:2px solid #ffffff;}"
                       "QScrollArea#messageScroll:focus{border-top-color:" CS_ACCENT_GREEN ";}"));
    m_column = new QWidget(m_scroll);
    m_column->setObjectName(QStringLiteral("messageColumn"));
    m_column->setStyleSheet(QStringLiteral("background:#ffffff;"));
    m_messageLayout = new QVBoxLayout(m_column);
    m_messageLayout->setAlignment(Qt::AlignTop);
    m_messageLayout->setContentsMargins(16, 16, 16, 16);
    m_messageLayout->setSpacing(16);
    m_scroll->setWidget(m_column);
    m_scroll->installEventFilter(this);
    QScrollBar *bar = m_scroll->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, &MessageColumn::onScrolled);
    connect(bar, &QScrollBar::rangeChanged, this, &MessageColumn::onScrollRangeChanged);
    layout->addWidget(m_scroll);

    // On the scroll area, not in the column: it stays put while the messages scroll.
    m_newMessagesButton = new QPushButton(m_scroll);
    m_newMessagesButton->setObjectName(QStringLiteral("newMessagesButton"));
    m_newMessagesButton->setCursor(Qt::PointingHandCursor);
    m_newMessagesButton->setStyleSheet(QLatin1String(kNewMessagesStyle));
    m_newMessagesButton->hide();
    connect(m_newMessagesButton, &QPushButton::clicked, this, &MessageColumn::scrollToNewest);

    m_imageLoader = new QNetworkAccessManager(this);
    m_scrollTimer = new QTimer(this);
    m_scrollTimer->setSingleShot(true);
    m_scrollTimer->setInterval(90);
    connect(m_scrollTimer, &QTimer::timeout, this, &MessageColumn::followBottom);
}

MessageColumn::~MessageColumn() = default;

void MessageColumn::setSession(const SessionEntry &session)
{
    m_session = session;
    m_defaultAvatar.clear();
    m_atBottom = true;
    m_scrollTimer->start();
}

void MessageColumn::setReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
}

bool MessageColumn::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scroll && event->type() == QEvent::Resize) {
        placeNewMessagesButton();
        // A taller view may need more of the conversation to fill it.
        scheduleFill();
    }
    if (event->type() == QEvent::Paint && watched->property(kPicturePending).toBool()) {
        if (auto *label = qobject_cast<QLabel *>(watched))
            loadPendingPicture(label);
    }
    // Only the left button: the right one's release follows the press that opens the menu.
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        const QString path = watched->property("imgPath").toString();
        if (!path.isEmpty()) {
            openImagePreview(path);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MessageColumn::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Coming back to the panel shows the newest messages, unless it was asked for another one.
    if (!m_pendingJump)
        m_atBottom = shownEnd() == m_messages.size();
    // Late layouts (pictures, a splitter that settles) can still move the bottom after a show.
    QTimer::singleShot(0, this, &MessageColumn::followBottom);
    QTimer::singleShot(250, this, &MessageColumn::followBottom);
    QTimer::singleShot(700, this, &MessageColumn::followBottom);
    placeNewMessagesButton();
    scheduleFill();
}

void MessageColumn::scrollToBottom()
{
    QScrollBar *bar = m_scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void MessageColumn::followBottom()
{
    if (m_atBottom)
        scrollToBottom();
}

void MessageColumn::revealColumn()
{
    m_revealPending = false;
    m_messageLayout->setEnabled(true);
    // Each widget that shows posts a paint request for itself; painting then weighs every
    // requesting widget against all its siblings, which for thousands of rows costs more than
    // the rest of the refill. They are dropped, and the column asks once for all of them.
    auto *sink = new ShowPaintSink(m_column);
    m_column->show();
    // The column gets the size the scroll area would give it, so that the rows are laid out
    // once, not once at the old height and again at the new one.
    const int width = m_scroll->viewport()->width();
    const int wanted = m_messageLayout->hasHeightForWidth() ? m_messageLayout->totalHeightForWidth(width)
                                                            : m_messageLayout->totalMinimumSize().height();
    m_column->resize(width, qMax(m_scroll->viewport()->height(), wanted));
    m_messageLayout->activate();
    // Queued behind the requests the show posted, so it runs once they have passed the sink.
    QMetaObject::invokeMethod(
        this,
        [this, sink] {
            delete sink;
            m_column->update();
        },
        Qt::QueuedConnection);
    scheduleFill();
}

QDateTime MessageColumn::now() const
{
    return m_desktop->now();
}
