#pragma once

#include "chat/agentprofile.h"
#include "store/chatmessage.h"
#include "store/sessionentry.h"

#include <QList>
#include <QWidget>

class CannedReplyLibrary;
class Composer;
class Desktop;
class ElidedLabel;
class MessageColumn;
class QLabel;
class QPushButton;
class QVBoxLayout;

// The conversation pane: a header over the message column and the composer, split between them.
// A pure view: the main window fills it, and what the agent does in either part comes out as
// this panel's signals.
class ChatWidget : public QWidget
{
    Q_OBJECT

public:
    // Menus, the clock, the screen and opening files go to `desktop` (not owned), the system's
    // when none is given.
    explicit ChatWidget(Desktop *desktop = nullptr, QWidget *parent = nullptr);
    ~ChatWidget() override;

    void setSession(const SessionEntry &session);
    // A conversation that has ended, shown for reading: no input box, and its messages offer
    // nothing that would change or send them.
    void setReadOnly(bool readOnly);
    // "对方正在输入…" beside the visitor's name.
    void setVisitorTyping(bool typing);

    // --- handed to the composer (composer.h says what each does) ---
    void setSendMode(const QString &mode);
    void setCannedReplies(const CannedReplyLibrary *library);
    // Who the agent is, asked at each of their bubbles and at each canned reply put in. None: no
    // picture of their own and an empty {客服}.
    void setAgentProfile(AgentProfileSource profile);
    QString inputText() const;
    int inputCursor() const;
    void setInput(const QString &text, int cursor);
    void focusInput();
    void showInputNotice(const QString &text);
    // The input box, the send button and the tools, in the order Tab goes through them.
    QList<QWidget *> keyboardChain() const;

    // --- handed to the message column (messagecolumn.h says what each does) ---
    void showMessages(const QList<ChatMessage> &messages);
    void clearMessages();
    void addMessage(const ChatMessage &message, bool mine);
    void insertMessages(int position, const QList<ChatMessage> &messages);
    bool updateMessage(qint64 id, const ChatMessage &message);
    bool removeMessage(qint64 id);
    bool jumpToMessage(qint64 id);
    void scrollToNewest();
    int messageCount() const;
    void setTransferProgress(qint64 id, qint64 done, qint64 total, bool cancellable);
    void endTransfer(qint64 id);
    void clearTransfers();

signals:
    // The composer's, the view having gone to the newest message first.
    void sendText(const QString &text);
    void pasteImageRequested(const QString &filePath);
    // The composer's.
    void typingChanged(const QString &text);
    void sendImageRequested();
    void sendFileRequested();
    // The message column's.
    void deleteMessageRequested(qlonglong msgId);
    void resendMessageRequested(qlonglong msgId);
    void editBackRequested(qlonglong msgId);
    void cancelTransferRequested(qlonglong msgId);
    void saveAsCannedReplyRequested(const QString &text);
    // The "+" in the header.
    void inviteRequested();
    // setSession was called; 0 for none.
    void sessionShown(int sessionId);

private:
    void buildHeader(QVBoxLayout *rootLayout);
    // What the agent sends shows at the bottom, so the view goes there even from far up.
    void onComposerSend(const QString &text);
    void onComposerPaste(const QString &filePath);

    ElidedLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QLabel *m_visitorTyping = nullptr;
    QPushButton *m_inviteButton = nullptr;
    MessageColumn *m_column = nullptr;
    Composer *m_composer = nullptr;
    bool m_readOnly = false;
};
