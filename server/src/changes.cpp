/*
 * Hands out version numbers per agent and per session, and tells one listener whenever one moves.
 * A raise takes the next number under the mutex, stores it for the id, and then calls the listener
 * with the text key. Both maps draw on the same m_last, so no two raises in a run share a number.
 */
#include "changes.h"

#include <algorithm>
#include <chrono>

namespace site {

namespace {

std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

Changes::Changes()
    : m_start(nowMs())
    , m_last(m_start)
{}

std::string Changes::agentKey(std::int64_t agentId)
{
    return "agent:" + std::to_string(agentId);
}

std::string Changes::sessionKey(std::int64_t sessionId)
{
    return "session:" + std::to_string(sessionId);
}

void Changes::raiseAgent(std::int64_t agentId)
{
    raise(m_agents, agentId, agentKey(agentId));
}

void Changes::raiseSession(std::int64_t sessionId)
{
    raise(m_sessions, sessionId, sessionKey(sessionId));
}

void Changes::raise(Versions &versions, std::int64_t id, const std::string &key)
{
    std::function<void(const std::string &)> listener;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Following the clock keeps versions ahead of what a run started later begins with; the
        // count only decides when two changes fall within one millisecond.
        m_last = std::max(m_last + 1, nowMs());
        versions[id] = m_last;
        // The copy is called after the lock is gone, so the listener may ask for a version without
        // deadlocking on this non-recursive mutex.
        listener = m_listener;
    }
    if (listener)
        listener(key);
}

std::int64_t Changes::versionIn(const Versions &versions, std::int64_t id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = versions.find(id);
    // An id not raised in this run reads as the start time, and the first raise gives at least
    // m_start + 1.
    return it == versions.end() ? m_start : it->second;
}

std::int64_t Changes::agentVersion(std::int64_t agentId) const
{
    return versionIn(m_agents, agentId);
}

std::int64_t Changes::sessionVersion(std::int64_t sessionId) const
{
    return versionIn(m_sessions, sessionId);
}

void Changes::setListener(std::function<void(const std::string &)> listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listener = std::move(listener);
}

} // namespace site
