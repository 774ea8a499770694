#include "presence.h"

namespace site {

void Presence::touch(std::int64_t agentId)
{
    m_lastSeen[agentId] = Clock::now();
}

bool Presence::isPresent(std::int64_t agentId) const
{
    const auto it = m_lastSeen.find(agentId);
    return it != m_lastSeen.end() && Clock::now() - it->second <= m_timings.presence;
}

void Presence::forget(std::int64_t agentId)
{
    m_lastSeen.erase(agentId);
}

void Presence::startTyping(std::int64_t sessionId)
{
    m_typingUntil[sessionId] = Clock::now() + m_timings.typing;
}

void Presence::stopTyping(std::int64_t sessionId)
{
    m_typingUntil.erase(sessionId);
}

bool Presence::isTyping(std::int64_t sessionId) const
{
    const auto it = m_typingUntil.find(sessionId);
    return it != m_typingUntil.end() && Clock::now() < it->second;
}

void Presence::startVisitorTyping(std::int64_t sessionId)
{
    m_visitorTypingUntil[sessionId] = Clock::now() + m_timings.typing;
}

void Presence::stopVisitorTyping(std::int64_t sessionId)
{
    m_visitorTypingUntil.erase(sessionId);
}

bool Presence::isVisitorTyping(std::int64_t sessionId) const
{
    const auto it = m_visitorTypingUntil.find(sessionId);
    return it != m_visitorTypingUntil.end() && Clock::now() < it->second;
}

} // namespace site
