#pragma once
// What the picture tools that drive the real window against the real site share: complaints
// that name the tool, waiting with a bound, a session's row of the list, the demo site, and a
// start in Qt's standard-paths test mode with throw-away settings, so that nothing of the real
// user is read or written.
#include "app/startup.h"
#include "config/csconfig.h"
#include "store/csstore.h"
#include "support/sitefixture.h"
#include "support/throwawaysettings.h"
#include "system/credentialstore.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QListView>
#include <QStandardPaths>
#include <QTest>

#include <cstdio>
#include <functional>

// The tool's name at the start of its complaints; main sets it.
inline const char *&shotToolName()
{
    static const char *name = "shots";
    return name;
}

inline bool fail(const char *what)
{
    std::fprintf(stderr, "%s: %s\n", shotToolName(), what);
    return false;
}

inline bool waitFor(const std::function<bool()> &done, const char *what, int timeoutMs = 20000)
{
    return QTest::qWaitFor(done, timeoutMs) || fail(what);
}

// Invalid while the list has no row of the session.
inline QModelIndex rowOf(QListView *list, int sessionId)
{
    for (int i = 0; i < list->model()->rowCount(); ++i) {
        const QModelIndex index = list->model()->index(i, 0);
        if (index.data(Qt::UserRole).toInt() == sessionId)
            return index;
    }
    return QModelIndex();
}

// The site program on `site` with the demo data, bound to by the workbench's settings as its demo
// agent, online and silent. Typing notices last long enough to be in the pictures.
inline bool startDemoAndBind(SiteFixture &site)
{
    int exitCode = -1;
    const QString key =
        site.run({QStringLiteral("demo"), QStringLiteral("--files"), site.filesDir()}, &exitCode).trimmed();
    if (exitCode != 0 || key.isEmpty())
        return fail("demo data could not be written");
    // No held polls: the tools wait for the window to have no request open, which a held poll
    // never lets happen.
    if (!site.start({QStringLiteral("--typing-ms"), QStringLiteral("120000"), QStringLiteral("--poll-wait-max-ms"),
                     QStringLiteral("0")}))
        return fail(qPrintable(site.error()));
    CsConfig *config = CsConfig::instance();
    config->bound = true;
    config->agentKey = key;
    config->siteUrl = site.siteUrl();
    config->workStatus = 1;
    config->soundEnabled = false;
    return true;
}

// Shows the window and waits for the demo's three sessions in its list, which it returns.
inline QListView *showWithDemoSessions(QWidget &window)
{
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        fail("the window was not shown");
        return nullptr;
    }
    auto *list = window.findChild<QListView *>(QStringLiteral("sessionList"));
    if (!list || !waitFor([&] { return list->model()->rowCount() == 3; }, "the demo sessions did not arrive"))
        return nullptr;
    return list;
}

// main: `run` gets the output folder (made) and the arguments after it.
inline int runShots(int argc, char **argv, const char *name,
                    const std::function<bool(const QString &folder, const QStringList &more)> &run)
{
    shotToolName() = name;
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    setUpApplication(app);
    QStringList args = QApplication::arguments().mid(1);
    const QString folder = args.isEmpty() ? QStringLiteral(".") : args.takeFirst();
    QDir().mkpath(folder);

    MemoryCredentialStore store;
    useThrowAwaySettings(store);
    const QString data = CsStore().dataRootPath();
    if (!data.isEmpty())
        QDir(data).removeRecursively();
    return run(folder, args) ? 0 : 1;
}
