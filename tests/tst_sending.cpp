/*
 * Drives the chat window from typed keys, menus and file choices through to a scripted site, then
 * compares four views of the result: requests received, history on disk, bubbles shown and the
 * status line. A test scripts the site's replies first, opens the window with openWith(), acts,
 * and checks. Local copies carry negative ids until an answer or a poll gives them the site's id,
 * and much of the checking follows that change. Plain QCOMPARE is for effects due by the time the
 * call returns; the QTRY forms wait for those that come through the event loop. The fixture and
 * the session list are shared by the helpers and rebuilt for each test row.
 */
#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "store/csstore.h"
#include "support/messagelists.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"
#include "system/privatedir.h"
#include "theme/palette.h"
#include "workspace/messagemodel.h"

#include <QDialog>
#include <QEventLoop>
#include <QFileInfo>
#include <QImage>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopedValueRollback>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

// Needed by the data-driven tests: addColumn and QFETCH carry a FakeReply inside the test table,
// which takes only types known to the meta-type system.
Q_DECLARE_METATYPE(FakeReply)

// Replies, pictures, files, deletions and typing notices of the real window against the fake site.
class TestSending : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs init() and cleanup() around each test function and again around each data row,
    // so rows never share a window, a script or stored history.
    void init();
    // Dropping the fixture here also covers a test that stopped early, because Qt Test calls
    // cleanup() after a failed check too.
    void cleanup() { f.reset(); }
    void twoQuickTextsTakeTheirOwnIds();
    void confirmationAfterPollChangesNothing();
    void confirmationOfSeparateCopyRemovesLocal();
    void failedSendIsKept_data();
    void failedSendIsKept();
    void resendKeyTakesTheLastFailedCopy();
    void timedOutSendConfirmedByPoll();
    void echoBeforeTheTimeOutIsNoFailure();
    void failedCopyDeletedHereOnly();
    void errorLineOutlastsTheNextPoll();
    void newCopiesCountBelowRestoredOnes();
    void pictureLandsInTheCache();
    void failedPictureKeepsItsFile();
    void pastedPictureIsRemovedOnceCached();
    void unreadableFileFailsAtOnce();
    void deleteMessageOfAnotherSession();
    void deleteSelectedSession();
    void endingAsksFirst_data();
    void endingAsksFirst();
    void rightClickOnAnotherRowShowsOneConversation();
    void typingNotices();
    void textReachesSiteAndSurvivesRestart();
    void sentBeforeTheHistoryIsInKeepsBoth();
    void repliesWrittenDuringAnOutageGoByThemselves_data();
    void repliesWrittenDuringAnOutageGoByThemselves();
    void queuedReplyIsTakenBack_data();
    void queuedReplyIsTakenBack();

private:
    // Opens the window; its first poll lists sessions 7 and 8 (7 selected) with `messages`.
    void openWith(const QJsonArray &messages = {});
    // Looked up afresh on every call and not kept, because some tests destroy the window and start
    // another; a stored pointer would dangle after that.
    ChatWidget *chat() const { return f->window->findChild<ChatWidget *>(); }
    QTextEdit *input() const { return chat()->findChild<QTextEdit *>(); }
    // Replies the window's API client has finished, for waiting on an answer that changes nothing.
    QNetworkAccessManager *network() const
    {
        return f->window->findChild<CsClient *>()->findChild<QNetworkAccessManager *>();
    }
    // The text goes in at the cursor in one step, so anything already in the input stays and is
    // sent with it. Only the Return key is simulated, as that is what triggers the send.
    void sendTyped(const QString &text)
    {
        input()->setFocus();
        input()->insertPlainText(text);
        QTest::keyClick(input(), Qt::Key_Return);
    }
    // Reads the path each picture label carries, not its pixels, so a test can tell the agent's
    // own file from the cached copy of the same picture.
    QStringList shownPictures() const
    {
        QStringList paths;
        for (QLabel *label : chat()->findChildren<QLabel *>(QStringLiteral("bubbleImage")))
            paths << label->property("imgPath").toString();
        return paths;
    }
    // Goes through a store of its own and parses what that loads, so the checks see what was saved
    // and not what the window holds in memory.
    static QList<ChatMessage> history(int sid)
    {
        QList<ChatMessage> out;
        for (const QJsonValue &v : ConfiguredStore().loadHistory(sid))
            out << ChatMessage::fromJson(v.toObject());
        return out;
    }
    QRect rowRect(int sid) const { return f->list()->visualRect(f->row(sid)); }
    // The texts of the bubbles on screen, however the panel's layout lists them.
    QStringList visibleBubbles() const
    {
        QStringList texts;
        for (QLabel *label : chat()->findChildren<QLabel *>(QStringLiteral("bubbleText"))) {
            // isVisible() is true only if all parents are shown as well, so the window must be on
            // screen before this list means anything.
            if (label->isVisible()) {
                // The label holds HTML; passing it through a document gives back the plain text,
                // with entities and tags resolved, so tests can compare with what was written.
                QTextDocument doc;
                doc.setHtml(label->text());
                texts << doc.toPlainText();
            }
        }
        return texts;
    }
    // Counts the labels that exist, shown or not. A mark leaves the count only once its label is
    // gone, so callers wait for the number with QTRY_COMPARE.
    int failedMarks() const { return chat()->findChildren<QLabel *>(QStringLiteral("failedMark")).size(); }
    QList<QLabel *> queuedMarks() const { return chat()->findChildren<QLabel *>(QStringLiteral("queuedMark")); }
    // "N 条消息待发送" beside the status line; empty while it is hidden.
    QString queuedCount() const
    {
        auto *label = f->window->findChild<QLabel *>(QStringLiteral("queuedCount"));
        // isHidden() asks about the label itself, unlike isVisible(), so the result does not
        // depend on the window being on screen. A missing label reads as an empty count.
        return label && !label->isHidden() ? label->text() : QString();
    }
    // Opens the menu of the last bubble of the panel the way a right click does.
    void openLastBubbleMenu()
    {
        QList<QWidget *> bubbles;
        // Both kinds of bubble are gathered in one pass over the widget tree, so that the last one
        // found is the last of the two kinds together. Two searches by name would lose their
        // relative order.
        for (QWidget *w : chat()->findChildren<QWidget *>()) {
            if (w->objectName() == QLatin1String("agentBubble") || w->objectName() == QLatin1String("visitorBubble"))
                bubbles << w;
        }
        // QVERIFY leaves the function with a plain return, which is why this helper has to be
        // void.
        QVERIFY(!bubbles.isEmpty());
        QWidget *row = bubbles.last();
        // The signal is emitted by hand, so no pointer position is involved. The menu's answer has
        // to be set with answerMenu() before this, since the menu is asked for as a result of the
        // signal.
        emit row->customContextMenuRequested(QPoint(1, 1));
    }
    // Caption and filter of each file the window asked for, in order.
    QStringList asked() const
    {
        // Each request adds two entries, so one dialog gives a list of two: caption, then filter.
        // An empty filter still takes its place.
        QStringList all;
        for (const FakeDesktop::FileAsk &ask : f->desktop.files)
            all << ask.caption << ask.filter;
        return all;
    }

    std::unique_ptr<Workbench> f;
    // Sent along with the polls the tests script. A test that needs other visitors replaces it
    // before openWith(), as endingAsksFirst() does.
    QJsonArray m_sessions;
};

// Starts each row from a new workbench and the two standard sessions. The window is not opened
// here, because some tests must put files or replies in place first.
void TestSending::init()
{
    // QSignalSpy stores signal arguments as variants, so the pointer type that
    // QNetworkAccessManager::finished carries must be registered before a spy is made.
    qRegisterMetaType<QNetworkReply *>();
    f = std::make_unique<Workbench>();
    m_sessions = sessions({7, 8});
}

// Returns only when the start-up traffic is over. Tests that later spy on finished() or count
// requests depend on this, since a late start-up answer would be taken for their own.
void TestSending::openWith(const QJsonArray &messages)
{
    // Comes before the spy because network() finds the client through the window.
    f->start(pollData(100, m_sessions, messages));
    // The status report and the two history requests the first poll leads to are answered (polls
    // have connections of their own).
    QSignalSpy finished(network(), &QNetworkAccessManager::finished);
    f->window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f->window.get()));
    QVERIFY(f->waitScheduled(1));
    // One status report and one history request for each of the two sessions make three answers.
    QTRY_COMPARE(finished.count(), 3);
    QCOMPARE(f->site.requestCount(QStringLiteral("agent_history")), 2);
    QCOMPARE(f->rowIds(), (QList<int>{7, 8}));
}

// Holds back the first answer so that the two sends are confirmed in reverse order. If answers
// were matched to copies by arrival, 102 would land on the first text.
void TestSending::twoQuickTextsTakeTheirOwnIds()
{
    openWith();
    // Queued replies are handed out one per request, in order: the first send gets 101, the second
    // 102. The first is held until the test releases it by name.
    f->site.queueReply(QStringLiteral("agent_send"),
                       FakeReply::ok({{QStringLiteral("message_id"), 101}}).heldUntil(QStringLiteral("first")));
    f->site.queueReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 102}}));
    sendTyped(QStringLiteral("第一"));
    // The first request must have reached the site before the second text is sent, or the two
    // could take each other's replies.
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_send"), 1));
    sendTyped(QStringLiteral("第二"));
    // Local ids count downwards from -1, and both copies are on disk while no answer has been
    // processed yet.
    QCOMPARE(Workbench::historyIds(7), (QList<qint64>{-1, -2}));
    QCOMPARE(f->shownMessages(), (QStringList{QStringLiteral("me:第一"), QStringLiteral("me:第二")}));
    QVERIFY(input()->toPlainText().isEmpty());

    // The second answers first; each copy still takes its own id, and neither moves.
    QTRY_COMPARE(Workbench::historyIds(7), (QList<qint64>{-1, 102}));
    // Now the copy stored as -1 becomes 101, while 102 stays as it is.
    f->site.release(QStringLiteral("first"));
    QTRY_COMPARE(Workbench::historyIds(7), (QList<qint64>{101, 102}));
    const QList<ChatMessage> stored = history(7);
    QCOMPARE(stored.at(0).content, QStringLiteral("第一"));
    QCOMPARE(stored.at(1).content, QStringLiteral("第二"));
    QCOMPARE(stored.at(0).senderName, QStringLiteral("我"));
    QCOMPARE(f->shownMessages(), (QStringList{QStringLiteral("me:第一"), QStringLiteral("me:第二")}));
}

// Covers the poll winning the race against the send's own answer. The poll's message has the same
// text as the waiting copy and takes its place, so -1 becomes 120; the later answer names 120
// again and must add or remove nothing.
void TestSending::confirmationAfterPollChangesNothing()
{
    openWith();
    f->site.setReply(QStringLiteral("agent_send"),
                     FakeReply::ok({{QStringLiteral("message_id"), 120}}).heldUntil(QStringLiteral("send")));
    sendTyped(QStringLiteral("hello"));
    // The poll delivers the sent text before the send's own answer.
    QVERIFY(f->poll(pollData(120, m_sessions, {siteMessage(7, 120, "agent", QStringLiteral("hello"))})));
    QCOMPARE(Workbench::historyIds(7), QList<qint64>{120});
    // The send's answer is the only request still out.
    QSignalSpy finished(network(), &QNetworkAccessManager::finished);
    f->site.release(QStringLiteral("send"));
    // Nothing visible changes when this answer is handled, so there is no state to wait for; the
    // finished signal marks the moment from which the checks count.
    QVERIFY(finished.wait(5000));
    QCOMPARE(Workbench::historyIds(7), QList<qint64>{120});
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("me:hello")});
}

// The opposite case: the site's text differs from the local one, so the poll cannot pair them.
// When the answer names 130, an id already in the history, the local copy has to go; renumbering
// it would leave two messages with id 130.
void TestSending::confirmationOfSeparateCopyRemovesLocal()
{
    openWith();
    f->site.setReply(QStringLiteral("agent_send"),
                     FakeReply::ok({{QStringLiteral("message_id"), 130}}).heldUntil(QStringLiteral("send")));
    sendTyped(QStringLiteral("hello"));
    // The poll's copy does not match the local text, so both stand until the answer comes.
    QVERIFY(f->poll(pollData(130, m_sessions, {siteMessage(7, 130, "agent", QStringLiteral("hello!"))})));
    // Both are stored for now: -1 with the typed text and 130 with the site's version.
    QCOMPARE(Workbench::historyIds(7), (QList<qint64>{-1, 130}));
    QCOMPARE(f->shownMessages(), (QStringList{QStringLiteral("me:hello"), QStringLiteral("me:hello!")}));
    f->site.release(QStringLiteral("send"));
    QTRY_COMPARE(Workbench::historyIds(7), QList<qint64>{130});
    // The site's wording is the one that survives.
    QTRY_COMPARE(f->shownMessages(), QStringList{QStringLiteral("me:hello!")});
}

// Ctrl+Shift+R sends the newest failed copy of the open conversation again, and only that one.
void TestSending::resendKeyTakesTheLastFailedCopy()
{
    openWith();
    // This reply stands for every send until it is replaced, so both texts are refused.
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::fail(3, QStringLiteral("访客已离开")));
    sendTyped(QStringLiteral("第一"));
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_send"), 1));
    sendTyped(QStringLiteral("第二"));
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_send"), 2));
    // Both failures must be in before the reply is changed, so that the key finds two failed
    // copies to choose from.
    QTRY_COMPARE(failedMarks(), 2);

    f->site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 301}}));
    QTest::keyClick(input(), Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_send"), 3));
    QCOMPARE(f->site.lastRequest(QStringLiteral("agent_send")).formValue(QStringLiteral("content")),
             QStringLiteral("第二"));
    // The second text was -2 and takes 301 from the new answer; the first keeps -1 and its failed
    // mark.
    QTRY_COMPARE(Workbench::historyIds(7), (QList<qint64>{-1, 301}));
    QTRY_COMPARE(failedMarks(), 1);
    // Nothing typed by the key.
    QVERIFY(input()->toPlainText().isEmpty());
}

// Both rows are refusals the site gives itself, with a reason in the reply. That reason must show
// up behind the fixed prefix on the status line.
void TestSending::failedSendIsKept_data()
{
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<QString>("status");
    // A site that cannot be reached does not fail a reply: it is queued (see the outage test).
    QTest::newRow("refused by the site") << FakeReply::fail(3, QStringLiteral("<i>访客已离开</i>"))
                                         << QStringLiteral("发送失败：<i>访客已离开</i>");
    // The error status comes with a JSON body, and the message is taken from its msg field. The
    // outage test has the contrast: 502 and 503 with an HTML body leave the reply queued.
    QTest::newRow("refused with an HTTP 403")
        << FakeReply::json({{QStringLiteral("code"), 4}, {QStringLiteral("msg"), QStringLiteral("无权限")}}, 403)
        << QStringLiteral("发送失败：无权限");
}

// Follows one reply through refusal, a failed copy on screen and on disk, and a new try from its
// menu. The new try must reuse the stored copy, so the history holds one message throughout.
void TestSending::failedSendIsKept()
{
    QFETCH(FakeReply, reply);
    QFETCH(QString, status);
    // The timeout is a global setting; the rollback object restores it on every way out, including
    // the early return of a failed check.
    QScopedValueRollback<int> timeout(CsClientTuning::requestTimeoutMs, 400);
    openWith();
    // Queued for one request only, so the later try gets the reply set further down.
    f->site.queueReply(QStringLiteral("agent_send"), reply);
    sendTyped(QStringLiteral("还在吗"));
    QTRY_COMPARE(f->statusLabel()->text(), status);
    // The site's reason may contain markup, as the first row's does. Plain text format makes the
    // label show the tags as characters.
    QCOMPARE(f->statusLabel()->textFormat(), Qt::PlainText);
    QCOMPARE(f->statusLabel()->styleSheet(), CsPalette::statusLineStyle(CsPalette::statusFailed));

    // Kept in the panel, drawn as failed, and on disk as failed.
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("me:还在吗")});
    QTRY_COMPARE(failedMarks(), 1);
    QList<ChatMessage> stored = history(7);
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.at(0).id, qint64(-1));
    QCOMPARE(stored.at(0).content, QStringLiteral("还在吗"));
    QVERIFY(stored.at(0).sendFailed);

    // Its menu offers a new try; the same bubble goes again and takes the site's id.
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 205}}));
    f->desktop.answerMenu(QStringLiteral("重新发送"));
    openLastBubbleMenu();
    QCOMPARE(f->desktop.menus.last().texts, (QStringList{QStringLiteral("重新发送"), QStringLiteral("删除")}));
    // The count includes the refused send, so 2 means one new request.
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_send"), 2));
    QCOMPARE(f->site.lastRequest(QStringLiteral("agent_send")).formValue(QStringLiteral("content")),
             QStringLiteral("还在吗"));
    // The copy stored as -1 became 205. A resend that added a message would leave two ids here.
    QTRY_COMPARE(Workbench::historyIds(7), QList<qint64>{205});
    QVERIFY(!history(7).at(0).sendFailed);
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("me:还在吗")});
    QTRY_COMPARE(failedMarks(), 0);
    // The send went through: its error gives the line back.
    QCOMPARE(f->statusLabel()->text(), QStringLiteral("● 已连接"));
}

// A send without an answer is ambiguous: the site may or may not have it. The reply is therefore
// queued, not failed, and a poll that brings the same text settles it.
void TestSending::timedOutSendConfirmedByPoll()
{
    QScopedValueRollback<int> timeout(CsClientTuning::requestTimeoutMs, 400);
    openWith();
    f->site.queueReply(QStringLiteral("agent_send"), FakeReply::hanging());
    sendTyped(QStringLiteral("稍等"));
    // The mark appears once the client has given up on the request, after the 400 ms set above.
    QTRY_COMPARE(queuedMarks().size(), 1);
    QCOMPARE(queuedCount(), QStringLiteral("1 条消息待发送"));

    // The site had it after all: the next poll brings it, and it is the same message, not sent again.
    QVERIFY(f->poll(pollData(150, m_sessions, {siteMessage(7, 150, "agent", QStringLiteral("稍等"))})));
    QCOMPARE(Workbench::historyIds(7), QList<qint64>{150});
    QVERIFY(!history(7).at(0).sendFailed);
    QVERIFY(!history(7).at(0).queued);
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("me:稍等")});
    QTRY_COMPARE(queuedMarks().size(), 0);
    QCOMPARE(failedMarks(), 0);
    QCOMPARE(queuedCount(), QString());
    // A queued reply goes out again after a poll that gets through. This second poll gives a
    // leftover entry the chance to do so, and the request count of 1 shows that there was none.
    QVERIFY(f->poll(pollData(150, m_sessions)));
    QCOMPARE(f->site.requestCount(QStringLiteral("agent_send")), 1);
}

// Here the poll confirms the message before the request times out. The time-out then refers to a
// copy that no longer exists under its local id, and must neither mark the message nor change the
// status line.
void TestSending::echoBeforeTheTimeOutIsNoFailure()
{
    QScopedValueRollback<int> timeout(CsClientTuning::requestTimeoutMs, 400);
    openWith();
    f->site.queueReply(QStringLiteral("agent_send"), FakeReply::hanging());
    sendTyped(QStringLiteral("马上到"));
    // Makes sure that the request is out before the poll is played; the poll then has to fit into
    // the 400 ms before the time-out.
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_send")));
    // The poll brings the message while its send still waits for an answer, which never comes.
    QVERIFY(f->poll(pollData(160, m_sessions, {siteMessage(7, 160, "agent", QStringLiteral("马上到"))})));
    QCOMPARE(Workbench::historyIds(7), QList<qint64>{160});
    QSignalSpy finished(network(), &QNetworkAccessManager::finished);
    // The send is the one request still open on this manager, so this signal is its time-out. The
    // 5000 ms is just an upper limit.
    QVERIFY(finished.wait(5000));
    QCOMPARE(Workbench::historyIds(7), QList<qint64>{160});
    QVERIFY(!history(7).at(0).sendFailed);
    QCOMPARE(f->statusLabel()->text(), QStringLiteral("● 已连接"));
    QCOMPARE(failedMarks(), 0);
}

// Deleting a copy that never got an id from the site is purely local: it leaves the history and
// the panel, and no delete request is made.
void TestSending::failedCopyDeletedHereOnly()
{
    openWith();
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::fail(3, QStringLiteral("会话已结束")));
    sendTyped(QStringLiteral("再见"));
    QTRY_COMPARE(failedMarks(), 1);
    f->desktop.answerMenu(QStringLiteral("删除"));
    openLastBubbleMenu();
    // The stored history is already empty when the menu call returns; the panel is given time to
    // follow.
    QCOMPARE(Workbench::historyIds(7), QList<qint64>());
    QTRY_VERIFY(f->shownMessages().isEmpty());
    // The site never had it: nothing to delete there.
    QCOMPARE(f->site.requestCount(QStringLiteral("delete_message")), 0);
}

// An error stays on the status line for ten seconds, even though successful polls would otherwise
// put the connection's text there. The test moves the fake desktop's clock, so it does not have to
// wait.
void TestSending::errorLineOutlastsTheNextPoll()
{
    openWith();
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::fail(3, QStringLiteral("会话已结束")));
    sendTyped(QStringLiteral("在吗"));
    QTRY_COMPARE(f->statusLabel()->text(), QStringLiteral("发送失败：会话已结束"));
    // Base for both steps: at 9000 ms the error must still stand, at exactly 10000 ms it must give
    // way.
    const QDateTime failedAt = f->desktop.now();

    // The next poll a moment later leaves the error where it is.
    f->desktop.setNow(failedAt.addMSecs(9000));
    QVERIFY(f->poll(pollData(100, m_sessions)));
    QCOMPARE(f->statusLabel()->text(), QStringLiteral("发送失败：会话已结束"));
    // The tooltip holds the site's reason without the prefix.
    QCOMPARE(f->statusLabel()->toolTip(), QStringLiteral("会话已结束"));

    // Ten seconds on, the connection's own line comes back.
    f->desktop.setNow(failedAt.addMSecs(10000));
    QVERIFY(f->poll(pollData(100, m_sessions)));
    QCOMPARE(f->statusLabel()->text(), QStringLiteral("● 已连接"));
    QCOMPARE(f->statusLabel()->styleSheet(), CsPalette::statusLineStyle(CsPalette::statusConnected));
}

// Local numbering has to continue below ids restored from disk. The test leaves a failed -1
// behind, restarts the window and sends again, which must give -2.
void TestSending::newCopiesCountBelowRestoredOnes()
{
    openWith();
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::fail(3, QStringLiteral("会话已结束")));
    sendTyped(QStringLiteral("一"));
    QTRY_COMPARE(failedMarks(), 1);

    // Only the window goes; the fixture, the site and the stored files stay, which makes this a
    // restart of the program.
    f->window.reset();
    // Drops the refusal set above, so the new window meets the replies set from here on.
    f->site.clearScript();
    // The delay keeps the new copy unconfirmed long enough for its local id to be seen.
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 310}}).withDelay(300));
    f->start(pollData(100, m_sessions));
    // The next local id depends on the restored history, so the test sends nothing before that is
    // in.
    QVERIFY(f->waitRestored());
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("me:一")});
    QCOMPARE(Workbench::historyIds(7), QList<qint64>{-1});
    sendTyped(QStringLiteral("二"));
    // Not a second -1, which the answer for "二" would confirm in "一"'s place.
    QCOMPARE(Workbench::historyIds(7), (QList<qint64>{-1, -2}));
    // Only -2 is renumbered; the old copy keeps its id, its text and its failed state.
    QTRY_COMPARE(Workbench::historyIds(7), (QList<qint64>{-1, 310}));
    QCOMPARE(history(7).at(0).content, QStringLiteral("一"));
    QVERIFY(history(7).at(0).sendFailed);
}

// Follows a picture through all its steps: shown from the agent's file, uploaded, sent as a
// message, fetched back from the address the upload returned, and finally shown from the cache.
// The cache key is the message id, so the cached path is known only after the send is answered.
void TestSending::pictureLandsInTheCache()
{
    openWith();
    QTemporaryDir dir;
    const QString local = dir.filePath(QStringLiteral("pic.png"));
    QImage image(30, 20, QImage::Format_RGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(local));
    QFile file(local);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The site serves these same bytes later, so the cached file can be compared with the original
    // byte for byte.
    const QByteArray bytes = file.readAll();

    const QString url = f->site.url(QStringLiteral("/files/9"));
    f->site.setReply(QStringLiteral("upload"), FakeReply::ok({{QStringLiteral("file_id"), 9},
                                                              {QStringLiteral("name"), QStringLiteral("pic.png")},
                                                              {QStringLiteral("url"), url}}));
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 77}}));
    f->site.setReply(QStringLiteral("/files/9"), FakeReply::file(bytes, "image/png"));
    f->desktop.answerFile(local);
    // Writes left over from opening the window must be finished before the spy is made, or they
    // would be added to the counts checked below.
    CsStore::waitForWrites();
    QSignalSpy written(f->store(), &CsStore::fileWritten);
    // Calls the panel's signal by name, which starts the same path as the picture button without a
    // click.
    QMetaObject::invokeMethod(chat(), "sendImageRequested");
    QCOMPARE(asked(),
             (QStringList{QStringLiteral("选择图片"), QStringLiteral("图片 (*.png *.jpg *.jpeg *.gif *.webp)")}));
    // The bubble shows the chosen file at once, before the upload has been answered.
    QCOMPARE(shownPictures(), QStringList{local});

    const QString cached = ConfiguredStore().cachedFilePath(QStringLiteral("77"));
    // The path on the label changes last, so once it does, the history checks below can run
    // without waiting.
    QTRY_COMPARE(shownPictures(), QStringList{cached});
    const QList<ChatMessage> stored = history(7);
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.at(0).id, 77);
    QCOMPARE(stored.at(0).type, QStringLiteral("image"));
    QCOMPARE(stored.at(0).content, QStringLiteral("pic.png"));
    QCOMPARE(stored.at(0).fileName, QStringLiteral("pic.png"));
    QCOMPARE(stored.at(0).fileKey, QStringLiteral("77"));
    QCOMPARE(stored.at(0).remoteUrl, url);
    QCOMPARE(stored.at(0).filePath, cached);
    QFile copy(cached);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), bytes);
    // The history is written once by each step: the local copy, the site's answer (id, address
    // and key together), the picture in the cache.
    const QMap<QString, int> writes{{QStringLiteral("history_7.json"), 3},
                                    {QStringLiteral("files/") + QFileInfo(cached).fileName(), 1}};
    // Compares the whole map, so a write to any other file, or one write more, fails as well.
    QCOMPARE(writeCounts(written), writes);
    const FakeRequest send = f->site.lastRequest(QStringLiteral("agent_send"));
    QCOMPARE(send.formValue(QStringLiteral("type")), QStringLiteral("image"));
    QCOMPARE(send.formValue(QStringLiteral("session_id")), QStringLiteral("7"));
    // The agent's own file stays where it was.
    QVERIFY(QFileInfo::exists(local));
}

// Unlike a picture the agent picked, a pasted one lives in a temporary file written just for
// sending. That file must last until the cached copy is in use and be gone afterwards.
void TestSending::pastedPictureIsRemovedOnceCached()
{
    openWith();
    // Built with the program's own naming function, so the path has the form of a real pasted
    // picture.
    const QString clip = clipImagePath(QDir::tempPath(), 1700000000123);
    const QByteArray bytes = pngBytes(QSize(30, 20), Qt::blue);
    QVERIFY(writeNewPrivateFile(clip, bytes));
    const QString url = f->site.url(QStringLiteral("/files/9"));
    f->site.setReply(QStringLiteral("upload"), FakeReply::ok({{QStringLiteral("file_id"), 9},
                                                              {QStringLiteral("name"), QFileInfo(clip).fileName()},
                                                              {QStringLiteral("url"), url}}));
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 78}}));
    f->site.setReply(QStringLiteral("/files/9"), FakeReply::file(bytes, "image/png"));
    emit chat()->pasteImageRequested(clip);
    const QString cached = ConfiguredStore().cachedFilePath(QStringLiteral("78"));
    QTRY_COMPARE(shownPictures(), QStringList{cached});
    // Checked directly, without waiting: by the time the bubble shows the cached path, the
    // temporary file must be gone.
    QVERIFY(!QFileInfo::exists(clip));
    QCOMPARE(readFile(cached), bytes);
}

// When the upload is refused, the copy has to keep the path of the agent's file, because the new
// try reads the picture from there again.
void TestSending::failedPictureKeepsItsFile()
{
    openWith();
    QTemporaryDir dir;
    const QString local = dir.filePath(QStringLiteral("pic.png"));
    QImage image(30, 20, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QVERIFY(image.save(local));
    // Refuses one upload only; the new try gets the reply set later.
    f->site.queueReply(QStringLiteral("upload"), FakeReply::fail(5, QStringLiteral("文件过大")));
    f->desktop.answerFile(local);
    QMetaObject::invokeMethod(chat(), "sendImageRequested");
    QTRY_COMPARE(f->statusLabel()->text(), QStringLiteral("文件发送失败：文件过大"));
    QTRY_COMPARE(failedMarks(), 1);
    QList<ChatMessage> stored = history(7);
    QCOMPARE(stored.size(), 1);
    QVERIFY(stored.at(0).sendFailed);
    // The local path is kept in the history, not just in the panel.
    QCOMPARE(stored.at(0).filePath, local);
    QCOMPARE(shownPictures(), QStringList{local});

    // The new try uploads the same file again.
    const QString url = f->site.url(QStringLiteral("/files/9"));
    f->site.setReply(QStringLiteral("upload"), FakeReply::ok({{QStringLiteral("file_id"), 9},
                                                              {QStringLiteral("name"), QStringLiteral("pic.png")},
                                                              {QStringLiteral("url"), url}}));
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 78}}));
    f->desktop.answerMenu(QStringLiteral("重新发送"));
    openLastBubbleMenu();
    // The refused upload counts as the first, so this waits for the second.
    QVERIFY(f->site.waitForAction(QStringLiteral("upload"), 2));
    QFile file(local);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The second upload must carry the complete file and not just refer to the first one.
    QCOMPARE(f->site.lastRequest(QStringLiteral("upload")).part(QStringLiteral("file"))->body, file.readAll());
    QTRY_COMPARE(Workbench::historyIds(7), QList<qint64>{78});
    stored = history(7);
    QVERIFY(!stored.at(0).sendFailed);
    QCOMPARE(stored.at(0).fileKey, QStringLiteral("78"));
    QCOMPARE(stored.at(0).remoteUrl, url);
}

// The file cannot be opened, so the failure is known without asking the site. The error is on the
// status line when the call returns, and no upload is made.
void TestSending::unreadableFileFailsAtOnce()
{
    openWith();
    f->desktop.answerFile(QStringLiteral("/nonexistent/folder/report.pdf"));
    QMetaObject::invokeMethod(chat(), "sendFileRequested");
    // Any kind of file may be sent, so this dialog has no filter, unlike the one for pictures.
    QCOMPARE(asked(), (QStringList{QStringLiteral("选择文件"), QString()}));
    QCOMPARE(f->statusLabel()->text(), QStringLiteral("文件发送失败：无法打开文件"));
    // Kept like any failed send, with the path the agent picked.
    QTRY_COMPARE(failedMarks(), 1);
    const QList<ChatMessage> stored = history(7);
    QCOMPARE(stored.size(), 1);
    QVERIFY(stored.at(0).sendFailed);
    QCOMPARE(stored.at(0).filePath, QStringLiteral("/nonexistent/folder/report.pdf"));
    QCOMPARE(f->site.requestCount(QStringLiteral("upload")), 0);
}

// The panel's signal carries only a message id. Session 7 is open, yet message 22 belongs to
// session 8, so the session has to be found from the message; using the open one would send the
// wrong session_id.
void TestSending::deleteMessageOfAnotherSession()
{
    openWith({siteMessage(7, 11, "visitor", QStringLiteral("七一")),
              siteMessage(8, 21, "visitor", QStringLiteral("八一")),
              siteMessage(8, 22, "visitor", QStringLiteral("八二"))});
    QCOMPARE(Workbench::historyIds(8), (QList<qint64>{21, 22}));
    f->site.setReply(QStringLiteral("delete_message"), FakeReply::fail(2, QStringLiteral("记录不存在")));
    // The type named in Q_ARG must match the signal's parameter, or the call by name finds nothing
    // to invoke.
    QMetaObject::invokeMethod(chat(), "deleteMessageRequested", Q_ARG(qlonglong, 22));
    // Removed locally at once, before the site has answered. The refusal that follows is reported
    // but does not bring the message back.
    QCOMPARE(Workbench::historyIds(8), QList<qint64>{21});
    QCOMPARE(Workbench::historyIds(7), QList<qint64>{11});
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("them:七一")});
    QVERIFY(f->site.waitForAction(QStringLiteral("delete_message")));
    const FakeRequest r = f->site.lastRequest(QStringLiteral("delete_message"));
    // Compares the full set of field names, so a missing or an extra field fails.
    QCOMPARE(r.formNames(), fieldNames({"action", "key", "session_id", "message_id"}));
    QCOMPARE(r.formValue(QStringLiteral("session_id")), QStringLiteral("8"));
    QCOMPARE(r.formValue(QStringLiteral("message_id")), QStringLiteral("22"));
    QTRY_COMPARE(f->statusLabel()->text(), QStringLiteral("删除记录失败：记录不存在"));
    // The local removal stays.
    QCOMPARE(Workbench::historyIds(8), QList<qint64>{21});
}

// Ending the open session removes its row and clears the panel without waiting for the site. A
// refusal shows on the status line only, and the row stays away.
void TestSending::deleteSelectedSession()
{
    openWith({siteMessage(7, 11, "visitor", QStringLiteral("七一"))});
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("them:七一")});
    f->site.setReply(QStringLiteral("close_session"), FakeReply::fail(4, QStringLiteral("会话不属于你")));
    // Two answers are prepared: the menu entry, then the button of the question it leads to. Both
    // must be in place before the menu is opened.
    f->desktop.answerMenu(QStringLiteral("删除该会话"));
    f->desktop.answerQuestion(QStringLiteral("结束会话"));
    emit f->list()->customContextMenuRequested(rowRect(7).center());
    QCOMPARE(f->desktop.menus.size(), 1);
    QCOMPARE(f->desktop.menus.at(0).texts,
             (QStringList{QStringLiteral("删除该会话"), QStringLiteral("标为未读"), QStringLiteral("导出聊天记录…")}));
    QCOMPARE(f->rowIds(), QList<int>{8});
    QTRY_VERIFY(f->shownMessages().isEmpty());
    QStringList labels;
    for (QLabel *l : chat()->findChildren<QLabel *>())
        labels << l->text();
    // With no session open, the panel falls back to its general title.
    QVERIFY(labels.contains(QStringLiteral("在线客服")));
    QVERIFY(f->site.waitForAction(QStringLiteral("close_session")));
    QCOMPARE(f->site.lastRequest(QStringLiteral("close_session")).formValue(QStringLiteral("session_id")),
             QStringLiteral("7"));
    QTRY_COMPARE(f->statusLabel()->text(), QStringLiteral("删除会话失败：会话不属于你"));
    QCOMPARE(f->rowIds(), QList<int>{8});
    // The history stays on disk.
    QCOMPARE(Workbench::historyIds(7), QList<qint64>{11});
}

// An empty answer means that no button is scripted for the question, which stands for closing it
// without a choice.
void TestSending::endingAsksFirst_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("ends");
    QTest::newRow("dismissed") << QString() << false;
    QTest::newRow("cancelled") << QStringLiteral("取消") << false;
    QTest::newRow("confirmed") << QStringLiteral("结束会话") << true;
}

void TestSending::endingAsksFirst()
{
    QFETCH(QString, answer);
    QFETCH(bool, ends);
    // Named as a web page may name a visitor: long, and looking like markup.
    m_sessions =
        QJsonArray{QJsonObject{{QStringLiteral("id"), 7},
                               {QStringLiteral("visitor_name"), QStringLiteral("<b>李</b>来自上海的老客户张先生")}},
                   QJsonObject{{QStringLiteral("id"), 8}, {QStringLiteral("visitor_name"), QStringLiteral("访客8")}}};
    openWith({siteMessage(7, 11, "visitor", QStringLiteral("七一"))});
    f->desktop.answerMenu(QStringLiteral("删除该会话"));
    if (!answer.isEmpty())
        f->desktop.answerQuestion(answer);
    emit f->list()->customContextMenuRequested(rowRect(7).center());

    QCOMPARE(f->desktop.questions.size(), 1);
    // The question uses a shortened name: of the 19 characters sent by the site, 13 stay, followed
    // by an ellipsis. The tags count as characters and are neither interpreted nor removed.
    const FakeDesktop::Asked asked = f->desktop.questions.at(0);
    QCOMPARE(asked.parent, f->window.get());
    // The name as the list shows it, the markup as written.
    QCOMPARE(asked.question.text, QStringLiteral("结束与 <b>李</b>来自上海的… 的会话？访客将看到会话已结束。"));
    // The default and the cancel button are both the harmless one, so confirming or dismissing the
    // question by habit does not end the conversation.
    QCOMPARE(asked.question.buttons.value(asked.question.defaultButton), QStringLiteral("取消"));
    QCOMPARE(asked.question.buttons.value(asked.question.cancelButton), QStringLiteral("取消"));
    QVERIFY(asked.question.buttons.contains(QStringLiteral("结束会话")));

    // Every request made is answered; a close asked for has reached the site by then.
    QTRY_VERIFY(network()->findChildren<QNetworkReply *>().isEmpty());
    // Zero means something only after all requests have been answered, hence the wait before it.
    // Of the three rows, only the confirmed one expects a close.
    QCOMPARE(f->site.requestCount(QStringLiteral("close_session")), ends ? 1 : 0);
    QCOMPARE(f->rowIds(), ends ? QList<int>{8} : (QList<int>{7, 8}));
    QTRY_COMPARE(f->shownMessages(), ends ? QStringList() : QStringList{QStringLiteral("them:七一")});
    // The same in all rows: ending a session leaves its history on disk.
    QCOMPARE(Workbench::historyIds(7), QList<qint64>{11});
}

// A right click on another row selects it and opens a menu with an event loop of its own. During
// that loop the panel must show the new conversation alone, without bubbles of the old one.
void TestSending::rightClickOnAnotherRowShowsOneConversation()
{
    openWith({siteMessage(7, 11, "visitor", QStringLiteral("七一")),
              siteMessage(7, 12, "visitor", QStringLiteral("七二")),
              siteMessage(8, 21, "visitor", QStringLiteral("八一"))});
    f->window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f->window.get()));
    QTRY_COMPARE(visibleBubbles(), (QStringList{QStringLiteral("七一"), QStringLiteral("七二")}));

    // What the panel shows while the menu is open, its own event loop running as QMenu's does.
    QStringList duringMenu;
    // The fake desktop calls this in place of showing the menu, so whatever it records is the
    // state while the menu is open.
    f->desktop.answerMenuWith([&](QMenu *, const QPoint &) -> QAction * {
        QEventLoop loop;
        // Gives layout and repainting 50 ms to run inside the nested loop. Objects passed to
        // deleteLater() in the outer loop are not deleted here, so a panel that relies on that
        // alone would still show the old bubbles.
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
        duringMenu = visibleBubbles();
        // No entry is chosen, so the menu changes nothing by itself.
        return nullptr;
    });
    // The press arrives from the event loop, as from the desktop.
    const QPoint at = rowRect(8).center();
    QEventLoop outer;
    // Posted to the outer loop so that the menu's loop is nested inside a running one; called
    // directly, the press would run outside any loop and deferred deletions would behave
    // differently.
    QTimer::singleShot(0, f->list(), [&] {
        QTest::mousePress(f->list()->viewport(), Qt::RightButton, {}, at);
        // If the simulated press has not led to a menu by itself, the request is emitted by hand;
        // if it has, a second menu must not open.
        if (f->desktop.menus.isEmpty())
            emit f->list()->customContextMenuRequested(at);
        outer.quit();
    });
    outer.exec();
    QCOMPARE(f->desktop.menus.size(), 1);
    QCOMPARE(duringMenu, QStringList{QStringLiteral("八一")});
    QTest::mouseRelease(f->list()->viewport(), Qt::RightButton, {}, at);
    QTRY_COMPARE(visibleBubbles(), QStringList{QStringLiteral("八一")});
}

// Checks three notices in turn: typing started, input emptied, and the idle timer running out. The
// third is timed from the last change but goes to whichever session is open at that moment.
void TestSending::typingNotices()
{
    openWith();
    input()->setFocus();
    QTest::keyClicks(input(), QStringLiteral("a"));
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_typing"), 1));
    FakeRequest r = f->site.lastRequest(QStringLiteral("agent_typing"));
    QCOMPARE(r.formNames(), fieldNames({"action", "key", "session_id", "typing"}));
    QCOMPARE(r.formValue(QStringLiteral("typing")), QStringLiteral("1"));
    QCOMPARE(r.formValue(QStringLiteral("session_id")), QStringLiteral("7"));

    // Removing the only character empties the input, which is reported at once as typing 0.
    QTest::keyClick(input(), Qt::Key_Backspace);
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_typing"), 2));
    QCOMPARE(f->site.lastRequest(QStringLiteral("agent_typing")).formValue(QStringLiteral("typing")),
             QStringLiteral("0"));

    // The idle notice goes to the session selected when it fires, 2500 ms after the last change.
    auto *idle = f->window->findChild<QTimer *>(QStringLiteral("typingIdleTimer"));
    QVERIFY(idle->isActive());
    QCOMPARE(idle->interval(), 2500);
    QVERIFY(idle->isSingleShot());
    // The session is changed while the timer runs, so the last notice has to name 8 although the
    // typing was done in 7.
    QTest::mousePress(f->list()->viewport(), Qt::LeftButton, {}, rowRect(8).center());
    // Waits up to 5000 ms, twice the timer's 2500.
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_typing"), 3, 5000));
    r = f->site.lastRequest(QStringLiteral("agent_typing"));
    QCOMPARE(r.formValue(QStringLiteral("typing")), QStringLiteral("0"));
    QCOMPARE(r.formValue(QStringLiteral("session_id")), QStringLiteral("8"));
    QVERIFY(!idle->isActive());
}

void TestSending::textReachesSiteAndSurvivesRestart()
{
    openWith();
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 300}}));
    // Chosen for the form encoding: an unescaped plus would arrive as a space, an ampersand would
    // end the field, and a percent sign would start an escape.
    const QString text = QStringLiteral("1+1=2 你好 & 100%");
    sendTyped(text);
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_send")));
    QCOMPARE(f->site.lastRequest(QStringLiteral("agent_send")).formValue(QStringLiteral("content")), text);
    // The copy must have the site's id on disk before the window is closed, as the restart reads
    // it from there.
    QTRY_COMPARE(Workbench::historyIds(7), QList<qint64>{300});

    // A new start shows the conversation from disk while its first poll is still unanswered.
    f->window.reset();
    f->site.clearScript();
    // The poll is never answered, so whatever the new window shows can only come from disk.
    f->site.setReply(QStringLiteral("agent_poll"), FakeReply::hanging());
    f->startWith();
    QCOMPARE(f->rowIds(), (QList<int>{7, 8}));
    QVERIFY(f->waitRestored());
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("me:") + text});
    QCOMPARE(f->statusLabel()->text(), QStringLiteral("未连接"));
}

// A reply sent right after the start must not overwrite a history that has not been loaded yet.
// Writing the new copy alone would lose messages 1 and 2.
void TestSending::sentBeforeTheHistoryIsInKeepsBoth()
{
    Workbench::writeFile(QStringLiteral("sessions.json"), R"([{"id":7,"name":"访客7","last_msg":"b"}])");
    const QByteArray onDisk = R"([{"id":1,"sessionId":7,"senderName":"访客7","type":"text","content":"a"},
                                  {"id":2,"sessionId":7,"senderName":"访客7","type":"text","content":"b"}])";
    Workbench::writeFile(QStringLiteral("history_7.json"), onDisk);
    // Keeps the site from delivering messages, so the two old ones can only come from the file.
    f->site.setReply(QStringLiteral("agent_poll"), FakeReply::hanging());
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 300}}));
    f->startWith();

    // Sent before the event loop could bring the history in: the history is taken in first, and
    // the file holds both, not the copy alone.
    emit chat()->sendText(QStringLiteral("你好"));
    // The third id is left open here, since it changes from a local one to 300 when the answer
    // comes; only the old ids and the total of three are fixed.
    QCOMPARE(Workbench::historyIds(7).mid(0, 2), (QList<qint64>{1, 2}));
    QCOMPARE(Workbench::historyIds(7).size(), 3);
    QVERIFY(f->waitRestored());
    QTRY_COMPARE(Workbench::historyIds(7), (QList<qint64>{1, 2, 300}));
    QCOMPARE(f->shownMessages(),
             (QStringList{QStringLiteral("them:a"), QStringLiteral("them:b"), QStringLiteral("me:你好")}));
}

// Each row is one way in which the site can be out of reach. In the last one the queue must also
// survive a restart, so it has to be restored from disk.
void TestSending::repliesWrittenDuringAnOutageGoByThemselves_data()
{
    QTest::addColumn<FakeReply>("outage");
    // The site stops listening: no connection at all.
    QTest::addColumn<bool>("down");
    QTest::addColumn<bool>("restarted");
    const FakeReply unavailable = FakeReply::raw(503, "<html>Service Unavailable</html>");
    QTest::newRow("HTTP 503") << unavailable << false << false;
    QTest::newRow("no answer in time") << FakeReply::hanging() << false << false;
    // The reply in this row is never served, because the site is stopped before the first send.
    QTest::newRow("no connection") << unavailable << true << false;
    QTest::newRow("HTTP 502, the program restarted before the site is back")
        << FakeReply::raw(502, "<html>Bad Gateway</html>") << false << true;
}

// The first reply meets the outage and is queued; those written after it wait behind it without a
// request. Once a poll gets through, the queue empties in the order written, with the picture's
// upload in its place between the texts.
void TestSending::repliesWrittenDuringAnOutageGoByThemselves()
{
    QFETCH(FakeReply, outage);
    QFETCH(bool, down);
    QFETCH(bool, restarted);
    QScopedValueRollback<int> timeout(CsClientTuning::requestTimeoutMs, 400);
    openWith();
    // Both kinds of request fail alike, so a picture that did not wait its turn would show up in
    // the upload count.
    f->site.setReply(QStringLiteral("agent_send"), outage);
    f->site.setReply(QStringLiteral("upload"), outage);
    if (down)
        f->site.stop();
    sendTyped(QStringLiteral("一"));
    QTRY_COMPARE(queuedMarks().size(), 1);
    QCOMPARE(queuedCount(), QStringLiteral("1 条消息待发送"));
    // Nothing failed: no red mark, no error on the status line.
    QCOMPARE(failedMarks(), 0);
    QVERIFY(!f->statusLabel()->text().startsWith(QStringLiteral("发送失败")));
    // The mark shows when the reply was written, so the expected time is taken from the stored
    // message and not from the clock, which may have moved on a minute.
    const QString written = QDateTime::fromSecsSinceEpoch(history(7).at(0).createdAt).toString(QStringLiteral("HH:mm"));
    QCOMPARE(queuedMarks().at(0)->text(), QStringLiteral("待发送 ") + written);

    // Written while the first waits: behind it, without a try of their own.
    sendTyped(QStringLiteral("二"));
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("pic.png"));
    QImage image(30, 20, QImage::Format_RGB32);
    image.fill(Qt::green);
    QVERIFY(image.save(picture));
    f->desktop.answerFile(picture);
    QMetaObject::invokeMethod(chat(), "sendImageRequested");
    sendTyped(QStringLiteral("三"));
    QCOMPARE(queuedMarks().size(), 4);
    QCOMPARE(queuedCount(), QStringLiteral("4 条消息待发送"));
    // One request, the first text's try, or none if the site was not listening. More would mean
    // that later replies were tried while the first still waited.
    QCOMPARE(f->site.requestCount(QStringLiteral("agent_send")), down ? 0 : 1);
    QCOMPARE(f->site.requestCount(QStringLiteral("upload")), 0);
    // The picture takes -3, between the texts: one numbering covers all kinds of message.
    QCOMPARE(Workbench::historyIds(7), (QList<qint64>{-1, -2, -3, -4}));
    if (down)
        QVERIFY(f->site.restart());

    // The site is back, and the next poll gets through.
    const auto nextId = std::make_shared<std::atomic_int>(400);
    const auto backOnline = [&] {
        f->site.setResponder(QStringLiteral("agent_send"), [nextId](const FakeRequest &) {
            return FakeReply::ok({{QStringLiteral("message_id"), nextId->fetch_add(1)}});
        });
        f->site.setReply(QStringLiteral("upload"),
                         FakeReply::ok({{QStringLiteral("file_id"), 9},
                                        {QStringLiteral("name"), QStringLiteral("pic.png")},
                                        {QStringLiteral("url"), f->site.url(QStringLiteral("/files/9"))}}));
    };
    // The order matters: the old script is cleared before the new replies are set, and these are
    // in place before the new window starts polling.
    if (restarted) {
        f->window.reset();
        f->site.clearScript();
        backOnline();
        f->start(pollData(100, m_sessions));
        QVERIFY(f->waitRestored());
    } else {
        backOnline();
        QVERIFY(f->poll(pollData(100, m_sessions)));
    }
    // The count disappears when the last of the four has gone through, so the checks below see the
    // finished state.
    QTRY_COMPARE(queuedCount(), QString());
    QTRY_COMPARE(queuedMarks().size(), 0);
    QCOMPARE(failedMarks(), 0);

    // Once each, in the order written, after the one try that found the site down.
    const QStringList inOrder{QStringLiteral("一"), QStringLiteral("二"), QStringLiteral("pic.png"),
                              QStringLiteral("三")};
    QStringList contents;
    for (const FakeRequest &request : f->site.requests(QStringLiteral("agent_send")))
        contents << request.formValue(QStringLiteral("content"));
    // The record of requests outlives the restart. With a site that was listening, the first text
    // is there twice, five sends in all; with a stopped site its failed try never arrived, which
    // leaves four.
    QCOMPARE(contents, down ? inOrder : QStringList{QStringLiteral("一")} + inOrder);
    // The upload happened once, after the outage.
    QCOMPARE(f->site.requestCount(QStringLiteral("upload")), 1);
    // Each copy took the id the site gave its own send.
    QList<ChatMessage> stored = history(7);
    // Sorted first, so that the comparison does not depend on the order in the file. With the ids
    // in sequence, the contents must then be in the order written: 400 the first text, 402 the
    // picture.
    sortMessagesById(stored);
    QCOMPARE(messageIds(stored), (QList<qint64>{400, 401, 402, 403}));
    QStringList storedContents;
    for (const ChatMessage &message : stored) {
        storedContents << message.content;
        QVERIFY(!message.sendFailed && !message.queued);
    }
    QCOMPARE(storedContents, inOrder);
}

// The second column is the text expected in the input afterwards: unchanged when the reply is
// cancelled, with the reply on a new line behind it when it is taken back for editing.
void TestSending::queuedReplyIsTakenBack_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("input");
    QTest::newRow("cancelled") << QStringLiteral("取消发送") << QStringLiteral("正在打的字");
    QTest::newRow("edited back behind what is typed")
        << QStringLiteral("重新编辑") << QStringLiteral("正在打的字\n稍后回复您");
}

// A queued reply can still be withdrawn. It must then leave the panel, the history and the queue
// together, or it would be sent when the site is back.
void TestSending::queuedReplyIsTakenBack()
{
    QFETCH(QString, action);
    // This local name hides the helper of the same name, so the helper is called through this->
    // below.
    QFETCH(QString, input);
    openWith();
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::raw(503, "<html>Service Unavailable</html>"));
    sendTyped(QStringLiteral("稍后回复您"));
    QTRY_COMPARE(queuedMarks().size(), 1);
    // Typed but not sent, so the test can see that taking the reply back keeps what is being
    // written.
    this->input()->insertPlainText(QStringLiteral("正在打的字"));

    f->desktop.answerMenu(action);
    openLastBubbleMenu();
    // A queued reply has its own menu; the entries for a failed one are different.
    QCOMPARE(f->desktop.menus.last().texts, (QStringList{QStringLiteral("重新编辑"), QStringLiteral("取消发送")}));
    QTRY_VERIFY(f->shownMessages().isEmpty());
    QCOMPARE(Workbench::historyIds(7), QList<qint64>());
    QCOMPARE(queuedCount(), QString());
    QCOMPARE(this->input()->toPlainText(), input);

    // The site back: nothing is left to go.
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 500}}));
    // A poll that gets through would set the queue going. After two of them the count is still 1,
    // the try made during the outage.
    QVERIFY(f->poll(pollData(100, m_sessions)));
    QVERIFY(f->poll(pollData(100, m_sessions)));
    QCOMPARE(f->site.requestCount(QStringLiteral("agent_send")), 1);
    // The site never accepted the reply, so taking it back asks for no deletion there.
    QCOMPARE(f->site.requestCount(QStringLiteral("delete_message")), 0);
}

// The moc file is included after this because the class with Q_OBJECT is declared in a source
// file, and its generated code needs to see that declaration.
CS_TEST_MAIN(TestSending)
#include "tst_sending.moc"
