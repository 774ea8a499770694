/*
 * Runs a background workspace for each added site and passes its poll results on as signals.
 * Opening registers the workspace, connects its poll loop, begins loading what is on disk and
 * starts polling last. Each reply is merged and changed histories written before listeners hear of
 * it. Closing unregisters first, then writes and deletes.
 */
#include "workspace/siteworkspaces.h"

#include "platform/desktop.h"
#include "workspace/conversations.h"
#include "workspace/histories.h"
#include "workspace/pollloop.h"
#include "workspace/workspace.h"

#include <QDateTime>

QString siteFaultText(const QString &shortName)
{
    return QStringLiteral("%1 连接失败").arg(shortName);
}

QString siteAlertTitle(const QString &shortName, const QString &title, int siteCount)
{
    if (siteCount < 2)
        return title;
    // Both values go in at one pass, so a "%2" inside a site name stays literal.
    return QStringLiteral("[%1] %2").arg(shortName, title);
}

SiteWorkspaces::SiteWorkspaces(Desktop *desktop, SiteMaker makeSite, QObject *parent)
    : QObject(parent)
    , m_desktop(desktop)
    , m_makeSite(std::move(makeSite))
{}

SiteWorkspaces::~SiteWorkspaces()
{
    // Left to QObject's child cleanup, the workspaces would go without this write of their
    // histories.
    closeAll();
}

Workspace *SiteWorkspaces::open(const BoundSite &site, int position, const QString &key)
{
    auto *workspace = new Workspace(
        m_makeSite(), BindingPlace{site.siteUrl, site.agentName, key}, m_desktop, [key] { return key; }, this);
    // Otherwise takePoll would make the reply's first session current here.
    workspace->inFront = false;
    m_workspaces.append(workspace);
    m_tags.insert(workspace, {siteShortName(site), siteColour(site, position)});
    m_positions.insert(workspace, position);
    connect(workspace->poller(), &PollLoop::replied, this, [this, workspace](const PollReply &reply) {
        // remove() counts what it took out, so recovery is announced once per run of failures,
        // ahead of the reply.
        if (m_failing.remove(workspace) > 0)
            emit recovered(workspace);
        const SiteMerge merge = workspace->takePoll(reply, m_desktop->now().toMSecsSinceEpoch());
        workspace->conversations()->writeChangedHistories();
        emit polled(workspace, reply, merge);
    });
    connect(workspace->poller(), &PollLoop::failed, this, [this, workspace](const QString &err) {
        m_failing.insert(workspace, true);
        emit failed(workspace, err);
    });
    // What the folder holds first, as for the first site; the polls wait for the histories.
    workspace->histories()->loadIndex();
    workspace->histories()->restoreFiles();
    workspace->poller()->start();
    return workspace;
}

void SiteWorkspaces::close(Workspace *workspace)
{
    // A pointer that is not listed, or was closed before, is never dereferenced.
    if (!m_workspaces.removeOne(workspace))
        return;
    m_tags.remove(workspace);
    m_failing.remove(workspace);
    m_positions.remove(workspace);
    // What it had in hand goes to its own folder first.
    workspace->conversations()->writeChangedHistories();
    delete workspace;
}

void SiteWorkspaces::closeAll()
{
    while (!m_workspaces.isEmpty())
        close(m_workspaces.last());
}
