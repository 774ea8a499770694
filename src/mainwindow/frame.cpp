// The window's frame: navigation bar, session-list pane, tray icon, timers, and the window and
// tray behaviour. The features start at the end of the constructor.
#include "mainwindow/csmainwindow.h"

#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "client/networkerror.h"
#include "config/csconfig.h"
#include "mainwindow/frameicons.h"
#include "mainwindow/keynotice.h"
#include "mainwindow/navbar.h"
#include "mainwindow/searchpane.h"
#include "mainwindow/sessionlist.h"
#include "mainwindow/workstatusui.h"
#include "platform/desktop.h"
#include "platform/identity.h"
#include "store/csstore.h"
#include "system/datafolder.h"
#include "theme/fittedlabel.h"
#include "theme/palette.h"
#include "workspace/alertcenter.h"
#include "workspace/conversations.h"
#include "workspace/histories.h"
#include "workspace/pollloop.h"
#include "workspace/presence.h"
#include "workspace/typingnotice.h"
#include "workspace/workspace.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

// Builds the agent's window and joins its widgets to the features, then carries its status line,
// tray icon and ways of closing. The constructor makes the widgets first, then presence and an
// unbound workspace, then the connections that need them, and only at the end binds the store and
// starts the round that suits the configuration. Status reports made through showStatus pass one
// gate, which compares them with m_statusReport before the label changes. Closing merely hides or
// minimizes the window; quitting goes through requestQuit, which saves the drafts before it emits
// quitRequested.
CsMainWindow::CsMainWindow(Desktop *desktop, QWidget *parent)
    : QMainWindow(parent)
    , m_desktop(desktop ? desktop : &Desktop::system())
    , m_alerts(new AlertCenter(m_desktop, &CsMainWindow::configuredAlerts, this, this))
{
    updateWindowTitle();
    resize(1000, 680);
    buildFrame();

    // Presence gets two functions in place of a copy of the settings: the first reads CsConfig
    // whenever it is called, the second writes back and saves. Only the profile fields and the
    // work status are written back; the site, the key and the auto-away settings go one way.
    m_presence = new Presence(
        m_desktop,
        [] {
            const CsConfig *config = CsConfig::instance();
            // The key is passed on only while bound. Unbound, Presence gets an empty one, even if
            // agentKey still holds text.
            return AgentPresence{config->siteUrl,        config->bound ? config->agentKey : QString(),
                                 config->nickname,       config->avatar,
                                 config->greeting,       config->siteReportsGreeting,
                                 config->workStatus,     config->autoAway,
                                 config->autoAwayMinutes};
        },
        [](const AgentPresence &agent) {
            CsConfig *config = CsConfig::instance();
            config->nickname = agent.nickname;
            config->avatar = agent.avatar;
            config->greeting = agent.greeting;
            config->siteReportsGreeting = agent.siteReportsGreeting;
            config->workStatus = agent.workStatus;
            config->save();
        },
        this);
    // m_ws must point to a workspace before anything below can run: the draft code and the typing
    // lambda dereference it without a check. When there is a binding, bindStore replaces this one
    // further down.
    openWorkspace(false);
    connect(CsConfig::instance(), &CsConfig::fileWriteFailed, this,
            [this](const QString &folder, bool diskFull, const QString &detail) {
                // Raised as an error of kind Settings, so that the fileWritesRecovered handler
                // below, which ends that same kind, can take it off the line again.
                showStatus(StatusKind::Settings, settingsFailureText(folder, diskFull), plainTextToolTip(detail),
                           CsPalette::statusFailed, true);
            });
    connect(CsConfig::instance(), &CsConfig::fileWritesRecovered, this,
            [this] { endStatusError(StatusKind::Settings); });
    // The report goes out as Profile although it concerns the settings file. endStatusError
    // compares kinds, so a later fileWritesRecovered, which ends Settings errors, leaves this
    // notice standing.
    const QString unreadable = CsConfig::instance()->takeSetAsideFile();
    if (!unreadable.isEmpty()) {
        const QString text = QStringLiteral("设置文件 config.ini 无法读取，已另存为 ") +
                             QDir::toNativeSeparators(unreadable) + QStringLiteral("，请重新设置");
        showStatus(StatusKind::Profile, text, plainTextToolTip(text), CsPalette::statusFailed, true);
    }
    const QString folderProblem = DataFolder::problem();
    if (!folderProblem.isEmpty())
        showStatus(StatusKind::Store, folderProblem, plainTextToolTip(folderProblem), CsPalette::statusFailed, true);
    // Has to exist before any session is shown, since keepShownDraft may start it.
    // scheduleDraftSave leaves a running timer alone, so steady typing cannot push the write back:
    // edits at 0, 300 and 900 ms share one write at about 1000 ms.
    m_draftSaveTimer = new QTimer(this);
    m_draftSaveTimer->setObjectName(QStringLiteral("draftSaveTimer"));
    m_draftSaveTimer->setSingleShot(true);

    // By its theme name where installed: the tray hands the desktop a name, not a copied picture.
    m_appIcon = QIcon::fromTheme(Identity::desktopId(), QIcon(QStringLiteral(":/vesk/ico/app.png")));
    const QPixmap picture(QStringLiteral(":/vesk/ico/app.png"));
    // If the bundled picture cannot be loaded, alerts show the ordinary icon and there is nothing
    // to paint on.
    m_alertIcon = picture.isNull() ? m_appIcon : QIcon(paintAlertPixmap(picture));
    // Needs m_appIcon from above, and must come before setTray and the connection to the tray's
    // activated signal, which both use m_tray.
    buildTray();
    m_alerts->setTray(m_tray);

    connect(m_avatarButton, &QPushButton::clicked, this, &CsMainWindow::onMyAvatarClicked);
    connect(m_settingsButton, &QPushButton::clicked, this, &CsMainWindow::openSettings);
    connect(m_workButton, &QPushButton::clicked, this, &CsMainWindow::openWorkPage);
    connect(m_statusDot, &QPushButton::clicked, this, &CsMainWindow::onStatusDotClicked);
    connect(m_tray, &QSystemTrayIcon::activated, this, &CsMainWindow::onTrayActivated);
    connect(m_alerts, &AlertCenter::trayAlertShown, this, [this](bool alerting) { showTrayAlert(alerting); });
    connect(m_alerts, &AlertCenter::badgeShown, this, &CsMainWindow::showAlertBadge);
    // The lambda lets the default site 0, the first site, fill the second parameter. A direct
    // connection would not compile, because the signal carries fewer arguments than the method
    // takes.
    connect(m_alerts, &AlertCenter::notificationClicked, this, [this](int sid) { openSessionFromNotification(sid); });
    connect(m_presence, &Presence::workStatusChanged, this, &CsMainWindow::applyWorkStatusUi);
    connect(m_presence, &Presence::avatarChanged, this, &CsMainWindow::setAvatarButtonIcon);
    // A successful report clears only an error of its own kind, so a failing settings file or data
    // folder stays on the line.
    connect(m_presence, &Presence::reported, this, [this](bool ok, const QString &err) {
        if (ok)
            endStatusError(StatusKind::WorkStatus);
        else
            showStatusError(StatusKind::WorkStatus, QStringLiteral("状态同步失败："), err);
    });
    // Written straight to the label, without showStatus: m_statusReport, the colour and the tool
    // tip remain those of the last report, and the next report let through replaces the text.
    connect(m_presence, &Presence::wentAway, this, [this](int minutes) {
        m_statusLabel->setText(QStringLiteral("已自动设为离开（%1 分钟无操作）").arg(minutes));
        showAutoAway(true);
    });
    connect(m_presence, &Presence::cameBack, this, [this](int status) {
        m_statusLabel->setText(QStringLiteral("已自动恢复为%1").arg(workStatusShortName(status)));
        showAutoAway(false);
    });
    connect(m_draftSaveTimer, &QTimer::timeout, this, &CsMainWindow::saveDrafts);
    connect(m_quitButton, &QPushButton::clicked, this, &CsMainWindow::onQuitClicked);
    // pressed comes when the button goes down, and for any mouse button, so it does not wait for
    // the release as clicked would.
    connect(m_sessionList, &QListView::pressed, this, &CsMainWindow::onSelectSession);
    connect(m_sessionList, &QListView::customContextMenuRequested, this, &CsMainWindow::onSessionContextMenu);
    connect(m_chat, &ChatWidget::sendText, this, &CsMainWindow::onSendText);
    // m_ws is looked up at each keystroke, so the notice goes to the workspace in front at that
    // moment. Connecting to the typing object directly would tie the input to the workspace that
    // existed during construction.
    connect(m_chat, &ChatWidget::typingChanged, this,
            [this](const QString &text) { m_ws->typing()->inputChanged(text); });
    connect(m_chat, &ChatWidget::typingChanged, this, &CsMainWindow::onDraftEdited);
    connect(m_chat, &ChatWidget::sendImageRequested, this, &CsMainWindow::onPickImage);
    connect(m_chat, &ChatWidget::pasteImageRequested, this, &CsMainWindow::onPasteImage);
    connect(m_chat, &ChatWidget::sendFileRequested, this, &CsMainWindow::onPickFile);
    connect(m_chat, &ChatWidget::deleteMessageRequested, this, &CsMainWindow::onDeleteMessage);
    connect(m_chat, &ChatWidget::resendMessageRequested, this, &CsMainWindow::onResendMessage);
    connect(m_chat, &ChatWidget::editBackRequested, this, &CsMainWindow::onEditBackMessage);
    connect(m_chat, &ChatWidget::cancelTransferRequested, this, &CsMainWindow::onCancelTransfer);
    connect(m_chat, &ChatWidget::saveAsCannedReplyRequested, this, &CsMainWindow::onSaveAsCannedReply);
    connect(m_searchPane, &SearchPane::sessionChosen, this, &CsMainWindow::onSearchChosen);

    // The handler is held by the desktop, which the window does not own and which may outlive it.
    // The QPointer turns null when the window is destroyed, so a later wake does nothing. Every
    // site's poller is woken, not just the one in front.
    m_desktop->setWakeHandler([window = QPointer<CsMainWindow>(this)](bool networkBack) {
        if (!window)
            return;
        for (Workspace *ws : window->allWorkspaces())
            ws->poller()->wake(networkBack);
    });

    buildShortcuts();
    applyKeyboardSettings();
    CsConfig *config = CsConfig::instance();
    // workStatusChanged reports changes, so the stored status is put on screen by hand once.
    applyWorkStatusUi(config->workStatus);
    connect(config, &CsConfig::keyRead, this, &CsMainWindow::onKeyRead);
    // The conversations on disk show at once, also while the key is still being read.
    if (config->bound)
        bindStore();
    // A bound window has its workspace from bindStore by now, with or without a key. With the key
    // at hand the round starts at once; with an empty key the window shows that it is being read
    // and onKeyRead takes over later; without a binding it shows the unbound state.
    if (config->bound && !config->agentKey.isEmpty())
        startRound();
    else if (config->bound)
        showReadingKey();
    else
        showUnbound();
    m_presence->applyAutoAway();
    // Asked once the event loop runs, so the window is on screen first, however long the store takes.
    QTimer::singleShot(0, config, &CsConfig::readKey);
}

// Qt deletes the child widgets only after this body has run, so saveDrafts can still read the
// input box and the workspace.
CsMainWindow::~CsMainWindow()
{
    // What was typed in the last second is not lost with the window.
    saveDrafts();
    // The shortcut would otherwise stay taken from every other program.
    m_desktop->setGlobalShortcut(QKeySequence(), nullptr, nullptr);
    // A restore still running is waited for, so that what the agent did meanwhile is written with
    // it; the window that would show it is going.
    closeMoreSites();
    disconnect(m_ws->histories(), nullptr, this, nullptr);
    m_ws->histories()->finishRestoring();
    m_ws->conversations()->writeChangedHistories();
    // Input while the children go would reach a window half gone; the status chosen before going
    // away is kept as it goes.
    delete m_presence;
    m_presence = nullptr;
}

// Creates the widgets and stores their pointers but leaves most connections to the constructor.
// Everything that touches m_statusLabel, m_chat or m_sessionList must therefore run after it.
void CsMainWindow::buildFrame()
{
    auto *central = new QWidget(this);
    central->setStyleSheet(QStringLiteral("background:#f5f5f5;"));
    auto *rootLayout = new QHBoxLayout(central);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    rootLayout->setSpacing(0);

    // The bar is told whether there is a tray because without one the agent has no tray menu to
    // quit from and needs the way out in the window.
    auto *nav = new NavBar(m_desktop->hasSystemTray(), central);
    m_avatarButton = nav->avatarButton;
    m_sessionsButton = nav->sessionsButton;
    m_settingsButton = nav->settingsButton;
    m_workButton = nav->workButton;
    m_quitButton = nav->quitButton;
    m_statusDot = nav->statusDot;
    m_navBadge = nav->badge;
    // Must follow the assignments above, as it works on m_avatarButton.
    setAvatarButtonIcon(CsConfig::instance()->avatar);

    rootLayout->addWidget(nav);

    auto *splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("mainSplitter"));
    splitter->setStyleSheet(QStringLiteral("QSplitter::handle{background:#e0e0e0;width:1px;}"));
    // The style sheet's width does not reach the splitter's layout, which then gives the handle no
    // room and the line is never seen.
    splitter->setHandleWidth(1);

    auto *left = new QWidget(splitter);
    left->setStyleSheet(QStringLiteral("background:#f7f7f7;"));
    auto *leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(0);

    auto *header = new QWidget(left);
    header->setFixedHeight(52);
    header->setStyleSheet(QStringLiteral("background:#f7f7f7;border-bottom:1px solid #e7e7e7;"));
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(16, 0, 14, 0);
    auto *title = new QLabel(QStringLiteral("访客会话"), header);
    title->setStyleSheet(QStringLiteral("font-size:15px;font-weight:600;color:#191919;background:transparent;"));
    headerLayout->addWidget(title);
    m_waitingLabel = new QLabel(header);
    m_waitingLabel->setObjectName(QStringLiteral("waitingCount"));
    m_waitingLabel->setStyleSheet(
        QStringLiteral("font-size:11px;color:%1;background:transparent;margin-left:6px;").arg(CsPalette::waitWarn));
    m_waitingLabel->hide();
    headerLayout->addWidget(m_waitingLabel);
    headerLayout->addStretch(0);
    // Cut to the room it has: a long report must never widen the list and squeeze the chat.
    m_statusLabel = new FittedLabel(QStringLiteral("未连接"), header);
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    // The status line carries error texts from the site: never markup.
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setStyleSheet(CsPalette::statusLineStyle(CsPalette::statusIdle));
    headerLayout->addWidget(m_statusLabel);
    m_queuedLabel = new QLabel(header);
    m_queuedLabel->setObjectName(QStringLiteral("queuedCount"));
    m_queuedLabel->setStyleSheet(QStringLiteral("font-size:11px;color:#999;background:transparent;margin-left:6px;"));
    m_queuedLabel->hide();
    headerLayout->addWidget(m_queuedLabel);
    leftLayout->addWidget(header);
    leftLayout->addWidget(new KeyNoticeBar(left));
    m_siteChips = buildSiteChips(left);
    leftLayout->addWidget(m_siteChips);

    m_sessionList = new SessionListView(left);
    // The model belongs to the view and is shared here, so changing the rows through
    // m_sessionModel changes what the list shows.
    m_sessionModel = m_sessionList->rows();
    // The list is handed to the pane and not added to this layout itself; the pane, with stretch
    // 1, takes the height left under the header, notice bar and chips.
    m_searchPane = new SearchPane(m_desktop, m_sessionList, &CsMainWindow::configuredAgent, left);
    leftLayout->addWidget(m_searchPane, 1);

    splitter->addWidget(left);
    m_chat = new ChatWidget(m_desktop, splitter);
    // Passed as a function, so the panel can ask for the agent's current name and picture and need
    // not be told when the settings change.
    m_chat->setAgentProfile(&CsMainWindow::configuredAgent);
    splitter->addWidget(m_chat);
    buildVisitorPanel(splitter);
    // Indexes follow the order of the columns: 0 is the session list, 1 the conversation. Extra
    // width goes to the conversation while the list keeps its own.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({280, 620});

    rootLayout->addWidget(splitter, 1);
    setCentralWidget(central);
}

void CsMainWindow::buildTray()
{
    // Made even where the desktop has no tray, so once the constructor is past this point m_tray
    // can be used without a null check.
    m_tray = new QSystemTrayIcon(m_appIcon, this);
    m_tray->setToolTip(CsPalette::trayToolTip(appDisplayName()));
    m_trayMenu = new QMenu(this);
    QAction *showAction = m_trayMenu->addAction(QStringLiteral("显示主窗口"));
    QAction *quitAction = m_trayMenu->addAction(QStringLiteral("退出"));
    connect(showAction, &QAction::triggered, this, [this] {
        show();
        raise();
        activateWindow();
    });
    connect(quitAction, &QAction::triggered, this, &CsMainWindow::onQuitClicked);
    // The icon does not take ownership of the menu; the window does, as its parent.
    m_tray->setContextMenu(m_trayMenu);
    m_tray->show();
}

QString CsMainWindow::appDisplayName() const
{
    // A name made only of blanks counts as none and gives the built-in name.
    const QString name = CsConfig::instance()->companyName.trimmed();
    return name.isEmpty() ? QStringLiteral("Korvanesti") : name;
}

void CsMainWindow::updateWindowTitle()
{
    setWindowTitle(appDisplayName() + QStringLiteral(" - 在线客服工作台"));
    // The constructor sets the title before buildTray has run, when m_tray is still null. The tool
    // tip is rebuilt from the name and m_autoAway, so call this again after either changes.
    if (m_tray)
        m_tray->setToolTip(CsPalette::trayToolTip(appDisplayName()) + (m_autoAway ? kAutoAwayTip : QString()));
}

// Like runMenu and askOpenFile below, this goes through m_desktop, so a Desktop given to the
// constructor answers in place of the system's.
void CsMainWindow::showBalloon(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon, int ms)
{
    m_desktop->showNotification(m_tray, title, text, icon, ms);
}

QAction *CsMainWindow::runMenu(QMenu *menu, const QPoint &globalPos)
{
    return m_desktop->runMenu(menu, globalPos);
}

QString CsMainWindow::askOpenFile(const QString &caption, const QString &filter)
{
    return m_desktop->openFileName(this, caption, filter);
}

void CsMainWindow::onQuitClicked()
{
    requestQuit();
}

void CsMainWindow::requestQuit()
{
    // Comes before the signal because a directly connected receiver may end the program while emit
    // is still running. Nothing here closes the window; that is left to the receiver.
    saveDrafts();
    emit quitRequested();
}

void CsMainWindow::closeEvent(QCloseEvent *event)
{
    // Ignored on both paths, so a close request never destroys the window.
    event->ignore();
    // A hidden window without a tray icon could never be brought back.
    if (!m_desktop->hasSystemTray()) {
        showMinimized();
        return;
    }
    hide();
    showBalloon(CsPalette::trayToolTip(appDisplayName()), QStringLiteral("已隐藏到右下角，收到新消息会闪烁提醒"),
                QSystemTrayIcon::Information, 3000);
}

void CsMainWindow::showStatus(StatusKind kind, const QString &text, const QString &toolTip, QLatin1String colour,
                              bool error)
{
    // Kept before the gate below, so a good poll is remembered even when an error holds the line.
    // Say a Settings error is showing and a poll succeeds: the label stays, m_pollText changes,
    // and endStatusError later puts that newer text up. Poll reports in other colours are not
    // kept.
    if (kind == StatusKind::Poll && colour == CsPalette::statusConnected) {
        m_pollText = text;
        m_pollToolTip = toolTip;
    }
    const qint64 now = m_desktop->now().toMSecsSinceEpoch();
    if (!statusReportReplaces(m_statusReport, kind, error, now))
        return;
    // Records who holds the line and since when; the next call is judged against it. A refused
    // report returns above and leaves this record untouched.
    m_statusReport = {kind, error, now};
    m_statusLabel->setText(text);
    m_statusLabel->setToolTip(toolTip);
    CsPalette::applyStyle(m_statusLabel, CsPalette::statusLineStyle(colour));
}

void CsMainWindow::showStatusError(StatusKind kind, const QString &prefix, const QString &err)
{
    showStatus(kind, prefix + errorLine(err), plainTextToolTip(errorDetail(err)), CsPalette::statusFailed, true);
}

void CsMainWindow::endStatusError(StatusKind kind)
{
    // Success of one kind must not hide another kind's failure, so nothing happens unless the
    // error on the line is of this kind.
    if (!m_statusReport.error || m_statusReport.kind != kind)
        return;
    // No poll has succeeded yet, so there is no text to return to. The old text stays visible, but
    // without the error flag it no longer holds the line against the next report.
    if (m_pollText.isEmpty()) {
        m_statusReport.error = false;
        return;
    }
    // Sent under the kind that held the line, not as Poll, and without the error flag, so the gate
    // sees the holder replacing its own report.
    showStatus(kind, m_pollText, m_pollToolTip, CsPalette::statusConnected);
}

void CsMainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Qt 5 hands activation to changeEvent as ActivationChange; WindowActivate only reaches event().
    const bool activated =
        event->type() == QEvent::WindowActivate || (event->type() == QEvent::ActivationChange && isActiveWindow());
    if (activated)
        stopAlerts();
}

void CsMainWindow::onTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    // Other reasons are left alone; a right click opens the context menu without help from here.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
        showAndActivate();
}

void CsMainWindow::showAndActivate()
{
    // Clears just the minimized bit, so a maximized window comes back maximized: flags 3
    // (minimized and maximized) become 2.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    if (isHidden())
        show();
    raise();
    activateWindow();
    // Called here as well as from changeEvent, because no activation change arrives when the
    // window was already active or the desktop refuses to activate it.
    stopAlerts();
    showBalloon(CsPalette::trayToolTip(appDisplayName()), QStringLiteral("客服端已经在运行中，已为你切换到主窗口"),
                QSystemTrayIcon::Information, 2500);
}
