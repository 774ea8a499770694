// Pictures of the settings dialog: as it opens on a fresh installation, and after a successful
// bind check against a fake site on 127.0.0.1. Uses the standard-paths test mode and an in-memory
// credential store, so nothing of the real user's settings is read or written.
//   settings_shots <folder>
#include "app/startup.h"
#include "client/csclient.h"
#include "config/agentsettings.h"
#include "config/csconfig.h"
#include "settings/cssettingsdialog.h"
#include "settings/settingssite.h"
#include "shotsupport.h"
#include "support/fakesite.h"
#include "support/throwawaysettings.h"
#include "system/credentialstore.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>

namespace {

// The dialog is translucent around its card; a light desk behind it shows the shadow.
bool shoot(QWidget &dialog, const QString &path)
{
    return saveOnDesk(dialog, path);
}

} // namespace

int main(int argc, char **argv)
{
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    setUpApplication(app);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);

    MemoryCredentialStore store;
    useThrowAwaySettings(store);

    CsClient client;
    ClientSettingsSite settingsSite(&client, [] { return CsConfig::instance()->workStatus; });
    const AgentSettings stored = agentSettings(*CsConfig::instance());
    CSSettingsDialog before(stored, &settingsSite);
    before.show();
    QApplication::processEvents();
    if (!shoot(before, folder + QStringLiteral("/settings-before.png")))
        return 1;

    FakeSite site;
    site.setReply(QStringLiteral("bind_check"),
                  FakeReply::ok({{QStringLiteral("agent_name"), QStringLiteral("王小明")},
                                 {QStringLiteral("agent_nickname"), QStringLiteral("小王")},
                                 {QStringLiteral("agent_avatar"), QStringLiteral("/static/cs_avatar/female/05.gif")}}));
    CSSettingsDialog after(stored, &settingsSite);
    after.findChild<QLineEdit *>(QStringLiteral("siteEdit"))->setText(site.url());
    after.findChild<QLineEdit *>(QStringLiteral("keyEdit"))->setText(QStringLiteral("demo-agent-key"));
    after.show();
    QMetaObject::invokeMethod(&after, "onTest");
    auto *status = after.findChild<QLabel *>(QStringLiteral("bindStatus"));
    for (int i = 0; i < 500 && !status->text().startsWith(QStringLiteral("绑定")); ++i)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    if (!after.isBound())
        return 2;
    if (!shoot(after, folder + QStringLiteral("/settings-after.png")))
        return 1;

    // The greeting and the sound rows lie below the fold.
    QScrollBar *bar = after.findChild<QScrollArea *>()->verticalScrollBar();
    bar->setValue(bar->maximum());
    QApplication::processEvents();
    return shoot(after, folder + QStringLiteral("/settings-lower.png")) ? 0 : 1;
}
