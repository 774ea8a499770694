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
    ClientSettingsSite site(m_first->site(), [config] { return config->workStatus; });
    CSSettingsDialog dialog(agentSettings(*config), &site, this, m_desktop);
    dialog.setCannedReplies(m_first->cannedReplies());
    dialog.setHotkeyProblem(m_hotkeyProblem);
    // Each check of another site on a client of its own: the first site's stays where it is.
    dialog.setSites({config->siteUrl, config->agentName, config->siteShortName, config->siteColour}, config->moreSites,
                    [this](const QString &url, const QString &key, SettingsSite::BindCheckDone done) {
                        auto *client = new CsClient(this);
                        client->setSiteUrl(url);
                        client->bindCheck(key, [client, done](bool ok, const QString &err, const BoundAgent &agent) {
                            done(ok, err, agent);
                            client->deleteLater();
                        });
                    });
    const QString hotkeyBefore = config->hideHotkey;
    const int result = m_desktop->execDialog(dialog);
    if (result != QDialog::Accepted)
        return;
    applyAgentSettings(dialog.settings(), *config);
    applySiteEdits(*dialog.sitesPage());
    config->save();
    m_first->outbox()->setUploadLimit(config->maxUpload);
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
    if (m_first) {
        // The sites after the first go with it: the settings say anew which there are.
        closeMoreSites();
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
        delete m_first;
        m_first = m_ws = nullptr;
    }
    const CsConfig *config = CsConfig::instance();
    BindingPlace place{config->siteUrl, QString(), QString()};
    if (bound) {
        place.agentName = config->agentName;
        place.agentKey = config->agentKey;
    }
    m_firstFailing = false;
    m_first = m_ws = new Workspace(
        new CsClient, place, m_desktop, [] { return CsConfig::instance()->agentKey; }, this);
    connect(m_ws->poller(), &PollLoop::slow, this, &CsMainWindow::onPollSlow);
    connect(m_ws->poller(), &PollLoop::replied, this, &CsMainWindow::onPolled);
    connect(m_ws->poller(), &PollLoop::failed, this, &CsMainWindow::onPollFailed);
    connect(m_ws->histories(), &Histories::restored, this, &CsMainWindow::onHistoriesRestored);
    m_ws->downloads()->setLimitSource([] { return CsConfig::instance()->maxUpload; });
    wireWorkspace(m_ws);
    m_chat->setCannedReplies(m_ws->cannedReplies());
    m_alerts->setWorkspace(m_ws);
    m_presence->setWorkspace(m_ws);
    m_searchPane->bind(m_ws);
    m_visitorPanel->setStore(m_ws->store());
    if (bound)
        openMoreSites();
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
