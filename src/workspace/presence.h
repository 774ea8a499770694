#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class Desktop;
class Workspace;

// The agent as the settings hold them, for what the site is told and what it reports back.
struct AgentPresence
{
    QString siteUrl;
    // Empty while not bound.
    QString agentKey;
    QString nickname;
    QString avatar;
    QString greeting;
    // The site reports a greeting of its own: the reports leave it alone.
    bool siteReportsGreeting = false;
    // 1 online, 2 busy, 3 away.
    int workStatus = 1;
    bool autoAway = false;
    int autoAwayMinutes = 10;
};

// The agent's presence at the site: the work status reported, the profile the polls report taken
// over, and the status going to "离开" while nobody is at the keyboard and back with the next input.
class Presence : public QObject
{
    Q_OBJECT
public:
    // `settings` is asked whenever the agent's data is needed; `keep` writes what changed back
    // into them. The desktop's clock and timers time the absence.
    Presence(Desktop *desktop, std::function<AgentPresence()> settings, std::function<void(const AgentPresence &)> keep,
             QObject *parent = nullptr);
    // Whoever starts the program next is at the keyboard: the status from before going away is kept.
    ~Presence() override;

    // The binding whose site is told; each of its polls takes the profile as it was sent.
    void setWorkspace(Workspace *workspace);

    // Keeps the status and reports it to the site; `answered` runs once the site has answered or
    // failed, at once when there is nothing to report (not bound, no such status).
    void report(int status, std::function<void()> answered = nullptr);
    // The agent chose the status by hand: no automatic return over it.
    void choose(int status);
    // What a poll reply says of the agent, unless the profile changed while the poll was out.
    void takePolledProfile(const QString &nickname, const QString &avatar, const std::optional<QString> &greeting);

    // Starts or stops watching for the agent's absence as the settings have it now.
    void applyAutoAway();

signals:
    // The status as kept, before the site has answered.
    void workStatusChanged(int status);
    void reported(bool ok, const QString &err);
    void avatarChanged(const QString &avatar);
    // The status went to "离开" after `minutes` without input, and came back to `status`.
    void wentAway(int minutes);
    void cameBack(int status);

private:
    void scheduleAwayCheck(int delayMs);
    void onAwayCheck();
    void onAgentInput();
    void returnFromAway();
    qint64 awayLimitMs() const;

    Desktop *m_desktop = nullptr;
    std::function<AgentPresence()> m_settings;
    std::function<void(const AgentPresence &)> m_keep;
    QPointer<Workspace> m_ws;
    QObject *m_inputFilter = nullptr;
    QDateTime m_lastInput;
    QDateTime m_awaySince;
    int m_awayCheckId = 0;
    // The status before it went to "离开" by itself; 0 while it has not.
    int m_statusBeforeAway = 0;
};
