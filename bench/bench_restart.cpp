// How soon the real program has what the real site holds, over open sessions of 100 messages each
// for one agent: 1,000 sessions (100,000 messages) and the smaller stores of 4,000 and 25,000
// messages (--messages=N for one size of its own). The site runs on loopback, its database filled
// through the site's own library before it starts; the program runs offscreen with its own home
// and data folder, and is watched from outside through the files it writes:
// - BM_FirstStart: an empty local copy, from the start of the process until every session's
//   history file holds the session's newest message, whether the polls or the histories asked
//   for brought it; "cursor_ms": until the poll cursor the program keeps ("poll_cursor.json")
//   covers the site's newest message too;
// - BM_Restart: the same copy started again after a visitor wrote while the program was off, from
//   the start until that message is in its session's history file. "restore_ms": until the
//   histories were read back (the program's own trace); "cursor_ms" as above;
// - the floors, from a bare client of the same site (QNetworkAccessManager): BM_FloorOnePoll, the
//   one agent_poll that brings a new message; BM_FloorFollowPages, every page of the poll followed
//   at once from 0 ("polls": how many).
// CS_BENCH_APP names another build of the program to compare with. Medians of three rounds. Run
// a Release or RelWithDebInfo build; it ends by itself in about 40 s (no wait lasts longer than
// five minutes), stops the sites and programs it started, and its temporary folder goes with it.
#include "benchhome.h"
#include "benchprogram.h"
#include "benchstore.h"
#include "support/sitefixture.h"

#include "client/jsonint.h"
#include "store/pollcursor.h"

#include "sitedb.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace {

constexpr int kPerSession = 100;
constexpr int kRounds = 3;
// No single wait lasts longer.
constexpr int kWaitMs = 300000;
// How long the kept cursor may come after the message is on disk; a program that keeps none
// (CS_BENCH_APP naming an older build) costs a round this much more.
constexpr int kCursorGraceMs = 10000;

QString g_root;
QString g_home;
QString g_app;
QList<int> g_sizes = {4000, 25000, 100000};

// One site per store size, started when a benchmark first asks for it.
struct SiteStore
{
    std::unique_ptr<SiteFixture> site;
    QList<int> sessionIds;
    QStringList tokens;
    qint64 newestId = 0;
    // Each session's newest message.
    QMap<int, qint64> newest;
    // A data folder that has taken everything in; restarts go on from it.
    QString takenIn;
    int sent = 0;
};

std::map<int, SiteStore> g_stores;

bool fillSite(const QString &dbPath, int messages, SiteStore *store)
{
    try {
        site::SiteDb db(dbPath.toStdString());
        db.addAgent(kBenchAgentName, "小安", kBenchAgentKey);
        const qint64 start = QDateTime::currentSecsSinceEpoch() - 86400;
        const int sessions = qMax(1, messages / kPerSession);
        for (int s = 1; s <= sessions; ++s) {
            const site::NewSession session = db.startSession("访客" + std::to_string(s));
            db.assignSession(session.id, kBenchAgentName);
            store->sessionIds.append(int(session.id));
            store->tokens.append(QString::fromStdString(session.token));
            for (int i = 1; i <= kPerSession; ++i) {
                const bool visitor = i % 2;
                const std::string text =
                    visitor ? "您好，请问订单 " + std::to_string(s * 1000 + i) + " 什么时候发货？[微笑]"
                            : "您好，今天下午就发出，请留意物流信息。";
                store->newestId =
                    db.addMessageAt(session.id, visitor ? "visitor" : "agent", "text", text, 0, start + s * 60 + i);
            }
            store->newest.insert(int(session.id), store->newestId);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "filling the site failed: %s\n", e.what());
        return false;
    }
    return true;
}

SiteStore *storeOf(int messages)
{
    auto found = g_stores.find(messages);
    if (found != g_stores.end())
        return found->second.site ? &found->second : nullptr;
    SiteStore &store = g_stores[messages];
    auto site = std::make_unique<SiteFixture>(QStringLiteral(CS_SITE_PROGRAM));
    if (!fillSite(site->dbPath(), messages, &store))
        return nullptr;
    if (!site->start()) {
        std::fprintf(stderr, "the site did not start: %s\n", qPrintable(site->error()));
        return nullptr;
    }
    store.site = std::move(site);
    return &store;
}

QString bindingOf(const QString &dataDir, const SiteStore &store)
{
    return benchBindingFolder(dataDir, store.site->siteUrl());
}

qint64 keptCursor(const QString &binding)
{
    QFile file(binding + QStringLiteral("/poll_cursor.json"));
    KeptPollCursor kept;
    if (!file.open(QIODevice::ReadOnly) || !pollCursorFromJson(file.readAll(), &kept))
        return -1;
    return kept.cursor;
}

bool historyHolds(const QString &binding, int sessionId, qint64 messageId)
{
    QFile file(binding + QStringLiteral("/history_%1.json").arg(sessionId));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonArray messages = QJsonDocument::fromJson(file.readAll()).array();
    // The new message is the newest; the search starts at the end.
    for (auto it = messages.constEnd(); it != messages.constBegin();) {
        --it;
        if (jsonInt64((*it).toObject().value(QLatin1String("id"))) == messageId)
            return true;
    }
    return false;
}

// The real program over one data folder, from its spawn until it is killed.
class Workbench
{
public:
    bool start(const QString &dataDir)
    {
        m_program.setProcessEnvironment(benchProgramEnvironment(g_home, QStringLiteral("offscreen")));
        m_program.setProcessChannelMode(QProcess::SeparateChannels);
        m_clock.start();
        m_spawnedAt = m_clock.msecsSinceReference();
        m_program.start(g_app, {QStringLiteral("--data-dir"), dataDir});
        return m_program.waitForStarted(10000);
    }

    // Milliseconds from the spawn until `done` holds; empty when the program ended or the wait ran out.
    // `paceMs`: how often `done` is asked.
    std::optional<double> waitUntil(const std::function<bool()> &done, int limitMs = kWaitMs, int paceMs = 5)
    {
        QElapsedTimer waiting;
        waiting.start();
        while (waiting.elapsed() < limitMs) {
            if (done())
                return double(m_clock.nsecsElapsed()) / 1e6;
            if (m_program.state() != QProcess::Running)
                return std::nullopt;
            // Reads what the trace printed, and paces the look at the files.
            m_program.waitForReadyRead(paceMs);
            m_output += QString::fromLocal8Bit(m_program.readAllStandardError());
        }
        return std::nullopt;
    }

    std::optional<double> sinceSpawn(const char *milestone) const
    {
        const std::optional<double> at = benchMilestone(m_output, milestone, "monotonic");
        return at ? std::optional<double>(*at - double(m_spawnedAt)) : std::nullopt;
    }

    ~Workbench()
    {
        m_program.kill();
        m_program.waitForFinished(5000);
    }

private:
    QProcess m_program;
    QElapsedTimer m_clock;
    qint64 m_spawnedAt = 0;
    QString m_output;
};

// A fresh data folder bound to the store's site, with nothing taken in.
QString emptyCopy(const SiteStore &store, const QString &name)
{
    const QString dataDir = g_root + QLatin1Char('/') + name;
    QDir(dataDir).removeRecursively();
    if (!QDir().mkpath(dataDir) || !writeBenchConfig(dataDir, store.site->siteUrl()))
        return {};
    return dataDir;
}

// Milliseconds from the spawn until messages are in their history files, and until the kept
// cursor covers them (empty when no cursor came).
struct Arrival
{
    double inFile = 0;
    std::optional<double> covered;
};

// `awaited`: a message id for each session; the newest of them is what the cursor has to cover.
std::optional<Arrival> arrival(Workbench &program, const QString &binding, QMap<int, qint64> awaited)
{
    qint64 newest = 0;
    for (const qint64 id : qAsConst(awaited))
        newest = qMax(newest, id);
    // A history holds all before its newest message: each file is read until it has that one.
    // Looking at a thousand files takes a while; they are looked at less often.
    const std::optional<double> inFile = program.waitUntil(
        [&] {
            for (auto it = awaited.begin(); it != awaited.end();)
                it = historyHolds(binding, it.key(), it.value()) ? awaited.erase(it) : std::next(it);
            return awaited.isEmpty();
        },
        kWaitMs, awaited.size() > 1 ? 20 : 5);
    if (!inFile)
        return std::nullopt;
    return Arrival{*inFile, program.waitUntil([&] { return keptCursor(binding) >= newest; }, kCursorGraceMs)};
}

// Everything the site holds, taken in from an empty copy, by the polls or by the histories asked for.
std::optional<Arrival> takeAllIn(SiteStore &store, const QString &dataDir)
{
    Workbench program;
    if (!program.start(dataDir))
        return std::nullopt;
    return arrival(program, bindingOf(dataDir, store), store.newest);
}

// "cursor_ms" over the rounds, reported only when every round had one: a mean over some of them
// would pass for all.
struct CursorTally
{
    double total = 0;
    int rounds = 0;
    void add(const Arrival &in)
    {
        if (in.covered) {
            total += *in.covered;
            ++rounds;
        }
    }
    void report(benchmark::State &state) const
    {
        if (rounds > 0 && rounds == state.iterations())
            state.counters["cursor_ms"] = total / rounds;
    }
};

// range(0): the messages of the store.
SiteStore *storeFor(benchmark::State &state)
{
    SiteStore *store = storeOf(int(state.range(0)));
    if (!store)
        state.SkipWithError("no site");
    return store;
}

// What a visitor writes while the program is off, in the sessions by turns; the message's id, 0
// (and the round skipped) when the site refused it.
qint64 visitorWrites(benchmark::State &state, SiteStore &store, int *sessionId)
{
    const int which = store.sent++ % store.sessionIds.size();
    *sessionId = store.sessionIds.at(which);
    const SiteReply reply =
        store.site->visitorSend(store.tokens.at(which), {{QStringLiteral("content"), QStringLiteral("还在吗？")}});
    const qint64 id = jsonInt64(reply.data().value(QLatin1String("message_id")));
    if (id <= 0)
        state.SkipWithError("the site did not take the visitor's message");
    return id;
}

QJsonObject bareGet(QNetworkAccessManager &network, const QString &url)
{
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(kWaitMs);
    QNetworkReply *reply = network.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QJsonObject data = QJsonDocument::fromJson(reply->readAll()).object().value(QLatin1String("data")).toObject();
    delete reply;
    return data;
}

QString pollUrl(const SiteStore &store, qint64 after)
{
    return store.site->apiUrl() +
           QStringLiteral("&action=agent_poll&key=%1&after=%2").arg(QLatin1String(kBenchAgentKey)).arg(after);
}

void BM_FirstStart(benchmark::State &state)
{
    SiteStore *store = storeFor(state);
    if (!store)
        return;
    CursorTally cursor;
    for (auto _ : state) {
        const QString dataDir = emptyCopy(*store, QStringLiteral("first%1").arg(state.range(0)));
        const std::optional<Arrival> in = dataDir.isEmpty() ? std::nullopt : takeAllIn(*store, dataDir);
        if (!in) {
            state.SkipWithError("the program did not take every message in");
            break;
        }
        state.SetIterationTime(in->inFile / 1000.0);
        cursor.add(*in);
        // The newest copy is where the restarts go on.
        const QString kept = g_root + QStringLiteral("/taken%1").arg(state.range(0));
        QDir(kept).removeRecursively();
        if (QDir().rename(dataDir, kept))
            store->takenIn = kept;
    }
    cursor.report(state);
}

void BM_Restart(benchmark::State &state)
{
    SiteStore *store = storeFor(state);
    if (!store)
        return;
    if (store->takenIn.isEmpty()) {
        // Run alone, without a first start before it.
        const QString dataDir = emptyCopy(*store, QStringLiteral("taken%1").arg(state.range(0)));
        if (dataDir.isEmpty() || !takeAllIn(*store, dataDir)) {
            state.SkipWithError("the program did not take every message in");
            return;
        }
        store->takenIn = dataDir;
    }
    const QString binding = bindingOf(store->takenIn, *store);
    double restore = 0;
    CursorTally cursor;
    for (auto _ : state) {
        int sessionId = 0;
        const qint64 id = visitorWrites(state, *store, &sessionId);
        if (id <= 0)
            break;
        Workbench program;
        if (!program.start(store->takenIn)) {
            state.SkipWithError("the program did not start");
            break;
        }
        // Waiting for the cursor too, the next round starts from one that covers this message.
        const std::optional<Arrival> in = arrival(program, binding, {{sessionId, id}});
        if (!in) {
            state.SkipWithError("the new message did not reach its history file");
            break;
        }
        state.SetIterationTime(in->inFile / 1000.0);
        restore += program.sinceSpawn("histories").value_or(0);
        cursor.add(*in);
    }
    state.counters["restore_ms"] = restore / double(qMax<qint64>(1, state.iterations()));
    cursor.report(state);
}

void BM_FloorOnePoll(benchmark::State &state)
{
    SiteStore *store = storeFor(state);
    if (!store)
        return;
    QNetworkAccessManager network;
    for (auto _ : state) {
        int sessionId = 0;
        const qint64 id = visitorWrites(state, *store, &sessionId);
        if (id <= 0)
            break;
        QElapsedTimer clock;
        clock.start();
        const QJsonObject data = bareGet(network, pollUrl(*store, id - 1));
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        const QJsonArray messages = data.value(QLatin1String("messages")).toArray();
        if (messages.isEmpty() || jsonInt64(messages.last().toObject().value(QLatin1String("id"))) != id) {
            state.SkipWithError("the poll did not bring the new message");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}

void BM_FloorFollowPages(benchmark::State &state)
{
    SiteStore *store = storeFor(state);
    if (!store)
        return;
    QNetworkAccessManager network;
    int polls = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        qint64 after = 0;
        polls = 0;
        while (after < store->newestId && clock.elapsed() < kWaitMs) {
            const QJsonObject data = bareGet(network, pollUrl(*store, after));
            ++polls;
            const qint64 next = jsonInt64(data.value(QLatin1String("cursor")));
            if (next <= after)
                break;
            after = next;
        }
        if (after < store->newestId) {
            state.SkipWithError("the pages did not reach the newest message");
            break;
        }
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
    state.counters["polls"] = polls;
}

// Takes --messages=N out of the arguments before Google Benchmark reads them.
void takeOwnOptions(int &argc, char **argv)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument.startsWith("--messages="))
            g_sizes = {qMax(kPerSession, argument.mid(11).toInt())};
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    takeOwnOptions(argc, argv);
    g_app = qEnvironmentVariable("CS_BENCH_APP", QStringLiteral(CS_APP_PATH));
    QTemporaryDir root;
    if (!root.isValid())
        return 1;
    g_root = root.path();
    g_home = g_root + QStringLiteral("/home");
    // The sites' folders and the programs' temporary files go below it too.
    keepTemporaryFilesIn(g_home);

    for (const int messages : qAsConst(g_sizes)) {
        const auto add = [messages](const char *name, void (*run)(benchmark::State &)) {
            benchmark::RegisterBenchmark(name, run)
                ->ArgName("messages")
                ->Arg(messages)
                ->UseManualTime()
                ->Iterations(1)
                ->Repetitions(kRounds)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond);
        };
        add("BM_FloorFollowPages", BM_FloorFollowPages);
        add("BM_FirstStart", BM_FirstStart);
        add("BM_Restart", BM_Restart);
        add("BM_FloorOnePoll", BM_FloorOnePoll);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The sites stop before their folders go.
    g_stores.clear();
    return 0;
}
