// What one poll costs the workbench, measured from the socket: the window's own poll request goes
// to the fake site over loopback and the time runs until the reply is read, handled and every file
// it changed is on disk. Each repetition starts a fresh window on a fresh store of a stated size,
// written before the clock starts:
//   sessions:1000  1,000 sessions with 100 messages each (100,000 messages)
//   sessions:10    10 sessions with 100 messages each
// Replies: 50 new visitor messages spread over the sessions with every row moving on, one that
// changes nothing, and 500 new messages for one session (catching up after a pause). The floor
// is a bare poller of the same site: the window's own poll request sent again with a plain
// QNetworkAccessManager and the same reply read into a JSON document, nothing else.
// Counters: "writes" is the files the poll wrote, "gui_ms" the GUI thread's CPU time for it,
// "other_ms" that of the other threads meanwhile (the store's writer, the search index, the
// network thread, and the fake site's thread writing the reply out), each poll taken once the
// search index has opened, without the fake site's threads: their time is "site_ms". The floor
// counts the same way. "reply_KB" is the size of the reply.
//
//   build/bench/bench_poll                               all, about half a minute
//   build/bench/bench_poll --benchmark_filter=sessions:10$
//
// Run a Release or RelWithDebInfo build. Everything lives in one temporary folder removed at
// the end; the site stops with the program and no write is left queued.
#include "benchhome.h"
#include "store/chatmessage.h"
#include "store/searchindex.h"
#include "support/workbenchfixture.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <ctime>
#include <functional>
#include <memory>

namespace {

constexpr int kPerSession = 100;
constexpr int kNewMessages = 50;
constexpr int kCatchUp = 500;
constexpr qint64 kFirstNewId = 10000000;
constexpr qint64 kStartTime = 1714550400;

enum class Reply { NewMessages, Nothing, CatchUp };

QJsonObject sessionObject(int id, int round)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("visitor_name"), QStringLiteral("访客%1").arg(id)},
                       {QStringLiteral("last_msg"), QStringLiteral("第%1轮 请问什么时候发货？").arg(round)},
                       {QStringLiteral("unread"), (id + round) % 7}};
}

QJsonObject messageObject(int sessionId, qint64 id)
{
    return QJsonObject{{QStringLiteral("session_id"), sessionId},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("sender"), QStringLiteral("visitor")},
                       {QStringLiteral("type"), QStringLiteral("text")},
                       {QStringLiteral("content"), QStringLiteral("您好，订单 %1 已经付款了[微笑]").arg(id)},
                       {QStringLiteral("created_at"), kStartTime + id}};
}

// The poll reply's data: round 0 is what the store on disk already holds.
QJsonObject pollData(int sessions, Reply reply, int round)
{
    const int listRound = reply == Reply::Nothing ? 0 : round;
    QJsonArray list;
    for (int id = 1; id <= sessions; ++id)
        list.append(sessionObject(id, listRound));
    QJsonArray messages;
    qint64 cursor = kFirstNewId;
    if (round > 0 && reply == Reply::NewMessages) {
        for (int k = 0; k < kNewMessages; ++k)
            messages.append(messageObject(k % sessions + 1, ++cursor));
    } else if (round > 0 && reply == Reply::CatchUp) {
        for (int k = 0; k < kCatchUp; ++k)
            messages.append(messageObject(1, ++cursor));
    }
    return QJsonObject{{QStringLiteral("cursor"), cursor},
                       {QStringLiteral("agent_name"), QStringLiteral("agent")},
                       {QStringLiteral("work_status"), 1},
                       {QStringLiteral("sessions"), list},
                       {QStringLiteral("messages"), messages}};
}

QList<ChatMessage> storedHistory(int sessionId)
{
    QList<ChatMessage> messages;
    for (int i = 0; i < kPerSession; ++i) {
        ChatMessage m;
        m.id = qint64(sessionId) * 1000 + i;
        m.sessionId = sessionId;
        m.createdAt = kStartTime + qint64(i) * 60;
        m.fromAgent = i % 2 == 1;
        m.senderName = m.fromAgent ? QStringLiteral("我") : QStringLiteral("访客%1").arg(sessionId);
        m.type = QStringLiteral("text");
        m.content =
            m.fromAgent ? QStringLiteral("亲，已经帮您查询，预计明天到达") : QStringLiteral("请问什么时候发货？");
        messages.append(m);
    }
    return messages;
}

// The store of the window about to start: every session's history and the list, on disk.
void writeStore(int sessions)
{
    ConfiguredStore store;
    QJsonArray list;
    for (int id = 1; id <= sessions; ++id) {
        store.saveHistory(id, storedHistory(id));
        list.append(sessionObject(id, 0));
    }
    store.saveSessions(list);
    CsStore::waitForWrites();
}

// CPU time of the fake site's threads (named so by it), from the kernel's count per thread.
double siteCpuMs()
{
    double ns = 0;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "fake site")
            continue;
        QFile stat(QStringLiteral("/proc/self/task/%1/schedstat").arg(task));
        if (stat.open(QIODevice::ReadOnly))
            ns += stat.readAll().split(' ').value(0).toDouble();
    }
    return ns / 1e6;
}

double cpuMs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Spins the event loop until done() holds, looking every millisecond: QTest::qWaitFor sleeps in
// slices of ten, which would be most of a small poll's figure.
bool spinUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer look;
    look.setTimerType(Qt::PreciseTimer);
    look.setInterval(1);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() > timeoutMs)
            loop.quit();
    });
    look.start();
    if (!done())
        loop.exec();
    return done();
}

// The window's poll waiting on the desktop to be run, the way the workbench fixture runs it;
// handled once the window has scheduled the next one. The reply is made before the clock starts:
// writing it is the site's work.
bool runPoll(Workbench &bench, const FakeReply &reply, int timeoutMs)
{
    bench.site.queueReply(QStringLiteral("agent_poll"), reply);
    const int before = bench.scheduled.size();
    if (before == 0)
        return false;
    bench.scheduled.last().run();
    return spinUntil([&] { return bench.scheduled.size() > before; }, timeoutMs);
}

// The index of a fresh store is built on its own thread at start, which is no poll's work. Made
// right after the window, before its index can have answered.
struct IndexOpening
{
    explicit IndexOpening(Workbench &bench)
        : ready(bench.window->findChild<SearchIndex *>(), &SearchIndex::ready)
    {}
    bool wait() { return ready.isValid() && (!ready.isEmpty() || ready.wait(60000)); }

    QSignalSpy ready;
};

// Waits until the window sends nothing more for a moment: the requests of its start are over.
void settleSite(Workbench &bench)
{
    int seen = -1;
    while (seen != bench.site.requestCount()) {
        seen = bench.site.requestCount();
        QTest::qWait(200);
    }
    CsStore::waitForWrites();
}

void BM_Poll(benchmark::State &state, Reply reply)
{
    const int sessions = int(state.range(0));
    double guiMs = 0;
    double otherMs = 0;
    double siteMs = 0;
    double writes = 0;
    qint64 replyBytes = 0;
    for (auto _ : state) {
        Workbench bench;
        writeStore(sessions);
        bench.start(pollData(sessions, reply, 0));
        IndexOpening index(bench);
        // On screen, as at the agent's desk: shown rows lay out and polish as they come.
        bench.window->show();
        if (!bench.waitRestored(1, 60000) || !bench.waitScheduled(1, 60000)) {
            state.SkipWithError("the window did not start");
            break;
        }
        settleSite(bench);
        if (!index.wait()) {
            state.SkipWithError("the search index did not open");
            break;
        }
        QSignalSpy written(bench.store(), &CsStore::fileWritten);
        const FakeReply answer = FakeReply::ok(pollData(sessions, reply, 1));
        replyBytes = answer.body.size();

        // Read outside the clock: the site's threads do nothing between requests.
        const double site = siteCpuMs();
        QElapsedTimer clock;
        clock.start();
        const double gui = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        const double process = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
        const bool handled = runPoll(bench, answer, 60000);
        CsStore::waitForWrites();
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        const double guiSpent = cpuMs(CLOCK_THREAD_CPUTIME_ID) - gui;
        const double processSpent = cpuMs(CLOCK_PROCESS_CPUTIME_ID) - process;
        const double siteSpent = siteCpuMs() - site;
        guiMs += guiSpent;
        siteMs += siteSpent;
        otherMs += processSpent - guiSpent - siteSpent;
        if (!handled) {
            state.SkipWithError("the poll was not handled");
            break;
        }
        QCoreApplication::processEvents();
        writes += written.count();
    }
    const double runs = double(qMax<qint64>(1, state.iterations()));
    state.counters["writes"] = writes / runs;
    state.counters["gui_ms"] = guiMs / runs;
    state.counters["other_ms"] = otherMs / runs;
    state.counters["site_ms"] = siteMs / runs;
    state.counters["reply_KB"] = double(replyBytes) / 1024;
}

void BM_PollNewMessages(benchmark::State &state)
{
    BM_Poll(state, Reply::NewMessages);
}

void BM_PollThatChangesNothing(benchmark::State &state)
{
    BM_Poll(state, Reply::Nothing);
}

void BM_PollCatchUp500(benchmark::State &state)
{
    BM_Poll(state, Reply::CatchUp);
}

// The floor: the window's own poll request again, from a bare poller to the same site, with
// the same reply read into a document.
void BM_FloorBarePoller(benchmark::State &state)
{
    const int sessions = int(state.range(0));
    Workbench bench;
    writeStore(sessions);
    bench.start(pollData(sessions, Reply::NewMessages, 0));
    IndexOpening index(bench);
    if (!bench.waitScheduled(1, 60000) || !index.wait()) {
        state.SkipWithError("the window did not start");
        return;
    }
    const FakeRequest asked = bench.site.lastRequest(QStringLiteral("agent_poll"));
    const QJsonObject data = pollData(sessions, Reply::NewMessages, 1);
    bench.site.setReply(QStringLiteral("agent_poll"), FakeReply::ok(data));
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(bench.site.url() + QString::fromLatin1(asked.target)));
    const bool post = asked.method == "POST";
    if (post)
        request.setHeader(QNetworkRequest::ContentTypeHeader, asked.header("Content-Type"));
    int messages = 0;
    double guiMs = 0;
    double otherMs = 0;
    double siteMs = 0;
    for (auto _ : state) {
        const double site = siteCpuMs();
        QElapsedTimer clock;
        clock.start();
        const double gui = cpuMs(CLOCK_THREAD_CPUTIME_ID);
        const double process = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
        QNetworkReply *reply = post ? network.post(request, asked.body) : network.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
        messages =
            document.object().value(QLatin1String("data")).toObject().value(QLatin1String("messages")).toArray().size();
        reply->deleteLater();
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        const double guiSpent = cpuMs(CLOCK_THREAD_CPUTIME_ID) - gui;
        const double siteSpent = siteCpuMs() - site;
        guiMs += guiSpent;
        siteMs += siteSpent;
        otherMs += cpuMs(CLOCK_PROCESS_CPUTIME_ID) - process - guiSpent - siteSpent;
    }
    const double runs = double(qMax<qint64>(1, state.iterations()));
    state.counters["messages"] = messages;
    state.counters["gui_ms"] = guiMs / runs;
    state.counters["other_ms"] = otherMs / runs;
    state.counters["site_ms"] = siteMs / runs;
}

// Each poll over both stores, five fresh windows each.
void overBothStores(benchmark::internal::Benchmark *runs)
{
    runs->ArgName("sessions")->Arg(1000)->Arg(10)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PollNewMessages)->Apply(overBothStores);
BENCHMARK(BM_PollThatChangesNothing)->Apply(overBothStores);
BENCHMARK(BM_PollCatchUp500)->Apply(overBothStores);
BENCHMARK(BM_FloorBarePoller)
    ->ArgName("sessions")
    ->Arg(1000)
    ->Arg(10)
    ->Iterations(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", QFile::encodeName(home.path()));
    keepTemporaryFilesIn(home.path());
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvanesti在线客服"));
    QApplication::setQuitOnLastWindowClosed(false);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CsStore::waitForWrites();
    return 0;
}
