// Polls that wait for something to happen instead of answering "nothing new" at once.
#include "site.h"

#include "sitehttp.h"
#include "siteserver.h"

#include <algorithm>

namespace site {

bool Site::holdPoll(const Fields &fields, bool hasNews, std::int64_t version, const std::string &key,
                    std::chrono::milliseconds longest, std::function<bool()> changed,
                    std::chrono::milliseconds *held) const
{
    // Without both fields the asker polls the plain way, or has nothing to compare yet.
    if (!holdsPolls() || hasNews || !fields.get("wait_ms") || !fields.get("sv"))
        return false;
    if (SiteServer::resumedBy() != SiteServer::Resumed::No)
        return false;
    const std::int64_t asked = fields.integerOr("wait_ms", 0);
    if (fields.integerOr("sv", 0) != version)
        return false;
    const std::int64_t wait = std::min({asked, std::int64_t(m_options.pollWaitMaxMs), std::int64_t(longest.count())});
    if (wait <= 0)
        return false;
    const std::chrono::milliseconds timeout(wait);
    if (!SiteServer::parkRequest(key, timeout, std::move(changed)))
        return false;
    if (held)
        *held = timeout;
    return true;
}

} // namespace site
