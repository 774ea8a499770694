#pragma once
// A token bucket per client address: `burst` requests at once, refilled at `burst` per `window`.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace site {

class RateLimiter
{
public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(int burst, std::chrono::milliseconds window);

    // Takes one token of `address`'s bucket; false when it is empty.
    bool take(const std::string &address, Clock::time_point now = Clock::now());

private:
    struct Bucket
    {
        double tokens;
        Clock::time_point at;
    };
    double refilled(const Bucket &bucket, Clock::time_point now) const;

    double m_burst;
    double m_perSecond;
    std::mutex m_mutex;
    std::map<std::string, Bucket> m_buckets;
};

} // namespace site
