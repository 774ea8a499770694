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

namespace {

// A notice is on until its moment has passed.
template <typename Map> bool stillOn(const Map &until, std::int64_t sessionId)
{
    const auto it = until.find(sessionId);
    return it != until.end() && std::chrono::steady_clock::now() < it->second;
}

} // namespace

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
    return stillOn(m_typingUntil, sessionId);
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
    return stillOn(m_visitorTypingUntil, sessionId);
}

} // namespace site
