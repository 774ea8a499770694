#pragma once

#include "mainwindow/drafts.h"
#include "mainwindow/statusline.h"
#include "store/chatmessage.h"
#include "store/sessionentry.h"

#include <QDateTime>
#include <QHash>
#include <QIcon>
#include <QJsonArray>
#include <QJsonObject>
#include <QMainWindow>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QSystemTrayIcon>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

enum class MergeMode;
struct SiteMerge;

struct RestoredHistory;

struct AgentProfile;

class CannedReplyLibrary;
class ChatWidget;
class CsClient;
class CsStore;
class Desktop;
class SearchField;
class SearchIndex;
class SearchResultsView;
struct SearchHit;
struct SearchRow;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPushButton;
class QStackedWidget;
class QThread;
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
    // Ends the program as the agent's "退出" does: the drafts are saved, then quitRequested.
    void requestQuit();
    QString appDisplayName() const;
    void updateWindowTitle();

signals:
    // The agent chose "退出", in the tray menu or, without a tray, in the window; what was typed
    // is on disk by then.
    void quitRequested();
    // The history files found at start-up (or at re-binding) are in the model.
    void historiesRestored();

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
    void onQuitClicked();

    QListWidget *m_sessionList = nullptr;
    QLabel *m_statusLabel = nullptr;
    QPushButton *m_avatarButton = nullptr;
    QPushButton *m_sessionsButton = nullptr;
    QPushButton *m_settingsButton = nullptr;
    QLabel *m_navBadge = nullptr;
    QPushButton *m_statusDot = nullptr;
    QPushButton *m_quitButton = nullptr;
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_trayMenu = nullptr;
    QIcon m_appIcon;
    QIcon m_alertIcon;
    ChatWidget *m_chat = nullptr;
    Desktop *m_desktop = nullptr;

    // --- the status line (frame.cpp) ---
    // Shows a report unless an error that must stay holds the line; a poll's own report is kept
    // for when the error gives way.
    void showStatus(StatusKind kind, const QString &text, const QString &toolTip, QLatin1String colour,
                    bool error = false);
    // An error as the client reports it: its first line after `prefix`, the rest in the tool tip.
    void showStatusError(StatusKind kind, const QString &prefix, const QString &err);
    // A success with nothing to say ends an error of its kind: the last poll report returns.
    void endStatusError(StatusKind kind);
    bool statusShowsError() const { return m_statusReport.error; }

    StatusReport m_statusReport;
    QString m_pollText;
    QString m_pollToolTip;

    // --- polling and session list (polling.cpp) ---
private slots:
    void onPollDone(bool ok, const QJsonObject &root, const QString &err);
    void onSelectSession(QListWidgetItem *item);

private:
    void startPolling();
    void scheduleNextPoll(int delayMs);
    void onPollSlow();
    void stopPolling();
    // The network is back or the clock check ran: a poll that waits goes now if it is due.
    void onWake(bool networkBack);
    void fetchQueuedHistories();
    void refreshSessionList(const QJsonArray &sessions);
    void saveSessionIndex();
    void renderSessionList();
    // Waiting times and the order of the rows; schedules the next refresh while anyone waits.
    QList<int> updateWaitingAndOrder();
    void syncSessionRows(const QList<int> &order, const QSet<int> &draftMarks);
    // The list from sessions.json at once; the histories behind it on threads of their own, or
    // before this returns when `historiesBehind` is false.
    void loadLocalSessions(bool historiesBehind = true);
    void restoreHistories(const QList<QPair<int, QString>> &files, bool behind);
    void stopRestoringHistories();
    // A restore on its way is waited for and taken in; a new local copy needs the ids that come back.
    void finishRestoringHistories();
    void applyRestoredHistories();
    void onHistoriesRestored();

    CsClient *m_client = nullptr;
    CsStore *m_store = nullptr;
    QMap<int, QList<ChatMessage>> m_messages;
    QMap<int, SessionEntry> m_sessions;
    qlonglong m_pollCursor = 0;
    // What the rows show now, to tell which of them a change touches.
    QMap<int, SessionEntry> m_listedSessions;
    int m_listedCurrentId = 0;
    QList<int> m_listedOrder;
    QSet<int> m_listedDrafts;
    bool m_sessionIndexSaved = false;
    bool m_firstPoll = true;
    bool m_pollInFlight = false;
    QTimer *m_pollSlowTimer = nullptr;
    int m_pollTimerId = 0;
    QDateTime m_pollDueAt;
    int m_pollFailures = 0;
    QDateTime m_lastGoodPoll;
    int m_currentSessionId = 0;
    int m_shownSessionId = 0;
    QSet<int> m_historyRequested;
    // Sessions whose history is still to be asked for, in turn; how many requests are out.
    QList<int> m_historyQueue;
    int m_historiesInFlight = 0;
    QLabel *m_waitingLabel = nullptr;
    int m_waitingRefreshId = 0;
    // The history files being read at start-up, and what the reading thread has made of them.
    QSet<int> m_restoringHistories;
    QThread *m_restoreThread = nullptr;
    std::shared_ptr<std::atomic_bool> m_restoreStop;
    std::shared_ptr<QList<RestoredHistory>> m_restoredHistories;
    bool m_pollWhenRestored = false;

    // --- read on this machine (polling.cpp) ---
    // The newest visitor message of the session counts as seen; written at once when it changes.
    void markSessionRead(int sid);
    void markSessionUnread(int sid);
    QMap<int, qint64> m_readMarks;

    // --- the conversation on screen and its draft (drafts.cpp) ---
private slots:
    void onDraftEdited(const QString &text);

private:
    // Puts a session into the chat panel, the draft of the one it replaces kept first.
    void showSession(int sessionId);
    QSet<int> sessionsMarkingDrafts() const;
    void keepShownDraft();
    void loadDrafts();
    void scheduleDraftSave();
    void saveDrafts();

    QMap<int, SessionDraft> m_drafts;
    QTimer *m_draftSaveTimer = nullptr;
    bool m_draftsDirty = false;

    // --- incoming messages and history (messages.cpp) ---
private slots:
    void onHistoryLoaded(bool ok, const QJsonArray &messages, const QString &err, int sid);

private:
    SiteMerge mergeFromSite(const QJsonArray &objects, MergeMode mode, int historySessionId);
    void startDownloadsAndAlerts(const SiteMerge &merge);
    void mergePolledMessages(const QJsonArray &messages);
    void dedupeMessages(int sessionId);
    void showSessionMessages(int sessionId);
    // A changed history is written once, by the handler that changed it, as its last step.
    // Fills in the cache path of each picture or file already downloaded.
    void findCachedFiles(QList<ChatMessage> &messages) const;
    void markHistoryChanged(int sessionId);
    void writeChangedHistories();
    void saveSessionHistory(int sessionId);
    void downloadRemoteFile(int sid, qlonglong msgId, const QString &url, const QString &key);
    void onFileCached(int sid, qlonglong msgId, const QString &path);

    QSet<QString> m_downloading;
    QList<int> m_changedHistories;
    bool m_historyWritePosted = false;

    // --- sending and deleting, the typing notice (sending.cpp) ---
private slots:
    void onSendText(const QString &text);
    void onPickImage();
    void onPasteImage(const QString &path);
    void onPickFile();
    void onSendFileResult(bool ok, qlonglong msgId, const QString &err, int sid, qlonglong tmpId,
                          const QString &fileUrl);
    void onResendMessage(qlonglong msgId);
    void onCancelTransfer(qlonglong msgId);
    void onDeleteMessage(qlonglong msgId);
    void onSessionContextMenu(const QPoint &pos);
    void onClientTyping(const QString &text);

private:
    qlonglong addLocalMessage(int sid, const QString &type, const QString &content, const QString &fileName,
                              const QString &filePath);
    // Hands the local copy to the site; its answer confirms the copy or marks it failed.
    void sendLocalCopy(int sid, qlonglong id);
    void onSendTextResult(bool ok, qlonglong msgId, const QString &err, int sid, qlonglong tmpId);
    void confirmMessageId(int sid, qlonglong tmpId, qlonglong msgId);
    void markSendFailed(int sid, qlonglong id, const QString &err, const QString &prefix);
    void sendFileMessage(int sid, const QString &type, const QString &path);
    int sessionOfMessage(qlonglong msgId) const;
    void onTypingIdle();
    void onUploadProgress(qlonglong id, qint64 sent, qint64 total);
    void onUploaded(qlonglong id);
    // The site told its upload limit: kept with the binding's settings for the next file.
    void keepUploadLimit(qint64 limit);

    qlonglong m_nextTempId = -1;
    // Local copies whose file is on its way, and the client's number for each upload.
    QHash<qlonglong, int> m_uploads;
    // Uploads the agent cancelled: their failure is no error to report.
    QSet<qlonglong> m_cancelledUploads;
    QTimer *m_typingIdleTimer = nullptr;

    // --- work status and agent avatar (workstatus.cpp) ---
private slots:
    void onStatusDotClicked();
    void setWorkStatus(int status);
    void applyWorkStatusUi(int status);
    void onMyAvatarClicked();
    void onAvatarPicked(const QString &key);

private:
    // Reports the work status to the site; `answered` runs once it has answered or failed.
    void reportWorkStatus(int status, bool thenStartPolling);
    void applyPolledProfile(const QString &agentNickname, const QString &agentAvatar,
                            const std::optional<QString> &agentGreeting);
    void setAvatarButtonIcon(const QString &key);

    // Nickname and avatar when the poll in flight was sent (set by startPolling).
    QPair<QString, QString> m_profileAtPoll;

    // --- auto-away (away.cpp) ---
    // Starts or stops watching for the agent's absence as CsConfig has it now.
    void applyAutoAway();
    void scheduleAwayCheck(int delayMs);
    void onAwayCheck();
    void onAgentInput();
    void returnFromAway();
    // The agent chose a status by hand: no automatic return over it.
    void keepChosenStatus();

    QObject *m_inputFilter = nullptr;
    QDateTime m_lastInput;
    QDateTime m_awaySince;
    int m_awayCheckId = 0;
    // The status before the window set "离开" by itself; 0 while it has not.
    int m_statusBeforeAway = 0;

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
    // The repeated alert while visitors wait unanswered in sessions not opened (when chosen).
    void escalateAlert(int sid);
    void scheduleEscalation();
    void onEscalationStep();
    // The session was opened or answered: no more repeats for it.
    void stopEscalating(int sid);

    QSet<int> m_escalating;
    int m_escalationId = 0;

    QTimer *m_trayBlinkTimer = nullptr;
    QTimer *m_badgeBlinkTimer = nullptr;
    int m_trayBlinkTicks = 0;
    int m_badgeBlinkTicks = 0;
    qlonglong m_alertWatermark = 0;
    qlonglong m_lastBalloonMs = 0;

    // --- local search (search.cpp) ---
    void buildSearchIndex();
    // The field and its filters above the session list; the results take the list's place.
    QWidget *buildSearchPane(QWidget *parent, QWidget *sessionList);
    void focusSearch();
    void onSearchEdited(const QString &text);
    void runSearch();
    void onSearchResults(int requestId, const QList<SearchHit> &hits);
    void openSearchRow(const SearchRow &row);
    void showEndedConversation(int sessionId, const QString &name, qint64 messageId);
    void leaveSearch();

    SearchIndex *m_searchIndex = nullptr;
    SearchField *m_searchField = nullptr;
    QWidget *m_searchFilters = nullptr;
    QCheckBox *m_searchThisSession = nullptr;
    QCheckBox *m_searchVisitorOnly = nullptr;
    QComboBox *m_searchPeriod = nullptr;
    QWidget *m_searchDates = nullptr;
    QDateEdit *m_searchFrom = nullptr;
    QDateEdit *m_searchTo = nullptr;
    QStackedWidget *m_sessionPane = nullptr;
    SearchResultsView *m_searchResults = nullptr;
    int m_searchRequest = 0;
    int m_searchSchedule = 0;
    QString m_searchedText;
    // --- keys: sessions, search, send mode, the show/hide shortcut (shortcuts.cpp) ---
private slots:
    void selectPreviousSession();
    void selectNextSession();
    void selectNextUnreadSession();
    void focusSearchField();

private:
    void buildShortcuts();
    QList<int> sessionRowIds() const;
    void openSessionRow(int sessionId);
    // The send mode and the show/hide shortcut as CsConfig has them, and the tool tip listing the keys.
    void applyKeyboardSettings();
    void onGlobalShortcut();

    // Why the show/hide shortcut could not be had; empty while it is held.
    QString m_hotkeyProblem;

    // --- canned replies (canned.cpp) ---
private slots:
    void onSaveAsCannedReply(const QString &text);

private:
    void openCannedLibrary();

    CannedReplyLibrary *m_cannedReplies = nullptr;

    // --- settings entry, the start while the key is read, unbound start (settings.cpp) ---
private slots:
    void openSettings();

private:
    void showUnbound();
    void showReadingKey();
    void onKeyRead();
    // Points the client and the store at the configured binding, with all the state of the one
    // before dropped, and shows what its folder holds (histories as loadLocalSessions reads them).
    void bindStore(bool historiesBehind = true);
    // The first round of a binding: the work status report, then the poll loop.
    void startRound();
    // The agent as the settings hold them now, for the chat panels to ask.
    static AgentProfile configuredAgent();

    bool m_waitingForKey = false;
    // Bumped by every (re-)binding: an answer, a scheduled call or a download of an earlier
    // binding finds another number and does nothing.
    quint64 m_binding = 0;
};
