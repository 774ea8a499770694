/*
 * Checks the chat search from its text helpers up to the running index, with real history files in
 * a temporary folder. Most tests write sessions as JSON files, open an index on them through
 * openIndex, change messages or files, and compare hits as "session:message" strings in order.
 * Expected hits are either written out by hand or worked out by scannedKeys and expectedKeys,
 * which read the messages themselves and so do not lean on the index. An index has to be closed
 * before a test touches its database file or plays another program's part, which is why many tests
 * keep it in a block.
 */
#include "store/chatmessage.h"
#include "store/csstore.h"
#include "store/historyscan.h"
#include "store/searchconnection.h"
#include "store/searchdatabase.h"
#include "store/searchindex.h"
#include "store/searchindexer.h"
#include "store/searchquery.h"
#include "support/testfiles.h"
#include "support/testmain.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

// Lets the start reason travel in a QVariant, which a test table needs for a column of this type.
// The macro has to stand at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(SearchIndexReport::Start)

namespace {

// The sender name that message() reads as the agent's side; with other names it makes a visitor
// message.
const QString kAgent = QStringLiteral("我");

// Builds a text message whose side follows from the sender's name alone. The session id is not set
// here; inSession fills it in before the message goes to a file or an index.
ChatMessage message(qint64 id, qint64 createdAt, const QString &sender, const QString &text)
{
    ChatMessage m;
    m.id = id;
    m.createdAt = createdAt;
    m.senderName = sender;
    m.fromAgent = sender == kAgent;
    m.type = QStringLiteral("text");
    m.content = text;
    return m;
}

// The content is a server path containing the word "attachment", as stored for files and pictures.
// The query row that searches for that word expects no hit, so the wording of this path matters to
// it.
ChatMessage attachment(qint64 id, qint64 createdAt, const QString &sender, const QString &type, const QString &name)
{
    ChatMessage m = message(id, createdAt, sender, QStringLiteral("data/attachment/kf/attachment_%1").arg(id));
    m.type = type;
    m.fileName = name;
    m.fileKey = QString::number(id);
    m.remoteUrl = QStringLiteral("https://shop.example/") + m.content;
    return m;
}

// Takes the list by value, so the caller's messages keep their session id while the returned copy
// carries the new one.
QList<ChatMessage> inSession(int sessionId, QList<ChatMessage> messages)
{
    for (ChatMessage &m : messages)
        m.sessionId = sessionId;
    return messages;
}

// Stamps the session id itself, so callers may pass messages straight from message() or a store
// map.
QJsonArray historyArray(int sessionId, const QList<ChatMessage> &messages)
{
    QJsonArray array;
    for (const ChatMessage &m : inSession(sessionId, messages))
        array.append(m.toJson());
    return array;
}

// The compact form has to match what the store writes, since one test compares a saved file with
// these bytes exactly.
QByteArray historyBytes(int sessionId, const QList<ChatMessage> &messages)
{
    return QJsonDocument(historyArray(sessionId, messages)).toJson(QJsonDocument::Compact);
}

// Three conversations: two recent ones and an older one. Times are seconds.
QMap<int, QList<ChatMessage>> fixedStore()
{
    const QString zhang = QStringLiteral("张三");
    const QString lily = QStringLiteral("Lily");
    const QString wang = QStringLiteral("王五");
    // The times interleave so that session order and time order differ: "发货" stands in 2002 at
    // 1015, 1002 at 1010 and 3002 at 510, which puts session 102 before 101 and 103 last. The
    // store holds 4 + 4 + 3 = 11 messages, the number several tests expect in the report.
    return {
        {101,
         {message(1001, 1000, zhang, QStringLiteral("你好，我想查询一下订单2024051873的物流")),
          message(1002, 1010, kAgent, QStringLiteral("您好，订单已经发货了，预计明天到达")),
          message(1003, 1020, zhang, QStringLiteral("好的，谢谢！Refund 的话怎么申请？")),
          attachment(1004, 1030, kAgent, QStringLiteral("file"), QStringLiteral("退款申请表.pdf"))}},
        {102,
         {message(2001, 1005, lily, QStringLiteral("Hello, is the blue jacket in stock?")),
          message(2002, 1015, kAgent, QStringLiteral("有货的，今天下单今天发货")),
          attachment(2003, 1025, lily, QStringLiteral("image"), QStringLiteral("screenshot_0518.png")),
          message(2004, 1035, lily, QStringLiteral("打折50%吗？"))}},
        {103,
         {message(3001, 500, wang, QStringLiteral("物流一直没有更新，订单号2024051899")),
          message(3002, 510, kAgent, QStringLiteral("已经帮您催促发货")),
          message(3003, 520, wang, QStringLiteral("价格是500元_含运费"))}},
    };
}

// Takes the file name from the store itself, so the files written here carry the names the index
// looks for.
QString historyPath(const QString &folder, int sessionId)
{
    return folder + QLatin1Char('/') + CsStore::historyFileName(sessionId);
}

// A failed QVERIFY marks the test as failed but returns from this helper alone; the calling test
// goes on.
void writeHistories(const QString &folder, const QMap<int, QList<ChatMessage>> &sessions)
{
    for (auto it = sessions.constBegin(); it != sessions.constEnd(); ++it)
        QVERIFY(writeFile(historyPath(folder, it.key()), historyBytes(it.key(), it.value())));
}

// Keeps the order of the hits, so comparing two such lists checks the ranking as well as the set.
// Message 1002 of session 101 becomes "101:1002".
QStringList hitKeys(const QList<SearchHit> &hits)
{
    QStringList keys;
    for (const SearchHit &hit : hits)
        keys.append(QStringLiteral("%1:%2").arg(hit.sessionId).arg(hit.messageId));
    return keys;
}

// The columns of a table of filtered searches (session 0: every session), and the query of a row.
void addFilterColumns()
{
    // The names have to match the variables in fetchedQuery, because QFETCH looks a column up by
    // the variable's name.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("session");
    QTest::addColumn<bool>("visitorOnly");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<int>("limit");
}

// Turns the current row into a query. It works only inside a test whose data function called
// addFilterColumns, and it treats session 0 as no session filter, so a table cannot ask for a
// session with that id.
SearchQuery fetchedQuery()
{
    QFETCH(QString, text);
    QFETCH(int, session);
    QFETCH(bool, visitorOnly);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(int, limit);
    SearchQuery query;
    query.text = text;
    query.oneSession = session != 0;
    query.sessionId = session;
    query.visitorOnly = visitorOnly;
    query.fromTime = from;
    query.toTime = to;
    query.limit = limit;
    return query;
}

// Bytes and modification times of the history files: the index must never change them.
QMap<QString, QPair<QByteArray, QDateTime>> historySnapshot(const QString &folder)
{
    // Keyed by file name, so two snapshots are equal only when the same files exist with the same
    // bytes and the same times. A file rewritten with equal content would still show by its time.
    QMap<QString, QPair<QByteArray, QDateTime>> snapshot;
    const QStringList names = QDir(folder).entryList({QStringLiteral("history_*.json")}, QDir::Files);
    for (const QString &name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        snapshot.insert(name, {readFile(path), QFileInfo(path).lastModified()});
    }
    return snapshot;
}

// Starts an index on the folder and waits until it has been brought level with the files.
struct OpenedIndex
{
    // Owns the running index; letting it go closes the database, which the tests use to end one
    // run before the next.
    std::unique_ptr<SearchIndex> index;
    // Filled from the ready signal, and left as constructed when that signal does not come in
    // time.
    SearchIndexReport report;
};

OpenedIndex openIndex(const QString &folder)
{
    OpenedIndex opened;
    opened.index = std::make_unique<SearchIndex>(folder);
    // wait() spins the event loop until the signal arrives or 20 seconds pass. The report is the
    // signal's first argument and is copied out before the spy goes out of scope.
    QSignalSpy ready(opened.index.get(), &SearchIndex::ready);
    if (ready.wait(20000))
        opened.report = ready.first().first().value<SearchIndexReport>();
    return opened;
}

// Makes the asynchronous search look like a plain call: sends a numbered request, waits for an
// answer and returns its hits, or an empty list after 20 seconds without one.
QList<SearchHit> searchFor(SearchIndex &index, const SearchQuery &query)
{
    // Static, so numbers go on rising across tests and an answer cannot be taken for that of an
    // earlier request.
    static int nextRequest = 1;
    const int request = nextRequest++;
    QSignalSpy results(&index, &SearchIndex::results);
    index.search(request, query);
    if (!results.wait(20000))
        return {};
    // Answers to other requests may have been caught too; only the one carrying this request's
    // number counts.
    for (const QList<QVariant> &answer : qAsConst(results)) {
        if (answer.at(0).toInt() == request)
            return answer.at(1).value<QList<SearchHit>>();
    }
    return {};
}

// All fields but the text keep the defaults of SearchQuery, its limit included.
QList<SearchHit> searchFor(SearchIndex &index, const QString &text)
{
    SearchQuery query;
    query.text = text;
    return searchFor(index, query);
}

QStringList keysFor(SearchIndex &index, const QString &text)
{
    return hitKeys(searchFor(index, text));
}

// What a scan of every message finds: each word somewhere in the searchable text, with only
// ASCII letters folded, as SQLite's LIKE folds them. The newest limit (0: all), then grouped by
// session.
QStringList scannedKeys(const QMap<int, QList<ChatMessage>> &sessions, const QString &text, int limit = 0)
{
    // Folds by hand instead of calling toLower(), which would also fold "Ä" to "ä". Here "Refund"
    // becomes "refund" while "Ä" stays, and 'a' - 'A' is 32, the distance between the two ASCII
    // ranges.
    const auto folded = [](QString s) {
        for (QChar &c : s) {
            if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                c = QChar(c.unicode() + ('a' - 'A'));
        }
        return s;
    };
    // A text made of blanks gives no terms, and then the loop below would accept every message,
    // whereas a real search finds none. Callers therefore pass a text with at least one word.
    const QStringList terms = searchTerms(text);
    QList<SearchHit> found;
    for (auto it = sessions.constBegin(); it != sessions.constEnd(); ++it) {
        for (const ChatMessage &m : it.value()) {
            // Searches the same text the index is built from, so a file is matched by what
            // searchableText makes of its type and name and not by its raw content.
            const QString searched = folded(searchableText(m.type, m.content, m.fileName));
            bool all = true;
            for (const QString &term : terms)
                all = all && searched.contains(folded(term));
            if (!all)
                continue;
            SearchHit hit;
            hit.sessionId = it.key();
            hit.messageId = m.id;
            hit.createdAt = m.createdAt;
            found.append(hit);
        }
    }
    // Newest first, and within one second the higher id first. That makes the order complete
    // across sessions as long as ids differ, so a limit that falls inside a shared second still
    // has one right answer.
    std::sort(found.begin(), found.end(), [](const SearchHit &a, const SearchHit &b) {
        return a.createdAt != b.createdAt ? a.createdAt > b.createdAt : a.messageId > b.messageId;
    });
    // The cut comes before the grouping. Grouping first would pull older hits of a recent session
    // ahead of newer hits elsewhere, and the limit would then keep the wrong ones.
    if (limit > 0 && found.size() > limit)
        found.erase(found.begin() + limit, found.end());
    return hitKeys(groupedBySession(found));
}

// Sizes and fits of a shop's chat, mixed at random from pieces that share characters and pairs
// across sessions, with blanks, case, wildcards and a character outside the BMP among them.
QMap<int, QList<ChatMessage>> mixedStore(int sessions, int perSession)
{
    const QStringList pieces = {u8("保"), u8("尺码"),     u8("码"),   u8("尺码表"),  u8("保修"),
                                u8("XL"), u8("xl"),       u8("Size"), u8("size M"),  u8("L"),
                                u8(" "),  u8("a_b"),      u8("100%"), u8("Ä"),       u8("ä"),
                                u8("😀"),  u8("码数偏小"), u8("退"),   u8("\"大码\"")};
    QMap<int, QList<ChatMessage>> store;
    // A fixed seed gives the same chat in every run, so a failing row can be repeated.
    quint32 seed = 12345;
    const auto next = [&seed] {
        // A linear congruential step that wraps at 32 bits by unsigned arithmetic. The result is
        // taken from bits 16 to 30 because the low bits of such a generator repeat after short
        // periods; it ranges from 0 to 32767.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    // Rises by one for each message across all sessions, so no two share a second and a later
    // session is newer throughout. With 12 sessions of 40 the times run from 1000 to 1479.
    qint64 time = 1000;
    for (int sid = 1; sid <= sessions; ++sid) {
        for (int i = 0; i < perSession; ++i) {
            QString text;
            // One to five pieces are joined without a separator, so pairs arise across piece
            // borders, such as "码X" from "尺码" followed by "XL".
            const int count = 1 + int(next() % 5);
            for (int j = 0; j < count; ++j)
                text += pieces.at(int(next() % pieces.size()));
            const QString sender = next() % 2 ? kAgent : u8("访客%1").arg(sid);
            // Ids stay unique across sessions as long as a session has at most 1000 messages.
            store[sid].append(message(sid * 1000 + i, time++, sender, text));
        }
    }
    return store;
}

// A shop's chat where the order of a second is not the order of the hits: sessions share seconds
// and the later-written session has the lower ids, a few times lie outside what the index keeps
// apart (before 1970, far in the future), and a rare word stands beside common ones.
QMap<int, QList<ChatMessage>> sharedSecondsStore()
{
    const QStringList common = {u8("保修"), u8("尺码"), u8("尺码表"), u8("Size"), u8("xl"), u8("码数偏小"), u8("好")};
    QMap<int, QList<ChatMessage>> store;
    quint32 seed = 777;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int sid = 1; sid <= 8; ++sid) {
        for (int i = 0; i < 120; ++i) {
            // Each text holds two of the common words, so a search for one of them has many hits
            // and the limit of 200 can come into play.
            QString text = common.at(int(next() % common.size())) + common.at(int(next() % common.size()));
            // About one message in forty gets the rare words, some two dozen among the 960.
            if (next() % 40 == 0)
                text += u8("保温杯 Refund");
            const QString sender = next() % 2 ? kAgent : u8("访客%1").arg(sid);
            // Session 1 starts at id 99000 and session 8 at 92000, against the order of writing.
            // The times 5000 + i * 3 + sid % 4 collide on purpose: sessions 1 and 5 both have a
            // message at 5001, and session 4 with i = 1 meets session 3 with i = 0 at 5003.
            store[sid].append(message(qint64(100 - sid) * 1000 + i, 5000 + i * 3 + sid % 4, sender, text));
        }
    }
    // Carries common and rare words alike, so that the messages with unusual times turn up in
    // searches of either kind.
    const QString both = u8("尺码表 保温杯 Size Refund");
    // These replace ordinary messages but keep their ids: -20 and 0 sit on both sides of the 1970
    // border, 2^50 and 2^50 + 1 are neighbouring seconds far in the future, and 2^41 is a nearer
    // future time that the filter from 2^45 on must leave out.
    store[3][0] = message(97000, -20, kAgent, both);
    store[3][1] = message(97001, 0, u8("访客3"), both);
    store[4][0] = message(96000, qint64(1) << 50, u8("访客4"), both);
    store[4][1] = message(96001, (qint64(1) << 50) + 1, kAgent, both);
    store[6][0] = message(94000, qint64(1) << 41, u8("访客6"), both);
    return store;
}

// The newest hits of query, worked out from the messages themselves.
QStringList expectedKeys(const QMap<int, QList<ChatMessage>> &sessions, const SearchQuery &query)
{
    // The filters run over the plain messages first and the text match follows in scannedKeys,
    // which also applies the limit. A limit applied before the filters would count messages that
    // the filters drop.
    QMap<int, QList<ChatMessage>> kept;
    for (auto it = sessions.constBegin(); it != sessions.constEnd(); ++it) {
        if (query.oneSession && it.key() != query.sessionId)
            continue;
        for (const ChatMessage &m : it.value()) {
            // The start is inclusive and the end exclusive, and 0 means no bound on that side. An
            // end at the very start of 1970 can therefore not be asked for; the row about that
            // border uses 1.
            if ((query.visitorOnly && m.fromAgent) || (query.fromTime != 0 && m.createdAt < query.fromTime) ||
                (query.toTime != 0 && m.createdAt >= query.toTime))
                continue;
            kept[it.key()].append(m);
        }
    }
    return scannedKeys(kept, query.text, query.limit);
}

// Overwrites part of a closed database file, the way a crash or a disk fault could.
void damage(const QString &path, qint64 at, const QByteArray &bytes)
{
    // ReadWrite keeps the rest of the file, where WriteOnly alone would cut it to nothing. The
    // size stays the same while the bytes fit inside the file.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(at));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

} // namespace

// Qt Test runs the private slots in the order they are declared here, with init and cleanup around
// every row of a table. A slot ending in _data fills the table of the slot with the same name
// before it.
class TestSearch : public QObject
{
    Q_OBJECT
private slots:
    // Gives each row an empty history folder and an empty home, so no database or stored history
    // carries over between rows.
    void init();
    void cleanup();

    void terms_data();
    void terms();
    void likePatterns_data();
    void likePatterns();
    void spans_data();
    void spans();
    void occurrences_data();
    void occurrences();
    void historyScanTakesTheStoresNames_data();
    void historyScanTakesTheStoresNames();

    void queries_data();
    void queries();
    void filters_data();
    void filters();
    void hitCarriesWhatTheListShows();
    void shortWordsFindWhatAScanFinds_data();
    void shortWordsFindWhatAScanFinds();
    void visitorOnlyFollowsTheStoredSide();
    void newestFirstWalkMatchesSortingAll_data();
    void newestFirstWalkMatchesSortingAll();

    void storeWritesReachTheIndex();
    void onlyChangedRowsAreWritten();
    void latestChangeWinsBeforeSearch();
    void removedSessionStaysGoneUntilWrittenAgain();
    void startFollowsOtherWriters_data();
    void startFollowsOtherWriters();
    void untrustedIndexIsRebuilt_data();
    void untrustedIndexIsRebuilt();
    void folderWithoutRoomSearchesInMemory();
    void closingDuringBuildLeavesNoHalfIndex();
    void indexFilesAreOwnerOnly_data();
    void indexFilesAreOwnerOnly();

private:
    // Owns the folder that m_folder names; the path is of use only while this object lives.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_folder;
    // HOME as it was before init changed it, put back by cleanup.
    QByteArray m_oldHome;
    // Stands in for the user's home directory, where the store would otherwise put its data.
    std::unique_ptr<QTemporaryDir> m_home;
};

void TestSearch::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_folder = m_dir->path();
    // The store's data folder lives below HOME in standard-paths test mode: a fresh one per test.
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
#ifdef Q_OS_WIN
    // There the test-mode folders hang off the user's profile, which no variable moves: they are
    // emptied instead.
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Has to come before the removal: it makes sure the path is the test-mode folder, so the
    // recursive delete cannot reach a user's real data.
    QVERIFY(appData.contains(QLatin1String("/qttest/")));
    QVERIFY(QDir(appData).removeRecursively());
#else
    m_oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(m_home->path()));
#endif
}

void TestSearch::cleanup()
{
#ifndef Q_OS_WIN
    // HOME is put back before the temporary home is deleted, so the variable does not point at a
    // missing folder between tests.
    qputenv("HOME", m_oldHome);
#endif
    m_home.reset();
    m_dir.reset();
}

void TestSearch::terms_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("terms");
    // One flag for each term, in the same order: whether the term is long enough for the full-text
    // index. The rows put that border at three characters, so "订单号" is true and "物流" is false.
    QTest::addColumn<QList<bool>>("indexed");

    QTest::newRow("one Chinese word") << u8("发货") << QStringList{u8("发货")} << QList<bool>{false};
    QTest::newRow("blanks of every kind split")
        << u8(" 订单号\t物流\u3000 refund ") << QStringList{u8("订单号"), u8("物流"), u8("refund")}
        << QList<bool>{true, false, true};
    QTest::newRow("only blanks") << u8(" \t ") << QStringList{} << QList<bool>{};
    // Two emoji outside the BMP are four UTF-16 units but two characters.
    QTest::newRow("characters, not UTF-16 units")
        << u8("\U0001F600\U0001F601") << QStringList{u8("\U0001F600\U0001F601")} << QList<bool>{false};
    QTest::newRow("three characters with one emoji")
        << u8("好\U0001F600吗") << QStringList{u8("好\U0001F600吗")} << QList<bool>{true};
}

// Checks the splitting and, separately, the choice of path for each word. That choice is made per
// word, so a single query may mix indexed and short words.
void TestSearch::terms()
{
    QFETCH(QString, text);
    QFETCH(QStringList, terms);
    QFETCH(QList<bool>, indexed);
    QCOMPARE(searchTerms(text), terms);
    QList<bool> uses;
    for (const QString &term : terms)
        uses.append(termUsesIndex(term));
    QCOMPARE(uses, indexed);
}

// The outer percent signs are the wildcards that allow text on either side. Those typed by the
// user get a backslash, so "0%" becomes %0\%% and matches a literal percent sign.
void TestSearch::likePatterns_data()
{
    QTest::addColumn<QString>("term");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("plain") << u8("发货") << u8("%发货%");
    QTest::newRow("percent") << u8("0%") << u8("%0\\%%");
    QTest::newRow("underscore") << u8("t_") << u8("%t\\_%");
    QTest::newRow("escape character") << u8("a\\b") << u8("%a\\\\b%");
    QTest::newRow("quote stays") << u8("it's") << u8("%it's%");
}

void TestSearch::likePatterns()
{
    QFETCH(QString, term);
    QFETCH(QString, pattern);
    QCOMPARE(likePattern(term, QLatin1Char('\\')), pattern);
}

void TestSearch::spans_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("terms");
    // Pairs flattened into one list: {0, 2, 4, 2} stands for a span at 0 and another at 4, both
    // two long.
    QTest::addColumn<QList<int>>("startsAndLengths");

    QTest::newRow("other case") << u8("好的，Refund 的话") << QStringList{u8("refund")} << QList<int>{3, 6};
    QTest::newRow("every occurrence") << u8("今天下单今天发货") << QStringList{u8("今天")} << QList<int>{0, 2, 4, 2};
    QTest::newRow("two words in text order")
        << u8("订单已经发货了") << QStringList{u8("发货"), u8("订单")} << QList<int>{0, 2, 4, 2};
    // "订单号" covers 0 to 3 and "号2024" covers 2 to 7. They share one character, so a single span of
    // seven is expected; two spans would mark that character twice.
    QTest::newRow("overlapping words join")
        << u8("订单号2024") << QStringList{u8("订单号"), u8("号2024")} << QList<int>{0, 7};
    QTest::newRow("not there") << u8("物流") << QStringList{u8("发货")} << QList<int>{};
}

void TestSearch::spans()
{
    QFETCH(QString, text);
    QFETCH(QStringList, terms);
    QFETCH(QList<int>, startsAndLengths);
    QList<int> got;
    for (const SearchSpan &span : matchSpans(text, terms))
        got << span.start << span.length;
    QCOMPARE(got, startsAndLengths);
}

// The expected number says how many earlier messages in the list have the same id. Together with
// the id it tells rows apart when ids repeat, as unconfirmed or imported messages may.
void TestSearch::occurrences_data()
{
    QTest::addColumn<QList<qint64>>("ids");
    QTest::addColumn<QVector<int>>("expected");

    // 2^40 has 32 zero bits at its low end, so ids cut to 32 bits would no longer be the ones
    // given.
    const qint64 big = qint64(1) << 40;
    QTest::newRow("no messages") << QList<qint64>{} << QVector<int>{};
    QTest::newRow("rising ids") << QList<qint64>{1, 2, 3} << QVector<int>{0, 0, 0};
    QTest::newRow("two unconfirmed with one id") << QList<qint64>{1, 2, -5, -5} << QVector<int>{0, 0, 0, 1};
    QTest::newRow("the first id again") << QList<qint64>{1, 2, 3, 1} << QVector<int>{0, 0, 0, 1};
    QTest::newRow("the last id again") << QList<qint64>{1, 2, 3, 3} << QVector<int>{0, 0, 0, 1};
    QTest::newRow("a middle id twice more") << QList<qint64>{1, 2, 3, 2, 2} << QVector<int>{0, 0, 0, 1, 2};
    // The ids stop rising but none repeats. A shortcut that took a step down for a repeat would
    // give 1 here.
    QTest::newRow("new ids after a step down") << QList<qint64>{5, 6, 1, 7} << QVector<int>{0, 0, 0, 0};
    QTest::newRow("ids past 32 bits") << QList<qint64>{big, big + 1, big} << QVector<int>{0, 0, 1};
}

void TestSearch::occurrences()
{
    QFETCH(QList<qint64>, ids);
    QFETCH(QVector<int>, expected);
    QList<ChatMessage> messages;
    // Everything except the id is the same in all messages, so the count can depend on nothing
    // else.
    for (const qint64 id : qAsConst(ids))
        messages.append(message(id, 1000, u8("张三"), u8("你好")));
    QCOMPARE(occurrencesOf(messages), expected);
}

// Near misses of the store's file name. "007" and "+7" would both parse as the number 7, so a scan
// that only parsed the number would take files the store did not name.
void TestSearch::historyScanTakesTheStoresNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<int>("sessionId"); // 0: not a history

    QTest::newRow("the store's name") << u8("history_7.json") << false << 7;
    QTest::newRow("a leading zero") << u8("history_007.json") << false << 0;
    QTest::newRow("a plus sign") << u8("history_+7.json") << false << 0;
    QTest::newRow("not a number") << u8("history_x.json") << false << 0;
    QTest::newRow("another ending") << u8("history_7.json.bak") << false << 0;
    QTest::newRow("a folder") << u8("history_8.json") << true << 0;
}

void TestSearch::historyScanTakesTheStoresNames()
{
    QFETCH(QString, name);
    QFETCH(bool, folder);
    QFETCH(int, sessionId);
    const QString path = m_folder + QLatin1Char('/') + name;
    if (folder)
        QVERIFY(QDir(m_folder).mkdir(name));
    else
        QVERIFY(writeFile(path, historyBytes(7, fixedStore().value(101))));

    // Nothing is held yet, so a valid history counts as stale and has to be read. A name that does
    // not fit must be missing from both lists, or a later start would take it for a session.
    const HistoryScan fresh = scanHistories(m_folder, {});
    if (sessionId == 0) {
        QVERIFY(fresh.stale.isEmpty());
        QVERIFY(fresh.present.isEmpty());
        return;
    }
    QCOMPARE(fresh.stale.size(), 1);
    QCOMPARE(fresh.stale.first().sessionId, sessionId);
    QCOMPARE(fresh.stale.first().path, path);
    QCOMPARE(fresh.stale.first().stamp, historyStamp(path));
    QCOMPARE(fresh.present, QSet<int>{sessionId});

    // Held as it is: present, not read again; held with another stamp: read again.
    QCOMPARE(scanHistories(m_folder, {{sessionId, historyStamp(path)}}).stale.size(), 0);
    QCOMPARE(scanHistories(m_folder, {{sessionId, historyStamp(path)}}).present, QSet<int>{sessionId});
    // Only the time differs by a second while the size stays, which must be enough to have the
    // file read again.
    HistoryStamp older = historyStamp(path);
    older.modifiedMs -= 1000;
    QCOMPARE(scanHistories(m_folder, {{sessionId, older}}).stale.size(), 1);
}

void TestSearch::queries_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("hits");

    // Sessions in the order of their newest hit, each session's hits newest first.
    QTest::newRow("one character") << u8("货") << QStringList{u8("102:2002"), u8("101:1002"), u8("103:3002")};
    QTest::newRow("two characters") << u8("发货") << QStringList{u8("102:2002"), u8("101:1002"), u8("103:3002")};
    QTest::newRow("two characters, two sessions") << u8("物流") << QStringList{u8("101:1001"), u8("103:3001")};
    QTest::newRow("three characters") << u8("订单号") << QStringList{u8("103:3001")};
    // Message 3002 holds "已经" and "发货" too, but apart, so a word has to match as one unbroken run.
    QTest::newRow("four characters") << u8("已经发货") << QStringList{u8("101:1002")};
    QTest::newRow("five characters") << u8("今天下单今") << QStringList{u8("102:2002")};
    QTest::newRow("within one session newest first")
        << u8("订单") << QStringList{u8("101:1002"), u8("101:1001"), u8("103:3001")};
    QTest::newRow("Latin word in another case") << u8("refund") << QStringList{u8("101:1003")};
    QTest::newRow("Latin word") << u8("jacket") << QStringList{u8("102:2001")};
    QTest::newRow("short Latin word") << u8("IS") << QStringList{u8("102:2001")};
    // Order 2024051873 contains 5187, while 2024051899 goes on with 5189, so only the first is a
    // hit.
    QTest::newRow("digits of an order number") << u8("5187") << QStringList{u8("101:1001")};
    QTest::newRow("digits in texts and a file name")
        << u8("0518") << QStringList{u8("102:2003"), u8("101:1001"), u8("103:3001")};
    QTest::newRow("file by its name") << u8("申请表") << QStringList{u8("101:1004")};
    QTest::newRow("file by two characters of its name") << u8("退款") << QStringList{u8("101:1004")};
    QTest::newRow("picture by its name") << u8("screenshot") << QStringList{u8("102:2003")};
    // The server path of the file and of the picture has this word in it, and neither may be found
    // by it.
    QTest::newRow("picture content is not searched") << u8("attachment") << QStringList{};
    QTest::newRow("every word must occur") << u8("订单 物流") << QStringList{u8("101:1001"), u8("103:3001")};
    QTest::newRow("long and short word") << u8("发货 明天") << QStringList{u8("101:1002")};
    // Left unescaped, the percent sign would match any text with a 0 in it, the order numbers
    // included.
    QTest::newRow("percent sign is literal") << u8("0%") << QStringList{u8("102:2004")};
    // As a wildcard the underscore would also accept the blank after "jacket" in message 2001.
    QTest::newRow("underscore is literal") << u8("t_") << QStringList{u8("102:2003")};
    // These three rows use text that has a meaning in a full-text query. A star read as a prefix
    // mark would find 1002, a dropped quote would find "单号" in 3001, and NOT as an operator would
    // again find 1002; taken literally, none of them has a hit.
    QTest::newRow("star is no prefix query") << u8("已经发货*") << QStringList{};
    QTest::newRow("quote is no syntax") << u8("单\"号") << QStringList{};
    QTest::newRow("NOT is a word") << u8("已经发货 NOT 物流一直") << QStringList{};
    QTest::newRow("no hit") << u8("不存在的词") << QStringList{};
    QTest::newRow("empty") << u8("  ") << QStringList{};
}

void TestSearch::queries()
{
    QFETCH(QString, text);
    QFETCH(QStringList, hits);
    writeHistories(m_folder, fixedStore());
    OpenedIndex opened = openIndex(m_folder);
    // Shows that all three files were read before the search, so an empty result is about the word
    // and not about missing messages.
    QCOMPARE(opened.report.messages, qint64(11));
    QCOMPARE(keysFor(*opened.index, text), hits);
}

void TestSearch::shortWordsFindWhatAScanFinds_data()
{
    QTest::addColumn<QString>("text");
    // Says whether the random chat has any hit at all. Without it a row could pass with two empty
    // lists after a change to the pieces.
    QTest::addColumn<bool>("found");

    QTest::newRow("one Chinese character") << u8("保") << true;
    QTest::newRow("two Chinese characters") << u8("尺码") << true;
    QTest::newRow("three Chinese characters") << u8("尺码表") << true;
    QTest::newRow("four Chinese characters") << u8("码数偏小") << true;
    QTest::newRow("one Latin letter") << u8("l") << true;
    QTest::newRow("two Latin letters in another case") << u8("Xl") << true;
    QTest::newRow("a Latin word") << u8("size") << true;
    QTest::newRow("a pair across a piece boundary") << u8("码X") << true;
    // "size M" has a blank between the e and the M, and no piece begins with an m, so the pair
    // occurs nowhere. An index that skipped blanks would report it.
    QTest::newRow("letters a blank parts are no pair") << u8("eM") << false;
    QTest::newRow("a letter only LIKE does not fold") << u8("Ä") << true;
    QTest::newRow("a character outside the BMP") << u8("\U0001F600") << true;
    QTest::newRow("it and a letter") << u8("\U0001F600X") << true;
    QTest::newRow("a wildcard of LIKE") << u8("_") << true;
    QTest::newRow("a percent sign and a digit") << u8("0%") << true;
    QTest::newRow("a quote") << u8("\"") << true;
    QTest::newRow("two short words") << u8("保 码") << true;
    QTest::newRow("short and long words") << u8("退 尺码表") << true;
    QTest::newRow("nothing has it") << u8("鞋") << false;
}

void TestSearch::shortWordsFindWhatAScanFinds()
{
    QFETCH(QString, text);
    QFETCH(bool, found);
    // Half the sessions are built at the start, half written while the index runs, and some
    // messages change or leave afterwards: each path keeps the index of pairs right.
    QMap<int, QList<ChatMessage>> sessions = mixedStore(12, 40);
    // Sessions 1 to 6 come in through the files, 7 to 12 through indexSession.
    QMap<int, QList<ChatMessage>> atStart;
    for (int sid = 1; sid <= 6; ++sid)
        atStart.insert(sid, sessions.value(sid));
    writeHistories(m_folder, atStart);
    OpenedIndex opened = openIndex(m_folder);
    QCOMPARE(opened.report.messages, qint64(6 * 40));
    for (int sid = 7; sid <= 12; ++sid)
        opened.index->indexSession(sid, inSession(sid, sessions.value(sid)));
    // One session from either half: 2 was built from its file, 9 was written later. Ten messages
    // change their text and the next five leave, so 35 remain, and the pairs of the old texts must
    // be gone.
    for (const int sid : {2, 9}) {
        QList<ChatMessage> &messages = sessions[sid];
        for (int i = 0; i < 10; ++i)
            messages[i].content = u8("换");
        messages.erase(messages.begin() + 10, messages.begin() + 15);
        opened.index->indexSession(sid, inSession(sid, messages));
    }

    SearchQuery query;
    query.text = text;
    // No limit, because a cut list could hide a missing or extra hit among the older ones.
    query.limit = 0;
    const QStringList expected = scannedKeys(sessions, text);
    QCOMPARE(!expected.isEmpty(), found);
    QCOMPARE(hitKeys(searchFor(*opened.index, query)), expected);
}

void TestSearch::filters_data()
{
    addFilterColumns();
    QTest::addColumn<QStringList>("hits");

    QTest::newRow("one session") << u8("发货") << 101 << false << qint64(0) << qint64(0) << 200
                                 << QStringList{u8("101:1002")};
    QTest::newRow("one session, short word")
        << u8("订单") << 103 << false << qint64(0) << qint64(0) << 200 << QStringList{u8("103:3001")};
    QTest::newRow("visitor messages only")
        << u8("订单") << 0 << true << qint64(0) << qint64(0) << 200 << QStringList{u8("101:1001"), u8("103:3001")};
    // The comma makes this a term of three characters, so it takes the indexed path while the row
    // for "订单" takes the short one. Both have to obey the visitor filter.
    QTest::newRow("indexed word, every sender")
        << u8("，订单") << 0 << false << qint64(0) << qint64(0) << 200 << QStringList{u8("101:1002"), u8("103:3001")};
    QTest::newRow("indexed word, visitor messages only")
        << u8("，订单") << 0 << true << qint64(0) << qint64(0) << 200 << QStringList{u8("103:3001")};
    // The start is exactly the time of message 1002, which must stay in.
    QTest::newRow("from a time on, inclusive")
        << u8("发货") << 0 << false << qint64(1010) << qint64(0) << 200 << QStringList{u8("102:2002"), u8("101:1002")};
    // The end is exactly the time of message 2002, which must drop out.
    QTest::newRow("up to a time, exclusive")
        << u8("发货") << 0 << false << qint64(0) << qint64(1015) << 200 << QStringList{u8("101:1002"), u8("103:3002")};
    QTest::newRow("range with nothing in it")
        << u8("发货") << 0 << false << qint64(600) << qint64(1000) << 200 << QStringList{};
    QTest::newRow("limit keeps the newest")
        << u8("发货") << 0 << false << qint64(0) << qint64(0) << 2 << QStringList{u8("102:2002"), u8("101:1002")};
    // The range covers the single second 500, the time of message 3001. Message 1001 has the word
    // as well, but fails on both session and time.
    QTest::newRow("all filters") << u8("物流") << 103 << true << qint64(500) << qint64(501) << 200
                                 << QStringList{u8("103:3001")};
}

void TestSearch::filters()
{
    QFETCH(QStringList, hits);
    writeHistories(m_folder, fixedStore());
    OpenedIndex opened = openIndex(m_folder);
    const SearchQuery query = fetchedQuery();
    QCOMPARE(hitKeys(searchFor(*opened.index, query)), hits);
}

void TestSearch::hitCarriesWhatTheListShows()
{
    writeHistories(m_folder, fixedStore());
    OpenedIndex opened = openIndex(m_folder);

    const QList<SearchHit> picture = searchFor(*opened.index, u8("0518.PNG"));
    QCOMPARE(picture.size(), 1);
    // The text shown for a picture is its file name, so the span counts within that name:
    // "screenshot_" is 11 characters long, and "0518.png" adds 8. The capitals in the query do not
    // matter.
    QCOMPARE(picture.first().type, u8("image"));
    QCOMPARE(picture.first().text, u8("screenshot_0518.png"));
    QCOMPARE(picture.first().createdAt, qint64(1025));
    QVERIFY(picture.first().fromVisitor);
    QCOMPARE(picture.first().sessionName, u8("Lily"));
    QCOMPARE(picture.first().spans, (QVector<SearchSpan>{{11, 8}}));

    // An agent's message carries the session's visitor name all the same.
    const QList<SearchHit> reply = searchFor(*opened.index, u8("明天到达"));
    QCOMPARE(reply.size(), 1);
    QVERIFY(!reply.first().fromVisitor);
    QCOMPARE(reply.first().sessionName, u8("张三"));
    QCOMPARE(reply.first().text, u8("您好，订单已经发货了，预计明天到达"));
    // "明天到达" begins after 13 UTF-16 units, the full-width commas counting one each, and is four
    // long.
    QCOMPARE(reply.first().spans, (QVector<SearchSpan>{{13, 4}}));
}

void TestSearch::visitorOnlyFollowsTheStoredSide()
{
    // An older file tells the side only by the name: there a visitor named 我 reads as the agent.
    const QByteArray older = u8(R"([{"id":1,"sessionId":9,"senderName":"我","type":"text","content":"退款进度"},)"
                                R"({"id":2,"sessionId":9,"senderName":"我","type":"text","content":"退款已受理"}])")
                                 .toUtf8();
    const QString path = historyPath(m_folder, 9);
    QVERIFY(writeFile(path, older));
    SearchQuery query;
    query.text = u8("退款");
    // Both messages contain the word, so the difference between the two runs below comes from the
    // side alone.
    query.visitorOnly = true;
    {
        // The block closes this index before the file is rewritten, so the second start has to
        // notice the change by itself.
        OpenedIndex opened = openIndex(m_folder);
        QCOMPARE(hitKeys(searchFor(*opened.index, query)), QStringList{});
    }

    // Written again with the side kept; the index built before follows it.
    const QByteArray kept = u8(R"([{"id":1,"sessionId":9,"senderName":"我","fromAgent":false,"type":"text",)"
                               R"("content":"退款进度"},{"id":2,"sessionId":9,"senderName":"我","fromAgent":true,)"
                               R"("type":"text","content":"退款已受理"}])")
                                .toUtf8();
    const QDateTime before = QFileInfo(path).lastModified();
    QVERIFY(writeFile(path, kept));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Moves the time a full minute on, so the file's stamp differs even where file times are
        // coarse or the writes follow each other at once.
        QVERIFY(file.setFileTime(before.addSecs(60), QFileDevice::FileModificationTime));
    }
    OpenedIndex opened = openIndex(m_folder);
    // The stored index must be kept and brought up to date. A rebuild would also give the right
    // hits, but would not show that the update follows the side.
    QCOMPARE(opened.report.start, SearchIndexReport::Start::Kept);
    QCOMPARE(hitKeys(searchFor(*opened.index, query)), QStringList{u8("9:1")});
    query.visitorOnly = false;
    // The file has no times to tell the two messages apart, so the higher id comes first.
    QCOMPARE(hitKeys(searchFor(*opened.index, query)), (QStringList{u8("9:2"), u8("9:1")}));
}

void TestSearch::newestFirstWalkMatchesSortingAll_data()
{
    addFilterColumns();

    const qint64 none = 0;
    const qint64 far = qint64(1) << 45;
    QTest::newRow("common Chinese character") << u8("码") << 0 << false << none << none << 200;
    QTest::newRow("common Chinese pair") << u8("尺码") << 0 << false << none << none << 200;
    QTest::newRow("common Chinese word of three") << u8("尺码表") << 0 << false << none << none << 200;
    QTest::newRow("common Chinese word of four") << u8("码数偏小") << 0 << false << none << none << 200;
    QTest::newRow("rare Chinese word") << u8("保温杯") << 0 << false << none << none << 200;
    QTest::newRow("rare Chinese pair") << u8("温杯") << 0 << false << none << none << 200;
    QTest::newRow("common Latin letter") << u8("X") << 0 << false << none << none << 200;
    QTest::newRow("common Latin pair, other case") << u8("XL") << 0 << false << none << none << 200;
    QTest::newRow("common Latin word of four") << u8("size") << 0 << false << none << none << 200;
    QTest::newRow("rare Latin word") << u8("refund") << 0 << false << none << none << 200;
    QTest::newRow("long and short words") << u8("尺码表 保") << 0 << false << none << none << 200;
    // Several sessions share a second, so a cut after seven hits is right only if ties are settled
    // by id before the cut.
    QTest::newRow("limit falls inside a shared second") << u8("尺码") << 0 << false << none << none << 7;
    QTest::newRow("every hit") << u8("好") << 0 << false << none << none << 0;
    QTest::newRow("visitor messages only") << u8("尺码") << 0 << true << none << none << 200;
    QTest::newRow("this session") << u8("码") << 5 << false << none << none << 200;
    QTest::newRow("this session, rare word") << u8("保温杯") << 3 << false << none << none << 200;
    QTest::newRow("a period") << u8("xl") << 0 << false << qint64(5100) << qint64(5200) << 200;
    QTest::newRow("a period, small limit") << u8("尺码表") << 0 << false << qint64(5100) << qint64(5300) << 5;
    // Finds the messages at -20 and 0. The end is 1 and not 0 because 0 would mean no end, and as
    // an exclusive bound it still lets the second 0 in.
    QTest::newRow("before 1970 and at its start") << u8("Size") << 0 << false << qint64(-100) << qint64(1) << 200;
    // The start lies between 2^41 and 2^50, so the two messages of session 4 are expected, the one
    // at 2^50 + 1 first, and the one of session 6 is not.
    QTest::newRow("far future, past the range kept apart") << u8("保温杯") << 0 << false << far << none << 200;
    // The test moves ten messages of session 2 to times from 105032 to 105059, which this end at
    // 105000 shuts out.
    QTest::newRow("every filter") << u8("尺码") << 2 << true << qint64(5000) << qint64(105000) << 10;
}

void TestSearch::newestFirstWalkMatchesSortingAll()
{
    // Half the sessions are built at the start and half written afterwards; then some messages
    // move to other seconds, so each path keeps the rows in time order.
    QMap<int, QList<ChatMessage>> sessions = sharedSecondsStore();
    QMap<int, QList<ChatMessage>> atStart;
    for (int sid = 1; sid <= 4; ++sid)
        atStart.insert(sid, sessions.value(sid));
    writeHistories(m_folder, atStart);
    // Works on the database directly and not through SearchIndex, because the search has to be
    // told which plan to use.
    SearchDatabase database(m_folder);
    QCOMPARE(database.open().messages, qint64(4 * 120));
    for (int sid = 5; sid <= 8; ++sid)
        database.indexSession(sid, inSession(sid, sessions.value(sid)), HistoryStamp());
    // These ten go far past the ordinary times, which end at 5360, and message 30 of session 7
    // goes back from 5093 to 4000, before all of them. Rows kept in their old place would come out
    // in the wrong order.
    for (int i = 10; i < 20; ++i)
        sessions[2][i].createdAt += 100000;
    sessions[7][30].createdAt = 4000;
    // Session 2 came from its file and session 7 from indexSession, so both kinds of rows are
    // moved.
    for (const int sid : {2, 7})
        database.indexSession(sid, inSession(sid, sessions.value(sid)), HistoryStamp());

    const SearchQuery query = fetchedQuery();
    const QStringList expected = expectedKeys(sessions, query);
    // Guards against a row that proves nothing because no message fits it.
    QVERIFY(!expected.isEmpty());
    // Both plans are held against a result worked out without the database; comparing them with
    // each other would miss a mistake they share.
    QCOMPARE(hitKeys(database.search(query, SearchPlan::IndexOrder)), expected);
    QCOMPARE(hitKeys(database.search(query, SearchPlan::SortAll)), expected);
}

void TestSearch::storeWritesReachTheIndex()
{
    CsStore store;
    QVERIFY(store.setBinding(QStringLiteral("https://shop.example/plugin.php?id=krvn_kf:api"),
                             QStringLiteral("name:小王")));
    QList<ChatMessage> messages = inSession(101, fixedStore().value(101));
    store.saveHistory(101, messages);
    // The history has to be on disk before the index opens, because the start reads files and the
    // store does not know the index yet.
    CsStore::waitForWrites();
    OpenedIndex opened = openIndex(store.rootPath());
    // From here on the store's writes have to reach the index by way of the store; the test makes
    // no indexSession call of its own.
    store.setSearchIndex(opened.index.get());

    QCOMPARE(keysFor(*opened.index, u8("尺码表")), QStringList{});
    messages.append(message(1005, 1040, u8("张三"), u8("有没有尺码表？")));
    store.saveHistory(101, messages);
    CsStore::waitForWrites();
    QCOMPARE(keysFor(*opened.index, u8("尺码表")), QStringList{u8("101:1005")});

    // A message deleted from the history leaves the search with it, whichever form was written.
    messages.removeAt(1);
    // Uses the overload that takes a JSON array, so both ways of saving are shown to update the
    // index.
    store.saveHistory(101, historyArray(101, messages));
    CsStore::waitForWrites();
    QCOMPARE(keysFor(*opened.index, u8("已经发货")), QStringList{});
    QCOMPARE(keysFor(*opened.index, u8("尺码表")), QStringList{u8("101:1005")});

    // A new session is found too, and the index wrote no history file of its own.
    store.saveHistory(102, inSession(102, fixedStore().value(102)));
    CsStore::waitForWrites();
    QCOMPARE(keysFor(*opened.index, u8("jacket")), QStringList{u8("102:2001")});
    QCOMPARE(QDir(store.rootPath()).entryList({QStringLiteral("history_*.json")}, QDir::Files),
             (QStringList{u8("history_101.json"), u8("history_102.json")}));
    // The saved file equals the plain JSON of the remaining messages, so indexing adds nothing to
    // what the store writes.
    QCOMPARE(readFile(historyPath(store.rootPath(), 101)), historyBytes(101, messages));
}

void TestSearch::onlyChangedRowsAreWritten()
{
    QList<ChatMessage> messages;
    for (int i = 1; i <= 100; ++i)
        messages.append(message(i, 1000 + i, i % 2 ? u8("张三") : kAgent, u8("第 %1 条消息").arg(i)));
    QVERIFY(writeFile(historyPath(m_folder, 7), historyBytes(7, messages)));
    OpenedIndex opened = openIndex(m_folder);
    QCOMPARE(opened.report.messages, qint64(100));
    // The signal carries the session and the number of rows touched, and that number is what this
    // test is about.
    QSignalSpy indexed(opened.index.get(), &SearchIndex::sessionIndexed);

    // Puts the same list into the file and the index, then waits for the signal, so takeFirst
    // after each call finds the count of that write. Waiting each time also keeps two writes from
    // being merged into one.
    const auto write = [&] {
        QVERIFY(writeFile(historyPath(m_folder, 7), historyBytes(7, messages)));
        opened.index->indexSession(7, inSession(7, messages));
        QVERIFY(indexed.wait());
    };

    // A poll's new message: one row, not the session's hundred.
    messages.append(message(101, 2000, u8("张三"), u8("请问退货地址是哪里？")));
    write();
    QCOMPARE(indexed.takeFirst(), (QList<QVariant>{7, 1}));

    // The agent's unconfirmed copy takes the site's id: its old row goes, a new one comes.
    messages.append(message(-5, 2001, kAgent, u8("地址是杭州市西湖区")));
    write();
    QCOMPARE(indexed.takeFirst(), (QList<QVariant>{7, 1}));
    // The id is part of what identifies a row, so this change counts twice: one row removed and
    // one added.
    messages.last().id = 102;
    write();
    QCOMPARE(indexed.takeFirst(), (QList<QVariant>{7, 2}));

    // Nothing that search shows changed (a file path of a download does not count).
    messages[3].filePath = u8("/tmp/somewhere");
    write();
    QCOMPARE(indexed.takeFirst(), (QList<QVariant>{7, 0}));

    // Two messages with the same id (history messages may both have 0) are two rows.
    messages.append(message(0, 2002, u8("张三"), u8("甲乙丙")));
    messages.append(message(0, 2003, u8("张三"), u8("甲乙丙丁")));
    write();
    QCOMPARE(indexed.takeFirst(), (QList<QVariant>{7, 2}));
    // The first text is contained in the second, so both rows answer, each under the id 0. One hit
    // would mean that one row had replaced the other.
    QCOMPARE(keysFor(*opened.index, u8("甲乙丙")), (QStringList{u8("7:0"), u8("7:0")}));
    QCOMPARE(keysFor(*opened.index, u8("杭州市")), QStringList{u8("7:102")});

    // An id seen earlier in the list, as a file from another writer may have it: its own row.
    messages.append(message(50, 2004, u8("张三"), u8("重复的编号")));
    write();
    QCOMPARE(indexed.takeFirst(), (QList<QVariant>{7, 1}));
    QCOMPARE(keysFor(*opened.index, u8("重复的编号")), QStringList{u8("7:50")});
    // The query splits into three short words, which meet only in the first message with id 50. It
    // shows that the repeated id did not overwrite the older row.
    QCOMPARE(keysFor(*opened.index, u8("第 50 条")), QStringList{u8("7:50")});

    // An older message from the site's history goes first: one row, the others keep theirs.
    messages.prepend(message(-1, 900, u8("张三"), u8("最早的一句")));
    write();
    QCOMPARE(indexed.takeFirst(), (QList<QVariant>{7, 1}));
    // The message the agent sees first moves to the end: nothing to write.
    messages.move(1, messages.size() - 1);
    write();
    QCOMPARE(indexed.takeFirst(), (QList<QVariant>{7, 0}));

    // A message gone from the middle: one row.
    messages.removeAt(40);
    write();
    QCOMPARE(indexed.takeFirst(), (QList<QVariant>{7, 1}));
    QCOMPARE(searchFor(*opened.index, u8("条消息")).size(), 99);
    QCOMPARE(keysFor(*opened.index, u8("最早的一句")), QStringList{u8("7:-1")});
}

void TestSearch::latestChangeWinsBeforeSearch()
{
    QList<ChatMessage> messages{message(1, 100, u8("张三"), u8("起初的话"))};
    QVERIFY(writeFile(historyPath(m_folder, 9), historyBytes(9, messages)));
    OpenedIndex opened = openIndex(m_folder);

    // Many writes in a row, then a search: it answers after all of them, with the last state.
    for (int i = 2; i <= 50; ++i) {
        // No waiting between the 49 writes, so changes can pile up; each hands over the whole
        // list, which lets a later one stand for those before it.
        messages.append(message(i, 100 + i, u8("张三"), u8("第%1句话").arg(i)));
        QVERIFY(writeFile(historyPath(m_folder, 9), historyBytes(9, messages)));
        opened.index->indexSession(9, inSession(9, messages));
    }
    messages.removeFirst();
    QVERIFY(writeFile(historyPath(m_folder, 9), historyBytes(9, messages)));
    opened.index->indexSession(9, inSession(9, messages));
    QCOMPARE(keysFor(*opened.index, u8("第50句")), QStringList{u8("9:50")});
    QCOMPARE(keysFor(*opened.index, u8("起初的")), QStringList{});
    // Messages 2 to 50 contain the word. The first message does not, so the count shows whether
    // any of the rapid writes was lost.
    QCOMPARE(searchFor(*opened.index, u8("句话")).size(), 49);
}

void TestSearch::removedSessionStaysGoneUntilWrittenAgain()
{
    writeHistories(m_folder, fixedStore());
    {
        OpenedIndex opened = openIndex(m_folder);
        // Takes the session out of the index but leaves its history file, as the next block
        // depends on.
        opened.index->removeSession(102);
        QCOMPARE(keysFor(*opened.index, u8("发货")), (QStringList{u8("101:1002"), u8("103:3002")}));
    }
    // The file is still there, unchanged: the next start keeps the session out.
    {
        OpenedIndex opened = openIndex(m_folder);
        QCOMPARE(opened.report.start, SearchIndexReport::Start::Kept);
        // No file is read, so the removal is remembered together with the file's stamp. Had it
        // been forgotten, the unchanged file would look new and bring the session back.
        QCOMPARE(opened.report.filesRead, 0);
        QCOMPARE(keysFor(*opened.index, u8("jacket")), QStringList{});

        QList<ChatMessage> messages = fixedStore().value(102);
        messages.append(message(2005, 1040, u8("Lily"), u8("还在吗？")));
        QVERIFY(writeFile(historyPath(m_folder, 102), historyBytes(102, messages)));
        // Writing to the session again ends the removal, and its old messages return along with
        // the new one.
        opened.index->indexSession(102, inSession(102, messages));
        QCOMPARE(keysFor(*opened.index, u8("jacket")), QStringList{u8("102:2001")});
    }
}

void TestSearch::startFollowsOtherWriters_data()
{
    QTest::addColumn<bool>("sameSize");
    QTest::newRow("rewritten with another size") << false;
    QTest::newRow("rewritten with the same size, later") << true;
}

void TestSearch::startFollowsOtherWriters()
{
    QFETCH(bool, sameSize);
    writeHistories(m_folder, fixedStore());
    {
        OpenedIndex opened = openIndex(m_folder);
        QCOMPARE(opened.report.start, SearchIndexReport::Start::Missing);
        QCOMPARE(opened.report.filesRead, 3);
    }

    // Another program rewrites one history and removes another while the workbench is closed.
    QList<ChatMessage> messages = fixedStore().value(101);
    // "Return" is as long as "Refund", so the size stays. "退货" also takes six bytes in UTF-8, but
    // its text has no blank after it, which makes the file one byte smaller.
    messages[2].content = sameSize ? u8("好的，谢谢！Return 的话怎么申请？") : u8("好的，谢谢！退货的话怎么申请？");
    const QString path = historyPath(m_folder, 101);
    const qint64 oldSize = QFileInfo(path).size();
    const QDateTime oldTime = QFileInfo(path).lastModified();
    QVERIFY(writeFile(path, historyBytes(101, messages)));
    // Makes sure the row really is the case it claims to be before anything is concluded from it.
    QCOMPARE(QFileInfo(path).size() == oldSize, sameSize);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(oldTime.addSecs(60), QFileDevice::FileModificationTime));
    }
    QVERIFY(QFile::remove(historyPath(m_folder, 103)));
    // Taken after the other program's changes, so it shows that the coming start leaves the files
    // alone.
    const auto before = historySnapshot(m_folder);

    OpenedIndex opened = openIndex(m_folder);
    QCOMPARE(opened.report.start, SearchIndexReport::Start::Kept);
    // Session 101 is read again, 102 is unchanged and not read, and 103 is dropped because its
    // file is gone.
    QCOMPARE(opened.report.filesRead, 1);
    QCOMPARE(opened.report.sessionsDropped, 1);
    QCOMPARE(keysFor(*opened.index, u8("refund")), QStringList{});
    QCOMPARE(keysFor(*opened.index, sameSize ? u8("return") : u8("退货")), QStringList{u8("101:1003")});
    QCOMPARE(keysFor(*opened.index, u8("催促")), QStringList{});
    QCOMPARE(historySnapshot(m_folder), before);
}

void TestSearch::untrustedIndexIsRebuilt_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<SearchIndexReport::Start>("start");

    QTest::newRow("missing") << u8("missing") << SearchIndexReport::Start::Missing;
    QTest::newRow("not a database") << u8("garbage") << SearchIndexReport::Start::Corrupt;
    // SQLite takes a file of no bytes for a valid empty database, so it opens without an error and
    // fails on the format check instead.
    QTest::newRow("empty file") << u8("empty") << SearchIndexReport::Start::OldFormat;
    QTest::newRow("cut in half") << u8("cut") << SearchIndexReport::Start::Corrupt;
    QTest::newRow("pages overwritten") << u8("pages") << SearchIndexReport::Start::Corrupt;
    QTest::newRow("older format") << u8("version") << SearchIndexReport::Start::OldFormat;
    QTest::newRow("the format before short words had an index")
        << u8("previous") << SearchIndexReport::Start::OldFormat;
    QTest::newRow("another program's database") << u8("foreign") << SearchIndexReport::Start::OldFormat;
}

void TestSearch::untrustedIndexIsRebuilt()
{
    QFETCH(QString, fault);
    QFETCH(SearchIndexReport::Start, start);
    writeHistories(m_folder, fixedStore());
    const QString database = m_folder + QLatin1Char('/') + SearchDatabase::fileName();
    {
        OpenedIndex opened = openIndex(m_folder);
        QCOMPARE(opened.report.messages, qint64(11));
        // A stale row that only a rebuild from the files drops again.
        opened.index->removeSession(101);
        // Confirms that the session is out of the index. Finding it again after the fault then
        // proves that the rows came from the files and not from the damaged database.
        QCOMPARE(keysFor(*opened.index, u8("refund")), QStringList{});
    }
    // Closed, the database is one file: the log was folded in.
    QVERIFY(!QFileInfo::exists(database + QStringLiteral("-wal")));
    const qint64 size = QFileInfo(database).size();
    // The fault that overwrites pages spares 4096 bytes at either end, so it needs a file larger
    // than 8192 bytes to have anything to write.
    QVERIFY(size > 8192);

    if (fault == QLatin1String("missing")) {
        QVERIFY(QFile::remove(database));
    } else if (fault == QLatin1String("garbage")) {
        QVERIFY(writeFile(database, QByteArray(4096, 'x')));
    } else if (fault == QLatin1String("empty")) {
        QVERIFY(writeFile(database, QByteArray()));
    } else if (fault == QLatin1String("cut")) {
        // The start of the file is intact, so it still looks like a database; what is missing lies
        // further back.
        QVERIFY(QFile::resize(database, size / 2));
    } else if (fault == QLatin1String("pages")) {
        // Begins behind the file header, so the damage shows only when the content is read or
        // checked.
        damage(database, 4096, QByteArray(int(size) - 8192, '\x55'));
    } else if (fault == QLatin1String("version")) {
        // The length is given because the bytes are zeros, which would otherwise end the string at
        // once. SQLite keeps this number in the header, high byte first.
        damage(database, 60, QByteArray("\0\0\0\0", 4)); // user_version
    } else if (fault == QLatin1String("previous")) {
        // Changes the database through SQLite instead of raw bytes, so the file stays well formed
        // and only its tables and version number are those of the earlier format.
        SearchConnection connection;
        QVERIFY(connection.open(database, SearchConnection::Mode::Existing));
        QVERIFY(connection.exec("DROP TABLE message_grams"));
        QVERIFY(connection.exec("PRAGMA user_version = 1"));
    } else if (fault == QLatin1String("foreign")) {
        damage(database, 68, QByteArray("\0\0\0\x07", 4)); // application_id
    }
    const auto before = historySnapshot(m_folder);

    {
        OpenedIndex opened = openIndex(m_folder);
        // The reason is checked as well as the outcome, since a rebuild for the wrong reason would
        // give the same hits.
        QCOMPARE(opened.report.start, start);
        QVERIFY(!opened.report.inMemory);
        QCOMPARE(opened.report.filesRead, 3);
        QCOMPARE(opened.report.messages, qint64(11));
        QCOMPARE(keysFor(*opened.index, u8("refund")), QStringList{u8("101:1003")});
        QCOMPARE(keysFor(*opened.index, u8("发货")), (QStringList{u8("102:2002"), u8("101:1002"), u8("103:3002")}));
    }
    // The rebuilt index is sound: the next start keeps it and reads nothing.
    {
        OpenedIndex opened = openIndex(m_folder);
        QCOMPARE(opened.report.start, SearchIndexReport::Start::Kept);
        QCOMPARE(opened.report.filesRead, 0);
    }
    QCOMPARE(historySnapshot(m_folder), before);
}

void TestSearch::folderWithoutRoomSearchesInMemory()
{
    writeHistories(m_folder, fixedStore());
    // A folder in the database's place can be neither opened nor removed.
    QVERIFY(QDir(m_folder).mkpath(SearchDatabase::fileName() + QStringLiteral("/inside")));
    OpenedIndex opened = openIndex(m_folder);
    QVERIFY(opened.report.inMemory);
    QCOMPARE(opened.report.messages, qint64(11));
    QCOMPARE(keysFor(*opened.index, u8("jacket")), QStringList{u8("102:2001")});
    // Falling back to memory must leave what blocks the path in its place.
    QVERIFY(QFileInfo(m_folder + QLatin1Char('/') + SearchDatabase::fileName()).isDir());
}

void TestSearch::closingDuringBuildLeavesNoHalfIndex()
{
    QMap<int, QList<ChatMessage>> sessions;
    // 60 files of 200 messages each make 12000 rows, enough work that the close below can fall
    // into the middle of the build.
    for (int sid = 1; sid <= 60; ++sid) {
        for (int i = 0; i < 200; ++i)
            sessions[sid].append(message(sid * 1000 + i, i, u8("访客"), u8("第%1位访客的第%2句话").arg(sid).arg(i)));
    }
    writeHistories(m_folder, sessions);
    const auto before = historySnapshot(m_folder);
    // Closed at once, while the worker is still building.
    {
        SearchIndex index(m_folder);
    }
    // The file with this ending must not outlive an interrupted build.
    QVERIFY(!QFileInfo::exists(m_folder + QLatin1Char('/') + SearchDatabase::fileName() + QStringLiteral(".new")));

    OpenedIndex opened = openIndex(m_folder);
    // Closing races with the worker, so two endings are right: no index was left and this start
    // builds one, or the build had finished and nothing needs reading. A kept index that still had
    // files to read would be a half-built one.
    QVERIFY(opened.report.start == SearchIndexReport::Start::Missing ||
            (opened.report.start == SearchIndexReport::Start::Kept && opened.report.filesRead == 0));
    QCOMPARE(opened.report.messages, qint64(60 * 200));
    // Session 37 and message 5 give the id 37 * 1000 + 5. The closing "句" keeps longer numbers
    // such as 50 from matching.
    QCOMPARE(keysFor(*opened.index, u8("第37位访客的第5句")), QStringList{u8("37:37005")});
    QCOMPARE(historySnapshot(m_folder), before);
}

void TestSearch::indexFilesAreOwnerOnly_data()
{
    QTest::addColumn<bool>("leftWide");
    QTest::newRow("a new index") << false;
    QTest::newRow("an index an older version left readable") << true;
}

void TestSearch::indexFilesAreOwnerOnly()
{
#ifdef Q_OS_UNIX
    QFETCH(bool, leftWide);
    const QString db = m_folder + QLatin1Char('/') + SearchDatabase::fileName();
    writeHistories(m_folder, fixedStore());
    if (leftWide) {
        // The temporary index is closed at the end of this statement, so the modes are changed on
        // a database nobody has open.
        QVERIFY(openIndex(m_folder).index);
        for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
            if (QFileInfo::exists(db + suffix))
                QVERIFY(::chmod(QFile::encodeName(db + suffix).constData(), 0644) == 0);
        }
    }
    // With this mask new files would normally be readable by everyone. A stricter mask set outside
    // the test could otherwise make the result look right by chance.
    const mode_t oldMask = ::umask(022);
    OpenedIndex opened = openIndex(m_folder);
    // A write makes SQLite's -wal and -shm if they were not there yet.
    opened.index->indexSession(101, inSession(101, fixedStore().value(101)).mid(0, 1));
    // Only the first message of the session is left, so the word is gone. Waiting for this answer
    // also makes sure the write has happened before the files are looked at.
    QCOMPARE(keysFor(*opened.index, u8("已经发货")), QStringList{});
    ::umask(oldMask);
    QVERIFY(!opened.report.inMemory);
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        struct stat st;
        // All three files have to exist at this point, which holds only while the index is open;
        // closing it folds the log into the database.
        QVERIFY2(::stat(QFile::encodeName(db + suffix).constData(), &st) == 0, qPrintable(suffix));
        // The mask takes in the set-id and sticky bits too, so the mode has to be exactly read and
        // write for the owner.
        QVERIFY2((st.st_mode & 07777) == 0600, qPrintable(QString::number(st.st_mode & 07777, 8) + suffix));
    }
#else
    QSKIP("file modes are a Unix matter");
#endif
}

CS_TEST_MAIN(TestSearch)
#include "tst_search.moc"
