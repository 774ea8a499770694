#pragma once
// Who is present and who is typing. Both only matter while the server runs, so they live in
// memory; the caller serialises access (the database's lock).
#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace site {

struct SiteTimings
{
    // An agent with work status 1 counts as online while its last request is this recent, so a
    // workbench that was shut down without going offline stops receiving sessions.
    std::chrono::milliseconds presence{30000};
    std::chrono::milliseconds typing{5000};
};

class Presence
{
public:
    explicit Presence(SiteTimings timings)
        : m_timings(timings)
    {}

    // Every request of an agent counts as its presence, and a held poll for as long as it holds.
    void touch(std::int64_t agentId);
    void holdFor(std::int64_t agentId, std::chrono::milliseconds hold);
    bool isPresent(std::int64_t agentId) const;
    void forget(std::int64_t agentId);

    // "对方正在输入…" for a while after the agent said it types, or until it stops.
    void startTyping(std::int64_t sessionId);
    void stopTyping(std::int64_t sessionId);
    bool isTyping(std::int64_t sessionId) const;
    // How long the notice still shows; zero when it does not.
    std::chrono::milliseconds typingLeft(std::int64_t sessionId) const;
    // The same for the visitor of a session, shown to the agent.
    void startVisitorTyping(std::int64_t sessionId);
    void stopVisitorTyping(std::int64_t sessionId);
    bool isVisitorTyping(std::int64_t sessionId) const;
    std::chrono::milliseconds visitorTypingLeft(std::int64_t sessionId) const;
    // True once for a notice whose time has run out (and forgets it): the agent has a change to see.
    bool takeLapsedVisitorTyping(std::int64_t sessionId);

private:
    using Clock = std::chrono::steady_clock;
    SiteTimings m_timings;
    std::unordered_map<std::int64_t, Clock::time_point> m_lastSeen;
    std::unordered_map<std::int64_t, Clock::time_point> m_heldUntil;
    std::unordered_map<std::int64_t, Clock::time_point> m_typingUntil;
    std::unordered_map<std::int64_t, Clock::time_point> m_visitorTypingUntil;
};

} // namespace site
