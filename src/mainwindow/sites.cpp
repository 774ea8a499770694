// Several sites in one window: a workspace per site, their sessions in one list with filter chips,
// and the chat panel over the site of the session the agent opened.
#include "mainwindow/csmainwindow.h"

#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "config/csconfig.h"
#include "mainwindow/searchpane.h"
#include "mainwindow/sessionlist.h"
#include "settings/sitespage.h"
#include "store/csstore.h"
#include "theme/palette.h"
#include "visitor/visitorpanel.h"
#include "workspace/alertcenter.h"
#include "workspace/conversations.h"
#include "workspace/downloads.h"
#include "workspace/histories.h"
#include "workspace/outbox.h"
#include "workspace/pollloop.h"
#include "workspace/siterows.h"
#include "workspace/siteworkspaces.h"
#include "workspace/workspace.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>

namespace {
// The site's colour is both the border and the checked background. The failure colour shows on an
// unchecked chip only, because the checked rule turns the text white; siteChipText is told of the
// failure too.
QString chipStyle(const QString &colour, bool failing)
{
    return QStringLiteral("QPushButton{font-size:11px;padding:2px 8px;border:1px solid %1;border-radius:9px;"
                          "background:#ffffff;color:%2;}QPushButton:checked{background:%1;color:#ffffff;}")
        .arg(colour, failing ? QLatin1String(CsPalette::statusFailed) : QStringLiteral("#191919"));
}
} // namespace

// The row starts hidden and holds a single stretch. updateSiteChips relies on that stretch staying
// the last item: it counts the chips as count() - 1 and inserts before it.
QWidget *CsMainWindow::buildSiteChips(QWidget *parent)
{
    auto *chips = new QWidget(parent);
    chips->setObjectName(QStringLiteral("siteChips"));
    chips->setStyleSheet(QStringLiteral("background:#f7f7f7;"));
    auto *layout = new QHBoxLayout(chips);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(6);
    layout->addStretch(1);
    chips->hide();
    return chips;
}

// Makes the chips match the open sites: first their number, then the site, text, colour and
// checked state of each. Chips are reused, so one may stand for another site after a call. Call it
// whenever a site opens, closes, fails or recovers.
void CsMainWindow::updateSiteChips()
{
    auto *layout = qobject_cast<QHBoxLayout *>(m_siteChips->layout());
    const QList<Workspace *> sites = allWorkspaces();
    // A filter past the last site falls back to -1, which shows all sites.
    if (m_siteFilter >= sites.size())
        m_siteFilter = -1;
    m_siteChips->setVisible(sites.size() > 1);
    // "全部" and one chip per site, before the stretch; a chip is only ever deleted here, never
    // while its own click is being handled.
    const int wanted = sites.size() > 1 ? int(sites.size()) + 1 : 0;
    // The last chip sits at count() - 2, before the stretch. takeAt hands over the item, so both
    // the item and its button are deleted here. Going from three sites to one removes four chips
    // and leaves the stretch.
    while (layout->count() - 1 > wanted) {
        QLayoutItem *item = layout->takeAt(layout->count() - 2);
        delete item->widget();
        delete item;
    }
    while (layout->count() - 1 < wanted) {
        auto *chip = new QPushButton(m_siteChips);
        chip->setObjectName(QStringLiteral("siteChip"));
        chip->setCheckable(true);
        chip->setCursor(Qt::PointingHandCursor);
        // The site is read from the property at the time of the click, not captured, because the
        // chip may have been given another site since it was made.
        connect(chip, &QPushButton::clicked, this, [this, chip] {
            m_siteFilter = chip->property("site").toInt();
            updateSiteChips();
            renderSessionList();
        });
        layout->insertWidget(layout->count() - 1, chip);
    }
    for (int i = 0; i < wanted; ++i) {
        auto *chip = qobject_cast<QPushButton *>(layout->itemAt(i)->widget());
        // Chip 0 is "全部" with site -1, chip 1 the first site with 0, and so on: two sites make
        // chips for -1, 0 and 1.
        const int site = i - 1;
        const Workspace *ws = site < 0 ? nullptr : sites.at(site);
        const bool failing = ws && siteFailing(ws);
        const SiteTag tag = ws ? siteTagOf(ws) : SiteTag{QStringLiteral("全部"), QStringLiteral("#909399")};
        chip->setProperty("site", site);
        chip->setText(ws ? siteChipText(tag, failing) : tag.shortName);
        // Set on every chip at each pass: a click toggles a checkable button by itself, so
        // clicking the chosen chip would otherwise leave it unchecked, and the one chosen before
        // would stay checked.
        chip->setChecked(m_siteFilter == site);
        chip->setStyleSheet(chipStyle(tag.colour, failing));
    }
    // Needed with a single site too, so that the search drops sites that were closed.
    updateSearchSites();
}

void CsMainWindow::updateSearchSites()
{
    QStringList names;
    const QList<Workspace *> sites = allWorkspaces();
    // Names and workspaces are matched by index, so both lists keep the same order.
    for (const Workspace *ws : sites)
        names.append(siteNameOf(ws));
    // The search keeps to the site the chips chose.
    m_searchPane->setSites(sites, names, m_ws, m_siteFilter);
}

// The first site is always at index 0, the others follow by position. The sorting is done on a
// copy and leaves the order in m_sites alone.
QList<Workspace *> CsMainWindow::allWorkspaces() const
{
    QList<Workspace *> all{m_first};
    if (m_sites) {
        // In the configured order, whichever key was read first.
        QList<Workspace *> more = m_sites->workspaces();
        std::sort(more.begin(), more.end(), [this](const Workspace *a, const Workspace *b) {
            return m_sites->position(a) < m_sites->position(b);
        });
        all += more;
    }
    return all;
}

// 0 stands for the first site; the others have the positions from 1 up that openMoreSites gave
// them.
int CsMainWindow::siteOf(const Workspace *ws) const
{
    return ws == m_first || !m_sites ? 0 : m_sites->position(ws);
}

Workspace *CsMainWindow::workspaceOfSite(int site) const
{
    if (site == 0)
        return m_first;
    for (Workspace *ws : m_sites->workspaces()) {
        if (m_sites->position(ws) == site)
            return ws;
    }
    // No open workspace has this position, for instance while its key is still being read.
    // openSite takes this as leave to open one.
    return nullptr;
}

SiteTag CsMainWindow::siteTagOf(const Workspace *ws) const
{
    if (ws != m_first)
        return m_sites->tag(ws);
    // The first site has no entry in m_sites, so its tag is put together from the settings at each
    // call and follows a changed name or colour.
    const CsConfig *config = CsConfig::instance();
    const BoundSite first{config->siteUrl, config->agentName, config->siteShortName, config->siteColour};
    return {siteShortName(first), siteColour(first, 0)};
}

QString CsMainWindow::siteNameOf(const Workspace *ws) const
{
    return siteTagOf(ws).shortName;
}

bool CsMainWindow::siteFailing(const Workspace *ws) const
{
    if (ws == m_first)
        // With one site its faults have the status line and the status dot alone, as always.
        return m_firstFailing && siteCount() > 1;
    // Without further sites there is no m_sites, and nothing is failing.
    return m_sites && m_sites->isFailing(ws);
}

AlertCenter *CsMainWindow::alertsOf(const Workspace *ws) const
{
    // A workspace without a center of its own falls back to the first site's.
    return ws == m_first ? m_alerts : m_siteAlerts.value(ws, m_alerts);
}

AlertSettings CsMainWindow::configuredAlerts()
{
    const CsConfig *config = CsConfig::instance();
    // An empty sound stands for sound switched off. openSite hands this function itself to the
    // alert center, not a set of values read once.
    return {config->soundEnabled ? config->sound : QString(), config->alertRepeat, config->alertRepeatSeconds};
}

void CsMainWindow::stopAlerts()
{
    m_alerts->stop();
    for (AlertCenter *alerts : m_siteAlerts)
        alerts->stop();
}

// Builds m_sites with its handlers if needed, then opens each configured site, either at once with
// a key just typed or when the store has answered. Sites can therefore open in any order, and each
// carries the position it has in the settings.
void CsMainWindow::openMoreSites()
{
    const CsConfig *config = CsConfig::instance();
    if (!m_sites) {
        m_sites = new SiteWorkspaces(
            m_desktop, [] { return new CsClient; }, this);
        connect(m_sites, &SiteWorkspaces::polled, this, &CsMainWindow::onSitePolled);
        connect(m_sites, &SiteWorkspaces::failed, this, [this](Workspace *ws, const QString &err) {
            // Only the site's own rows and chip change; the others poll and send as before.
            showStatusError(StatusKind::Site, siteFaultText(siteNameOf(ws)) + QStringLiteral("："), err);
            updateSiteChips();
            renderSessionList();
        });
        connect(m_sites, &SiteWorkspaces::recovered, this, [this] {
            // The further sites share one status entry for faults, so it ends only when none of
            // them is failing: with two down, the first to recover leaves it up.
            const QList<Workspace *> more = m_sites->workspaces();
            if (std::none_of(more.cbegin(), more.cend(),
                             [this](const Workspace *ws) { return m_sites->isFailing(ws); }))
                endStatusError(StatusKind::Site);
            updateSiteChips();
            renderSessionList();
        });
    }
    // The first site has a name of its own in the alerts once there are others.
    m_alerts->setTitle(
        [this](const QString &visitor) { return siteAlertTitle(siteNameOf(m_first), visitor, siteCount()); });
    const QList<BoundSite> more = config->moreSites;
    for (int i = 0; i < more.size(); ++i) {
        const BoundSite site = more.at(i);
        // Position 0 belongs to the first site, so entry 0 of the list becomes site 1.
        const int position = i + 1;
        // A key typed in the settings just now is not asked back from the store.
        const QString fresh = m_freshSiteKeys.take(config->siteKeyEntry(site));
        // take() has removed the key from the map, so it serves one opening; a later one asks the
        // store.
        if (!fresh.isEmpty()) {
            openSite(site, position, fresh);
            continue;
        }
        // The pointer is captured guarded: it turns null when closeMoreSites deletes m_sites, and
        // the comparison rules out an object made since. With an empty key the site is not opened
        // and gets no chip.
        config->readSiteKey(site,
                            [this, site, position, sites = QPointer<SiteWorkspaces>(m_sites)](const QString &key) {
                                // A store that answers after the sites were closed or replaced speaks for none of them.
                                if (sites && sites == m_sites && !key.isEmpty())
                                    openSite(site, position, key);
                            });
    }
}

void CsMainWindow::openSite(const BoundSite &site, int position, const QString &key)
{
    // One workspace per position: a second key for the same site changes nothing.
    if (workspaceOfSite(position))
        return;
    Workspace *ws = m_sites->open(site, position, key);
    auto *alerts = new AlertCenter(m_desktop, &CsMainWindow::configuredAlerts, this, ws);
    alerts->setWorkspace(ws);
    alerts->setTray(m_tray);
    // The name is copied into the handlers below and stays until the site is opened again, while
    // the number of sites is asked for at each alert.
    const QString name = m_sites->tag(ws).shortName;
    alerts->setTitle([this, name](const QString &visitor) { return siteAlertTitle(name, visitor, siteCount()); });
    connect(alerts, &AlertCenter::trayAlertShown, this, [this, name](bool alerting) { showTrayAlert(alerting, name); });
    connect(alerts, &AlertCenter::badgeShown, this, &CsMainWindow::showAlertBadge);
    // The session id alone does not tell the site, so the position goes with it.
    connect(alerts, &AlertCenter::notificationClicked, this,
            [this, position](int sid) { openSessionFromNotification(sid, position); });
    m_siteAlerts.insert(ws, alerts);
    wireWorkspace(ws);
    // The key may have come long after the window was drawn, so the chips and rows are brought up
    // to date here.
    updateSiteChips();
    renderSessionList();
}

// Takes over the site list and the keys from an accepted dialog. It has to run before the
// workspaces are opened again, since openMoreSites reads moreSites and m_freshSiteKeys.
void CsMainWindow::applySiteEdits(const SitesPage &page)
{
    CsConfig *config = CsConfig::instance();
    // Assigned first, because `bound` below checks against the new list.
    config->moreSites = page.sites();
    // Two sites count as the same binding when they share a key entry, whatever else differs
    // between them.
    const auto bound = [config](const BoundSite &site) {
        const QString entry = config->siteKeyEntry(site);
        return std::any_of(config->moreSites.cbegin(), config->moreSites.cend(),
                           [config, &entry](const BoundSite &kept) { return config->siteKeyEntry(kept) == entry; });
    };
    for (const QPair<BoundSite, QString> &key : page.newKeys()) {
        // A key typed for a site that was taken out again in the same dialog is not stored.
        if (!bound(key.first))
            continue;
        m_freshSiteKeys.insert(config->siteKeyEntry(key.first), key.second);
        // The outcome is not waited for: openMoreSites takes the key from m_freshSiteKeys.
        config->writeSiteKey(key.first, key.second, [](bool) {});
    }
    // The key goes with the site; its folder stays, as every binding's does.
    for (const BoundSite &site : page.removed()) {
        // A site removed and then added again under the same entry keeps its key; otherwise the
        // key written just above would be deleted.
        if (!bound(site))
            config->removeSiteKey(site);
    }
}

// Leaves the window with the first site alone. openWorkspace calls it before deleting m_first,
// because the first site is brought to the front here and must still exist.
void CsMainWindow::closeMoreSites()
{
    if (!m_sites)
        return;
    // Done before anything is closed: m_ws would otherwise point to a closed workspace, and the
    // draft on screen could no longer go to its own site's folder.
    if (m_ws != m_first)
        bringToFront(m_first);
    const QList<Workspace *> more = m_sites->workspaces();
    for (Workspace *ws : more) {
        // The center is the workspace's child and goes with it.
        m_siteAlerts.remove(ws);
        // The alert center's entry has left the map by now, so stopAlerts cannot reach a center
        // that went with its workspace.
        m_sites->close(ws);
    }
    // Keys still being read belong to the sites that were.
    delete m_sites;
    // From here allWorkspaces lists the first site only, which makes updateSiteChips below remove
    // the chips and hide their row.
    m_sites = nullptr;
    m_siteFilter = -1;
    endStatusError(StatusKind::Site);
    updateSiteChips();
}

// Moves the chat panel, the visitor panel and the search to another site in three steps: put away
// the old conversation, empty the panel, attach the new site. No session is opened here; that is
// left to the caller.
void CsMainWindow::bringToFront(Workspace *ws)
{
    if (!ws || ws == m_ws)
        return;
    // The draft of the conversation on screen goes to its own site's folder.
    saveDrafts();
    Workspace *left = m_ws;
    // The old site is still m_ws at this point, so a currentChanged from it passes the check in
    // wireWorkspace and reaches the list's selection.
    left->choose(0);
    left->conversations()->setShownSessionId(0);
    left->inFront = false;
    // Uploads of the site left go on; their bars go with its conversation.
    m_chat->clearTransfers();
    // Session ids count per site, so nothing of the old conversation may stay in the panel when
    // m_ws changes.
    m_chat->clearMessages();
    m_chat->setSession(SessionEntry());
    m_chat->setInput(QString(), 0);
    m_ws = ws;
    m_ws->inFront = true;
    m_chat->setCannedReplies(m_ws->cannedReplies());
    m_visitorPanel->setStore(m_ws->store());
    // Each site has an outbox of its own, and the count shown is that of the site in front.
    showQueuedCount(m_ws->outbox()->queuedCount());
    updateSearchSites();
}

void CsMainWindow::onSitePolled(Workspace *ws, const PollReply &reply, const SiteMerge &merge)
{
    // Whatever the site had before its first cursor is old news: no alerts for it.
    alertsOf(ws)->takeCursor(reply.cursor);
    // The panel holds the store of the site in front; another site's sessions do not belong in it.
    if (ws == m_ws)
        m_visitorPanel->takeSessions(reply.sessions);
    startDownloadsAndAlerts(ws, merge);
    // Drawn again for a site in the background too, since all sites share one list.
    renderSessionList();
}

// Call it once per workspace, as openWorkspace and openSite do; a second call would run each
// handler twice. The handlers compare ws with m_ws when the signal arrives, so they follow
// whichever site is in front by then and need no rewiring in bringToFront.
void CsMainWindow::wireWorkspace(Workspace *ws)
{
    connect(ws->histories(), &Histories::restored, this, [this, ws] {
        // The first site's signal is also connected to onHistoriesRestored in openWorkspace, so it
        // is left out here.
        if (ws != m_first)
            renderSessionList();
    });
    connect(ws->histories(), &Histories::loaded, this,
            [this, ws](int sid, const SiteMerge &merge, bool changed) { onHistoryLoaded(ws, sid, merge, changed); });
    // Progress of a site in the background is dropped: the panel shows another site's
    // conversation, and a message id says nothing about its site.
    connect(ws->downloads(), &Downloads::progress, m_chat, [this, ws](qlonglong id, qint64 received, qint64 total) {
        if (ws == m_ws)
            m_chat->setTransferProgress(id, received, total, true);
    });
    connect(ws->downloads(), &Downloads::ended, m_chat, [this, ws](qlonglong id) {
        if (ws == m_ws)
            m_chat->endTransfer(id);
    });
    connect(ws->downloads(), &Downloads::cached, this, [this, ws](int sid, qlonglong id, const ChatMessage &message) {
        // Its bubble is made again, and finds its picture or file on disk.
        if (ws == m_ws && sid == m_ws->conversations()->currentSessionId())
            m_chat->updateMessage(id, message);
    });
    // The list's selection follows the current session, whoever chose it.
    connect(ws->conversations(), &Conversations::currentChanged, this, [this, ws](int sid) {
        if (ws == m_ws)
            selectSessionRow(sid);
    });
    // Only the site in front touches the panel here; messages of the others reach the list through
    // onSitePolled.
    connect(ws->conversations(), &Conversations::messagesAdded, this,
            [this, ws](int sid, const QList<ChatMessage> &added) {
                if (ws == m_ws)
                    onMessagesAdded(sid, added);
            });
    connect(ws->conversations(), &Conversations::messageConfirmed, this,
            [this, ws](int sid, qint64 localId, const ChatMessage &message) {
                if (ws == m_ws)
                    onMessageConfirmed(sid, localId, message);
            });
    // No check for the site in front here, nor in the store's handlers below: these faults are
    // reported whichever site they come from.
    connect(ws->conversations(), &Conversations::sessionsRefused, this, [this] {
        showStatus(
            StatusKind::Session, QStringLiteral("已跳过编号无效的会话"),
            plainTextToolTip(QStringLiteral("站点发来的会话编号不在 1 到 2147483647 之间，这些会话不显示也不保存")),
            CsPalette::statusFailed, true);
    });
    CsStore *store = ws->store();
    connect(store, &CsStore::writeFailed, this, [this](const QString &folder, bool diskFull, const QString &detail) {
        showStatus(StatusKind::Store, storeFailureText(folder, diskFull), plainTextToolTip(detail),
                   CsPalette::statusFailed, true);
    });
    connect(store, &CsStore::writesRecovered, this, [this] { endStatusError(StatusKind::Store); });
    connect(store, &CsStore::fileSetAside, this, [this](const QString &name, const QString &aside) {
        const QString text = setAsideText(name, aside);
        showStatus(StatusKind::DamagedFile, text, plainTextToolTip(text), CsPalette::statusFailed, true);
    });
    connectOutbox(ws);
}
