/*
 * Refills buckets only when they are looked at, from the time passed since, under one mutex.
 */
#include "ratelimit.h"

#include <algorithm>

namespace site {

namespace {

// Beyond this many addresses, the full buckets (nobody that asked lately) are dropped.
constexpr std::size_t kPruneAt = 10000;

} // namespace

// Both arguments are raised to at least 1, which rules out a division by zero. A burst of 60 per
// 60000 ms gives 1 token per second.
RateLimiter::RateLimiter(int burst, std::chrono::milliseconds window)
    : m_burst(std::max(1, burst))
    , m_perSecond(m_burst * 1000.0 / static_cast<double>(std::max<long long>(1, window.count())))
{}

double RateLimiter::refilled(const Bucket &bucket, Clock::time_point now) const
{
    const double seconds = std::chrono::duration<double>(now - bucket.at).count();
    return std::min(m_burst, bucket.tokens + std::max(0.0, seconds) * m_perSecond);
}

bool RateLimiter::take(const std::string &address, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Dropping a full bucket loses nothing, since an unknown address starts full as well.
    if (m_buckets.size() >= kPruneAt) {
        for (auto it = m_buckets.begin(); it != m_buckets.end();)
            it = refilled(it->second, now) >= m_burst ? m_buckets.erase(it) : std::next(it);
    }
    const auto found = m_buckets.find(address);
    Bucket bucket = found == m_buckets.end() ? Bucket{m_burst, now} : found->second;
    bucket.tokens = refilled(bucket, now);
    // The time never moves back, or the same interval would be credited twice.
    bucket.at = std::max(bucket.at, now);
    const bool allowed = bucket.tokens >= 1.0;
    if (allowed)
        bucket.tokens -= 1.0;
    m_buckets[address] = bucket;
    return allowed;
}

} // namespace site
