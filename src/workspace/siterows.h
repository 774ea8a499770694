#pragma once
// One session list over several sites, decided without a widget.

#include "workspace/conversations.h"
#include "workspace/siteworkspaces.h"

#include <QList>
#include <QString>

// One site's list as its own conversations lay it out, and how the list marks the site.
struct SiteLayout
{
    SessionListLayout layout;
    SiteTag tag;
    bool failing = false;
};

// The rows of every site in one order (the order the rules name, ties by session id, then by
// site), each row told its site's place in `sites`; with two or more sites, each also carries the
// site's name and colour. `onlySite` (-1: every site) keeps that site's rows alone; the waiting
// count is of every site all the same. One site's layout comes back as it was.
SessionListLayout mergedSiteLayouts(const QList<SiteLayout> &sites, const QString &order, int onlySite = -1);

// A filter chip's text: the site's name, or that it cannot be reached.
QString siteChipText(const SiteTag &tag, bool failing);
