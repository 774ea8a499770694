// What one agent's poll costs the reference site with 2,000 open sessions: the database's answer
// with nothing new and with a few new messages, and the whole request (parsing, routing, JSON)
// served from memory, without a socket. Beside them, on the same database through a second
// connection: the floor, the one read a poll cannot avoid (the agent's open sessions by their
// index), and the two statements per session that the poll used to run.
// Run a Release or RelWithDebInfo build; the database lives in a temporary folder.
#include "site.h"
#include "sitedb.h"
#include "siteserver.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace {

constexpr int kSessions = 2000;

struct Fixture
{
    std::filesystem::path dir;
    std::unique_ptr<site::SiteDb> db;
    std::unique_ptr<site::Site> site;
    site::SiteServer server;
    sqlite3 *reader = nullptr;
    std::string key;
    std::int64_t agentId = 0;
    std::int64_t cursor = 0;
    std::vector<std::string> tokens;
};

Fixture *g_fixture = nullptr;

// One agent with a greeting and 2,000 open conversations: the visitor wrote twice in each, the
// agent answered in every second one.
void buildFixture()
{
    auto *f = new Fixture;
    char pattern[] = "/tmp/bench_site_poll.XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    f->dir = pattern;
    f->db = std::make_unique<site::SiteDb>((f->dir / "site.db").string());
    f->key = f->db->addAgent("a", "小安");
    f->db->configureAgent("a", "female/05.gif", 1, "您好，请问有什么可以帮您？");
    f->db->pollAgent(f->key, 0); // present, so new sessions come to it
    for (int i = 0; i < kSessions; ++i) {
        const site::NewSession s = f->db->startSession("访客" + std::to_string(i));
        f->tokens.push_back(s.token);
        f->cursor = f->db->visitorSend(s.id, "text", "你好，我的订单什么时候发货？[疑问]", 0);
        if (i % 2 == 0)
            f->cursor = f->db->agentSend(f->key, s.id, "text", "您好，今天下午就发出。", 0);
        f->cursor = f->db->visitorSend(s.id, "text", "好的，谢谢！订单号 " + std::to_string(100000 + i), 0);
    }
    f->agentId = f->db->agentByKey(f->key).id;
    site::SiteOptions options;
    options.filesDir = f->dir.string();
    options.fallbackHost = "127.0.0.1:8765";
    f->site = std::make_unique<site::Site>(*f->db, options);
    f->site->install(f->server);
    if (sqlite3_open_v2((f->dir / "site.db").c_str(), &f->reader, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open a second connection");
    g_fixture = f;
}

sqlite3_stmt *prepare(const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(g_fixture->reader, sql, -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(g_fixture->reader));
    return stmt;
}

void checkSessions(benchmark::State &state, std::size_t sessions)
{
    if (sessions != kSessions)
        state.SkipWithError("the poll did not list every open session");
}

void BM_PollNoChanges(benchmark::State &state)
{
    std::size_t sessions = 0;
    for (auto _ : state) {
        const site::AgentPoll poll = g_fixture->db->pollAgent(g_fixture->key, g_fixture->cursor);
        sessions = poll.sessions.size();
        benchmark::DoNotOptimize(poll.messages.size());
    }
    checkSessions(state, sessions);
}
BENCHMARK(BM_PollNoChanges)->Unit(benchmark::kMillisecond);

// The same poll as a whole request, as the workbench sends it, answered from memory.
void BM_PollRequestNoChanges(benchmark::State &state)
{
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string request = "GET /plugin.php?id=krvn_kf:api&action=agent_poll&key=" + g_fixture->key +
                                    "&after=" + std::to_string(g_fixture->cursor) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nConnection: close\r\n\r\n";
        const std::string reply = g_fixture->server.serveBuffer(request);
        bytes = reply.size();
    }
    if (bytes < kSessions * 40)
        state.SkipWithError("the reply is too short to hold every session");
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PollRequestNoChanges)->Unit(benchmark::kMillisecond);

// Floor: reading the agent's open sessions by the index, which any poll has to do.
void BM_FloorOpenSessions(benchmark::State &state)
{
    sqlite3_stmt *q = prepare("SELECT id, visitor_name FROM sessions WHERE agent_id = ?1 AND closed = 0 ORDER BY id");
    std::size_t rows = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(q, 1, g_fixture->agentId);
        rows = 0;
        while (sqlite3_step(q) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
            benchmark::DoNotOptimize(sqlite3_column_text(q, 1));
            ++rows;
        }
        sqlite3_reset(q);
    }
    sqlite3_finalize(q);
    checkSessions(state, rows);
}
BENCHMARK(BM_FloorOpenSessions)->Unit(benchmark::kMillisecond);

// Reference: the session list as two statements per open session (last message, unread count).
void BM_ReferencePerSessionStatements(benchmark::State &state)
{
    sqlite3_stmt *sessions =
        prepare("SELECT id, visitor_name FROM sessions WHERE agent_id = ?1 AND closed = 0 ORDER BY id");
    sqlite3_stmt *last =
        prepare("SELECT type, content FROM messages WHERE session_id = ?1 AND deleted = 0 ORDER BY id DESC LIMIT 1");
    sqlite3_stmt *unread = prepare("SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND sender = 'visitor' "
                                   "AND deleted = 0 AND id > (SELECT COALESCE(MAX(id), 0) FROM messages "
                                   "WHERE session_id = ?1 AND sender = 'agent' AND greeting = 0)");
    std::size_t rows = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(sessions, 1, g_fixture->agentId);
        rows = 0;
        while (sqlite3_step(sessions) == SQLITE_ROW) {
            const std::int64_t id = sqlite3_column_int64(sessions, 0);
            benchmark::DoNotOptimize(sqlite3_column_text(sessions, 1));
            sqlite3_bind_int64(last, 1, id);
            if (sqlite3_step(last) == SQLITE_ROW)
                benchmark::DoNotOptimize(sqlite3_column_text(last, 1));
            sqlite3_reset(last);
            sqlite3_bind_int64(unread, 1, id);
            if (sqlite3_step(unread) == SQLITE_ROW)
                benchmark::DoNotOptimize(sqlite3_column_int64(unread, 0));
            sqlite3_reset(unread);
            ++rows;
        }
        sqlite3_reset(sessions);
    }
    sqlite3_finalize(sessions);
    sqlite3_finalize(last);
    sqlite3_finalize(unread);
    checkSessions(state, rows);
}
BENCHMARK(BM_ReferencePerSessionStatements)->Unit(benchmark::kMillisecond);

// Twenty visitors wrote since the last poll; the poll takes their messages in. Last, since it adds
// messages to the database that the others read.
void BM_PollTwentyNew(benchmark::State &state)
{
    std::mt19937 random(7);
    std::size_t sessions = 0;
    std::size_t got = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::int64_t newest = 0;
        for (int k = 0; k < 20; ++k) {
            const auto &token = g_fixture->tokens[random() % g_fixture->tokens.size()];
            newest = g_fixture->db->visitorSend(g_fixture->db->sessionForToken(token), "text", "还在吗？", 0);
        }
        state.ResumeTiming();
        const site::AgentPoll poll = g_fixture->db->pollAgent(g_fixture->key, g_fixture->cursor);
        sessions = poll.sessions.size();
        got = poll.messages.size();
        g_fixture->cursor = newest;
    }
    checkSessions(state, sessions);
    if (got != 20)
        state.SkipWithError("the poll did not bring the 20 new messages");
}
BENCHMARK(BM_PollTwentyNew)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    buildFixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sqlite3_close(g_fixture->reader);
    const std::filesystem::path dir = g_fixture->dir;
    delete g_fixture;
    std::filesystem::remove_all(dir);
    return 0;
}
