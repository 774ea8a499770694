// What one poll reply costs the window: 200 sessions with 50 new visitor messages (rows rebuilt,
// messages merged, histories and the session index written), and a reply that changes nothing.
// The reply is handed to the window's handler directly, so the figures leave out the network.
// Run a Release or RelWithDebInfo build; the data folder lives below a temporary folder.
#include "config/csconfig.h"
#include "mainwindow/csmainwindow.h"
#include "store/csstore.h"
#include "support/fakedesktop.h"
#include "support/fakesite.h"
#include "system/credentialstore.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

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

// The handler, and what the event loop does right after it: the queued layout and show events
// of the new widgets and the deletion of the ones they replaced. Painting is left out.
void handle(const QJsonObject &root)
{
    QMetaObject::invokeMethod(g_window, "onPollDone", Qt::DirectConnection, Q_ARG(bool, true), Q_ARG(QJsonObject, root),
                              Q_ARG(QString, QString()));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

int g_round = 1;

void BM_PollWithNewMessages(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const QJsonObject root = pollReply(g_round++);
        state.ResumeTiming();
        handle(root);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kNewMessages);
}

// Only the rows: every session's last message changes, no messages.
void BM_PollRowsOnly(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const QJsonObject root = pollReply(g_round++, true, false);
        state.ResumeTiming();
        handle(root);
    }
}

// Only the messages: the list stays as it is.
void BM_PollMessagesOnly(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const QJsonObject root = pollReply(g_round++, false, true);
        state.ResumeTiming();
        handle(root);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kNewMessages);
}

void BM_PollThatChangesNothing(benchmark::State &state)
{
    const QJsonObject root = pollReply(g_round++);
    handle(root);
    for (auto _ : state)
        handle(root);
}

BENCHMARK(BM_PollWithNewMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollRowsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollMessagesOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollThatChangesNothing)->Unit(benchmark::kMillisecond);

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
    CsMainWindow window(&desktop);
    g_window = &window;
    // On screen, as at the agent's desk: shown rows lay out and polish as they come.
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 3;

    // The first sight of 200 sessions asks the site for 200 histories; let them come back first.
    handle(pollReply(0));
    const QString dataFolder = CsStore().rootPath();
    const bool settled = QTest::qWaitFor(
        [&] { return QDir(dataFolder).entryList({QStringLiteral("history_*.json")}, QDir::Files).size() >= kSessions; },
        30000);
    if (!settled)
        return 2;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
