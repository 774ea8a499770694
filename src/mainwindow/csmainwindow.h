#pragma once

#include "store/chatmessage.h"
#include "store/sessionentry.h"

#include <QIcon>
#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QSystemTrayIcon>

enum class MergeMode;
struct SiteMerge;

class ChatWidget;
class CsClient;
class CsStore;
class Desktop;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPushButton;
class QTimer;

// The agent's workbench: navigation bar, session list, chat panel and tray icon, and the
// features that drive them. One class in several files, one file per feature.
class CsMainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Everything the window asks of the desktop goes to `desktop` (not owned), the system's when
    // none is given.
    explicit CsMainWindow(Desktop *desktop = nullptr, QWidget *parent = nullptr);
    ~CsMainWindow() override;

    void showAndActivate();
    QString appDisplayName() const;
    void updateWindowTitle();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

    // --- frame, tray and window behaviour (frame.cpp) ---
private slots:
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);

private:
    void buildFrame();
    void buildTray();
    void showBalloon(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon, int ms);
    QAction *runMenu(QMenu *menu, const QPoint &globalPos);
    QString askOpenFile(const QString &caption, const QString &filter);

    QListWidget *m_sessionList = nullptr;
    QLabel *m_statusLabel = nullptr;
    QPushButton *m_avatarButton = nullptr;
    QPushButton *m_sessionsButton = nullptr;
    QPushButton *m_settingsButton = nullptr;
    QLabel *m_navBadge = nullptr;
    QPushButton *m_statusDot = nullptr;
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_trayMenu = nullptr;
    QIcon m_appIcon;
    QIcon m_alertIcon;
    ChatWidget *m_chat = nullptr;
    Desktop *m_desktop = nullptr;

    // --- polling and session list (polling.cpp) ---
private slots:
    void onPollDone(bool ok, const QJsonObject &root, const QString &err);
    void onSelectSession(QListWidgetItem *item);

private:
    void startPolling();
    void scheduleNextPoll(int delayMs);
    void onPollSlow();
    void refreshSessionList(const QJsonArray &sessions);
    void saveSessionIndex();
    void renderSessionList();
    // Waiting times and the order of the rows; schedules the next refresh while anyone waits.
    QList<int> updateWaitingAndOrder();
    void loadLocalSessions();

    CsClient *m_client = nullptr;
    CsStore *m_store = nullptr;
    QMap<int, QList<ChatMessage>> m_messages;
    QMap<int, SessionEntry> m_sessions;
    qlonglong m_pollCursor = 0;
    QString m_listSignature;
    bool m_firstPoll = true;
    bool m_pollInFlight = false;
    QTimer *m_pollSlowTimer = nullptr;
    int m_currentSessionId = 0;
    int m_shownSessionId = 0;
    QSet<int> m_historyRequested;
    QLabel *m_waitingLabel = nullptr;
    int m_waitingRefreshId = 0;

    // --- incoming messages and history (messages.cpp) ---
private slots:
    void onHistoryLoaded(bool ok, const QJsonArray &messages, const QString &err, int sid);

private:
    SiteMerge mergeFromSite(const QJsonArray &objects, MergeMode mode, int historySessionId);
    void startDownloadsAndAlerts(const SiteMerge &merge);
    void mergePolledMessages(const QJsonArray &messages);
    void dedupeMessages(int sessionId);
    void showSessionMessages(int sessionId);
    void saveSessionHistory(int sessionId);
    void downloadRemoteFile(int sid, qlonglong msgId, const QString &url, const QString &key);
    void onFileCached(int sid, qlonglong msgId, const QString &path);

    QSet<QString> m_downloading;

    // --- sending and deleting, the typing notice (sending.cpp) ---
private slots:
    void onSendText(const QString &text);
    void onPickImage();
    void onPasteImage(const QString &path);
    void onPickFile();
    void onSendFileResult(bool ok, qlonglong msgId, const QString &err, int sid, qlonglong tmpId,
                          const QString &fileUrl);
    void onDeleteMessage(qlonglong msgId);
    void onSessionContextMenu(const QPoint &pos);
    void onClientTyping(const QString &text);

private:
    qlonglong addLocalMessage(int sid, const QString &type, const QString &content, const QString &fileName,
                              const QString &filePath);
    void confirmMessageId(int sid, qlonglong tmpId, qlonglong msgId);
    void removeLocalMessage(int sid, qlonglong id);
    void sendFileMessage(int sid, const QString &type, const QString &path);
    void onTypingIdle();

    qlonglong m_nextTempId = -1;
    QTimer *m_typingIdleTimer = nullptr;

    // --- work status and agent avatar (workstatus.cpp) ---
private slots:
    void onStatusDotClicked();
    void setWorkStatus(int status);
    void applyWorkStatusUi(int status);
    void onMyAvatarClicked();
    void onAvatarPicked(const QString &key);

private:
    void applyPolledProfile(const QString &agentNickname, const QString &agentAvatar);
    void setAvatarButtonIcon(const QString &key);

    // Nickname and avatar when the poll in flight was sent (set by startPolling).
    QPair<QString, QString> m_profileAtPoll;

    // --- new-message alerts (alerts.cpp) ---
    void alertIfNewer(int sid, qlonglong msgId);
    void alertNewMessage(int sid, qlonglong msgId);
    // A click on a notification or balloon: the window in front with that conversation open.
    void openSessionFromNotification(int sid);
    void startTrayBlink();
    void startBadgeBlink();
    void stopAlerts();
    void flashTaskbarButton(bool on);
    void onTrayBlinkStep();
    void onBadgeBlinkStep();

    QTimer *m_trayBlinkTimer = nullptr;
    QTimer *m_badgeBlinkTimer = nullptr;
    int m_trayBlinkTicks = 0;
    int m_badgeBlinkTicks = 0;
    qlonglong m_alertWatermark = 0;
    qlonglong m_lastBalloonMs = 0;

    // --- settings entry, the start while the key is read, unbound start (settings.cpp) ---
private slots:
    void openSettings();

private:
    void showUnbound();
    void showReadingKey();
    void onKeyRead();

    bool m_waitingForKey = false;
};
