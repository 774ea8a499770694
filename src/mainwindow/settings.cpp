// The settings entry of the window, re-binding after an accepted dialog, and the start while the
// key is read or when there is none.
#include "mainwindow/csmainwindow.h"

#include "client/csclient.h"
#include "config/csconfig.h"
#include "mainwindow/palette.h"
#include "platform/desktop.h"
#include "settings/cssettingsdialog.h"

#include <QLabel>
#include <QTimer>

void CsMainWindow::openSettings()
{
    CSSettingsDialog dialog(m_client, this, m_desktop);
    const int result = m_desktop->execDialog(dialog);
    if (result != QDialog::Accepted)
        return;
    updateWindowTitle();
    // A new order or new thresholds show at once.
    renderSessionList();
    if (!dialog.isBound())
        return;

    // The agent bound by hand; whatever the store answers later changes nothing.
    m_waitingForKey = false;
    const CsConfig *config = CsConfig::instance();
    m_client->setSiteUrl(config->siteUrl);
    setWorkStatus(config->workStatus);
    // Everything the site told us before belongs to the old binding; the first reply from cursor 0
    // brings it back without alerting for what is already there.
    m_pollCursor = 0;
    m_firstPoll = true;
    m_alertWatermark = 0;
    m_historyRequested.clear();
    m_messages.clear();
    m_sessions.clear();
    loadLocalSessions();
    startPolling();
}

void CsMainWindow::showUnbound()
{
    m_statusLabel->setText(QStringLiteral("未绑定"));
    m_statusLabel->setToolTip(QStringLiteral("未绑定客服 Key，请在设置中绑定"));
    m_statusLabel->setStyleSheet(CsPalette::statusLineStyle(CsPalette::statusFailed));
    // Opened once the event loop runs, so the window is on screen first.
    QTimer::singleShot(0, this, &CsMainWindow::openSettings);
}

void CsMainWindow::showReadingKey()
{
    m_waitingForKey = true;
    m_statusLabel->setText(QStringLiteral("正在读取凭据…"));
}

void CsMainWindow::onKeyRead()
{
    if (!m_waitingForKey)
        return;
    m_waitingForKey = false;
    const CsConfig *config = CsConfig::instance();
    if (config->bound && !config->agentKey.isEmpty()) {
        setWorkStatus(config->workStatus);
        startPolling();
    } else {
        showUnbound();
    }
}
