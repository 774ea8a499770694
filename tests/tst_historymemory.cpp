/*
 * Checks that a conversation's messages can leave memory and still be merged, sent and written as
 * if they had stayed. A test fills history files through one Workspace, opens a second on the same
 * folder with restart(), then drives its Conversations and Outbox directly while a FakeSiteApi
 * stands in for the site. Results are read from the lists in memory, from the bytes on disk or
 * from the calls the fake recorded. Writing goes on apart from the caller, so files are read only
 * after waiting for writes or for the store's signal.
 */
#include "store/csstore.h"
#include "store/storewriter.h"
#include "support/fakedesktop.h"
#include "support/fakesiteapi.h"
#include "support/messagelists.h"
#include "support/testmain.h"
#include "workspace/conversations.h"
#include "workspace/histories.h"
#include "workspace/outbox.h"
#include "workspace/workspace.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QSignalSpy>

#include <memory>

namespace {
const BindingPlace kPlace{QStringLiteral("https://kefu.example.com"), QStringLiteral("agent"), QStringLiteral("k")};

// The time grows with the id, so ordering by either gives the same list.
ChatMessage stored(int sid, qint64 id, bool fromAgent, const QString &content)
{
    ChatMessage m;
    m.id = id;
    m.sessionId = sid;
    m.senderName = fromAgent ? QStringLiteral("我") : QStringLiteral("访客%1").arg(sid);
    m.fromAgent = fromAgent;
    m.type = QStringLiteral("text");
    m.content = content;
    m.createdAt = 1700000000 + id;
    return m;
}

// Ten messages of session `sid`, visitor and agent by turns, ids from sid * 100.
QList<ChatMessage> storedHistory(int sid)
{
    // For sid 4 the ids run from 400 to 409. Odd ones are the agent's, so the newest visitor
    // message is 408, not the last one.
    QList<ChatMessage> list;
    for (int i = 0; i < 10; ++i)
        list.append(stored(sid, sid * 100 + i, i % 2 == 1, QStringLiteral("第%1句").arg(i)));
    return list;
}

// Waits for pending writes first, so the bytes are the settled file. A file that can't be opened
// gives empty bytes, which the id comparison in mergeIntoListOnDisk() would reject.
QByteArray historyBytes(const CsStore &store, int sid)
{
    CsStore::waitForWrites();
    QFile file(store.historyFilePath(sid));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

// Which histories a binding keeps in memory: the ones in use, while every other stays in its
// file and comes back from it whole.
class TestHistoryMemory : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void onlyOpenedListsAreInMemory();
    void mergeIntoListOnDisk_data();
    void mergeIntoListOnDisk();
    void queuedCopyOfListOnDiskGoesOut();
    void listStaysWhileItsFileFails();

private:
    // A run of the program on the folder that `lists` were written to by the one before; the
    // histories are in when this returns.
    std::unique_ptr<Workspace> restart(const QMap<int, QList<ChatMessage>> &lists, FakeSiteApi **site);
    void openConversation(Conversations *c, int sid);

    // Each Workspace gets a pointer to this; as a member it outlives them, since they are locals
    // of a test.
    FakeDesktop m_desktop;
};

void TestHistoryMemory::init()
{
    QDir(CsStore().dataRootPath()).removeRecursively();
}

void TestHistoryMemory::cleanup()
{
    // A write still pending could put a file back after the folder is removed.
    CsStore::waitForWrites();
    QDir(CsStore().dataRootPath()).removeRecursively();
}

std::unique_ptr<Workspace> TestHistoryMemory::restart(const QMap<int, QList<ChatMessage>> &lists, FakeSiteApi **site)
{
    {
        // This Workspace ends with the block, after its writes are done, so the next one finds
        // complete files and has the folder to itself.
        auto before =
            std::make_unique<Workspace>(new FakeSiteApi, kPlace, &m_desktop, [] { return QStringLiteral("k"); });
        for (auto it = lists.cbegin(); it != lists.cend(); ++it)
            before->store()->saveHistory(it.key(), it.value());
        CsStore::waitForWrites();
    }
    *site = new FakeSiteApi;
    auto ws = std::make_unique<Workspace>(*site, kPlace, &m_desktop, [] { return QStringLiteral("k"); });
    ws->histories()->loadIndex();
    // With false the files are restored before the call returns, so tests can look at the lists
    // without waiting for a signal.
    ws->histories()->restoreFiles(false);
    return ws;
}

void TestHistoryMemory::openConversation(Conversations *c, int sid)
{
    c->setCurrentSessionId(sid);
    c->setShownSessionId(sid);
    // The returned list is dropped: the call is made to bring the messages into memory.
    c->listForShowing(sid);
}

void TestHistoryMemory::onlyOpenedListsAreInMemory()
{
    QMap<int, QList<ChatMessage>> lists;
    for (int sid = 1; sid <= 8; ++sid)
        lists.insert(sid, storedHistory(sid));
    FakeSiteApi *site = nullptr;
    auto ws = restart(lists, &site);
    Conversations *c = ws->conversations();

    QCOMPARE(c->loadedHistories().size(), 0);
    // The list still knows each session's newest visitor message without its messages.
    QCOMPARE(c->activity(3).newestVisitorId, qint64(308));
    QCOMPARE(c->sessionsWithMessages(), lists.keys());

    openConversation(c, 3);
    QCOMPARE(c->loadedHistories().keys(), QList<int>{3});
    QCOMPARE(messageIds(c->history(3)), messageIds(lists.value(3)));

    // Opening one after another lets go of those used longest ago, never of the one on screen.
    for (int sid = 4; sid <= 8; ++sid)
        openConversation(c, sid);
    // Retried, because the release need not happen within openConversation().
    QTRY_VERIFY(!c->historyLoaded(3));
    QVERIFY(c->historyLoaded(8));
    QVERIFY(c->loadedHistories().size() < lists.size());
    QCOMPARE(c->activity(3).newestVisitorId, qint64(308));

    // A list let go comes back as it was.
    openConversation(c, 3);
    QCOMPARE(c->listForShowing(3).size(), 10);
    QCOMPARE(messageIds(c->history(3)), messageIds(lists.value(3)));
}

void TestHistoryMemory::mergeIntoListOnDisk_data()
{
    QTest::addColumn<bool>("poll");
    QTest::addColumn<QList<SiteMessage>>("site");
    QTest::addColumn<QList<qint64>>("ids");

    const auto visitor = [](qint64 id) { return siteMessage(4, id, SiteSender::Visitor, QStringLiteral("还在吗")); };
    // The last column holds only the ids the merge should add. In the next row 405 is already in
    // the file, so 421 alone is new; in the third, 409 is known while 398 lies before the file's
    // first id, 400.
    QTest::newRow("poll brings a new message") << true << QList<SiteMessage>{visitor(420)} << QList<qint64>{420};
    QTest::newRow("poll brings one known and one new")
        << true << QList<SiteMessage>{visitor(405), visitor(421)} << QList<qint64>{421};
    QTest::newRow("site history overlaps the file")
        << false << QList<SiteMessage>{visitor(409), visitor(398), visitor(430)} << QList<qint64>{398, 430};
}

void TestHistoryMemory::mergeIntoListOnDisk()
{
    QFETCH(bool, poll);
    QFETCH(QList<SiteMessage>, site);
    QFETCH(QList<qint64>, ids);

    const QMap<int, QList<ChatMessage>> lists{{4, storedHistory(4)}, {5, storedHistory(5)}};
    QByteArray written[2];
    for (const bool inMemory : {true, false}) {
        // The second round must start from the original ten messages, not from the file the first
        // round merged into.
        init();
        FakeSiteApi *api = nullptr;
        auto ws = restart(lists, &api);
        Conversations *c = ws->conversations();
        if (inMemory)
            openConversation(c, 4);
        QCOMPARE(c->historyLoaded(4), inMemory);
        bool changed = false;
        if (poll)
            c->mergePolled(site, 0);
        else
            c->takeHistory(4, site, &changed);
        c->writeChangedHistories();
        written[inMemory] = historyBytes(*ws->store(), 4);
        // Session 5 was not touched.
        QVERIFY(!c->historyLoaded(5));
    }
    // Comparing whole files covers every stored field, not just ids: a merge into a list on disk
    // must leave the same bytes as one into a loaded list.
    QCOMPARE(written[false], written[true]);

    QList<qint64> expected = messageIds(lists.value(4)) + ids;
    // Polled ids already follow 409, but site history may reach back: 398 has to come before 400.
    if (!poll)
        std::sort(expected.begin(), expected.end());
    const QJsonArray array = QJsonDocument::fromJson(written[false]).array();
    QList<qint64> got;
    for (const QJsonValue &value : array)
        got.append(ChatMessage::fromJson(value.toObject()).id);
    QCOMPARE(got, expected);
}

void TestHistoryMemory::queuedCopyOfListOnDiskGoesOut()
{
    QList<ChatMessage> withCopy = storedHistory(4);
    // Id -1 gives the time 1699999999, so the copy comes first by id and by time.
    ChatMessage copy = stored(4, -1, true, QStringLiteral("稍等"));
    copy.sendFailed = true;
    copy.queued = true;
    // In the order the start-up restore puts a list, which leaves the file as it is.
    withCopy.prepend(copy);
    FakeSiteApi *site = nullptr;
    auto ws = restart({{4, withCopy}, {5, storedHistory(5)}, {6, storedHistory(6)}}, &site);
    Conversations *c = ws->conversations();
    // Only session 4 is loaded, though none was opened: its waiting copy keeps it in memory.
    QCOMPARE(c->loadedHistories().keys(), QList<int>{4});
    QCOMPARE(ws->outbox()->queuedCount(), 1);

    // Opening others does not let the waiting copy go.
    openConversation(c, 5);
    openConversation(c, 6);
    QSignalSpy queue(ws->outbox(), &Outbox::queueChanged);
    ws->outbox()->onSiteReached();
    QVERIFY(queue.wait());
    QCOMPARE(site->callsOf(QStringLiteral("text ")), QStringList{QStringLiteral("text k 4 稍等")});
    QCOMPARE(ws->outbox()->queuedCount(), 0);
    QVERIFY(!c->history(4).first().sendFailed);
}

void TestHistoryMemory::listStaysWhileItsFileFails()
{
    // A short retry delay lets the repeated failure and the recovery happen within the test's
    // waits.
    QScopedValueRollback<int> retry(CsStoreTuning::retryMs, 20);
    FakeSiteApi *site = nullptr;
    QMap<int, QList<ChatMessage>> lists;
    for (int sid = 4; sid <= 9; ++sid)
        lists.insert(sid, storedHistory(sid));
    auto ws = restart(lists, &site);
    Conversations *c = ws->conversations();
    QSignalSpy failed(ws->store(), &CsStore::writeFailed);
    QSignalSpy recovered(ws->store(), &CsStore::writesRecovered);
    StoreWriterTuning::failAsDiskFull = true;
    // The flag is static, so it is reset even when a failed check returns early; otherwise later
    // writes would fail too.
    auto restore = qScopeGuard([] { StoreWriterTuning::failAsDiskFull = false; });

    // Session 4 is not open: its list is read in for the merge, and its file cannot take it.
    c->mergePolled({siteMessage(4, 420, SiteSender::Visitor, QStringLiteral("在吗"))}, 0);
    c->writeChangedHistories();
    QVERIFY(failed.wait());
    // The agent goes through other conversations, and one more message comes meanwhile.
    for (int sid = 5; sid <= 9; ++sid)
        openConversation(c, sid);
    QTRY_COMPARE(failed.count(), 2);
    // Five other conversations were opened since, enough to push session 3 out in
    // onlyOpenedListsAreInMemory(). Session 4 must stay, because message 420 is not in its file
    // yet.
    QVERIFY(c->historyLoaded(4));
    c->mergePolled({siteMessage(4, 421, SiteSender::Visitor, QStringLiteral("人呢"))}, 0);
    c->writeChangedHistories();

    StoreWriterTuning::failAsDiskFull = false;
    QVERIFY(recovered.wait());
    QList<qint64> ids = messageIds(storedHistory(4));
    ids << 420 << 421;
    // Read back from the file, not from memory: 400 to 409, then 420 from the failed write and 421
    // that came during the failure.
    QCOMPARE(messageIds(restoredHistory(ws->store()->loadHistory(4), nullptr)), ids);
}

CS_TEST_MAIN(TestHistoryMemory)
#include "tst_historymemory.moc"
