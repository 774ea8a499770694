// How soon a visitor page's poll sees the agent's reply on the real site over loopback: replies
// sent through the agent API at random times, each timed from just before its agent_send to the
// visitor poll answer that carries it. Once with the page's held poll, once with its two-second
// poll, beside the floor of one visitor poll's round trip, all in the same run.
//
//   bench_site_latency [--site PATH] [--replies 200] [--gap-ms 150]
#include "percentile.h"
#include "sitecrowd.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Signed and fractional: the result is negative when b lies before a, and 1.5 means one and a half
// milliseconds.
double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The two handles on one conversation: the visitor's polls present the token, while the agent's
// sends address the same conversation by sessionId.
struct Visitor
{
    std::string token;
    int sessionId = 0;
};

// One visitor poll; its data, or an empty object when it failed.
QJsonObject visitorPoll(httplib::Client &client, const std::string &token, const std::string &query)
{
    const auto res = client.Get("/visitor/poll?" + query, {{"X-Visitor-Token", token}});
    // A failed connection, another status and a body without a data object all come out as an
    // empty object, so callers need only isEmpty() to drop the answer.
    if (!res || res->status != 200)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(res->body))
        .object()
        .value(QStringLiteral("data"))
        .toObject();
}

// Replies "r<i>" sent at random gaps while a visitor polls in its own rhythm; the delays.
std::vector<double> replyDelays(int port, const std::string &key, const Visitor &visitor, bool held, int replies,
                                int gapMs, std::mt19937 &random)
{
    // sent[i] is the send time of reply "r<i>". Both threads touch it, so the mutex guards it;
    // delays is filled under the same lock in the order of arrival and read here only after the
    // join.
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(replies));
    std::vector<double> delays;
    std::mutex mutex;
    std::atomic<int> seen{0};
    std::atomic<bool> stop{false};

    std::thread poller([&] {
        httplib::Client client("127.0.0.1", port);
        // A held poll may stay unanswered for as long as waitMax; a read timeout shorter than that
        // would turn a quiet wait into a failed poll.
        client.set_read_timeout(30, 0);
        long long cursor = 0;
        // -1 means no sv has been received yet. Together with waitMax at 0 it makes the first held
        // poll a plain one, which fetches the values the later ones send back.
        long long sv = -1;
        long long waitMax = 0;
        // The two-second page starts at a random point of its rhythm.
        auto next = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1999)(random));
        while (!stop) {
            if (!held) {
                std::this_thread::sleep_until(next);
                // Steps from the planned time, not from the end of the poll, so the length of a
                // request does not stretch the rhythm. A reply sent 500 ms after one poll is thus
                // seen about 1500 ms later, at the next.
                next += std::chrono::milliseconds(2000);
            }
            std::string query = "after=" + std::to_string(cursor);
            if (held && waitMax > 0 && sv >= 0)
                query += "&wait_ms=" + std::to_string(waitMax) + "&sv=" + std::to_string(sv);
            const QJsonObject data = visitorPoll(client, visitor.token, query);
            // Taken once, before the JSON values are read, so all replies in one answer share the
            // same arrival time.
            const auto now = Clock::now();
            // The cursor stays where it was, so the next poll asks for the same messages again and
            // a failed poll loses none.
            if (data.isEmpty())
                continue;
            cursor = static_cast<long long>(data.value(QStringLiteral("cursor")).toDouble());
            sv = static_cast<long long>(data.value(QStringLiteral("sv")).toDouble(-1));
            waitMax = data.value(QStringLiteral("poll_wait_max_ms")).toInt();
            for (const auto &v : data.value(QStringLiteral("messages")).toArray()) {
                const QString content = v.toObject().value(QStringLiteral("content")).toString();
                if (!content.startsWith(QLatin1Char('r')))
                    continue;
                // The number after the "r" is the index into sent: "r17" is timed against
                // sent[17].
                const int i = content.mid(1).toInt();
                std::lock_guard<std::mutex> lock(mutex);
                delays.push_back(msBetween(sent[static_cast<std::size_t>(i)], now));
                ++seen;
            }
        }
    });

    httplib::Client agent("127.0.0.1", port);
    // The rate is one over the mean, so a mean gap of 150 ms gives 1/150 per millisecond.
    // Irregular gaps keep the sends from falling into step with the two-second polls, which would
    // measure one fixed phase instead of the spread.
    std::exponential_distribution<double> gap(1.0 / std::max(1, gapMs));
    for (int i = 0; i < replies; ++i) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(gap(random)));
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Must be stored before the post: the poller can receive the reply before Post
            // returns, and would otherwise subtract an unset time.
            sent[static_cast<std::size_t>(i)] = Clock::now();
        }
        const httplib::Params form = {{"action", "agent_send"},
                                      {"key", key},
                                      {"session_id", std::to_string(visitor.sessionId)},
                                      {"type", "text"},
                                      {"content", "r" + std::to_string(i)}};
        if (!agent.Post("/plugin.php?id=krvn_kf:api", form))
            std::fprintf(stderr, "agent_send failed\n");
    }
    // The last replies may still be on their way, up to two seconds with the plain poll. The limit
    // ends the wait when one never arrives, for instance because its agent_send failed.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (seen < replies && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The poller looks at this only between polls, so the join below can still wait for a sleep
    // and one more request to finish.
    stop = true;
    // A held poll comes back by itself when its wait runs out; one more reply ends it sooner.
    agent.Post("/plugin.php?id=krvn_kf:api", httplib::Params{{"action", "agent_typing"},
                                                             {"key", key},
                                                             {"session_id", std::to_string(visitor.sessionId)},
                                                             {"typing", "1"}});
    poller.join();
    if (seen < replies)
        std::fprintf(stderr, "only %d of %d replies were seen\n", seen.load(), replies);
    return delays;
}

void report(const char *what, const std::vector<double> &ms)
{
    std::printf("%-34s %6zu %10.2f %10.2f %10.2f\n", what, ms.size(), percentile(ms, 0.5), percentile(ms, 0.95),
                percentile(ms, 1.0));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString site = builtSite();
    int replies = 200, gapMs = 150;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args.at(i);
        // Takes the option's value and moves i past it. A missing or non-numeric value reads as 0,
        // which the clamps below raise to 1, so a trailing --replies runs with a single reply.
        auto next = [&] { return i + 1 < args.size() ? args.at(++i) : QString(); };
        if (a == QLatin1String("--site"))
            site = next();
        else if (a == QLatin1String("--replies"))
            replies = std::clamp(next().toInt(), 1, 100000);
        else if (a == QLatin1String("--gap-ms"))
            gapMs = std::clamp(next().toInt(), 1, 60000);
        else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(a));
            return 2;
        }
    }

    SiteFixture fixture(site);
    if (!fixture.start()) {
        std::fprintf(stderr, "site did not start: %s\n", qPrintable(fixture.error()));
        return 1;
    }
    const std::string key = fixture.addAgent(QStringLiteral("agent")).toStdString();
    // Done before the first chat starts; replyDelays later sends with this agent's key into those
    // chats.
    fixture.goOnline(QString::fromStdString(key));
    std::mt19937 random(std::random_device{}());

    // Each measurement gets its own conversation. The polls begin at cursor 0, so in a shared one
    // the second run would read the first run's "r" messages and time them against its own sends.
    auto newVisitor = [&fixture](const QString &name) {
        const VisitorChat chat = fixture.startChat(name);
        return Visitor{chat.token.toStdString(), chat.sessionId};
    };

    // The floor: one visitor poll answered at once, connection included.
    std::vector<double> floor;
    {
        const Visitor v = newVisitor(QStringLiteral("floor"));
        httplib::Client client("127.0.0.1", fixture.port());
        for (int i = 0; i < replies; ++i) {
            const auto start = Clock::now();
            // Without wait_ms this is a plain poll. Failed ones are left out, so n in the floor
            // row can be lower than the number of replies.
            if (!visitorPoll(client, v.token, "after=0").isEmpty())
                floor.push_back(msBetween(start, Clock::now()));
        }
    }
    const std::vector<double> held =
        replyDelays(fixture.port(), key, newVisitor(QStringLiteral("held")), true, replies, gapMs, random);
    const std::vector<double> plain =
        replyDelays(fixture.port(), key, newVisitor(QStringLiteral("plain")), false, replies, gapMs, random);

    std::printf("agent reply -> seen by the visitor page's poll, %d replies, mean gap %d ms\n", replies, gapMs);
    std::printf("%-34s %6s %10s %10s %10s\n", "", "n", "p50 ms", "p95 ms", "max ms");
    report("held poll", held);
    report("2 s poll", plain);
    report("floor: one visitor poll", floor);
    // One reply not seen in either run makes the exit code 1, since the percentiles then leave out
    // the slowest case. The floor has no say in it.
    return held.size() == std::size_t(replies) && plain.size() == std::size_t(replies) ? 0 : 1;
}
