/*
 * Checks long polling from both ends: PollLoop's timing against an in-process site on a fake
 * clock, and CsClient and the whole workbench against a fake site over HTTP. A site offers a
 * longest wait and a state version in its answer, and the next poll sends both back so that the
 * site may hold it until there is news. In the clocked tests an answer is queued and held back,
 * the scheduled call is run by hand, the clock is moved and the answer released; the delay
 * scheduled next is the result. No test waits for a scheduled delay to pass.
 */
#include "support/fakedesktop.h"
#include "support/fakesite.h"
#include "support/fakesiteapi.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include "client/csclient.h"
#include "workspace/heldpoll.h"
#include "workspace/pollloop.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QLabel>
#include <QScopedValueRollback>
#include <QSignalSpy>
#include <QTimer>

#include <memory>

namespace {

// One answer of the in-process site: a cursor (-1: the poll fails), the hold the site offers
// (0: none), its state version (-1: none), whether it brings a message, and how long it took on
// the desktop's clock.
struct Answer
{
    // Doubles as the id of the message when the answer brings news.
    qint64 cursor = 0;
    qint64 waitMaxMs = 0;
    qint64 sv = -1;
    bool news = false;
    int tookMs = 0;
};

// Turns a table row's answer into one the fake site can queue; a failed one carries an error text
// and an empty reply.
FakeSiteApi::PollAnswer pollAnswer(const Answer &answer)
{
    if (answer.cursor < 0)
        return FakeSiteApi::PollAnswer{false, PollReply(), QStringLiteral("连接被拒绝")};
    PollReply reply;
    reply.cursor = answer.cursor;
    reply.pollWaitMaxMs = answer.waitMaxMs;
    // The version is left unset rather than sent as a number, because 0 is a version like any
    // other.
    if (answer.sv >= 0)
        reply.sv = answer.sv;
    if (answer.news) {
        SiteMessage message;
        // The cursor moves to the newest message, so an answer with cursor 6 and news brings
        // message 6.
        message.id = answer.cursor;
        message.sessionId = 7;
        message.sender = SiteSender::Visitor;
        message.type = QStringLiteral("text");
        message.content = QStringLiteral("在吗");
        reply.messages.append(message);
    }
    return FakeSiteApi::PollAnswer{true, reply, QString()};
}

// Works on a copy, so the caller's object stays without the offer.
QJsonObject withHoldOffer(QJsonObject data, qint64 sv)
{
    data.insert(QStringLiteral("poll_wait_max_ms"), 20000);
    data.insert(QStringLiteral("sv"), sv);
    return data;
}

// Waits for the answer `loop` gets next.
bool answered(PollLoop *loop)
{
    // Signals sent before this point are missed, so the answer has to come through the event loop
    // after the call. The spies also tell an answer from a time-out once the loop has quit.
    QSignalSpy replied(loop, &PollLoop::replied);
    QSignalSpy failed(loop, &PollLoop::failed);
    QEventLoop waiting;
    QObject::connect(loop, &PollLoop::replied, &waiting, &QEventLoop::quit);
    QObject::connect(loop, &PollLoop::failed, &waiting, &QEventLoop::quit);
    // Ends the wait if no answer comes; the timer goes with `waiting` when the function returns
    // first.
    QTimer::singleShot(5000, &waiting, &QEventLoop::quit);
    waiting.exec();
    // A time-out gives 0 and a double answer 2; both count as failure.
    return replied.count() + failed.count() == 1;
}

} // namespace

// Needed for the answers to travel through the test's data columns.
Q_DECLARE_METATYPE(Answer)
Q_DECLARE_METATYPE(QList<Answer>)

// Polls a site holds: what each poll asks for, how soon the next one goes, the fall-back to 2 s
// when answers come back cut short, the wake-up and the hold running out at a site over HTTP,
// and the connections a held poll leaves to the other requests.
class TestHeldPoll : public QObject
{
    Q_OBJECT

private slots:
    void pollReplyReadsTheOffer_data();
    void pollReplyReadsTheOffer();
    void bindCheckReadsTheOffer_data();
    void bindCheckReadsTheOffer();
    void rhythm_data();
    void rhythm();
    void wakeSendsAHeldPollAgain_data();
    void wakeSendsAHeldPollAgain();
    void slowNoticeCountsFromTheEndOfTheHold_data();
    void slowNoticeCountsFromTheEndOfTheHold();

    void holdWiresItsWaitAndVersion_data();
    void holdWiresItsWaitAndVersion();
    void holdOutlastsTheRequestBounds_data();
    void holdOutlastsTheRequestBounds();
    void sendIsNotQueuedBehindTheHeldPoll();

    void heldPollEndsWithNewsOrItsWait_data();
    void heldPollEndsWithNewsOrItsWait();
    void cutShortAnswersFallBackToTwoSeconds();
};

void TestHeldPoll::pollReplyReadsTheOffer_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<qint64>("waitMaxMs");
    // Kept apart from the number, since a version of 0 and no version at all would both read as 0.
    QTest::addColumn<bool>("hasSv");
    QTest::addColumn<qint64>("sv");
    QTest::newRow("a site that does not hold") << QByteArray(R"({"cursor":5})") << qint64(0) << false << qint64(0);
    QTest::newRow("the offer and a version")
        << QByteArray(R"({"poll_wait_max_ms":20000,"sv":42})") << qint64(20000) << true << qint64(42);
    // This is 2^53 + 1, the first whole number a double cannot hold; read through a double it
    // would end in 992.
    QTest::newRow("a 64-bit version kept whole") << QByteArray(R"({"poll_wait_max_ms":20000,"sv":9007199254740993})")
                                                 << qint64(20000) << true << qint64(9007199254740993);
    // Numbers written as strings are not converted: the wait falls to 0 and the version stays
    // unset.
    QTest::newRow("a wait that is no number is no offer")
        << QByteArray(R"({"poll_wait_max_ms":"20000","sv":"3"})") << qint64(0) << false << qint64(0);
    // The wait is raised to 0, while version 0 in the same answer still counts as present.
    QTest::newRow("a negative wait is no offer")
        << QByteArray(R"({"poll_wait_max_ms":-5,"sv":0})") << qint64(0) << true << qint64(0);
}

void TestHeldPoll::pollReplyReadsTheOffer()
{
    QFETCH(QByteArray, data);
    const PollReply reply = pollReplyFromJson(QJsonDocument::fromJson(data).object());
    QTEST(reply.pollWaitMaxMs, "waitMaxMs");
    QTEST(reply.sv.has_value(), "hasSv");
    QTEST(reply.sv.value_or(0), "sv");
}

void TestHeldPoll::bindCheckReadsTheOffer_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<qint64>("waitMaxMs");
    QTest::newRow("a site that does not hold") << QByteArray(R"({"agent_name":"a"})") << qint64(0);
    QTest::newRow("a site that holds") << QByteArray(R"({"agent_name":"a","poll_wait_max_ms":15000})") << qint64(15000);
}

// The bind check reports the offer as well, so the site's ability to hold is known from the
// agent's data before any poll.
void TestHeldPoll::bindCheckReadsTheOffer()
{
    QFETCH(QByteArray, data);
    FakeSite site;
    site.setReply(QStringLiteral("bind_check"), FakeReply::okData(data));
    CsClient client;
    client.setSiteUrl(site.url());
    bool done = false;
    BoundAgent agent;
    client.bindCheck(QStringLiteral("k"), [&](bool ok, const QString &, const BoundAgent &bound) {
        // Only a success ends the wait below, so a refused bind check shows up as a time-out.
        done = ok;
        agent = bound;
    });
    QTRY_VERIFY(done);
    QCOMPARE(agent.name, u8("a"));
    QTEST(agent.pollWaitMaxMs, "waitMaxMs");
}

void TestHeldPoll::rhythm_data()
{
    QTest::addColumn<QList<Answer>>("answers");
    // The polls sent, split by "|", and the delay scheduled after each answer.
    QTest::addColumn<QString>("polls");
    // One delay for each answer. Three cases appear: 2000 for the plain rhythm or an answer cut
    // short, 3000 after a failure, and otherwise what is left of a 250 ms gap since the poll was
    // sent.
    QTest::addColumn<QList<int>>("delays");
    QTest::addColumn<bool>("givenUp");

    // The first poll asks after 0, each later one after the cursor of the answer before it.
    QTest::newRow("a site that does not hold: every 2 s")
        << QList<Answer>{{5, 0, -1}, {9, 0, -1}, {9, 0, -1}} << u8("poll k 0|poll k 5|poll k 9")
        << QList<int>{2000, 2000, 2000} << false;
    // The version is sent back only along with a wait; alone it changes nothing.
    QTest::newRow("a version without an offer: every 2 s")
        << QList<Answer>{{5, 0, 3}, {9, 0, 4}} << u8("poll k 0|poll k 5") << QList<int>{2000, 2000} << false;
    // The gap counts from the sending of the poll: an answer after 0 ms leaves 250, one after 40
    // ms leaves 210, and a hold of 20000 ms has long used it up, so 0.
    QTest::newRow("an offer: held with the last version, the next poll at once but not too soon")
        << QList<Answer>{{5, 20000, 7, false, 0}, {5, 20000, 7, false, 20000}, {6, 20000, 8, true, 40}}
        << u8("poll k 0|poll k 5 20000 7|poll k 5 20000 7") << QList<int>{250, 0, 210} << false;
    // The offer of 60000 is asked for as 20000. The second answer comes early but with version 8
    // instead of 7, so it is no cut: 250 - 60 = 190. The third took its full 1000 ms, which is no
    // cut either.
    QTest::newRow("a longer offer is cut to 20 s, a shorter one taken")
        << QList<Answer>{{5, 60000, 7}, {5, 1000, 8, false, 60}, {5, 1000, 8, false, 1000}}
        << u8("poll k 0|poll k 5 20000 7|poll k 5 1000 8") << QList<int>{250, 190, 0} << false;
    // The first poll asked for no hold, so its quick answer does not count. The next three do,
    // each followed by 2000 ms, and the fifth poll goes without a wait although the site still
    // offers one.
    QTest::newRow("three answers cut short give the holds up")
        << QList<Answer>{{5, 20000, 7},
                         {5, 20000, 7, false, 100},
                         {5, 20000, 7, false, 100},
                         {5, 20000, 7, false, 100},
                         {5, 20000, 7, false, 100}}
        << u8("poll k 0|poll k 5 20000 7|poll k 5 20000 7|poll k 5 20000 7|poll k 5")
        << QList<int>{250, 2000, 2000, 2000, 2000} << true;
    // Three answers are cut short here, the second, fourth and sixth, but never in a row: message
    // 6 and then version 8 come between them and set the count back. Those two are followed by 250
    // - 100 = 150 ms.
    QTest::newRow("an early answer with news or a new version breaks the run")
        << QList<Answer>{{5, 20000, 7},
                         {5, 20000, 7, false, 100},
                         {6, 20000, 7, true, 100},
                         {6, 20000, 7, false, 100},
                         {6, 20000, 8, false, 100},
                         {6, 20000, 8, false, 100}}
        << u8("poll k 0|poll k 5 20000 7|poll k 5 20000 7|poll k 6 20000 7|poll k 6 20000 7|poll k 6 20000 8")
        << QList<int>{250, 2000, 150, 2000, 150, 2000} << false;
    // The failure brings no cursor or version, so the third poll repeats the second word for word.
    // Version 9 after 30 ms then gives 250 - 30 = 220.
    QTest::newRow("a failure keeps the hold and today's back-off")
        << QList<Answer>{{5, 20000, 7}, {-1}, {5, 20000, 9, false, 30}}
        << u8("poll k 0|poll k 5 20000 7|poll k 5 20000 7") << QList<int>{250, 3000, 220} << false;
}

// The in-process site on the desktop's clock: each poll goes, the clock moves by the answer's
// time, the answer comes.
void TestHeldPoll::rhythm()
{
    QFETCH(QList<Answer>, answers);
    FakeDesktop desktop;
    FakeSiteApi site;
    PollLoop loop(&site, &desktop, [] { return QStringLiteral("k"); });
    QDateTime now(QDate(2024, 5, 18), QTime(9, 0));
    desktop.setNow(now);
    for (const Answer &answer : qAsConst(answers))
        site.queuePoll(pollAnswer(answer));
    // One answer more than the row has polls, so the queue is not empty after the last of them.
    site.queuePoll(pollAnswer(Answer{0, 0, -1}));

    QList<int> delays;
    for (int i = 0; i < answers.size(); ++i) {
        // Held back before the poll goes, so the clock can move between question and answer;
        // otherwise every poll would seem to take no time.
        site.holdAnswers();
        // The first poll comes from start(), the later ones from the call scheduled after the
        // previous answer. Running that call by hand skips the real delay.
        if (i == 0)
            loop.start();
        else
            desktop.scheduled.takeLast().run();
        // Has to happen before the release, as the loop reads the desktop's clock when the answer
        // arrives.
        now = now.addMSecs(answers.at(i).tookMs);
        desktop.setNow(now);
        site.releaseAnswers();
        QVERIFY(answered(&loop));
        delays.append(desktop.scheduled.last().delayMs);
    }
    QTEST(site.calls.join(QLatin1Char('|')), "polls");
    QTEST(delays, "delays");
    QTEST(loop.heldPollsGivenUp(), "givenUp");
}

void TestHeldPoll::wakeSendsAHeldPollAgain_data()
{
    QTest::addColumn<qint64>("waitMaxMs");
    QTest::addColumn<bool>("networkBack");
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<bool>("again");
    QTest::newRow("network back during a hold") << qint64(20000) << true << 0 << true;
    // A second past the 20 s hold is still let through, since an answer at the very end of a hold
    // needs time to arrive.
    QTest::newRow("clock check within the hold") << qint64(20000) << false << 21000 << false;
    // 60 s for a 20 s hold cannot be an answer on its way any more.
    QTest::newRow("clock check after a sleep") << qint64(20000) << false << 60000 << true;
    // Without an offer the second poll asks for no hold, and such a poll is left alone even when
    // the network returns.
    QTest::newRow("network back while a poll of a site that does not hold is on its way")
        << qint64(0) << true << 0 << false;
}

// A held poll's connection may have died with the network or in the machine's sleep.
void TestHeldPoll::wakeSendsAHeldPollAgain()
{
    QFETCH(qint64, waitMaxMs);
    QFETCH(bool, networkBack);
    QFETCH(int, lateMs);
    QFETCH(bool, again);
    FakeDesktop desktop;
    FakeSiteApi site;
    PollLoop loop(&site, &desktop, [] { return QStringLiteral("k"); });
    const QDateTime t0(QDate(2024, 5, 18), QTime(9, 0));
    desktop.setNow(t0);
    // The first answer decides whether the second poll, the one under test, is held: a wait of 0
    // gives a plain poll.
    site.queuePoll(pollAnswer(Answer{5, waitMaxMs, 7}));
    loop.start();
    QVERIFY(answered(&loop));
    site.holdAnswers();
    desktop.scheduled.takeLast().run();
    desktop.setNow(t0.addMSecs(lateMs));
    loop.wake(networkBack);
    // Two calls are the first poll and the one in flight; a third is the poll sent again by
    // wake().
    QCOMPARE(site.calls.size(), again ? 3 : 2);
    // The same question again: nothing of what the first one would have brought is lost.
    QCOMPARE(site.calls.last(), site.calls.at(1));

    // Only one answer counts, and one poll is scheduled after it.
    QSignalSpy replied(&loop, &PollLoop::replied);
    site.releaseAnswers();
    // When the poll was sent again, two answers are let go here, the abandoned one included.
    QTRY_COMPARE(site.heldAnswers(), 0);
    QTRY_VERIFY(replied.count() >= 1);
    // Gives a second answer the chance to arrive; without it the count below could be right merely
    // by being early.
    QCoreApplication::processEvents();
    QCOMPARE(replied.count(), 1);
    // Cancelled calls stay in the list, so they are left out of the count.
    QCOMPARE(int(std::count_if(desktop.scheduled.cbegin(), desktop.scheduled.cend(),
                               [](const FakeDesktop::Scheduled &call) { return !call.cancelled(); })),
             1);
}

void TestHeldPoll::slowNoticeCountsFromTheEndOfTheHold_data()
{
    QTest::addColumn<Answer>("before");
    QTest::addColumn<int>("noticeMs");
    // The notice comes 5 s after the answer was due: at once for a plain poll, after the hold for
    // a held one, as in 20000 + 5000 = 25000.
    QTest::newRow("a site that does not hold") << Answer{5, 0, -1} << 5000;
    QTest::newRow("a 20 s hold") << Answer{5, 20000, 7} << 25000;
    QTest::newRow("a 3 s hold") << Answer{5, 3000, 7} << 8000;
}

void TestHeldPoll::slowNoticeCountsFromTheEndOfTheHold()
{
    QFETCH(Answer, before);
    FakeDesktop desktop;
    FakeSiteApi site;
    PollLoop loop(&site, &desktop, [] { return QStringLiteral("k"); });
    site.queuePoll(pollAnswer(before));
    loop.start();
    QVERIFY(answered(&loop));
    // Keeps the second poll in flight, as its timer runs only while an answer is awaited.
    site.holdAnswers();
    desktop.scheduled.takeLast().run();
    QVERIFY(loop.inFlight());
    // Found by its object name, so renaming the timer breaks this test.
    auto *slowTimer = loop.findChild<QTimer *>(QStringLiteral("pollSlowTimer"));
    QVERIFY(slowTimer && slowTimer->isActive());
    QTEST(slowTimer->interval(), "noticeMs");
}

// A wait of 0 and a version of -1 stand for "not given" and must leave their parameters out of the
// query altogether.
void TestHeldPoll::holdWiresItsWaitAndVersion_data()
{
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<qint64>("sv");
    QTest::addColumn<QString>("query");
    QTest::newRow("no hold") << 0 << qint64(-1) << u8("action=agent_poll&key=k&after=5");
    QTest::newRow("a hold") << 20000 << qint64(7) << u8("action=agent_poll&key=k&after=5&wait_ms=20000&sv=7");
    QTest::newRow("a 64-bit version") << 1000 << qint64(9007199254740993)
                                      << u8("action=agent_poll&key=k&after=5&wait_ms=1000&sv=9007199254740993");
    QTest::newRow("a hold without a version")
        << 20000 << qint64(-1) << u8("action=agent_poll&key=k&after=5&wait_ms=20000");
}

void TestHeldPoll::holdWiresItsWaitAndVersion()
{
    QFETCH(int, waitMs);
    QFETCH(qint64, sv);
    FakeSite site;
    CsClient client;
    client.setSiteUrl(site.url());
    PollHold hold{waitMs, std::nullopt};
    if (sv >= 0)
        hold.sv = sv;
    // Set on failure as well: only the request that reached the site is checked, not its answer.
    bool done = false;
    client.poll(
        QStringLiteral("k"), 5, [&done](bool, const PollReply &, const QString &) { done = true; }, hold);
    QTRY_VERIFY(done);
    const FakeRequest request = site.lastRequest(QStringLiteral("agent_poll"));
    // What follows the endpoint's own "id".
    QTEST(QString::fromLatin1(request.rawQuery.mid(request.rawQuery.indexOf("action="))), "query");
}

void TestHeldPoll::holdOutlastsTheRequestBounds_data()
{
    // Says which of the two limits is turned down to 1 s; the other is set to 60 s so it cannot be
    // the one that ends the request.
    QTest::addColumn<bool>("transferBound");
    QTest::newRow("the transfer time-out shorter than the hold") << true;
    QTest::newRow("the total time shorter than the hold") << false;
}

// The site holds for 1.5 s; a request of today's bounds, turned down to 1 s, would end first.
void TestHeldPoll::holdOutlastsTheRequestBounds()
{
    QFETCH(bool, transferBound);
    // The limits are shared by all clients. The rollback restores them even when a failed check
    // leaves the function early.
    QScopedValueRollback<int> transfer(CsClientTuning::requestTimeoutMs, transferBound ? 1000 : 60000);
    QScopedValueRollback<int> total(CsClientTuning::requestTotalMs, transferBound ? 60000 : 1000);
    FakeSite site;
    site.offerHeldPolls(1500);
    CsClient client;
    client.setSiteUrl(site.url());
    bool done = false;
    bool ok = false;
    QString error;
    PollReply reply;
    client.poll(
        QStringLiteral("k"), 5,
        [&](bool good, const PollReply &got, const QString &err) {
            done = true;
            ok = good;
            reply = got;
            error = err;
        },
        PollHold{1500, 1});
    // Proves that the site really holds the poll, so that an immediate answer cannot pass for a
    // survived hold.
    QVERIFY(site.waitForHeldPolls(1));
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
    QVERIFY2(ok, qPrintable(error));
    // Cursor and version are the ones sent: the hold ran out with nothing new, and that is a
    // success, not an error.
    QCOMPARE(reply.cursor, qint64(5));
    QCOMPARE(reply.sv, std::optional<qint64>(1));
}

// Qt opens six connections to a host per network manager: with the held poll on the same one as
// five histories the site takes its time with, a send would wait for the hold to end.
void TestHeldPoll::sendIsNotQueuedBehindTheHeldPoll()
{
    FakeSite site;
    // Longer than the 5 s a QTRY check waits by default, so a send queued behind the hold would
    // fail the test.
    site.offerHeldPolls(20000);
    // The histories stay unanswered until the test releases them by this label, which keeps their
    // connections busy.
    site.setReply(QStringLiteral("agent_history"),
                  FakeReply::ok(QJsonObject{{QStringLiteral("messages"), QJsonArray()}}).heldUntil(u8("histories")));
    site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 77}}));
    CsClient client;
    client.setSiteUrl(site.url());
    bool polled = false;
    client.poll(
        QStringLiteral("k"), 5, [&polled](bool, const PollReply &, const QString &) { polled = true; },
        PollHold{20000, 1});
    int histories = 0;
    // Five histories and the held poll make six, the full number of connections one manager opens
    // to a host.
    for (int sid = 1; sid <= 5; ++sid)
        client.fetchHistory(QStringLiteral("k"), sid,
                            [&histories](bool, const QList<SiteMessage> &, const QString &) { ++histories; });
    QVERIFY(site.waitForHeldPolls(1));
    // All six must have reached the site before the send goes out, or it could slip in ahead of
    // them and prove nothing.
    QVERIFY(site.waitForAction(QStringLiteral("agent_history"), 5));

    qint64 sentId = 0;
    // A failed send gives -1, which tells it apart from the 0 of one still waiting.
    client.sendText(QStringLiteral("k"), 1, u8("您好"),
                    [&sentId](bool ok, qint64 id, const QString &) { sentId = ok ? id : -1; });
    QTRY_COMPARE(sentId, qint64(77));
    // The send was answered while the poll and the histories were all still open, so it had a
    // connection to itself.
    QVERIFY(!polled);
    QCOMPARE(histories, 0);

    // The callbacks write to locals of this function, so everything still open is answered before
    // it returns.
    site.release(u8("histories"));
    site.wakeHeldPolls();
    QTRY_VERIFY(polled);
    QTRY_COMPARE(histories, 5);
}

void TestHeldPoll::heldPollEndsWithNewsOrItsWait_data()
{
    QTest::addColumn<int>("waitMaxMs");
    QTest::addColumn<bool>("wake");
    QTest::addColumn<QList<qint64>>("historyIds");
    // What the poll after it asks for.
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("sv");
    // The next poll asks after message 6 and carries version 2, both taken from the answer that
    // ended the hold.
    QTest::newRow("a visitor's message wakes the hold") << 20000 << true << QList<qint64>{6} << u8("6") << u8("2");
    // A short hold of 300 ms that ends by itself: cursor and version stay as they were.
    QTest::newRow("the hold runs out") << 300 << false << QList<qint64>{} << u8("5") << u8("1");
}

void TestHeldPoll::heldPollEndsWithNewsOrItsWait()
{
    QFETCH(int, waitMaxMs);
    QFETCH(bool, wake);
    Workbench wb;
    wb.site.offerHeldPolls(waitMaxMs);
    wb.site.setReply(QStringLiteral("agent_history"),
                     FakeReply::ok(QJsonObject{{QStringLiteral("messages"), QJsonArray()}}));
    wb.start(pollData(5, sessions({7})));
    QVERIFY(wb.waitScheduled(1));
    // The first poll of a run knows no version: the site answers it at once.
    QVERIFY(!wb.site.lastRequest(QStringLiteral("agent_poll")).queryNames().contains(u8("wait_ms")));
    // Over HTTP the time already spent on the poll is real and varies, so only the upper limit of
    // the gap can be checked.
    QVERIFY(wb.scheduled.last().delayMs <= kShortestPollGapMs);

    // Queued before the held poll goes out, as the site needs it at hand when it is woken. A hold
    // that runs out does not deliver it: the poll after it still asks after 5.
    wb.site.queueReply(QStringLiteral("agent_poll"),
                       FakeReply::ok(pollData(6, sessions({7}), {siteMessage(7, 6, "visitor", u8("在吗"))})));
    wb.scheduled.last().run();
    QVERIFY(wb.site.waitForHeldPolls(1));
    const FakeRequest held = wb.site.lastRequest(QStringLiteral("agent_poll"));
    QCOMPARE(held.queryValue(u8("wait_ms")), QString::number(waitMaxMs));
    QCOMPARE(held.queryValue(u8("sv")), u8("1"));
    QCOMPARE(held.queryValue(u8("after")), u8("5"));
    if (wake)
        wb.site.wakeHeldPolls();
    // The second scheduled call marks the end of the held poll, whichever way it ended.
    QVERIFY(wb.waitScheduled(2, 10000));
    QTEST(Workbench::historyIds(7), "historyIds");
    // Polled again right after the answer, not 2 s later.
    QVERIFY(wb.scheduled.last().delayMs <= kShortestPollGapMs);
    // The hold was one single request: nothing was sent again while it was open.
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_poll")), 2);

    wb.scheduled.last().run();
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_poll"), 3));
    const FakeRequest next = wb.site.lastRequest(QStringLiteral("agent_poll"));
    QTEST(next.queryValue(u8("after")), "after");
    QTEST(next.queryValue(u8("sv")), "sv");
    // Neither ending counts against the hold, so the next poll asks for the same wait.
    QCOMPARE(next.queryValue(u8("wait_ms")), QString::number(waitMaxMs));
}

// A proxy that cuts long requests: the site offers holds, every held poll comes back at once
// with nothing new.
void TestHeldPoll::cutShortAnswersFallBackToTwoSeconds()
{
    Workbench wb;
    // Each answer repeats cursor 5 and version 3, so no held poll brings anything that would break
    // the run of cut answers.
    const QJsonObject data = withHoldOffer(pollData(5, sessions({7})), 3);
    wb.site.setReply(QStringLiteral("agent_poll"), FakeReply::ok(data));
    wb.startWith();
    QVERIFY(wb.waitScheduled(1));
    // The first poll asked for no hold, so its delay is kept apart from those of the cut answers.
    QList<int> delays{wb.scheduled.last().delayMs};
    for (int i = 0; i < kCutShortAnswersToGiveUp; ++i) {
        // Checked before every poll of the run: the notice may appear only after the last one.
        QVERIFY(!wb.statusLabel()->toolTip().contains(heldPollsGivenUpNotice()));
        QVERIFY(wb.poll(data));
        QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(u8("wait_ms")), u8("20000"));
        delays.append(wb.scheduled.last().delayMs);
    }
    // Held after the first answer, 2 s after each answer cut short.
    QVERIFY(delays.at(0) <= kShortestPollGapMs);
    // Three entries tie this check to the present value of kCutShortAnswersToGiveUp; another value
    // needs another list.
    QCOMPARE(delays.mid(1), (QList<int>{2000, 2000, 2000}));
    // Giving up the holds is no fault of the connection, so the label still says connected and
    // only the tooltip tells of it.
    QCOMPARE(wb.statusLabel()->text(), u8("● 已连接"));
    QVERIFY2(wb.statusLabel()->toolTip().contains(heldPollsGivenUpNotice()), qPrintable(wb.statusLabel()->toolTip()));

    // From now on the 2 s rhythm of a site that does not hold.
    QVERIFY(wb.poll(data));
    // The site's answer still carries the offer, but the loop no longer takes it up.
    QVERIFY(!wb.site.lastRequest(QStringLiteral("agent_poll")).queryNames().contains(u8("wait_ms")));
    QCOMPARE(wb.scheduled.last().delayMs, 2000);
}

CS_TEST_MAIN(TestHeldPoll)
#include "tst_heldpoll.moc"
