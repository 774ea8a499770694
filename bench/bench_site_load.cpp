// Load on the reference site: many agents and visitors polling it every two seconds over
// loopback, as the workbench and the visitor page do, with now and then a message. Reports the
// latency of each kind of request, connection set-up included, and the server's memory.
//
//   bench_site_load [--site PATH] [--agents 200] [--visitors 1000] [--seconds 30]
//                   [--interval-ms 2000] [--workers 64] [-- extra serve options]
#include "percentile.h"
#include "procstat.h"
#include "sitecrowd.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One simulated agent or visitor. While the run lasts, its pointer is either in the queue or in
// the hands of one worker, so that worker may change the fields without a lock.
struct Client
{
    bool agent = false;
    std::string credential; // agent key or visitor token
    std::vector<int> sessions;
    long long cursor = 0;
    // The planned time of the next poll, not the actual one. The queue is ordered by it, so it may
    // change only while the client is out of the queue.
    Clock::time_point due;
};

// The values index both Stats::samples and kKindNames, so a new kind goes before KindCount and
// needs its name at the same position.
enum Kind { AgentPoll, VisitorPoll, AgentSend, VisitorSend, KindCount };
const char *kKindNames[] = {"agent_poll", "visitor poll", "agent_send", "visitor send"};

struct Sample
{
    double ms;
    bool ok;
};

// Workers append under the mutex; main reads without it, after all of them have been joined.
struct Stats
{
    std::mutex mutex;
    std::vector<Sample> samples[KindCount];
    std::vector<double> lagMs;
};

long long cursorOf(const std::string &body)
{
    // Searches the text instead of parsing the whole body. The 9 is the length of the quoted key
    // with its colon, so a body holding "cursor":1234, gives 1234, as atoll stops at the comma.
    // Without the key the result is 0.
    const auto at = body.find("\"cursor\":");
    return at == std::string::npos ? 0 : std::atoll(body.c_str() + at + 9);
}

bool envelopeOk(const httplib::Result &r)
{
    // The result must be tested first, as it holds no response after a transport error. An answer
    // with status 200 but another code in its body counts as an error too.
    return r && r->status == 200 && r->body.find("\"code\":0") != std::string::npos;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString site = builtSite();
    int agents = 200, visitors = 1000, seconds = 30, intervalMs = 2000, workers = 64;
    QStringList serveArgs;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args.at(i);
        auto next = [&] { return i + 1 < args.size() ? args.at(++i) : QString(); };
        if (a == QLatin1String("--site"))
            site = next();
        else if (a == QLatin1String("--agents"))
            agents = next().toInt();
        else if (a == QLatin1String("--visitors"))
            visitors = next().toInt();
        else if (a == QLatin1String("--seconds"))
            seconds = std::clamp(next().toInt(), 1, 600);
        else if (a == QLatin1String("--interval-ms"))
            intervalMs = std::max(100, next().toInt());
        else if (a == QLatin1String("--workers"))
            workers = std::clamp(next().toInt(), 1, 1024);
        else if (a == QLatin1String("--")) {
            // Whatever follows the bare -- goes to the server unchanged, so this program's own
            // options have to stand before it.
            serveArgs = args.mid(i + 1);
            break;
        } else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(a));
            return 2;
        }
    }
    // These two are not clamped above: a missing or unreadable --agents value becomes 0 and is
    // refused here, while 0 visitors is a valid run.
    if (agents < 1 || visitors < 0) {
        std::fprintf(stderr, "need at least one agent\n");
        return 2;
    }

    SiteFixture fixture(site);
    if (!fixture.start(serveArgs)) {
        std::fprintf(stderr, "site did not start: %s\n", qPrintable(fixture.error()));
        return 1;
    }
    const int port = fixture.port();

    std::printf("setting up %d agents and %d visitor sessions...\n", agents, visitors);
    std::vector<Client> clients = crowdOf<Client>(fixture, agents, visitors, QStringLiteral("您好"));
    if (clients.empty()) {
        std::fprintf(stderr, "setting up failed\n");
        return 1;
    }
    // Agents learn their session ids from one untimed poll before the run. An agent left with an
    // empty list still polls but never sends.
    for (auto &c : clients) {
        if (!c.agent)
            continue;
        const SiteReply p = fixture.apiGet({{QStringLiteral("action"), QStringLiteral("agent_poll")},
                                            {QStringLiteral("key"), QString::fromStdString(c.credential)},
                                            {QStringLiteral("after"), QStringLiteral("0")}});
        for (const auto &s : p.data().value(QStringLiteral("sessions")).toArray())
            c.sessions.push_back(s.toObject().value(QStringLiteral("id")).toInt());
    }
    const qint64 pid = fixture.pid();
    // Memory and CPU are read after the set-up, so the cost of creating the crowd stays out of the
    // CPU figure for the run.
    const long long rssIdle = rssKiB(pid, "VmRSS:");
    const double cpuBefore = cpuSeconds(pid);

    // Every client polls once per interval from a random phase; one tick in ten also sends.
    std::mt19937 rng(42);
    // Spreads the first polls over one whole interval. With the default 1200 clients and 2000 ms
    // that makes about 600 polls a second instead of 1200 at once.
    std::uniform_int_distribution<int> phase(0, intervalMs - 1);
    // The short lead gives the worker threads time to start before the first client is due.
    const Clock::time_point begin = Clock::now() + std::chrono::milliseconds(200);
    const Clock::time_point end = begin + std::chrono::seconds(seconds);
    // priority_queue keeps its greatest element on top, so the comparison is reversed to bring up
    // the client due soonest.
    auto later = [](const Client *a, const Client *b) { return a->due > b->due; };
    std::priority_queue<Client *, std::vector<Client *>, decltype(later)> queue(later);
    for (auto &c : clients) {
        c.due = begin + std::chrono::milliseconds(phase(rng));
        // The queue points into clients, which must not grow or move from here on.
        queue.push(&c);
    }
    std::mutex queueMutex;
    std::condition_variable queueCv;
    Stats stats;
    std::atomic<long long> rssPeak{0};
    std::atomic<bool> running{true};

    auto worker = [&](unsigned seed) {
        std::mt19937 local(seed);
        std::uniform_int_distribution<int> dice(0, 9);
        while (true) {
            Client *c = nullptr;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                while (true) {
                    // The top is the earliest, so once it is due at or after the end, so is
                    // everything else in the queue.
                    if (queue.empty() || queue.top()->due >= end)
                        return;
                    // A copy, because the wait below releases the lock and another worker may take
                    // or change that client meanwhile. After waking, the loop looks at the top
                    // afresh for the same reason.
                    const auto due = queue.top()->due;
                    if (Clock::now() >= due)
                        break;
                    queueCv.wait_until(lock, due);
                }
                c = queue.top();
                queue.pop();
            }
            const Clock::time_point start = Clock::now();
            // How late the generator itself began this poll. A large lag means too few workers or
            // a busy machine, and that the offered load was below the plan.
            const double lag = std::chrono::duration<double, std::milli>(start - c->due).count();
            // A new client for each request, so the connection is opened within the measured time.
            httplib::Client http("127.0.0.1", port);
            http.set_connection_timeout(10);
            http.set_read_timeout(10);
            // As Qt's and the browsers' HTTP clients do.
            http.set_tcp_nodelay(true);
            const Kind kind = c->agent ? AgentPoll : VisitorPoll;
            const httplib::Result r =
                c->agent ? http.Get("/plugin.php?id=krvn_kf:api&action=agent_poll&key=" + c->credential +
                                    "&after=" + std::to_string(c->cursor))
                         : http.Get("/visitor/poll?after=" + std::to_string(c->cursor),
                                    {{"X-Visitor-Token", c->credential}});
            // Read before the body is searched, so that the checking does not count as latency.
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            const bool ok = envelopeOk(r);
            // The cursor only moves forward; an answer without one gives 0 and changes nothing.
            if (ok)
                c->cursor = std::max(c->cursor, cursorOf(r->body));
            std::vector<std::pair<Kind, Sample>> done = {{kind, {ms, ok}}};

            // One value in ten makes the tick send as well. The test for sessions also keeps the
            // modulo below from dividing by zero.
            if (dice(local) == 0 && (!c->agent || !c->sessions.empty())) {
                // The send has its own clock and connection, so its time does not include the poll
                // before it.
                const Clock::time_point s0 = Clock::now();
                httplib::Client send("127.0.0.1", port);
                send.set_tcp_nodelay(true);
                const int sid = c->agent ? c->sessions[local() % c->sessions.size()] : 0;
                const httplib::Result sr =
                    c->agent
                        ? send.Post(
                              "/plugin.php?id=krvn_kf:api",
                              "action=agent_send&key=" + c->credential + "&session_id=" + std::to_string(sid) +
                                  "&type=text&content=%E5%A5%BD%E7%9A%84%EF%BC%8C%E9%A9%AC%E4%B8%8A%E5%A4%84%E7%90%86",
                              "application/x-www-form-urlencoded")
                        : send.Post("/visitor/send", {{"X-Visitor-Token", c->credential}},
                                    "content=%E8%AF%B7%E9%97%AE%E5%9C%A8%E5%90%97%EF%BC%9F",
                                    "application/x-www-form-urlencoded");
                const double sms = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
                done.push_back({c->agent ? AgentSend : VisitorSend, {sms, envelopeOk(sr)}});
            }
            {
                std::lock_guard<std::mutex> lock(stats.mutex);
                for (const auto &d : done)
                    stats.samples[d.first].push_back(d.second);
                stats.lagMs.push_back(lag);
            }
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                // Counted from the planned time, not from now, so slow answers do not lower the
                // planned rate. A client due at 1000 ms and finished at 3500 is due again at 3000:
                // it is taken up at once and the 500 ms show as lag. This has to precede the push,
                // which places the client by its due time.
                c->due += std::chrono::milliseconds(intervalMs);
                queue.push(c);
            }
            queueCv.notify_one();
        }
    };

    std::thread sampler([&] {
        while (running) {
            // Only this thread writes the peak, so a separate load and store are enough. A spike
            // between two samples is missed here, but VmHWM, the kernel's own high-water mark,
            // includes it.
            rssPeak = std::max(rssPeak.load(), rssKiB(pid, "VmRSS:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    std::printf("running %d s: %zu clients, one poll each per %d ms...\n", seconds, clients.size(), intervalMs);
    std::vector<std::thread> pool;
    for (int i = 0; i < workers; ++i)
        pool.emplace_back(worker, 1000u + unsigned(i));
    for (auto &t : pool)
        t.join();
    // Cleared only after the workers have ended, so memory is sampled through the last requests.
    running = false;
    sampler.join();
    const double cpuUsed = cpuSeconds(pid) - cpuBefore;
    const long long rssEnd = rssKiB(pid, "VmRSS:");
    const long long rssHwm = rssKiB(pid, "VmHWM:");
    // This line of the process status is a plain count, not an amount in KiB.
    const long long threads = rssKiB(pid, "Threads:");

    std::printf("\n%-14s %8s %7s %10s %10s %10s\n", "request", "count", "errors", "median ms", "p99 ms", "max ms");
    std::vector<double> allPolls;
    long long total = 0;
    for (int k = 0; k < KindCount; ++k) {
        std::vector<double> ms;
        int errors = 0;
        for (const auto &s : stats.samples[k]) {
            // Failed requests stay in the latency figures as well as in the error count, so a
            // timeout shows up in the upper percentiles.
            ms.push_back(s.ms);
            errors += s.ok ? 0 : 1;
        }
        total += static_cast<long long>(ms.size());
        // The polls of both kinds are pooled as samples, since a joint percentile cannot be worked
        // out from the two separate ones.
        if (k == AgentPoll || k == VisitorPoll)
            allPolls.insert(allPolls.end(), ms.begin(), ms.end());
        std::printf("%-14s %8zu %7d %10.2f %10.2f %10.2f\n", kKindNames[k], ms.size(), errors, percentile(ms, 0.5),
                    percentile(ms, 0.99), percentile(ms, 1.0));
    }
    std::printf("%-14s %8zu %7s %10.2f %10.2f %10.2f\n", "all polls", allPolls.size(), "", percentile(allPolls, 0.5),
                percentile(allPolls, 0.99), percentile(allPolls, 1.0));
    std::printf("\nrequests: %lld in %d s (%.0f/s); start lag behind schedule p99 %.2f ms (load generator)\n", total,
                seconds, double(total) / seconds, percentile(stats.lagMs, 0.99));
    std::printf("server memory: idle after set-up %lld KiB, peak sampled %lld KiB, at end %lld KiB, VmHWM %lld KiB, "
                "%lld threads\n",
                rssIdle, rssPeak.load(), rssEnd, rssHwm, threads);
    // Can exceed 100% when several server threads work at once: 45 s of CPU in a 30 s run is 150%
    // of one core.
    std::printf("server CPU during the run: %.1f s (%.0f%% of one core)\n", cpuUsed, 100.0 * cpuUsed / seconds);
    return 0;
}
