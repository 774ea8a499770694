/*
 * Checks how chat messages travel from a scripted site to the history files and the chat panel. A
 * case builds a Workbench, prepares files or replies, starts the window with a first poll and then
 * runs further polls one by one, comparing ids, bubble texts, alerts and request counts. Whatever
 * the window should restore must be on disk before the start. A restart is played by destroying
 * the window and emptying the list of scheduled calls, while the files and the fake site's request
 * log live on. A message has a positive id when the site gave it one and a negative id while it is
 * only local.
 */
#include "support/testfiles.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include "chat/chatwidget.h"

#include <QBuffer>
#include <QDateTime>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSemaphore>
#include <QSignalSpy>

// Incoming messages, histories and received files, driven through the fake site; checked in
// the history files, at the site and in the chat panel.
class TestMessages : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs private slots as test cases in the order declared here. A slot ending in _data
    // is no case of its own: it fills the table of rows for the slot of the same name without that
    // ending.
    void samePollMessageOnce();
    void firstCursorIsTheWatermark();
    void newMessageOfOpenSessionIsAppended();
    void historyWithNothingNewKeepsTheOpenPanel();
    void localCopyConfirmedInPlace();
    void restoredCopiesCountAsFailed();
    void messageWithoutIdGetsTemporaryId();
    void historyMergeSorts();
    void historyReplyWritesItsFileOnce();
    void historyConfirmsLocalFileCopy();
    void emptyHistoryWritesEmptyFile();
    void fileDownloadsOnceThenComesFromCache();
    void cachedPictureShowsAtOnce();
    void restoredPictureFindsTheCacheWhenShown();
    void failedDownloadReleasesKey();
    void restoredHistoryOfUnlistedSession();
    void selectingARowShowsItsMessages();
    void changeTouchesOneBubble_data();
    void changeTouchesOneBubble();
    void visitorNamedLikeTheAgent_data();
    void visitorNamedLikeTheAgent();
    void idsAsTheSiteSendsThem_data();
    void idsAsTheSiteSendsThem();
    void idsPast53BitsOverManyPolls();
    void sessionIdsThatDoNotFitAreRefused_data();
    void sessionIdsThatDoNotFitAreRefused();
};

namespace {
// Goes through ChatMessage::toJson(), so a seeded file has the same keys the store reads. The
// sender's name decides the side: 我 makes the message the agent's, and another name such as 访客5 or
// v makes it the visitor's. A negative id seeds a copy the site has not confirmed; sendFailed is
// left unset.
QJsonObject localMessage(qint64 id, int sid, const QString &sender, const QString &content)
{
    ChatMessage m;
    m.id = id;
    m.sessionId = sid;
    m.senderName = sender;
    m.fromAgent = sender == QStringLiteral("我");
    m.type = QStringLiteral("text");
    m.content = content;
    return m.toJson();
}

// Must run before the window starts, since the file is read during restoring. The session number
// in the file name and the sessionId inside each message are set separately, so callers have to
// pass the same number to both.
void writeHistory(int sid, const QJsonArray &messages)
{
    Workbench::writeFile(QStringLiteral("history_%1.json").arg(sid),
                         QJsonDocument(messages).toJson(QJsonDocument::Compact));
}

// Builds the message as a poll carries it. Its id also becomes the file key in text form: message
// 50 is cached under "50". Two messages with the same id in different sessions therefore share one
// download.
QJsonObject pictureMessage(int sid, int id, const QString &url)
{
    return QJsonObject{{QStringLiteral("session_id"), sid},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("sender"), QStringLiteral("visitor")},
                       {QStringLiteral("type"), QStringLiteral("image")},
                       {QStringLiteral("content"), QStringLiteral("a.png")},
                       {QStringLiteral("file"),
                        QJsonObject{{QStringLiteral("name"), QStringLiteral("a.png")}, {QStringLiteral("url"), url}}}};
}

// Counts by path because a file download has no action name that requestCount() could look up. The
// count covers the whole life of the fake site, restarts of the window included.
int requestsFor(const FakeSite &site, const QString &path)
{
    int count = 0;
    for (const FakeRequest &r : site.requests()) {
        if (r.path == path)
            ++count;
    }
    return count;
}

// The index is the position in the file, not the message id, and a confirmed copy keeps its
// position even when its new id is the highest. Past the end QJsonArray yields an undefined value,
// so the caller gets an empty object and its comparison fails instead of crashing.
QJsonObject historyMessage(int sid, int index)
{
    return Workbench::readArray(QStringLiteral("history_%1.json").arg(sid)).at(index).toObject();
}
} // namespace

// The same id comes twice within one reply and once more in the next, so repeats have to be
// dropped both inside a reply and against what is already stored. The alert is counted too: three
// deliveries of message 101 may sound only once.
void TestMessages::samePollMessageOnce()
{
    Workbench wb;
    wb.start(pollData(100, sessions({5})));
    // The next poll is scheduled after the first reply was handled, so a scheduled call tells that
    // the first reply is merged.
    QVERIFY(wb.waitScheduled(1));
    // The empty file shows that the history request for the new session was answered. Without this
    // wait that answer could still arrive between the polls below.
    QTRY_COMPARE(Workbench::readFile(QStringLiteral("history_5.json")), QByteArray("[]"));

    const QJsonObject hello = siteMessage(5, 101, "visitor", QStringLiteral("你好"));
    QVERIFY(wb.poll(pollData(101, sessions({5}), {hello, hello})));
    QVERIFY(wb.poll(pollData(101, sessions({5}), {hello})));
    QCOMPARE(Workbench::historyIds(5), (QList<qint64>{101}));
    // The site sends only the role "visitor"; the file holds the display name of the session
    // instead.
    QCOMPARE(historyMessage(5, 0).value(QLatin1String("senderName")).toString(), QStringLiteral("访客5"));
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:你好")}));
    QCOMPARE(wb.alerts(), 1);
}

// With the cursor at 100, message 90 counts as old and message 101 as new. Both are stored, but
// the alert count is 1 and not 2.
void TestMessages::firstCursorIsTheWatermark()
{
    Workbench wb;
    // Set before the first reply's messages are merged: only the one above the cursor alerts.
    wb.start(pollData(
        100, sessions({5}),
        {siteMessage(5, 90, "visitor", QStringLiteral("旧")), siteMessage(5, 101, "visitor", QStringLiteral("新"))}));
    QVERIFY(wb.waitScheduled(1));
    QCOMPARE(Workbench::historyIds(5), (QList<qint64>{90, 101}));
    QCOMPARE(wb.alerts(), 1);
}

void TestMessages::newMessageOfOpenSessionIsAppended()
{
    Workbench wb;
    // Session 5 is listed first and is the one on screen. Session 6 is there so that a message for
    // a conversation in the background can be shown to reach its file and not the panel.
    wb.start(pollData(100, sessions({5, 6}), {siteMessage(5, 90, "visitor", QStringLiteral("一"))}));
    QVERIFY(wb.waitScheduled(1));
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:一")}));
    auto *column = wb.window->findChild<QWidget *>(QStringLiteral("messageColumn"));
    // A QPointer becomes null when its widget is destroyed, which is how the test can tell later
    // whether this very bubble survived the next poll.
    QPointer<QWidget> first = column->findChild<QWidget *>(QStringLiteral("visitorBubble"));
    QVERIFY(first);

    QVERIFY(wb.poll(pollData(
        102, sessions({5, 6}),
        {siteMessage(5, 101, "agent", QStringLiteral("二")), siteMessage(6, 102, "visitor", QStringLiteral("别处"))})));
    // deleteLater() only posts an event. Delivering these events now makes a bubble that was
    // marked for deletion really go, otherwise the check below would pass on a widget about to
    // vanish.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Appended on the agent's side; the bubble already there was not redrawn.
    QVERIFY(first);
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:一"), QStringLiteral("me:二")}));
    QCOMPARE(Workbench::historyIds(6), (QList<qint64>{102}));
    QCOMPARE(historyMessage(5, 1).value(QLatin1String("senderName")).toString(), QStringLiteral("我"));
}

// The file is seeded in the order 3, 4, -1 and restoring sorts it to -1, 3, 4, so the agent's "hi"
// stands on top. The site's echo with id 110 and the same words takes over the place of -1 without
// a new sort: the ids read 110, 3, 4 and the panel looks as before.
void TestMessages::localCopyConfirmedInPlace()
{
    Workbench wb;
    writeHistory(5, {localMessage(3, 5, QStringLiteral("访客5"), QStringLiteral("a")),
                     localMessage(4, 5, QStringLiteral("访客5"), QStringLiteral("b")),
                     localMessage(-1, 5, QStringLiteral("我"), QStringLiteral("hi"))});
    wb.start(pollData(100, sessions({5})));
    QVERIFY(wb.waitScheduled(1));
    const QStringList before{QStringLiteral("me:hi"), QStringLiteral("them:a"), QStringLiteral("them:b")};
    QCOMPARE(wb.shownMessages(), before);
    // The session already had a history file when the poll listed it, so its history is not
    // requested.
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_history")), 0);

    QVERIFY(wb.poll(pollData(110, sessions({5}), {siteMessage(5, 110, "agent", QStringLiteral("hi"))})));
    QCOMPARE(Workbench::historyIds(5), (QList<qint64>{110, 3, 4}));
    QCOMPARE(wb.shownMessages(), before);
}

void TestMessages::restoredCopiesCountAsFailed()
{
    Workbench wb;
    // Two copies were still on their way when the program ended; their answers are lost.
    writeHistory(5, {localMessage(-2, 5, QStringLiteral("我"), QStringLiteral("hi")),
                     localMessage(-1, 5, QStringLiteral("我"), QStringLiteral("hi")),
                     localMessage(3, 5, QStringLiteral("访客5"), QStringLiteral("a"))});
    wb.start(pollData(100, sessions({5})));
    QVERIFY(wb.waitScheduled(1));
    // Reads the marks from the file in stored order. A message without the key counts as not
    // failed, because an undefined JSON value converts to false.
    const auto failed = [] {
        QList<bool> marks;
        for (const QJsonValue &m : Workbench::readArray(QStringLiteral("history_5.json")))
            marks.append(m.toObject().value(QLatin1String("sendFailed")).toBool());
        return marks;
    };
    // Restoring itself marks the two local copies, as the seeded messages carried no such mark.
    // The visitor's message has a site id and stays unmarked.
    QCOMPARE(failed(), (QList<bool>{true, true, false}));
    QCOMPARE(wb.window->findChildren<QLabel *>(QStringLiteral("failedMark")).size(), 2);

    // The site has one of them: the copy written later (-2) takes its id and is drawn again; the
    // other still waits for the agent, though the same words are confirmed now.
    QVERIFY(wb.poll(pollData(110, sessions({5}), {siteMessage(5, 110, "agent", QStringLiteral("hi"))})));
    // 110 stands in the middle because -1 comes before -2. Temporary ids are negated times, so the
    // smaller magnitude is the older message; -2 was second and is confirmed where it stood.
    QCOMPARE(Workbench::historyIds(5), (QList<qint64>{-1, 110, 3}));
    QCOMPARE(failed(), (QList<bool>{true, false, false}));
    // Waits instead of comparing once, since the replaced bubble and its mark may leave only when
    // the event loop runs.
    QTRY_COMPARE(wb.window->findChildren<QLabel *>(QStringLiteral("failedMark")).size(), 1);
    QCOMPARE(wb.shownMessages(),
             (QStringList{QStringLiteral("me:hi"), QStringLiteral("me:hi"), QStringLiteral("them:a")}));
}

// An id of 0 means that the site gave none. The message is then kept under the negated current
// time in milliseconds, which cannot collide with a positive site id. It is saved and shown, but
// raises no alert.
void TestMessages::messageWithoutIdGetsTemporaryId()
{
    Workbench wb;
    wb.start(pollData(100, sessions({5})));
    QVERIFY(wb.waitScheduled(1));
    QTRY_COMPARE(Workbench::readFile(QStringLiteral("history_5.json")), QByteArray("[]"));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(wb.poll(pollData(100, sessions({5}), {siteMessage(5, 0, "visitor", QStringLiteral("无编号"))})));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QList<qint64> ids = Workbench::historyIds(5);
    QCOMPARE(ids.size(), 1);
    // The two clock readings enclose the poll, so the negated id has to lie between them. With
    // readings of 1000 and 1005, an id of -1003 passes, while 1003 and -999 fail.
    QVERIFY2(-ids.at(0) >= before && -ids.at(0) <= after, qPrintable(QString::number(ids.at(0))));
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:无编号")}));
    QCOMPARE(wb.alerts(), 0);
}

// The poll brings 20, 21 and one message without an id, and the history brings 5, 6 and 20.
// Message 20 is in both and is kept once, which makes five entries and not six: the temporary id
// first, then 5, 6, 20, 21.
void TestMessages::historyMergeSorts()
{
    Workbench wb;
    wb.site.setReply(QStringLiteral("agent_history"),
                     FakeReply::ok(QJsonObject{{QStringLiteral("messages"),
                                                QJsonArray{siteMessage(0, 5, "visitor", QStringLiteral("旧一")),
                                                           siteMessage(0, 6, "agent", QStringLiteral("旧二")),
                                                           siteMessage(0, 20, "visitor", QStringLiteral("重"))}}}));
    wb.start(pollData(100, sessions({8}),
                      {siteMessage(8, 20, "visitor", QStringLiteral("重")),
                       siteMessage(8, 21, "visitor", QStringLiteral("新")),
                       siteMessage(8, 0, "visitor", QStringLiteral("暂"))}));
    QVERIFY(wb.waitScheduled(1));
    // Five entries can only be there once the history is merged, as the poll alone gives three.
    QTRY_COMPARE(Workbench::historyIds(8).size(), 5);
    const QList<qint64> ids = Workbench::historyIds(8);
    QVERIFY(ids.at(0) < 0);
    QCOMPARE(ids.mid(1), (QList<qint64>{5, 6, 20, 21}));
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_history")).formValue(QStringLiteral("session_id")),
             QStringLiteral("8"));
    // History rows belong to the requested session, whatever they say.
    QCOMPARE(historyMessage(8, 1).value(QLatin1String("sessionId")).toInt(), 8);
    QCOMPARE(historyMessage(8, 1).value(QLatin1String("senderName")).toString(), QStringLiteral("访客8"));
    QCOMPARE(historyMessage(8, 2).value(QLatin1String("senderName")).toString(), QStringLiteral("我"));
    QCOMPARE(wb.shownMessages(),
             (QStringList{QStringLiteral("them:暂"), QStringLiteral("them:旧一"), QStringLiteral("me:旧二"),
                          QStringLiteral("them:重"), QStringLiteral("them:新")}));
}

// The reply lists its ids from 30 down to 1, odd ones from the visitor and even ones from the
// agent, so the merge has to sort them. Saving after each message would count up to 30 writes for
// history_8.json where one is allowed.
void TestMessages::historyReplyWritesItsFileOnce()
{
    Workbench wb;
    QJsonArray history;
    for (int id = 30; id >= 1; --id)
        history.append(siteMessage(0, id, id % 2 ? "visitor" : "agent", QStringLiteral("第%1条").arg(id)));
    wb.site.setReply(QStringLiteral("agent_history"),
                     FakeReply::ok(QJsonObject{{QStringLiteral("messages"), history}}));
    wb.start(pollData(100, sessions({8})));
    // The store belongs to the window and so can be watched only after start(). The spy has to be
    // in place before waitScheduled(), which is where the first reply and its writes are waited
    // for.
    QSignalSpy written(wb.store(), &CsStore::fileWritten);
    QVERIFY(wb.waitScheduled(1));
    QTRY_COMPARE(Workbench::historyIds(8).size(), 30);
    // One more poll as a barrier for anything the history reply left behind.
    QVERIFY(wb.poll(pollData(100, sessions({8}))));
    QCOMPARE(Workbench::historyIds(8).first(), qint64(1));
    // Comparing the whole map also rules out writes to other files, and a second write by the
    // extra poll, which brought the same cursor and the same session.
    QCOMPARE(writeCounts(written), (QMap<QString, int>{{QStringLiteral("history_8.json"), 1},
                                                       {QStringLiteral("poll_cursor.json"), 1},
                                                       {QStringLiteral("sessions.json"), 1}}));
}

void TestMessages::historyConfirmsLocalFileCopy()
{
    Workbench wb;
    // The site's answer to the history request comes after the first poll was merged, and
    // confirms the agent's file message that the poll delivered without an id.
    QJsonObject echo = siteMessage(0, 30, "agent", QStringLiteral("报价.pdf"));
    echo.insert(QStringLiteral("type"), QStringLiteral("file"));
    echo.insert(QStringLiteral("file"), QJsonObject{{QStringLiteral("name"), QStringLiteral("报价.pdf")},
                                                    {QStringLiteral("url"), wb.site.url(QStringLiteral("/f/30"))}});
    wb.site.setReply(QStringLiteral("agent_history"),
                     FakeReply::ok(QJsonObject{{QStringLiteral("messages"), QJsonArray{echo}}}));
    // This copy has an id of 0 and no file object, so it is stored under a temporary id with
    // neither address nor key. The history's row has the same sender, type and name, and must
    // replace it rather than stand beside it.
    QJsonObject unconfirmed = siteMessage(5, 0, "agent", QStringLiteral("报价.pdf"));
    unconfirmed.insert(QStringLiteral("type"), QStringLiteral("file"));
    wb.start(pollData(100, sessions({5}), {unconfirmed}));
    QVERIFY(wb.waitScheduled(1));
    QTRY_COMPARE(Workbench::historyIds(5), (QList<qint64>{30}));

    const QJsonObject saved = historyMessage(5, 0);
    QCOMPARE(saved.value(QLatin1String("fileName")).toString(), QStringLiteral("报价.pdf"));
    QCOMPARE(saved.value(QLatin1String("remoteUrl")).toString(), wb.site.url(QStringLiteral("/f/30")));
    // Confirming fills in what the local copy lacked: the id as file key and the matching place in
    // the cache as path, even though no file has been fetched to that place.
    QCOMPARE(saved.value(QLatin1String("fileKey")).toString(), QStringLiteral("30"));
    QCOMPARE(saved.value(QLatin1String("filePath")).toString(), ConfiguredStore().cachedFilePath(QStringLiteral("30")));
    // Confirming starts no download.
    QVERIFY(wb.poll(pollData(100, sessions({5}))));
    QCOMPARE(requestsFor(wb.site, QStringLiteral("/f/30")), 0);
}

void TestMessages::historyWithNothingNewKeepsTheOpenPanel()
{
    Workbench wb;
    // The histories wait until the poll's message is on screen; session 5's brings only that one.
    QSemaphore answer;
    wb.site.setResponder(QStringLiteral("agent_history"), [&answer](const FakeRequest &r) {
        // Takes one permit for each request, so release(2) below lets both histories go. After 5 s
        // the wait ends and the reply is sent all the same.
        answer.tryAcquire(1, 5000);
        const bool five = r.formValue(QStringLiteral("session_id")) == QLatin1String("5");
        const QJsonArray messages =
            five ? QJsonArray{siteMessage(5, 90, "visitor", QStringLiteral("一"))} : QJsonArray();
        return FakeReply::ok(QJsonObject{{QStringLiteral("messages"), messages}});
    });
    wb.start(pollData(100, sessions({5, 6}), {siteMessage(5, 90, "visitor", QStringLiteral("一"))}));
    QVERIFY(wb.waitScheduled(1));
    // Both requests have arrived but are still unanswered, so the message now on screen can only
    // have come from the poll.
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_history"), 2));
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:一")}));
    QPointer<QWidget> first = wb.window->findChild<QWidget *>(QStringLiteral("visitorBubble"));
    QVERIFY(first);

    answer.release(2);
    // Session 5's file cannot serve as a signal, because its content does not change. Session 6's
    // file appears with its answer, and the poll after it gives the other answer time to be
    // handled as well.
    QTRY_COMPARE(Workbench::readFile(QStringLiteral("history_6.json")), QByteArray("[]"));
    QVERIFY(wb.poll(pollData(100, sessions({5, 6}))));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Nothing was new: the panel, and where the agent may have scrolled to, stay as they were.
    QVERIFY(first);
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:一")}));
}

// An empty history that was answered and a history that was refused must stay distinguishable on
// disk: session 9 gets a file holding an empty list, session 10 gets no file.
void TestMessages::emptyHistoryWritesEmptyFile()
{
    Workbench wb;
    wb.site.setResponder(QStringLiteral("agent_history"), [](const FakeRequest &r) {
        return r.formValue(QStringLiteral("session_id")) == QLatin1String("9")
                   ? FakeReply::ok(QJsonObject{{QStringLiteral("messages"), QJsonArray()}})
                   : FakeReply::fail(1, QStringLiteral("没有权限"));
    });
    wb.start(pollData(100, sessions({9, 10})));
    QVERIFY(wb.waitScheduled(1));
    // The refused request has to reach the site before its missing file means anything; otherwise
    // the last check could pass merely because nothing was asked yet.
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_history"), 2));
    QTRY_COMPARE(Workbench::readFile(QStringLiteral("history_9.json")), QByteArray("[]"));
    // A failed history writes nothing.
    QVERIFY(wb.poll(pollData(100, sessions({9, 10}))));
    QCOMPARE(Workbench::readFile(QStringLiteral("history_10.json")), QByteArray("<missing>"));
}

void TestMessages::fileDownloadsOnceThenComesFromCache()
{
    Workbench wb;
    const QByteArray png = pngBytes();
    // The reply is held back so that the first download is still running when the second message
    // with the same key is handled.
    wb.site.setReply(QStringLiteral("/files/a.png"),
                     FakeReply::file(png, "image/png").heldUntil(QStringLiteral("download")));
    wb.start(pollData(100, sessions({5, 6})));
    QVERIFY(wb.waitScheduled(1));
    QTRY_COMPARE(Workbench::readFile(QStringLiteral("history_6.json")), QByteArray("[]"));
    // Pictures are decoded when first painted.
    wb.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(wb.window.get()));

    // Two messages with the same file key while the first download runs: one download.
    const QString url = wb.site.url(QStringLiteral("/files/a.png"));
    QVERIFY(wb.poll(pollData(100, sessions({5, 6}), {pictureMessage(5, 50, url), pictureMessage(6, 50, url)})));
    // Until the file has arrived the bubble shows the placeholder text. Seeing it here also proves
    // that the download had not finished before the release.
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:[图片]")}));
    wb.site.release(QStringLiteral("download"));
    QTRY_COMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:picture")}));

    // The test asks a store of its own for the cache path, so the expected place follows the
    // store's rule and is not written out here.
    ConfiguredStore store;
    const QString cached = store.cachedFilePath(QStringLiteral("50"));
    QFile file(cached);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), png);
    const QJsonObject saved = historyMessage(5, 0);
    QCOMPARE(saved.value(QLatin1String("filePath")).toString(), cached);
    QCOMPARE(saved.value(QLatin1String("fileKey")).toString(), QStringLiteral("50"));
    QCOMPARE(saved.value(QLatin1String("remoteUrl")).toString(), url);
    QCOMPARE(saved.value(QLatin1String("fileName")).toString(), QStringLiteral("a.png"));
    QCOMPARE(requestsFor(wb.site, QStringLiteral("/files/a.png")), 1);

    // After a restart the picture comes from the cache.
    wb.window.reset();
    // Drops the calls of the destroyed window, so that the waitScheduled(1) below answers to the
    // new window.
    wb.scheduled.clear();
    wb.start(pollData(100, sessions({5, 6})));
    wb.window->show();
    QTRY_COMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:picture")}));
    QVERIFY(wb.waitScheduled(1));
    // Still 1 and not 2: the fake site was not replaced at the restart, so a second download would
    // have been added to the count.
    QCOMPARE(requestsFor(wb.site, QStringLiteral("/files/a.png")), 1);
}

void TestMessages::cachedPictureShowsAtOnce()
{
    Workbench wb;
    ConfiguredStore store;
    // The name has to match the id of the message polled below, 77 as text, because that is the
    // key the picture is looked up by.
    QFile cached(store.cachedFilePath(QStringLiteral("77")));
    QVERIFY(cached.open(QIODevice::WriteOnly));
    cached.write(pngBytes());
    // Closing writes out what QFile still buffers. The store would otherwise find an incomplete
    // picture.
    cached.close();
    wb.start(pollData(100, sessions({5})));
    QVERIFY(wb.waitScheduled(1));
    wb.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(wb.window.get()));
    QVERIFY(wb.poll(pollData(100, sessions({5}), {pictureMessage(5, 77, wb.site.url(QStringLiteral("/p/77")))})));
    QTRY_COMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:picture")}));
    // A picture on screen with no request for its address can only have come from the cache.
    QCOMPARE(requestsFor(wb.site, QStringLiteral("/p/77")), 0);
}

void TestMessages::restoredPictureFindsTheCacheWhenShown()
{
    Workbench wb;
    ConfiguredStore store;
    QFile cached(store.cachedFilePath(QStringLiteral("77")));
    QVERIFY(cached.open(QIODevice::WriteOnly));
    cached.write(pngBytes());
    cached.close();
    ChatMessage picture;
    picture.id = 77;
    picture.sessionId = 5;
    picture.senderName = QStringLiteral("访客5");
    picture.type = QStringLiteral("image");
    picture.content = QStringLiteral("a.png");
    picture.fileKey = QStringLiteral("77");
    // The saved path leads nowhere, so the picture can be found only through its file key.
    picture.filePath = QStringLiteral("/gone/a.png");
    writeHistory(5, {picture.toJson()});
    // Taken before the start, to be compared byte for byte at the end: finding the picture in the
    // cache must not rewrite the history.
    const QByteArray onDisk = Workbench::readFile(QStringLiteral("history_5.json"));
    // Lists the session on disk, so its row and its messages can be shown without an answer from
    // the site.
    Workbench::writeFile(QStringLiteral("sessions.json"), R"([{"id":5,"name":"访客5","last_msg":"[图片]"}])");
    // The first poll is never answered. Whatever appears on screen was therefore restored, not
    // received.
    wb.site.setReply(QStringLiteral("agent_poll"), FakeReply::hanging());
    wb.startWith();
    wb.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(wb.window.get()));
    QVERIFY(wb.waitRestored());

    // The picture comes from the cache once its message is shown; the file keeps what it said.
    QTRY_COMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:picture")}));
    QCOMPARE(Workbench::readFile(QStringLiteral("history_5.json")), onDisk);
}

void TestMessages::failedDownloadReleasesKey()
{
    Workbench wb;
    wb.start(pollData(100, sessions({5, 6})));
    QVERIFY(wb.waitScheduled(1));
    const QString url = wb.site.url(QStringLiteral("/files/missing.png"));
    // The network manager is a child of the store. Its finished signal is the only moment to wait
    // for, as a failed download changes neither the bubble nor the file.
    auto *downloads = wb.window->findChild<CsStore *>()->findChild<QNetworkAccessManager *>();
    QSignalSpy finished(downloads, &QNetworkAccessManager::finished);
    QVERIFY(wb.poll(pollData(100, sessions({5, 6}), {pictureMessage(5, 60, url)})));
    // The store's completion runs within the same emission.
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(requestsFor(wb.site, QStringLiteral("/files/missing.png")), 1);
    // The 404 leaves the message at its cache path with nothing there.
    ConfiguredStore store;
    QCOMPARE(historyMessage(5, 0).value(QLatin1String("filePath")).toString(),
             store.cachedFilePath(QStringLiteral("60")));
    // The path in the history says where the file would be, not that it exists. A failure must
    // leave no file there, or the key would pass for cached.
    QVERIFY(!store.hasCachedFile(QStringLiteral("60")));
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:[图片]")}));

    // The key is free again once the failure is handled, so the same key may try once more.
    QVERIFY(wb.poll(pollData(100, sessions({5, 6}), {pictureMessage(6, 60, url)})));
    // The second message has the same key, 60, but belongs to session 6. Were the key still marked
    // as running, no request would follow and the count would stay at 1.
    QTRY_COMPARE(finished.count(), 2);
    QCOMPARE(requestsFor(wb.site, QStringLiteral("/files/missing.png")), 2);
}

// A history file alone makes no row; the session appears when a poll lists it, and then shows what
// was restored. The seeded order 3, 1, 2 has to come out as 1, 2, 3, which reads a, b, c.
void TestMessages::restoredHistoryOfUnlistedSession()
{
    Workbench wb;
    writeHistory(42, {localMessage(3, 42, QStringLiteral("v"), QStringLiteral("c")),
                      localMessage(1, 42, QStringLiteral("v"), QStringLiteral("a")),
                      localMessage(2, 42, QStringLiteral("我"), QStringLiteral("b"))});
    // This file name has no session number. It must not disturb the restoring, and no row may come
    // of it.
    Workbench::writeFile(QStringLiteral("history_abc.json"),
                         QJsonDocument(QJsonArray{localMessage(1, 0, QStringLiteral("v"), QStringLiteral("z"))})
                             .toJson(QJsonDocument::Compact));
    // Restoring drops an unconfirmed copy of a confirmed message and rewrites the file.
    writeHistory(43, {localMessage(-1, 43, QStringLiteral("我"), QStringLiteral("hi")),
                      localMessage(7, 43, QStringLiteral("我"), QStringLiteral("hi"))});
    wb.start(pollData(100, QJsonArray()));
    QVERIFY(wb.waitRestored());
    QCOMPARE(Workbench::historyIds(43), (QList<qint64>{7}));
    QCOMPARE(wb.rowCount(), 0);
    QVERIFY(wb.waitScheduled(1));

    QVERIFY(wb.poll(pollData(100, sessions({42}))));
    QCOMPARE(wb.rowIds(), (QList<int>{42}));
    QCOMPARE(wb.shownMessages(),
             (QStringList{QStringLiteral("them:a"), QStringLiteral("me:b"), QStringLiteral("them:c")}));
    // One more poll as a barrier for anything the last one sent.
    QVERIFY(wb.poll(pollData(100, sessions({42}))));
    // Session 42 is new to the list but not to the store, so its history is not requested.
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_history")), 0);
}

void TestMessages::selectingARowShowsItsMessages()
{
    Workbench wb;
    wb.start(pollData(
        100, sessions({5, 6}),
        {siteMessage(5, 90, "visitor", QStringLiteral("五")), siteMessage(6, 91, "visitor", QStringLiteral("六"))}));
    QVERIFY(wb.waitScheduled(1));
    // Nothing was selected yet: the first session of the list is opened by itself.
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:五")}));
    auto *title = wb.window->findChild<QLabel *>(QStringLiteral("chatTitle"));
    QCOMPARE(title->text(), QStringLiteral("访客5"));
    // Both sessions were new to the first poll, so both histories were asked for then.
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_history"), 2));

    wb.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(wb.window.get()));
    QListView *list = wb.list();
    // The events below go to the window, so the centre of the row has to be converted from the
    // coordinates of the list's viewport. The window must be on screen by then, as the row's
    // rectangle depends on the layout.
    const QPoint at = list->viewport()->mapTo(wb.window.get(), list->visualRect(wb.row(6)).center());
    // Sent to the window and not to the list, so that Qt finds the widget under the pointer
    // itself, as it does for a real click.
    QTest::mousePress(wb.window->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(wb.window->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    QCOMPARE(title->text(), QStringLiteral("访客6"));
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:六")}));
    // Selecting asks the site for nothing.
    QVERIFY(wb.poll(pollData(100, sessions({5, 6}))));
    // Both requests date from the start; the click and the poll after it added none.
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_history")), 2);
}

CS_TEST_MAIN(TestMessages)
void TestMessages::visitorNamedLikeTheAgent_data()
{
    QTest::addColumn<QString>("name");
    // 我 is the name the agent's own messages are stored under. A visitor of that name shows
    // whether the side is decided by the role or by the name.
    QTest::newRow("named 我") << QStringLiteral("我");
    // With its markup interpreted, this name would look the same as the agent's. The row must show
    // it literally.
    QTest::newRow("named <b>我</b>") << QStringLiteral("<b>我</b>");
}

// A visitor's message has to count as unread, start the waiting time, sound the alert and stand on
// the visitor's side, whatever the visitor is called. The restart checks that the saved message
// keeps its side as well.
void TestMessages::visitorNamedLikeTheAgent()
{
    QFETCH(QString, name);
    Workbench wb;
    // The repeat is told apart from the waiting time's refresh by its delay.
    wb.desktop.setNow(QDateTime::fromSecsSinceEpoch(1714550400 + 10));
    CsConfig::instance()->alertRepeat = true;
    // 45 seconds become the delay of 45000 ms by which the repeat is found below.
    CsConfig::instance()->alertRepeatSeconds = 45;
    // Session 4 comes first and is opened at the start, so session 5 stays in the background,
    // where its badge and waiting time can be checked.
    const QJsonArray list{
        QJsonObject{{QStringLiteral("id"), 4}, {QStringLiteral("visitor_name"), QStringLiteral("甲")}},
        QJsonObject{{QStringLiteral("id"), 5}, {QStringLiteral("visitor_name"), name}, {QStringLiteral("unread"), 1}}};
    wb.start(pollData(10, list));
    QVERIFY(wb.waitScheduled(1));
    QVERIFY(wb.poll(pollData(11, list, {siteMessage(5, 11, "visitor", QStringLiteral("在吗"))})));

    QCOMPARE(wb.rowLabel(5, QStringLiteral("sessionName")), name);
    QCOMPARE(wb.rowLabel(5, QStringLiteral("sessionBadge")), QStringLiteral("1"));
    QCOMPARE(wb.rowLabel(5, QStringLiteral("sessionWaiting")), QStringLiteral("等待 0 分钟"));
    QCOMPARE(wb.desktop.sounds.size(), 1);
    // A cancelled call stays in the list, so the delay alone does not identify the repeat that is
    // still due.
    const auto repeat = std::find_if(wb.scheduled.begin(), wb.scheduled.end(), [](const FakeDesktop::Scheduled &s) {
        return s.delayMs == 45000 && !s.cancelled();
    });
    QVERIFY(repeat != wb.scheduled.end());
    // Runs the repeat by hand, without waiting 45 real seconds. The check before it keeps a
    // missing entry from being dereferenced.
    repeat->run();
    // Still waiting for an answer: the alert comes again.
    QCOMPARE(wb.desktop.sounds.size(), 2);

    // After a restart the message is still the visitor's.
    wb.window.reset();
    wb.scheduled.clear();
    wb.start(pollData(11, list));
    QVERIFY(wb.waitScheduled(1));
    QCOMPARE(wb.rowLabel(5, QStringLiteral("sessionWaiting")), QStringLiteral("等待 0 分钟"));
    emit wb.list()->pressed(wb.row(5));
    QTRY_COMPARE(wb.shownMessages(), QStringList{QStringLiteral("them:在吗")});
}

void TestMessages::idsAsTheSiteSendsThem_data()
{
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<qint64>("id");
    // The values sit at the edges of number types: 2^31-1 is the last that fits a signed 32-bit
    // integer, 2^31 and 3e9 are beyond it, and 2^53+1 is the first positive whole number a double
    // cannot hold.
    const QList<QPair<const char *, qint64>> values{
        {"2^31-1", 2147483647}, {"2^31", 2147483648}, {"3e9", 3000000000}, {"2^53+1", 9007199254740993}};
    for (const auto &value : values) {
        const QByteArray digits = QByteArray::number(value.second);
        QTest::newRow(qPrintable(QStringLiteral("%1 as a number").arg(QLatin1String(value.first))))
            << digits << value.second;
        // The quotes become part of the reply, so the same digits are sent once as a JSON number
        // and once as a JSON string. Both have to give the same id.
        QTest::newRow(qPrintable(QStringLiteral("%1 as a string").arg(QLatin1String(value.first))))
            << '"' + digits + '"' << value.second;
    }
}

// The id enters by three ways: session 6 gets it from a poll, session 7 from its history and
// session 5 from the answer to a sent message. Each file must then hold exactly this id, before
// and after a restart.
void TestMessages::idsAsTheSiteSendsThem()
{
    QFETCH(QByteArray, written);
    QFETCH(qint64, id);
    const QByteArray sessionList = R"([{"id":5,"visitor_name":"甲"},{"id":6,"visitor_name":"乙"},)"
                                   R"({"id":7,"visitor_name":"丙"}])";
    // Puts the reply together as text so that the digits reach the parser exactly as written. The
    // same digits serve as cursor, which tests the cursor's precision along with the ids.
    const auto pollReply = [&](const QByteArray &messages) {
        return FakeReply::okData(R"({"cursor":)" + written + R"(,"sessions":)" + sessionList + R"(,"messages":)" +
                                 messages + '}');
    };
    const QByteArray polled = R"([{"session_id":6,"id":)" + written +
                              R"(,"sender":"visitor","type":"text","content":"轮询","created_at":1714550400}])";
    Workbench wb;
    // Each session's list holds the id once, each by another path.
    wb.site.setResponder(QStringLiteral("agent_history"), [written](const FakeRequest &request) {
        if (request.formValue(QStringLiteral("session_id")) != QLatin1String("7"))
            return FakeReply::okData(R"({"messages":[]})");
        return FakeReply::okData(R"({"messages":[{"id":)" + written +
                                 R"(,"sender":"visitor","type":"text","content":"历史","created_at":1714550400}]})");
    });
    wb.site.setReply(QStringLiteral("agent_send"), FakeReply::okData(R"({"message_id":)" + written + '}'));
    wb.site.queueReply(QStringLiteral("agent_poll"), pollReply("[]"));
    wb.startWith();
    QVERIFY(wb.waitScheduled(1));

    // The cursor goes back as it came.
    QVERIFY(wb.poll(pollReply(polled)));
    // The request carries the cursor of the reply before it. A detour through a double would turn
    // 9007199254740993 into 9007199254740992 here.
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QString::number(id));
    // Emits the panel's own signal, as if the agent had sent the text. It goes to session 5, which
    // is open as the first in the list.
    emit wb.window->findChild<ChatWidget *>()->sendText(QStringLiteral("发送"));
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_send"), 1));
    for (int sid : {5, 6, 7})
        QTRY_COMPARE(Workbench::historyIds(sid), QList<qint64>{id});

    // Read back after a restart: the same message polled again is one the list knows.
    wb.window.reset();
    wb.scheduled.clear();
    // Delivers message 6 a second time to the new window. If its id had lost a digit on the way to
    // the file or back, it would be taken for a new message and the file would hold two.
    wb.site.queueReply(QStringLiteral("agent_poll"), pollReply(polled));
    wb.startWith();
    QVERIFY(wb.waitRestored());
    QVERIFY(wb.waitScheduled(1));
    QVERIFY(wb.poll(pollReply("[]")));
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QString::number(id));
    for (int sid : {5, 6, 7})
        QCOMPARE(Workbench::historyIds(sid), QList<qint64>{id});
    QCOMPARE(wb.shownMessages(), QStringList{QStringLiteral("me:发送")});
    auto *bubble = wb.window->findChild<QWidget *>(QStringLiteral("agentBubble"));
    QVERIFY(bubble);
    // The bubble carries the id as a property, one more place where it must survive in full.
    QCOMPARE(bubble->property("messageId").toLongLong(), id);
}

// A site whose ids are past 2^53, answering "after" as a site does: the rows stay one per message
// over many polls and a restart, and what was read stays read.
void TestMessages::idsPast53BitsOverManyPolls()
{
    const qint64 base = 9007199254740993; // 2^53 + 1: a double makes it 2^53
    struct Message
    {
        int sid;
        qint64 id;
        const char *content;
    };
    // The list has to stay in ascending order, since the cursor is taken from its last entry.
    // Stored as doubles, the ids 2^53+1, 2^53+2 and 2^53+3 would become 2^53, 2^53+2 and 2^53+4,
    // so two of the three would no longer match.
    const QList<Message> site{{6, base, "二"}, {5, base + 1, "一"}, {5, base + 2, "三"}};
    // Returns the messages above the cursor, for one session or, with sid 0, for all of them. A
    // cursor of base leaves out the first message and gives the two of session 5.
    const auto messagesJson = [site](int sid, qint64 after) {
        QByteArray out = "[";
        for (const Message &m : site) {
            if (m.id <= after || (sid != 0 && m.sid != sid))
                continue;
            // A length above 1 means that something follows the opening bracket, so a comma is due
            // before the next entry.
            if (out.size() > 1)
                out += ',';
            out += R"({"session_id":)" + QByteArray::number(m.sid) + R"(,"id":)" + QByteArray::number(m.id) +
                   R"(,"sender":"visitor","type":"text","content":")" + m.content + R"(","created_at":1714550400})";
        }
        return out + ']';
    };
    Workbench wb;
    wb.site.setResponder(QStringLiteral("agent_poll"), [&](const FakeRequest &request) {
        // A missing or unreadable value converts to 0, which makes the site send everything.
        const qint64 after = request.queryValue(QStringLiteral("after")).toLongLong();
        const qint64 cursor = qMax(after, site.last().id);
        // The site goes on reporting one unread message for session 6 even after the agent has
        // read it. The badge can stay away only if the window remembers what was read.
        return FakeReply::okData(R"({"cursor":)" + QByteArray::number(cursor) +
                                 R"(,"sessions":[{"id":5,"unread":2},{"id":6,"unread":1}],"messages":)" +
                                 messagesJson(0, after) + '}');
    });
    wb.site.setResponder(QStringLiteral("agent_history"), [&](const FakeRequest &request) {
        return FakeReply::okData(R"({"messages":)" +
                                 messagesJson(request.formValue(QStringLiteral("session_id")).toInt(), 0) + '}');
    });
    // The polls are the calls due in 2 s; the refresh of the waiting times is scheduled beside them.
    int lastRun = -1;
    const auto nextPoll = [&wb, &lastRun] {
        // Searches backwards for the newest poll that is still due and stops at the last one run,
        // so no call runs twice. -1 means that none is scheduled yet.
        for (int i = wb.scheduled.size() - 1; i > lastRun; --i) {
            if (wb.scheduled.at(i).delayMs == 2000 && wb.scheduled.at(i).owner == QLatin1String("PollLoop") &&
                !wb.scheduled.at(i).cancelled())
                return i;
        }
        return -1;
    };
    const auto pollTimes = [&](int times) {
        for (int i = 0; i < times; ++i) {
            if (!QTest::qWaitFor([&] { return nextPoll() >= 0; }, 5000))
                return false;
            // Noted before the call runs, so that a poll scheduled from then on has a higher index
            // and is found by the next search.
            lastRun = nextPoll();
            wb.scheduled.at(lastRun).run();
        }
        // The next poll is scheduled after the last reply was handled, so waiting for it makes
        // sure that the checks after pollTimes() see the result of every round.
        return QTest::qWaitFor([&] { return nextPoll() >= 0; }, 5000);
    };
    const QStringList shownOf5{QStringLiteral("them:一"), QStringLiteral("them:三")};
    wb.desktop.setNow(QDateTime::fromSecsSinceEpoch(1714550400 + 10));
    wb.startWith();
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_history"), 2));
    QVERIFY(pollTimes(5));
    QCOMPARE(wb.shownMessages(), shownOf5);
    // Read 6, then back to 5.
    emit wb.list()->pressed(wb.row(6));
    QCOMPARE(wb.shownMessages(), QStringList{QStringLiteral("them:二")});
    emit wb.list()->pressed(wb.row(5));
    // Five more replies claim an unread message in session 6, and none of them may bring its badge
    // back.
    QVERIFY(pollTimes(5));
    QCOMPARE(wb.shownMessages(), shownOf5);
    QCOMPARE(wb.rowLabel(6, QStringLiteral("sessionBadge")), QStringLiteral("<none>"));

    // After a restart the site sends everything again from cursor 0.
    wb.window.reset();
    wb.scheduled.clear();
    // The list was emptied, so indices start at 0 again. With the old value the search would pass
    // over the new window's first polls.
    lastRun = -1;
    wb.startWith();
    QVERIFY(wb.waitRestored());
    QVERIFY(pollTimes(5));
    // Each window polls once at the start, then as it is told.
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_poll")), (1 + 10) + (1 + 5));
    QCOMPARE(wb.statusLabel()->text(), QStringLiteral("● 已连接"));
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QString::number(base + 2));
    QCOMPARE(wb.shownMessages(), shownOf5);
    QCOMPARE(Workbench::historyIds(5), (QList<qint64>{base + 1, base + 2}));
    QCOMPARE(Workbench::historyIds(6), QList<qint64>{base});
    // The new window received the message and the site's unread count again, so what was read must
    // have been restored from disk.
    QCOMPARE(wb.rowLabel(6, QStringLiteral("sessionBadge")), QStringLiteral("<none>"));
    emit wb.list()->pressed(wb.row(6));
    QCOMPARE(wb.shownMessages(), QStringList{QStringLiteral("them:二")});
}

void TestMessages::sessionIdsThatDoNotFitAreRefused_data()
{
    QTest::addColumn<QJsonValue>("sessionId");
    // Cut down to 32 bits, 2^31+5 would become -2147483643, while -2147483653 would become
    // 2147483643 and pass for a valid session.
    QTest::newRow("2^31+5") << QJsonValue(qint64(2147483653));
    QTest::newRow("2^31+5 as a string") << QJsonValue(QStringLiteral("2147483653"));
    QTest::newRow("below -2^31") << QJsonValue(qint64(-2147483653));
    // QJsonValue::toInt() also gives 0 for a number that does not fit, so a zero must not open a
    // session either.
    QTest::newRow("zero") << QJsonValue(0);
    QTest::newRow("negative") << QJsonValue(-3);
}

// A session whose id this machine cannot keep is left out of the list and the files, never
// mixed into the file of another; the agent is told once.
void TestMessages::sessionIdsThatDoNotFitAreRefused()
{
    QFETCH(QJsonValue, sessionId);
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1714550400 + 10);
    // Lists the refused session next to the valid session 5, which shows that one bad entry does
    // not cost the good one its place.
    const auto reply = [&](int cursor, const QJsonArray &messages) {
        QJsonArray list = sessions({5});
        list.append(
            QJsonObject{{QStringLiteral("id"), sessionId}, {QStringLiteral("visitor_name"), QStringLiteral("乙")}});
        return pollData(cursor, list, messages);
    };
    // Starts from a valid message of session 5 and replaces only its session id, so that id is the
    // only reason to refuse it.
    const auto messageOf = [&](qint64 id, const QString &content) {
        QJsonObject message = siteMessage(5, int(id), "visitor", content);
        message.insert(QStringLiteral("session_id"), sessionId);
        return message;
    };
    Workbench wb;
    wb.desktop.setNow(t0);
    wb.start(
        reply(102, {siteMessage(5, 101, "visitor", QStringLiteral("甲的")), messageOf(102, QStringLiteral("乙的"))}));
    QVERIFY(wb.waitScheduled(1));
    // Only session 5 may ask for its history. The count is checked again after the later poll.
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_history"), 1));
    QTRY_COMPARE(Workbench::historyIds(5), QList<qint64>{101});
    QCOMPARE(wb.rowIds(), QList<int>{5});
    QCOMPARE(wb.statusLabel()->text(), QStringLiteral("已跳过编号无效的会话"));

    // Later polls bring more of it; the notice is not repeated once it has been seen.
    wb.desktop.setNow(t0.addSecs(11));
    QVERIFY(wb.poll(reply(103, {messageOf(103, QStringLiteral("乙又说"))})));
    QCOMPARE(wb.statusLabel()->text(), QStringLiteral("● 已连接"));
    QCOMPARE(wb.rowIds(), QList<int>{5});
    QCOMPARE(Workbench::historyIds(5), QList<qint64>{101});
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_history")), 1);
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_history")).formValue(QStringLiteral("session_id")),
             QStringLiteral("5"));
    // Lists the files by pattern instead of testing one name, so a file under a cut-down id would
    // be found too.
    const QStringList files = QDir(Workbench::dataPath()).entryList({QStringLiteral("history_*.json")}, QDir::Files);
    QCOMPARE(files, QStringList{QStringLiteral("history_5.json")});
    // Reads the saved session list as well, since a refused session left there would come back at
    // the next start.
    QList<int> indexed;
    for (const QJsonValue &entry : Workbench::readArray(QStringLiteral("sessions.json")))
        indexed.append(entry.toObject().value(QLatin1String("id")).toInt());
    QCOMPARE(indexed, QList<int>{5});
}

#include "tst_messages.moc"

void TestMessages::changeTouchesOneBubble_data()
{
    // The word picks the branch in changeTouchesOneBubble(); a value other than "echo" and
    // "download" is treated as the deletion.
    QTest::addColumn<QString>("change");
    QTest::newRow("the site echoes the agent's copy") << QStringLiteral("echo");
    QTest::newRow("a received picture finishes downloading") << QStringLiteral("download");
    QTest::newRow("the agent deletes a message") << QStringLiteral("delete");
}

// The open conversation is not drawn again for a change to one of its messages: the other
// bubbles stay the same widgets.
void TestMessages::changeTouchesOneBubble()
{
    QFETCH(QString, change);
    Workbench wb;
    const QString url = wb.site.url(QStringLiteral("/files/a.png"));
    wb.site.setReply(QStringLiteral("/files/a.png"),
                     FakeReply::file(pngBytes(), "image/png").heldUntil(QStringLiteral("download")));
    // The same three messages as in localCopyConfirmedInPlace(). The local copy -1 is what the
    // echo confirms, and message 4 is the one deleted.
    writeHistory(5, {localMessage(3, 5, QStringLiteral("访客5"), QStringLiteral("a")),
                     localMessage(4, 5, QStringLiteral("访客5"), QStringLiteral("b")),
                     localMessage(-1, 5, QStringLiteral("我"), QStringLiteral("hi"))});
    wb.start(pollData(100, sessions({5})));
    QVERIFY(wb.waitScheduled(1));
    // The window must be on screen: the surviving bubbles are checked for visibility, and pictures
    // are decoded only when painted.
    wb.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(wb.window.get()));
    // The picture message has to come before the bubbles are recorded, so that its placeholder
    // bubble is among them when the download ends.
    if (change == QLatin1String("download")) {
        QVERIFY(wb.poll(pollData(100, sessions({5}), {pictureMessage(5, 50, url)})));
        QCOMPARE(wb.shownMessages().last(), QStringLiteral("them:[图片]"));
    }
    auto *column = wb.window->findChild<QWidget *>(QStringLiteral("messageColumn"));
    // Remembers the widgets by message id. The QPointers show afterwards which of them still
    // exist, which comparing the displayed texts could not tell.
    QMap<qint64, QPointer<QWidget>> bubbles;
    // Direct children only, because the widgets inside a bubble are no messages. Time labels are
    // left out for the same reason.
    for (QWidget *w : column->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (w->objectName() != QLatin1String("timeLabel"))
            bubbles.insert(w->property("messageId").toLongLong(), w);
    }
    QCOMPARE(bubbles.keys(),
             (change == QLatin1String("download") ? QList<qint64>{-1, 3, 4, 50} : QList<qint64>{-1, 3, 4}));

    qint64 changed = 0;
    if (change == QLatin1String("echo")) {
        // The bubble was recorded under the temporary id, so -1 is the one to look for although
        // the message is 110 by now.
        changed = -1;
        QVERIFY(wb.poll(pollData(110, sessions({5}), {siteMessage(5, 110, "agent", QStringLiteral("hi"))})));
    } else if (change == QLatin1String("download")) {
        changed = 50;
        wb.site.release(QStringLiteral("download"));
        QTRY_COMPARE(wb.shownMessages().last(), QStringLiteral("them:picture"));
    } else {
        changed = 4;
        // Emits the panel's signal by name, as if the agent had chosen to delete message 4. The
        // argument type has to match the signal's parameter, or the call finds nothing to invoke.
        QMetaObject::invokeMethod(wb.window->findChild<ChatWidget *>(), "deleteMessageRequested", Q_ARG(qlonglong, 4));
        QVERIFY(wb.site.waitForAction(QStringLiteral("delete_message")));
    }
    // Replaced bubbles are gone only after their posted deletion is delivered; before that the old
    // widget would still seem alive.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The bubble of the changed message must be gone, and the others must be the same widgets and
    // still visible. A full redraw would bring back equal texts but leave these pointers null.
    for (auto it = bubbles.cbegin(); it != bubbles.cend(); ++it) {
        if (it.key() == changed)
            QVERIFY(!it.value());
        else
            QVERIFY2(it.value() && it.value()->isVisible(), qPrintable(QString::number(it.key())));
    }
    if (change == QLatin1String("echo")) {
        // Confirmed in its own row, which now has the bubble menu.
        QWidget *confirmed = nullptr;
        // The confirmed bubble is a new widget and not in the recorded map, so it is looked up by
        // its new id.
        for (QWidget *w : column->findChildren<QWidget *>(QStringLiteral("agentBubble"))) {
            if (w->property("messageId").toLongLong() == 110)
                confirmed = w;
        }
        QVERIFY(confirmed);
        QCOMPARE(confirmed->contextMenuPolicy(), Qt::CustomContextMenu);
    }
    // The bubble of message 4, "b", is gone, and the two others keep their order.
    if (change == QLatin1String("delete"))
        QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("me:hi"), QStringLiteral("them:a")}));
}
