#pragma once
// What a held poll waits for: a version per agent and per visitor session that moves on with every
// write that person must see, and an event raised with it. Versions live in memory only; each is a
// number of milliseconds since the epoch, at least the run's start, so a version handed out by an
// earlier run does not match one of this run.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace site {

class Changes
{
public:
    Changes();

    // The event keys a held poll parks under.
    static std::string agentKey(std::int64_t agentId);
    static std::string sessionKey(std::int64_t sessionId);

    // Moves the version on and raises the event; from any thread, any lock held.
    void raiseAgent(std::int64_t agentId);
    void raiseSession(std::int64_t sessionId);

    std::int64_t agentVersion(std::int64_t agentId) const;
    std::int64_t sessionVersion(std::int64_t sessionId) const;

    // Called with the key after every raise, outside this object's lock.
    void setListener(std::function<void(const std::string &key)> listener);

private:
    using Versions = std::unordered_map<std::int64_t, std::int64_t>;
    void raise(Versions &versions, std::int64_t id, const std::string &key);
    std::int64_t versionIn(const Versions &versions, std::int64_t id) const;

    mutable std::mutex m_mutex;
    std::int64_t m_start = 0;
    std::int64_t m_last = 0;
    Versions m_agents;
    Versions m_sessions;
    std::function<void(const std::string &)> m_listener;
};

} // namespace site
