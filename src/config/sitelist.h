#pragma once
// The sites the workbench is bound to. The first is the binding config.ini has always held; the
// others come after it in the order the agent added them.

#include <QList>
#include <QString>
#include <QStringList>

struct BoundSite
{
    QString siteUrl;
    QString agentName;
    // As the agent chose them; empty for the defaults (siteShortName, siteColour).
    QString shortName;
    QString colour;

    bool operator==(const BoundSite &other) const;
    bool operator!=(const BoundSite &other) const { return !(*this == other); }
};

// The host of a site's address, as the agent typed it or normalised; the address itself when it
// has none.
QString siteHost(const QString &siteUrl);
// What rows, chips and alerts call the site: the agent's short name, else the host.
QString siteShortName(const BoundSite &site);
// The site's mark: the agent's colour when it is a colour, else the palette's, by position.
QString siteColour(const BoundSite &site, int position);
// The palette the defaults come from, in order.
const QStringList &siteColourPalette();

// config.ini holds the sites after the first as lists of equal length, one entry per site; a
// shorter list (a hand-edited file) leaves the rest of its field empty. Sites without an address
// are dropped.
struct SiteListFields
{
    QStringList urls;
    QStringList agentNames;
    QStringList shortNames;
    QStringList colours;
};
QList<BoundSite> sitesFromFields(const SiteListFields &fields);
SiteListFields fieldsFromSites(const QList<BoundSite> &sites);
