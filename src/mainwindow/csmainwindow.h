#pragma once

#include "client/siteapi.h"
#include "mainwindow/statusline.h"
#include "store/chatmessage.h"
#include "store/sessionentry.h"
#include "workspace/sessiondrafts.h"

#include <QDateTime>
#include <QHash>
#include <QIcon>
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
struct SiteTag;
struct AlertSettings;

struct RestoredHistory;

struct AgentProfile;

class AlertCenter;
class Presence;
class SiteWorkspaces;
class SitesPage;
struct BoundSite;
class CannedReplyLibrary;
class ChatWidget;
class CsClient;
class CsStore;
class Desktop;
class SearchPane;
class VisitorPanel;
class QSplitter;
class Workspace;
class WorkPage;
class QLabel;
class QModelIndex;
class SessionListModel;
class SessionListView;
class QMenu;
class QPushButton;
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
    // The visitor's column beside the conversation, which joins it in the splitter, and what it hears
    // from the window (visitorwiring.cpp).
    void buildVisitorPanel(QSplitter *splitter);
    void showBalloon(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon, int ms);
    QAction *runMenu(QMenu *menu, const QPoint &globalPos);
    QString askOpenFile(const QString &caption, const QString &filter);
    void onQuitClicked();

    SessionListView *m_sessionList = nullptr;
    // The rows of the list, laid out anew from the workspace's conversations.
    SessionListModel *m_sessionModel = nullptr;
    QLabel *m_statusLabel = nullptr;
    QPushButton *m_avatarButton = nullptr;
    QPushButton *m_sessionsButton = nullptr;
    QPushButton *m_settingsButton = nullptr;
    QPushButton *m_workButton = nullptr;
    QLabel *m_navBadge = nullptr;
    QPushButton *m_statusDot = nullptr;
    QPushButton *m_quitButton = nullptr;
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_trayMenu = nullptr;
    QIcon m_appIcon;
    QIcon m_alertIcon;
    ChatWidget *m_chat = nullptr;
    Desktop *m_desktop = nullptr;
    // The workspace whose sessions the chat panel shows: the first site's, or another site's once
    // the agent opens one of its rows. Never null.
    Workspace *m_ws = nullptr;
    // The first site's client, store and conversations; never null, replaced by every binding.
    Workspace *m_first = nullptr;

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
    void onPolled(const PollReply &reply);
    void onPollFailed(const QString &err, int failures);
    void onSelectSession(const QModelIndex &index);

private:
    void startPolling();
    void onPollSlow();
    // The rows, the waiting count and the selection as the conversations stand; schedules the
    // next refresh while anyone waits.
    void renderSessionList();
    void selectSessionRow(int sessionId);
    // The list from sessions.json at once; the histories behind it on threads of their own, or
    // before this returns when `historiesBehind` is false.
    void loadLocalSessions(bool historiesBehind = true);
    void onHistoriesRestored();

    QLabel *m_waitingLabel = nullptr;
    // How many replies wait for the site; beside the status line, which the polls keep rewriting.
    QLabel *m_queuedLabel = nullptr;
    int m_waitingRefreshId = 0;

    void markSessionUnread(int sid);

    // --- the conversation on screen and its draft (drafts.cpp) ---
private slots:
    void onDraftEdited(const QString &text);

private:
    // Puts a session into the chat panel, the draft of the one it replaces kept first.
    void showSession(int sessionId);
    void keepShownDraft();
    void scheduleDraftSave();
    void saveDrafts();

    QTimer *m_draftSaveTimer = nullptr;

    // --- incoming messages and history (messages.cpp) ---
private:
    void onHistoryLoaded(Workspace *ws, int sid, const SiteMerge &merge, bool changed);
    void startDownloadsAndAlerts(Workspace *ws, const SiteMerge &merge);
    void onMessagesAdded(int sid, const QList<ChatMessage> &added);
    void onMessageConfirmed(int sid, qint64 localId, const ChatMessage &message);
    void showSessionMessages(int sessionId);

    // --- sending and deleting (sending.cpp) ---
private slots:
    void onSendText(const QString &text);
    void onPickImage();
    void onPasteImage(const QString &path);
    void onPickFile();
    void onResendMessage(qlonglong msgId);
    void onEditBackMessage(qlonglong msgId);
    void onCancelTransfer(qlonglong msgId);
    void onDeleteMessage(qlonglong msgId);
    void onSessionContextMenu(const QPoint &pos);

private:
    // A workspace's outbox, told the upload limit, wired to the chat panel (while its site is in
    // front) and the status line.
    void connectOutbox(Workspace *ws);
    void showQueuedCount(int count);
    // Refused over the site's limit: said beside the input too.
    void sendPickedFile(int sid, const QString &type, const QString &path);

    // --- work status and agent avatar (workstatus.cpp) ---
private slots:
    void onStatusDotClicked();
    void setWorkStatus(int status);
    void applyWorkStatusUi(int status);
    void onMyAvatarClicked();
    void onAvatarPicked(const QString &key);

private:
    void setAvatarButtonIcon(const QString &key);
    // The status went to "离开" by itself, or came back: the avatar dims, the tool tips say so.
    void showAutoAway(bool away);

    bool m_autoAway = false;

    // The work status report, the polled profile and auto-away.
    Presence *m_presence = nullptr;

    // --- new-message alerts: the tray and the badge as they show them (alerts.cpp) ---
    // A click on a notification or balloon: the window in front with that conversation of that
    // site open, whatever the list's filter.
    void openSessionFromNotification(int sid, int site = 0);
    // `siteName` names the site that alerts, with two or more sites.
    void showTrayAlert(bool alerting, const QString &siteName = QString());
    void showAlertBadge(bool shown);
    // The session of `ws` the agent has in front of them; 0 while the window is not, or shows
    // another site's.
    int sessionInFront(const Workspace *ws) const;
    // Every site's alerts end: the agent came to the window.
    void stopAlerts();
    // What the settings say about alerts now, for every site's alert center to ask.
    static AlertSettings configuredAlerts();

    AlertCenter *m_alerts = nullptr;

    // --- local search (search.cpp) ---
    // A session the list shows, opened from the search results, at the hit when there is one.
    void onSearchChosen(int sessionId, qint64 messageId, int site);

    SearchPane *m_searchPane = nullptr;
    VisitorPanel *m_visitorPanel = nullptr;
    // --- keys: sessions, search, send mode, the show/hide shortcut (shortcuts.cpp) ---
private slots:
    void selectPreviousSession();
    void selectNextSession();
    void selectNextUnreadSession();
    void focusSearchField();
    void focusMessageInput();
    void selectLongestWaitingSession();
    void resendLastFailedCopy();

private:
    void buildShortcuts();
    QList<int> sessionRowIds() const;
    void openSessionRow(int sessionId);
    // The send mode and the show/hide shortcut as CsConfig has them, and the tool tip listing the keys.
    void applyKeyboardSettings();
    void onGlobalShortcut();

    // Why the show/hide shortcut could not be had; empty while it is held.
    QString m_hotkeyProblem;

    // --- exports and the agent's own figures (records.cpp) ---
    // sessionId 0 offers only a period.
    void exportConversations(int sessionId, const QString &visitorName);
    void openWorkPage();
    QPointer<WorkPage> m_workPage;

    // --- canned replies (canned.cpp) ---
private slots:
    void onSaveAsCannedReply(const QString &text);

private:
    // --- settings entry, the start while the key is read, unbound start (settings.cpp) ---
private slots:
    void openSettings();

private:
    void showUnbound();
    void showReadingKey();
    void onKeyRead();
    // A new workspace for the configured binding in place of the old one, which writes what it
    // has in hand first, and what its folder holds on screen (histories as loadLocalSessions
    // reads them).
    void bindStore(bool historiesBehind = true);
    // A workspace of the configured binding, or of none while not bound.
    void openWorkspace(bool bound);
    // The first round of a binding: the work status report, then the poll loop.
    void startRound();
    // The agent as the settings hold them now, for the chat panels to ask.
    static AgentProfile configuredAgent();

    bool m_waitingForKey = false;

    // --- several sites in one list (sites.cpp) ---
    // The chips over the list: "全部" and one per site, shown with two or more sites.
    QWidget *buildSiteChips(QWidget *parent);
    void updateSiteChips();
    // The search over every site's folder, or the one the chips chose.
    void updateSearchSites();
    // The sites after the first, each opened once its key is read; the ones open before go.
    void openMoreSites();
    void openSite(const BoundSite &site, int position, const QString &key);
    void closeMoreSites();
    // The sites as the settings dialog left them, their new keys on the way to the store.
    void applySiteEdits(const SitesPage &page);
    // What the window hears from a workspace, for the chat panel only while its site is in front.
    void wireWorkspace(Workspace *ws);
    QList<Workspace *> allWorkspaces() const;
    int siteCount() const { return int(allWorkspaces().size()); }
    // 0 for the first site, then the place in the configured list.
    int siteOf(const Workspace *ws) const;
    Workspace *workspaceOfSite(int site) const;
    SiteTag siteTagOf(const Workspace *ws) const;
    QString siteNameOf(const Workspace *ws) const;
    bool siteFailing(const Workspace *ws) const;
    AlertCenter *alertsOf(const Workspace *ws) const;
    // The chat panel goes over to `ws`'s sessions; the site it leaves keeps its draft and has no
    // session chosen.
    void bringToFront(Workspace *ws);
    void onSitePolled(Workspace *ws, const PollReply &reply, const SiteMerge &merge);

    SiteWorkspaces *m_sites = nullptr;
    // Keys typed in the settings, by store entry, until their sites are opened.
    QHash<QString, QString> m_freshSiteKeys;
    QHash<const Workspace *, AlertCenter *> m_siteAlerts;
    QWidget *m_siteChips = nullptr;
    // The first site's latest poll failed.
    bool m_firstFailing = false;
    // The site whose rows alone the list shows; -1 for every site.
    int m_siteFilter = -1;
};
