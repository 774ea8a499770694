#pragma once

#include "store/chatmessage.h"
#include "store/sessionentry.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>

class Desktop;
class QDialog;
class QFrame;
class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QTimer;
class QVBoxLayout;

// The conversation pane: header, the column of bubbles, and the input box with its tools. A pure
// view: it turns the agent's keys and clicks into signals, and the main window fills it.
class ChatWidget : public QWidget
{
    Q_OBJECT

public:
    // Menus, the clock, the screen and opening files go to `desktop` (not owned), the system's
    // when none is given.
    explicit ChatWidget(Desktop *desktop = nullptr, QWidget *parent = nullptr);
    ~ChatWidget() override;

    void setSession(const SessionEntry &session);
    void clearMessages();
    void addMessage(const ChatMessage &message, bool mine);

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
    void inviteRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // --- frame, input box and scrolling (chatwidget.cpp) ---
    void buildHeader(QVBoxLayout *rootLayout);
    QWidget *buildBottomArea(QWidget *parent);
    void updateSendButton();
    void onInputChanged();
    void sendCurrentText();
    bool pasteClipboardImage();
    void scrollToBottom();
    void revealColumn();
    QDateTime now() const;

    // --- emoji popup (chatemoji.cpp) ---
    void toggleEmojiPanel();
    void insertEmoji(const QString &name);
    void closeEmojiPanel();

    // --- bubbles, pictures, preview and menu (chatbubbles.cpp) ---
    void addTimeSeparator(qint64 secs);
    void appendRow(QWidget *row);
    QWidget *createBubble(const ChatMessage &message, bool mine);
    QWidget *createContent(QWidget *row, const ChatMessage &message, bool mine);
    QString sessionDefaultAvatar();
    void loadBubblePicture(QLabel *label, const QString &filePath);
    void loadPendingPicture(QLabel *label);
    void setBubblePicture(QLabel *label, const QPixmap &picture, bool scroll = true);
    void openImagePreview(const QString &path);
    void fitPreview(const QImage &image);
    void openFile(const QString &filePath);
    void showMessageMenu(const ChatMessage &message, const QString &copyText, const QPoint &globalPos);

    // Dynamic property of a picture bubble whose local file is decoded on its first paint.
    static constexpr const char *kPicturePending = "picturePending";

    SessionEntry m_session;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QPushButton *m_inviteButton = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_column = nullptr;
    QVBoxLayout *m_messageLayout = nullptr;
    QTextEdit *m_input = nullptr;
    QPushButton *m_sendButton = nullptr;
    QPointer<QFrame> m_emojiPanel;
    QNetworkAccessManager *m_imageLoader = nullptr;
    QTimer *m_scrollTimer = nullptr;
    QDialog *m_previewDialog = nullptr;
    QLabel *m_previewLabel = nullptr;
    qint64 m_lastTimeShown = 0;
    // The local day of m_lastTimeShown, as seconds [start, end).
    qint64 m_shownDayStart = 0;
    qint64 m_shownDayEnd = 0;

    QPushButton *m_emojiButton = nullptr;
    // defaultAvatarKey of the session's visitor name; empty until a bubble needs it.
    QString m_defaultAvatar;
    bool m_sendEnabled = false;
    bool m_settingInput = false;
    // Bumped by clearMessages, so a picture that arrives for a removed bubble is dropped.
    quint64 m_generation = 0;
    // The column is hidden while a refill runs and shown once afterwards.
    bool m_revealPending = false;

    Desktop *m_desktop = nullptr;
};
