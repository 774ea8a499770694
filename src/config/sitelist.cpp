#include "config/sitelist.h"

#include <QRegularExpression>
#include <QUrl>

bool BoundSite::operator==(const BoundSite &other) const
{
    return siteUrl == other.siteUrl && agentName == other.agentName && shortName == other.shortName &&
           colour == other.colour;
}

QString siteHost(const QString &siteUrl)
{
    const QString trimmed = siteUrl.trimmed();
    // An address typed without a scheme would read as a path.
    const QUrl url = QUrl::fromUserInput(trimmed);
    const QString host = url.host();
    return host.isEmpty() ? trimmed : host;
}

QString siteShortName(const BoundSite &site)
{
    const QString chosen = site.shortName.trimmed();
    return chosen.isEmpty() ? siteHost(site.siteUrl) : chosen;
}

const QStringList &siteColourPalette()
{
    // Far enough apart to tell at a glance on a white row, none of them the list's alert colours.
    static const QStringList palette{QStringLiteral("#409eff"), QStringLiteral("#67c23a"), QStringLiteral("#9b59b6"),
                                     QStringLiteral("#e67e22"), QStringLiteral("#16a085"), QStringLiteral("#34495e")};
    return palette;
}

QString siteColour(const BoundSite &site, int position)
{
    // Only "#rrggbb": the mark is drawn from it, and the core knows no colour names.
    static const QRegularExpression hex(QStringLiteral("^#[0-9a-fA-F]{6}$"));
    const QString chosen = site.colour.trimmed();
    if (hex.match(chosen).hasMatch())
        return chosen.toLower();
    const QStringList &palette = siteColourPalette();
    return palette.at(qMax(0, position) % palette.size());
}

QList<BoundSite> sitesFromFields(const SiteListFields &fields)
{
    QList<BoundSite> sites;
    for (int i = 0; i < fields.urls.size(); ++i) {
        BoundSite site{fields.urls.at(i).trimmed(), fields.agentNames.value(i), fields.shortNames.value(i),
                       fields.colours.value(i)};
        if (!site.siteUrl.isEmpty())
            sites.append(site);
    }
    return sites;
}

SiteListFields fieldsFromSites(const QList<BoundSite> &sites)
{
    SiteListFields fields;
    for (const BoundSite &site : sites) {
        fields.urls.append(site.siteUrl);
        fields.agentNames.append(site.agentName);
        fields.shortNames.append(site.shortName);
        fields.colours.append(site.colour);
    }
    return fields;
}
