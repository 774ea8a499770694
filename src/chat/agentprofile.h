#pragma once

#include <QString>

#include <functional>

// The agent as the chat panel shows them: the picture of their own bubbles and the name {客服}
// becomes in a canned reply.
struct AgentProfile
{
    QString nickname;
    QString agentName;
    QString avatarKey;

    // The nickname, or the account's name while there is none.
    QString shownName() const { return nickname.isEmpty() ? agentName : nickname; }
};

// Asked each time the panel needs the agent, so a profile changed meanwhile shows in what comes next.
using AgentProfileSource = std::function<AgentProfile()>;
