// What one poll reply costs the window: 200 sessions with 50 new visitor messages (rows updated,
// messages merged, histories and the session index written), a reply that changes nothing, and
// catching up 500 messages over a 3,000-message history, each beside its floor: the files the
// reply must write, written alone, and the reply's objects read without a window. "writes" counts
// the files each reply wrote; "gui_ms" is the GUI thread's own CPU time, "other_ms" that of the
// other threads meanwhile (the store's writer, the search index), "stall_ms" the longest single
// handling on the clock and "written_ms" the longest until its files were on disk. The reply is handed to the window's
// handler directly, so the figures leave out the network. Run a Release or RelWithDebInfo build; the data folders live
// below a temporary folder.
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "store/chatmessage.h"
#include "store/csstore.h"
#include "support/fakedesktop.h"
#include "support/fakesite.h"
#include "system/credentialstore.h"
#include "system/datafolder.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>

namespace {

CsMainWindow *g_window = nullptr;
constexpr int kSessions = 200;
constexpr int kNewMessages = 50;
constexpr int kFirstId = 100000;

// The reply of poll number `round`: every session's last message and unread count move on, and
// 50 visitor messages with fresh ids spread over the sessions (one of them in the open session).
// The parts can be left out to see what each costs.
QJsonObject pollReply(int round, bool sessionsMove = true, bool newMessages = true)
{
    QJsonArray sessions;
    for (int id = 1; id <= kSessions; ++id) {
        sessions.append(QJsonObject{
            {QStringLiteral("id"), id},
            {QStringLiteral("visitor_name"), QStringLiteral("访客%1").arg(id)},
            {QStringLiteral("last_msg"), QStringLiteral("第%1轮 请问什么时候发货？").arg(sessionsMove ? round : 0)},
            {QStringLiteral("unread"), (id + (sessionsMove ? round : 0)) % 7}});
    }
    QJsonArray messages;
    const int first = kFirstId + round * kNewMessages;
    for (int k = 0; newMessages && k < kNewMessages; ++k) {
        const int id = first + k;
        messages.append(
            QJsonObject{{QStringLiteral("session_id"), (round * kNewMessages + k) % kSessions + 1},
                        {QStringLiteral("id"), id},
                        {QStringLiteral("sender"), QStringLiteral("visitor")},
                        {QStringLiteral("type"), QStringLiteral("text")},
                        {QStringLiteral("content"), QStringLiteral("您好，订单 %1 已经付款了[微笑]").arg(id)},
                        {QStringLiteral("created_at"), 1714550400 + id}});
    }
    const QJsonObject data{{QStringLiteral("cursor"), first + kNewMessages - 1},
                           {QStringLiteral("agent_name"), QStringLiteral("agent")},
                           {QStringLiteral("work_status"), 1},
                           {QStringLiteral("sessions"), sessions},
                           {QStringLiteral("messages"), messages}};
    return QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("msg"), QString()}, {QStringLiteral("data"), data}};
}

double cpuMs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}
double threadCpuMs()
{
    return cpuMs(CLOCK_THREAD_CPUTIME_ID);
}
double processCpuMs()
{
    return cpuMs(CLOCK_PROCESS_CPUTIME_ID);
}

// Files the stores of the windows wrote, and what handling replies cost.
int g_writes = 0;
struct HandlingCost
{
    double guiMs = 0;
    double otherMs = 0;
    double stallMs = 0;
    double writtenMs = 0;
    int handled = 0;
};
HandlingCost g_cost;

void countWrites(CsMainWindow *window)
{
    QObject::connect(window->findChild<CsStore *>(), &CsStore::fileWritten, [](const QString &) { ++g_writes; });
}

// The handler, and what the event loop does right after it: the queued layout and show events
// of what changed and the deletion of anything replaced. Painting is left out. The files are
// written on the store's writer thread meanwhile; the wait for them is no GUI-thread time, but
// what the writer (and the search index) spent is counted apart, and so is the time until the
// last file was on disk.
void handle(CsMainWindow *window, const QJsonObject &root)
{
    QElapsedTimer wall;
    wall.start();
    const double cpu = threadCpuMs();
    const double process = processCpuMs();
    QMetaObject::invokeMethod(window, "onPollDone", Qt::DirectConnection, Q_ARG(bool, true), Q_ARG(QJsonObject, root),
                              Q_ARG(QString, QString()));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    g_cost.stallMs = qMax(g_cost.stallMs, double(wall.nsecsElapsed()) / 1e6);
    CsStore::waitForWrites();
    const double gui = threadCpuMs() - cpu;
    g_cost.guiMs += gui;
    g_cost.otherMs += processCpuMs() - process - gui;
    g_cost.writtenMs = qMax(g_cost.writtenMs, double(wall.nsecsElapsed()) / 1e6);
    ++g_cost.handled;
}

void handle(const QJsonObject &root)
{
    handle(g_window, root);
}

// Counters of what the iterations since the last call cost.
void report(benchmark::State &state)
{
    const double polls = qMax(1, g_cost.handled);
    state.counters["writes"] = g_writes / polls;
    state.counters["gui_ms"] = g_cost.guiMs / polls;
    state.counters["other_ms"] = g_cost.otherMs / polls;
    state.counters["stall_ms"] = g_cost.stallMs;
    state.counters["written_ms"] = g_cost.writtenMs;
    g_writes = 0;
    g_cost = HandlingCost();
}

void resetCounters()
{
    g_writes = 0;
    g_cost = HandlingCost();
}

int g_round = 1;

void BM_PollWithNewMessages(benchmark::State &state)
{
    resetCounters();
    for (auto _ : state) {
        state.PauseTiming();
        const QJsonObject root = pollReply(g_round++);
        state.ResumeTiming();
        handle(root);
    }
    report(state);
    state.SetItemsProcessed(int64_t(state.iterations()) * kNewMessages);
}

// Only the rows: every session's last message changes, no messages.
void BM_PollRowsOnly(benchmark::State &state)
{
    resetCounters();
    for (auto _ : state) {
        state.PauseTiming();
        const QJsonObject root = pollReply(g_round++, true, false);
        state.ResumeTiming();
        handle(root);
    }
    report(state);
}

// Only the messages: the list stays as it is.
void BM_PollMessagesOnly(benchmark::State &state)
{
    resetCounters();
    for (auto _ : state) {
        state.PauseTiming();
        const QJsonObject root = pollReply(g_round++, false, true);
        state.ResumeTiming();
        handle(root);
    }
    report(state);
    state.SetItemsProcessed(int64_t(state.iterations()) * kNewMessages);
}

void BM_PollThatChangesNothing(benchmark::State &state)
{
    const QJsonObject root = pollReply(g_round++);
    handle(root);
    resetCounters();
    for (auto _ : state)
        handle(root);
    report(state);
}

// Floor of a reply that changes nothing: its 200 session objects read into entries, field by
// field, and compared with the entries of the reply before.
void BM_FloorReadSessions(benchmark::State &state)
{
    const QJsonObject root = pollReply(g_round);
    const auto read = [&root] {
        QMap<int, SessionEntry> sessions;
        const QJsonArray array =
            root.value(QLatin1String("data")).toObject().value(QLatin1String("sessions")).toArray();
        for (const QJsonValue &value : array) {
            const QJsonObject object = value.toObject();
            SessionEntry entry;
            entry.id = object.value(QLatin1String("id")).toInt();
            entry.visitorName = object.value(QLatin1String("visitor_name")).toString();
            entry.lastMessage = object.value(QLatin1String("last_msg")).toString();
            entry.unread = object.value(QLatin1String("unread")).toInt();
            sessions.insert(entry.id, entry);
        }
        return sessions;
    };
    const QMap<int, SessionEntry> before = read();
    for (auto _ : state) {
        const QMap<int, SessionEntry> sessions = read();
        bool same = sessions.size() == before.size();
        for (auto a = sessions.cbegin(), b = before.cbegin(); same && a != sessions.cend(); ++a, ++b)
            same = a.key() == b.key() && a->visitorName == b->visitorName && a->lastMessage == b->lastMessage &&
                   a->unread == b->unread;
        benchmark::DoNotOptimize(same);
    }
}

// Floor of a reply with 50 new messages: the 50 history files it changes, written whole and
// atomically with bytes made beforehand, and the session index.
void BM_FloorWriteChangedFiles(benchmark::State &state)
{
    const QString root = g_window->findChild<CsStore *>()->rootPath();
    QList<QPair<QString, QByteArray>> files;
    for (int sid = 1; sid <= kNewMessages; ++sid) {
        QFile file(root + QStringLiteral("/history_%1.json").arg(sid));
        file.open(QIODevice::ReadOnly);
        files.append({file.fileName(), file.readAll()});
    }
    for (auto _ : state) {
        for (const auto &file : qAsConst(files)) {
            QSaveFile out(file.first);
            out.open(QIODevice::WriteOnly);
            out.write(file.second);
            out.commit();
        }
    }
    state.counters["writes"] = files.size();
}

// --- catching up after a pause: one session with 3,000 messages on disk ---

constexpr int kKnown = 3000;
constexpr int kCatchUp = 500;
constexpr int kCatchUpSession = 2;

QJsonObject catchUpMessage(int id)
{
    return QJsonObject{{QStringLiteral("session_id"), kCatchUpSession},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("sender"), (id % 3) ? QStringLiteral("visitor") : QStringLiteral("agent")},
                       {QStringLiteral("type"), QStringLiteral("text")},
                       {QStringLiteral("content"), QStringLiteral("第 %1 条：请问订单什么时候发货？[微笑]").arg(id)},
                       {QStringLiteral("created_at"), 1714550400 + id}};
}

QByteArray knownHistoryBytes()
{
    static const QByteArray bytes = [] {
        QJsonArray array;
        for (int id = 1; id <= kKnown; ++id) {
            ChatMessage m;
            m.id = id;
            m.sessionId = kCatchUpSession;
            m.senderName = (id % 3) ? QStringLiteral("访客2") : QStringLiteral("我");
            m.fromAgent = id % 3 == 0;
            m.type = QStringLiteral("text");
            m.content = QStringLiteral("第 %1 条：请问订单什么时候发货？[微笑]").arg(id);
            m.createdAt = 1714550400 + id;
            array.append(m.toJson());
        }
        return QJsonDocument(array).toJson(QJsonDocument::Compact);
    }();
    return bytes;
}

// Messages first..last of the catching-up session, as one poll reply brings them.
QJsonObject catchUpReply(int first, int last)
{
    QJsonArray messages;
    for (int id = first; id <= last; ++id)
        messages.append(catchUpMessage(id));
    const QJsonArray sessions{
        QJsonObject{{QStringLiteral("id"), 1}, {QStringLiteral("visitor_name"), QStringLiteral("访客1")}},
        QJsonObject{{QStringLiteral("id"), kCatchUpSession},
                    {QStringLiteral("visitor_name"), QStringLiteral("访客2")},
                    {QStringLiteral("last_msg"), QStringLiteral("第 %1 条").arg(last)}}};
    const QJsonObject data{{QStringLiteral("cursor"), last},
                           {QStringLiteral("agent_name"), QStringLiteral("agent")},
                           {QStringLiteral("sessions"), sessions},
                           {QStringLiteral("messages"), messages}};
    return QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("data"), data}};
}

FakeDesktop *g_desktop = nullptr;
QString g_benchRoot;
int g_folder = 0;

// A window over a fresh folder whose catching-up session holds 3,000 messages, histories in.
// With `open` that session is the one on screen.
std::unique_ptr<CsMainWindow> catchUpWindow(bool open)
{
    const QString folder = g_benchRoot + QStringLiteral("/catchup%1").arg(++g_folder);
    QDir().mkpath(folder + QStringLiteral("/cs_data/files"));
    {
        QFile history(folder + QStringLiteral("/cs_data/history_%1.json").arg(kCatchUpSession));
        history.open(QIODevice::WriteOnly);
        history.write(knownHistoryBytes());
        // The other session's history is known too, so that nobody asks the site for it.
        QFile other(folder + QStringLiteral("/cs_data/history_1.json"));
        other.open(QIODevice::WriteOnly);
        other.write("[]");
        QFile index(folder + QStringLiteral("/cs_data/sessions.json"));
        index.open(QIODevice::WriteOnly);
        index.write(open ? R"([{"id":2,"name":"访客2","last_msg":""}])"
                         : R"([{"id":1,"name":"访客1","last_msg":""},{"id":2,"name":"访客2","last_msg":""}])");
    }
    DataFolder::setOverride(folder);
    auto window = std::make_unique<CsMainWindow>(g_desktop);
    QSignalSpy restored(window.get(), &CsMainWindow::historiesRestored);
    if (!restored.wait(30000))
        return nullptr;
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return nullptr;
    // The first reply sets the alert watermark; it brings nothing new.
    handle(window.get(), catchUpReply(kKnown, kKnown));
    countWrites(window.get());
    return window;
}

// 500 new messages of the session arrive in one reply.
void BM_CatchUp500Over3000(benchmark::State &state)
{
    const bool open = state.range(0) != 0;
    resetCounters();
    // Only the reply counts; setting up and tearing down each window does not.
    int writes = 0;
    HandlingCost cost;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<CsMainWindow> window = catchUpWindow(open);
        if (!window) {
            state.SkipWithError("the history did not come in");
            break;
        }
        const QJsonObject reply = catchUpReply(kKnown + 1, kKnown + kCatchUp);
        g_writes = writes;
        g_cost = cost;
        state.ResumeTiming();
        handle(window.get(), reply);
        state.PauseTiming();
        writes = g_writes;
        cost = g_cost;
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    g_writes = writes;
    g_cost = cost;
    report(state);
    DataFolder::setOverride(QString());
}

// After a start the first polls from cursor 0 bring 500 messages the history already holds.
void BM_ReRead500Known(benchmark::State &state)
{
    std::unique_ptr<CsMainWindow> window = catchUpWindow(true);
    if (!window) {
        state.SkipWithError("the history did not come in");
        return;
    }
    const QJsonObject reply = catchUpReply(kKnown - kCatchUp + 1, kKnown);
    handle(window.get(), reply);
    resetCounters();
    for (auto _ : state)
        handle(window.get(), reply);
    report(state);
    window.reset();
    DataFolder::setOverride(QString());
}

// Floor of catching up: the 3,500-message file written once, atomically, from bytes made before.
void BM_FloorWriteCaughtUpHistory(benchmark::State &state)
{
    QJsonArray array = QJsonDocument::fromJson(knownHistoryBytes()).array();
    for (int id = kKnown + 1; id <= kKnown + kCatchUp; ++id) {
        ChatMessage m;
        m.id = id;
        m.type = QStringLiteral("text");
        m.content = catchUpMessage(id).value(QLatin1String("content")).toString();
        array.append(m.toJson());
    }
    const QByteArray bytes = QJsonDocument(array).toJson(QJsonDocument::Compact);
    const QString path = g_benchRoot + QStringLiteral("/floor_history.json");
    for (auto _ : state) {
        QSaveFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
        out.commit();
    }
}

// Floor of re-reading: the 500 objects of the reply looked at for their ids.
void BM_FloorReadKnownIds(benchmark::State &state)
{
    const QJsonArray messages = catchUpReply(kKnown - kCatchUp + 1, kKnown)
                                    .value(QLatin1String("data"))
                                    .toObject()
                                    .value(QLatin1String("messages"))
                                    .toArray();
    for (auto _ : state) {
        qint64 sum = 0;
        for (const QJsonValue &value : messages)
            sum += value.toObject().value(QLatin1String("id")).toInt();
        benchmark::DoNotOptimize(sum);
    }
}

BENCHMARK(BM_PollWithNewMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollRowsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollMessagesOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorWriteChangedFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollThatChangesNothing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorReadSessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatchUp500Over3000)->ArgName("open")->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorWriteCaughtUpHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReRead500Known)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorReadKnownIds)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", QFile::encodeName(home.path()));
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvanesti在线客服"));
    QApplication::setQuitOnLastWindowClosed(false);

    MemoryCredentialStore credentials;
    setCredentialStore(&credentials);
    FakeSite site;
    // The window's own poll never comes back; the benchmark hands it the replies.
    site.setReply(QStringLiteral("agent_poll"), FakeReply::hanging());
    CsConfig *config = CsConfig::instance();
    config->bound = true;
    config->agentKey = QStringLiteral("bench");
    config->siteUrl = site.url();
    config->soundEnabled = false;

    // The window's own next polls are recorded, never run.
    FakeDesktop desktop;
    g_desktop = &desktop;
    g_benchRoot = home.path();
    CsMainWindow window(&desktop);
    g_window = &window;
    // On screen, as at the agent's desk: shown rows lay out and polish as they come.
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 3;

    // The first sight of 200 sessions asks the site for 200 histories; let them come back first.
    handle(pollReply(0));
    const QString dataFolder = window.findChild<CsStore *>()->rootPath();
    const bool settled = QTest::qWaitFor(
        [&] { return QDir(dataFolder).entryList({QStringLiteral("history_*.json")}, QDir::Files).size() >= kSessions; },
        30000);
    if (!settled)
        return 2;
    countWrites(&window);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
