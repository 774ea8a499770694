// The settings entry of the window, re-binding after an accepted dialog, and the start while the
// key is read or when there is none.
#include "mainwindow/csmainwindow.h"

#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "config/agentsettings.h"
#include "config/csconfig.h"
#include "platform/desktop.h"
#include "settings/cssettingsdialog.h"
#include "settings/settingssite.h"
#include "store/csstore.h"
#include "theme/palette.h"

#include <QLabel>
#include <QTimer>

void CsMainWindow::openSettings()
{
    CsConfig *config = CsConfig::instance();
    ClientSettingsSite site(m_client, [config] { return config->workStatus; });
    CSSettingsDialog dialog(agentSettings(*config), &site, this, m_desktop);
    dialog.setCannedReplies(m_cannedReplies);
    dialog.setHotkeyProblem(m_hotkeyProblem);
    const QString hotkeyBefore = config->hideHotkey;
    const int result = m_desktop->execDialog(dialog);
    if (result != QDialog::Accepted)
        return;
    applyAgentSettings(dialog.settings(), *config);
    config->save();
    updateWindowTitle();
    // A new order or new thresholds show at once.
    renderSessionList();
    applyKeyboardSettings();
    applyAutoAway();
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
    // What the old binding had in hand goes to its own folder before the new one is opened.
    saveDrafts();
    writeChangedHistories();
    stopRestoringHistories();
    stopPolling();
    ++m_binding;
    // Everything the site told us before belongs to the old binding; the first reply from cursor 0
    // brings it back without alerting for what is already there.
    m_pollCursor = 0;
    m_firstPoll = true;
    m_lastGoodPoll = QDateTime();
    m_alertWatermark = 0;
    m_historyRequested.clear();
    m_historyQueue.clear();
    m_historiesInFlight = 0;
    m_messages.clear();
    m_sessions.clear();
    m_drafts.clear();
    m_downloading.clear();
    // Uploads of the old binding go on, and their answers are dropped; their bars go now.
    m_uploads.clear();
    m_cancelledUploads.clear();
    m_chat->clearTransfers();
    // Repeated alerts and read marks were about the old binding's visitors.
    m_escalating.clear();
    m_readMarks.clear();
    m_currentSessionId = 0;
    m_shownSessionId = 0;
    m_chat->clearMessages();
    m_chat->setSession(SessionEntry());
    m_chat->setInput(QString(), 0);

    const CsConfig *config = CsConfig::instance();
    m_client->setSiteUrl(config->siteUrl);
    // A nameless agent is known by the key alone, which may not have been read yet.
    if (config->agentName.isEmpty() && config->agentKey.isEmpty())
        m_store->clearBinding();
    else
        m_store->setBinding(m_client->apiUrl(), bindingAgentIdentity(config->agentName, config->agentKey));
    // The library and the index follow the data into the binding's folder.
    openCannedLibrary();
    buildSearchIndex();
    loadLocalSessions(historiesBehind);
}

void CsMainWindow::startRound()
{
    // A poll before the report would show the status the site had, for a poll's length.
    reportWorkStatus(CsConfig::instance()->workStatus, true);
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
