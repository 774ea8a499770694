// The site under crowds and floods on loopback, each figure beside the floor of the same run:
// the rate of one agent polling alone, over a fresh connection each time.
//   1. 10,000 idle connections open (from 40 addresses): the site's memory, and the poll rate.
//   2. slow clients from 40 addresses (127.0.0.2 ...), 16 each, trickling a head that never
//      ends: the poll rate.
//   3. 1,000 "/visitor/start" a second from one address for 10 s: sessions made, refusals, and
//      the poll rate meanwhile.
// Bounded in count and time; it ends by itself.
//   bench_site_flood [--site PATH] [--idle 10000] [--seconds 3]
#include "procstat.h"
#include "sitecrowd.h"
#include "support/loopback.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Polls one after another for `seconds`; polls a second, and how many failed.
double pollRate(int port, const std::string &key, double seconds, int *failed = nullptr)
{
    const std::string path = "/plugin.php?id=krvn_kf:api&action=agent_poll&key=" + key;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const auto start = Clock::now();
    int ok = 0;
    int bad = 0;
    while (Clock::now() < end) {
        httplib::Client cli("127.0.0.1", port);
        cli.set_connection_timeout(5);
        cli.set_read_timeout(5);
        const auto r = cli.Get(path.c_str());
        if (r && r->status == 200 && r->body.find("\"code\":0") != std::string::npos)
            ++ok;
        else
            ++bad;
    }
    if (failed)
        *failed = bad;
    return ok / std::chrono::duration<double>(Clock::now() - start).count();
}

std::string address(int i)
{
    return "127.0.0." + std::to_string(2 + i);
}

struct Held
{
    ~Held()
    {
        for (int fd : fds)
            ::close(fd);
    }
    std::vector<int> fds;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString site = builtSite();
    int idle = 10000;
    double seconds = 3;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--site"))
            site = args.at(i + 1);
        else if (args.at(i) == QLatin1String("--idle"))
            idle = std::min(args.at(i + 1).toInt(), 15000);
        else if (args.at(i) == QLatin1String("--seconds"))
            seconds = std::min(args.at(i + 1).toDouble(), 30.0);
    }

    std::printf("| measure | floor (polls/s, alone) | under load | ratio | other |\n|---|---|---|---|---|\n");
    {
        // Idle connections: a head deadline long enough that they all stay for the measure.
        SiteFixture fixture(site);
        if (!fixture.start({QStringLiteral("--request-timeout-ms"), QStringLiteral("120000"),
                            QStringLiteral("--max-per-address"), QString::number(idle)})) {
            std::fprintf(stderr, "site did not start: %s\n", qPrintable(fixture.error()));
            return 1;
        }
        const std::string key = fixture.addAgent(QStringLiteral("a")).toStdString();
        fixture.goOnline(QString::fromStdString(key));
        const double floor = pollRate(fixture.port(), key, seconds);
        const long long rssBefore = rssKiB(fixture.pid(), "VmRSS:");
        Held held;
        for (int i = 0; i < idle; ++i) {
            const int fd = connectFrom(address(i % 40).c_str(), fixture.port());
            if (fd < 0)
                break;
            held.fds.push_back(fd);
        }
        int failed = 0;
        const double loaded = pollRate(fixture.port(), key, seconds, &failed);
        const long long rss = rssKiB(fixture.pid(), "VmRSS:");
        std::printf(
            "| %zu idle connections | %.0f | %.0f | %.2fx | site RSS %.1f MB (%.1f MB before), %d polls failed |\n",
            held.fds.size(), floor, loaded, loaded / floor, rss / 1024.0, rssBefore / 1024.0, failed);
    }
    {
        SiteFixture fixture(site);
        if (!fixture.start()) {
            std::fprintf(stderr, "site did not start: %s\n", qPrintable(fixture.error()));
            return 1;
        }
        const std::string key = fixture.addAgent(QStringLiteral("a")).toStdString();
        fixture.goOnline(QString::fromStdString(key));
        const double floor = pollRate(fixture.port(), key, seconds);
        Held held;
        for (int i = 0; i < 40 * 16; ++i) {
            const int fd = connectFrom(address(i % 40).c_str(), fixture.port());
            if (fd < 0)
                break;
            sendText(fd, "GET /plugin.php?id=krvn_kf:api&action=agent_poll HTTP/1.1\r\nHost: x\r\n");
            held.fds.push_back(fd);
        }
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            while (!done) {
                for (int fd : held.fds)
                    sendText(fd, "X-Slow: 1\r\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
        int failed = 0;
        const double loaded = pollRate(fixture.port(), key, seconds, &failed);
        done = true;
        trickle.join();
        std::printf("| slow clients, 40 addresses x 16 | %.0f | %.0f | %.2fx | %d polls failed |\n", floor, loaded,
                    loaded / floor, failed);
    }
    {
        SiteFixture fixture(site);
        // The limits as a real site has them: these are what the flood meets.
        if (!fixture.start({QStringLiteral("--start-limit"), QStringLiteral("5"), QStringLiteral("--send-limit"),
                            QStringLiteral("2")})) {
            std::fprintf(stderr, "site did not start: %s\n", qPrintable(fixture.error()));
            return 1;
        }
        const std::string key = fixture.addAgent(QStringLiteral("a")).toStdString();
        fixture.goOnline(QString::fromStdString(key));
        const double floor = pollRate(fixture.port(), key, seconds);
        std::atomic<int> made{0}, refused{0}, other{0};
        const auto start = Clock::now();
        // Four senders, each one start every 4 ms: 1,000 a second for 10 s.
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < 2500; ++i) {
                    std::this_thread::sleep_until(start + std::chrono::microseconds(4000 * i + 1000 * t));
                    const int fd = connectFrom("127.0.0.2", fixture.port());
                    if (fd < 0) {
                        ++other;
                        continue;
                    }
                    sendText(fd, "POST /visitor/start HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                 "application/x-www-form-urlencoded\r\nContent-Length: 6\r\n\r\nname=f");
                    const std::string reply = readUntilClosed(fd);
                    ::close(fd);
                    if (reply.rfind("HTTP/1.1 200 ", 0) == 0 && reply.find("\"code\":0") != std::string::npos)
                        ++made;
                    else if (reply.rfind("HTTP/1.1 429 ", 0) == 0)
                        ++refused;
                    else
                        ++other;
                }
            });
        }
        int failed = 0;
        const double loaded = pollRate(fixture.port(), key, 9, &failed);
        for (auto &s : senders)
            s.join();
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        const int sessions = fixture
                                 .apiGet({{QStringLiteral("action"), QStringLiteral("agent_poll")},
                                          {QStringLiteral("key"), QString::fromStdString(key)}})
                                 .data()
                                 .value(QStringLiteral("sessions"))
                                 .toArray()
                                 .size();
        std::printf("| %d /visitor/start in %.1f s from one address | %.0f | %.0f | %.2fx | %d made, %d refused "
                    "with 429, %d other; the agent holds %d sessions; %d polls failed |\n",
                    made + refused + other, took, floor, loaded, loaded / floor, made.load(), refused.load(),
                    other.load(), sessions, failed);
    }
    return 0;
}
