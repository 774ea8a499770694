// The local search, each figure beside its floor in the same run:
// - searches through the index over 1,000,000 messages in 2,000 history files (--messages=N
//   for another size): a word of one character (保), of two (尺码), a common word of three
//   (尺码表) and a product name (保温杯), each beside a linear scan of the same messages in
//   memory that gives the same answer, and the round trip from the GUI thread for each; the same
//   with a filter (visitor messages only, one session, one hour), and unfiltered through the plan
//   that sorts every match by time;
// - building the index from 100,000 messages in 200 JSON files beside reading and parsing those
//   files, with the longest gap of a 1 ms timer on the GUI thread meanwhile beside the same timer
//   left idle;
// - the index update for a poll that brought 50 new messages beside the store's write of the
//   same histories, timed until the files are on disk (20 rounds);
// - the size of the index beside the size of the JSON files (counters of BM_BuildIndex).
// "hits" is what a search returns (the newest 200, grouped), "matches" every message that holds
// the word. Run a Release or RelWithDebInfo build: at the default size it ends by itself in about
// a minute and a half (a seventh of it making and indexing the million messages once; stated spans and round
// counts bound the rest). Every file lives in one temporary folder below $TMPDIR (else /tmp),
// removed with everything in it at the end, and no write is left queued when it returns.
#include "benchhome.h"
#include "store/chatmessage.h"
#include "store/csstore.h"
#include "store/searchdatabase.h"
#include "store/searchindex.h"
#include "store/searchquery.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>

namespace {

constexpr int kSessions = 200;
constexpr int kPerSession = 500;
constexpr int kPollMessages = 50;
// Sessions of the searched folder; --messages=N sets it to N / kPerSession.
int g_searchSessions = 2000;

// range(0) of the search benchmarks picks one.
const char *const kQueries[] = {
    "保",     // one character, in every product name it starts
    "尺码",   // two characters, in a common question and answer
    "尺码表", // a common word of three
    "保温杯", // a product name: about one message in eighty names it
};

QString queryText(int which)
{
    return QString::fromUtf8(kQueries[which]);
}

QString g_folder;      // the histories searched, and their index
QString g_buildFolder; // 200 history files where the index is built again and again
QString g_pollFolder;  // a copy of those for the poll benchmarks
CsStore *g_store = nullptr;
// Closed before the temporary folder goes, so that SQLite leaves no log behind in it.
std::unique_ptr<SearchDatabase> g_searchDatabase;
std::unique_ptr<SearchDatabase> g_pollDatabase;
std::unique_ptr<SearchIndex> g_searchIndex;

const QStringList &products()
{
    static const QStringList list = [] {
        QStringList names;
        for (const char *name :
             {"羊毛大衣", "蓝牙耳机",   "保温杯",   "运动鞋", "双肩包", "连衣裙", "牛仔裤", "电饭煲",
              "台灯",     "机械键盘",   "无线鼠标", "充电宝", "行李箱", "羽绒服", "衬衫",   "茶具套装",
              "空气炸锅", "扫地机器人", "电动牙刷", "吹风机", "瑜伽垫", "登山杖", "帆布鞋", "毛衣",
              "围巾",     "保温饭盒",   "儿童水杯", "香薰机", "加湿器", "电热毯", "收纳箱", "床上四件套",
              "枕头",     "拖鞋",       "雨伞",     "太阳镜", "手表",   "钱包",   "腰带",   "帽子"})
            names.append(QString::fromUtf8(name));
        return names;
    }();
    return list;
}

QString fill(const char *pattern, std::mt19937 &random)
{
    const QStringList &names = products();
    static const QStringList colours{QStringLiteral("黑色"), QStringLiteral("白色"), QStringLiteral("藏青"),
                                     QStringLiteral("米色"), QStringLiteral("酒红")};
    static const QStringList cities{QStringLiteral("杭州市西湖区"), QStringLiteral("北京市朝阳区"),
                                    QStringLiteral("成都市武侯区"), QStringLiteral("广州市天河区")};
    QString text = QString::fromUtf8(pattern);
    text.replace(QStringLiteral("{p}"), names.at(int(random() % unsigned(names.size()))));
    text.replace(QStringLiteral("{c}"), colours.at(int(random() % unsigned(colours.size()))));
    text.replace(QStringLiteral("{city}"), cities.at(int(random() % unsigned(cities.size()))));
    text.replace(QStringLiteral("{order}"), QString::number(2024000000 + random() % 99999999));
    text.replace(QStringLiteral("{n}"), QString::number(1 + random() % 6));
    return text;
}

// Visitors ask, the agent answers; now and then a picture or a file.
ChatMessage makeMessage(int sessionId, int index, std::mt19937 &random)
{
    static const char *const visitor[] = {
        "你好，请问{p}有{c}的吗？",
        "订单{order}什么时候发货？",
        "我的快递到哪里了，一直没有更新",
        "可以便宜一点吗？买两件有优惠吗",
        "{p}的尺码表发我看看",
        "收到了，{p}质量不错，谢谢",
        "请问支持七天无理由退货吗？",
        "地址写错了，能改成{city}吗",
        "Hello, do you ship {p} abroad? Order {order}",
        "好的",
        "在吗？",
        "这个{p}和上次买的不一样，颜色偏{c}",
    };
    static const char *const agent[] = {
        "您好，{p}有现货，今天下单今天发货", "亲，订单{order}已经发货了，预计{n}天到达",
        "这是{p}的尺码表，请参考[微笑]",     "支持的，收到货七天内可以申请退货",
        "好的，已经帮您把地址改成{city}",    "不客气，有问题随时联系我们[微笑]",
        "两件打九折，三件八五折哦",          "稍等，我帮您查一下物流",
    };
    const bool fromVisitor = index % 2 == 0;
    ChatMessage m;
    m.id = qint64(sessionId) * 10000 + index + 1;
    m.sessionId = sessionId;
    m.createdAt = 1714550400 + qint64(index) * 97 + sessionId * 13;
    m.senderName = fromVisitor ? QStringLiteral("访客%1").arg(sessionId) : QStringLiteral("我");
    m.fromAgent = !fromVisitor;
    m.senderAvatar = fromVisitor ? QStringLiteral("female/12.gif") : QStringLiteral("male/03.gif");
    if (index % 10 == 9) {
        const bool picture = index % 20 == 9;
        m.type = picture ? QStringLiteral("image") : QStringLiteral("file");
        m.fileName = picture ? QStringLiteral("IMG_%1.jpg").arg(m.id) : fill("{p}说明书.pdf", random);
        m.content = QStringLiteral("data/attachment/kf/%1").arg(m.id);
        m.fileSize = 180000 + index;
        m.fileKey = QString::number(m.id);
        m.remoteUrl = QStringLiteral("https://shop.example/") + m.content;
        m.filePath = QStringLiteral("/home/agent/.local/share/cs_data/files/%1").arg(m.id);
    } else {
        m.type = QStringLiteral("text");
        m.content = fromVisitor ? fill(visitor[random() % std::size(visitor)], random)
                                : fill(agent[random() % std::size(agent)], random);
    }
    return m;
}

QList<ChatMessage> makeSession(int sessionId, int count)
{
    std::mt19937 random{unsigned(sessionId)};
    QList<ChatMessage> messages;
    for (int i = 0; i < count; ++i)
        messages.append(makeMessage(sessionId, i, random));
    return messages;
}

QJsonArray toArray(const QList<ChatMessage> &messages)
{
    QJsonArray array;
    for (const ChatMessage &m : messages)
        array.append(m.toJson());
    return array;
}

void writeHistories(const QString &folder, int sessions)
{
    QDir().mkpath(folder);
    for (int sid = 1; sid <= sessions; ++sid) {
        QFile file(folder + QLatin1Char('/') + CsStore::historyFileName(sid));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QJsonDocument(toArray(makeSession(sid, kPerSession))).toJson(QJsonDocument::Compact));
    }
}

qint64 jsonBytes(const QString &folder)
{
    qint64 bytes = 0;
    for (const QFileInfo &info : QDir(folder).entryInfoList({QStringLiteral("history_*.json")}, QDir::Files))
        bytes += info.size();
    return bytes;
}

qint64 indexBytes(const QString &folder)
{
    qint64 bytes = 0;
    for (const QFileInfo &info : QDir(folder).entryInfoList({SearchDatabase::fileName() + QLatin1Char('*')}))
        bytes += info.size();
    return bytes;
}

void removeIndex(const QString &folder)
{
    for (const QFileInfo &info : QDir(folder).entryInfoList({SearchDatabase::fileName() + QLatin1Char('*')}))
        QFile::remove(info.filePath());
}

// range(1) of the filtered searches picks one.
enum Filter { NoFilter, VisitorOnly, ThisSession, OneHour };
const char *const kFilterNames[] = {"", " visitor only", " this session", " one hour"};
constexpr qint64 kHourFrom = 1714550400 + 30000;

SearchQuery query(const QString &text, int filter = NoFilter)
{
    SearchQuery q;
    q.text = text;
    q.visitorOnly = filter == VisitorOnly;
    q.oneSession = filter == ThisSession;
    q.sessionId = g_searchSessions / 2;
    if (filter == OneHour) {
        q.fromTime = kHourFrom;
        q.toTime = kHourFrom + 3600;
    }
    return q;
}

std::string label(const QString &text, int filter)
{
    return text.toStdString() + kFilterNames[filter];
}

// --- search ---

SearchDatabase &openDatabase()
{
    if (!g_searchDatabase) {
        g_searchDatabase = std::make_unique<SearchDatabase>(g_folder);
        g_searchDatabase->open();
    }
    return *g_searchDatabase;
}

// range(1) is a filter; range(2) 1 for the plan that sorts every match by time, as the search
// did before it walked the index newest first.
void BM_SearchIndex(benchmark::State &state)
{
    SearchDatabase &database = openDatabase();
    const QString text = queryText(int(state.range(0)));
    const int filter = int(state.range(1));
    const SearchPlan plan = state.range(2) != 0 ? SearchPlan::SortAll : SearchPlan::IndexOrder;
    int hits = 0;
    for (auto _ : state) {
        const QList<SearchHit> found = database.search(query(text, filter), plan);
        hits = found.size();
        benchmark::DoNotOptimize(hits);
    }
    state.SetLabel(label(text, filter));
    state.counters["hits"] = hits;
    state.counters["messages"] = double(database.messageCount());
}

// What the agent waits for: from the GUI thread to the worker and back.
void BM_SearchRoundTrip(benchmark::State &state)
{
    const QString text = queryText(int(state.range(0)));
    if (!g_searchIndex) {
        g_searchIndex = std::make_unique<SearchIndex>(g_folder);
        QEventLoop loop;
        QObject::connect(g_searchIndex.get(), &SearchIndex::ready, &loop, &QEventLoop::quit);
        loop.exec();
    }
    SearchIndex &index = *g_searchIndex;
    static int request = 0;
    int hits = 0;
    QEventLoop loop;
    QObject::connect(&index, &SearchIndex::results, &loop, [&](int, const QList<SearchHit> &found) {
        hits = found.size();
        loop.quit();
    });
    for (auto _ : state) {
        index.search(++request, query(text));
        loop.exec();
    }
    state.SetLabel(text.toStdString());
    state.counters["hits"] = hits;
}

struct ScanRow
{
    int sessionId;
    qint64 messageId;
    qint64 createdAt;
    bool fromVisitor;
    QString type;
    QString text;
};

const QVector<ScanRow> &memoryRows()
{
    static const QVector<ScanRow> rows = [] {
        QVector<ScanRow> made;
        made.reserve(g_searchSessions * kPerSession);
        for (int sid = 1; sid <= g_searchSessions; ++sid) {
            for (const ChatMessage &m : makeSession(sid, kPerSession))
                made.append(
                    {sid, m.id, m.createdAt, !m.fromAgent, m.type, searchableText(m.type, m.content, m.fileName)});
        }
        return made;
    }();
    return rows;
}

bool passes(const ScanRow &row, const SearchQuery &q)
{
    return (!q.visitorOnly || row.fromVisitor) && (!q.oneSession || row.sessionId == q.sessionId) &&
           (q.fromTime == 0 || row.createdAt >= q.fromTime) && (q.toTime == 0 || row.createdAt < q.toTime);
}

// The floor: the same answer (newest 200 hits, grouped) from the messages held in memory.
void BM_SearchFloorLinearScan(benchmark::State &state)
{
    const QVector<ScanRow> &rows = memoryRows();
    const QString text = queryText(int(state.range(0)));
    const int filter = int(state.range(1));
    const SearchQuery q = query(text, filter);
    int hits = 0;
    int matches = 0;
    for (auto _ : state) {
        QVector<const ScanRow *> found;
        for (const ScanRow &row : rows) {
            if (passes(row, q) && row.text.contains(text, Qt::CaseInsensitive))
                found.append(&row);
        }
        matches = int(found.size());
        const int keep = std::min(200, matches);
        std::partial_sort(found.begin(), found.begin() + keep, found.end(), [](const ScanRow *a, const ScanRow *b) {
            return a->createdAt != b->createdAt ? a->createdAt > b->createdAt : a->messageId > b->messageId;
        });
        QList<SearchHit> newest;
        for (int i = 0; i < keep; ++i) {
            const ScanRow &row = *found.at(i);
            SearchHit hit;
            hit.sessionId = row.sessionId;
            hit.messageId = row.messageId;
            hit.createdAt = row.createdAt;
            hit.fromVisitor = row.fromVisitor;
            hit.type = row.type;
            hit.text = row.text;
            hit.spans = matchSpans(row.text, {text});
            newest.append(hit);
        }
        hits = groupedBySession(newest).size();
        benchmark::DoNotOptimize(hits);
    }
    state.SetLabel(label(text, filter));
    state.counters["hits"] = hits;
    // All messages that hold the query; both sides answer with the newest 200 of them.
    state.counters["matches"] = matches;
}

// --- building ---

// The floor: read every history file and parse it into messages, nothing else.
void BM_BuildFloorParse(benchmark::State &state)
{
    qint64 messages = 0;
    for (auto _ : state) {
        messages = 0;
        const QStringList names = QDir(g_buildFolder).entryList({QStringLiteral("history_*.json")}, QDir::Files);
        for (const QString &name : names) {
            QFile file(g_buildFolder + QLatin1Char('/') + name);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QJsonArray array = QJsonDocument::fromJson(file.readAll()).array();
            for (const QJsonValue &value : array) {
                const ChatMessage m = ChatMessage::fromJson(value.toObject());
                benchmark::DoNotOptimize(m.id);
                ++messages;
            }
        }
    }
    state.counters["messages"] = double(messages);
}

void BM_BuildIndex(benchmark::State &state)
{
    SearchIndexReport report;
    for (auto _ : state) {
        state.PauseTiming();
        removeIndex(g_buildFolder);
        state.ResumeTiming();
        SearchDatabase database(g_buildFolder);
        report = database.open();
    }
    state.counters["messages"] = double(report.messages);
    state.counters["json_MB"] = double(jsonBytes(g_buildFolder)) / 1e6;
    state.counters["index_MB"] = double(indexBytes(g_buildFolder)) / 1e6;
    state.counters["size_ratio"] = double(indexBytes(g_buildFolder)) / double(jsonBytes(g_buildFolder));
}

// Opening an index that is level with the files: the check and a stat per file.
void BM_OpenKeptIndex(benchmark::State &state)
{
    {
        SearchDatabase database(g_buildFolder);
        database.open();
    }
    int read = -1;
    for (auto _ : state) {
        SearchDatabase database(g_buildFolder);
        read = database.open().filesRead;
    }
    state.counters["files_read"] = read;
}

// Longest gap of a 1 ms GUI-thread timer while the worker builds the index, or (floor) while
// nothing happens for as long.
qint64 longestTimerGap(const std::function<void(QEventLoop &loop)> &start)
{
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    QEventLoop loop;
    clock.start();
    tick.start();
    start(loop);
    loop.exec();
    tick.stop();
    longest = std::max(longest, clock.nsecsElapsed() - last);
    return longest;
}

void BM_BuildOnWorkerGuiGap(benchmark::State &state)
{
    qint64 longest = 0;
    qint64 built = 0;
    for (auto _ : state) {
        state.PauseTiming();
        removeIndex(g_buildFolder);
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<SearchIndex> index;
        longest = std::max(longest, longestTimerGap([&](QEventLoop &loop) {
                               index = std::make_unique<SearchIndex>(g_buildFolder);
                               QObject::connect(index.get(), &SearchIndex::ready, &loop, &QEventLoop::quit);
                           }));
        built = clock.elapsed();
    }
    state.counters["longest_gap_ms"] = double(longest) / 1e6;
    state.counters["build_ms"] = double(built);
}

void BM_IdleGuiGapFloor(benchmark::State &state)
{
    qint64 longest = 0;
    for (auto _ : state) {
        longest = std::max(
            longest, longestTimerGap([](QEventLoop &loop) { QTimer::singleShot(1500, &loop, &QEventLoop::quit); }));
    }
    state.counters["longest_gap_ms"] = double(longest) / 1e6;
}

// --- a poll with 50 new messages ---

SearchDatabase &pollDatabase()
{
    if (!g_pollDatabase) {
        g_pollDatabase = std::make_unique<SearchDatabase>(g_pollFolder);
        g_pollDatabase->open();
    }
    return *g_pollDatabase;
}

// range(0): sessions the 50 messages fall into (1: one busy conversation, 10: five each);
// range(1): 1 when the worker takes the poll's writes in one transaction, as it does when they
// are all handed over before it wakes, 0 when each comes alone.
void BM_PollUpdate(benchmark::State &state)
{
    SearchDatabase &database = pollDatabase();
    const int sessions = int(state.range(0));
    const bool together = state.range(1) != 0;
    QVector<SearchDatabase::Change> before;
    QVector<SearchDatabase::Change> after;
    for (int sid = 1; sid <= sessions; ++sid) {
        SearchDatabase::Change change;
        change.sessionId = sid;
        change.messages = makeSession(sid, kPerSession);
        before.append(change);
        change.messages = makeSession(sid, kPerSession + kPollMessages / sessions);
        after.append(change);
    }
    int rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        database.apply(before);
        state.ResumeTiming();
        rows = 0;
        if (together) {
            for (const int written : database.apply(after))
                rows += written;
        } else {
            for (const SearchDatabase::Change &change : qAsConst(after))
                rows += database.apply({change}).value(0);
        }
    }
    state.counters["rows_written"] = rows;
}

// The floor: the store writing the same histories, which happens at every poll anyway. Timed
// until the files are on disk, not only handed to the writer.
void BM_PollFloorStoreWrite(benchmark::State &state)
{
    const int sessions = int(state.range(0));
    QVector<QList<ChatMessage>> after;
    for (int sid = 1; sid <= sessions; ++sid)
        after.append(makeSession(sid, kPerSession + kPollMessages / sessions));
    for (auto _ : state) {
        for (int i = 0; i < sessions; ++i)
            g_store->saveHistory(i + 1, after.at(i));
        CsStore::waitForWrites();
    }
}

BENCHMARK(BM_SearchFloorLinearScan)
    ->ArgNames({"query", "filter"})
    ->ArgsProduct({{0, 1, 2, 3}, {NoFilter, VisitorOnly, ThisSession, OneHour}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchIndex)
    ->ArgNames({"query", "filter", "sort_all"})
    ->ArgsProduct({{0, 1, 2, 3}, {NoFilter, VisitorOnly, ThisSession, OneHour}, {0}})
    ->ArgsProduct({{0, 1, 2, 3}, {NoFilter}, {1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRoundTrip)->ArgName("query")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildFloorParse)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenKeptIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleGuiGapFloor)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BuildOnWorkerGuiGap)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PollFloorStoreWrite)->Arg(1)->Arg(10)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollUpdate)->Args({1, 1})->Args({10, 0})->Args({10, 1})->Unit(benchmark::kMillisecond);

} // namespace

// Takes --messages=N out of the arguments before Google Benchmark reads them.
void takeOwnOptions(int &argc, char **argv)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument.startsWith("--messages="))
            g_searchSessions = std::max(1, argument.mid(11).toInt() / kPerSession);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
}

int main(int argc, char **argv)
{
    takeOwnOptions(argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Korvanesti在线客服"));
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", QFile::encodeName(home.path()));
    keepTemporaryFilesIn(home.path());
    QStandardPaths::setTestModeEnabled(true);
    CsStore store;
    // The floor writes where a bound window writes.
    if (!store.setBinding(QStringLiteral("https://bench.example/plugin.php?id=krvn_kf:api"),
                          QStringLiteral("name:bench")))
        return 1;
    g_store = &store;

    g_folder = home.filePath(QStringLiteral("histories"));
    g_buildFolder = home.filePath(QStringLiteral("build"));
    g_pollFolder = home.filePath(QStringLiteral("poll"));
    writeHistories(g_folder, g_searchSessions);
    writeHistories(g_buildFolder, kSessions);
    writeHistories(g_pollFolder, kSessions);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CsStore::waitForWrites();
    g_searchIndex.reset();
    g_searchDatabase.reset();
    g_pollDatabase.reset();
    return 0;
}
