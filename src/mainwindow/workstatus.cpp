// The work status dot and its menu, and the agent's avatar.
#include "mainwindow/csmainwindow.h"

#include "chat/chatformat.h"
#include "client/csclient.h"
#include "config/csconfig.h"
#include "mainwindow/sessionlist.h"
#include "mainwindow/workstatusui.h"
#include "media/avatars.h"
#include "platform/desktop.h"
#include "theme/palette.h"
#include "workspace/presence.h"
#include "workspace/workspace.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

// The dot button and the menu's pixmaps both take their colour from here, so the two agree.
QString workStatusColor(int status)
{
    switch (status) {
    case 2:
        return QStringLiteral("#f5a623");
    case 3:
        return QStringLiteral("#8a8a8a");
    default:
        return QStringLiteral("#2e9e4f");
    }
}

QString workStatusShortName(int status)
{
    switch (status) {
    case 2:
        return QStringLiteral("忙碌");
    case 3:
        return QStringLiteral("离开");
    default:
        return QStringLiteral("在线");
    }
}

// Unlike the short name in the tool tips, the menu text also tells what the choice does to new
// sessions.
QString workStatusMenuText(int status)
{
    switch (status) {
    case 2:
        return QStringLiteral("忙碌（不分配新会话）");
    case 3:
        return QStringLiteral("离开（不分配新会话）");
    default:
        return QStringLiteral("在线（接收新会话）");
    }
}

QPixmap workStatusDotPixmap(int status, bool checked, qreal dpr)
{
    // The ratio comes from the application; without one, as in a bare test, it is 1.
    if (dpr <= 0)
        dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    const int size = checked ? 16 : 12;
    // The buffer is in device pixels and the drawing below in logical ones: at a ratio of 1.5 the
    // 12 pixel dot gets 18 x 18 device pixels, while the coordinates stay within 12.
    QPixmap pix(qRound(size * dpr), qRound(size * dpr));
    pix.setDevicePixelRatio(dpr);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(workStatusColor(status)));
    // Inset by one pixel on each side, so that the smoothed edge is not cut off by the pixmap's
    // border.
    p.drawEllipse(QRectF(1, 1, size - 2, size - 2));
    if (checked) {
        // The menu's style cannot show a check beside an icon, so the current status carries it.
        p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // These points fit the 16 pixel dot only; another size needs new ones.
        p.drawPolyline(QPolygonF({QPointF(4.5, 8.2), QPointF(7, 10.7), QPointF(11.6, 5.6)}));
    }
    return pix;
}

QPixmap dimmedPixmap(const QPixmap &picture)
{
    QPixmap dimmed(picture.size());
    dimmed.setDevicePixelRatio(picture.devicePixelRatio());
    dimmed.fill(Qt::transparent);
    QPainter p(&dimmed);
    p.setOpacity(0.4);
    p.drawPixmap(0, 0, picture);
    return dimmed;
}

void CsMainWindow::setAvatarButtonIcon(const QString &key)
{
    // The 14-px dot alone is easily missed: while away by itself the avatar fades too.
    const QPixmap picture = avatarPixmap(key, 38);
    m_avatarButton->setIcon(QIcon(m_autoAway ? dimmedPixmap(picture) : picture));
    m_avatarButton->setIconSize(QSize(38, 38));
}

void CsMainWindow::showAutoAway(bool away)
{
    if (away == m_autoAway)
        return;
    m_autoAway = away;
    setAvatarButtonIcon(CsConfig::instance()->avatar);
    applyWorkStatusUi(CsConfig::instance()->workStatus);
    updateWindowTitle();
}

void CsMainWindow::applyWorkStatusUi(int status)
{
    // A status chosen by hand ends the automatic one.
    if (m_autoAway && status != 3) {
        m_autoAway = false;
        setAvatarButtonIcon(CsConfig::instance()->avatar);
        updateWindowTitle();
    }
    const QString name = m_autoAway ? QStringLiteral("离开（自动）") : workStatusShortName(status);
    CsPalette::applyStyle(m_statusDot, CsPalette::statusDotStyle(workStatusColor(status)));
    m_statusDot->setToolTip(QStringLiteral("当前：%1（点击切换工作状态）").arg(name));
    // An error's tool tip tells what went wrong; it stays. The agent name comes from the site: never markup.
    if (!statusShowsError())
        m_statusLabel->setToolTip(
            plainTextToolTip(QStringLiteral("%1 · 工作状态：%2").arg(CsConfig::instance()->agentName, name)));
}

void CsMainWindow::setWorkStatus(int status)
{
    m_presence->report(status);
}

void CsMainWindow::onStatusDotClicked()
{
    QMenu menu(this);
    menu.setStyleSheet(CsPalette::popupMenuStyle());
    const int saved = CsConfig::instance()->workStatus;
    for (int status = 1; status <= 3; ++status) {
        QAction *action =
            menu.addAction(QIcon(workStatusDotPixmap(status, status == saved)), workStatusMenuText(status));
        action->setCheckable(true);
        action->setChecked(status == saved);
        action->setData(status);
    }
    QAction *chosen = runMenu(&menu, m_statusDot->mapToGlobal(QPoint(0, m_statusDot->height())));
    if (chosen)
        m_presence->choose(chosen->data().toInt());
}

void CsMainWindow::onMyAvatarClicked()
{
    AvatarPickerDialog picker(CsConfig::instance()->avatar, this);
    // The picker emits before it closes, so onAvatarPicked has run by the time execDialog returns;
    // closing the picker without a click changes nothing.
    connect(&picker, &AvatarPickerDialog::avatarSelected, this, &CsMainWindow::onAvatarPicked);
    m_desktop->execDialog(picker);
}

void CsMainWindow::onAvatarPicked(const QString &key)
{
    if (key.isEmpty())
        return;
    CsConfig *config = CsConfig::instance();
    config->avatar = key;
    config->save();
    setAvatarButtonIcon(key);
    if (config->bound && !config->agentKey.isEmpty()) {
        m_first->site()->setSiteUrl(config->siteUrl);
        const QString name = config->nickname.isEmpty() ? config->agentName : config->nickname;
        m_first->site()->saveAgentProfile(config->agentKey, name, key, [](bool, const QString &) {});
    }
    showStatus(StatusKind::Profile, QStringLiteral("头像已更新"), m_statusLabel->toolTip(), CsPalette::statusConnected);
}
