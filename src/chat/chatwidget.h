#pragma once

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

    // --- the composer ---
    // "enter": Return sends and Ctrl+Return breaks the line; "ctrl": the other way round.
    void setSendMode(const QString &mode);
    // The canned replies the input box offers (not owned; none: no list).
    void setCannedReplies(const CannedReplyLibrary *library);

    // --- the message column ---
    // Opening a session: the whole conversation, oldest first, each message on the side its
    // fromAgent says; the newest messages are shown at the bottom.
    void showMessages(const QList<ChatMessage> &messages);
    void clearMessages();
    // One more message at the end. At the bottom the view follows it; scrolled up, the view
    // stays and the new-messages button counts it.
    void addMessage(const ChatMessage &message, bool mine);
    // Messages put in before the message at `position` (0: before the oldest, messageCount():
    // at the end), each on the side its fromAgent says.
    void insertMessages(int position, const QList<ChatMessage> &messages);
    // The message with this id (a site id or a temporary one) becomes `message`, its id
    // included; its row alone is made again. False when no message has the id.
    bool updateMessage(qint64 id, const ChatMessage &message);
    bool removeMessage(qint64 id);
    // Shows the part of the conversation around the message, scrolls it into the middle and
    // highlights it for a moment. False when no message has the id.
    bool jumpToMessage(qint64 id);
    // Brings the newest messages back and scrolls down to them, as the new-messages button does.
    void scrollToNewest();
    int messageCount() const;

    // --- pictures and files on their way ---
    // The message's file is being sent or fetched: a bar under its bubble, `percent` 0 to 100, or
    // -1 while the size is not known. A cancellable one has "取消", which asks
    // cancelTransferRequested. Kept for the message while its row comes and goes.
    void setTransferProgress(qint64 id, int percent, bool cancellable);
    // The bar goes away.
    void endTransfer(qint64 id);
    // Every bar goes: the transfers belong to a binding that is gone.
    void clearTransfers();

    // The input box: its text and the cursor's position in it. Setting them is no typing, so it
    // sends no typing notice.
    QString inputText() const;
    int inputCursor() const;
    void setInput(const QString &text, int cursor);

signals:
    void sendText(const QString &text);
    void typingChanged(const QString &text);
    void sendImageRequested();
    void sendFileRequested();
    void pasteImageRequested(const QString &filePath);
    // A confirmed message is deleted at the site too; a failed copy only here.
    void deleteMessageRequested(qlonglong msgId);
    void resendMessageRequested(qlonglong msgId);
    // "取消" under a picture or file being sent.
    void cancelTransferRequested(qlonglong msgId);
    void inviteRequested();
    // "存为快捷回复" on one of the agent's own texts.
    void saveAsCannedReplyRequested(const QString &text);

private:
    void buildHeader(QVBoxLayout *rootLayout);
    // What the agent sends shows at the bottom, so the view goes there even from far up.
    void onComposerSend(const QString &text);
    void onComposerPaste(const QString &filePath);

    ElidedLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QPushButton *m_inviteButton = nullptr;
    MessageColumn *m_column = nullptr;
    Composer *m_composer = nullptr;
    bool m_readOnly = false;
};
