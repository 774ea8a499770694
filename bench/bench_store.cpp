// Cost of writing and reading a session's history through the store, beside the floor for the
// same array: Qt's JSON work plus one plain file write or read. Run a Release or RelWithDebInfo
// build; the data folder lives below a temporary folder ($TMPDIR, else /tmp).
#include "store/chatmessage.h"
#include "store/csstore.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <map>

namespace {

// Times saving and loading one session's message array through CsStore, and the same array through
// bare QJsonDocument and QFile as the floor. main binds a store below a temporary HOME and
// publishes it here before the benchmarks run. The bodies take their array from history() and
// their paths from the store's root, and hand the resulting file's size to setBytes() for the
// throughput. Each load benchmark writes its own input first, so the benchmarks can be filtered or
// run in another order.
CsStore *g_store = nullptr;

// Something like a real conversation: mostly text, now and then a picture or a file.
QJsonArray makeHistory(int count)
{
    QJsonArray messages;
    for (int i = 1; i <= count; ++i) {
        ChatMessage m;
        m.id = 1000000 + i;
        m.sessionId = 42;
        m.createdAt = 1714550400 + i * 7;
        m.senderAvatar = (i % 2) ? QStringLiteral("female/12.gif") : QStringLiteral("male/03.gif");
        m.senderName = (i % 2) ? QStringLiteral("访客 42") : QStringLiteral("我");
        m.fromAgent = i % 2 == 0;
        // Out of 1,000 messages this gives 100 pictures, 100 files and 800 texts. Multiples of 10
        // are even, so the pictures come from the agent; numbers ending in 5 are odd, so the files
        // come from the visitor.
        switch (i % 10) {
        case 0:
            m.type = QStringLiteral("image");
            m.content = QStringLiteral("data/attachment/kf/%1.png").arg(i);
            m.fileName = QStringLiteral("%1.png").arg(i);
            m.fileSize = 183000 + i;
            m.fileKey = QString::number(m.id);
            m.remoteUrl = QStringLiteral("https://shop.example/data/attachment/kf/%1.png").arg(i);
            break;
        case 5:
            m.type = QStringLiteral("file");
            m.content = QStringLiteral("data/attachment/kf/报价单%1.pdf").arg(i);
            m.fileName = QStringLiteral("报价单%1.pdf").arg(i);
            m.fileSize = 2400000 + i;
            m.filePath = QStringLiteral("/home/agent/下载/报价单%1.pdf").arg(i);
            m.fileKey = QString::number(m.id);
            m.remoteUrl = QStringLiteral("https://shop.example/data/attachment/kf/报价单%1.pdf").arg(i);
            break;
        default:
            m.type = QStringLiteral("text");
            m.content = QStringLiteral("您好，请问订单 %1 什么时候发货？[微笑] 我们这边已经付款了。").arg(i);
        }
        messages.append(m.toJson());
    }
    return messages;
}

// Builds the array for a size once and hands out the same one afterwards, so store and floor
// handle identical data. The reference stays valid while other sizes are added, because std::map
// does not move its elements.
const QJsonArray &history(int count)
{
    static std::map<int, QJsonArray> made;
    auto it = made.find(count);
    if (it == made.end())
        it = made.emplace(count, makeHistory(count)).first;
    return it->second;
}

QString floorPath()
{
    return g_store->rootPath() + QStringLiteral("/floor.json");
}

// Call it after the loop, while the file is still there: it takes the size on disk times the
// iterations. 50 iterations over a file of 2,000,000 bytes count as 100,000,000 bytes. This holds
// because every iteration handles the same content.
void setBytes(benchmark::State &state, const QString &path)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * QFile(path).size());
}

void BM_SaveHistoryStore(benchmark::State &state)
{
    // Fetched before the loop, so making the messages is not timed.
    const QJsonArray &messages = history(int(state.range(0)));
    for (auto _ : state)
        g_store->saveHistory(42, messages);
    setBytes(state, g_store->rootPath() + QStringLiteral("/history_42.json"));
}

void BM_SaveHistoryFloor(benchmark::State &state)
{
    const QJsonArray &messages = history(int(state.range(0)));
    for (auto _ : state) {
        QFile file(floorPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            state.SkipWithError("cannot write the floor file");
            break;
        }
        // Serialized inside the loop, since the floor covers the JSON work as well as the write.
        file.write(QJsonDocument(messages).toJson(QJsonDocument::Compact));
        file.close();
    }
    setBytes(state, floorPath());
}

void BM_LoadHistoryStore(benchmark::State &state)
{
    const int count = int(state.range(0));
    // Session 43 keeps this file apart from the one the save benchmark writes for 42. The messages
    // inside still carry sessionId 42.
    g_store->saveHistory(43, history(count));
    for (auto _ : state) {
        const QJsonArray loaded = g_store->loadHistory(43);
        benchmark::DoNotOptimize(loaded.size());
        // A read that came back short or empty would look very fast, so a wrong count fails the
        // run instead of giving a time.
        if (loaded.size() != count) {
            state.SkipWithError("history did not read back");
            break;
        }
    }
    setBytes(state, g_store->rootPath() + QStringLiteral("/history_43.json"));
}

void BM_LoadHistoryFloor(benchmark::State &state)
{
    const int count = int(state.range(0));
    {
        // The inner scope destroys the file object, which flushes and closes it before the loop
        // reads the same path.
        QFile file(floorPath());
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QJsonDocument(history(count)).toJson(QJsonDocument::Compact));
    }
    for (auto _ : state) {
        QFile file(floorPath());
        if (!file.open(QIODevice::ReadOnly)) {
            state.SkipWithError("cannot read the floor file");
            break;
        }
        // Bytes that do not parse give an empty array, which the count check below catches.
        const QJsonArray loaded = QJsonDocument::fromJson(file.readAll()).array();
        benchmark::DoNotOptimize(loaded.size());
        if (loaded.size() != count) {
            state.SkipWithError("floor file did not read back");
            break;
        }
    }
    setBytes(state, floorPath());
}

// Each size reaches the benchmark as state.range(0), so every registered function runs with 1,000,
// 10,000 and 100,000 messages.
void sizes(benchmark::internal::Benchmark *b)
{
    b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

// Registered during static initialization, when g_store is still null. The bodies run only from
// RunSpecifiedBenchmarks, after main has set it.
BENCHMARK(BM_SaveHistoryFloor)->Apply(sizes);
BENCHMARK(BM_SaveHistoryStore)->Apply(sizes);
BENCHMARK(BM_LoadHistoryFloor)->Apply(sizes);
BENCHMARK(BM_LoadHistoryStore)->Apply(sizes);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Korvanesti在线客服"));
    // Keep the benchmark's files out of the real home: test mode puts the data folder below HOME.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Has to come before the store is made and bound, so that paths worked out from HOME land in
    // the temporary folder. That folder is declared before the store and so is removed after the
    // store is destroyed.
    qputenv("HOME", QFile::encodeName(home.path()));
    QStandardPaths::setTestModeEnabled(true);
    CsStore store;
    if (!store.setBinding(QStringLiteral("https://bench.example/plugin.php?id=krvn_kf:api"),
                          QStringLiteral("name:bench")))
        return 1;
    g_store = &store;

    // Takes the library's own flags out of argv; whatever is left counts as unrecognized and ends
    // the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
