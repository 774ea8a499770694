/*
 * Drives the search pane on its own, over a workspace on disk with a fake desktop and a fake site.
 * init() writes three conversations and binds the pane; each test then types a search and checks
 * the rows, read back as keys such as hit:8:801, or what opens. A hit of a listed conversation
 * leaves the pane as the sessionChosen signal, while one of an ended conversation opens a dialog.
 * The answer to a dialog has to be registered before the key press that opens it. The pane uses
 * the workspace and the workspace uses the desktop, so cleanup() removes them in that order.
 */
#include "mainwindow/searchpane.h"
#include "media/avatars.h"
#include "store/csstore.h"
#include "store/searchindex.h"
#include "support/fakedesktop.h"
#include "support/fakesiteapi.h"
#include "support/searchtyping.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"
#include "workspace/conversations.h"
#include "workspace/workspace.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>

#include <memory>

namespace {

// Noon of a fixed day: the clock the tests' desktop shows.
const QDateTime kNow(QDate(2024, 5, 18), QTime(12, 0));
// Local time at the given hour, as epoch seconds: daysAgo(20) is 10:00 on 28 April 2024. Replies
// use hour 11 to fall after their question, and both hours lie before the clock's noon, so no
// message is in the future.
qint64 daysAgo(int days, int hour = 10)
{
    return QDateTime(kNow.date().addDays(-days), QTime(hour, 0)).toSecsSinceEpoch();
}

SessionEntry listed(int id, const QString &name)
{
    SessionEntry entry;
    entry.id = id;
    entry.visitorName = name;
    return entry;
}

// Zhang's older conversation and Wang's recent one, both listed; Lily's ended one only on disk.
void fillStore(Workspace *ws)
{
    // Twenty days back keeps this conversation out of "today" and the last 7 days. Both texts hold
    // 物流, one by the visitor and one by the agent, so the visitor filter has something to drop.
    ws->store()->saveHistory(7, {textMessage(7, 701, u8("张三"), u8("我的物流停了三天"), daysAgo(20)),
                                 textMessage(7, 702, u8("我"), u8("我帮您催一下物流"), daysAgo(20, 11))});
    // Message 803 has the highest id but the oldest time, so rows sorted by id would not match the
    // expected rows. Message 802 mentions 张三 inside session 8, so that word finds a name in one
    // session and a message in another.
    ws->store()->saveHistory(8, {textMessage(8, 801, u8("小王"), u8("你好，物流到哪里了？"), daysAgo(0)),
                                 textMessage(8, 802, u8("我"), u8("您好，张三师傅今天派送"), daysAgo(0, 11)),
                                 textMessage(8, 803, u8("小王"), u8("物流收到"), daysAgo(3))});
    // The name Lily is stored nowhere but as the sender of 901, so the title of this ended session
    // has to come from its messages.
    ws->store()->saveHistory(9, {textMessage(9, 901, u8("Lily"), u8("发票抬头写我们公司"), daysAgo(5)),
                                 textMessage(9, 902, u8("我"), u8("好的，发票明天寄出"), daysAgo(5, 11))});
    CsStore::waitForWrites();
    ws->conversations()->sessions.insert(7, listed(7, u8("张三")));
    ws->conversations()->sessions.insert(8, listed(8, u8("小王")));
}

} // namespace

// The search pane over a workspace, without the window: what reaches the index, the rows it
// shows, the filters, where an opened hit goes, and a new binding's index.
class TestSearchPane : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void queryShowsHitsBySession_data();
    void queryShowsHitsBySession();
    void filters_data();
    void filters();
    void listedHitAsksTheWindow_data();
    void listedHitAsksTheWindow();
    void endedHitOpensForReading();
    void rebindSearchesTheNewIndex();

private:
    std::unique_ptr<Workspace> open(const QString &agentName, const QString &agentKey = QStringLiteral("k1"));
    QLineEdit *field() const { return m_pane->findChild<QLineEdit *>(QStringLiteral("searchField")); }
    SearchResultsView *results() const
    {
        return m_pane->findChild<SearchResultsView *>(QStringLiteral("searchResults"));
    }
    bool showingResults() const { return showingSearchResults(results()); }
    // Types the text as the agent would and lets the pause after it pass.
    bool search(const QString &text);
    QStringList shownRows() const;

    // Members are destroyed in reverse, pane first and desktop last, which is the order cleanup()
    // uses too.
    std::unique_ptr<FakeDesktop> m_desktop;
    std::unique_ptr<Workspace> m_ws;
    std::unique_ptr<SearchPane> m_pane;
    QListWidget *m_list = nullptr;
};

void TestSearchPane::init()
{
    // Clears what an interrupted run may have left, or its histories could turn up among the hits.
    QDir(CsStore().dataRootPath()).removeRecursively();
    m_desktop = std::make_unique<FakeDesktop>();
    m_desktop->setNow(kNow);
    m_list = new QListWidget;
    // The callback supplies the agent's own profile; endedHitOpensForReading() looks for this
    // avatar beside the agent's bubble.
    m_pane = std::make_unique<SearchPane>(m_desktop.get(), m_list, [] {
        return AgentProfile{QString(), QStringLiteral("kefu01"), QStringLiteral("female/07.gif")};
    });
    m_pane->resize(300, 600);
    m_ws = open(QStringLiteral("kefu01"));
    fillStore(m_ws.get());
    m_pane->bind(m_ws.get());
}

void TestSearchPane::cleanup()
{
    m_pane.reset();
    m_ws.reset();
    m_desktop.reset();
    // The wait comes before the folder is removed, since a late write could put a file back for
    // the next test to find.
    CsStore::waitForWrites();
    QDir(CsStore().dataRootPath()).removeRecursively();
}

// The workspace gets a bare pointer to m_desktop, so the desktop has to exist first and outlive
// it. An empty name and key give a workspace without a search index, which
// rebindSearchesTheNewIndex() relies on.
std::unique_ptr<Workspace> TestSearchPane::open(const QString &agentName, const QString &agentKey)
{
    return std::make_unique<Workspace>(new FakeSiteApi,
                                       BindingPlace{QStringLiteral("http://shop.example"), agentName, agentKey},
                                       m_desktop.get(), [] { return QStringLiteral("k1"); });
}

bool TestSearchPane::search(const QString &text)
{
    return typeSearch(*m_desktop, field(), results(), text);
}

QStringList TestSearchPane::shownRows() const
{
    return shownSearchRows(results());
}

void TestSearchPane::queryShowsHitsBySession_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("rows");

    // Sessions in the order of their newest hit, each one's hits newest first.
    QTest::newRow("hits grouped by session")
        << u8("物流") << QStringList{u8("title:聊天记录"), u8("group:8"),   u8("hit:8:801"), u8("hit:8:803"),
                                     u8("group:7"),        u8("hit:7:702"), u8("hit:7:701")};
    // 张三 also sent message 701, but that is no hit: messages are found by their text, and names
    // are matched against the listed sessions.
    QTest::newRow("names before hits") << u8("张三")
                                       << QStringList{u8("title:会话"), u8("session:7"), u8("title:聊天记录"),
                                                      u8("group:8"), u8("hit:8:802")};
    QTest::newRow("an ended session among the hits")
        << u8("发票") << QStringList{u8("title:聊天记录"), u8("group:9"), u8("hit:9:902"), u8("hit:9:901")};
    QTest::newRow("nothing found") << u8("退款") << QStringList{u8("title:没有找到相关的会话或聊天记录")};
}

void TestSearchPane::queryShowsHitsBySession()
{
    QFETCH(QString, text);
    QFETCH(QStringList, rows);
    QSignalSpy answered(m_ws->searchIndex(), &SearchIndex::results);
    auto *filters = m_pane->findChild<QWidget *>(QStringLiteral("searchFilters"));
    QVERIFY(!showingResults());
    // isHidden() tells whether the widget itself is hidden, so it works here although the pane is
    // not on the screen.
    QVERIFY(filters->isHidden());

    QVERIFY(search(text));
    QCOMPARE(shownRows(), rows);
    // One question to the index for the whole text, not one per key.
    QCOMPARE(answered.count(), 1);
    QVERIFY(!filters->isHidden());
    for (int i = 0; i < results()->count(); ++i) {
        const SearchRow row = results()->rowAt(i);
        if (row.kind == SearchRow::Kind::Group)
            QCOMPARE(results()->item(i)->text(), row.sessionId == 9
                                                     ? u8("Lily（已结束）")
                                                     : m_ws->conversations()->sessions[row.sessionId].visitorName);
    }

    // An empty field gives the list back; an answer still on its way shows nothing.
    field()->clear();
    QVERIFY(!showingResults());
    QVERIFY(filters->isHidden());
}

void TestSearchPane::filters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("thisSession");
    QTest::addColumn<bool>("visitorOnly");
    // The index in the period box: 1 is today, 2 the last 7 days, 4 the chosen days. The two
    // columns after it matter for 4 alone.
    QTest::addColumn<int>("period");
    QTest::addColumn<int>("fromDaysAgo");
    QTest::addColumn<int>("toDaysAgo");
    QTest::addColumn<QStringList>("rows");

    const QString title = u8("title:聊天记录");
    QTest::newRow("visitor messages only")
        << u8("物流") << false << true << 0 << 0 << 0
        << QStringList{title, u8("group:8"), u8("hit:8:801"), u8("hit:8:803"), u8("group:7"), u8("hit:7:701")};
    // Session 7 is the current one.
    QTest::newRow("this session only") << u8("物流") << true << false << 0 << 0 << 0
                                       << QStringList{title, u8("group:7"), u8("hit:7:702"), u8("hit:7:701")};
    // No text in session 7 contains 张三, and its visitor's name does not count under this filter,
    // so nothing is left.
    QTest::newRow("this session only: no name rows")
        << u8("张三") << true << false << 0 << 0 << 0 << QStringList{u8("title:没有找到相关的会话或聊天记录")};
    QTest::newRow("today") << u8("物流") << false << false << 1 << 0 << 0
                           << QStringList{title, u8("group:8"), u8("hit:8:801")};
    QTest::newRow("last 7 days, visitor only") << u8("物流") << false << true << 2 << 0 << 0
                                               << QStringList{title, u8("group:8"), u8("hit:8:801"), u8("hit:8:803")};
    // From 21 to 19 days ago is 27 to 29 April, which encloses session 7's messages of 28 April.
    QTest::newRow("chosen days") << u8("物流") << false << false << 4 << 21 << 19
                                 << QStringList{title, u8("group:7"), u8("hit:7:702"), u8("hit:7:701")};
}

void TestSearchPane::filters()
{
    QFETCH(QString, text);
    QFETCH(bool, thisSession);
    QFETCH(bool, visitorOnly);
    QFETCH(int, period);
    QFETCH(int, fromDaysAgo);
    QFETCH(int, toDaysAgo);
    QFETCH(QStringList, rows);
    m_ws->conversations()->setCurrentSessionId(7);
    QVERIFY(search(text));
    // Counted after search(), so the typing pause is already included and any rise below would
    // come from a filter.
    const int scheduled = m_desktop->scheduled.size();

    m_pane->findChild<QCheckBox *>(QStringLiteral("searchThisSession"))->setChecked(thisSession);
    m_pane->findChild<QCheckBox *>(QStringLiteral("searchVisitorOnly"))->setChecked(visitorOnly);
    m_pane->findChild<QComboBox *>(QStringLiteral("searchPeriod"))->setCurrentIndex(period);
    auto *from = m_pane->findChild<QDateEdit *>(QStringLiteral("searchFrom"));
    QCOMPARE(from->isVisibleTo(m_pane.get()), period == 4);
    if (period == 4) {
        from->setDate(kNow.date().addDays(-fromDaysAgo));
        // The dates are set one after the other, so rows for a half-set range may show for a
        // moment; the retrying comparison below waits for the final ones.
        m_pane->findChild<QDateEdit *>(QStringLiteral("searchTo"))->setDate(kNow.date().addDays(-toDaysAgo));
    }
    // A changed filter searches at once: nothing waits for a pause.
    QTRY_COMPARE(shownRows(), rows);
    QCOMPARE(m_desktop->scheduled.size(), scheduled);
}

void TestSearchPane::listedHitAsksTheWindow_data()
{
    QTest::addColumn<QString>("text");
    // Counts titles and headers too. With -1 the row is chosen by keyboard instead: so many
    // presses of Down, then Enter.
    QTest::addColumn<int>("clickedRow");
    QTest::addColumn<int>("downs");
    QTest::addColumn<int>("sessionId");
    QTest::addColumn<qint64>("messageId");

    QTest::newRow("a hit clicked") << u8("物流停了") << 2 << 0 << 7 << qint64(701);
    // Message id 0 means the conversation is opened without going to a particular message.
    QTest::newRow("a matching name clicked") << u8("小王") << 1 << 0 << 8 << qint64(0);
    // Enter opens the first row that opens; titles and headers are skipped on the way down.
    QTest::newRow("Enter in the field") << u8("物流") << -1 << 0 << 8 << qint64(801);
    // The rows are title 0, group 1, hit 801 at 2, hit 803 at 3, group 4 and hit 702 at 5, so
    // three presses go to 2, 3 and 5.
    QTest::newRow("down past a header, then Enter") << u8("物流") << -1 << 3 << 7 << qint64(702);
}

void TestSearchPane::listedHitAsksTheWindow()
{
    QFETCH(QString, text);
    QFETCH(int, clickedRow);
    QFETCH(int, downs);
    QFETCH(int, sessionId);
    QFETCH(qint64, messageId);
    m_pane->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_pane.get()));
    QSignalSpy chosen(m_pane.get(), &SearchPane::sessionChosen);
    QVERIFY(search(text));
    if (clickedRow >= 0) {
        QTest::mouseClick(results()->viewport(), Qt::LeftButton, {},
                          results()->visualItemRect(results()->item(clickedRow)).center());
    } else {
        for (int i = 0; i < downs; ++i)
            QTest::keyClick(field(), Qt::Key_Down);
        QTest::keyClick(field(), Qt::Key_Return);
    }
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.first().at(0).toInt(), sessionId);
    QCOMPARE(chosen.first().at(1).toLongLong(), messageId);
    QVERIFY(m_desktop->dialogs.isEmpty());

    // Esc in the field gives the list back, with the field empty.
    QTest::keyClick(field(), Qt::Key_Escape);
    QVERIFY(!showingResults());
    QVERIFY(field()->text().isEmpty());
}

void TestSearchPane::endedHitOpensForReading()
{
    QSignalSpy chosen(m_pane.get(), &SearchPane::sessionChosen);
    QVERIFY(search(u8("发票")));
    struct Seen
    {
        QString title;
        QStringList shown;
        // Starts as true so that the check below fails if the dialog handler is not run.
        bool inputShown = true;
        QString note;
        qint64 ownAvatar = 0;
    } seen;
    // Registered before the key press because the dialog opens and closes within it; the values
    // are copied out while the dialog still exists.
    m_desktop->answerDialog([&seen](QDialog &dialog) {
        seen.title = dialog.windowTitle();
        seen.shown = shownChatMessages(&dialog);
        seen.inputShown = !dialog.findChild<QWidget *>(QStringLiteral("chatBottom"))->isHidden();
        seen.note = dialog.findChild<QLabel *>(QStringLiteral("chatSubtitle"))->text();
        auto *own = dialog.findChild<QWidget *>(QStringLiteral("agentBubble"));
        if (own)
            seen.ownAvatar =
                own->findChild<QLabel *>(QStringLiteral("bubbleAvatar"))->pixmap(Qt::ReturnByValue).cacheKey();
        return int(QDialog::Rejected);
    });
    // Row 3 is hit 901, after the title, the header and hit 902.
    results()->setCurrentRow(3);
    QTest::keyClick(field(), Qt::Key_Return);

    QCOMPARE(m_desktop->dialogs.size(), 1);
    QCOMPARE(seen.title, u8("聊天记录 - Lily"));
    QCOMPARE(seen.shown, (QStringList{u8("them:发票抬头写我们公司"), u8("me:好的，发票明天寄出")}));
    QVERIFY(!seen.inputShown);
    QCOMPARE(seen.note, u8("会话已结束，仅供查看"));
    // The agent's own bubbles as the pane was told to show them.
    QCOMPARE(seen.ownAvatar, avatarPixmap(QStringLiteral("female/07.gif"), 40).cacheKey());
    // The window is not asked to open a session nobody can answer any more.
    QCOMPARE(chosen.count(), 0);
}

void TestSearchPane::rebindSearchesTheNewIndex()
{
    QVERIFY(search(u8("物流")));
    QVERIFY(shownRows().contains(u8("hit:7:701")));

    // Another agent's folder, with a conversation of its own; the old workspace is still there.
    std::unique_ptr<Workspace> next = open(QStringLiteral("kefu02"), QStringLiteral("k2"));
    // With one shared folder the new index could find session 7 as well, and the rows below would
    // prove nothing.
    QVERIFY(next->store()->rootPath() != m_ws->store()->rootPath());
    next->store()->saveHistory(21, {textMessage(21, 2101, u8("老李"), u8("物流今天到了"), daysAgo(1))});
    CsStore::waitForWrites();
    next->conversations()->sessions.insert(21, listed(21, u8("老李")));
    QSignalSpy oldAnswers(m_ws->searchIndex(), &SearchIndex::results);
    m_pane->bind(next.get());
    // What the old index found goes with it.
    QVERIFY(field()->text().isEmpty());
    QVERIFY(!showingResults());

    QVERIFY(search(u8("物流")));
    QCOMPARE(shownRows(), (QStringList{u8("title:聊天记录"), u8("group:21"), u8("hit:21:2101")}));
    QCOMPARE(oldAnswers.count(), 0);
    // This destroys the old workspace, so it has to come after the pane was bound to the new one.
    m_ws = std::move(next);

    // From a workspace without an index (not bound yet), what was typed stays for the first one.
    std::unique_ptr<Workspace> unbound = open(QString(), QString());
    QVERIFY(!unbound->searchIndex());
    m_pane->bind(unbound.get());
    QVERIFY(field()->text().isEmpty());
    QVERIFY(search(u8("物流")));
    // Without an index there are no message hits, and this workspace lists no session whose name
    // could match.
    QCOMPARE(shownRows(), QStringList{u8("title:没有找到相关的会话或聊天记录")});
    // Binding back also lets go of the unbound workspace before it is destroyed at the end of the
    // test.
    m_pane->bind(m_ws.get());
    QCOMPARE(field()->text(), u8("物流"));
}

CS_TEST_MAIN(TestSearchPane)
#include "tst_searchpane.moc"
