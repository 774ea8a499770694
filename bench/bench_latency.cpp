// How soon a visitor's message is in the workbench's model, what a send costs while the poll is
// held, and what the workbench costs at rest, with the site's held poll and with the 2 s poll,
// each beside the one-request floor. The real site runs on loopback; the workbench's own classes
// (CsClient, PollLoop, the conversations) and the real program talk to it through a relay in this
// process that passes the site's answers on as they are ("held") or without "poll_wait_max_ms",
// which makes the workbench poll every 2 s as with a site that does not hold ("2 s"). A site that
// does not offer holds is measured at 2 s in both columns, and the run says so.
//
//   bench_latency [--site PATH] [--messages 200] [--idle-seconds 60] [--sends 10]
#include "procstat.h"
#include "support/sitefixture.h"

#include "client/csclient.h"
#include "platform/systemdesktop.h"
#include "store/chatmessage.h"
#include "workspace/conversations.h"
#include "workspace/pollloop.h"
#include "workspace/workspace.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds on a steady clock, so a change of the system's time during a run cannot
// bend a figure.
double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the event loop while it waits, which the callbacks it waits for need. A timeout is only
// reported on stderr: the run goes on, so code after a call cannot take the condition as met.
template <typename Done> void waitFor(Done done, int timeoutMs, const char *what)
{
    if (!QTest::qWaitFor(done, timeoutMs))
        std::fprintf(stderr, "gave up waiting for %s\n", what);
}

// Nearest rank on a copy of its own, so the caller's order stays. With 200 values and p = 0.95 the
// index is 0.95 * 199 + 0.5 = 189.55, cut to 189: the 190th smallest.
double percentile(std::vector<double> v, double p)
{
    // Without this, size() - 1 would wrap round on an empty vector. A 0 in the table can therefore
    // mean that nothing was measured.
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5))];
}

// The relay between the workbench and the site. Without the offer the workbench sees a site that
// answers at once; histories can be made slow, to keep requests open beside the poll.
class Relay
{
public:
    explicit Relay(int sitePort)
        : m_sitePort(sitePort)
    {
        // A worker is taken for as long as its request is open, through the whole of a held poll
        // or a slowed history, so the pool must be larger than the number of requests open
        // together.
        m_server.new_task_queue = [] { return new httplib::ThreadPool(48); };
        // Headers and body go in two writes: with Nagle's rule the second waits for a delayed ack.
        m_server.set_tcp_nodelay(true);
        const auto forward = [this](const httplib::Request &req, httplib::Response &res) { relay(req, res); };
        m_server.Get(".*", forward);
        m_server.Post(".*", forward);
        // Binding comes before the thread starts, so the port the system picked is known to url()
        // from here on.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Returns only once the server runs: a caller may use url() at once, and the destructor
        // has a running server to stop.
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() makes listen_after_bind() return, which ends the thread. The join must follow, as
    // destroying a joinable std::thread terminates the program.
    ~Relay()
    {
        m_server.stop();
        m_thread.join();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    // The switches and counters are atomic because the measuring thread and the server's workers
    // use them at the same time. A switch may be changed while requests are running.
    std::atomic<bool> passOffer{true};
    std::atomic<int> slowHistoriesMs{0};
    std::atomic<int> historiesOpen{0};
    std::atomic<int> pollsOpen{0};
    std::atomic<int> pollsSeen{0};

private:
    // Runs on a worker thread, with a site client of its own for each request, so parallel
    // requests share only the atomics.
    void relay(const httplib::Request &req, httplib::Response &res)
    {
        // A poll is known by its URL and a history by its form body. A request that carries its
        // action in the other place is still passed on, but not counted.
        const bool poll = req.target.find("action=agent_poll") != std::string::npos;
        const bool history = req.body.find("action=agent_history") != std::string::npos;
        std::atomic<int> &open = poll ? pollsOpen : historiesOpen;
        if (poll)
            ++pollsSeen;
        // Counted before the request goes on to the site, so a held poll is open here for the
        // whole hold. sendFigures() relies on this.
        if (poll || history)
            ++open;
        httplib::Client site("127.0.0.1", m_sitePort);
        // Must outlast the site's longest hold: a poll held for more than 60 s would end here as a
        // failed request and reach the workbench as a 502.
        site.set_read_timeout(60);
        site.set_tcp_nodelay(true);
        httplib::Headers headers;
        for (const char *name : {"X-Visitor-Token", "Content-Type"}) {
            if (req.has_header(name))
                headers.emplace(name, req.get_header_value(name));
        }
        const httplib::Result answer =
            req.method == "POST" ? site.Post(req.target, headers, req.body, req.get_header_value("Content-Type"))
                                 : site.Get(req.target, headers);
        // The delay comes after the site has answered and before the count goes down, so a slowed
        // history stays open towards the workbench without keeping the site busy.
        if (history && slowHistoriesMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(slowHistoriesMs.load()));
        // Comes before the check for failure, so a request the site never answered does not stay
        // counted as open.
        if (poll || history)
            --open;
        if (!answer) {
            res.status = 502;
            return;
        }
        std::string body = answer->body;
        if (!passOffer) {
            // The comma before the field goes with it: {"cursor":5,"poll_wait_max_ms":9,"a":1}
            // becomes {"cursor":5,"a":1}. The pattern is compiled once and shared by the workers.
            static const std::regex offer(R"(,?"poll_wait_max_ms":\s*-?\d+)");
            body = std::regex_replace(body, offer, "");
            // When the field comes first in its object no comma precedes it, and
            // {"poll_wait_max_ms":9,"a":1} is left as {,"a":1}. Dropping that comma makes it valid
            // JSON again.
            const auto brace = body.find("{,");
            if (brace != std::string::npos)
                body.erase(brace + 1, 1);
        }
        res.status = answer->status;
        res.set_content(body, answer->get_header_value("Content-Type"));
    }

    int m_sitePort = 0;
    int m_port = 0;
    httplib::Server m_server;
    std::thread m_thread;
};

// The workbench's classes bound to the relay: polls merged into the conversations as the window
// merges them.
struct Bench
{
    Bench(const QString &url, const QString &key)
        : key(key)
        , ws(new CsClient, BindingPlace{url, QString(), QString()}, &desktop, [key] { return key; })
    {
        // The session list is taken before the messages of the same reply are merged. Replies are
        // handled only while the event loop runs, so the measuring code has to wait with qWait()
        // and not with a sleep.
        QObject::connect(ws.poller(), &PollLoop::replied, ws.conversations(), [this](const PollReply &reply) {
            ws.conversations()->takeSiteSessions(reply.sessions);
            ws.conversations()->mergePolled(reply.messages, QDateTime::currentMSecsSinceEpoch());
            lastReply = reply;
        });
    }
    QString key;
    // Declared before ws, which is given a pointer to it: members are destroyed in reverse order,
    // so the desktop outlives the workspace.
    SystemDesktop desktop;
    Workspace ws;
    PollReply lastReply;
};

struct Mode
{
    const char *name;
    bool passOffer;
};
// The order is fixed: main() uses the same index for its figures, and the table prints entry 0 in
// the first column and entry 1 in the second.
const Mode kModes[] = {{"held", true}, {"2 s", false}};

// The results of one mode: times in milliseconds, idleCore in percent of one core, idlePolls as
// the number of polls within the idle interval.
struct Figures
{
    std::vector<double> latency;
    std::vector<double> sendAlone;
    std::vector<double> sendBeside;
    double idleCore = 0;
    int idlePolls = 0;
    bool held = false;
};

// The visitor writes `count` messages at random times from a thread of its own; each one's
// time from its send to its arrival in the conversations.
std::vector<double> deliveryTimes(const SiteFixture &site, const VisitorChat &chat, Bench &bench, int count,
                                  unsigned seed)
{
    // Guards sentAt and times: the visitor's thread notes the sends while the handler below looks
    // them up on the thread that runs the event loop.
    std::mutex mutex;
    std::map<int, Clock::time_point> sentAt;
    std::vector<double> times;
    const auto connection =
        QObject::connect(bench.ws.conversations(), &Conversations::messagesAdded, bench.ws.conversations(),
                         [&](int, const QList<ChatMessage> &added) {
                             for (const ChatMessage &message : added) {
                                 // Agent messages and other texts are passed over. The number
                                 // after the "m" leads back to the send, so "m17" is timed from
                                 // sentAt[17], whatever order the messages arrive in.
                                 if (message.fromAgent || !message.content.startsWith(QLatin1String("m")))
                                     continue;
                                 std::lock_guard<std::mutex> lock(mutex);
                                 const auto at = sentAt.find(message.content.mid(1).toInt());
                                 if (at != sentAt.end())
                                     times.push_back(msSince(at->second));
                             }
                         });
    std::thread visitor([&] {
        std::mt19937 rng(seed);
        // Gaps of 310 ms on average spread the sends over all phases of a 2 s poll. 200 messages
        // take about 62 s to write.
        std::uniform_int_distribution<int> gapMs(20, 600);
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs(rng)));
            {
                // Noted before the request goes out: with a held poll the message can be in the
                // model before visitorSend() returns, and its arrival would then find no start
                // time.
                std::lock_guard<std::mutex> lock(mutex);
                sentAt[i] = Clock::now();
            }
            site.visitorSend(chat.token, {{QStringLiteral("content"), QStringLiteral("m%1").arg(i)}});
        }
    });
    QElapsedTimer waited;
    waited.start();
    const auto received = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return int(times.size());
    };
    // 700 ms a message is more than the longest gap of 600 ms, and 10 s are added for the last
    // arrivals: 200 messages get 150 s. After that the times collected so far are returned, fewer
    // than count.
    while (received() < count && waited.elapsed() < count * 700 + 10000)
        QTest::qWait(5);
    visitor.join();
    QTest::qWait(50);
    // The handler refers to this function's locals, so it must be cut off before they go, as the
    // visitor's thread had to be joined.
    QObject::disconnect(connection);
    return times;
}

// Turns the asynchronous send into a measured wait, from before the request is made until its
// callback runs. A send that fails or gets no answer within 30 s gives -1.
double timedSend(Bench &bench, int sid)
{
    bool done = false;
    const Clock::time_point start = Clock::now();
    double ms = -1;
    bench.ws.site()->sendText(bench.key, sid, QStringLiteral("好的"), [&](bool ok, qint64, const QString &) {
        ms = ok ? msSince(start) : -1;
        done = true;
    });
    waitFor([&] { return done; }, 30000, "a send's answer");
    return ms;
}

// A send alone, then a send while five slow histories and the poll are open.
void sendFigures(Relay &relay, Bench &bench, int sid, int trials, Figures *figures)
{
    for (int i = 0; i < trials; ++i) {
        // Skips the moment when the workbench has sent a poll that the relay has not seen yet. The
        // send then starts either with no poll under way or with one that is open at the relay.
        waitFor([&] { return !bench.ws.poller()->inFlight() || relay.pollsOpen > 0; }, 5000, "the poll");
        figures->sendAlone.push_back(timedSend(bench, sid));
        // Set before the histories are asked for, so that they stay open for at least 1.5 s, the
        // time in which the second send is made.
        relay.slowHistoriesMs = 1500;
        int histories = 0;
        for (int k = 0; k < 5; ++k)
            bench.ws.site()->fetchHistory(
                bench.key, sid, [&histories](bool, const QList<SiteMessage> &, const QString &) { ++histories; });
        // Only when the relay counts all five is the send known to run beside them and not ahead
        // of them.
        waitFor([&] { return relay.historiesOpen >= 5; }, 5000, "five histories open");
        figures->sendBeside.push_back(timedSend(bench, sid));
        waitFor([&] { return histories == 5; }, 10000, "the histories' answers");
        relay.slowHistoriesMs = 0;
    }
}

// The real program bound to the relay, its 200 sessions at rest; its polls counted at the relay.
bool idleFigure(const QString &root, Relay &relay, const QString &key, int seconds, Figures *figures)
{
    const QString data = root + QStringLiteral("/data");
    // Each mode starts the program on an empty store, so the second run does not profit from what
    // the first one left.
    QDir(data).removeRecursively();
    QDir().mkpath(data);
    QFile config(data + QStringLiteral("/config.ini"));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write("[cs]\nbound=true\nkey=" + key.toUtf8() +
                 "\nworkStatus=1\nsound=none\nsiteUrl=" + relay.url().toUtf8() + "\n[chat]\nsoundEnabled=false\n");
    config.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/home/runtime"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/home/.config"));
    // Together with the changed runtime directory this keeps the program off the desktop's session
    // bus.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(CS_APP_PATH), {QStringLiteral("--data-dir"), data});
    if (!program.waitForStarted(10000))
        return false;
    // Its first polls and the histories of the first sight are over after a few seconds.
    waitFor([&relay] { return relay.pollsSeen >= 3; }, 30000, "the program's polls");
    QTest::qWait(3000);
    const int polled = relay.pollsSeen;
    const double cpuBefore = processCpuSeconds(program.processId());
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(seconds * 1000);
    const double used = processCpuSeconds(program.processId()) - cpuBefore;
    // Divides by the time that really passed, as qWait() can run over. 0.3 s of CPU time in 60 s
    // gives 100 * 0.3 / 60 = 0.5 percent of a core.
    figures->idleCore = 100.0 * used / (double(clock.nsecsElapsed()) / 1e9);
    figures->idlePolls = relay.pollsSeen - polled;
    program.kill();
    program.waitForFinished(5000);
    return true;
}

} // namespace

// Measures the floor first and then each mode in turn, against one site with one agent and the
// same 200 sessions, and prints the table at the end. Exit code 2 is an unknown option, 1 a failed
// setup.
int main(int argc, char **argv)
{
    QTemporaryDir root;
    if (!root.isValid())
        return 1;
    // The workbench's classes keep nothing, but Qt's paths stay out of the real home.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("HOME", (root.path() + QStringLiteral("/home")).toLocal8Bit());
    QDir().mkpath(root.path() + QStringLiteral("/home/runtime"));
    // Qt expects the runtime directory to be open to its owner only and warns about other
    // permissions.
    QFile::setPermissions(root.path() + QStringLiteral("/home/runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (root.path() + QStringLiteral("/home/runtime")).toLocal8Bit());
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);

    QString sitePath = QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/../server/korvanesti-site"))
                           .absoluteFilePath();
    int messages = 200, idleSeconds = 60, sends = 10;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args.at(i);
        // Steps over the value it reads. A missing or unreadable number becomes 0 and is then
        // clamped: --messages gives 1, while --idle-seconds gives 0, which leaves out the program
        // at rest.
        auto next = [&] { return i + 1 < args.size() ? args.at(++i) : QString(); };
        if (a == QLatin1String("--site"))
            sitePath = next();
        else if (a == QLatin1String("--messages"))
            messages = std::clamp(next().toInt(), 1, 10000);
        else if (a == QLatin1String("--idle-seconds"))
            idleSeconds = std::clamp(next().toInt(), 0, 600);
        else if (a == QLatin1String("--sends"))
            sends = std::clamp(next().toInt(), 1, 1000);
        else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(a));
            return 2;
        }
    }

    SiteFixture site(sitePath);
    // The limits are raised because all 200 chats and every message of the run come from this one
    // machine.
    if (!site.start({QStringLiteral("--start-limit"), QStringLiteral("100000"), QStringLiteral("--send-limit"),
                     QStringLiteral("100000"), QStringLiteral("--max-per-address"), QStringLiteral("1000")})) {
        std::fprintf(stderr, "site did not start: %s\n", qPrintable(site.error()));
        return 1;
    }
    const QString key = site.addAgent(QStringLiteral("agent"));
    site.goOnline(key, QStringLiteral("您好"));
    // One conversation to write in; the other 199 are the idle load.
    const VisitorChat chat = site.startChat(QStringLiteral("访客"));
    for (int i = 1; i < 200; ++i)
        site.startChat(QStringLiteral("访客%1").arg(i));
    // Asked of the site directly and not through a relay, so the offer is seen as the site makes
    // it. A missing field reads as 0, which counts as no offer.
    const SiteReply first = site.apiGet({{QStringLiteral("action"), QStringLiteral("agent_poll")},
                                         {QStringLiteral("key"), key},
                                         {QStringLiteral("after"), QStringLiteral("0")}});
    const qint64 offerMs = qint64(first.data().value(QStringLiteral("poll_wait_max_ms")).toDouble());
    const int listed = first.data().value(QStringLiteral("sessions")).toArray().size();
    std::printf("site: %s; the agent has %d sessions\n",
                offerMs > 0 ? qPrintable(QStringLiteral("offers held polls up to %1 ms").arg(offerMs))
                            : "does not offer held polls: both columns are the 2 s poll",
                listed);

    // The floor: one poll's round trip through the relay, answered at once.
    std::vector<double> floor;
    {
        // The floor goes through a relay too, so that the extra hop is in every column.
        Relay relay(site.port());
        httplib::Client http("127.0.0.1", QUrl(relay.url()).port());
        http.set_tcp_nodelay(true);
        const std::string target = "/plugin.php?id=krvn_kf:api&action=agent_poll&key=" + key.toStdString() + "&after=0";
        for (int i = 0; i < 50; ++i) {
            const Clock::time_point start = Clock::now();
            if (http.Get(target))
                floor.push_back(msSince(start));
        }
    }

    Figures figures[2];
    for (int m = 0; m < 2; ++m) {
        Relay relay(site.port());
        relay.passOffer = kModes[m].passOffer;
        {
            // The inner scope ends this workbench before the real program starts below, so the two
            // do not poll with the same key at once and share the CPU.
            Bench bench(relay.url(), key);
            bench.ws.poller()->start();
            waitFor([&] { return bench.ws.poller()->cursor() > 0; }, 10000, "the first poll");
            // Settled into its rhythm: a few answers in.
            QTest::qWait(2500);
            figures[m].held = bench.lastReply.pollWaitMaxMs > 0 && !bench.ws.poller()->heldPollsGivenUp();
            std::printf("%s: measuring %d messages%s...\n", kModes[m].name, messages,
                        figures[m].held ? " (the poll is held)" : " (the poll is answered at once)");
            std::fflush(stdout);
            // A fixed seed for each mode, 42 and 43, keeps the visitor's gaps the same from run to
            // run.
            figures[m].latency = deliveryTimes(site, chat, bench, messages, 42u + unsigned(m));
            sendFigures(relay, bench, chat.sessionId, sends, &figures[m]);
            if (bench.ws.poller()->heldPollsGivenUp())
                std::printf("%s: the workbench gave the holds up and polls every 2 s\n", kModes[m].name);
        }
        if (idleSeconds > 0) {
            // A new relay starts its poll count at 0, so the wait for three polls in idleFigure()
            // sees only those of the program.
            Relay counted(site.port());
            counted.passOffer = kModes[m].passOffer;
            std::printf("%s: the program at rest for %d s...\n", kModes[m].name, idleSeconds);
            std::fflush(stdout);
            if (!idleFigure(root.path(), counted, key, idleSeconds, &figures[m]))
                std::printf("%s: the program did not start\n", kModes[m].name);
        }
    }

    std::printf("\n%-44s %14s %14s %14s\n", "measure", kModes[0].name, kModes[1].name, "floor");
    // The label carries the number of messages that arrived in each mode, so a percentile over an
    // incomplete set can be told from a full one.
    std::printf("%-44s %6.1f /%6.1f %6.1f /%6.1f %6.2f /%6.2f\n",
                QString::asprintf("message -> model p50 / p95 ms (%zu, %zu of %d)", figures[0].latency.size(),
                                  figures[1].latency.size(), messages)
                    .toUtf8()
                    .constData(),
                percentile(figures[0].latency, 0.5), percentile(figures[0].latency, 0.95),
                percentile(figures[1].latency, 0.5), percentile(figures[1].latency, 0.95), percentile(floor, 0.5),
                percentile(floor, 0.95));
    // The floor column here is the held mode's send alone, not the bare poll's round trip used in
    // the row above.
    std::printf("%-44s %14.2f %14.2f %14.2f\n", "send beside the poll and 5 histories, p50 ms",
                percentile(figures[0].sendBeside, 0.5), percentile(figures[1].sendBeside, 0.5),
                percentile(figures[0].sendAlone, 0.5));
    std::printf("%-44s %14.2f %14.2f %14s\n", "send alone, p50 ms", percentile(figures[0].sendAlone, 0.5),
                percentile(figures[1].sendAlone, 0.5), "");
    if (idleSeconds > 0)
        std::printf("%-44s %7.3f (%3d) %7.3f (%3d) %14s\n",
                    QString::asprintf("program at rest, %% of a core (polls), %d s", idleSeconds).toUtf8().constData(),
                    figures[0].idleCore, figures[0].idlePolls, figures[1].idleCore, figures[1].idlePolls, "");
    std::printf("mode measured: %s\n", figures[0].held ? "held poll beside the 2 s poll"
                                                       : "the site does not hold: the 2 s poll in both columns");
    return 0;
}
