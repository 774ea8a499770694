// Start-up of the real program over a store with histories: 1,000 sessions with 100 messages
// each (100,000 messages), and the same program over 10 such sessions. From the start of the
// process to the first paint of its window (and to the histories taken in), with its resident
// memory then ("rss_MB"), offscreen and on the xcb platform under an Xvfb of its own (left out,
// with a line saying so, when Xvfb is missing). Beside it the floor of reading and parsing the same
// files in one thread, and the restore alone. The program gets its own data folder and home; its
// site refuses at once, so no poll answers. CS_BENCH_APP names another build of the program to
// compare with. Run a Release or RelWithDebInfo build; it ends by itself in about ten seconds, and
// the temporary folder and the X server go with it.
#include "benchhome.h"
#include "benchprogram.h"
#include "benchstore.h"
#include "procstat.h"
#include "store/sessionentry.h"
#include "workspace/messagemodel.h"
#include "xvfb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <optional>

namespace {

constexpr int kSessions = 1000;
// The same program over a small store, for the memory the histories cost.
constexpr int kFewSessions = 10;
constexpr char kSiteUrl[] = "http://127.0.0.1:9";
constexpr int kMessagesPerSession = 100;

QString g_root;
QString g_homeDir;
QString g_app;
QString g_display; // the benchmark's own X server, empty when there is none

// One data folder per store size, made once.
QString dataDirFor(int sessions)
{
    return g_root + QStringLiteral("/data%1").arg(sessions);
}

QString bindingFolder(int sessions)
{
    return benchBindingFolder(dataDirFor(sessions), QLatin1String(kSiteUrl));
}

struct StartupRun
{
    double spawnToPaintMs = 0;
    double mainToPaintMs = 0;
    // Rows the session list had at the first paint: the list must be on screen, not just the frame.
    int rowsAtPaint = -1;
    // Empty when the program printed no line for the histories (a program that reads them
    // before it shows the window).
    std::optional<double> spawnToHistoriesMs;
    // Resident memory once the histories are in (or two seconds past the paint).
    long long rssKiB = -1;
};

std::optional<StartupRun> runProgram(const QString &platform, int sessions)
{
    QProcess program;
    program.setProcessEnvironment(benchProgramEnvironment(g_homeDir, platform, g_display));
    program.setProcessChannelMode(QProcess::SeparateChannels);

    QElapsedTimer clock;
    clock.start();
    const qint64 spawnedAt = clock.msecsSinceReference();
    program.start(g_app, {QStringLiteral("--data-dir"), dataDirFor(sessions)});
    if (!program.waitForStarted(10000))
        return std::nullopt;
    QString output;
    qint64 paintSeenAt = -1;
    while (clock.elapsed() < 60000 && program.state() != QProcess::NotRunning) {
        program.waitForReadyRead(100);
        output += QString::fromLocal8Bit(program.readAllStandardError());
        if (paintSeenAt < 0 && output.contains(QLatin1String("startup first-paint")))
            paintSeenAt = clock.elapsed();
        // A program that reads its histories before the window shows prints no histories line;
        // two seconds past the paint tell. A few histories may be in before the paint.
        if (paintSeenAt >= 0 &&
            (output.contains(QLatin1String("startup histories")) || clock.elapsed() - paintSeenAt > 2000))
            break;
    }
    const long long rss = rssKiB(program.processId(), "VmRSS:");
    program.kill();
    program.waitForFinished(5000);

    const std::optional<double> paint = benchMilestone(output, "first-paint", "monotonic");
    if (!paint)
        return std::nullopt;
    StartupRun run;
    run.rssKiB = rss;
    run.rowsAtPaint = int(benchMilestone(output, "first-paint", "rows").value_or(-1));
    run.spawnToPaintMs = *paint - double(spawnedAt);
    run.mainToPaintMs = benchMilestone(output, "first-paint", "main").value_or(0);
    if (const std::optional<double> histories = benchMilestone(output, "histories", "monotonic"))
        run.spawnToHistoriesMs = *histories - double(spawnedAt);
    return run;
}

// range(0): the sessions of the store, 100 messages each.
void BM_StartupToFirstPaint(benchmark::State &state, const QString &platform)
{
    const int sessions = int(state.range(0));
    double mainToPaint = 0;
    double toHistories = 0;
    double rss = 0;
    int withHistories = 0;
    for (auto _ : state) {
        const std::optional<StartupRun> run = runProgram(platform, sessions);
        if (!run) {
            state.SkipWithError("the program printed no first paint");
            break;
        }
        if (run->rowsAtPaint != sessions) {
            state.SkipWithError("the first paint did not show the session list");
            break;
        }
        state.SetIterationTime(run->spawnToPaintMs / 1000.0);
        mainToPaint += run->mainToPaintMs;
        rss += double(run->rssKiB) / 1024.0;
        if (run->spawnToHistoriesMs) {
            toHistories += *run->spawnToHistoriesMs;
            ++withHistories;
        }
    }
    const double runs = double(qMax<qint64>(1, state.iterations()));
    state.counters["main_to_paint_ms"] = mainToPaint / runs;
    state.counters["rss_MB"] = rss / runs;
    if (withHistories > 0)
        state.counters["spawn_to_histories_ms"] = toHistories / withHistories;
}

// The floor: every file the start-up reads, read and parsed, nothing more.
void BM_FloorReadAndParse(benchmark::State &state)
{
    const QString store = bindingFolder(kSessions);
    const QStringList names = QDir(store).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Unsorted);
    qint64 bytes = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        bytes = 0;
        int messages = 0;
        for (const QString &name : names) {
            QFile file(store + QLatin1Char('/') + name);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray data = file.readAll();
            bytes += data.size();
            messages += QJsonDocument::fromJson(data).array().size();
        }
        benchmark::DoNotOptimize(messages);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

// What the restore does behind the shown window, with as many threads as the program uses:
// every history read, parsed and made into the model's sorted lists.
void BM_RestoreHistories(benchmark::State &state)
{
    const QString store = bindingFolder(kSessions);
    const QStringList names = QDir(store).entryList({QStringLiteral("history_*.json")}, QDir::Files, QDir::Unsorted);
    QList<QPair<int, QString>> files;
    for (const QString &name : names) {
        int id = 0;
        if (sessionIdFromHistoryFileName(name, &id))
            files.append({id, store + QLatin1Char('/') + name});
    }
    const int workers = int(state.range(0));
    const std::atomic_bool stop(false);
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const QList<RestoredHistory> restored = restoreHistoryFiles(files, workers, stop);
        benchmark::DoNotOptimize(restored.size());
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    g_app = qEnvironmentVariable("CS_BENCH_APP", QStringLiteral(CS_APP_PATH));
    QTemporaryDir root;
    if (!root.isValid())
        return 1;
    g_root = root.path();
    g_homeDir = root.path() + QStringLiteral("/home");
    // The programs it starts inherit these.
    keepTemporaryFilesIn(g_homeDir);
    for (const int sessions : {kSessions, kFewSessions}) {
        if (!buildBenchStore(dataDirFor(sessions), QLatin1String(kSiteUrl), sessions, kMessagesPerSession))
            return 2;
    }
    BenchXvfb xvfb;
    const QStringList platforms = benchPlatforms(xvfb, &g_display);

    benchmark::RegisterBenchmark("BM_FloorReadAndParse", BM_FloorReadAndParse)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_RestoreHistories", BM_RestoreHistories)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(qBound(1, QThread::idealThreadCount() - 1, 3))
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    for (const QString &platform : qAsConst(platforms)) {
        benchmark::RegisterBenchmark(("BM_StartupToFirstPaint/" + platform.toStdString()).c_str(),
                                     BM_StartupToFirstPaint, platform)
            ->ArgName("sessions")
            ->Arg(kSessions)
            ->Arg(kFewSessions)
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
