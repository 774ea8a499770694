#include "workspace/presence.h"

#include "client/siteapi.h"
#include "platform/desktop.h"
#include "workspace/away.h"
#include "workspace/pollloop.h"
#include "workspace/workspace.h"

#include <QCoreApplication>
#include <QEvent>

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
        QCoreApplication::instance()->installEventFilter(this);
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
} // namespace

Presence::Presence(Desktop *desktop, std::function<AgentPresence()> settings,
                   std::function<void(const AgentPresence &)> keep, QObject *parent)
    : QObject(parent)
    , m_desktop(desktop)
    , m_settings(std::move(settings))
    , m_keep(std::move(keep))
{}

Presence::~Presence()
{
    // Input while the owner goes would reach an object half gone.
    delete m_inputFilter;
    m_inputFilter = nullptr;
    if (m_statusBeforeAway != 0) {
        AgentPresence agent = m_settings();
        agent.workStatus = m_statusBeforeAway;
        m_keep(agent);
    }
}

void Presence::setWorkspace(Workspace *workspace)
{
    m_ws = workspace;
    connect(workspace->poller(), &PollLoop::started, this, [this] {
        const AgentPresence agent = m_settings();
        if (m_ws)
            m_ws->profileAtPoll = {agent.nickname, agent.avatar};
    });
}

void Presence::report(int status, std::function<void()> answered)
{
    const auto nothingToReport = [&answered] {
        if (answered)
            answered();
    };
    if (status < 1 || status > 3)
        return nothingToReport();
    AgentPresence agent = m_settings();
    agent.workStatus = status;
    m_keep(agent);
    emit workStatusChanged(status);
    if (agent.agentKey.isEmpty() || !m_ws)
        return nothingToReport();
    m_ws->site()->setSiteUrl(agent.siteUrl);
    // A site that reports a greeting of its own keeps it; the agent edits it there.
    const std::optional<QString> greeting =
        agent.siteReportsGreeting ? std::nullopt : std::optional<QString>(agent.greeting);
    m_ws->site()->setAgentStatus(
        agent.agentKey, status, greeting,
        [self = QPointer<Presence>(this), binding = m_ws, answered = std::move(answered)](bool ok, const QString &err) {
            if (!self || !binding)
                return;
            emit self->reported(ok, err);
            if (answered)
                answered();
        });
}

void Presence::choose(int status)
{
    if (m_statusBeforeAway != 0) {
        m_statusBeforeAway = 0;
        m_lastInput = m_desktop->now();
        scheduleAwayCheck(int(awayLimitMs()));
    }
    report(status);
}

void Presence::takePolledProfile(const QString &nickname, const QString &avatar, const std::optional<QString> &greeting)
{
    AgentPresence agent = m_settings();
    // The agent changed the profile while this poll was out: the site answered with the one from
    // before, and a later poll brings the new one.
    if (!m_ws || qMakePair(agent.nickname, agent.avatar) != m_ws->profileAtPoll)
        return;
    bool changed = false;
    bool newAvatar = false;
    if (!nickname.isEmpty() && nickname != agent.nickname) {
        agent.nickname = nickname;
        changed = true;
    }
    if (!avatar.isEmpty() && avatar != agent.avatar) {
        agent.avatar = avatar;
        changed = newAvatar = true;
    }
    // Empty is a greeting too.
    if (greeting && *greeting != agent.greeting) {
        agent.greeting = *greeting;
        changed = true;
    }
    if (greeting.has_value() != agent.siteReportsGreeting) {
        agent.siteReportsGreeting = greeting.has_value();
        changed = true;
    }
    if (changed)
        m_keep(agent);
    if (newAvatar)
        emit avatarChanged(avatar);
}

qint64 Presence::awayLimitMs() const
{
    return qint64(m_settings().autoAwayMinutes) * 60 * 1000;
}

void Presence::applyAutoAway()
{
    m_desktop->cancel(m_awayCheckId);
    m_awayCheckId = 0;
    if (!m_settings().autoAway) {
        delete m_inputFilter;
        m_inputFilter = nullptr;
        m_statusBeforeAway = 0;
        return;
    }
    if (!m_inputFilter) {
        auto *filter = new AgentInputFilter(this);
        connect(filter, &AgentInputFilter::input, this, &Presence::onAgentInput);
        m_inputFilter = filter;
    }
    // Turning it on or starting up is input of its own.
    m_lastInput = m_desktop->now();
    if (m_statusBeforeAway == 0)
        scheduleAwayCheck(int(awayLimitMs()));
    else
        scheduleAwayCheck(kAwayRecheckMs);
}

void Presence::scheduleAwayCheck(int delayMs)
{
    m_desktop->cancel(m_awayCheckId);
    m_awayCheckId = m_desktop->schedule(delayMs, this, [this] {
        m_awayCheckId = 0;
        onAwayCheck();
    });
}

void Presence::onAwayCheck()
{
    const AgentPresence agent = m_settings();
    if (!agent.autoAway)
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
    if (idle < limit || agent.workStatus == 3) {
        scheduleAwayCheck(awayCheckDelayMs(idle < limit ? idle : 0, limit));
        return;
    }
    report(3);
    m_statusBeforeAway = agent.workStatus;
    m_awaySince = now;
    emit wentAway(agent.autoAwayMinutes);
    if (sessionIdle >= 0)
        scheduleAwayCheck(kAwayRecheckMs);
}

void Presence::onAgentInput()
{
    m_lastInput = m_desktop->now();
    if (m_statusBeforeAway != 0)
        returnFromAway();
}

void Presence::returnFromAway()
{
    const int status = m_statusBeforeAway;
    m_statusBeforeAway = 0;
    m_lastInput = m_desktop->now();
    report(status);
    emit cameBack(status);
    scheduleAwayCheck(int(awayLimitMs()));
}

#include "presence.moc"
