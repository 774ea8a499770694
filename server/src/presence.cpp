/*
 * Keeps expiry moments and last-seen times in maps by agent or session id. No timer runs: each
 * question compares the stored moment with the steady clock, so an expired entry stays in its map
 * until it is erased or overwritten.
 */
#include "presence.h"

#include <algorithm>

namespace site {

void Presence::touch(std::int64_t agentId)
{
    m_lastSeen[agentId] = Clock::now();
}

void Presence::holdFor(std::int64_t agentId, std::chrono::milliseconds hold)
{
    const Clock::time_point until = Clock::now() + hold;
    auto &held = m_heldUntil[agentId];
    // A new entry starts at the clock's epoch, so the maximum takes `until`. A shorter hold can't
    // cut a longer one: 5 s asked right after 25 s leaves the 25 s.
    held = std::max(held, until);
}

bool Presence::isPresent(std::int64_t agentId) const
{
    const auto now = Clock::now();
    const auto seen = m_lastSeen.find(agentId);
    // With the default 30000 ms, a request exactly 30 s old still counts; past that, only a hold
    // keeps the agent present.
    if (seen != m_lastSeen.end() && now - seen->second <= m_timings.presence)
        return true;
    const auto held = m_heldUntil.find(agentId);
    return held != m_heldUntil.end() && now <= held->second;
}

void Presence::forget(std::int64_t agentId)
{
    m_lastSeen.erase(agentId);
    m_heldUntil.erase(agentId);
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
    // Starting again restarts the full span and does not add to what was left.
    m_typingUntil[sessionId] = Clock::now() + m_timings.typing;
}

void Presence::stopTyping(std::int64_t sessionId)
{
    m_typingUntil.erase(sessionId);
}

namespace {

// Zero for a missing entry and from the very moment stillOn turns false; 1.2 ms left is returned
// as 2 ms.
template <typename Map> std::chrono::milliseconds timeLeft(const Map &until, std::int64_t sessionId)
{
    const auto it = until.find(sessionId);
    const auto now = std::chrono::steady_clock::now();
    if (it == until.end() || it->second <= now)
        return std::chrono::milliseconds(0);
    // Rounded up: a hold cut to this ends once the notice is gone, not just before.
    return std::chrono::ceil<std::chrono::milliseconds>(it->second - now);
}

} // namespace

std::chrono::milliseconds Presence::typingLeft(std::int64_t sessionId) const
{
    return timeLeft(m_typingUntil, sessionId);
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

std::chrono::milliseconds Presence::visitorTypingLeft(std::int64_t sessionId) const
{
    return timeLeft(m_visitorTypingUntil, sessionId);
}

bool Presence::takeLapsedVisitorTyping(std::int64_t sessionId)
{
    const auto it = m_visitorTypingUntil.find(sessionId);
    // Erasing makes each lapse reported once. A notice ended by stopVisitorTyping has no entry
    // left, so it never counts as lapsed.
    if (it == m_visitorTypingUntil.end() || Clock::now() < it->second)
        return false;
    m_visitorTypingUntil.erase(it);
    return true;
}

} // namespace site
