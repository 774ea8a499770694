// The settings entry of the window, re-binding after an accepted dialog, and the start while the
// key is read or when there is none.
#include "mainwindow/csmainwindow.h"

#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "config/agentsettings.h"
#include "config/csconfig.h"
#include "mainwindow/searchpane.h"
#include "mainwindow/statusline.h"
#include "platform/desktop.h"
#include "settings/cssettingsdialog.h"
#include "settings/settingssite.h"
#include "store/csstore.h"
#include "theme/palette.h"
#include "visitor/visitorpanel.h"
#include "workspace/alertcenter.h"
#include "workspace/conversations.h"
#include "workspace/downloads.h"
#include "workspace/histories.h"
#include "workspace/outbox.h"
#include "workspace/pollloop.h"
#include "workspace/presence.h"
#include "workspace/workspace.h"

#include <QLabel>
#include <QTimer>

void CsMainWindow::openSettings()
{
    CsConfig *config = CsConfig::instance();
    ClientSettingsSite site(m_ws->site(), [config] { return config->workStatus; });
    CSSettingsDialog dialog(agentSettings(*config), &site, this, m_desktop);
    dialog.setCannedReplies(m_ws->cannedReplies());
    dialog.setHotkeyProblem(m_hotkeyProblem);
    const QString hotkeyBefore = config->hideHotkey;
    const int result = m_desktop->execDialog(dialog);
    if (result != QDialog::Accepted)
        return;
    applyAgentSettings(dialog.settings(), *config);
    config->save();
    m_ws->outbox()->setUploadLimit(config->maxUpload);
    updateWindowTitle();
    // A new order or new thresholds show at once.
    renderSessionList();
    applyKeyboardSettings();
    m_presence->applyAutoAway();
    if (!m_hotkeyProblem.isEmpty() && config->hideHotkey != hotkeyBefore)
        showBalloon(CsPalette::trayToolTip(appDisplayName()),
                    QStringLiteral("全局快捷键不可用：%1").arg(m_hotkeyProblem), QSystemTrayIcon::Warning, 4000);
    if (!config->bound)
        return;
    // The first binding's profile shows at once, not only after a restart.
    setAvatarButtonIcon(config->avatar);
    // The agent bound by hand; whatever the store answers later changes nothing.
    m_waitingForKey = false;
    // Right after the dialog the histories are read before the list shows in the new binding: the
    // agent is waiting for the dialog anyway, and the rows come up in their order at once.
    bindStore(false);
    startRound();
}

void CsMainWindow::bindStore(bool historiesBehind)
{
    openWorkspace(true);
    loadLocalSessions(historiesBehind);
}

void CsMainWindow::openWorkspace(bool bound)
{
    if (m_ws) {
        // What the old binding had in hand goes to its own folder before the new one is opened.
        saveDrafts();
        m_ws->conversations()->writeChangedHistories();
        m_ws->histories()->stopRestoring();
        // Uploads of the old binding go on, and their answers go nowhere; their bars go now.
        m_chat->clearTransfers();
        m_chat->clearMessages();
        m_chat->setSession(SessionEntry());
        m_chat->setInput(QString(), 0);
        m_chat->setCannedReplies(nullptr);
        delete m_ws;
        m_ws = nullptr;
    }
    const CsConfig *config = CsConfig::instance();
    BindingPlace place{config->siteUrl, QString(), QString()};
    if (bound) {
        place.agentName = config->agentName;
        place.agentKey = config->agentKey;
    }
    m_ws = new Workspace(
        new CsClient, place, m_desktop, [] { return CsConfig::instance()->agentKey; }, this);
    connect(m_ws->poller(), &PollLoop::slow, this, &CsMainWindow::onPollSlow);
    connect(m_ws->poller(), &PollLoop::replied, this, &CsMainWindow::onPolled);
    connect(m_ws->poller(), &PollLoop::failed, this, &CsMainWindow::onPollFailed);
    connect(m_ws->histories(), &Histories::restored, this, &CsMainWindow::onHistoriesRestored);
    connect(m_ws->histories(), &Histories::loaded, this, &CsMainWindow::onHistoryLoaded);
    m_ws->downloads()->setLimitSource([] { return CsConfig::instance()->maxUpload; });
    connect(m_ws->downloads(), &Downloads::progress, m_chat, [this](qlonglong id, qint64 received, qint64 total) {
        m_chat->setTransferProgress(id, received, total, true);
    });
    connect(m_ws->downloads(), &Downloads::ended, m_chat, &ChatWidget::endTransfer);
    connect(m_ws->downloads(), &Downloads::cached, this, [this](int sid, qlonglong id, const ChatMessage &message) {
        // Its bubble is made again, and finds its picture or file on disk.
        if (sid == m_ws->conversations()->currentSessionId())
            m_chat->updateMessage(id, message);
    });
    // The list's selection follows the current session, whoever chose it.
    connect(m_ws->conversations(), &Conversations::currentChanged, this, &CsMainWindow::selectSessionRow);
    connect(m_ws->conversations(), &Conversations::messagesAdded, this, &CsMainWindow::onMessagesAdded);
    connect(m_ws->conversations(), &Conversations::messageConfirmed, this, &CsMainWindow::onMessageConfirmed);
    connect(m_ws->conversations(), &Conversations::sessionsRefused, this, [this] {
        showStatus(
            StatusKind::Session, QStringLiteral("已跳过编号无效的会话"),
            plainTextToolTip(QStringLiteral("站点发来的会话编号不在 1 到 2147483647 之间，这些会话不显示也不保存")),
            CsPalette::statusFailed, true);
    });
    CsStore *store = m_ws->store();
    connect(store, &CsStore::writeFailed, this, [this](const QString &folder, bool diskFull, const QString &detail) {
        showStatus(StatusKind::Store, storeFailureText(folder, diskFull), plainTextToolTip(detail),
                   CsPalette::statusFailed, true);
    });
    connect(store, &CsStore::writesRecovered, this, [this] { endStatusError(StatusKind::Store); });
    connect(store, &CsStore::fileSetAside, this, [this](const QString &name, const QString &aside) {
        const QString text = setAsideText(name, aside);
        showStatus(StatusKind::DamagedFile, text, plainTextToolTip(text), CsPalette::statusFailed, true);
    });
    m_chat->setCannedReplies(m_ws->cannedReplies());
    m_alerts->setWorkspace(m_ws);
    m_presence->setWorkspace(m_ws);
    m_searchPane->bind(m_ws);
    m_visitorPanel->setStore(m_ws->store());
    connectOutbox();
}

void CsMainWindow::startRound()
{
    // A poll before the report would show the status the site had, for a poll's length.
    m_presence->report(CsConfig::instance()->workStatus, [this] { startPolling(); });
}

AgentProfile CsMainWindow::configuredAgent()
{
    const CsConfig *config = CsConfig::instance();
    return {config->nickname, config->agentName, config->avatar};
}

void CsMainWindow::showUnbound()
{
    showStatus(StatusKind::Poll, QStringLiteral("未绑定"), QStringLiteral("未绑定客服 Key，请在设置中绑定"),
               CsPalette::statusFailed);
    // Opened once the event loop runs, so the window is on screen first.
    QTimer::singleShot(0, this, &CsMainWindow::openSettings);
}

void CsMainWindow::showReadingKey()
{
    m_waitingForKey = true;
    showStatus(StatusKind::Poll, QStringLiteral("正在读取凭据…"), QString(), CsPalette::statusIdle);
}

void CsMainWindow::onKeyRead()
{
    if (!m_waitingForKey)
        return;
    m_waitingForKey = false;
    const CsConfig *config = CsConfig::instance();
    if (config->bound && !config->agentKey.isEmpty()) {
        // Only a nameless agent's folder waited for the key.
        if (config->agentName.isEmpty())
            bindStore();
        startRound();
    } else {
        showUnbound();
    }
}
