#include "workspace/siterows.h"

#include <algorithm>
#include <limits>

SessionListLayout mergedSiteLayouts(const QList<SiteLayout> &sites, const QString &order, int onlySite)
{
    if (sites.size() == 1 && onlySite <= 0)
        return sites.first().layout;
    SessionListLayout merged;
    for (int site = 0; site < sites.size(); ++site) {
        const SiteLayout &part = sites.at(site);
        merged.waiting += part.layout.waiting;
        if (part.layout.refreshMs > 0)
            merged.refreshMs =
                merged.refreshMs == 0 ? part.layout.refreshMs : qMin(merged.refreshMs, part.layout.refreshMs);
        if (onlySite >= 0 && site != onlySite)
            continue;
        for (SessionRow row : part.layout.rows) {
            row.site = site;
            if (sites.size() > 1) {
                row.siteName = part.tag.shortName;
                row.siteColour = part.tag.colour;
                row.siteFailing = part.failing;
            }
            merged.rows.append(row);
        }
    }
    const auto byId = [](const SessionRow &a, const SessionRow &b) {
        return a.id != b.id ? a.id < b.id : a.site < b.site;
    };
    if (order == QLatin1String("activity")) {
        std::stable_sort(merged.rows.begin(), merged.rows.end(), [&byId](const SessionRow &a, const SessionRow &b) {
            return a.latestAt != b.latestAt ? a.latestAt > b.latestAt : byId(a, b);
        });
    } else if (order == QLatin1String("waiting")) {
        const auto since = [](const SessionRow &row) {
            return row.waitingSince < 0 ? std::numeric_limits<qint64>::max() : row.waitingSince;
        };
        std::stable_sort(merged.rows.begin(), merged.rows.end(),
                         [&byId, &since](const SessionRow &a, const SessionRow &b) {
                             return since(a) != since(b) ? since(a) < since(b) : byId(a, b);
                         });
    } else {
        std::stable_sort(merged.rows.begin(), merged.rows.end(), byId);
    }
    return merged;
}

QString siteChipText(const SiteTag &tag, bool failing)
{
    return failing ? siteFaultText(tag.shortName) : tag.shortName;
}
