// Many agents and visitors holding polls on the real site over loopback while both sides send at
// random times: whether every held poll is answered, whether any request is refused, and how
// long a send takes. Beside the same run's two-second polls (the same clients and sends) and the
// floor of one send on a quiet site. Each poll and send is a fresh connection, as the site closes
// every connection after its reply by default.
//
//   bench_site_hold [--site PATH] [--agents 200] [--visitors 200] [--seconds 30] [--wait-ms 20000]
//                   [--send-gap-ms 10000] [--addresses 1] [-- extra serve options]
//
// It runs the floor, then --seconds of two-second polls, then --seconds of held polls (sends start
// 2 s into each), and ends when the last held poll has come back (at most --wait-ms later):
// about 2 x seconds + wait + 5 s.
// --addresses spreads the clients over that many loopback addresses (127.0.0.2 ...); with 1 they
// all come from 127.0.0.1, like an office behind one address.
#include "percentile.h"
#include "procstat.h"
#include "sitecrowd.h"
#include "support/loopback.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double msSince(Clock::time_point start)
{
    return msBetween(start, Clock::now());
}

Clock::duration afterMs(double n)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(n));
}

// How a request ended.
enum Outcome { Ok, Refused503, Refused429, OtherStatus, NotEnvelope, NoAnswer, OutcomeCount };
const char *kOutcomeNames[] = {"ok", "HTTP 503", "HTTP 429", "other HTTP status", "code not 0", "no answer"};

struct Reply
{
    Outcome outcome = NoAnswer;
    QJsonObject data;
};

// One request over a fresh connection from `from`, read until the site closes it.
Reply exchange(const std::string &from, int port, const std::string &request, int boundMs)
{
    Reply reply;
    const int fd = connectFrom(from.c_str(), port);
    if (fd < 0)
        return reply;
    sendText(fd, request);
    bool closed = false;
    const std::string got = readUntilClosed(fd, boundMs, &closed);
    ::close(fd);
    const auto head = got.find("\r\n\r\n");
    if (!closed || head == std::string::npos || got.compare(0, 9, "HTTP/1.1 ") != 0)
        return reply;
    const int status = std::atoi(got.c_str() + 9);
    if (status != 200) {
        reply.outcome = status == 503 ? Refused503 : status == 429 ? Refused429 : OtherStatus;
        return reply;
    }
    const QJsonObject envelope = QJsonDocument::fromJson(QByteArray::fromStdString(got.substr(head + 4))).object();
    if (envelope.value(QStringLiteral("code")).toInt(-1) != 0) {
        reply.outcome = NotEnvelope;
        return reply;
    }
    reply.outcome = Ok;
    reply.data = envelope.value(QStringLiteral("data")).toObject();
    return reply;
}

std::string getRequest(const std::string &target, const std::string &headers = {})
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
}

std::string postRequest(const std::string &path, const std::string &form, const std::string &headers = {})
{
    return "POST " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(form.size()) + "\r\n" + headers + "\r\n" + form;
}

qint64 numberIn(const QJsonObject &data, const char *name, qint64 otherwise = 0)
{
    return static_cast<qint64>(data.value(QLatin1String(name)).toDouble(double(otherwise)));
}

struct Client
{
    bool agent = false;
    std::string credential; // agent key or visitor token
    std::string from;       // the loopback address it connects from
    qint64 sessionId = 0;   // an agent's one session, 0 for none
    qint64 cursor = 0;
};

std::string pollRequest(const Client &c, const std::string &query)
{
    return c.agent ? getRequest("/plugin.php?id=krvn_kf:api&action=agent_poll&key=" + c.credential + query)
                   : getRequest("/visitor/poll?x=1" + query, "X-Visitor-Token: " + c.credential + "\r\n");
}

// Content "m<n>" marks the n-th send, so the other side's poll can time its arrival.
std::string sendRequest(const Client &c, long long n)
{
    const std::string content = "m" + std::to_string(n);
    return c.agent ? postRequest("/plugin.php?id=krvn_kf:api", "action=agent_send&key=" + c.credential +
                                                                   "&session_id=" + std::to_string(c.sessionId) +
                                                                   "&type=text&content=" + content)
                   : postRequest("/visitor/send", "content=" + content, "X-Visitor-Token: " + c.credential + "\r\n");
}

struct Figures
{
    std::mutex mutex;
    long long polls = 0;
    long long pollOutcomes[OutcomeCount] = {};
    long long heldAsked = 0;
    long long heldAnswered = 0;
    long long heldWoken = 0;      // answered with something new
    long long heldRanOut = 0;     // nothing new, after the wait
    long long heldEarlyEmpty = 0; // nothing new, well before the wait: not held (the cap)
    std::vector<double> sendMs;
    long long sendOutcomes[OutcomeCount] = {};
    std::vector<double> deliveryMs; // a send's start until the other side's poll carries it
    long long rssPeakKiB = 0;
    long long threads = 0;
    double cpuSeconds = 0;
};

class Run
{
public:
    Run(int port, qint64 sitePid, std::vector<Client> &clients, int waitMs, int sendGapMs)
        : m_port(port)
        , m_pid(sitePid)
        , m_clients(clients)
        , m_waitMs(waitMs)
        , m_sendGapMs(sendGapMs)
    {}

    // Every client polls (held, or every two seconds) for `seconds` while all of them send at
    // random times; returns once every poll has come back.
    void go(bool held, int seconds, Figures &f)
    {
        m_held = held;
        m_end = Clock::now() + std::chrono::seconds(seconds);
        m_sentAt.clear();
        std::atomic<bool> sampling{true};
        const double cpuBefore = cpuSeconds(m_pid);
        std::thread sampler([&] {
            while (sampling) {
                const long long rss = rssKiB(m_pid, "VmRSS:");
                {
                    std::lock_guard<std::mutex> lock(f.mutex);
                    f.rssPeakKiB = std::max(f.rssPeakKiB, rss);
                    f.threads = std::max(f.threads, rssKiB(m_pid, "Threads:"));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < m_clients.size(); ++i)
            threads.emplace_back([this, i, &f] { poller(m_clients[i], unsigned(i), f); });
        for (int i = 0; i < kSenders; ++i)
            threads.emplace_back([this, i, &f] { sender(unsigned(i), f); });
        for (auto &t : threads)
            t.join();
        sampling = false;
        sampler.join();
        f.cpuSeconds = cpuSeconds(m_pid) - cpuBefore;
    }

private:
    static constexpr int kSenders = 16;

    void poller(Client &c, unsigned seed, Figures &f)
    {
        std::mt19937 random(seed);
        // The clients start spread over two seconds, as workbenches and pages do.
        auto next = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1999)(random));
        qint64 sv = -1;
        bool first = true;
        while (Clock::now() < m_end) {
            if (!m_held || first) {
                std::this_thread::sleep_until(next);
                next += std::chrono::milliseconds(2000);
            }
            first = false;
            const bool heldForm = m_held && sv >= 0;
            std::string query = "&after=" + std::to_string(c.cursor);
            if (heldForm)
                query += "&wait_ms=" + std::to_string(m_waitMs) + "&sv=" + std::to_string(sv);
            const Clock::time_point start = Clock::now();
            const Reply r = exchange(c.from, m_port, pollRequest(c, query), m_waitMs + 10000);
            const double ms = msSince(start);
            const auto arrived = Clock::now();
            std::lock_guard<std::mutex> lock(f.mutex);
            ++f.polls;
            ++f.pollOutcomes[r.outcome];
            f.heldAsked += heldForm ? 1 : 0;
            if (r.outcome != Ok) {
                // As the workbench does after an error: wait a little before the next try.
                next = Clock::now() + std::chrono::milliseconds(500);
                first = true;
                continue;
            }
            const QJsonArray messages = r.data.value(QStringLiteral("messages")).toArray();
            const qint64 newSv = numberIn(r.data, "sv", -1);
            if (heldForm) {
                ++f.heldAnswered;
                if (!messages.isEmpty() || newSv != sv)
                    ++f.heldWoken;
                else if (ms >= m_waitMs - 1000)
                    ++f.heldRanOut;
                else
                    ++f.heldEarlyEmpty;
            }
            sv = newSv;
            c.cursor = std::max(c.cursor, numberIn(r.data, "cursor"));
            for (const auto &v : messages) {
                const QJsonObject m = v.toObject();
                const QString content = m.value(QStringLiteral("content")).toString();
                if (!content.startsWith(QLatin1Char('m')))
                    continue;
                const auto sent = m_sentAt.find(content.mid(1).toLongLong());
                // Each side's poll carries its own sends too; only the other side's count.
                if (sent != m_sentAt.end() && sent->second.second != c.agent) {
                    f.deliveryMs.push_back(msBetween(sent->second.first, arrived));
                    m_sentAt.erase(sent);
                }
            }
        }
    }

    // Each client sends at exponential gaps of mean --send-gap-ms; an agent without a session does not.
    void sender(unsigned seed, Figures &f)
    {
        std::mt19937 random(7000 + seed);
        std::exponential_distribution<double> gap(1.0 / m_sendGapMs);
        std::vector<std::pair<Clock::time_point, std::size_t>> mine;
        // Sends begin once every client has started polling, so none waits for a first poll.
        const Clock::time_point from = Clock::now() + std::chrono::seconds(2);
        for (std::size_t i = seed; i < m_clients.size(); i += kSenders)
            if (!m_clients[i].agent || m_clients[i].sessionId)
                mine.push_back({from + afterMs(gap(random)), i});
        auto later = [](const auto &a, const auto &b) { return a.first > b.first; };
        std::priority_queue<std::pair<Clock::time_point, std::size_t>, decltype(mine), decltype(later)> due(
            later, std::move(mine));
        while (!due.empty() && due.top().first < m_end) {
            const auto [when, i] = due.top();
            due.pop();
            std::this_thread::sleep_until(when);
            const Client &c = m_clients[i];
            long long n = 0;
            const Clock::time_point start = Clock::now();
            {
                std::lock_guard<std::mutex> lock(f.mutex);
                n = m_nextSend++;
                m_sentAt[n] = {start, c.agent};
            }
            const Reply r = exchange(c.from, m_port, sendRequest(c, n), 10000);
            const double ms = msSince(start);
            {
                std::lock_guard<std::mutex> lock(f.mutex);
                f.sendMs.push_back(ms);
                ++f.sendOutcomes[r.outcome];
            }
            due.push({when + afterMs(gap(random)), i});
        }
    }

    int m_port;
    qint64 m_pid;
    std::vector<Client> &m_clients;
    int m_waitMs;
    double m_sendGapMs;
    bool m_held = false;
    Clock::time_point m_end;
    // Guarded by the figures' mutex: when each send started, and whether an agent made it.
    std::map<long long, std::pair<Clock::time_point, bool>> m_sentAt;
    long long m_nextSend = 0;
};

void printOutcomes(const char *what, const long long (&outcomes)[OutcomeCount])
{
    std::printf("  %-22s", what);
    for (int k = 0; k < OutcomeCount; ++k)
        if (outcomes[k] || k == Ok)
            std::printf(" %s %lld;", kOutcomeNames[k], outcomes[k]);
    std::printf("\n");
}

void printLatency(const char *what, const std::vector<double> &ms)
{
    std::printf("  %-22s n %-7zu p50 %8.2f ms   p99 %8.2f ms   max %8.2f ms\n", what, ms.size(), percentile(ms, 0.5),
                percentile(ms, 0.99), percentile(ms, 1.0));
}

void report(const char *mode, Figures &f, int seconds)
{
    std::printf("\n%s\n", mode);
    printOutcomes("polls", f.pollOutcomes);
    if (f.heldAsked)
        std::printf("  %-22s %lld answered of %lld asked (%lld with news, %lld ran out, %lld came back early and "
                    "empty)\n",
                    "held polls", f.heldAnswered, f.heldAsked, f.heldWoken, f.heldRanOut, f.heldEarlyEmpty);
    printOutcomes("sends", f.sendOutcomes);
    printLatency("send", f.sendMs);
    printLatency("send -> other side", f.deliveryMs);
    std::printf("  %-22s RSS peak %.1f MB, %lld threads, CPU %.0f%% of one core\n", "site", double(f.rssPeakKiB) / 1024,
                f.threads, 100.0 * f.cpuSeconds / seconds);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString site = builtSite();
    int agents = 200, visitors = 200, seconds = 30, waitMs = 20000, sendGapMs = 10000, addresses = 1;
    QStringList serveArgs;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args.at(i);
        auto next = [&] { return i + 1 < args.size() ? args.at(++i) : QString(); };
        if (a == QLatin1String("--site"))
            site = next();
        else if (a == QLatin1String("--agents"))
            agents = std::clamp(next().toInt(), 1, 5000);
        else if (a == QLatin1String("--visitors"))
            visitors = std::clamp(next().toInt(), 0, 5000);
        else if (a == QLatin1String("--seconds"))
            seconds = std::clamp(next().toInt(), 1, 600);
        else if (a == QLatin1String("--wait-ms"))
            waitMs = std::clamp(next().toInt(), 1000, 20000);
        else if (a == QLatin1String("--send-gap-ms"))
            sendGapMs = std::clamp(next().toInt(), 10, 600000);
        else if (a == QLatin1String("--addresses"))
            addresses = std::clamp(next().toInt(), 1, 250);
        else if (a == QLatin1String("--")) {
            serveArgs = args.mid(i + 1);
            break;
        } else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(a));
            return 2;
        }
    }

    SiteFixture fixture(site);
    // Every visitor waits for an agent at once while they are set up.
    if (!fixture.start(QStringList{QStringLiteral("--max-waiting"), QString::number(visitors + 10)} + serveArgs)) {
        std::fprintf(stderr, "site did not start: %s\n", qPrintable(fixture.error()));
        return 1;
    }
    const int port = fixture.port();
    auto addressOf = [addresses](std::size_t i) {
        return addresses == 1 ? std::string("127.0.0.1") : "127.0.0." + std::to_string(2 + i % std::size_t(addresses));
    };

    std::printf("setting up %d agents and %d visitors...\n", agents, visitors);
    std::vector<Client> clients = crowdOf<Client>(fixture, agents, visitors);
    if (clients.empty()) {
        std::fprintf(stderr, "setting up failed\n");
        return 1;
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        Client &c = clients[i];
        c.from = addressOf(i);
        const Reply r = exchange(c.from, port, pollRequest(c, "&after=0"), 10000);
        if (r.outcome != Ok) {
            std::fprintf(stderr, "the first poll failed (%s)\n", kOutcomeNames[r.outcome]);
            return 1;
        }
        c.cursor = numberIn(r.data, "cursor");
        const QJsonArray sessions = r.data.value(QStringLiteral("sessions")).toArray();
        if (c.agent && !sessions.isEmpty())
            c.sessionId = numberIn(sessions.at(0).toObject(), "id");
        if (c.agent && !r.data.contains(QStringLiteral("poll_wait_max_ms"))) {
            std::fprintf(stderr, "the site does not hold polls\n");
            return 1;
        }
    }

    // The floor: each client's send once, one at a time, on the quiet site.
    std::vector<double> floor;
    long long floorFailed = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const Client &c = clients[i];
        if (c.agent && !c.sessionId)
            continue;
        const Clock::time_point start = Clock::now();
        const Reply r = exchange(c.from, port, sendRequest(c, -1), 10000);
        floor.push_back(msSince(start));
        floorFailed += r.outcome == Ok ? 0 : 1;
    }
    const long long rssIdle = rssKiB(fixture.pid(), "VmRSS:");

    Run run(port, fixture.pid(), clients, waitMs, sendGapMs);
    std::printf("two-second polls for %d s, then held polls (wait_ms %d) for %d s; each client sends every %d ms "
                "on average...\n",
                seconds, waitMs, seconds, sendGapMs);
    Figures plain;
    run.go(false, seconds, plain);
    Figures held;
    run.go(true, seconds, held);

    std::printf("\n%d agents, %d visitors from %d address(es); site RSS %.1f MB idle after set-up\n", agents, visitors,
                addresses, double(rssIdle) / 1024);
    std::printf("\nfloor: one send at a time on the quiet site (%lld failed)\n", floorFailed);
    printLatency("send", floor);
    report("two-second polls", plain, seconds);
    report("held polls", held, seconds);
    const bool met = held.heldAnswered == held.heldAsked && held.pollOutcomes[Refused503] == 0 &&
                     held.sendOutcomes[Refused503] == 0 && held.heldAsked > 0 && percentile(held.sendMs, 0.99) <= 50;
    std::printf("\nheld: every held poll answered, no 503, send p99 <= 50 ms: %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}
