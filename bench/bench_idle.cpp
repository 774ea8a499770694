// What the running program costs while nothing happens: 200 open sessions, a site whose every
// poll brings no change, 60 s (CS_BENCH_IDLE_SECONDS) of CPU and wake-ups read from /proc/<pid>/task.
// Beside it the floor, measured the same way: a bare Qt program that asks the same site the same
// question every two seconds and parses the reply. The programs run offscreen unless
// CS_BENCH_PLATFORM names another platform (xcb under Xvfb). CS_BENCH_APP names another build of
// the program to compare with. Linux only (/proc).
#include "support/fakesite.h"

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

constexpr int kSessions = 200;

FakeSite *g_site = nullptr;
QString g_root;

QJsonObject idlePoll()
{
    QJsonArray sessions;
    for (int id = 1; id <= kSessions; ++id) {
        sessions.append(QJsonObject{{QStringLiteral("id"), id},
                                    {QStringLiteral("visitor_name"), QStringLiteral("访客%1").arg(id)},
                                    {QStringLiteral("last_msg"), QStringLiteral("请问什么时候发货？")},
                                    {QStringLiteral("unread"), id % 3}});
    }
    return QJsonObject{{QStringLiteral("cursor"), 5000},
                       {QStringLiteral("agent_name"), QStringLiteral("agent")},
                       {QStringLiteral("work_status"), 1},
                       {QStringLiteral("sessions"), sessions},
                       {QStringLiteral("messages"), QJsonArray()}};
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

QProcessEnvironment programEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"),
               qEnvironmentVariable("CS_BENCH_PLATFORM", QStringLiteral("offscreen")));
    env.insert(QStringLiteral("HOME"), g_root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), g_root + QStringLiteral("/home/runtime"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), g_root + QStringLiteral("/home/.config"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
}

int idleSeconds()
{
    const int seconds = qEnvironmentVariableIntValue("CS_BENCH_IDLE_SECONDS");
    return seconds > 0 ? seconds : 60;
}

// Starts `program`, waits until it polls steadily, then measures it for the idle time.
void measureIdle(benchmark::State &state, const QString &program, const QStringList &arguments)
{
    for (auto _ : state) {
        QProcess process;
        process.setProcessEnvironment(programEnvironment());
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
        process.kill();
        process.waitForFinished(5000);

        state.SetIterationTime(seconds);
        state.counters["core_percent"] = 100.0 * (end.cpuSeconds - start.cpuSeconds) / seconds;
        state.counters["wakeups_per_s"] = double(end.switches - start.switches) / seconds;
        state.counters["polls"] = polls;
    }
}

void BM_IdleProgram(benchmark::State &state)
{
    measureIdle(state, qEnvironmentVariable("CS_BENCH_APP", QStringLiteral(CS_APP_PATH)),
                {QStringLiteral("--data-dir"), g_root + QStringLiteral("/data")});
}

// The floor: this benchmark started again as a bare poller.
void BM_IdleFloorPoller(benchmark::State &state)
{
    measureIdle(state, QCoreApplication::applicationFilePath(), {QStringLiteral("--poller"), g_site->url()});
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

    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    if (!root.isValid())
        return 1;
    g_root = root.path();
    QDir().mkpath(g_root + QStringLiteral("/home/runtime"));
    QFile::setPermissions(g_root + QStringLiteral("/home/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir().mkpath(g_root + QStringLiteral("/data"));

    FakeSite site;
    g_site = &site;
    site.setReply(QStringLiteral("agent_poll"), FakeReply::ok(idlePoll()));
    {
        QFile config(g_root + QStringLiteral("/data/config.ini"));
        if (!config.open(QIODevice::WriteOnly))
            return 2;
        config.write("[cs]\nbound=true\nkey=bench-key\nworkStatus=1\nsound=none\nsiteUrl=" + site.url().toUtf8() +
                     "\n[chat]\nsoundEnabled=false\n");
    }

    benchmark::RegisterBenchmark("BM_IdleFloorPoller", BM_IdleFloorPoller)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_IdleProgram", BM_IdleProgram)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
