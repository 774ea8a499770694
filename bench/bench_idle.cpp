// What the running program costs while nothing happens: a site whose every poll brings no change,
// over a store with histories (1,000 sessions with 100 messages each, 100,000 messages) and over
// the same program with 10 such sessions, offscreen and on the xcb platform under an Xvfb of its
// own (left out, with a line saying so, when Xvfb is missing). For 60 s (--idle-seconds=N or
// CS_BENCH_IDLE_SECONDS for another span) it reads CPU and wake-ups from /proc/<pid>/task:
// "core_percent" is the CPU time as a share of one core, "wakeups_per_s" the context switches,
// "rss_MB" the resident memory at the end, "polls" the polls meanwhile. Beside it the floor,
// measured the same way: a bare Qt program that asks the same site the same question every two
// seconds and parses the reply. CS_BENCH_APP names another build of the program to compare with.
// Linux only (/proc). Five runs: at 60 s it ends by itself in about six minutes, at
// --idle-seconds=10 in about a minute; the temporary folder, the programs and the X server go
// with it.
#include "benchhome.h"
#include "benchstore.h"
#include "procstat.h"
#include "support/fakesite.h"
#include "xvfb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr int kSessions = 1000;
constexpr int kFewSessions = 10;
constexpr int kMessagesPerSession = 100;

FakeSite *g_site = nullptr;
QString g_root;
QString g_display; // the benchmark's own X server, empty when there is none
int g_idleSeconds = 0;

QJsonObject idlePoll(int sessions)
{
    return QJsonObject{{QStringLiteral("cursor"), 5000},
                       {QStringLiteral("agent_name"), QLatin1String(kBenchAgentName)},
                       {QStringLiteral("work_status"), 1},
                       {QStringLiteral("sessions"), benchSessions(sessions, true)},
                       {QStringLiteral("messages"), QJsonArray()}};
}

QString dataDirFor(int sessions)
{
    return g_root + QStringLiteral("/data%1").arg(sessions);
}

struct ProcessSample
{
    double cpuSeconds = 0;
    qint64 switches = 0;
};

// CPU time (ns, from schedstat) and context switches of every thread of the process; the
// clock ticks of /proc/<pid>/stat are too coarse for a program that barely runs.
ProcessSample sample(qint64 pid)
{
    ProcessSample s;
    const QStringList tasks =
        QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        const QString base = QStringLiteral("/proc/%1/task/%2/").arg(pid).arg(task);
        QFile schedstat(base + QStringLiteral("schedstat"));
        if (schedstat.open(QIODevice::ReadOnly))
            s.cpuSeconds += double(schedstat.readAll().split(' ').value(0).toLongLong()) / 1e9;
        QFile status(base + QStringLiteral("status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                s.switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return s;
}

QProcessEnvironment programEnvironment(const QString &platform)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (platform == QLatin1String("xcb"))
        env.insert(QStringLiteral("DISPLAY"), g_display);
    env.insert(QStringLiteral("HOME"), g_root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), g_root + QStringLiteral("/home/runtime"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), g_root + QStringLiteral("/home/.config"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
}

int idleSeconds()
{
    if (g_idleSeconds > 0)
        return g_idleSeconds;
    const int seconds = qEnvironmentVariableIntValue("CS_BENCH_IDLE_SECONDS");
    return seconds > 0 ? seconds : 60;
}

// Starts `program`, waits until it polls steadily, then measures it for the idle time.
void measureIdle(benchmark::State &state, const QString &program, const QStringList &arguments, const QString &platform,
                 int sessions)
{
    g_site->setReply(QStringLiteral("agent_poll"), FakeReply::ok(idlePoll(sessions)));
    for (auto _ : state) {
        QProcess process;
        process.setProcessEnvironment(programEnvironment(platform));
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const int before = g_site->requestCount(QStringLiteral("agent_poll"));
        process.start(program, arguments);
        if (!process.waitForStarted(10000)) {
            state.SkipWithError("the program did not start");
            break;
        }
        // Three polls: the histories of the first sight are in and the rhythm is the idle one.
        if (!g_site->waitForAction(QStringLiteral("agent_poll"), before + 3, 30000)) {
            state.SkipWithError("the program does not poll");
            process.kill();
            process.waitForFinished();
            break;
        }
        const int polled = g_site->requestCount(QStringLiteral("agent_poll"));
        const ProcessSample start = sample(process.processId());
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(idleSeconds() * 1000);
        const ProcessSample end = sample(process.processId());
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        const int polls = g_site->requestCount(QStringLiteral("agent_poll")) - polled;
        const long long rss = rssKiB(process.processId(), "VmRSS:");
        process.kill();
        process.waitForFinished(5000);

        state.SetIterationTime(seconds);
        state.counters["core_percent"] = 100.0 * (end.cpuSeconds - start.cpuSeconds) / seconds;
        state.counters["wakeups_per_s"] = double(end.switches - start.switches) / seconds;
        state.counters["polls"] = polls;
        state.counters["rss_MB"] = double(rss) / 1024.0;
    }
}

// range(0): the sessions of the store and of the site's list.
void BM_IdleProgram(benchmark::State &state, const QString &platform)
{
    const int sessions = int(state.range(0));
    measureIdle(state, qEnvironmentVariable("CS_BENCH_APP", QStringLiteral(CS_APP_PATH)),
                {QStringLiteral("--data-dir"), dataDirFor(sessions)}, platform, sessions);
}

// The floor: this benchmark started again as a bare poller of the list of 1,000 sessions.
void BM_IdleFloorPoller(benchmark::State &state)
{
    measureIdle(state, QCoreApplication::applicationFilePath(), {QStringLiteral("--poller"), g_site->url()},
                QStringLiteral("offscreen"), kSessions);
}

// Takes --idle-seconds=N out of the arguments before Google Benchmark reads them.
void takeOwnOptions(int &argc, char **argv)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument.startsWith("--idle-seconds="))
            g_idleSeconds = argument.mid(15).toInt();
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
}

// The floor's body: the same request every two seconds, its reply parsed.
int runPoller(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QNetworkAccessManager network;
    const QUrl url(QString::fromLocal8Bit(argv[2]) +
                   QStringLiteral("/plugin.php?id=krvn_kf:api&action=agent_poll&key=bench-key&after=5000"));
    std::function<void()> poll = [&] {
        QNetworkReply *reply = network.get(QNetworkRequest(url));
        QObject::connect(reply, &QNetworkReply::finished, &app, [&, reply] {
            const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
            reply->deleteLater();
            if (document.object().value(QLatin1String("data")).toObject().value(QLatin1String("sessions")).isArray())
                QTimer::singleShot(2000, &app, poll);
        });
    };
    poll();
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--poller") == 0)
        return runPoller(argc, argv);

    takeOwnOptions(argc, argv);
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    if (!root.isValid())
        return 1;
    g_root = root.path();
    // The programs it starts inherit these.
    keepTemporaryFilesIn(g_root + QStringLiteral("/home"));

    FakeSite site;
    g_site = &site;
    for (const int sessions : {kSessions, kFewSessions}) {
        if (!buildBenchStore(dataDirFor(sessions), site.url(), sessions, kMessagesPerSession))
            return 2;
    }
    BenchXvfb xvfb;
    const QStringList platforms = benchPlatforms(xvfb, &g_display);

    benchmark::RegisterBenchmark("BM_IdleFloorPoller", BM_IdleFloorPoller)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    for (const QString &platform : qAsConst(platforms)) {
        benchmark::RegisterBenchmark(("BM_IdleProgram/" + platform.toStdString()).c_str(), BM_IdleProgram, platform)
            ->ArgName("sessions")
            ->Arg(kSessions)
            ->Arg(kFewSessions)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
