#pragma once

#include "chat/agentprofile.h"

#include <QPointer>
#include <QWidget>

class CannedPopup;
class CannedReplyLibrary;
class Desktop;
class QFrame;
class QLabel;
class QPushButton;
class QTextEdit;

// The input box under the conversation with its tools: emoji, picture, file and canned replies,
// the send button and the send key, and a picture pasted from the clipboard. A pure view: it
// turns the agent's keys and clicks into signals.
class Composer : public QWidget
{
    Q_OBJECT

public:
    // The canned-reply list is drawn inside `popupHost` so that it may cover more than the input
    // box; the composer itself when none is given. The clock and the canned list's desktop are
    // `desktop`'s (not owned), the system's when none is given.
    explicit Composer(Desktop *desktop = nullptr, QWidget *popupHost = nullptr, QWidget *parent = nullptr);
    ~Composer() override;

    // "enter": Return sends and Ctrl+Return breaks the line; "ctrl": the other way round.
    void setSendMode(const QString &mode);
    // The canned replies the input box offers (not owned; none: no list).
    void setCannedReplies(const CannedReplyLibrary *library);
    // Who the agent is, for {客服} in a canned reply put in.
    void setAgentProfile(AgentProfileSource profile);
    // Another conversation: the canned list closes, and {访客} becomes this name.
    void setVisitorName(const QString &name);

    // The input box: its text and the cursor's position in it. Setting them is no typing, so it
    // sends no typing notice.
    QString inputText() const;
    int inputCursor() const;
    void setInput(const QString &text, int cursor);
    // The keyboard to the input box, the caret where it was.
    void focusInput();
    // A word about what was just refused, beside the send button until the agent types, sends
    // or changes the conversation; empty: none.
    void showNotice(const QString &text);
    // The input box, the send button and the tools, in the order Tab goes through them.
    QList<QWidget *> keyboardChain() const;

signals:
    // The trimmed text, never empty; the input box is cleared once the signal returns.
    void sendText(const QString &text);
    void typingChanged(const QString &text);
    void sendImageRequested();
    void sendFileRequested();
    // The clipboard's picture, written to a new private file at `filePath`.
    void pasteImageRequested(const QString &filePath);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateSendButton();
    void onInputChanged();
    void sendCurrentText();
    bool pasteClipboardImage();

    // --- emoji popup (composeremoji.cpp) ---
    void toggleEmojiPanel();
    void insertEmoji(const QString &name);
    void closeEmojiPanel();

    QTextEdit *m_input = nullptr;
    QLabel *m_notice = nullptr;
    QList<QWidget *> m_keyboardChain;
    QPushButton *m_sendButton = nullptr;
    QPushButton *m_emojiButton = nullptr;
    QPointer<QFrame> m_emojiPanel;
    CannedPopup *m_canned = nullptr;
    QString m_sendMode = QStringLiteral("enter");
    bool m_sendEnabled = false;
    bool m_settingInput = false;

    Desktop *m_desktop = nullptr;
};
