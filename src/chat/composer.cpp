// The input box and its tool row, the send key and button, and the clipboard-picture paste.
#include "chat/composer.h"

#include "chat/bubblewidgets.h"
#include "chat/cannedpopup.h"
#include "chat/chatformat.h"
#include "platform/desktop.h"
#include "system/privatedir.h"
#include "theme/palette.h"
#include "theme/placeholder.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {
// The focus rule adds a 2 px border and takes 2 px off each padding, 7 to 5 and 22 to 20, so the
// button keeps its size when it gains focus.
const char kSendEnabledStyle[] =
    "QPushButton{background:" CS_ACCENT_GREEN ";color:white;border:none;border-radius:8px;padding:7px "
    "22px;font-weight:600;}QPushButton:hover{background:#06ad56;}QPushButton:pressed{background:#059a4c;}"
    "QPushButton:focus{border:2px solid #04753a;padding:5px 20px;}";
// Same padding and font weight as the enabled style, so the button does not change size as text
// comes and goes. It has no focus rule because a disabled button cannot hold the focus.
const char kSendDisabledStyle[] =
    "QPushButton{background:#e8e8e8;color:#999999;border:none;border-radius:8px;padding:7px 22px;font-weight:600;}";
const char kToolButtonStyle[] =
    "QPushButton{border:none;background:transparent;border-radius:8px;}QPushButton:hover{background:#ececec;}"
    "QPushButton:focus{border:2px solid " CS_ACCENT_GREEN ";}";
} // namespace

// Builds the input box over its tool row. A null `desktop` becomes the system's, so m_desktop can
// be used without a test; a null `popupHost` makes the composer itself the area the canned list is
// drawn over.
Composer::Composer(Desktop *desktop, QWidget *popupHost, QWidget *parent)
    : QWidget(parent)
    , m_desktop(desktop ? desktop : &Desktop::system())
{
    setObjectName(QStringLiteral("chatBottom"));
    auto *bottomLayout = new QVBoxLayout(this);
    bottomLayout->setContentsMargins(8, 10, 8, 14);
    bottomLayout->setSpacing(0);

    auto *frame = new QWidget(this);
    frame->setObjectName(QStringLiteral("inputBox"));
    // Scoped by object name, so that the border surrounds the frame only and is not repeated
    // around the widgets inside it.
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
    // Qt asks the filter installed last first, so this one comes after those put on the box later.
    m_input->installEventFilter(this);
    keepPlaceholderGrey(m_input);
    frameLayout->addWidget(m_input);

    auto *tools = new QHBoxLayout;
    tools->setContentsMargins(0, 0, 0, 0);
    tools->setSpacing(4);
    frameLayout->addLayout(tools);

    // Adds each button to the row as it is made, so the order of the calls below is the order on
    // screen.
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
    // Takes up the free width, which puts the notice and the send button at the right edge.
    tools->addStretch();
    m_notice = new QLabel(frame);
    m_notice->setObjectName(QStringLiteral("inputNotice"));
    // Carries a file's name or the site's words: never markup.
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setStyleSheet(QStringLiteral("color:#e53935;font-size:12px;background:transparent;"));
    m_notice->hide();
    tools->addWidget(m_notice);

    m_sendButton = new QPushButton(QStringLiteral("发送"), frame);
    m_sendButton->setObjectName(QStringLiteral("sendButton"));
    m_sendButton->setCursor(Qt::PointingHandCursor);
    tools->addWidget(m_sendButton);

    // Tab leaves the box (a tab in a chat message is rare) and goes on to send, then the tools.
    m_input->setTabChangesFocus(true);
    // The canned button is left out because it takes no keyboard focus.
    m_keyboardChain = {m_input, m_sendButton, m_emojiButton, imageButton, fileButton};

    connect(m_emojiButton, &QPushButton::clicked, this, &Composer::toggleEmojiPanel);
    connect(imageButton, &QPushButton::clicked, this, &Composer::sendImageRequested);
    connect(fileButton, &QPushButton::clicked, this, &Composer::sendFileRequested);
    // Made after the input box's own filter, so the list sees the keys first.
    m_canned = new CannedPopup(m_input, frame, popupHost ? popupHost : this, m_desktop);
    connect(cannedButton, &QPushButton::clicked, m_canned, &CannedPopup::toggleAll);
    connect(m_sendButton, &QPushButton::clicked, this, &Composer::sendCurrentText);
    connect(m_input, &QTextEdit::textChanged, this, &Composer::onInputChanged);
    m_sendEnabled = true; // forces the first update to apply the style
    // The box is still empty, so the result is false, differs from the true set above, and the
    // disabled style is applied.
    updateSendButton();
}

Composer::~Composer() = default;

void Composer::setSendMode(const QString &mode)
{
    m_sendMode = mode;
}

void Composer::setAgentProfile(AgentProfileSource profile)
{
    m_canned->setAgentProfile(std::move(profile));
}

void Composer::setCannedReplies(const CannedReplyLibrary *library)
{
    m_canned->setLibrary(library);
}

// Called when the conversation changes, so the notice and an open canned list go first: both
// belong to the visitor shown until now.
void Composer::setVisitorName(const QString &name)
{
    showNotice(QString());
    m_canned->dismiss();
    m_canned->setVisitorName(name);
}

void Composer::updateSendButton()
{
    // Trims as sendCurrentText does, so the button is enabled exactly when a click would send
    // something; spaces and line breaks alone do not count.
    const bool enable = !m_input->toPlainText().trimmed().isEmpty();
    m_sendButton->setEnabled(enable);
    // Re-applying the same sheet would repolish the button on every key stroke.
    if (enable != m_sendEnabled)
        m_sendButton->setStyleSheet(QLatin1String(enable ? kSendEnabledStyle : kSendDisabledStyle));
    m_sendEnabled = enable;
}

// Runs for edits by the agent and for text put in by setInput. The button has to follow both,
// while clearing the notice and reporting typing are for the agent's edits only.
void Composer::onInputChanged()
{
    updateSendButton();
    if (!m_settingInput) {
        // The agent has moved on from what was refused.
        showNotice(QString());
        emit typingChanged(m_input->toPlainText());
    }
}

QString Composer::inputText() const
{
    return m_input->toPlainText();
}

int Composer::inputCursor() const
{
    return m_input->textCursor().position();
}

QList<QWidget *> Composer::keyboardChain() const
{
    return m_keyboardChain;
}

void Composer::showNotice(const QString &text)
{
    m_notice->setText(text);
    m_notice->setVisible(!text.isEmpty());
}

void Composer::focusInput()
{
    m_input->setFocus(Qt::ShortcutFocusReason);
}

void Composer::setInput(const QString &text, int cursor)
{
    // Leaves the box alone when the text is the same: setPlainText would discard the undo history
    // for nothing.
    if (text != m_input->toPlainText()) {
        // textChanged is emitted inside setPlainText, so the flag needs to be set only around that
        // call.
        m_settingInput = true;
        m_input->setPlainText(text);
        m_settingInput = false;
    }
    QTextCursor position = m_input->textCursor();
    // characterCount() includes the final paragraph mark, so the last valid position is one less.
    // For "hello" it is 6, and a cursor of 99 ends up at 5, a negative one at 0.
    position.setPosition(qBound(0, cursor, int(m_input->document()->characterCount()) - 1));
    // textCursor() returned a copy; without this call the visible cursor would not move.
    m_input->setTextCursor(position);
}

// Serves the button and the send key. The key works even while the button is disabled, hence the
// test for empty text here.
void Composer::sendCurrentText()
{
    const QString text = m_input->toPlainText().trimmed();
    if (text.isEmpty())
        return;
    emit sendText(text);
    // Clearing is an ordinary edit to onInputChanged, so typingChanged with an empty text follows
    // sendText.
    m_input->clear();
}

// Saves a picture from the clipboard as a new file and hands on its path. False means that no
// picture was handed on, and eventFilter then lets the key go through as a normal paste.
bool Composer::pasteClipboardImage()
{
    const QClipboard *clipboard = QGuiApplication::clipboard();
    const QImage image = clipboard ? clipboard->image() : QImage();
    if (image.isNull())
        return false;
    // The time in milliseconds tells one paste from the next, and the name has the form that
    // isPastedClipPath recognises.
    const QString path = clipImagePath(QDir::tempPath(), m_desktop->now().toMSecsSinceEpoch());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // Encoded in memory first, so that a failed encoding leaves no file behind.
    if (!image.save(&buffer, "PNG"))
        return false;
    if (!writeNewPrivateFile(path, png))
        return false;
    emit pasteImageRequested(path);
    return true;
}

// Returning true keeps the key from the input box. Ctrl+V is swallowed only when a picture was
// really handed on; with text on the clipboard the box does its own paste.
bool Composer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_input && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->modifiers() & Qt::ControlModifier) && key->key() == Qt::Key_V && pasteClipboardImage())
            return true;
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Both outcomes are carried out here and the key is swallowed either way; passed on, a
            // plain Return would add a line break of the box's own.
            if (returnKeyAction(m_sendMode, key->modifiers()) == ReturnKey::Send)
                sendCurrentText();
            else
                m_input->insertPlainText(QStringLiteral("\n"));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
