// The chat panel's frame: the header, and the message column over the composer; the rest is
// handed on to one of the two.
#include "chat/chatwidget.h"

#include "chat/bubblewidgets.h"
#include "chat/chatformat.h"
#include "chat/composer.h"
#include "chat/messagecolumn.h"
#include "platform/desktop.h"
#include "theme/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

// Builds the header first and the splitter below it, then connects the two parts. Most of their
// signals are joined directly to this panel's signals of the same meaning; only sending text and
// pasting a picture pass through slots, which move the view first.
ChatWidget::ChatWidget(Desktop *desktop, QWidget *parent)
    : QWidget(parent)
{
    // Settled here, so that the column and the composer work with the same desktop and neither is
    // given null.
    if (!desktop)
        desktop = &Desktop::system();
    setStyleSheet(QStringLiteral("background:#ffffff;"));
    auto *rootLayout = new QVBoxLayout(this);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    rootLayout->setSpacing(0);
    buildHeader(rootLayout);

    auto *splitter = new QSplitter(Qt::Vertical, this);
    splitter->setHandleWidth(6);
    splitter->setStyleSheet(QStringLiteral("QSplitter::handle{background:transparent;}"));
    m_column = new MessageColumn(desktop, splitter);
    // The canned list is drawn over the panel, so that it may rise above the input box.
    m_composer = new Composer(desktop, this, splitter);
    // The order sets the indexes that the stretch factors and sizes below refer to: 0 is the
    // message column, 1 the composer.
    splitter->addWidget(m_column);
    splitter->addWidget(m_composer);
    // When the window grows, the extra height goes to the messages and the composer keeps the
    // height the agent gave it.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    // Starting proportions rather than fixed heights: the splitter spreads the space it really has
    // according to them.
    splitter->setSizes({420, 200});
    rootLayout->addWidget(splitter, 1);

    connect(m_column, &MessageColumn::deleteMessageRequested, this, &ChatWidget::deleteMessageRequested);
    connect(m_column, &MessageColumn::resendMessageRequested, this, &ChatWidget::resendMessageRequested);
    connect(m_column, &MessageColumn::editBackRequested, this, &ChatWidget::editBackRequested);
    connect(m_column, &MessageColumn::cancelTransferRequested, this, &ChatWidget::cancelTransferRequested);
    connect(m_column, &MessageColumn::saveAsCannedReplyRequested, this, &ChatWidget::saveAsCannedReplyRequested);
    connect(m_composer, &Composer::sendText, this, &ChatWidget::onComposerSend);
    connect(m_composer, &Composer::pasteImageRequested, this, &ChatWidget::onComposerPaste);
    connect(m_composer, &Composer::typingChanged, this, &ChatWidget::typingChanged);
    connect(m_composer, &Composer::sendImageRequested, this, &ChatWidget::sendImageRequested);
    connect(m_composer, &Composer::sendFileRequested, this, &ChatWidget::sendFileRequested);
}

ChatWidget::~ChatWidget() = default;

// Fills the row from left to right. The title alone has a stretch factor, so it takes the spare
// width and keeps the typing hint, the subtitle and the button at the right edge.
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

    m_visitorTyping = new QLabel(QStringLiteral("对方正在输入…"), header);
    m_visitorTyping->setObjectName(QStringLiteral("visitorTyping"));
    m_visitorTyping->setTextFormat(Qt::PlainText);
    m_visitorTyping->setStyleSheet(QStringLiteral("color:" CS_ACCENT_GREEN ";font-size:12px;background:transparent;"));
    // Stays hidden until setVisitorTyping shows it.
    m_visitorTyping->hide();
    layout->addWidget(m_visitorTyping);
    layout->addSpacing(10);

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

// Scrolls before emitting: a directly connected slot may add the sent message at once, and the
// view is then already at the bottom. onComposerPaste keeps the same order.
void ChatWidget::onComposerSend(const QString &text)
{
    m_column->scrollToNewest();
    emit sendText(text);
}

void ChatWidget::onComposerPaste(const QString &filePath)
{
    m_column->scrollToNewest();
    emit pasteImageRequested(filePath);
}

// Switches the header and both parts to another conversation. It leaves the read-only state alone,
// so that has to be set through setReadOnly. The messages are not passed here either; they come
// through showMessages and its relatives.
void ChatWidget::setSession(const SessionEntry &session)
{
    // Also clears the composer's notice and closes its canned list, which belonged to the
    // conversation shown before.
    m_composer->setVisitorName(session.visitorName);
    m_column->setSession(session);
    // An empty name gets a general title. Characters that reorder text are taken out, so that a
    // visitor's name reads in the header in the order it was written.
    m_title->setFullText(session.visitorName.isEmpty() ? QStringLiteral("在线客服")
                                                       : withoutBidiControls(session.visitorName));
    // Follows what setReadOnly stored last; the text of the label was set there too.
    m_subtitle->setVisible(m_readOnly);
    m_inviteButton->hide();
    // Emitted last, so that a slot finds the panel already showing the new conversation.
    emit sessionShown(session.id);
}

void ChatWidget::setVisitorTyping(bool typing)
{
    // While the panel is read-only a typing report is dropped, not remembered: it does not appear
    // by itself when the panel becomes writable again.
    m_visitorTyping->setVisible(typing && !m_readOnly);
}

// The column gets a copy and the composer the moved original. The order matters: moving first
// would hand the column an emptied source.
void ChatWidget::setAgentProfile(AgentProfileSource profile)
{
    m_column->setAgentProfile(profile);
    m_composer->setAgentProfile(std::move(profile));
}

void ChatWidget::setReadOnly(bool readOnly)
{
    // Stored because setSession and setVisitorTyping consult it later.
    m_readOnly = readOnly;
    m_column->setReadOnly(readOnly);
    // Hides the whole composer instead of disabling it. Text in the input box is not cleared and
    // is there again when the composer returns.
    m_composer->setVisible(!readOnly);
    m_subtitle->setText(readOnly ? QStringLiteral("会话已结束，仅供查看") : QString());
    m_subtitle->setVisible(readOnly);
}

void ChatWidget::setSendMode(const QString &mode)
{
    m_composer->setSendMode(mode);
}

void ChatWidget::setCannedReplies(const CannedReplyLibrary *library)
{
    m_composer->setCannedReplies(library);
}

// The text as it stands in the box, with leading and trailing spaces, unlike the trimmed text that
// sendText carries. Together with inputCursor it can be handed back to setInput to restore a
// draft.
QString ChatWidget::inputText() const
{
    return m_composer->inputText();
}

int ChatWidget::inputCursor() const
{
    return m_composer->inputCursor();
}

QList<QWidget *> ChatWidget::keyboardChain() const
{
    return m_composer->keyboardChain();
}

// The notice lasts until the agent edits the text or setSession is called; an empty text hides it
// at once.
void ChatWidget::showInputNotice(const QString &text)
{
    m_composer->showNotice(text);
}

void ChatWidget::focusInput()
{
    m_composer->focusInput();
}

// Does not come back as typingChanged: the composer mutes that signal while it sets the text
// itself.
void ChatWidget::setInput(const QString &text, int cursor)
{
    m_composer->setInput(text, cursor);
}

// From here on the calls go straight to the column. The panel keeps no copy of the messages or
// transfers, so ids, positions and return values are the column's own.
void ChatWidget::showMessages(const QList<ChatMessage> &messages)
{
    m_column->showMessages(messages);
}

void ChatWidget::clearMessages()
{
    m_column->clearMessages();
}

void ChatWidget::addMessage(const ChatMessage &message, bool mine)
{
    m_column->addMessage(message, mine);
}

void ChatWidget::insertMessages(int position, const QList<ChatMessage> &messages)
{
    m_column->insertMessages(position, messages);
}

bool ChatWidget::updateMessage(qint64 id, const ChatMessage &message)
{
    return m_column->updateMessage(id, message);
}

bool ChatWidget::removeMessage(qint64 id)
{
    return m_column->removeMessage(id);
}

bool ChatWidget::jumpToMessage(qint64 id)
{
    return m_column->jumpToMessage(id);
}

void ChatWidget::scrollToNewest()
{
    m_column->scrollToNewest();
}

int ChatWidget::messageCount() const
{
    return m_column->messageCount();
}

void ChatWidget::setTransferProgress(qint64 id, qint64 done, qint64 total, bool cancellable)
{
    m_column->setTransferProgress(id, done, total, cancellable);
}

void ChatWidget::endTransfer(qint64 id)
{
    m_column->endTransfer(id);
}

void ChatWidget::clearTransfers()
{
    m_column->clearTransfers();
}
