// Auto-away: the work status becomes "离开" while nobody is at the keyboard and comes back with
// the agent's next input.
#include "mainwindow/away.h"

#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "mainwindow/workstatusui.h"
#include "platform/desktop.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>

namespace {
// While away, the session's idle source is asked this often whether the agent is back elsewhere.
constexpr int kAwayRecheckMs = 15000;

// Sees the agent's input in every window of the program, dialogs and menus included.
class AgentInputFilter : public QObject
{
    Q_OBJECT

public:
    explicit AgentInputFilter(QObject *parent)
        : QObject(parent)
    {
        qApp->installEventFilter(this);
    }

signals:
    void input();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
            emit input();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }
};

qint64 awayLimitMs()
{
    return qint64(CsConfig::instance()->autoAwayMinutes) * 60 * 1000;
}
} // namespace

void CsMainWindow::applyAutoAway()
{
    m_desktop->cancel(m_awayCheckId);
    m_awayCheckId = 0;
    if (!CsConfig::instance()->autoAway) {
        delete m_inputFilter;
        m_inputFilter = nullptr;
        m_statusBeforeAway = 0;
        return;
    }
    if (!m_inputFilter) {
        auto *filter = new AgentInputFilter(this);
        connect(filter, &AgentInputFilter::input, this, &CsMainWindow::onAgentInput);
        m_inputFilter = filter;
    }
    // Turning it on or starting up is input of its own.
    m_lastInput = m_desktop->now();
    if (m_statusBeforeAway == 0)
        scheduleAwayCheck(int(awayLimitMs()));
    else
        scheduleAwayCheck(kAwayRecheckMs);
}

void CsMainWindow::scheduleAwayCheck(int delayMs)
{
    m_desktop->cancel(m_awayCheckId);
    m_awayCheckId = m_desktop->schedule(delayMs, this, [this] {
        m_awayCheckId = 0;
        onAwayCheck();
    });
}

void CsMainWindow::onAwayCheck()
{
    CsConfig *config = CsConfig::instance();
    if (!config->autoAway)
        return;
    const QDateTime now = m_desktop->now();
    const qint64 sessionIdle = m_desktop->sessionIdleMs();
    if (m_statusBeforeAway != 0) {
        // Input in another program since the status went away brings the agent back as well.
        if (sessionIdle >= 0 && sessionIdle < m_awaySince.msecsTo(now))
            returnFromAway();
        else
            scheduleAwayCheck(kAwayRecheckMs);
        return;
    }
    const qint64 idle = agentIdleMs(m_lastInput.msecsTo(now), sessionIdle);
    const qint64 limit = awayLimitMs();
    // An agent who chose "离开" by hand is away already, and stays so until they choose otherwise.
    if (idle < limit || config->workStatus == 3) {
        scheduleAwayCheck(awayCheckDelayMs(idle < limit ? idle : 0, limit));
        return;
    }
    const int before = config->workStatus;
    setWorkStatus(3);
    m_statusBeforeAway = before;
    m_awaySince = now;
    m_statusLabel->setText(QStringLiteral("已自动设为离开（%1 分钟无操作）").arg(config->autoAwayMinutes));
    if (sessionIdle >= 0)
        scheduleAwayCheck(kAwayRecheckMs);
}

void CsMainWindow::onAgentInput()
{
    m_lastInput = m_desktop->now();
    if (m_statusBeforeAway != 0)
        returnFromAway();
}

void CsMainWindow::returnFromAway()
{
    const int status = m_statusBeforeAway;
    m_statusBeforeAway = 0;
    m_lastInput = m_desktop->now();
    setWorkStatus(status);
    m_statusLabel->setText(QStringLiteral("已自动恢复为%1").arg(workStatusShortName(status)));
    scheduleAwayCheck(int(awayLimitMs()));
}

void CsMainWindow::keepChosenStatus()
{
    if (m_statusBeforeAway == 0)
        return;
    m_statusBeforeAway = 0;
    m_lastInput = m_desktop->now();
    scheduleAwayCheck(int(awayLimitMs()));
}

#include "away.moc"
