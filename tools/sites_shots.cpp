// Pictures of a workbench bound to two demo sites of the real site program: the list of both
// sites' sessions with their marks (sites-list.png), the list filtered by a chip
// (sites-chips.png) and the settings' site list (sites-settings.png).
//   cs_sites_shots <folder>   (under Xvfb with a throw-away HOME)
#include "client/csclient.h"
#include "config/agentsettings.h"
#include "liveshots.h"
#include "mainwindow/csmainwindow.h"
#include "settings/cssettingsdialog.h"
#include "settings/settingssite.h"
#include "shotsupport.h"

#include <QListWidget>
#include <QPushButton>

namespace {
// Waits 300 ms and then drains the event queue, so that changes made just before the call are
// painted before the grab. The result is false only when the picture could not be written.
bool save(QWidget &widget, const QString &path)
{
    QTest::qWait(300);
    QApplication::processEvents();
    return saveOnDesk(widget, path) || fail("could not write a picture");
}

bool run(const QString &folder)
{
    SiteFixture first(QString::fromUtf8(CS_SITE_PROGRAM));
    if (!startDemoAndBind(first))
        return false;
    // The second shop: the same demo, so its session ids are the first one's too.
    SiteFixture second(QString::fromUtf8(CS_SITE_PROGRAM));
    // Starts at -1, so a run that never sets it counts as failed. The command's output, trimmed of
    // its line end, is the agent key stored for the second site below.
    int exitCode = -1;
    const QString key =
        second.run({QStringLiteral("demo"), QStringLiteral("--files"), second.filesDir()}, &exitCode).trimmed();
    if (exitCode != 0 || key.isEmpty())
        return fail("the second demo could not be written");
    if (!second.start({}))
        return fail(qPrintable(second.error()));
    CsConfig *config = CsConfig::instance();
    config->siteShortName = QStringLiteral("花店");
    // The third field is the short name, and the chip loop below looks for this same text; change
    // both together.
    const BoundSite other{second.siteUrl(), QString(), QStringLiteral("茶叶铺"), QString()};
    config->moreSites = {other};
    bool written = false;
    // The result comes through the callback. A refused write leaves `written` false, so it ends in
    // the same message as one that never answered.
    config->writeSiteKey(other, key, [&written](bool ok) { written = ok; });
    if (!waitFor([&written] { return written; }, "the second key was not stored"))
        return false;
    config->save();

    CsMainWindow window;
    window.resize(1100, 700);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return fail("the window was not shown");
    auto *list = window.findChild<QListView *>(QStringLiteral("sessionList"));
    // Three sessions from each site make 6 rows. As the ids repeat, a list keyed by id alone would
    // stay at 3.
    if (!list || !waitFor([list] { return list->model()->rowCount() == 6; }, "both sites' sessions did not arrive"))
        return false;
    if (!save(window, folder + QStringLiteral("/sites-list.png")))
        return false;
    // The chips share one object name, so the text picks the site. If none matches, nothing is
    // clicked and the wait for 3 rows fails.
    for (QPushButton *chip : window.findChildren<QPushButton *>(QStringLiteral("siteChip"))) {
        if (chip->text() == QStringLiteral("茶叶铺"))
            chip->click();
    }
    if (!waitFor([list] { return list->model()->rowCount() == 3; }, "the chip did not filter"))
        return false;
    if (!save(window, folder + QStringLiteral("/sites-chips.png")))
        return false;

    CsClient client;
    ClientSettingsSite settingsSite(&client, [] { return 1; });
    CSSettingsDialog dialog(agentSettings(*config), &settingsSite);
    // The bind check given here does nothing and never calls its done callback; the picture needs
    // only the list.
    dialog.setSites({config->siteUrl, config->agentName, config->siteShortName, config->siteColour}, config->moreSites,
                    [](const QString &, const QString &, SettingsSite::BindCheckDone) {});
    dialog.show();
    auto *pages = dialog.findChild<QListWidget *>(QStringLiteral("settingsPages"));
    // The site page is expected last. The count is tested first because an empty list has no item
    // to ask for its text.
    if (!pages || pages->count() == 0 || pages->item(pages->count() - 1)->text() != QStringLiteral("站点"))
        return fail("the settings have no site page");
    pages->setCurrentRow(pages->count() - 1);
    return save(dialog, folder + QStringLiteral("/sites-settings.png"));
}
} // namespace

int main(int argc, char **argv)
{
    // Further arguments are dropped, since this tool takes only the folder.
    return runShots(argc, argv, "cs_sites_shots",
                    [](const QString &folder, const QStringList &) { return run(folder); });
}
