/*
 * Runs a Conversations object over a CsStore on disk, feeding it made-up site replies and checking
 * the lists it keeps, the signals it emits and the files that get written. Before each test, a
 * fresh data directory, store and spy on the store's write signal are set up. The tests then
 * alternate between changing the conversations and calling writes(), which counts file writes
 * since its last call. Setup steps that write files must therefore be followed by a call that
 * discards their counts. The data-driven tests take their starting state and expected results from
 * the matching _data function.
 */
#include "mainwindow/sessionlist.h"
#include "store/csstore.h"
#include "support/messagelists.h"
#include "support/testmain.h"
#include "workspace/conversations.h"

#include <QDir>
#include <QJsonDocument>
#include <QSignalSpy>

#include <memory>

// Lets a ChatMessage travel inside a QVariant, which is how QSignalSpy keeps signal arguments and
// how the tests get them back with value<ChatMessage>().
Q_DECLARE_METATYPE(ChatMessage)

namespace {

SiteSession session(int id, const QString &name, const QString &last = QString(), int unread = 0)
{
    SiteSession s;
    s.id = id;
    s.visitorName = name;
    s.lastMessage = last;
    s.unread = unread;
    return s;
}

// Builds a text message from the agent's side. The tests pass -1 as the id for a reply that the
// site has not numbered yet; a polled echo with the same content later replaces it.
ChatMessage localCopy(int sid, qint64 id, const QString &content)
{
    ChatMessage m;
    m.sessionId = sid;
    m.id = id;
    m.fromAgent = true;
    m.type = QStringLiteral("text");
    m.content = content;
    return m;
}

} // namespace

// The conversations of a binding against a real store: what the site sends becomes lists, signals
// and files, and only what changed is written.
class TestConversations : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sessionIndexFollowsTheSite();
    void pollMergeTellsAndWritesOnce();
    void historyWaitsForItsFile();
    void readMarks_data();
    void readMarks();
    void activityFollowsEveryChange_data();
    void activityFollowsEveryChange();

private:
    // How often each file was written since the last call.
    QMap<QString, int> writes();

    // Declared first and so destroyed last: the conversations and the spy below are both built on
    // a raw pointer to this store.
    std::unique_ptr<CsStore> m_store;
    std::unique_ptr<Conversations> m_conversations;
    std::unique_ptr<QSignalSpy> m_written;
};

// The order matters. The types are registered before a spy has to record them, the data directory
// is emptied before the binding is set so that leftovers of an earlier run cannot be found, and
// the write spy comes last so that setup is not counted.
void TestConversations::init()
{
    qRegisterMetaType<QList<ChatMessage>>();
    qRegisterMetaType<ChatMessage>();
    m_store = std::make_unique<CsStore>();
    QDir(m_store->dataRootPath()).removeRecursively();
    QVERIFY(m_store->setBinding(QStringLiteral("http://shop.example/api"), QStringLiteral("kefu01")));
    m_conversations = std::make_unique<Conversations>(m_store.get());
    m_written = std::make_unique<QSignalSpy>(m_store.get(), &CsStore::fileWritten);
}

// Pending writes are waited for before the directory is removed, since a late one could put a file
// back. The store goes last because its path is still needed for the removal.
void TestConversations::cleanup()
{
    m_written.reset();
    m_conversations.reset();
    CsStore::waitForWrites();
    QDir(m_store->dataRootPath()).removeRecursively();
    m_store.reset();
}

// Waits first, so that writes still under way are counted too. A file that was not written has no
// entry: value() then gives 0, and comparing the whole map also proves that no other file was
// touched.
QMap<QString, int> TestConversations::writes()
{
    CsStore::waitForWrites();
    QMap<QString, int> counts;
    for (const QList<QVariant> &signal : qAsConst(*m_written))
        ++counts[signal.at(0).toString()];
    m_written->clear();
    return counts;
}

void TestConversations::sessionIndexFollowsTheSite()
{
    const QString index = QStringLiteral("sessions.json");
    // The result names the sessions whose history has to be fetched, in the site's order (9, 7),
    // while the keys of the session map come out sorted (7, 9).
    QCOMPARE(
        m_conversations->takeSiteSessions({session(9, QStringLiteral("李四")), session(7, QStringLiteral("张三"))}),
        (QList<int>{9, 7}));
    QCOMPARE(writes().value(index), 1);
    QCOMPARE(m_conversations->sessions.keys(), (QList<int>{7, 9}));

    // The site's unread count is not in the index; a history is asked for once.
    QVERIFY(
        m_conversations
            ->takeSiteSessions({session(9, QStringLiteral("李四"), QString(), 3), session(7, QStringLiteral("张三"))})
            .isEmpty());
    QCOMPARE(writes().value(index), 0);
    // The count still reaches the session in memory, although the index file was left alone.
    QCOMPARE(m_conversations->sessions.value(9).unread, 3);

    // A new last message is; a session whose messages are here already needs no history.
    m_conversations->history(12) = {localCopy(12, 40, QStringLiteral("x"))};
    // Session 7 is missing from this reply and so leaves the map, session 12 joins it, and 9 gets
    // a new last message. The three changes together cost one write of the index.
    QCOMPARE(m_conversations->takeSiteSessions(
                 {session(9, QStringLiteral("李四"), QStringLiteral("在吗")), session(12, QStringLiteral("王五"))}),
             QList<int>());
    QCOMPARE(writes().value(index), 1);
    QCOMPARE(m_conversations->sessions.keys(), (QList<int>{9, 12}));
    const QJsonArray stored = m_store->loadSessions();
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.at(0).toObject().value(QStringLiteral("last_msg")).toString(), QStringLiteral("在吗"));
}

void TestConversations::pollMergeTellsAndWritesOnce()
{
    m_conversations->takeSiteSessions({session(5, QStringLiteral("甲")), session(6, QStringLiteral("乙"))});
    m_conversations->history(5) = {localCopy(5, -1, QStringLiteral("稍等"))};
    // Throws away the counts from the setup above, so that the later comparison sees the writes of
    // the merge alone.
    writes();
    QSignalSpy added(m_conversations.get(), &Conversations::messagesAdded);
    QSignalSpy confirmed(m_conversations.get(), &Conversations::messageConfirmed);

    const QList<SiteMessage> poll = {siteMessage(5, 101, SiteSender::Visitor, QStringLiteral("一")),
                                     siteMessage(6, 102, SiteSender::Visitor, QStringLiteral("二")),
                                     siteMessage(5, 103, SiteSender::Agent, QStringLiteral("稍等")),
                                     siteMessage(5, 104, SiteSender::Visitor, QStringLiteral("三"))};
    const SiteMerge merge = m_conversations->mergePolled(poll, 1700000000000);
    // Three of the four polled messages alert: 101, 102 and 104 from visitors. The agent's own 103
    // does not.
    QCOMPARE(merge.alerts.size(), 3);

    // One run per session, in the order they came; the echo confirms the copy instead.
    QCOMPARE(added.size(), 2);
    QCOMPARE(added.at(0).at(0).toInt(), 5);
    // 104 joins the run of 101 although messages of session 6 and the echo 103 came between them.
    QCOMPARE(messageIds(added.at(0).at(1).value<QList<ChatMessage>>()), (QList<qint64>{101, 104}));
    QCOMPARE(added.at(1).at(0).toInt(), 6);
    QCOMPARE(messageIds(added.at(1).at(1).value<QList<ChatMessage>>()), (QList<qint64>{102}));
    QCOMPARE(confirmed.size(), 1);
    QCOMPARE(confirmed.at(0).at(1).toLongLong(), qint64(-1));
    QCOMPARE(confirmed.at(0).at(2).value<ChatMessage>().id, qint64(103));
    // The confirmed copy keeps its place at the front and changes its id from -1 to 103, so the
    // list is not sorted by id.
    QCOMPARE(messageIds(m_conversations->history(5)), (QList<qint64>{103, 101, 104}));

    // Each changed history once, from the event loop when no handler wrote it.
    QTRY_COMPARE(m_written->count(), 2);
    QCOMPARE(writes(),
             (QMap<QString, int>{{QStringLiteral("history_5.json"), 1}, {QStringLiteral("history_6.json"), 1}}));

    // The same reply again changes nothing and writes nothing.
    m_conversations->mergePolled(poll, 1700000002000);
    // Tries both ways to a write, the direct call and then the event loop, so that a change
    // wrongly noted by the second merge would show up in the counts.
    m_conversations->writeChangedHistories();
    QCoreApplication::processEvents();
    QCOMPARE(added.size(), 2);
    QCOMPARE(writes(), (QMap<QString, int>()));
}

void TestConversations::historyWaitsForItsFile()
{
    m_conversations->takeSiteSessions({session(5, QStringLiteral("甲")), session(6, QStringLiteral("乙"))});
    writes();
    // Marks both sessions as still waiting for their history files to be read. Until an id leaves
    // this set, changes to its history are kept in memory and not written.
    m_conversations->restoring = {5, 6};
    bool changed = false;
    m_conversations->takeHistory(5, {siteMessage(5, 11, SiteSender::Visitor, QStringLiteral("早"))}, &changed);
    QVERIFY(changed);
    m_conversations->takeHistory(6, {siteMessage(6, 12, SiteSender::Visitor, QStringLiteral("晚"))}, &changed);
    m_conversations->writeChangedHistories();
    QCOMPARE(writes(), (QMap<QString, int>()));

    // Session 5's file came in: its change is written now; session 6's was never read, so its
    // change would cut the file down and is dropped.
    m_conversations->restoring.remove(5);
    m_conversations->writeChangedHistories();
    // Gives up on the file of session 6 and on its pending change as well; the write call that
    // follows would otherwise produce history_6.json.
    m_conversations->dropRestoring();
    m_conversations->writeChangedHistories();
    QCOMPARE(writes(), (QMap<QString, int>{{QStringLiteral("history_5.json"), 1}}));

    // An empty history of a session without a list still makes its file.
    m_conversations->takeHistory(8, {}, &changed);
    QVERIFY(changed);
    m_conversations->writeChangedHistories();
    QCOMPARE(writes(), (QMap<QString, int>{{QStringLiteral("history_8.json"), 1}}));
}

// Each row gives the visitor messages in the list, the mark before, whether the session is marked
// unread or read, and then the expected mark and number of writes. A mark before of 0 means that
// no entry is put into the map. In the first row, reading a list with ids 3 and 9 moves the mark
// from 0 to 9 with one write.
void TestConversations::readMarks_data()
{
    QTest::addColumn<QList<qint64>>("visitorIds");
    QTest::addColumn<qint64>("markBefore");
    QTest::addColumn<bool>("unread");
    QTest::addColumn<qint64>("markAfter");
    QTest::addColumn<int>("written");
    QTest::newRow("read: the newest visitor message") << QList<qint64>{3, 9} << qint64(0) << false << qint64(9) << 1;
    QTest::newRow("read again: nothing new") << QList<qint64>{3, 9} << qint64(9) << false << qint64(9) << 0;
    QTest::newRow("read without visitor messages") << QList<qint64>{} << qint64(0) << false << qint64(0) << 0;
    QTest::newRow("read ends a mark of unread") << QList<qint64>{3} << kMarkedUnread << false << qint64(3) << 1;
    // With no visitor message to point at, the mark falls back to 0, yet leaving kMarkedUnread is
    // a change and has to be saved.
    QTest::newRow("read with nothing seen ends a mark of unread")
        << QList<qint64>{} << kMarkedUnread << false << qint64(0) << 1;
    QTest::newRow("marked unread") << QList<qint64>{3} << qint64(3) << true << kMarkedUnread << 1;
    QTest::newRow("marked unread twice") << QList<qint64>{3} << kMarkedUnread << true << kMarkedUnread << 0;
}

void TestConversations::readMarks()
{
    QFETCH(QList<qint64>, visitorIds);
    QFETCH(qint64, markBefore);
    QFETCH(bool, unread);
    QList<ChatMessage> list;
    for (qint64 id : visitorIds) {
        ChatMessage m = localCopy(4, id, QStringLiteral("v"));
        // The helper makes agent messages; a read mark follows the visitor's ids, so the side is
        // switched here.
        m.fromAgent = false;
        list.append(m);
    }
    m_conversations->history(4) = list;
    // Put straight into the map, so this starting mark reaches no file and adds nothing to the
    // write count.
    if (markBefore != 0)
        m_conversations->readMarks.insert(4, markBefore);
    if (unread)
        m_conversations->markUnread(4);
    else
        m_conversations->markRead(4);
    QTEST(m_conversations->readMarks.value(4), "markAfter");
    QFETCH(int, written);
    QCOMPARE(writes().value(QStringLiteral("read_state.json")), written);
    // Compared only after a write: in the rows without one, the starting mark exists in memory
    // alone and the file would not match.
    if (written > 0)
        QCOMPARE(readStateFromJson(m_store->loadReadState()), m_conversations->readMarks);
}

// waitingSince is the time of the visitor message that has gone unanswered longest, or -1 when
// nobody waits. A second message at 120 therefore leaves it at 100, while newestVisitor moves from
// 10 to 11. Once the only visitor message is deleted, newestVisitor is 0.
void TestConversations::activityFollowsEveryChange_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<qint64>("newestVisitor");
    QTest::addColumn<qint64>("waitingSince");
    QTest::newRow("the visitor writes again") << QStringLiteral("poll visitor") << qint64(11) << qint64(100);
    QTest::newRow("the agent answers") << QStringLiteral("poll agent") << qint64(10) << qint64(-1);
    QTest::newRow("a reply on its way") << QStringLiteral("copy") << qint64(10) << qint64(-1);
    QTest::newRow("the history brings an answer") << QStringLiteral("history agent") << qint64(10) << qint64(-1);
    QTest::newRow("the visitor's message deleted") << QStringLiteral("delete") << qint64(0) << qint64(-1);
}

void TestConversations::activityFollowsEveryChange()
{
    QFETCH(QString, change);
    const auto at = [](SiteMessage message, qint64 time) {
        message.createdAt = time;
        return message;
    };
    m_conversations->mergePolled({at(siteMessage(7, 10, SiteSender::Visitor, QStringLiteral("在吗")), 100)}, 0);
    // Made once here, so that a change that is not seen would leave it stale.
    QCOMPARE(m_conversations->activity(7).waitingSince, qint64(100));

    QList<ChatMessage> &list = m_conversations->history(7);
    if (change == QLatin1String("poll visitor")) {
        m_conversations->mergePolled({at(siteMessage(7, 11, SiteSender::Visitor, QStringLiteral("人呢")), 120)}, 0);
    } else if (change == QLatin1String("poll agent")) {
        m_conversations->mergePolled({at(siteMessage(7, 12, SiteSender::Agent, QStringLiteral("在的")), 130)}, 0);
    } else if (change == QLatin1String("copy")) {
        list.append(localCopy(7, -1, QStringLiteral("稍等")));
        // The list was edited through the reference, with no merge to notice it, so the change has
        // to be announced. The delete case does this through saveHistory.
        m_conversations->markHistoryChanged(7);
    } else if (change == QLatin1String("history agent")) {
        bool changed = false;
        // Message 10 is in the list already, so the answer 12 is what this history adds.
        m_conversations->takeHistory(7,
                                     {siteMessage(7, 10, SiteSender::Visitor, QStringLiteral("在吗")),
                                      siteMessage(7, 12, SiteSender::Agent, QStringLiteral("在的"))},
                                     &changed);
        QVERIFY(changed);
    } else {
        list.removeAt(0);
        m_conversations->saveHistory(7);
    }
    const SessionActivity kept = m_conversations->activity(7);
    QTEST(kept.newestVisitorId, "newestVisitor");
    QTEST(kept.waitingSince, "waitingSince");
    // Worked out afresh from the list, to check the kept activity on the fields that the table
    // does not cover.
    const SessionActivity fresh = sessionActivity(m_conversations->history(7));
    QCOMPARE(kept.latestAt, fresh.latestAt);
    QCOMPARE(kept.any, fresh.any);
}

CS_TEST_MAIN(TestConversations)
#include "tst_conversations.moc"
