#pragma once

#include "client/siteapi.h"
#include "config/sitelist.h"
#include "workspace/messagemodel.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class Desktop;
class Workspace;

// How the list, the chips and the alerts tell one site from another.
struct SiteTag
{
    QString shortName;
    QString colour;
};

// "店铺B 连接失败": what a site's rows, chip and the status line say while its polls fail.
QString siteFaultText(const QString &shortName);
// "[店铺A] 周女士": an alert's title once there is more than one site; the title as it was with one.
QString siteAlertTitle(const QString &shortName, const QString &title, int siteCount);

// The workspaces of the sites after the first: one each, each with its own client, folder and
// poll loop, so that a site that is down or refuses its key holds up nobody else. What a site's
// poll brings is taken into that site's workspace alone.
class SiteWorkspaces : public QObject
{
    Q_OBJECT
public:
    using SiteMaker = std::function<SiteApi *()>;
    // `makeSite` gives each workspace a client of its own; `desktop` is not owned.
    SiteWorkspaces(Desktop *desktop, SiteMaker makeSite, QObject *parent = nullptr);
    ~SiteWorkspaces() override;

    // A workspace for `site`, polling with `key`; `position` picks its default colour (the first
    // site is 0, so the sites here start at 1).
    Workspace *open(const BoundSite &site, int position, const QString &key);
    // The workspace goes; its folder stays on disk, as every binding's does.
    void close(Workspace *workspace);
    void closeAll();

    const QList<Workspace *> &workspaces() const { return m_workspaces; }
    SiteTag tag(const Workspace *workspace) const { return m_tags.value(workspace); }
    // The `position` it was opened with; 0 for none of these.
    int position(const Workspace *workspace) const { return m_positions.value(workspace); }
    // Whether the site's latest poll failed.
    bool isFailing(const Workspace *workspace) const { return m_failing.contains(workspace); }

signals:
    // A poll reply, already taken into the site's workspace and its histories written; what is
    // left to do (downloads, alerts) is in `merge`.
    void polled(Workspace *workspace, const PollReply &reply, const SiteMerge &merge);
    void failed(Workspace *workspace, const QString &err);
    // A site that was failing answers again.
    void recovered(Workspace *workspace);

private:
    Desktop *m_desktop = nullptr;
    SiteMaker m_makeSite;
    QList<Workspace *> m_workspaces;
    QHash<const Workspace *, SiteTag> m_tags;
    QHash<const Workspace *, bool> m_failing;
    QHash<const Workspace *, int> m_positions;
};
