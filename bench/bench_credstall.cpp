// The GUI thread's longest stall while the window starts and while it saves, with a credential
// store that never answers (QtKeychain against a Secret Service that swallows every call) beside
// the floor, the in-memory store, which answers at the next turn of the event loop. A 1 ms timer
// ticks all along; the longest gap between two ticks is the stall. Each case runs a few times and
// the table gives the median and the worst of the runs.
//
//   bench_credstall [runs]
//
// It needs a private D-Bus session with the hanging service and runs itself through
// tests/support/hanging-secret-service.sh when started on its own.
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "support/fakesite.h"
#include "support/workbenchfixture.h"
#include "system/credentialstore.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

class StallMeter : public QObject
{
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &StallMeter::onTick);
    }
    void start()
    {
        m_clock.start();
        m_last = 0;
        m_worst = 0;
        m_timer.start(1);
    }
    // The longest gap in ms, counting the one up to now.
    double stop()
    {
        onTick();
        m_timer.stop();
        return m_worst / 1000.0;
    }

private:
    void onTick()
    {
        const qint64 now = m_clock.nsecsElapsed() / 1000;
        m_worst = std::max(m_worst, now - m_last);
        m_last = now;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worst = 0;
};

// Runs the event loop for a while, the way the program's own loop would.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Figures
{
    double median = 0;
    double worst = 0;
};

Figures summarise(std::vector<double> stalls)
{
    std::sort(stalls.begin(), stalls.end());
    return {stalls[stalls.size() / 2], stalls.back()};
}

// config.ini of a bound agent on the fake site; the key in it in plain text when given, else in
// the store (where the hanging one never says so).
void prepareConfig(const FakeSite &site, CredentialStore *store, const QString &plainKey)
{
    setCredentialStore(store);
    {
        QSettings s(CsConfig::instance()->filePath(), QSettings::IniFormat);
        s.clear();
        s.setValue(QStringLiteral("cs/bound"), true);
        s.setValue(QStringLiteral("cs/siteUrl"), site.url());
        s.setValue(QStringLiteral("cs/agentName"), QStringLiteral("王小明"));
        s.setValue(QStringLiteral("chat/soundEnabled"), false);
        if (!plainKey.isEmpty())
            s.setValue(QStringLiteral("cs/key"), plainKey);
    }
    CsConfig::instance()->load();
}

enum class Case { StartPlainKey, StartKeyInStore, SaveNewKey, SaveWorkStatus, SaveAvatar };

const char *caseName(Case c)
{
    switch (c) {
    case Case::StartPlainKey:
        return "start-up, plain key in config.ini";
    case Case::StartKeyInStore:
        return "start-up, key only in the store";
    case Case::SaveNewKey:
        return "save of a new key";
    case Case::SaveWorkStatus:
        return "save of a work status";
    case Case::SaveAvatar:
        return "save of an avatar pick";
    }
    return "";
}

// One run of a case: the longest stall from just before it until 1.5 s after.
double measure(Case c, FakeSite &site, CredentialStore *store, int run)
{
    MemoryCredentialStore *memory = dynamic_cast<MemoryCredentialStore *>(store);
    if (memory)
        memory->entries.insert(QStringLiteral("cs/key"), QStringLiteral("key-in-store"));
    const bool startUp = c == Case::StartPlainKey || c == Case::StartKeyInStore;
    prepareConfig(site, store, c == Case::StartKeyInStore ? QString() : QStringLiteral("plain-key"));

    StallMeter meter;
    std::unique_ptr<CsMainWindow> window;
    if (!startUp) {
        window = std::make_unique<CsMainWindow>();
        window->show();
        runFor(300);
    }
    meter.start();
    runFor(20);
    switch (c) {
    case Case::StartPlainKey:
    case Case::StartKeyInStore:
        window = std::make_unique<CsMainWindow>();
        window->show();
        break;
    case Case::SaveNewKey:
        CsConfig::instance()->agentKey = QStringLiteral("new-key-%1").arg(run);
        CsConfig::instance()->save();
        break;
    case Case::SaveWorkStatus:
        // What the status menu calls with the agent's choice.
        QMetaObject::invokeMethod(window.get(), "setWorkStatus", Q_ARG(int, 2 + run % 2));
        break;
    case Case::SaveAvatar:
        QMetaObject::invokeMethod(
            window.get(), "onAvatarPicked",
            Q_ARG(QString, QStringLiteral("female/%1.gif").arg(run % 9 + 1, 2, 10, QLatin1Char('0'))));
        break;
    }
    runFor(1500);
    const double stall = meter.stop();
    if (c == Case::StartKeyInStore && !memory) {
        auto *status = window->findChild<QLabel *>(QStringLiteral("statusLabel"));
        if (status->text() != QStringLiteral("正在读取凭据…"))
            std::fprintf(stderr, "the Secret Service answered: it should hang\n");
    }
    return stall;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("CS_HANGING_SECRET_SERVICE")) {
#if defined(CS_HANGING_SECRET_SERVICE_SCRIPT) && defined(CS_HANGING_SECRETS_PROGRAM)
        std::vector<char *> args{const_cast<char *>("bash"), const_cast<char *>(CS_HANGING_SECRET_SERVICE_SCRIPT),
                                 const_cast<char *>(CS_HANGING_SECRETS_PROGRAM)};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("bash", args.data());
#endif
        std::fprintf(stderr, "run through tests/support/hanging-secret-service.sh\n");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", QFile::encodeName(home.path()));
    QDir().mkpath(home.filePath(QStringLiteral("runtime")));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.filePath(QStringLiteral("runtime"))));
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvanesti在线客服"));
    QApplication::setQuitOnLastWindowClosed(false);
    const int runs = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 5;

    FakeSite site;
    site.setReply(QStringLiteral("agent_poll"), FakeReply::ok(pollData(1, sessions({3, 4, 5}))));
    site.setReply(QStringLiteral("agent_status"), FakeReply::ok());
    site.setReply(QStringLiteral("agent_history"), FakeReply::ok({{QStringLiteral("messages"), QJsonArray()}}));

    MemoryCredentialStore memory;
    KeychainCredentialStore hanging(QCoreApplication::applicationName());
    // The first window pays for fonts, styles and pictures once; neither column should.
    prepareConfig(site, &memory, QStringLiteral("warm-up"));
    {
        CsMainWindow warmUp;
        warmUp.show();
        runFor(500);
    }

    std::printf("%-36s %24s %28s\n", "longest GUI stall, ms (median/worst)", "in-memory store (floor)",
                "Secret Service never answers");
    const Case cases[] = {Case::StartPlainKey, Case::StartKeyInStore, Case::SaveNewKey, Case::SaveWorkStatus,
                          Case::SaveAvatar};
    for (Case c : cases) {
        std::vector<double> floor, hung;
        for (int run = 0; run < runs; ++run) {
            floor.push_back(measure(c, site, &memory, run));
            hung.push_back(measure(c, site, &hanging, run));
        }
        const Figures f = summarise(floor);
        const Figures h = summarise(hung);
        std::printf("%-36s %13.1f / %8.1f %17.1f / %8.1f\n", caseName(c), f.median, f.worst, h.median, h.worst);
        std::fflush(stdout);
    }
    setCredentialStore(nullptr);
    return 0;
}
