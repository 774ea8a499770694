// The chat panel's frame: header, message column, input box with its tools, the send key and the
// clipboard-picture paste, and following the newest message at the bottom.
#include "chat/chatwidget.h"

#include "chat/bubblewidgets.h"
#include "chat/cannedpopup.h"
#include "chat/chatformat.h"
#include "platform/desktop.h"
#include "system/privatedir.h"
#include "theme/palette.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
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

const char kSendEnabledStyle[] =
    "QPushButton{background:" CS_ACCENT_GREEN ";color:white;border:none;border-radius:8px;padding:7px "
    "22px;font-weight:600;}QPushButton:hover{background:#06ad56;}QPushButton:pressed{background:#059a4c;}";
const char kSendDisabledStyle[] =
    "QPushButton{background:#e8e8e8;color:#999999;border:none;border-radius:8px;padding:7px 22px;font-weight:600;}";
const char kNewMessagesStyle[] = "QPushButton{background:#ffffff;border:1px solid "
                                 "#d5eddf;border-radius:14px;padding:5px 14px;font-size:12px;color:" CS_ACCENT_GREEN
                                 ";}QPushButton:hover{background:#f2fbf6;}QPushButton:pressed{background:#e6f7ef;}";
const char kToolButtonStyle[] =
    "QPushButton{border:none;background:transparent;border-radius:8px;}QPushButton:hover{background:#ececec;}";
} // namespace

ChatWidget::ChatWidget(Desktop *desktop, QWidget *parent)
    : QWidget(parent)
    , m_desktop(desktop ? desktop : &Desktop::system())
{
    setStyleSheet(QStringLiteral("background:#ffffff;"));
    auto *rootLayout = new QVBoxLayout(this);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    rootLayout->setSpacing(0);
    buildHeader(rootLayout);

    auto *splitter = new QSplitter(Qt::Vertical, this);
    splitter->setHandleWidth(6);
    splitter->setStyleSheet(QStringLiteral("QSplitter::handle{background:transparent;}"));

    m_scroll = new QScrollArea(splitter);
    m_scroll->setObjectName(QStringLiteral("messageScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setStyleSheet(QStringLiteral("border:none;background:#ffffff;"));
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
    connect(bar, &QScrollBar::valueChanged, this, &ChatWidget::onScrolled);
    connect(bar, &QScrollBar::rangeChanged, this, &ChatWidget::onScrollRangeChanged);

    // On the scroll area, not in the column: it stays put while the messages scroll.
    m_newMessagesButton = new QPushButton(m_scroll);
    m_newMessagesButton->setObjectName(QStringLiteral("newMessagesButton"));
    m_newMessagesButton->setCursor(Qt::PointingHandCursor);
    m_newMessagesButton->setStyleSheet(QLatin1String(kNewMessagesStyle));
    m_newMessagesButton->hide();
    connect(m_newMessagesButton, &QPushButton::clicked, this, &ChatWidget::scrollToNewest);

    splitter->addWidget(m_scroll);
    splitter->addWidget(buildBottomArea(splitter));
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    splitter->setSizes({420, 200});
    rootLayout->addWidget(splitter, 1);

    m_imageLoader = new QNetworkAccessManager(this);
    m_scrollTimer = new QTimer(this);
    m_scrollTimer->setSingleShot(true);
    m_scrollTimer->setInterval(90);
    connect(m_scrollTimer, &QTimer::timeout, this, &ChatWidget::followBottom);
}

ChatWidget::~ChatWidget() = default;

void ChatWidget::buildHeader(QVBoxLayout *rootLayout)
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("chatHeader"));
    header->setFixedHeight(58);
    // Scoped to the header: unscoped, the bottom line would also run under the title.
    header->setStyleSheet(QStringLiteral("#chatHeader{background:#ffffff;border-bottom:1px solid #ececec;}"));
    auto *layout = new QHBoxLayout(header);
    layout->setContentsMargins(18, 10, 18, 10);

    // The title carries the visitor's name: never markup, and a long one is elided rather than
    // widening the window.
    m_title = new ElidedLabel(QStringLiteral("选择会话"), header);
    m_title->setObjectName(QStringLiteral("chatTitle"));
    m_title->setStyleSheet(QStringLiteral("font-size:15px;font-weight:600;color:#1a1a1a;background:transparent;"));
    layout->addWidget(m_title, 1);

    m_subtitle = new QLabel(header);
    m_subtitle->setObjectName(QStringLiteral("chatSubtitle"));
    m_subtitle->setTextFormat(Qt::PlainText);
    m_subtitle->setStyleSheet(QStringLiteral("color:#999;font-size:12px;background:transparent;"));
    layout->addWidget(m_subtitle);
    layout->addSpacing(10);

    m_inviteButton = new QPushButton(QStringLiteral("+"), header);
    m_inviteButton->setObjectName(QStringLiteral("inviteButton"));
    m_inviteButton->setFixedSize(28, 28);
    m_inviteButton->setCursor(Qt::PointingHandCursor);
    m_inviteButton->setToolTip(QStringLiteral("添加成员"));
    m_inviteButton->setStyleSheet(QStringLiteral(
        "QPushButton{border:1px solid #d8d8d8;border-radius:8px;background:#ffffff;color:#666666;font-size:17px;"
        "font-weight:600;}QPushButton:hover{border-color:" CS_ACCENT_GREEN ";background:#f2fbf6;color:" CS_ACCENT_GREEN
        ";}QPushButton:"
        "pressed{background:#e6f7ef;}"));
    connect(m_inviteButton, &QPushButton::clicked, this, &ChatWidget::inviteRequested);
    layout->addWidget(m_inviteButton);

    rootLayout->addWidget(header);
}

QWidget *ChatWidget::buildBottomArea(QWidget *parent)
{
    auto *bottom = new QWidget(parent);
    bottom->setObjectName(QStringLiteral("chatBottom"));
    auto *bottomLayout = new QVBoxLayout(bottom);
    bottomLayout->setContentsMargins(8, 10, 8, 14);
    bottomLayout->setSpacing(0);

    auto *frame = new QWidget(bottom);
    frame->setObjectName(QStringLiteral("inputBox"));
    frame->setStyleSheet(QStringLiteral("#inputBox{background:#ffffff;border:1px solid #ececec;border-radius:12px;}"));
    auto *frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(14, 12, 14, 8);
    frameLayout->setSpacing(6);
    bottomLayout->addWidget(frame);

    m_input = new QTextEdit(frame);
    m_input->setObjectName(QStringLiteral("messageInput"));
    m_input->setPlaceholderText(QStringLiteral("输入消息"));
    m_input->setMinimumHeight(130);
    // Only plain text is ever sent; pasted markup would show what is not sent.
    m_input->setAcceptRichText(false);
    m_input->setStyleSheet(
        QStringLiteral("QTextEdit{background:#ffffff;border:none;padding:0;color:#1a1a1a;font-size:14px;}"));
    m_input->installEventFilter(this);
    // The style sheet's colour would paint the placeholder as dark as typed text.
    m_input->ensurePolished();
    QPalette inputPalette = m_input->palette();
    inputPalette.setColor(QPalette::PlaceholderText, QColor(0xbb, 0xbb, 0xbb));
    m_input->setPalette(inputPalette);
    frameLayout->addWidget(m_input);

    auto *tools = new QHBoxLayout;
    tools->setContentsMargins(0, 0, 0, 0);
    tools->setSpacing(4);
    frameLayout->addLayout(tools);

    auto makeTool = [frame, tools](const char *objectName, const QString &icon, const QString &tip) {
        auto *button = new QPushButton(frame);
        button->setObjectName(QLatin1String(objectName));
        button->setIcon(QIcon(makeToolIcon(icon)));
        button->setToolTip(tip);
        button->setFixedSize(34, 30);
        button->setIconSize(QSize(20, 20));
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QLatin1String(kToolButtonStyle));
        tools->addWidget(button);
        return button;
    };
    m_emojiButton = makeTool("emojiButton", QStringLiteral("smile"), QStringLiteral("表情"));
    QPushButton *imageButton = makeTool("imageButton", QStringLiteral("image"), QStringLiteral("发送图片"));
    QPushButton *fileButton = makeTool("fileButton", QStringLiteral("file"), QStringLiteral("发送文件"));
    QPushButton *cannedButton =
        makeTool("cannedButton", QStringLiteral("canned"), QStringLiteral("快捷回复（在输入框开头输入 / 搜索）"));
    // Clicking it must not take the keyboard from the input box the list works on.
    cannedButton->setFocusPolicy(Qt::NoFocus);
    tools->addStretch();

    m_sendButton = new QPushButton(QStringLiteral("发送"), frame);
    m_sendButton->setObjectName(QStringLiteral("sendButton"));
    m_sendButton->setCursor(Qt::PointingHandCursor);
    tools->addWidget(m_sendButton);

    connect(m_emojiButton, &QPushButton::clicked, this, &ChatWidget::toggleEmojiPanel);
    connect(imageButton, &QPushButton::clicked, this, &ChatWidget::sendImageRequested);
    connect(fileButton, &QPushButton::clicked, this, &ChatWidget::sendFileRequested);
    // Made after the input box's own filter, so the list sees the keys first.
    m_canned = new CannedPopup(m_input, frame, this, m_desktop);
    connect(cannedButton, &QPushButton::clicked, m_canned, &CannedPopup::toggleAll);
    connect(m_sendButton, &QPushButton::clicked, this, &ChatWidget::sendCurrentText);
    connect(m_input, &QTextEdit::textChanged, this, &ChatWidget::onInputChanged);
    m_sendEnabled = true; // forces the first update to apply the style
    updateSendButton();
    return bottom;
}

void ChatWidget::updateSendButton()
{
    const bool enable = !m_input->toPlainText().trimmed().isEmpty();
    m_sendButton->setEnabled(enable);
    // Re-applying the same sheet would repolish the button on every key stroke.
    if (enable != m_sendEnabled)
        m_sendButton->setStyleSheet(QLatin1String(enable ? kSendEnabledStyle : kSendDisabledStyle));
    m_sendEnabled = enable;
}

void ChatWidget::onInputChanged()
{
    updateSendButton();
    if (!m_settingInput)
        emit typingChanged(m_input->toPlainText());
}

QString ChatWidget::inputText() const
{
    return m_input->toPlainText();
}

int ChatWidget::inputCursor() const
{
    return m_input->textCursor().position();
}

void ChatWidget::setInput(const QString &text, int cursor)
{
    if (text != m_input->toPlainText()) {
        m_settingInput = true;
        m_input->setPlainText(text);
        m_settingInput = false;
    }
    QTextCursor position = m_input->textCursor();
    position.setPosition(qBound(0, cursor, int(m_input->document()->characterCount()) - 1));
    m_input->setTextCursor(position);
}

void ChatWidget::sendCurrentText()
{
    const QString text = m_input->toPlainText().trimmed();
    if (text.isEmpty())
        return;
    // What the agent sends shows at the bottom, so the view goes there even from far up.
    scrollToNewest();
    emit sendText(text);
    m_input->clear();
}

bool ChatWidget::pasteClipboardImage()
{
    const QClipboard *clipboard = QGuiApplication::clipboard();
    const QImage image = clipboard ? clipboard->image() : QImage();
    if (image.isNull())
        return false;
    const QString path = clipImagePath(QDir::tempPath(), now().toMSecsSinceEpoch());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return false;
    if (!writeNewPrivateFile(path, png))
        return false;
    scrollToNewest();
    emit pasteImageRequested(path);
    return true;
}

bool ChatWidget::eventFilter(QObject *watched, QEvent *event)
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
    if (watched == m_input && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->modifiers() & Qt::ControlModifier) && key->key() == Qt::Key_V && pasteClipboardImage())
            return true;
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (returnKeyAction(m_sendMode, key->modifiers()) == ReturnKey::Send)
                sendCurrentText();
            else
                m_input->insertPlainText(QStringLiteral("\n"));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ChatWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Coming back to the panel shows the newest messages, unless it was asked for another one.
    if (!m_pendingJump)
        m_atBottom = shownEnd() == m_messages.size();
    // Late layouts (pictures, a splitter that settles) can still move the bottom after a show.
    QTimer::singleShot(0, this, &ChatWidget::followBottom);
    QTimer::singleShot(250, this, &ChatWidget::followBottom);
    QTimer::singleShot(700, this, &ChatWidget::followBottom);
    placeNewMessagesButton();
    scheduleFill();
}

void ChatWidget::scrollToBottom()
{
    QScrollBar *bar = m_scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ChatWidget::followBottom()
{
    if (m_atBottom)
        scrollToBottom();
}

void ChatWidget::setSendMode(const QString &mode)
{
    m_sendMode = mode;
}

void ChatWidget::setCannedReplies(const CannedReplyLibrary *library)
{
    m_canned->setLibrary(library);
}

void ChatWidget::setAgentProfile(AgentProfileSource profile)
{
    m_agentProfile = profile;
    m_canned->setAgentProfile(std::move(profile));
}

void ChatWidget::setReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
    if (QWidget *bottom = findChild<QWidget *>(QStringLiteral("chatBottom")))
        bottom->setVisible(!readOnly);
    m_subtitle->setText(readOnly ? QStringLiteral("会话已结束，仅供查看") : QString());
    m_subtitle->setVisible(readOnly);
}

void ChatWidget::setSession(const SessionEntry &session)
{
    m_canned->dismiss();
    m_session = session;
    m_canned->setVisitorName(session.visitorName);
    m_defaultAvatar.clear();
    m_title->setFullText(session.visitorName.isEmpty() ? QStringLiteral("在线客服") : session.visitorName);
    m_subtitle->setVisible(m_readOnly);
    m_inviteButton->hide();
    m_atBottom = true;
    m_scrollTimer->start();
}

void ChatWidget::revealColumn()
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

QDateTime ChatWidget::now() const
{
    return m_desktop->now();
}
