#pragma once

#include "store/chatmessage.h"
#include "store/sessionentry.h"

#include <QIcon>
#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QMap>
#include <QSet>
#include <QSystemTrayIcon>

#include <functional>

class ChatWidget;
class CSSettingsDialog;
class CsClient;
class CsStore;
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
    explicit CsMainWindow(QWidget *parent = nullptr);
    ~CsMainWindow() override;

    void showAndActivate();
    QString appDisplayName() const;
    void updateWindowTitle();

    // --- seams for tests and the screenshot tools (frame.cpp) ---
    // Every tray balloon passes through here before it is shown.
    using BalloonObserver =
        std::function<void(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon, int ms)>;
    void setBalloonObserver(BalloonObserver observer) { m_balloonObserver = std::move(observer); }
    // Runs a popup menu at a global position and returns the chosen action (QMenu::exec by default).
    using MenuRunner = std::function<QAction *(QMenu *menu, const QPoint &globalPos)>;
    void setMenuRunner(MenuRunner runner) { m_menuRunner = std::move(runner); }
    // Asks for a file to open: (parent, caption, filter) -> path, empty when none was chosen.
    using FileDialog = std::function<QString(QWidget *parent, const QString &caption, const QString &filter)>;
    void setFileDialog(FileDialog dialog) { m_fileDialog = std::move(dialog); }
    // Runs the settings dialog modally and returns its result (QDialog::exec by default).
    using SettingsDialogRunner = std::function<int(CSSettingsDialog &dialog)>;
    void setSettingsDialogRunner(SettingsDialogRunner runner) { m_settingsDialogRunner = std::move(runner); }

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private slots:
    void onPollDone(bool ok, const QJsonObject &root, const QString &err);
    void onSelectSession(QListWidgetItem *item);
    void onSendText(const QString &text);
    void onClientTyping(const QString &text);
    void onPickImage();
    void onPasteImage(const QString &path);
    void onPickFile();
    void onSendFileResult(bool ok, qlonglong msgId, const QString &err, int sid, qlonglong tmpId,
                          const QString &fileUrl);
    void openSettings();
    void onMyAvatarClicked();
    void onAvatarPicked(const QString &key);
    void onStatusDotClicked();
    void setWorkStatus(int status);
    void applyWorkStatusUi(int status);
    void onSessionContextMenu(const QPoint &pos);
    void onDeleteMessage(qlonglong msgId);
    void onHistoryLoaded(bool ok, const QJsonArray &messages, const QString &err, int sid);
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);

private:
    // --- frame, tray and window behaviour (frame.cpp) ---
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
    QTimer *m_trayBlinkTimer = nullptr;
    QTimer *m_badgeBlinkTimer = nullptr;
    QTimer *m_typingIdleTimer = nullptr;
    ChatWidget *m_chat = nullptr;
    BalloonObserver m_balloonObserver;
    MenuRunner m_menuRunner;
    FileDialog m_fileDialog;

    // --- polling and session list (polling.cpp) ---
public:
    // Test seam: when set, it receives each next poll with its delay instead of a timer.
    using PollScheduler = std::function<void(int delayMs, std::function<void()> poll)>;
    void setPollScheduler(PollScheduler scheduler) { m_pollScheduler = std::move(scheduler); }

private:
    void startPolling();
    void scheduleNextPoll(int delayMs);
    void onPollSlow();
    void refreshSessionList(const QJsonArray &sessions);
    void saveSessionIndex();
    void renderSessionList();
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
    PollScheduler m_pollScheduler;

    // --- incoming messages and history (messages.cpp) ---
    void mergePolledMessages(const QJsonArray &messages);
    void dedupeMessages(int sessionId);
    void showSessionMessages(int sessionId);
    void saveSessionHistory(int sessionId);
    void downloadRemoteFile(int sid, qlonglong msgId, const QString &url, const QString &key);

    QSet<QString> m_downloading;

    // --- sending and deleting (sending.cpp) ---
    qlonglong addLocalMessage(int sid, const QString &type, const QString &content, const QString &fileName,
                              const QString &filePath);
    void confirmMessageId(int sid, qlonglong tmpId, qlonglong msgId);
    void removeLocalMessage(int sid, qlonglong id);
    void sendFileMessage(int sid, const QString &type, const QString &path);
    void onTypingIdle();

    qlonglong m_nextTempId = -1;

    // --- work status and agent avatar (workstatus.cpp) ---
    void applyPolledProfile(const QString &agentNickname, const QString &agentAvatar);
    void setAvatarButtonIcon(const QString &key);

    // --- new-message alerts (alerts.cpp) ---
    void alertIfNewer(int sid, qlonglong msgId);
    void alertNewMessage(int sid);
    void startTrayBlink();
    void startBadgeBlink();
    void stopAlerts();
    void flashTaskbarButton(bool on);
    void onTrayBlinkStep();
    void onBadgeBlinkStep();

    int m_trayBlinkTicks = 0;
    int m_badgeBlinkTicks = 0;
    qlonglong m_alertWatermark = 0;
    qlonglong m_lastBalloonMs = 0;

    // --- settings entry and unbound start (settings.cpp) ---
    void showUnbound();

    SettingsDialogRunner m_settingsDialogRunner;
};
