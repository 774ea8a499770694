// Start-up of the real program over a large store: 1,000 sessions with 100 messages each, from
// the start of the process to the first paint of its window (and to the histories taken in),
// beside the floor of reading and parsing the same files in one thread. The program runs
// offscreen with its own data folder and home; its site refuses at once, so no poll answers.
// CS_BENCH_APP names another build of the program to compare with. Run a Release or
// RelWithDebInfo build.
#include "client/csclient.h"
#include "store/chatmessage.h"
#include "store/csstore.h"
#include "store/sessionentry.h"
#include "workspace/messagemodel.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <optional>

namespace {

constexpr int kSessions = 1000;
constexpr char kSiteUrl[] = "http://127.0.0.1:9";
constexpr char kAgentKey[] = "bench-key";
// The agent's name on the site names the binding's folder, so the window finds it before the key
// is read from the credential store.
constexpr char kAgentName[] = "bench-agent";
constexpr int kMessagesPerSession = 100;

QString g_dataDir;
QString g_homeDir;
QString g_app;

QJsonArray historyOf(int sid)
{
    QJsonArray messages;
    for (int i = 1; i <= kMessagesPerSession; ++i) {
        ChatMessage m;
        m.id = qint64(sid) * 1000 + i;
        m.sessionId = sid;
        m.createdAt = 1714550400 + i * 7;
        const bool visitor = i % 2;
        m.senderName = visitor ? QStringLiteral("访客%1").arg(sid) : QStringLiteral("我");
        m.fromAgent = !visitor;
        switch (i % 10) {
        case 0:
            m.type = QStringLiteral("image");
            m.content = QStringLiteral("data/attachment/kf/%1.png").arg(m.id);
            m.fileName = QStringLiteral("%1.png").arg(m.id);
            m.fileKey = QString::number(m.id);
            m.remoteUrl = QStringLiteral("https://shop.example/data/attachment/kf/%1.png").arg(m.id);
            break;
        case 5:
            m.type = QStringLiteral("file");
            m.content = QStringLiteral("报价单%1.pdf").arg(m.id);
            m.fileName = m.content;
            m.fileSize = 2400000 + i;
            m.fileKey = QString::number(m.id);
            m.remoteUrl = QStringLiteral("https://shop.example/data/attachment/kf/报价单%1.pdf").arg(m.id);
            break;
        default:
            m.type = QStringLiteral("text");
            m.content = QStringLiteral("您好，请问订单 %1 什么时候发货？[微笑] 我们这边已经付款了。").arg(m.id);
        }
        messages.append(m.toJson());
    }
    return messages;
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

// The folder of the benchmark's binding, where the program looks for its files.
QString bindingFolder(const QString &dataDir)
{
    CsClient client;
    client.setSiteUrl(QLatin1String(kSiteUrl));
    return dataDir + QStringLiteral("/cs_data/") +
           bindingFolderName(client.apiUrl(),
                             bindingAgentIdentity(QLatin1String(kAgentName), QLatin1String(kAgentKey)));
}

bool buildStore(const QString &dataDir)
{
    const QString store = bindingFolder(dataDir);
    if (!QDir().mkpath(store + QStringLiteral("/files")))
        return false;
    QJsonArray sessions;
    for (int sid = 1; sid <= kSessions; ++sid) {
        sessions.append(QJsonObject{{QStringLiteral("id"), sid},
                                    {QStringLiteral("name"), QStringLiteral("访客%1").arg(sid)},
                                    {QStringLiteral("last_msg"), QStringLiteral("您好，请问什么时候发货？")}});
        if (!writeBytes(store + QStringLiteral("/history_%1.json").arg(sid),
                        QJsonDocument(historyOf(sid)).toJson(QJsonDocument::Compact)))
            return false;
    }
    if (!writeBytes(store + QStringLiteral("/sessions.json"), QJsonDocument(sessions).toJson(QJsonDocument::Compact)))
        return false;
    // Bound, with the key in the file, to a site that refuses at once: the window starts polling
    // and no settings dialog opens.
    const QByteArray config = QByteArray("[cs]\nbound=true\nagentName=") + kAgentName + "\nkey=" + kAgentKey +
                              "\nsiteUrl=" + kSiteUrl + "\nworkStatus=1\nsound=none\n[chat]\nsoundEnabled=false\n";
    return writeBytes(dataDir + QStringLiteral("/config.ini"), config);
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
};

std::optional<double> milestone(const QString &output, const char *name, const char *field)
{
    const QRegularExpression line(
        QStringLiteral("startup %1 main=(\\d+) monotonic=(\\d+) rows=(-?\\d+)").arg(QLatin1String(name)));
    const QRegularExpressionMatch match = line.match(output);
    if (!match.hasMatch())
        return std::nullopt;
    const int group = qstrcmp(field, "main") == 0 ? 1 : qstrcmp(field, "monotonic") == 0 ? 2 : 3;
    return match.captured(group).toDouble();
}

std::optional<StartupRun> runProgram()
{
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("CS_STARTUP_TRACE"), QStringLiteral("1"));
    env.insert(QStringLiteral("HOME"), g_homeDir);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), g_homeDir + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), g_homeDir + QStringLiteral("/.config"));
    // No session bus: the credential store answers at once that it is not there.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::SeparateChannels);

    QElapsedTimer clock;
    clock.start();
    const qint64 spawnedAt = clock.msecsSinceReference();
    program.start(g_app, {QStringLiteral("--data-dir"), g_dataDir});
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
        // two seconds past the paint tell.
        if (output.contains(QLatin1String("startup histories")) ||
            (paintSeenAt >= 0 && clock.elapsed() - paintSeenAt > 2000))
            break;
    }
    program.kill();
    program.waitForFinished(5000);

    const std::optional<double> paint = milestone(output, "first-paint", "monotonic");
    if (!paint)
        return std::nullopt;
    StartupRun run;
    run.rowsAtPaint = int(milestone(output, "first-paint", "rows").value_or(-1));
    run.spawnToPaintMs = *paint - double(spawnedAt);
    run.mainToPaintMs = milestone(output, "first-paint", "main").value_or(0);
    if (const std::optional<double> histories = milestone(output, "histories", "monotonic"))
        run.spawnToHistoriesMs = *histories - double(spawnedAt);
    return run;
}

void BM_StartupToFirstPaint(benchmark::State &state)
{
    double mainToPaint = 0;
    double toHistories = 0;
    int withHistories = 0;
    for (auto _ : state) {
        const std::optional<StartupRun> run = runProgram();
        if (!run) {
            state.SkipWithError("the program printed no first paint");
            break;
        }
        if (run->rowsAtPaint != kSessions) {
            state.SkipWithError("the first paint did not show the session list");
            break;
        }
        state.SetIterationTime(run->spawnToPaintMs / 1000.0);
        mainToPaint += run->mainToPaintMs;
        if (run->spawnToHistoriesMs) {
            toHistories += *run->spawnToHistoriesMs;
            ++withHistories;
        }
    }
    const double runs = double(state.iterations());
    state.counters["main_to_paint_ms"] = mainToPaint / runs;
    if (withHistories > 0)
        state.counters["spawn_to_histories_ms"] = toHistories / withHistories;
}

// The floor: every file the start-up reads, read and parsed, nothing more.
void BM_FloorReadAndParse(benchmark::State &state)
{
    const QString store = bindingFolder(g_dataDir);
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
    const QString store = bindingFolder(g_dataDir);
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
    g_dataDir = root.path() + QStringLiteral("/data");
    g_homeDir = root.path() + QStringLiteral("/home");
    QDir().mkpath(g_homeDir + QStringLiteral("/runtime"));
    QFile::setPermissions(g_homeDir + QStringLiteral("/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!buildStore(g_dataDir))
        return 2;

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
    benchmark::RegisterBenchmark("BM_StartupToFirstPaint", BM_StartupToFirstPaint)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
