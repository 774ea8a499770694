#pragma once

#include "chat/agentprofile.h"
#include "store/chatmessage.h"
#include "store/sessionentry.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QVector>
#include <QWidget>

class Desktop;
class QDialog;
class QLabel;
class QNetworkAccessManager;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

// The conversation's column of bubbles, scrolled: day separators, pictures and files, the
// bubble's menu, the bars of transfers and the new-messages button.
//
// It holds the whole conversation but makes bubbles only for a window of it: the newest
// messages when it opens, more pages as the agent scrolls towards either end, and pages far out
// of view are dropped again. A change to one message touches one row.
class MessageColumn : public QWidget
{
    Q_OBJECT

public:
    // Menus, the clock, the screen and opening files go to `desktop` (not owned), the system's
    // when none is given.
    explicit MessageColumn(Desktop *desktop = nullptr, QWidget *parent = nullptr);
    ~MessageColumn() override;

    // The visitor whose avatar the bubbles without one of their own show; the view goes to the
    // bottom.
    void setSession(const SessionEntry &session);
    // Messages of an ended conversation offer nothing that would change or send them.
    void setReadOnly(bool readOnly);
    // Who the agent is, asked at each of their bubbles; none: no picture of their own.
    void setAgentProfile(AgentProfileSource profile) { m_agentProfile = std::move(profile); }

    // --- the conversation (messagepages.cpp) ---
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
    int messageCount() const { return m_messages.size(); }

    // --- pictures and files on their way (messagebubbles.cpp) ---
    // The message's file is being sent or fetched: a bar under its bubble with the share of
    // `total` bytes `done` and both sizes (`total` 0 or less while not known). A cancellable one
    // has "取消", which asks cancelTransferRequested. Kept for the message while its row comes and goes.
    void setTransferProgress(qint64 id, qint64 done, qint64 total, bool cancellable);
    // The bar goes away.
    void endTransfer(qint64 id);
    // Every bar goes: the transfers belong to a binding that is gone.
    void clearTransfers();

signals:
    // A confirmed message is deleted at the site too; a failed copy only here.
    void deleteMessageRequested(qlonglong msgId);
    void resendMessageRequested(qlonglong msgId);
    // A queued text goes back into the input instead of to the site.
    void editBackRequested(qlonglong msgId);
    // "取消" under a picture or file on its way.
    void cancelTransferRequested(qlonglong msgId);
    // "存为快捷回复" on one of the agent's own texts.
    void saveAsCannedReplyRequested(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // --- scrolling and showing the column (messagecolumn.cpp) ---
    void scrollToBottom();
    void followBottom();
    void revealColumn();
    QDateTime now() const;

    // --- the shown window, its scroll anchor and the new-messages button (messagepages.cpp) ---
    // The widgets of one shown message: its day separator, if it opens a new day, and its bubble.
    struct ShownRow
    {
        QLabel *separator = nullptr;
        QWidget *bubble = nullptr;
    };
    // A shown bubble and its distance from the top of the view, or the bottom of the view.
    struct Anchor
    {
        QPointer<QWidget> bubble;
        int offset = 0;
        bool bottom = false;
    };
    int indexOfMessage(qint64 id) const;
    int shownEnd() const { return m_firstShown + m_rows.size(); }
    bool isShown(int index) const { return index >= m_firstShown && index < shownEnd(); }
    bool columnLive() const;
    ShownRow makeRow(int index);
    QWidget *makeBubble(int index);
    int layoutIndexOfRow(int row) const;
    void insertShownRow(int row, const ShownRow &widgets);
    void removeShownRows(int row, int count);
    void refreshSeparator(int index);
    void showRange(int first, int last);
    Anchor scrollAnchor(int skipIndex = -1) const;
    void beginRowChange();
    void endRowChange(const Anchor &anchor);
    void layOutColumn();
    void restoreAnchor(const Anchor &anchor);
    void scheduleFill();
    void fillView();
    void trimShown();
    void onScrolled(int value);
    void onScrollRangeChanged();
    void countUnseen(int count);
    void placeNewMessagesButton();
    void centreOn(QWidget *bubble);
    void highlight(QWidget *bubble);

    // --- bubbles, pictures, preview and menu (messagebubbles.cpp) ---
    QLabel *createTimeSeparator(qint64 secs);
    QWidget *createBubble(const ChatMessage &message, bool mine);
    QWidget *createContent(QWidget *row, const ChatMessage &message, bool mine);
    QString sessionDefaultAvatar();
    void loadBubblePicture(QLabel *label, const QString &filePath);
    void loadPendingPicture(QLabel *label);
    void setBubblePicture(QLabel *label, const QPixmap &picture, bool scroll = true);
    void openImagePreview(const QString &path);
    void fitPreview(const QImage &image);
    void openFile(const QString &filePath, const QString &fileName);
    void saveFileAs(const ChatMessage &message);
    void showMessageMenu(const ChatMessage &message, const QString &copyText, const QPoint &globalPos);
    QWidget *createTransferBar(QWidget *row, qint64 id);
    void dropWidget(QWidget *widget);
    // The shown bubble of a message; nullptr when it has no row.
    QWidget *shownBubble(qint64 id) const;

    struct Transfer
    {
        qint64 done = 0;
        qint64 total = 0;
        bool cancellable = false;
    };
    QHash<qint64, Transfer> m_transfers;

    // Dynamic property of a picture bubble whose local file is decoded on its first paint.
    static constexpr const char *kPicturePending = "picturePending";

    SessionEntry m_session;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_column = nullptr;
    QVBoxLayout *m_messageLayout = nullptr;
    QNetworkAccessManager *m_imageLoader = nullptr;
    QTimer *m_scrollTimer = nullptr;
    QDialog *m_previewDialog = nullptr;
    QLabel *m_previewLabel = nullptr;
    QPushButton *m_newMessagesButton = nullptr;

    // The conversation, and for each message whether it is on the agent's side.
    QList<ChatMessage> m_messages;
    QVector<bool> m_mine;
    // Messages [m_firstShown, shownEnd()) have rows, in this order in the column.
    int m_firstShown = 0;
    QVector<ShownRow> m_rows;
    // The view is at the newest message and follows new ones.
    bool m_atBottom = true;
    bool m_readOnly = false;
    // Messages that came while the agent was scrolled up.
    int m_unseen = 0;
    bool m_fillQueued = false;
    // The bubble jumpToMessage found before the column was on screen; scrolled to once it is.
    QPointer<QWidget> m_pendingJump;

    // defaultAvatarKey of the session's visitor name; empty until a bubble needs it.
    QString m_defaultAvatar;
    // Bumped by clearMessages, so a picture that arrives for a removed bubble is dropped.
    quint64 m_generation = 0;
    // The column is hidden while a refill runs and shown once afterwards.
    bool m_revealPending = false;

    Desktop *m_desktop = nullptr;
    AgentProfileSource m_agentProfile;
};
