#include "support/testfiles.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "mainwindow/sessionlist.h"
#include "mainwindow/statusline.h"
#include "media/avatars.h"
#include "workspace/readstate.h"
#include "workspace/sessionrows.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextDocument>
#include <QTimer>

#include <mutex>

// Lets a FakeReply travel through a test's data table; the macro has to stand at global scope.
Q_DECLARE_METATYPE(FakeReply)

namespace {

// How the site misbehaves for one poll.
enum class SiteFault {
    Stopped, // not listening at all
    Answer,  // answers the poll with the row's reply
};

// What a tooltip says on screen.
QString shownToolTip(const QString &tooltip)
{
    // Chooses between markup and plain text by the same Qt test that tooltips use, so the result
    // is the text a user would read and not its source.
    QTextDocument doc;
    if (Qt::mightBeRichText(tooltip))
        doc.setHtml(tooltip);
    else
        doc.setPlainText(tooltip);
    return doc.toPlainText();
}

} // namespace

Q_DECLARE_METATYPE(SiteFault)
namespace {
// What the list's model reports: rows told to redraw, rows inserted and removed.
struct RowChanges
{
    explicit RowChanges(QListView *list)
        : changed(list->model(), &QAbstractItemModel::dataChanged)
        , inserted(list->model(), &QAbstractItemModel::rowsInserted)
        , removed(list->model(), &QAbstractItemModel::rowsRemoved)
        , moved(list->model(), &QAbstractItemModel::rowsMoved)
        , reset(list->model(), &QAbstractItemModel::modelReset)
        , layout(list->model(), &QAbstractItemModel::layoutChanged)
    {}
    // Rows replaced wholesale: a view would lose its selection and scroll position.
    int wholesale() const { return reset.count() + layout.count(); }
    QSet<int> touchedRows() const
    {
        QSet<int> rows;
        for (const QList<QVariant> &signal : changed) {
            const int first = signal.at(0).toModelIndex().row();
            const int last = signal.at(1).toModelIndex().row();
            for (int row = first; row <= last; ++row)
                rows.insert(row);
        }
        return rows;
    }
    void clear()
    {
        changed.clear();
        inserted.clear();
        removed.clear();
        moved.clear();
    }
    QSignalSpy changed;
    QSignalSpy inserted;
    QSignalSpy removed;
    QSignalSpy moved;
    QSignalSpy reset;
    QSignalSpy layout;
};
} // namespace

// Needed for the StatusKind columns of statusLineRule_data().
Q_DECLARE_METATYPE(StatusKind)

// The poll loop and the session list, driven through the fake site.
class TestPolling : public QObject
{
    Q_OBJECT
private slots:
    void hugeListQueuesABoundedNumberOfHistories();
    void rhythmAfterSuccessAndFailure();
    void failedPollShowsRedStatus();
    void noSecondPollWhileOneIsOutstanding();
    void realTimerWaitsTwoSeconds();
    void replyWithoutCursorOrSessions();
    void connectedTooltipNamesTheAgent_data();
    void connectedTooltipNamesTheAgent();
    void siteFaults_data();
    void siteFaults();
    void statusLineRule_data();
    void statusLineRule();

    void listOrderAndFirstSelection();
    void repeatedIdShownOnce();
    void badges();
    void rowTexts();
    void identicalPollsKeepRows();
    void changedSessionTouchesItsRowOnly();
    void newestSessionMovesItsRowOnly();
    void pressingARowSelectsIt();
    void rebuildKeepsScrollPosition();

    void pollThatChangesNothingWritesNothing();
    void newMessagesWriteEachHistoryOnce();
    void historyRequestedOncePerSession();
    void manyHistoriesLeaveRoomForPollsAndSends();
    void sessionIndexWrittenWhenItChanges();
    void restoreFromDisk();
    void unchangedSessionsExamineNoMessage_data();
    void unchangedSessionsExamineNoMessage();
    void repeatedListMakesNoRow_data();
    void repeatedListMakesNoRow();
    void restartAsksFromTheKeptCursor_data();
    void restartAsksFromTheKeptCursor();
    void fullPageIsFollowedAtOnce();
};

// A poll's request goes out before its reply is read, so a cursor first shows in the "after" value
// of the following request. The assertions on "after" are thus always one poll behind the replies.
void TestPolling::rhythmAfterSuccessAndFailure()
{
    Workbench wb;
    wb.start(jsonObject(R"({"cursor":10})"));
    QVERIFY(wb.waitScheduled(1));
    // Two seconds follow a success and three a failure; the entries of wb.scheduled are in poll
    // order.
    QCOMPARE(wb.scheduled.at(0).delayMs, 2000);
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QStringLiteral("0"));

    QVERIFY(wb.poll(FakeReply::fail(1, QStringLiteral("busy"))));
    QCOMPARE(wb.scheduled.at(1).delayMs, 3000);
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QStringLiteral("10"));

    // An HTTP error is a failure too; the cursor stays where the last success left it.
    QVERIFY(wb.poll(FakeReply::raw(500, "<html>oops</html>")));
    QCOMPARE(wb.scheduled.at(2).delayMs, 3000);
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QStringLiteral("10"));

    QVERIFY(wb.poll(jsonObject(R"({"cursor":12})")));
    QCOMPARE(wb.scheduled.at(3).delayMs, 2000);
    // This request was sent before cursor 12 arrived, so it still asks from 10, the value kept
    // through both failures.
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QStringLiteral("10"));
    QVERIFY(wb.poll(jsonObject(R"({"cursor":13})")));
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QStringLiteral("12"));
    // The starting poll and the four that followed: a failure did not cause extra requests.
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_poll")), 5);
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("key")),
             QStringLiteral("key-1"));
}

void TestPolling::failedPollShowsRedStatus()
{
    Workbench wb;
    wb.site.queueReply(QStringLiteral("agent_poll"), FakeReply::fail(3, QStringLiteral("<b>密钥无效</b>")));
    wb.startWith();
    QVERIFY(wb.waitScheduled(1));
    QCOMPARE(wb.scheduled.at(0).delayMs, 3000);
    QLabel *label = wb.statusLabel();
    QCOMPARE(label->text(), QStringLiteral("连接失败：<b>密钥无效</b>"));
    QCOMPARE(label->styleSheet(), QStringLiteral("font-size:11px;color:#e53935;background:transparent;"));
    QCOMPARE(label->textFormat(), Qt::PlainText);
    // The site's text is shown as written, not as bold markup.
    QTextDocument tip;
    tip.setHtml(label->toolTip());
    QCOMPARE(tip.toPlainText(), QStringLiteral("<b>密钥无效</b>"));

    QPushButton *dot = wb.statusDot();
    QCOMPARE(dot->styleSheet(),
             QStringLiteral("QPushButton{background:#e53935;border:2px solid #4a4a4a;border-radius:7px;}"
                            "QPushButton:focus{border-color:#07c160;}"));
    QCOMPARE(dot->toolTip(), plainTextToolTip(QStringLiteral("连接失败：<b>密钥无效</b>\n点击切换工作状态")));

    // A plain error text goes into the tooltips unchanged.
    QVERIFY(wb.poll(FakeReply::fail(3, QStringLiteral("key revoked"))));
    QCOMPARE(label->text(), QStringLiteral("连接失败：key revoked"));
    QCOMPARE(label->toolTip(), QStringLiteral("key revoked"));
    QCOMPARE(dot->toolTip(), QStringLiteral("连接失败：key revoked\n点击切换工作状态"));

    // Success turns the label green; without a work status the dot stays red.
    QVERIFY(wb.poll(jsonObject(R"({"cursor":1})")));
    QCOMPARE(label->text(), QStringLiteral("● 已连接"));
    QCOMPARE(label->styleSheet(), QStringLiteral("font-size:11px;color:#2e9e4f;background:transparent;"));
    QVERIFY(dot->styleSheet().contains(QStringLiteral("#e53935")));

    // A transfer error reads in Chinese; Qt's own words are in the tool tip.
    QVERIFY(wb.poll(FakeReply::raw(500, "<html>oops</html>")));
    QCOMPARE(label->text(), QStringLiteral("连接失败：服务器错误 500"));
    QVERIFY2(label->toolTip().contains(QLatin1String("Internal Server Error (InternalServerError)")),
             qPrintable(label->toolTip()));
    QCOMPARE(dot->toolTip(), QStringLiteral("连接失败：服务器错误 500\n点击切换工作状态"));
}

void TestPolling::noSecondPollWhileOneIsOutstanding()
{
    Workbench wb;
    wb.start();
    QVERIFY(wb.waitScheduled(1));
    const std::function<void()> next = wb.scheduled.at(0).run;

    // Held at the site until the second firing has been tried.
    wb.site.queueReply(QStringLiteral("agent_poll"), FakeReply::ok().heldUntil(QStringLiteral("slow")));
    next();
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_poll"), 2));
    // The same scheduled poll fires again while the slow one is outstanding: nothing is sent.
    next();
    auto *network =
        wb.window->findChild<CsClient *>()->findChild<QNetworkAccessManager *>(QStringLiteral("pollNetwork"));
    QCOMPARE(network->findChildren<QNetworkReply *>().size(), 1);
    wb.site.release(QStringLiteral("slow"));
    QVERIFY(wb.waitScheduled(2));
    QCOMPARE(wb.scheduled.size(), 2);
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_poll")), 2);
}

void TestPolling::realTimerWaitsTwoSeconds()
{
    Workbench wb;
    QElapsedTimer clock;
    clock.start();
    // Guards arrivedAt, which the responder fills while the test waits and reads.
    std::mutex mutex;
    QList<qint64> arrivedAt;
    wb.site.setResponder(QStringLiteral("agent_poll"), [&](const FakeRequest &) {
        std::lock_guard<std::mutex> lock(mutex);
        arrivedAt.append(clock.elapsed());
        return FakeReply::ok(jsonObject(R"({"cursor":1})"));
    });
    // The real desktop: its timer runs the next poll.
    wb.window = std::make_unique<CsMainWindow>(&Desktop::system());
    // The site records a request before its responder runs, so wait for the times themselves.
    QVERIFY(QTest::qWaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return arrivedAt.size() >= 2;
        },
        6000));
    std::lock_guard<std::mutex> lock(mutex);
    // Coarse timers may fire up to 5 % early.
    const qint64 gap = arrivedAt.at(1) - arrivedAt.at(0);
    // Five percent of 2000 ms is 100 ms, hence the lower bound of 1900. There is no upper bound,
    // since a busy machine may delay the timer.
    QVERIFY2(gap >= 1900, qPrintable(QString::number(gap)));
}

void TestPolling::replyWithoutCursorOrSessions()
{
    Workbench wb;
    wb.start(jsonObject(R"({"cursor":40,"sessions":[{"id":3,"visitor_name":"A"},{"id":4,"visitor_name":"B"}]})"));
    QVERIFY(wb.waitScheduled(1));
    QCOMPARE(wb.rowIds(), (QList<int>{3, 4}));

    QVERIFY(wb.poll(QJsonObject()));
    QCOMPARE(wb.rowCount(), 0);
    QCOMPARE(Workbench::readFile(QStringLiteral("sessions.json")), QByteArray("[]"));
    QVERIFY(wb.poll(QJsonObject()));
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QStringLiteral("0"));

    // A "cursor" that is no integer reads as 0 as well.
    QVERIFY(wb.poll(jsonObject(R"({"cursor":"77th"})")));
    QVERIFY(wb.poll(QJsonObject()));
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QStringLiteral("0"));
}

void TestPolling::connectedTooltipNamesTheAgent_data()
{
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("shownName");
    QTest::newRow("saved nickname wins") << QStringLiteral("小王") << QStringLiteral("小王");
    // The name contains tags on purpose: they must be readable in the tooltip and not turn the
    // digit italic.
    QTest::newRow("site's agent name without one") << QString() << QStringLiteral("wang<i>1</i>");
}

void TestPolling::connectedTooltipNamesTheAgent()
{
    QFETCH(QString, nickname);
    QFETCH(QString, shownName);
    Workbench wb;
    // Set before the start, so that the first poll's tooltip already finds it.
    CsConfig::instance()->nickname = nickname;
    wb.start(jsonObject(R"({"cursor":1,"agent_name":"wang<i>1</i>"})"));
    QVERIFY(wb.waitScheduled(1));
    QTextDocument tip;
    const QString tooltip = wb.statusLabel()->toolTip();
    if (Qt::mightBeRichText(tooltip))
        tip.setHtml(tooltip);
    else
        tip.setPlainText(tooltip);
    // Text converted to rich text may hold no-break spaces, which would not match the ordinary
    // ones in the pattern.
    const QString shown = tip.toPlainText().replace(QChar(0x00a0), QLatin1Char(' '));
    // The name is escaped, as it could contain characters special to regular expressions. The time
    // is matched by its shape, since its value changes with each run.
    const QRegularExpression pattern(QRegularExpression::escape(shownName + QStringLiteral(" · 最后同步 ")) +
                                     QStringLiteral("\\d\\d:\\d\\d:\\d\\d$"));
    QVERIFY2(pattern.match(shown).hasMatch(), qPrintable(shown));
}

void TestPolling::siteFaults_data()
{
    QTest::addColumn<SiteFault>("fault");
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<int>("timeoutMs");     // the request's time-out
    QTest::addColumn<bool>("slowFirst");    // the status shows a slow site while the poll waits
    QTest::addColumn<bool>("answered");     // the reply is the site's news after all
    QTest::addColumn<QStringList>("shown"); // what the failure's line and tooltip hold

    // The site's news once it is back: one message seen before and two new ones.
    const QJsonObject news = pollData(12, sessions({1, 2, 3}),
                                      {siteMessage(1, 102, "visitor", QStringLiteral("二")),
                                       siteMessage(1, 103, "visitor", QStringLiteral("三")),
                                       siteMessage(1, 104, "visitor", QStringLiteral("四"))});
    // A hang is a reply held at the site until the test lets it go: the shorter one once the
    // line shows the slow site, before a time-out that never comes; the longer one after its
    // time-out. The slow notice (150 ms here, 5 s in the program) is due before either.
    const FakeReply held = FakeReply::ok(news).heldUntil(QStringLiteral("hang"));
    QTest::newRow("site stopped") << SiteFault::Stopped << FakeReply() << 1500 << false << false
                                  << QStringList{QStringLiteral("连接被拒绝"), QStringLiteral("refused")};
    QTest::newRow("hang shorter than the time-out")
        << SiteFault::Answer << held << 60000 << true << true << QStringList();
    QTest::newRow("hang longer than the time-out")
        << SiteFault::Answer << held << 1500 << true << false << QStringList{QStringLiteral("连接超时")};
    QTest::newRow("HTTP 500") << SiteFault::Answer << FakeReply::raw(500, "<html><body>Fatal error</body></html>")
                              << 1500 << false << false
                              << QStringList{QStringLiteral("服务器错误 500"), QStringLiteral("Internal Server Error")};
    QTest::newRow("HTML page with 200") << SiteFault::Answer
                                        << FakeReply::raw(200,
                                                          QStringLiteral("<html><b>站点维护中</b></html>").toUtf8())
                                        << 1500 << false << false
                                        << QStringList{QStringLiteral("站点返回了无法识别的内容"),
                                                       QStringLiteral("<html><b>站点维护中</b></html>")};
    QTest::newRow("connection closed mid-body") << SiteFault::Answer << FakeReply::ok(news).truncatedTo(40) << 1500
                                                << false << false << QStringList{QStringLiteral("连接被服务器关闭")};
}

void TestPolling::siteFaults()
{
    QFETCH(SiteFault, fault);
    QFETCH(FakeReply, reply);
    QFETCH(int, timeoutMs);
    QFETCH(bool, slowFirst);
    QFETCH(bool, answered);
    QFETCH(QStringList, shown);
    QScopedValueRollback<int> slow(CsClientTuning::slowReplyMs, 150);
    QScopedValueRollback<int> timeout(CsClientTuning::requestTimeoutMs, timeoutMs);

    Workbench wb;
    wb.start(pollData(
        10, sessions({1, 2, 3}),
        {siteMessage(1, 101, "visitor", QStringLiteral("一")), siteMessage(1, 102, "visitor", QStringLiteral("二"))}));
    QVERIFY(wb.waitScheduled(1));
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_history"), 3));
    // One more poll as a barrier for the history replies.
    QVERIFY(wb.poll(pollData(10, sessions({1, 2, 3}))));
    const QByteArray index = Workbench::readFile(QStringLiteral("sessions.json"));
    const QByteArray history = Workbench::readFile(QStringLiteral("history_1.json"));
    QCOMPARE(Workbench::historyIds(1), (QList<qint64>{101, 102}));
    QLabel *label = wb.statusLabel();
    QCOMPARE(label->text(), QStringLiteral("● 已连接"));

    // The line as the slow notice left it, and the polls scheduled by then. Read as the notice
    // fires: on a busy machine the time-out may be due as well by the time the test looks.
    QString shownWhenSlow;
    int scheduledWhenSlow = -1;
    auto *slowTimer = wb.window->findChild<QTimer *>(QStringLiteral("pollSlowTimer"));
    QVERIFY(slowTimer);
    connect(slowTimer, &QTimer::timeout, label, [&] {
        shownWhenSlow = label->text();
        scheduledWhenSlow = wb.scheduled.size();
    });

    int polls = wb.scheduled.size();
    if (fault == SiteFault::Stopped)
        wb.site.stop();
    else
        wb.site.queueReply(QStringLiteral("agent_poll"), reply);
    wb.scheduled.last().run();
    if (slowFirst) {
        // Shown while the poll still waits: the site has not answered.
        QTRY_COMPARE(shownWhenSlow, QStringLiteral("服务器响应缓慢…"));
        QCOMPARE(scheduledWhenSlow, polls);
        if (answered)
            wb.site.release(QStringLiteral("hang"));
    }
    QVERIFY(wb.waitScheduled(polls + 1, 5000));
    ++polls;
    // The held reply of a poll that timed out goes to a connection the client has closed.
    wb.site.release(QStringLiteral("hang"));

    if (!answered) {
        QVERIFY2(label->text().startsWith(QStringLiteral("连接失败：")), qPrintable(label->text()));
        const QString said = label->text() + QLatin1Char('\n') + shownToolTip(label->toolTip());
        for (const QString &part : qAsConst(shown))
            QVERIFY2(said.contains(part), qPrintable(said));
        // Nothing local changes while the site fails.
        QCOMPARE(wb.rowIds(), (QList<int>{1, 2, 3}));
        QCOMPARE(Workbench::readFile(QStringLiteral("sessions.json")), index);
        QCOMPARE(Workbench::readFile(QStringLiteral("history_1.json")), history);
        QCOMPARE(wb.scheduled.last().delayMs, 3000);

        // Back again: the next poll, 3 s later, asks from the last cursor and brings the news.
        if (fault == SiteFault::Stopped)
            QVERIFY(wb.site.restart());
        QVERIFY(wb.poll(FakeReply::ok(pollData(12, sessions({1, 2, 3}),
                                               {siteMessage(1, 102, "visitor", QStringLiteral("二")),
                                                siteMessage(1, 103, "visitor", QStringLiteral("三")),
                                                siteMessage(1, 104, "visitor", QStringLiteral("四"))}))));
        ++polls;
    }
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QStringLiteral("10"));
    QCOMPARE(label->text(), QStringLiteral("● 已连接"));
    QCOMPARE(wb.scheduled.size(), polls);
    QCOMPARE(wb.scheduled.last().delayMs, 2000);
    QCOMPARE(Workbench::historyIds(1), (QList<qint64>{101, 102, 103, 104}));
    QCOMPARE(wb.shownMessages(), (QStringList{QStringLiteral("them:一"), QStringLiteral("them:二"),
                                              QStringLiteral("them:三"), QStringLiteral("them:四")}));
    QVERIFY(wb.poll(pollData(12, sessions({1, 2, 3}))));
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QStringLiteral("12"));
}

void TestPolling::statusLineRule_data()
{
    QTest::addColumn<StatusKind>("shownKind");
    QTest::addColumn<bool>("shownError");
    QTest::addColumn<StatusKind>("kind");
    QTest::addColumn<bool>("error");
    QTest::addColumn<int>("afterMs");
    QTest::addColumn<bool>("replaces");

    const StatusKind poll = StatusKind::Poll;
    const StatusKind send = StatusKind::Send;
    QTest::newRow("a success gives way at once") << poll << false << send << true << 0 << true;
    QTest::newRow("success after success") << poll << false << poll << false << 0 << true;
    QTest::newRow("the next poll leaves a send error") << send << true << poll << false << 2000 << false;
    QTest::newRow("another success just before ten seconds")
        << send << true << StatusKind::Profile << false << 9999 << false;
    QTest::newRow("ten seconds on, the poll's line returns") << send << true << poll << false << 10000 << true;
    QTest::newRow("a success of the error's own kind ends it") << send << true << send << false << 0 << true;
    QTest::newRow("a good poll ends a poll error") << poll << true << poll << false << 0 << true;
    QTest::newRow("a new error replaces an old one") << send << true << StatusKind::Delete << true << 0 << true;
    QTest::newRow("unsaved messages outlast good polls")
        << StatusKind::Store << true << poll << false << 600000 << false;
    QTest::newRow("a write that lands ends a store error")
        << StatusKind::Store << true << StatusKind::Store << false << 0 << true;
}

void TestPolling::statusLineRule()
{
    QFETCH(StatusKind, shownKind);
    QFETCH(bool, shownError);
    QFETCH(StatusKind, kind);
    QFETCH(bool, error);
    QFETCH(int, afterMs);
    // Any start time would do, as the difference is what counts. It needs 64 bits because
    // milliseconds since 1970 do not fit into 32.
    const qint64 shownAt = 1700000000000;
    QTEST(statusReportReplaces({shownKind, shownError, shownAt}, kind, error, shownAt + afterMs), "replaces");
}

void TestPolling::listOrderAndFirstSelection()
{
    Workbench wb;
    wb.start(jsonObject(R"({"sessions":[{"id":12,"visitor_name":"C"},{"id":5,"visitor_name":"A"},
                                        {"id":9,"visitor_name":"B"}]})"));
    QVERIFY(wb.waitScheduled(1));
    QCOMPARE(wb.rowIds(), (QList<int>{5, 9, 12}));
    QVERIFY(wb.list()->currentIndex().isValid());
    QCOMPARE(wb.currentRowId(), 12);
    QCOMPARE(wb.list()->sizeHintForIndex(wb.row(5)).height(), 64);

    // The selection stays while its session is listed, and moves to the site's first one when not.
    QVERIFY(wb.poll(jsonObject(R"({"sessions":[{"id":9},{"id":12},{"id":5}]})")));
    QCOMPARE(wb.currentRowId(), 12);
    QVERIFY(wb.poll(jsonObject(R"({"sessions":[{"id":9},{"id":5}]})")));
    QCOMPARE(wb.rowIds(), (QList<int>{5, 9}));
    QCOMPARE(wb.currentRowId(), 9);
}

void TestPolling::repeatedIdShownOnce()
{
    Workbench wb;
    wb.start(jsonObject(R"({"sessions":[{"id":4,"visitor_name":"first"},{"id":2,"visitor_name":"x"},
                                        {"id":4,"visitor_name":"later"}]})"));
    QVERIFY(wb.waitScheduled(1));
    QCOMPARE(wb.rowIds(), (QList<int>{2, 4}));
    QCOMPARE(wb.rowLabel(4, QStringLiteral("sessionName")), QStringLiteral("later"));
    // The first element of the site's array picks the selection, even when a later one replaced it.
    QCOMPARE(wb.currentRowId(), 4);
}

void TestPolling::badges()
{
    Workbench wb;
    wb.start(jsonObject(R"({"sessions":[{"id":1,"unread":7},{"id":2,"unread":3},{"id":3,"unread":150},
                                        {"id":4,"unread":0}]})"));
    QVERIFY(wb.waitScheduled(1));
    QCOMPARE(wb.currentRowId(), 1);
    QCOMPARE(wb.rowLabel(1, QStringLiteral("sessionBadge")), QStringLiteral("<none>"));
    QCOMPARE(wb.rowLabel(2, QStringLiteral("sessionBadge")), QStringLiteral("3"));
    QCOMPARE(wb.rowLabel(3, QStringLiteral("sessionBadge")), QStringLiteral("99"));
    QCOMPARE(wb.rowLabel(4, QStringLiteral("sessionBadge")), QStringLiteral("<none>"));
}

void TestPolling::rowTexts()
{
    Workbench wb;
    // The first two sessions sit on either side of the length limits: names of 14 and 15
    // characters, messages of 17 and 18.
    wb.start(jsonObject(R"({"sessions":[
        {"id":1,"visitor_name":"一二三四五六七八九十甲乙丙丁","last_msg":"abcdefghijklmnopq"},
        {"id":2,"visitor_name":"一二三四五六七八九十甲乙丙丁戊","last_msg":"abcdefghijklmnopqr"},
        {"id":3,"visitor_name":"","last_msg":""},
        {"id":4,"visitor_name":"<b>x</b>","last_msg":"早上好\n在吗"}]})"));
    QVERIFY(wb.waitScheduled(1));
    QCOMPARE(wb.rowLabel(1, QStringLiteral("sessionName")), QStringLiteral("一二三四五六七八九十甲乙丙丁"));
    QCOMPARE(wb.rowLabel(1, QStringLiteral("sessionLastMessage")), QStringLiteral("abcdefghijklmnopq"));
    // Fifteen characters are one too many, so 13 remain and the ellipsis makes 14.
    QCOMPARE(wb.rowLabel(2, QStringLiteral("sessionName")), QStringLiteral("一二三四五六七八九十甲乙丙…"));
    // Likewise, 18 characters are cut to 16 and the ellipsis, 17 in all.
    QCOMPARE(wb.rowLabel(2, QStringLiteral("sessionLastMessage")), QStringLiteral("abcdefghijklmnop…"));
    QCOMPARE(wb.rowLabel(3, QStringLiteral("sessionName")), QStringLiteral("未知访客"));
    QCOMPARE(wb.rowLabel(3, QStringLiteral("sessionLastMessage")), QStringLiteral("暂无消息"));
    QCOMPARE(wb.rowLabel(4, QStringLiteral("sessionName")), QStringLiteral("<b>x</b>"));
    // A row has one line for the message, so the line break turns into a space.
    QCOMPARE(wb.rowLabel(4, QStringLiteral("sessionLastMessage")), QStringLiteral("早上好 在吗"));

    // A nameless visitor's avatar comes from the session number.
    QCOMPARE(wb.rowAvatarKey(3), defaultAvatarKey(QStringLiteral("3")));
    // Markup in a name stays text on screen: the rows are painted by the delegate that draws text.
    QVERIFY(qobject_cast<SessionRowDelegate *>(wb.list()->itemDelegate()));
}

void TestPolling::identicalPollsKeepRows()
{
    Workbench wb;
    const QJsonObject data = jsonObject(R"({"cursor":5,"sessions":[{"id":1,"visitor_name":"A","unread":2},
                                                                   {"id":2,"visitor_name":"B","unread":1}]})");
    wb.start(data);
    QVERIFY(wb.waitScheduled(1));
    const QModelIndex current = wb.list()->currentIndex();
    QVERIFY(current.isValid());
    RowChanges changes(wb.list());

    QVERIFY(wb.poll(data));
    QVERIFY(wb.poll(data));
    QCOMPARE(wb.rowIds(), (QList<int>{1, 2}));
    QCOMPARE(wb.list()->currentIndex(), current);
    QCOMPARE(changes.touchedRows(), QSet<int>());
    QCOMPARE(changes.inserted.count() + changes.removed.count() + changes.moved.count() + changes.wholesale(), 0);
}

void TestPolling::changedSessionTouchesItsRowOnly()
{
    Workbench wb;
    QJsonArray sessions;
    for (int id = 1; id <= 20; ++id)
        sessions.append(
            QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("visitor_name"), QStringLiteral("V%1").arg(id)}});
    wb.start(QJsonObject{{QStringLiteral("sessions"), sessions}});
    QVERIFY(wb.waitScheduled(1));
    RowChanges changes(wb.list());

    QJsonObject changed = sessions.at(11).toObject();
    changed.insert(QStringLiteral("unread"), 4);
    changed.insert(QStringLiteral("last_msg"), QStringLiteral("在吗"));
    sessions.replace(11, changed);
    QVERIFY(wb.poll(QJsonObject{{QStringLiteral("sessions"), sessions}}));
    // Every row stays where it was; only session 12's row was told to redraw.
    QCOMPARE(changes.touchedRows(), QSet<int>{wb.row(12).row()});
    QCOMPARE(changes.inserted.count() + changes.removed.count() + changes.moved.count() + changes.wholesale(), 0);
    QCOMPARE(wb.rowLabel(12, QStringLiteral("sessionBadge")), QStringLiteral("4"));
    QCOMPARE(wb.rowLabel(12, QStringLiteral("sessionLastMessage")), QStringLiteral("在吗"));
    QCOMPARE(wb.currentRowId(), 1);

    // A session that ends takes its row along, a new one brings one; the others stay untouched.
    changes.clear();
    sessions.removeAt(4);
    sessions.append(QJsonObject{{QStringLiteral("id"), 30}, {QStringLiteral("visitor_name"), QStringLiteral("新")}});
    QVERIFY(wb.poll(QJsonObject{{QStringLiteral("sessions"), sessions}}));
    QCOMPARE(changes.removed.count(), 1);
    QCOMPARE(changes.inserted.count(), 1);
    QCOMPARE(changes.moved.count() + changes.wholesale(), 0);
    QCOMPARE(changes.touchedRows(), QSet<int>());
    QVERIFY(!wb.row(5).isValid());
    QCOMPARE(wb.rowLabel(30, QStringLiteral("sessionName")), QStringLiteral("新"));
}

void TestPolling::newestSessionMovesItsRowOnly()
{
    Workbench wb;
    CsConfig::instance()->sessionOrder = QStringLiteral("activity");
    // The agent had the last word everywhere: nobody waits, so only the order can change.
    wb.desktop.setNow(QDateTime::fromSecsSinceEpoch(1714550400 + 100));
    QJsonArray messages;
    for (int sid = 1; sid <= 10; ++sid) {
        QJsonObject message = siteMessage(sid, 100 + sid, "agent", QStringLiteral("回复%1").arg(sid));
        message.insert(QStringLiteral("created_at"), 1714550400 + sid);
        messages.append(message);
    }
    const QJsonArray listed = sessions({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    wb.start(pollData(110, listed, messages));
    QVERIFY(wb.waitScheduled(1));
    QTRY_COMPARE(wb.rowIds(), (QList<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    RowChanges changes(wb.list());

    // Session 3 has the newest message now: its row goes to the top as it is.
    QJsonObject newest = siteMessage(3, 120, "agent", QStringLiteral("还有别的问题吗"));
    newest.insert(QStringLiteral("created_at"), 1714550400 + 50);
    QVERIFY(wb.poll(pollData(120, listed, {newest})));
    QCOMPARE(wb.rowIds(), (QList<int>{3, 10, 9, 8, 7, 6, 5, 4, 2, 1}));
    QCOMPARE(changes.moved.count(), 1);
    QCOMPARE(changes.removed.count() + changes.inserted.count() + changes.wholesale(), 0);
    QCOMPARE(changes.touchedRows(), QSet<int>());
}

void TestPolling::pressingARowSelectsIt()
{
    Workbench wb;
    wb.start(jsonObject(R"({"sessions":[{"id":1,"visitor_name":"A"},{"id":2,"visitor_name":"B","unread":3}]})"));
    QVERIFY(wb.waitScheduled(1));
    wb.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(wb.window.get()));
    QListView *list = wb.list();
    // Through the window, so that the press finds its widget as a real one would: the row
    // widget on top must let it through to the list.
    const QPoint at = list->viewport()->mapTo(wb.window.get(), list->visualRect(wb.row(2)).center());
    QTest::mousePress(wb.window->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(wb.window->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    QCOMPARE(list->currentIndex().data(Qt::UserRole).toInt(), 2);

    // The next poll draws the selection: the badge leaves the selected row.
    QVERIFY(
        wb.poll(jsonObject(R"({"sessions":[{"id":1,"visitor_name":"A"},{"id":2,"visitor_name":"B","unread":3}]})")));
    QCOMPARE(wb.rowLabel(2, QStringLiteral("sessionBadge")), QStringLiteral("<none>"));
    QCOMPARE(list->currentIndex().data(Qt::UserRole).toInt(), 2);
}

void TestPolling::rebuildKeepsScrollPosition()
{
    Workbench wb;
    auto data = [](int unread) {
        QJsonArray sessions;
        for (int id = 1; id <= 40; ++id)
            sessions.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("unread"), id == 30 ? unread : 0}});
        return QJsonObject{{QStringLiteral("sessions"), sessions}};
    };
    wb.start(data(1));
    QVERIFY(wb.waitScheduled(1));
    wb.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(wb.window.get()));
    QScrollBar *bar = wb.list()->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    bar->setValue(bar->maximum() / 2);
    const int before = bar->value();
    QVERIFY(before > 0);
    // The rows take the width the vertical bar leaves: no horizontal bar comes with it.
    QVERIFY(!wb.list()->horizontalScrollBar()->isVisible());
    QCOMPARE(wb.list()->visualRect(wb.row(30)).width(), wb.list()->viewport()->width());

    // A change redraws its row; the agent keeps looking at the same part of the list.
    QVERIFY(wb.poll(data(2)));
    QCOMPARE(wb.rowLabel(30, QStringLiteral("sessionBadge")), QStringLiteral("2"));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(bar->value(), before);
}

namespace {
// Sessions 1 to 3 with their (empty) histories from the site written, nothing else pending.
void settleThreeSessions(Workbench &wb)
{
    // The window asks for the history of each session it has no messages for. Their files are
    // awaited, so that these writes cannot be counted by a spy that a test attaches later.
    wb.start(pollData(100, sessions({1, 2, 3})));
    QVERIFY(wb.waitScheduled(1));
    for (int sid = 1; sid <= 3; ++sid)
        QTRY_COMPARE(Workbench::readFile(QStringLiteral("history_%1.json").arg(sid)), QByteArray("[]"));
}

// Deals the messages out to sessions 1, 2 and 3 in turn, with every fourth one from the agent. For
// 50 messages from id 101, sessions 1 and 2 get 17 each and session 3 gets 16.
QJsonArray spreadMessages(int firstId, int count)
{
    QJsonArray messages;
    for (int k = 0; k < count; ++k)
        messages.append(
            siteMessage(k % 3 + 1, firstId + k, k % 4 ? "visitor" : "agent", QStringLiteral("第%1条").arg(k)));
    return messages;
}
} // namespace

void TestPolling::pollThatChangesNothingWritesNothing()
{
    Workbench wb;
    settleThreeSessions(wb);
    QVERIFY(wb.poll(pollData(150, sessions({1, 2, 3}), spreadMessages(101, 50))));
    // Writes from the poll above have to be finished before the spy exists, or they would be
    // counted as caused by the repeated polls.
    CsStore::waitForWrites();
    QSignalSpy written(wb.store(), &CsStore::fileWritten);

    // The same reply again, and the same messages as a poll from cursor 0 brings them back.
    QVERIFY(wb.poll(pollData(150, sessions({1, 2, 3}), spreadMessages(101, 50))));
    QVERIFY(wb.poll(pollData(150, sessions({1, 2, 3}), spreadMessages(101, 50))));
    QCOMPARE(writeCounts(written), (QMap<QString, int>()));
    // Still 17, as after the first delivery: messages with a known id were not added again.
    QCOMPARE(Workbench::historyIds(2).size(), 17);
}

void TestPolling::newMessagesWriteEachHistoryOnce()
{
    Workbench wb;
    settleThreeSessions(wb);
    CsStore::waitForWrites();
    QSignalSpy written(wb.store(), &CsStore::fileWritten);

    QVERIFY(wb.poll(pollData(150, sessions({1, 2, 3}), spreadMessages(101, 50))));
    // One write per changed history, made once the whole reply was taken in, and the cursor that
    // moved past them; the list is unchanged.
    const QMap<QString, int> once{{QStringLiteral("history_1.json"), 1},
                                  {QStringLiteral("history_2.json"), 1},
                                  {QStringLiteral("history_3.json"), 1},
                                  {QStringLiteral("poll_cursor.json"), 1}};
    QCOMPARE(writeCounts(written), once);
    QCOMPARE(Workbench::historyIds(1).size() + Workbench::historyIds(2).size() + Workbench::historyIds(3).size(), 50);
    QCOMPARE(Workbench::historyIds(3).last(), qint64(148));

    // A reply that changes one session writes that one.
    written.clear();
    QVERIFY(wb.poll(pollData(151, sessions({1, 2, 3}), {siteMessage(2, 151, "visitor", QStringLiteral("再问一下"))})));
    QCOMPARE(writeCounts(written),
             (QMap<QString, int>{{QStringLiteral("history_2.json"), 1}, {QStringLiteral("poll_cursor.json"), 1}}));
}

void TestPolling::manyHistoriesLeaveRoomForPollsAndSends()
{
    Workbench wb;
    // The site takes its time with every history; polls and sends are answered at once.
    wb.site.setReply(QStringLiteral("agent_history"),
                     FakeReply::ok(QJsonObject{{QStringLiteral("messages"), QJsonArray()}}).heldUntil(u8("histories")));
    wb.site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 900}}));
    QJsonArray listed;
    for (int id = 1; id <= 20; ++id)
        listed.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("visitor_name"), u8("访客%1").arg(id)}});
    const QJsonObject data{{QStringLiteral("sessions"), listed}};
    wb.start(data);
    QVERIFY(wb.waitScheduled(1));
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_history"), 3));

    // Two polls and a reply go through while the histories wait, and no more of them are asked.
    QVERIFY(wb.poll(data));
    emit wb.window->findChild<ChatWidget *>()->sendText(u8("您好"));
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_send")));
    QVERIFY(wb.poll(data));
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_history")), 3);

    // The conversation the agent opens is asked for in the next turn.
    wb.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(wb.window.get()));
    wb.list()->scrollTo(wb.row(17));
    QTest::mouseClick(wb.list()->viewport(), Qt::LeftButton, {}, wb.list()->visualRect(wb.row(17)).center());
    QTRY_COMPARE(wb.currentRowId(), 17);
    wb.site.release(u8("histories"));
    QTRY_COMPARE(wb.site.requestCount(QStringLiteral("agent_history")), 20);
    QStringList nextTurn;
    for (int i = 3; i < 6; ++i)
        nextTurn.append(
            wb.site.requests(QStringLiteral("agent_history")).at(i).formValue(QStringLiteral("session_id")));
    QVERIFY2(nextTurn.contains(QStringLiteral("17")), qPrintable(nextTurn.join(QLatin1Char(','))));
    for (int id = 1; id <= 20; ++id)
        QTRY_COMPARE(Workbench::readFile(QStringLiteral("history_%1.json").arg(id)).left(1), QByteArray("["));
}

void TestPolling::hugeListQueuesABoundedNumberOfHistories()
{
    Workbench wb;
    wb.site.setReply(QStringLiteral("agent_history"),
                     FakeReply::ok(QJsonObject{{QStringLiteral("messages"), QJsonArray()}}));
    QJsonArray listed;
    for (int id = 1; id <= 500; ++id)
        listed.append(QJsonObject{{QStringLiteral("id"), id}});
    const QJsonObject data{{QStringLiteral("sessions"), listed}};
    wb.start(data);
    QVERIFY(wb.waitScheduled(1));
    const auto asked = [&wb] { return wb.site.requestCount(QStringLiteral("agent_history")); };
    // One reply makes the window ask for 200 histories; each later poll queues the next ones.
    QTRY_COMPARE_WITH_TIMEOUT(asked(), 200, 20000);
    QVERIFY(wb.poll(data));
    QTRY_COMPARE_WITH_TIMEOUT(asked(), 400, 20000);
    QVERIFY(wb.poll(data));
    QTRY_COMPARE_WITH_TIMEOUT(asked(), 500, 20000);
    QSet<QString> sessionIds;
    for (const FakeRequest &r : wb.site.requests(QStringLiteral("agent_history")))
        sessionIds.insert(r.formValue(QStringLiteral("session_id")));
    QCOMPARE(sessionIds.size(), 500);
}

void TestPolling::historyRequestedOncePerSession()
{
    Workbench wb;
    // The site refuses each history, so no messages become known. A second request would therefore
    // show up if the window asked again whenever a history is missing.
    wb.site.setReply(QStringLiteral("agent_history"), FakeReply::fail(1, QStringLiteral("no")));
    const QJsonObject data = jsonObject(R"({"sessions":[{"id":7},{"id":8}]})");
    wb.start(data);
    QVERIFY(wb.waitScheduled(1));
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_history"), 2));
    for (int i = 0; i < 3; ++i)
        QVERIFY(wb.poll(data));
    const QList<FakeRequest> requests = wb.site.requests(QStringLiteral("agent_history"));
    // One request each for 7 and 8, although four polls listed them and both requests failed.
    QCOMPARE(requests.size(), 2);
    // Sent one after the other, they may arrive in either order.
    QStringList asked{requests.at(0).formValue(QStringLiteral("session_id")),
                      requests.at(1).formValue(QStringLiteral("session_id"))};
    asked.sort();
    QCOMPARE(asked, (QStringList{QStringLiteral("7"), QStringLiteral("8")}));
    QCOMPARE(requests.at(0).formValue(QStringLiteral("key")), QStringLiteral("key-1"));

    // A session whose messages are known locally is not asked for.
    wb.window.reset();
    // The history file is put in place after this bench is made and before its window starts, so
    // the window finds it on loading.
    Workbench again;
    Workbench::writeFile(QStringLiteral("history_9.json"),
                         R"([{"id":1,"sessionId":9,"senderName":"v","type":"text","content":"x"}])");
    again.site.setReply(QStringLiteral("agent_history"), FakeReply::fail(1, QStringLiteral("no")));
    again.start(jsonObject(R"({"sessions":[{"id":9},{"id":10}]})"));
    QVERIFY(again.waitScheduled(1));
    QVERIFY(again.site.waitForAction(QStringLiteral("agent_history"), 1));
    // One more poll as a barrier for anything the first one sent.
    QVERIFY(again.poll(jsonObject(R"({"sessions":[{"id":9},{"id":10}]})")));
    // Of the two sessions just 10 is asked for, since 9 already has a message from the file.
    QCOMPARE(again.site.requestCount(QStringLiteral("agent_history")), 1);
    QCOMPARE(again.site.lastRequest(QStringLiteral("agent_history")).formValue(QStringLiteral("session_id")),
             QStringLiteral("10"));
}

void TestPolling::sessionIndexWrittenWhenItChanges()
{
    Workbench wb;
    const QJsonObject data = jsonObject(R"({"sessions":[{"id":9,"visitor_name":"B","last_msg":"好","unread":2},
                                                        {"id":3,"visitor_name":"A","last_msg":"","unread":0}]})");
    wb.start(data);
    QVERIFY(wb.waitScheduled(1));
    // The file is sorted by id and calls the visitor's name "name"; the unread count is left out,
    // so a change of that count alone gives the same content.
    const QByteArray expected = R"([{"id":3,"last_msg":"","name":"A"},{"id":9,"last_msg":"好","name":"B"}])";
    QCOMPARE(QJsonDocument(Workbench::readArray(QStringLiteral("sessions.json"))).toJson(QJsonDocument::Compact),
             expected);

    // The same list again is not written again; an unread count is not part of the file either.
    QVERIFY(QFile::remove(Workbench::dataPath() + QStringLiteral("/sessions.json")));
    QVERIFY(wb.poll(data));
    QJsonObject moreUnread = data;
    QJsonArray listed = data.value(QLatin1String("sessions")).toArray();
    // Index 0 is session 9 here, as this is the site's order and not the file's.
    QJsonObject first = listed.at(0).toObject();
    first.insert(QStringLiteral("unread"), 5);
    listed.replace(0, first);
    moreUnread.insert(QStringLiteral("sessions"), listed);
    QVERIFY(wb.poll(moreUnread));
    // The file was deleted above, so any write would have brought it back, even one with the same
    // content.
    QCOMPARE(Workbench::readFile(QStringLiteral("sessions.json")), QByteArray("<missing>"));

    // A new last message is.
    first.insert(QStringLiteral("last_msg"), QStringLiteral("还在吗"));
    listed.replace(0, first);
    QVERIFY(wb.poll(QJsonObject{{QStringLiteral("sessions"), listed}}));
    QCOMPARE(QJsonDocument(Workbench::readArray(QStringLiteral("sessions.json"))).toJson(QJsonDocument::Compact),
             QByteArray(R"([{"id":3,"last_msg":"","name":"A"},{"id":9,"last_msg":"还在吗","name":"B"}])"));

    // A failed poll leaves it alone.
    QVERIFY(QFile::remove(Workbench::dataPath() + QStringLiteral("/sessions.json")));
    QVERIFY(wb.poll(FakeReply::fail(1, QStringLiteral("x"))));
    // Still missing, so the failure was not mistaken for a reply without sessions, which would
    // have written an empty array.
    QCOMPARE(Workbench::readFile(QStringLiteral("sessions.json")), QByteArray("<missing>"));
}

void TestPolling::restoreFromDisk()
{
    Workbench wb;
    Workbench::writeFile(QStringLiteral("sessions.json"),
                         R"([{"id":20,"name":"老客户","last_msg":"谢谢"},{"id":6,"name":"","last_msg":"hi"}])");
    Workbench::writeFile(QStringLiteral("history_42.json"),
                         R"([{"id":3,"sessionId":42,"senderName":"v","type":"text","content":"c"},
                             {"id":1,"sessionId":42,"senderName":"v","type":"text","content":"a"}])");
    Workbench::writeFile(QStringLiteral("history_abc.json"), R"([{"id":1,"type":"text","content":"z"}])");
    Workbench::writeFile(QStringLiteral("history_6.json"), "[]");
    // The site never answers here, so what shows comes from disk alone.
    wb.site.setReply(QStringLiteral("agent_poll"), FakeReply::hanging());
    wb.startWith();

    QCOMPARE(wb.rowIds(), (QList<int>{6, 20}));
    QCOMPARE(wb.currentRowId(), 6);
    QCOMPARE(wb.rowLabel(20, QStringLiteral("sessionName")), QStringLiteral("老客户"));
    QCOMPARE(wb.rowLabel(20, QStringLiteral("sessionLastMessage")), QStringLiteral("谢谢"));
    QCOMPARE(wb.rowLabel(6, QStringLiteral("sessionName")), QStringLiteral("未知访客"));
    QCOMPARE(wb.rowLabel(6, QStringLiteral("sessionBadge")), QStringLiteral("<none>"));
    // Restored rows have no avatar of their own: it is derived from the (empty) name.
    QCOMPARE(wb.rowAvatarKey(6), defaultAvatarKey(QString()));
    // Nothing is rewritten by restoring.
    QCOMPARE(Workbench::readFile(QStringLiteral("history_abc.json")),
             QByteArray(R"([{"id":1,"type":"text","content":"z"}])"));
}

void TestPolling::unchangedSessionsExamineNoMessage_data()
{
    QTest::addColumn<QJsonArray>("messages");
    QTest::addColumn<qint64>("examined");
    QTest::newRow("a poll that changes nothing") << QJsonArray() << qint64(0);
    // Its three messages from the file and the new one.
    QTest::newRow("one session changed") << QJsonArray{siteMessage(500, 5001, "visitor",
                                                                   QStringLiteral("还有一个问题"))}
                                         << qint64(4);
}

void TestPolling::unchangedSessionsExamineNoMessage()
{
    QFETCH(QJsonArray, messages);
    Workbench wb;
    QJsonArray listed;
    for (int sid = 1; sid <= 1000; ++sid) {
        listed.append(QJsonObject{{QStringLiteral("id"), sid}});
        const QByteArray history = QStringLiteral(R"([{"id":%1,"sessionId":%2,"type":"text","content":"问"},
            {"id":%3,"sessionId":%2,"type":"text","content":"答","fromAgent":true,"senderName":"我"},
            {"id":%4,"sessionId":%2,"type":"text","content":"再问"}])")
                                       .arg(sid * 3)
                                       .arg(sid)
                                       .arg(sid * 3 + 1)
                                       .arg(sid * 3 + 2)
                                       .toUtf8();
        Workbench::writeFile(QStringLiteral("history_%1.json").arg(sid), history);
    }
    wb.start(pollData(5000, listed));
    QVERIFY(wb.waitRestored());
    QVERIFY(wb.waitScheduled(1));
    // Once more, so that what the restore brought is taken in.
    QVERIFY(wb.poll(pollData(5000, listed)));

    const qint64 before = MessageScan::examined;
    QVERIFY(wb.poll(pollData(messages.isEmpty() ? 5000 : 5001, listed, messages)));
    QTEST(MessageScan::examined - before, "examined");
    // What the rows show still follows the messages.
    QVERIFY(wb.rowLabel(500, QStringLiteral("sessionWaiting")) != QStringLiteral("<none>"));
}

void TestPolling::repeatedListMakesNoRow_data()
{
    QTest::addColumn<QJsonObject>("next");
    // Session 2 ended on this machine before the poll, its closing refused by the site.
    QTest::addColumn<bool>("endedHere");
    QTest::addColumn<qint64>("made");
    QTest::addColumn<QList<int>>("rows");
    const QJsonArray listed = sessions({1, 2, 3});
    QJsonArray renamed = listed;
    QJsonObject third = renamed.at(2).toObject();
    third.insert(QStringLiteral("visitor_name"), QStringLiteral("老顾客"));
    renamed.replace(2, third);
    QTest::newRow("the same list") << pollData(5, listed) << false << qint64(0) << QList<int>{1, 2, 3};
    QTest::newRow("the same list and a message")
        << pollData(6, listed, {siteMessage(2, 6, "visitor", QStringLiteral("在吗"))}) << false << qint64(3)
        << QList<int>{1, 2, 3};
    QTest::newRow("a visitor renamed") << pollData(5, renamed) << false << qint64(3) << QList<int>{1, 2, 3};
    QTest::newRow("a session more") << pollData(5, sessions({1, 2, 3, 4})) << false << qint64(4)
                                    << QList<int>{1, 2, 3, 4};
    // The site still lists it: it comes back, as before it was ended.
    QTest::newRow("the same list after ending one here")
        << pollData(5, listed) << true << qint64(3) << QList<int>{1, 2, 3};
}

void TestPolling::repeatedListMakesNoRow()
{
    QFETCH(QJsonObject, next);
    QFETCH(bool, endedHere);
    Workbench wb;
    wb.start(pollData(5, sessions({1, 2, 3})));
    QVERIFY(wb.waitScheduled(1));
    if (endedHere) {
        wb.site.setReply(QStringLiteral("close_session"), FakeReply::fail(4, QStringLiteral("会话不属于你")));
        wb.desktop.answerMenu(QStringLiteral("删除该会话"));
        wb.desktop.answerQuestion(QStringLiteral("结束会话"));
        emit wb.list()->customContextMenuRequested(wb.list()->visualRect(wb.row(2)).center());
        QCOMPARE(wb.rowIds(), (QList<int>{1, 3}));
    }
    const qint64 before = SessionRowWork::made;
    QVERIFY(wb.poll(next));
    QTEST(SessionRowWork::made - before, "made");
    QTEST(wb.rowIds(), "rows");
    QCOMPARE(wb.rowLabel(3, QStringLiteral("sessionName")), next.value(QStringLiteral("sessions"))
                                                                .toArray()
                                                                .at(2)
                                                                .toObject()
                                                                .value(QStringLiteral("visitor_name"))
                                                                .toString());
}

void TestPolling::restartAsksFromTheKeptCursor_data()
{
    // The history file as the second start finds it; empty: as the first run left it.
    QTest::addColumn<QByteArray>("history");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("as it was left") << QByteArray() << QStringLiteral("120")
                                    << QStringList{QStringLiteral("them:还在吗")};
    // What it lost is had again only from the start.
    QTest::newRow("a damaged history") << QByteArray(
                                              R"([{"id":119,"sessionId":4,"type":"text","content":"早"},{"id":1)")
                                       << QStringLiteral("0") << QStringList{QStringLiteral("them:早")};
}

void TestPolling::restartAsksFromTheKeptCursor()
{
    QFETCH(QByteArray, history);
    Workbench wb;
    wb.start(pollData(120, sessions({4}), {siteMessage(4, 120, "visitor", QStringLiteral("还在吗"))}));
    QVERIFY(wb.waitScheduled(1));
    QTRY_VERIFY(Workbench::readFile(QStringLiteral("poll_cursor.json")).startsWith("{\"cursor\":120,"));

    wb.window.reset();
    if (!history.isEmpty())
        Workbench::writeFile(QStringLiteral("history_4.json"), history);
    const int before = wb.site.requestCount(QStringLiteral("agent_poll"));
    // The site's answer leaves the history as the file has it.
    wb.site.queueReply(QStringLiteral("agent_poll"), FakeReply::hanging());
    wb.startWith();
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_poll"), before + 1));
    QTEST(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")), "after");
    // What came before the cursor is there from the history file.
    QFETCH(QStringList, shown);
    QVERIFY(wb.waitRestored());
    QTRY_COMPARE(wb.shownMessages(), shown);
}

void TestPolling::fullPageIsFollowedAtOnce()
{
    Workbench wb;
    QJsonArray page;
    for (int id = 1; id <= 500; ++id)
        page.append(siteMessage(1, id, "visitor", QStringLiteral("第%1条").arg(id)));
    wb.site.queueReply(QStringLiteral("agent_poll"), FakeReply::ok(pollData(500, sessions({1}), page)));
    wb.start(pollData(501, sessions({1}), {siteMessage(1, 501, "visitor", QStringLiteral("最新"))}));
    // The second poll goes without a scheduled call being run; after the short page none does.
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_poll"), 2));
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_poll")).queryValue(QStringLiteral("after")),
             QStringLiteral("500"));
    QTRY_COMPARE(Workbench::historyIds(1).size(), 501);
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_poll")), 2);
}

CS_TEST_MAIN(TestPolling)
#include "tst_polling.moc"
