// Pictures of the screens an agent looks at all day, on the real window bound to the demo site:
// the empty input and search field, a long status line, the automatic away state, a search with
// hits, the keyboard focus after a few Tab presses, and the settings dialog. Run it on the xcb
// platform (tools/ui-shots.sh starts Xvfb); the names get the suffix given, e.g. "-before".
//   cs_ui_shots <folder> <suffix>
#include "app/startup.h"
#include "client/csclient.h"
#include "config/agentsettings.h"
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "settings/cssettingsdialog.h"
#include "settings/settingssite.h"
#include "shotsupport.h"
#include "store/csstore.h"
#include "support/sitefixture.h"
#include "support/throwawaysettings.h"
#include "system/credentialstore.h"
#include "workspace/presence.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QNetworkReply>
#include <QPainter>
#include <QStandardPaths>
#include <QTest>
#include <QTextEdit>

#include <cstdio>
#include <functional>

namespace {

bool fail(const char *what)
{
    return shotFailed(what);
}

bool waitFor(const std::function<bool()> &done, const char *what)
{
    return waitForShot(done, what);
}

bool save(QWidget &widget, const QString &path)
{
    QApplication::processEvents();
    return saveOnDesk(widget, path) || fail("could not write a picture");
}

bool run(const QString &folder, const QString &suffix)
{
    const auto out = [&](const char *name) {
        return folder + QLatin1Char('/') + QLatin1String(name) + suffix + QStringLiteral(".png");
    };
    SiteFixture site(QString::fromUtf8(CS_SITE_PROGRAM));
    int exitCode = -1;
    const QString key =
        site.run({QStringLiteral("demo"), QStringLiteral("--files"), site.filesDir()}, &exitCode).trimmed();
    if (exitCode != 0 || key.isEmpty())
        return fail("demo data could not be written");
    // No held polls: the pictures wait for the window to have no request open.
    if (!site.start({QStringLiteral("--poll-wait-max-ms"), QStringLiteral("0")}))
        return fail(qPrintable(site.error()));

    CsConfig *config = CsConfig::instance();
    config->bound = true;
    config->agentKey = key;
    config->siteUrl = site.siteUrl();
    config->workStatus = 1;
    config->soundEnabled = false;
    config->save();

    CsMainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return fail("the window was not shown");
    auto *list = window.findChild<QListView *>(QStringLiteral("sessionList"));
    if (!waitFor([&] { return list->model()->rowCount() >= 3; }, "the demo sessions did not arrive"))
        return false;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    if (!waitFor([&] { return window.findChildren<QNetworkReply *>().isEmpty(); }, "the history did not arrive"))
        return false;
    QTest::qWait(500);
    if (!save(window, out("ui-empty-fields")))
        return false;

    auto *status = window.findChild<QLabel *>(QStringLiteral("statusLabel"));
    status->setText(QStringLiteral("文件超过站点上限（20 MB），未发送"));
    if (!save(window, out("ui-long-status")))
        return false;

    // The presence goes away as after minutes without input.
    auto *presence = window.findChild<Presence *>();
    presence->report(3);
    emit presence->wentAway(5);
    if (!save(window, out("ui-auto-away")))
        return false;
    presence->report(1);
    emit presence->cameBack(1);

    auto *field = window.findChild<QLineEdit *>(QStringLiteral("searchField"));
    field->setFocus();
    field->setText(QStringLiteral("您好"));
    QTest::qWait(1500);
    if (!save(window, out("ui-search")))
        return false;
    field->clear();

    list->setFocus();
    for (int i = 0; i < 2; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    if (!save(window, out("ui-focus")))
        return false;

    // A "/" that no canned reply matches.
    auto *input = window.findChild<QTextEdit *>(QStringLiteral("messageInput"));
    input->setFocus();
    QTest::keyClicks(input, QStringLiteral("/zzz"));
    if (!save(window, out("ui-canned-nomatch")))
        return false;
    input->clear();

    CsClient client;
    ClientSettingsSite settingsSite(&client, [] { return 1; });
    CSSettingsDialog dialog(agentSettings(*config), &settingsSite);
    dialog.show();
    QTest::qWait(300);
    if (!save(dialog, out("ui-settings")))
        return false;
    // The later sections, where there are pages for them.
    if (auto *pages = dialog.findChild<QListWidget *>(QStringLiteral("settingsPages"))) {
        pages->setCurrentRow(2);
        if (!save(dialog, out("ui-settings-list")))
            return false;
        pages->setCurrentRow(1);
        if (!save(dialog, out("ui-settings-alerts")))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    setUpApplication(app);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    const QString suffix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    QDir().mkpath(folder);

    MemoryCredentialStore store;
    useThrowAwaySettings(store);
    const QString data = CsStore().dataRootPath();
    if (!data.isEmpty())
        QDir(data).removeRecursively();
    return run(folder, suffix) ? 0 : 1;
}
