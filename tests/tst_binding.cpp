#include "client/csclient.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>

// Re-binding the window: each binding keeps its own data, and one poll loop runs.
class TestBinding : public QObject
{
    Q_OBJECT
private slots:
    void sameSessionIdOnTwoSites();
    void backToTheFirstSiteFindsItsFolder();
    void twoRebindsKeepOnePollLoop();
    void answerOfTheOldBindingIsDropped();
    void reconnectingToolTipKnowsOnlyTheNewSite();

private:
    static QJsonObject bindReply(const char *agentName)
    {
        return {{QStringLiteral("agent_name"), QString::fromUtf8(agentName)}};
    }
    static QStringList folders()
    {
        return QDir(CsStore().dataRootPath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    }
    // Scheduled calls still to come: not cancelled, and not among the first `fired`, which the
    // test has run already.
    static int pending(const QList<FakeDesktop::Scheduled> &scheduled, int fired = 0)
    {
        int count = 0;
        for (int i = fired; i < scheduled.size(); ++i)
            count += scheduled.at(i).cancelled() ? 0 : 1;
        return count;
    }
};

void TestBinding::sameSessionIdOnTwoSites()
{
    Workbench wb;
    wb.site.setReply(
        QStringLiteral("agent_history"),
        FakeReply::ok({{QStringLiteral("messages"), QJsonArray{jsonObject(R"({"id":11,"sender":"visitor","type":"text",
                                                               "content":"甲站的话","created_at":1700000000})")}}}));
    wb.start(pollData(20, sessions({7})));
    QVERIFY(wb.waitScheduled(1));
    QTRY_COMPARE(wb.shownMessages(), QStringList{QStringLiteral("them:甲站的话")});
    const QString firstFolder = Workbench::dataPath();
    const QByteArray firstHistory = Workbench::readFile(QStringLiteral("history_7.json"));
    QVERIFY(firstHistory.contains("甲站的话"));

    // The other site numbers its sessions the same way, and its messages too.
    FakeSite other;
    other.setReply(QStringLiteral("bind_check"), FakeReply::ok(bindReply("李四")));
    other.setReply(
        QStringLiteral("agent_history"),
        FakeReply::ok({{QStringLiteral("messages"), QJsonArray{jsonObject(R"({"id":11,"sender":"visitor","type":"text",
                                                             "content":"乙站的话","created_at":1700000100})")}}}));
    other.queueReply(QStringLiteral("agent_poll"), FakeReply::ok(pollData(30, sessions({7}))));
    QVERIFY(wb.bindThroughDialog(other.url(), QStringLiteral("key-2")));
    QVERIFY(other.waitForAction(QStringLiteral("agent_poll")));

    // Only the new site's conversation shows, from its own history.
    QVERIFY(other.waitForAction(QStringLiteral("agent_history")));
    QCOMPARE(other.lastRequest(QStringLiteral("agent_history")).formValue(QStringLiteral("session_id")),
             QStringLiteral("7"));
    QTRY_COMPARE(wb.shownMessages(), QStringList{QStringLiteral("them:乙站的话")});
    QVERIFY(wb.waitScheduled(2));

    // Its new messages alert.
    const int alerts = wb.alerts();
    const int scheduled = wb.scheduled.size();
    other.queueReply(
        QStringLiteral("agent_poll"),
        FakeReply::ok(pollData(31, sessions({7}), {siteMessage(7, 31, "visitor", QStringLiteral("乙站新消息"))})));
    wb.scheduled.last().run();
    QVERIFY(wb.waitScheduled(scheduled + 1));
    QCOMPARE(other.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")), QStringLiteral("30"));
    QCOMPARE(wb.alerts(), alerts + 1);
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:乙站的话"), QStringLiteral("them:乙站新消息")}));

    // Each site has a folder of its own, with its own search index, and the first one's is as it was.
    QCOMPARE(folders().size(), 2);
    QTRY_VERIFY(QFileInfo::exists(ConfiguredStore().rootPath() + QStringLiteral("/search_index.db")));
    QVERIFY(QFileInfo::exists(firstFolder + QStringLiteral("/search_index.db")));
    const QString secondFolder = ConfiguredStore().rootPath();
    QVERIFY(secondFolder != firstFolder);
    QFile first(firstFolder + QStringLiteral("/history_7.json"));
    QVERIFY(first.open(QIODevice::ReadOnly));
    QCOMPARE(first.readAll(), firstHistory);
    const QByteArray second = ConfiguredStore().loadHistory(7).isEmpty()
                                  ? QByteArray()
                                  : QJsonDocument(ConfiguredStore().loadHistory(7)).toJson(QJsonDocument::Compact);
    QVERIFY(second.contains("乙站的话") && !second.contains("甲站的话"));
}

void TestBinding::backToTheFirstSiteFindsItsFolder()
{
    Workbench wb;
    wb.site.setReply(QStringLiteral("bind_check"), FakeReply::ok(bindReply("张三")));
    wb.start(pollData(20, sessions({7})));
    QVERIFY(wb.waitScheduled(1));
    // Bound through the dialog, the binding is named after the agent the check reports.
    wb.site.queueReply(
        QStringLiteral("agent_poll"),
        FakeReply::ok(pollData(20, sessions({7}), {siteMessage(7, 11, "visitor", QStringLiteral("甲站的话"))})));
    QVERIFY(wb.bindThroughDialog(wb.site.url(), QStringLiteral("key-1")));
    QTRY_COMPARE(wb.shownMessages(), QStringList{QStringLiteral("them:甲站的话")});
    const QString named = ConfiguredStore().rootPath();

    FakeSite other;
    other.setReply(QStringLiteral("bind_check"), FakeReply::ok(bindReply("张三")));
    other.setReply(QStringLiteral("agent_poll"), FakeReply::hanging());
    QVERIFY(wb.bindThroughDialog(other.url(), QStringLiteral("key-9")));
    QCOMPARE(wb.rowIds(), QList<int>());
    QVERIFY(wb.shownMessages().isEmpty());

    // Back on the first site with the same agent: its folder, its conversation, before any poll.
    wb.site.setReply(QStringLiteral("agent_poll"), FakeReply::hanging());
    QVERIFY(wb.bindThroughDialog(wb.site.url(), QStringLiteral("key-1")));
    QCOMPARE(ConfiguredStore().rootPath(), named);
    QCOMPARE(wb.rowIds(), QList<int>{7});
    QCOMPARE(wb.shownMessages(), QStringList{QStringLiteral("them:甲站的话")});
    // Old folders are never removed.
    QCOMPARE(folders().size(), 3);
}

void TestBinding::twoRebindsKeepOnePollLoop()
{
    Workbench wb;
    wb.site.setReply(QStringLiteral("bind_check"), FakeReply::ok(bindReply("张三")));
    wb.start(pollData(20, sessions({7})));
    QVERIFY(wb.waitScheduled(1));
    QCOMPARE(pending(wb.scheduled), 1);

    for (int round = 1; round <= 2; ++round) {
        const int polls = wb.site.requestCount(QStringLiteral("agent_poll"));
        wb.site.queueReply(QStringLiteral("agent_poll"), FakeReply::ok(pollData(20 + round, sessions({7}))));
        const int scheduled = wb.scheduled.size();
        QVERIFY(wb.bindThroughDialog(wb.site.url(), QStringLiteral("key-1")));
        QVERIFY(wb.site.waitForAction(QStringLiteral("agent_poll"), polls + 1));
        QVERIFY(wb.waitScheduled(scheduled + 1));
    }

    // Whatever the earlier bindings had scheduled is void: one next poll, two seconds on.
    QCOMPARE(pending(wb.scheduled), 1);
    QCOMPARE(wb.scheduled.last().delayMs, 2000);
    for (int step = 0; step < 3; ++step) {
        const int polls = wb.site.requestCount(QStringLiteral("agent_poll"));
        const int scheduled = wb.scheduled.size();
        wb.site.queueReply(QStringLiteral("agent_poll"), FakeReply::ok(pollData(30 + step, sessions({7}))));
        // Every call scheduled so far fires, as timers would; only one of them polls.
        const QList<FakeDesktop::Scheduled> all = wb.scheduled;
        for (const FakeDesktop::Scheduled &call : all)
            call.run();
        QVERIFY(wb.waitScheduled(scheduled + 1));
        QCOMPARE(wb.site.requestCount(QStringLiteral("agent_poll")), polls + 1);
        QCOMPARE(pending(wb.scheduled, scheduled), 1);
        QCOMPARE(wb.scheduled.last().delayMs, 2000);
    }
}

void TestBinding::answerOfTheOldBindingIsDropped()
{
    Workbench wb;
    wb.start(pollData(20, sessions({7})));
    QVERIFY(wb.waitScheduled(1));
    // The old site's next poll is slow; it answers once the agent has re-bound.
    wb.site.queueReply(
        QStringLiteral("agent_poll"),
        FakeReply::ok(pollData(25, sessions({7, 9}), {siteMessage(7, 21, "visitor", QStringLiteral("旧站迟到的话"))}))
            .heldUntil(QStringLiteral("late")));
    wb.scheduled.last().run();
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_poll"), 2));

    // The network the late answer travels on, that of the binding before.
    const QPointer<QNetworkAccessManager> network =
        wb.window->findChild<CsClient *>()->findChild<QNetworkAccessManager *>();
    QList<QNetworkReply::NetworkError> errors;
    QObject scope; // ends the connection with the test function
    connect(network, &QNetworkAccessManager::finished, &scope,
            [&errors](QNetworkReply *reply) { errors.append(reply->error()); });

    FakeSite other;
    other.setReply(QStringLiteral("bind_check"), FakeReply::ok(bindReply("李四")));
    other.setReply(QStringLiteral("agent_poll"), FakeReply::ok(pollData(40, sessions({7}))));
    QVERIFY(wb.bindThroughDialog(other.url(), QStringLiteral("key-2")));
    QVERIFY(other.waitForAction(QStringLiteral("agent_poll")));
    QVERIFY(wb.waitScheduled(2));
    QVERIFY(network);
    QVERIFY(wb.window->findChild<CsClient *>()->findChild<QNetworkAccessManager *>() != network);

    // Once the late answer is in, nothing of it shows or is stored. It comes whole, not cut off by
    // the re-bind, and the old binding's client goes once it is in.
    const int before = errors.size();
    wb.site.release(QStringLiteral("late"));
    QTRY_VERIFY(!network);
    QVERIFY(errors.size() > before);
    QCOMPARE(errors.count(QNetworkReply::NoError), errors.size());
    QCOMPARE(wb.rowIds(), QList<int>{7});
    QVERIFY(wb.shownMessages().isEmpty());
    QVERIFY(!QJsonDocument(ConfiguredStore().loadHistory(7)).toJson().contains("旧站迟到的话"));
    // The late answer scheduled no poll of its own: the one the new binding scheduled is all.
    QCOMPARE(pending(wb.scheduled, 1), 1);
}

void TestBinding::reconnectingToolTipKnowsOnlyTheNewSite()
{
    Workbench wb;
    const QDateTime t0(QDate(2024, 5, 18), QTime(9, 15, 30));
    wb.desktop.setNow(t0);
    wb.start(pollData(20, sessions({7})));
    QVERIFY(wb.waitScheduled(1));

    // The new site never answers a poll well.
    FakeSite other;
    other.setReply(QStringLiteral("bind_check"), FakeReply::ok(bindReply("李四")));
    other.setReply(QStringLiteral("agent_poll"), FakeReply::fail(1, QStringLiteral("busy")));
    wb.desktop.setNow(t0.addSecs(600));
    int scheduled = wb.scheduled.size();
    QVERIFY(wb.bindThroughDialog(other.url(), QStringLiteral("key-2")));
    for (int polls = 1; polls <= 3; ++polls) {
        if (polls > 1)
            wb.scheduled.last().run();
        QVERIFY(other.waitForAction(QStringLiteral("agent_poll"), polls));
        QVERIFY(wb.waitScheduled(scheduled + 1));
        scheduled = wb.scheduled.size();
    }
    QCOMPARE(wb.statusLabel()->text(), QStringLiteral("正在重新连接…"));
    QCOMPARE(wb.statusLabel()->toolTip(), QStringLiteral("尚未同步成功\nbusy"));
}

CS_TEST_MAIN(TestBinding)
#include "tst_binding.moc"
