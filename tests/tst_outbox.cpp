/*
 * Drives an Outbox against a fake site whose answers can be set, held back and released, and
 * checks the conversation list, the stored history and the emitted signals after each step. A send
 * puts a copy with a negative id in the list at once; the answer then gives it the site's id or
 * marks it failed, and a site out of reach leaves it queued. init() builds store, conversations,
 * site and outbox in the order they depend on each other, and cleanup() takes them down in
 * reverse. Answers and file writes come later, so tests wait for them before they look.
 */
#include "client/csclient.h"
#include "store/csstore.h"
#include "support/fakesiteapi.h"
#include "support/messagelists.h"
#include "support/testmain.h"
#include "workspace/conversations.h"
#include "workspace/messagemodel.h"
#include "workspace/outbox.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

// Lets a ChatMessage travel in a QVariant, which is how the tests read it back from a QSignalSpy's
// arguments.
Q_DECLARE_METATYPE(ChatMessage)

namespace {

// The same 7 is written out in the expected call strings, such as "text k 7 您好", so the two change
// together.
constexpr int kSession = 7;

// An agent's message as the site's poll lists it. It has the site's id but the same type and
// content as the local copy, and this likeness is what the tests rely on to have the copy
// confirmed.
SiteMessage agentEcho(qint64 id, const QString &content)
{
    SiteMessage m;
    m.sessionId = kSession;
    m.id = id;
    m.sender = SiteSender::Agent;
    m.type = QStringLiteral("text");
    m.content = content;
    return m;
}

// A list entry made directly, without a send, for tests that need a given id and state.
ChatMessage listed(qint64 id, bool fromAgent, bool failed)
{
    ChatMessage m;
    m.sessionId = kSession;
    m.id = id;
    m.fromAgent = fromAgent;
    m.type = QStringLiteral("text");
    m.content = QStringLiteral("在的");
    m.sendFailed = failed;
    return m;
}

} // namespace

// The agent's sends against the in-process site and a real store: what goes out, what the list and
// the history file hold after each answer, and what the outbox tells whoever shows it.
class TestOutbox : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sendIsConfirmedByTheSiteId_data();
    void sendIsConfirmedByTheSiteId();
    void failedCopyIsKeptAndResent_data();
    void failedCopyIsKeptAndResent();
    void copyTheSiteListsIsNotSentTwice_data();
    void copyTheSiteListsIsNotSentTwice();
    void failedCopyThePollConfirmedIsNotResent();
    void uploadEnds_data();
    void uploadEnds();
    void fileOverTheKnownLimit();
    void copiesTakeIdsBelowThoseTakenInFirst();
    void deleteMessage_data();
    void deleteMessage();
    void endSession();
    void answerAfterTheOutboxIsGoneIsDropped_data();
    void answerAfterTheOutboxIsGoneIsDropped();
    void queuedCopiesGoInTheOrderWritten_data();
    void queuedCopiesGoInTheOrderWritten();
    void queuedCopyIsTakenBack_data();
    void queuedCopyIsTakenBack();

private:
    // Sends a text, or a file of `type` made in the temporary folder.
    qint64 send(const QString &type, const QString &content);
    // Every answer let go so far has come in: the site answers in order.
    bool answered();
    // Refers to the live list, so each call shows the current state. restart() replaces the
    // Conversations behind it, so a reference kept across that would dangle.
    const QList<ChatMessage> &list() { return m_conversations->history(kSession); }
    // The site out of reach: the first copy's send fails, and it and all after it are queued.
    void writeDuringOutage(const QStringList &texts);
    // The program ends and starts again on the same folder, the site still unreachable.
    void restart();

    // Each object holds plain pointers to ones declared above it, so the declaration order is also
    // a valid order of destruction should cleanup() not have run to its end.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<CsStore> m_store;
    std::unique_ptr<Conversations> m_conversations;
    std::unique_ptr<FakeSiteApi> m_site;
    std::unique_ptr<Outbox> m_outbox;
};

void TestOutbox::init()
{
    // QSignalSpy records arguments of these types only if the meta type system knows them.
    qRegisterMetaType<ChatMessage>();
    qRegisterMetaType<Outbox::Request>();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_store = std::make_unique<CsStore>();
    // A run that was broken off may have left histories in the store's folder, and the size checks
    // on loadHistory() count from nothing.
    QDir(m_store->dataRootPath()).removeRecursively();
    QVERIFY(m_store->setBinding(QStringLiteral("http://shop.example/api"), QStringLiteral("kefu01")));
    m_conversations = std::make_unique<Conversations>(m_store.get());
    m_site = std::make_unique<FakeSiteApi>();
    // The last argument supplies the key. The fake site records it, which is the "k" in the
    // expected call strings.
    m_outbox = std::make_unique<Outbox>(m_site.get(), m_conversations.get(), [] { return QStringLiteral("k"); });
}

void TestOutbox::cleanup()
{
    m_outbox.reset();
    m_site.reset();
    m_conversations.reset();
    // With the outbox and the conversations gone no new writes are asked for; those still under
    // way must end first, or they could put files back into the folder being removed.
    CsStore::waitForWrites();
    QDir(m_store->dataRootPath()).removeRecursively();
    m_store.reset();
    m_dir.reset();
}

// Returns the copy's local id, which is negative. 0 means that no copy was made: the outbox
// refused the file, or the file could not be written.
qint64 TestOutbox::send(const QString &type, const QString &content)
{
    if (type == QLatin1String("text"))
        return m_outbox->sendText(kSession, content);
    const QString path = m_dir->filePath(content);
    QFile file(path);
    // The 20 bytes matter to fileOverTheKnownLimit(), which sets a limit of 10 and expects both
    // numbers in the refusal.
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(20, 'x')) != 20)
        return 0;
    file.close();
    return m_outbox->sendFile(kSession, type, path);
}

// Asks the site for a history as a marker: since answers come in order, the marker's answer shows
// that the earlier ones have been delivered. Tests that hold answers release them before calling
// this. Gives false after five seconds without an answer.
bool TestOutbox::answered()
{
    bool in = false;
    m_site->fetchHistory(QStringLiteral("k"), 99,
                         [&in](bool, const QList<SiteMessage> &, const QString &) { in = true; });
    // The marker's own call is taken off the record, so that tests comparing calls see the
    // outbox's calls alone.
    m_site->calls.removeLast();
    return QTest::qWaitFor([&in] { return in; }, 5000);
}

void TestOutbox::sendIsConfirmedByTheSiteId_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("content");
    // What the site records for the send, and below it what the list shows as the copy's content.
    // In the first row the spaces around the text must be gone from both.
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("shown");
    QTest::newRow("text, trimmed") << QStringLiteral("text") << QStringLiteral("  您好 ")
                                   << QStringLiteral("text k 7 您好") << QStringLiteral("您好");
    QTest::newRow("picture") << QStringLiteral("image") << QStringLiteral("图.png") << QStringLiteral("file k 7 图.png")
                             << QStringLiteral("图.png");
    QTest::newRow("file") << QStringLiteral("file") << QStringLiteral("单.pdf") << QStringLiteral("file k 7 单.pdf")
                          << QStringLiteral("单.pdf");
}

void TestOutbox::sendIsConfirmedByTheSiteId()
{
    QFETCH(QString, type);
    QFETCH(QString, content);
    QFETCH(QString, call);
    QFETCH(QString, shown);
    const bool file = type != QLatin1String("text");
    m_site->setSendResult(500);
    QSignalSpy added(m_outbox.get(), &Outbox::copyAdded);
    QSignalSpy changed(m_outbox.get(), &Outbox::messageChanged);
    QSignalSpy succeeded(m_outbox.get(), &Outbox::succeeded);
    QSignalSpy progress(m_outbox.get(), &Outbox::uploadProgress);
    QSignalSpy ended(m_outbox.get(), &Outbox::uploadEnded);
    QSignalSpy sent(m_outbox.get(), &Outbox::fileSent);

    const qint64 local = send(type, content);
    // Local ids are negative and the site's are positive, so the two cannot collide in one list.
    QVERIFY(local < 0);
    // No event loop has run since send(), so the request went out within the call itself.
    QCOMPARE(m_site->calls, QStringList{call});
    // The copy is in the list and on screen before the site has answered.
    QCOMPARE(added.size(), 1);
    QCOMPARE(added.at(0).at(1).value<ChatMessage>().id, local);
    QCOMPARE(messageIds(list()), QList<qint64>{local});
    QCOMPARE(list().at(0).content, shown);
    QCOMPARE(list().at(0).fromAgent, true);
    QCOMPARE(m_outbox->uploading(local), file);
    // An upload reports 0 at once. value(0) gives an empty list if nothing was emitted, so the
    // comparison fails cleanly where at(0) would assert.
    if (file)
        QCOMPARE(progress.value(0), (QList<QVariant>{local, 0}));

    QTRY_COMPARE(changed.size(), 1);
    // The signal carries the old id beside the new message, so that whoever shows the copy can
    // find it under its local id and exchange it for 500.
    QCOMPARE(changed.at(0).at(1).toLongLong(), local);
    QCOMPARE(changed.at(0).at(2).value<ChatMessage>().id, qint64(500));
    QCOMPARE(messageIds(list()), QList<qint64>{500});
    QVERIFY(!list().at(0).sendFailed);
    QCOMPARE(succeeded.size(), 1);
    QCOMPARE(succeeded.at(0).at(0).value<Outbox::Request>(), Outbox::Request::Send);
    QVERIFY(!m_outbox->uploading(local));
    if (file) {
        // More than one end may be reported, so the test asks only that the last one names this
        // copy.
        QVERIFY(!ended.isEmpty());
        QCOMPARE(ended.last().at(0).toLongLong(), local);
        QCOMPARE(sent.size(), 1);
        // Session, site id, address and file key as the site answered them; the key is the id
        // written as text.
        QCOMPARE(sent.at(0),
                 (QList<QVariant>{kSession, qint64(500), QStringLiteral("/files/") + content, QStringLiteral("500")}));
        QCOMPARE(list().at(0).fileKey, QStringLiteral("500"));
    } else {
        QVERIFY(sent.isEmpty());
    }

    CsStore::waitForWrites();
    const QJsonArray stored = m_store->loadHistory(kSession);
    // A single entry, because the confirmed message takes the place of the local copy instead of
    // being stored beside it.
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.at(0).toObject().value(QStringLiteral("id")).toVariant().toLongLong(), qint64(500));
}

void TestOutbox::failedCopyIsKeptAndResent_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("text") << QStringLiteral("text") << QStringLiteral("稍等") << QStringLiteral("发送失败：");
    QTest::newRow("file") << QStringLiteral("file") << QStringLiteral("单.pdf") << QStringLiteral("文件发送失败：");
}

void TestOutbox::failedCopyIsKeptAndResent()
{
    QFETCH(QString, type);
    QFETCH(QString, content);
    QFETCH(QString, prefix);
    // Id 0 makes the site answer with a failure. The text has two lines to show that it reaches
    // the failed signal whole, apart from the prefix.
    m_site->setSendResult(0, QStringLiteral("连接被拒绝\nConnection refused"));
    QSignalSpy failed(m_outbox.get(), &Outbox::failed);
    QSignalSpy changed(m_outbox.get(), &Outbox::messageChanged);

    const qint64 local = send(type, content);
    QTRY_COMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).value<Outbox::Request>(), Outbox::Request::Send);
    QCOMPARE(failed.at(0).at(1).toString(), prefix);
    QCOMPARE(failed.at(0).at(2).toString(), QStringLiteral("连接被拒绝\nConnection refused"));
    QCOMPARE(messageIds(list()), QList<qint64>{local});
    QVERIFY(list().at(0).sendFailed);
    QVERIFY(changed.last().at(2).value<ChatMessage>().sendFailed);
    // Kept on disk as failed, so that it is offered again after a restart.
    CsStore::waitForWrites();
    QVERIFY(m_store->loadHistory(kSession).at(0).toObject().value(QStringLiteral("sendFailed")).toBool());

    // The same copy goes again: on its way at once, confirmed by the answer.
    m_site->setSendResult(600);
    changed.clear();
    QVERIFY(m_outbox->resend(local, kSession));
    QCOMPARE(m_site->calls.size(), 2);
    // The second request equals the first one, so a file goes again from the path kept in the
    // copy.
    QCOMPARE(m_site->calls.at(1), m_site->calls.at(0));
    // One change comes straight from resend(), which clears the failed mark; the second comes with
    // the answer and brings id 600.
    QCOMPARE(changed.size(), 1);
    QVERIFY(!changed.at(0).at(2).value<ChatMessage>().sendFailed);
    QTRY_COMPARE(changed.size(), 2);
    QCOMPARE(messageIds(list()), QList<qint64>{600});
    QVERIFY(!list().at(0).sendFailed);

    // Only a failed copy goes again.
    QVERIFY(!m_outbox->resend(600, kSession));
    // The local id names nothing any more, since the copy is now listed as 600.
    QVERIFY(!m_outbox->resend(local, kSession));
    QCOMPARE(m_site->calls.size(), 2);
}

void TestOutbox::copyTheSiteListsIsNotSentTwice_data()
{
    QTest::addColumn<QStringList>("texts");
    // The ids left in the list at the end, and below it how many copies the answers remove. With
    // two like copies, -1 and -2, the echo turns -2 into 500; the answer for -1 is also 500, so -1
    // is removed and 500 stays alone.
    QTest::addColumn<QList<qint64>>("kept");
    QTest::addColumn<int>("removed");
    // The site answers 500 for the first; its poll echoes the first before any answer is in.
    QTest::newRow("the echo confirms the copy before its answer")
        << QStringList{QStringLiteral("好的")} << QList<qint64>{500} << 0;
    // The echo takes the copy nearest the end; the first copy's answer then finds the site's copy
    // already listed and gives its own up.
    QTest::newRow("two like copies, the first one echoed")
        << QStringList{QStringLiteral("好的"), QStringLiteral("好的")} << QList<qint64>{500} << 1;
}

void TestOutbox::copyTheSiteListsIsNotSentTwice()
{
    QFETCH(QStringList, texts);
    QFETCH(QList<qint64>, kept);
    QFETCH(int, removed);
    m_site->setSendResult(500);
    // Held from before the first send, so that the poll's echo is certain to be merged ahead of
    // the answers.
    m_site->holdAnswers();
    for (const QString &text : texts)
        m_outbox->sendText(kSession, text);
    // A copy on its way is no failed copy to send again.
    QVERIFY(!m_outbox->resend(-1, kSession));
    m_conversations->mergePolled({agentEcho(500, texts.first())}, 1700000000000);
    // Created after the merge, so it counts the removals that the answers cause.
    QSignalSpy gone(m_outbox.get(), &Outbox::messageRemoved);

    m_site->releaseAnswers();
    QVERIFY(answered());
    QCOMPARE(messageIds(list()), kept);
    QCOMPARE(gone.size(), removed);
    // One request for each text written: neither the echo nor the answers set off another send.
    QCOMPARE(m_site->callsOf(QStringLiteral("text ")).size(), texts.size());
}

void TestOutbox::failedCopyThePollConfirmedIsNotResent()
{
    // The send timed out on its way back, but had reached the site.
    m_site->setSendResult(0, QStringLiteral("请求超时"));
    QSignalSpy failed(m_outbox.get(), &Outbox::failed);
    const qint64 local = m_outbox->sendText(kSession, QStringLiteral("马上处理"));
    QTRY_COMPARE(failed.size(), 1);
    m_conversations->mergePolled({agentEcho(700, QStringLiteral("马上处理"))}, 1700000000000);

    // The poll gave the copy id 700 and cleared its failed mark, so the old local id finds nothing
    // to send. Sending it would show the visitor the text twice.
    QVERIFY(!m_outbox->resend(local, kSession));
    QCOMPARE(m_site->callsOf(QStringLiteral("text ")).size(), 1);
    QCOMPARE(messageIds(list()), QList<qint64>{700});
    QVERIFY(!list().at(0).sendFailed);
}

void TestOutbox::uploadEnds_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("err");
    // How many times the failed signal is expected.
    QTest::addColumn<int>("told");
    QTest::newRow("cancelled by the agent: no error to tell") << true << QStringLiteral("已取消") << 0;
    QTest::newRow("failed at the site") << false << QStringLiteral("站点返回 500") << 1;
}

void TestOutbox::uploadEnds()
{
    QFETCH(bool, cancel);
    QFETCH(QString, err);
    QFETCH(int, told);
    // A cancelled upload comes back from the site as a failure too. The outbox has to remember the
    // cancellation to keep quiet about it, while the copy is marked failed in both rows.
    m_site->setSendResult(0, err);
    // Keeps the upload under way long enough to be seen and cancelled.
    m_site->holdAnswers();
    QSignalSpy failed(m_outbox.get(), &Outbox::failed);
    QSignalSpy ended(m_outbox.get(), &Outbox::uploadEnded);
    const qint64 local = send(QStringLiteral("file"), QStringLiteral("大.zip"));
    QVERIFY(m_outbox->uploading(local));
    if (cancel)
        m_outbox->cancelUpload(local);
    QCOMPARE(m_site->callsOf(QStringLiteral("cancel ")).size(), cancel ? 1 : 0);

    m_site->releaseAnswers();
    QTRY_COMPARE(ended.size(), 1);
    QCOMPARE(ended.at(0).at(0).toLongLong(), local);
    QVERIFY(!m_outbox->uploading(local));
    QCOMPARE(failed.size(), told);
    // The copy stays, naming its file, for the agent to send again.
    QCOMPARE(messageIds(list()), QList<qint64>{local});
    QVERIFY(list().at(0).sendFailed);
    // The whole path is kept, as sending the file again needs it.
    QCOMPARE(list().at(0).filePath, m_dir->filePath(QStringLiteral("大.zip")));

    // Nothing is on its way any more: nothing to cancel.
    m_outbox->cancelUpload(local);
    QCOMPARE(m_site->callsOf(QStringLiteral("cancel ")).size(), cancel ? 1 : 0);
}

void TestOutbox::fileOverTheKnownLimit()
{
    QSignalSpy failed(m_outbox.get(), &Outbox::failed);
    m_outbox->setUploadLimit(10);
    // 0 alone could also mean that the file was not written; the failed signal with the refusal
    // text, checked below, tells the two apart.
    QCOMPARE(send(QStringLiteral("image"), QStringLiteral("图.png")), qint64(0));
    // Nothing sent and no copy kept to send again.
    QVERIFY(m_site->calls.isEmpty());
    QVERIFY(list().isEmpty());
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0),
             (QList<QVariant>{QVariant::fromValue(Outbox::Request::Send), QString(), uploadRefusal(20, 10)}));

    // A copy that failed before the limit was known is refused when sent again, and stays failed.
    m_outbox->setUploadLimit(0);
    // The limit is back to 0, which stands for none, so the 20 bytes go out and fail at the site
    // instead.
    m_site->setSendResult(0, QStringLiteral("连接被拒绝"));
    const qint64 local = send(QStringLiteral("file"), QStringLiteral("单.pdf"));
    QTRY_COMPARE(failed.size(), 2);
    m_outbox->setUploadLimit(10);
    // True although nothing goes out: the copy was found and could be tried, and the refusal is
    // told through the failed signal.
    QVERIFY(m_outbox->resend(local, kSession));
    // The one request is the first attempt, made without a limit.
    QCOMPARE(m_site->callsOf(QStringLiteral("file ")).size(), 1);
    QCOMPARE(failed.size(), 3);
    QCOMPARE(failed.at(2).at(2).toString(), uploadRefusal(20, 10));
    QVERIFY(list().at(0).sendFailed);
}

void TestOutbox::copiesTakeIdsBelowThoseTakenInFirst()
{
    // Histories still being read are taken in as a copy is about to be made; their copies' ids
    // must stay unique.
    connect(m_outbox.get(), &Outbox::addingCopy, this, [this](int sid) {
        QCOMPARE(sid, kSession);
        // Lowers the counter while sendText() is still running, so the id must be drawn after
        // addingCopy was emitted. The first copy gets -41 and moves the counter to -42; at the
        // second, qMin(-42, -41) leaves it there.
        m_outbox->nextTempId = qMin(m_outbox->nextTempId, qint64(-41));
    });
    QCOMPARE(m_outbox->sendText(kSession, QStringLiteral("一")), qint64(-41));
    QCOMPARE(m_outbox->sendText(kSession, QStringLiteral("二")), qint64(-42));
}

void TestOutbox::deleteMessage_data()
{
    QTest::addColumn<qint64>("id");
    QTest::addColumn<bool>("failed");
    // Whether the copy leaves the list, and below it what the site is asked to do.
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("a site message goes at the site too")
        << qint64(40) << false << true << QStringList{QStringLiteral("delete k 7 40")};
    QTest::newRow("a failed copy goes here only") << qint64(-3) << true << true << QStringList();
    QTest::newRow("a copy on its way stays") << qint64(-3) << false << false << QStringList();
}

void TestOutbox::deleteMessage()
{
    QFETCH(qint64, id);
    QFETCH(bool, failed);
    QFETCH(bool, deleted);
    QFETCH(QStringList, calls);
    // A second session with other content, so that the lookup has a wrong place to start from.
    m_conversations->history(3) = {listed(30, false, false)};
    m_conversations->history(kSession) = {listed(12, false, false), listed(id, true, failed)};
    QSignalSpy removed(m_outbox.get(), &Outbox::messageRemoved);
    QSignalSpy succeeded(m_outbox.get(), &Outbox::succeeded);

    // The session is found also when the one looked at first is another.
    QCOMPARE(m_outbox->deleteMessage(id, 3), deleted ? kSession : 0);
    QCOMPARE(m_site->calls, calls);
    QCOMPARE(messageIds(list()), deleted ? QList<qint64>{12} : (QList<qint64>{12, id}));
    QCOMPARE(removed.size(), deleted ? 1 : 0);
    CsStore::waitForWrites();
    // The lists were filled by hand and not stored, so the file holds something only after a
    // deletion has written what remains. The copy that stays leaves it empty.
    QCOMPARE(m_store->loadHistory(kSession).size(), deleted ? 1 : 0);
    if (!calls.isEmpty()) {
        QTRY_COMPARE(succeeded.size(), 1);
        QCOMPARE(succeeded.at(0).at(0).value<Outbox::Request>(), Outbox::Request::Delete);
    }
}

void TestOutbox::endSession()
{
    SiteSession session;
    session.id = kSession;
    session.visitorName = QStringLiteral("张三");
    // Puts the session in the list; endSession() acts only on one that is there.
    m_conversations->takeSiteSessions({session});
    QSignalSpy succeeded(m_outbox.get(), &Outbox::succeeded);

    QVERIFY(m_outbox->endSession(kSession));
    // The session leaves the list at once, before the site has answered.
    QVERIFY(!m_conversations->sessions.contains(kSession));
    QCOMPARE(m_site->calls, QStringList{QStringLiteral("close k 7")});
    QTRY_COMPARE(succeeded.size(), 1);
    QCOMPARE(succeeded.at(0).at(0).value<Outbox::Request>(), Outbox::Request::EndSession);

    // A session the list no longer holds (a poll ended it meanwhile) is not asked for again.
    QVERIFY(!m_outbox->endSession(kSession));
    QCOMPARE(m_site->calls.size(), 1);
}

void TestOutbox::answerAfterTheOutboxIsGoneIsDropped_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("content");
    QTest::newRow("text") << QStringLiteral("text") << QStringLiteral("您好");
    QTest::newRow("file") << QStringLiteral("file") << QStringLiteral("单.pdf");
}

void TestOutbox::answerAfterTheOutboxIsGoneIsDropped()
{
    QFETCH(QString, type);
    QFETCH(QString, content);
    m_site->setSendResult(500);
    m_site->holdAnswers();
    const qint64 local = send(type, content);
    QVERIFY(local < 0);
    // The binding is replaced while the answer is on its way.
    m_outbox.reset();
    m_site->releaseAnswers();
    // The marker goes through the site, so it works without an outbox. Without this wait the
    // checks below would pass before the answer had arrived.
    QVERIFY(answered());
    // The copy keeps its local id and is not marked failed: the late answer changed nothing.
    QCOMPARE(messageIds(list()), QList<qint64>{local});
    QVERIFY(!list().at(0).sendFailed);
}

void TestOutbox::writeDuringOutage(const QStringList &texts)
{
    // The third argument makes this an outage instead of a plain failure: the copy is queued and
    // no error is told. Without it, as in failedCopyIsKeptAndResent(), the failed signal is
    // emitted.
    m_site->setSendResult(0, QStringLiteral("无法连接站点\nConnection refused"), true);
    QSignalSpy failed(m_outbox.get(), &Outbox::failed);
    for (const QString &text : texts) {
        // A text with a dot in it is taken as a file name and sent as a picture.
        send(text.contains(QLatin1Char('.')) ? QStringLiteral("image") : QStringLiteral("text"), text);
        // The first failure must be in before the next copy is written, since it is what makes the
        // later ones queue without trying.
        QVERIFY(answered());
    }
    // Only the first one tried; nothing told as an error.
    QCOMPARE(m_site->calls.size(), 1);
    QVERIFY(failed.isEmpty());
    QCOMPARE(m_outbox->queuedCount(), texts.size());
}

void TestOutbox::restart()
{
    // The outbox goes before the conversations it points to, and pending writes end before the
    // history is read back. The site object stays, with its calls and its outage.
    m_outbox.reset();
    m_conversations.reset();
    CsStore::waitForWrites();
    m_conversations = std::make_unique<Conversations>(m_store.get());
    m_conversations->history(kSession) = restoredHistory(m_store->loadHistory(kSession), nullptr);
    m_outbox = std::make_unique<Outbox>(m_site.get(), m_conversations.get(), [] { return QStringLiteral("k"); });
    // Set from the restored copies, which keep their negative ids; a counter starting afresh would
    // give a new copy an id already in the list.
    m_outbox->nextTempId = nextTemporaryId(m_conversations->loadedHistories());
    // Runs after the history is in place, because the queue is rebuilt from the copies marked as
    // queued there.
    m_outbox->findQueued();
}

void TestOutbox::queuedCopiesGoInTheOrderWritten_data()
{
    // The text the site refuses, whether the program restarts first, the text a poll confirms
    // beforehand, and the requests expected once the site is back.
    QTest::addColumn<QString>("refused");
    QTest::addColumn<bool>("restarted");
    QTest::addColumn<QString>("listed");
    QTest::addColumn<QStringList>("sent");
    const QStringList all{QStringLiteral("text k 7 一"), QStringLiteral("text k 7 二"),
                          QStringLiteral("file k 7 图.png"), QStringLiteral("text k 7 三")};
    QTest::newRow("all reach the site") << QString() << false << QString() << all;
    QTest::newRow("a refusal in the middle stops nothing else") << QStringLiteral("二") << false << QString() << all;
    QTest::newRow("a restart in between loses nothing") << QString() << true << QString() << all;
    // A send that timed out may have reached the site: its poll confirms the copy.
    QTest::newRow("a copy the site lists already is not sent")
        << QString() << true << QStringLiteral("二")
        << QStringList{QStringLiteral("text k 7 一"), QStringLiteral("file k 7 图.png"), QStringLiteral("text k 7 三")};
}

void TestOutbox::queuedCopiesGoInTheOrderWritten()
{
    QFETCH(QString, refused);
    QFETCH(bool, restarted);
    QFETCH(QString, listed);
    QFETCH(QStringList, sent);
    const QStringList written{QStringLiteral("一"), QStringLiteral("二"), QStringLiteral("图.png"),
                              QStringLiteral("三")};
    writeDuringOutage(written);
    for (const ChatMessage &message : list())
        QVERIFY(message.queued && message.sendFailed);
    // On disk as a failed copy, which every version offers to send again, and as queued.
    CsStore::waitForWrites();
    for (const QJsonValue &stored : m_store->loadHistory(kSession)) {
        QVERIFY(stored.toObject().value(QStringLiteral("sendFailed")).toBool());
        QVERIFY(stored.toObject().value(QStringLiteral("queued")).toBool());
    }
    if (restarted) {
        restart();
        // The new outbox knows these copies only from the stored history, so all four must have
        // been written with their mark.
        QCOMPARE(m_outbox->queuedCount(), written.size());
    }
    // Made after the restart, which replaces the outbox; a spy on the old one would see nothing.
    QSignalSpy count(m_outbox.get(), &Outbox::queueChanged);
    if (!listed.isEmpty()) {
        m_conversations->mergePolled({agentEcho(900, listed)}, 1700000000000);
        // The confirmed copy leaves the queue without a request, so three of the four remain.
        QCOMPARE(m_outbox->queuedCount(), written.size() - 1);
    }

    // The site is back; a poll got through.
    m_site->setSendResult(500);
    if (!refused.isEmpty())
        m_site->refuseSendsOf(refused, QStringLiteral("消息含有不允许的内容"));
    QSignalSpy failed(m_outbox.get(), &Outbox::failed);
    // Drops the attempt made during the outage, so that only the requests made from here on are
    // compared.
    m_site->calls.clear();
    m_site->holdAnswers();
    m_outbox->onSiteReached();
    // One at a time: the next goes only once the one before has its answer.
    for (int i = 0; i < sent.size(); ++i) {
        QTRY_COMPARE(m_site->heldAnswers(), 1);
        // On the first turn this is the request for 一 alone, on the second those for 一 and 二. A
        // request sent too early would make the list longer.
        QCOMPARE(m_site->calls, sent.mid(0, i + 1));
        m_site->releaseAnswers();
        // Holding again at once catches the request that the released answer sets off, so the next
        // turn finds one answer held.
        m_site->holdAnswers();
    }
    QTRY_COMPARE(m_outbox->queuedCount(), 0);
    QCOMPARE(count.last().at(0).toInt(), 0);
    QCOMPARE(m_site->heldAnswers(), 0);
    QCOMPARE(m_site->calls, sent);

    // The site's ids follow the order written; the refused one stays as a failed copy, told as such.
    QList<qint64> siteIds;
    for (const QString &content : written) {
        const auto message = std::find_if(list().cbegin(), list().cend(),
                                          [&content](const ChatMessage &m) { return m.content == content; });
        QVERIFY(message != list().cend());
        QVERIFY(!message->queued);
        QCOMPARE(message->sendFailed, content == refused);
        // The confirmed copy has id 900 from the poll and stands second, so it would break the
        // rising order of the ids given to sends.
        if (content != refused && content != listed)
            siteIds.append(message->id);
    }
    // Four sends with one refused leave three ids; with one copy confirmed by the poll there are
    // three sends and three ids.
    QCOMPARE(siteIds.size(), sent.size() - (refused.isEmpty() ? 0 : 1));
    QCOMPARE(siteIds.first(), qint64(500));
    QVERIFY(std::is_sorted(siteIds.cbegin(), siteIds.cend()));
    QCOMPARE(list().size(), written.size());
    QCOMPARE(failed.size(), refused.isEmpty() ? 0 : 1);
    CsStore::waitForWrites();
    // The key must be gone from the stored message, not merely set to false.
    for (const QJsonValue &stored : m_store->loadHistory(kSession))
        QVERIFY(!stored.toObject().contains(QStringLiteral("queued")));
}

void TestOutbox::queuedCopyIsTakenBack_data()
{
    QTest::addColumn<bool>("edited");
    QTest::newRow("cancelled") << false;
    QTest::newRow("edited back into the input") << true;
}

void TestOutbox::queuedCopyIsTakenBack()
{
    QFETCH(bool, edited);
    writeDuringOutage({QStringLiteral("一"), QStringLiteral("二")});
    const qint64 second = list().at(1).id;
    QSignalSpy removed(m_outbox.get(), &Outbox::messageRemoved);
    ChatMessage taken;
    if (edited) {
        // withdraw() removes the copy like a deletion but also hands the message back, so its text
        // can return to the input.
        QVERIFY(m_outbox->withdraw(second, kSession, &taken));
        QCOMPARE(taken.content, QStringLiteral("二"));
    } else {
        // A queued copy also counts as failed, so deleting it is allowed and needs no request to
        // the site.
        QCOMPARE(m_outbox->deleteMessage(second, kSession), kSession);
    }
    QCOMPARE(removed.size(), 1);
    QCOMPARE(m_outbox->queuedCount(), 1);
    CsStore::waitForWrites();
    // The removal is stored as well, or a restart would find the copy and send it after all.
    QCOMPARE(m_store->loadHistory(kSession).size(), 1);

    // The one on its way can no longer be taken back.
    m_site->setSendResult(500);
    m_site->holdAnswers();
    m_outbox->onSiteReached();
    QTRY_COMPARE(m_site->heldAnswers(), 1);
    const qint64 first = list().at(0).id;
    // A request already under way may reach the site whatever happens here, so both ways of taking
    // the copy back are refused and it waits for its answer.
    QVERIFY(!m_outbox->withdraw(first, kSession));
    QCOMPARE(m_outbox->deleteMessage(first, kSession), 0);
    m_site->releaseAnswers();
    QTRY_COMPARE(m_outbox->queuedCount(), 0);
    QCOMPARE(m_site->calls.last(), QStringLiteral("text k 7 一"));
    // 二 was queued during the outage without being tried and then taken back, so no request for it
    // exists in the whole record.
    QCOMPARE(m_site->callsOf(QStringLiteral("text k 7 二")), QStringList());
    QCOMPARE(messageIds(list()), QList<qint64>{500});
}

CS_TEST_MAIN(TestOutbox)
#include "tst_outbox.moc"
