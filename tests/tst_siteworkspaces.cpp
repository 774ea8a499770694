/*
 * Runs up to three sites side by side through SiteWorkspaces and checks that one site's data and
 * faults stay out of the others. The factory given to SiteWorkspaces stores every FakeSiteApi it
 * makes in m_apis, so the index there matches the order of opening. The poll tests follow one
 * path: open, queue replies, wait for the first round, then run the callbacks FakeDesktop holds
 * under "PollLoop" to start the next round without real waiting. Alert titles and the merged row
 * order are checked as plain functions on made-up values.
 */
#include "store/csstore.h"
#include "support/fakedesktop.h"
#include "support/fakesiteapi.h"
#include "support/messagelists.h"
#include "support/testmain.h"
#include "workspace/conversations.h"
#include "workspace/siterows.h"
#include "workspace/siteworkspaces.h"
#include "workspace/workspace.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

namespace {
// Builds a reply with one session and one visitor message. The cursor also goes into the message,
// so two replies meant as two messages need different cursors: aFailingSiteHoldsUpNoOther() queues
// 1 and 2 and expects the history to grow from one entry to two.
PollReply visitorWrites(qint64 cursor, int sid, const QString &name, const QString &text)
{
    PollReply reply;
    reply.cursor = cursor;
    SiteSession session;
    session.id = sid;
    session.visitorName = name;
    session.lastMessage = text;
    reply.sessions = {session};
    reply.messages = {siteMessage(sid, cursor, SiteSender::Visitor, text)};
    return reply;
}

// Waits for pending writes before reading, otherwise the file could be absent or stale. A file
// that cannot be opened gives the same empty array as an empty file, so a caller that expects text
// fails on the missing text.
QByteArray fileIn(const Workspace *workspace, const QString &name)
{
    CsStore::waitForWrites();
    QFile file(workspace->store()->rootPath() + QLatin1Char('/') + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

// Several sites at once, each in a workspace of its own, on in-process fake sites.
class TestSiteWorkspaces : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void collidingIdsStayWithTheirSite_data();
    void collidingIdsStayWithTheirSite();
    void aFailingSiteHoldsUpNoOther_data();
    void aFailingSiteHoldsUpNoOther();
    void closingASiteKeepsItsFolder();
    void alertTitles_data();
    void alertTitles();
    void oneOrderAcrossSites_data();
    void oneOrderAcrossSites();

private:
    // Opens `count` sites, shop1.example ... shopN.example, agent "kefu", key "key-N".
    QList<Workspace *> openSites(SiteWorkspaces &sites, int count);

    // Shared by the sites of a test: one runScheduledOf() call moves the poll loops of all open
    // sites forward.
    FakeDesktop m_desktop;
    // In order of creation, so entry 0 belongs to the first opened site. The list does not own the
    // objects; init() drops the pointers without deleting them.
    QList<FakeSiteApi *> m_apis;
};

void TestSiteWorkspaces::init()
{
    // QSignalSpy keeps signal arguments as QVariant, so the pointer type must be registered for
    // value<Workspace *>() to give back the workspace.
    qRegisterMetaType<Workspace *>();
    m_apis.clear();
    // The desktop outlives the single test, so callbacks left over from the previous one must go
    // before a new round is run.
    m_desktop.scheduled.clear();
    // The rows reuse the same site addresses, so histories left on disk by an earlier row could
    // turn up in the next. The temporary CsStore serves only to ask for the path.
    QDir(CsStore().dataRootPath()).removeRecursively();
}

void TestSiteWorkspaces::cleanup()
{
    // A write still under way could put a file back while the folder is being removed.
    CsStore::waitForWrites();
    QDir(CsStore().dataRootPath()).removeRecursively();
}

// Sites count from 1 but the returned list from 0: opened.at(1) is shop2 with "key-2" and the name
// 店铺2, which is the name the fault text is compared with.
QList<Workspace *> TestSiteWorkspaces::openSites(SiteWorkspaces &sites, int count)
{
    QList<Workspace *> opened;
    for (int i = 1; i <= count; ++i) {
        const BoundSite site{QStringLiteral("http://shop%1.example").arg(i), QStringLiteral("kefu"),
                             QStringLiteral("店铺%1").arg(i), QString()};
        opened.append(sites.open(site, i, QStringLiteral("key-%1").arg(i)));
    }
    return opened;
}

void TestSiteWorkspaces::collidingIdsStayWithTheirSite_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("two sites") << 2;
    QTest::newRow("three sites") << 3;
}

void TestSiteWorkspaces::collidingIdsStayWithTheirSite()
{
    QFETCH(int, count);
    SiteWorkspaces sites(&m_desktop, [this] {
        // Appending before returning lets the test reach the new site's fake through m_apis.last()
        // as soon as open() is back.
        m_apis.append(new FakeSiteApi);
        return m_apis.last();
    });
    QSignalSpy polled(&sites, &SiteWorkspaces::polled);
    // Every site has a session 7, each with its own visitor and words. The first poll goes out in
    // open() and finds nothing; the next one brings them.
    const QList<Workspace *> opened = [&] {
        QList<Workspace *> list;
        for (int i = 1; i <= count; ++i) {
            const BoundSite site{QStringLiteral("http://shop%1.example").arg(i), QStringLiteral("kefu"), QString(),
                                 QString()};
            list.append(sites.open(site, i, QStringLiteral("key-%1").arg(i)));
            // Queued after open(), so the reply is left for the second round. The cursors differ
            // by site as well, 10 for the first and 20 for the second, while the session id 7 is
            // the same on purpose.
            m_apis.last()->queuePoll(
                visitorWrites(10 * i, 7, QStringLiteral("访客%1").arg(i), QStringLiteral("第%1家的话").arg(i)));
        }
        return list;
    }();
    // The next round is run only once each site has reported its first poll; run earlier, a site
    // that has not yet scheduled its next poll would be passed over.
    QTRY_COMPARE(polled.count(), count);
    m_desktop.runScheduledOf(QStringLiteral("PollLoop"));

    QSet<QString> folders;
    for (int i = 0; i < count; ++i) {
        const Workspace *workspace = opened.at(i);
        // A set drops duplicates, so its size equals the count at the end only if no two sites
        // share a folder.
        folders.insert(workspace->store()->rootPath());
        // Each site was asked with its own key.
        QCOMPARE(m_apis.at(i)->callsOf(QStringLiteral("poll")).value(0), QStringLiteral("poll key-%1 0").arg(i + 1));
        // A new session's history is asked for first; the polled message joins it.
        QTRY_COMPARE(workspace->conversations()->history(7).size(), 1);
        QCOMPARE(workspace->conversations()->history(7).first().content, QStringLiteral("第%1家的话").arg(i + 1));
        QCOMPARE(workspace->conversations()->sessions.value(7).visitorName, QStringLiteral("访客%1").arg(i + 1));
        // Puts the changed histories on their way to disk; fileIn() then waits for them to arrive.
        workspace->conversations()->writeChangedHistories();
        const QByteArray history = fileIn(workspace, QStringLiteral("history_7.json"));
        // Looks for every site's text in this site's file. With three sites and i = 1 the expected
        // answers are false, true, false, so both a missing text and a foreign one fail.
        for (int other = 1; other <= count; ++other)
            QCOMPARE(history.contains(QStringLiteral("第%1家的话").arg(other).toUtf8()), other == i + 1);
    }
    QCOMPARE(folders.size(), count);
}

void TestSiteWorkspaces::aFailingSiteHoldsUpNoOther_data()
{
    QTest::addColumn<QString>("error");
    QTest::newRow("site down") << QStringLiteral("网络错误: Connection refused");
    QTest::newRow("key refused") << QStringLiteral("Key 无效或已停用");
}

void TestSiteWorkspaces::aFailingSiteHoldsUpNoOther()
{
    QFETCH(QString, error);
    SiteWorkspaces sites(&m_desktop, [this] {
        m_apis.append(new FakeSiteApi);
        return m_apis.last();
    });
    QSignalSpy polled(&sites, &SiteWorkspaces::polled);
    QSignalSpy failed(&sites, &SiteWorkspaces::failed);
    const QList<Workspace *> opened = openSites(sites, 3);
    // Two replies, one for each of the next two rounds, so the history can show that this site
    // moves on in both.
    m_apis.at(0)->queuePoll(visitorWrites(1, 7, QStringLiteral("周女士"), QStringLiteral("一")));
    m_apis.at(0)->queuePoll(visitorWrites(2, 7, QStringLiteral("周女士"), QStringLiteral("二")));
    // Stays in force over several rounds, until clearPolls() lifts it. The first poll went out in
    // openSites() before this call, which is why three polled signals are still expected below.
    m_apis.at(1)->failPolls(error);
    m_apis.at(2)->queuePoll(visitorWrites(5, 3, QStringLiteral("王先生"), QStringLiteral("在吗")));
    QTRY_COMPARE(polled.count(), 3);
    m_desktop.runScheduledOf(QStringLiteral("PollLoop"));
    QTRY_COMPARE(opened.at(0)->conversations()->history(7).size(), 1);
    QTRY_COMPARE(opened.at(2)->conversations()->history(3).size(), 1);
    QTRY_COMPARE(failed.count(), 1);
    QCOMPARE(failed.first().at(0).value<Workspace *>(), opened.at(1));
    QVERIFY(sites.isFailing(opened.at(1)));
    QVERIFY(!sites.isFailing(opened.at(0)));
    QCOMPARE(siteFaultText(sites.tag(opened.at(1)).shortName), QStringLiteral("店铺2 连接失败"));

    // The next round: the failing site is asked again, and the others go on as before.
    const int pollsOfThird = m_apis.at(2)->callsOf(QStringLiteral("poll")).size();
    m_desktop.runScheduledOf(QStringLiteral("PollLoop"));
    // The signal comes once per failed round, not only when the site first goes down.
    QTRY_COMPARE(failed.count(), 2);
    QTRY_COMPARE(opened.at(0)->conversations()->history(7).size(), 2);
    QTRY_VERIFY(m_apis.at(2)->callsOf(QStringLiteral("poll")).size() > pollsOfThird);
    QVERIFY(!sites.isFailing(opened.at(2)));

    // It answers again: no longer marked.
    QSignalSpy recovered(&sites, &SiteWorkspaces::recovered);
    m_apis.at(1)->clearPolls();
    // An empty reply is enough: the mark is cleared by an answer, not by new messages.
    m_apis.at(1)->queuePoll(PollReply());
    m_desktop.runScheduledOf(QStringLiteral("PollLoop"));
    // wait() sees only signals sent after it starts, so this relies on the answer arriving through
    // the event loop and not inside runScheduledOf().
    QVERIFY(recovered.wait());
    QCOMPARE(recovered.first().at(0).value<Workspace *>(), opened.at(1));
    QVERIFY(!sites.isFailing(opened.at(1)));
}

void TestSiteWorkspaces::closingASiteKeepsItsFolder()
{
    SiteWorkspaces sites(&m_desktop, [this] {
        m_apis.append(new FakeSiteApi);
        return m_apis.last();
    });
    QSignalSpy polled(&sites, &SiteWorkspaces::polled);
    const QList<Workspace *> opened = openSites(sites, 2);
    m_apis.at(1)->queuePoll(visitorWrites(4, 9, QStringLiteral("李女士"), QStringLiteral("留着")));
    QTRY_COMPARE(polled.count(), 2);
    m_desktop.runScheduledOf(QStringLiteral("PollLoop"));
    QTRY_COMPARE(opened.at(1)->conversations()->history(9).size(), 1);
    // Read before close(), since the workspace pointer is not used again afterwards.
    const QString folder = opened.at(1)->store()->rootPath();
    // With an empty folder the path below would point at the root of the file system.
    QVERIFY(!folder.isEmpty());
    sites.close(opened.at(1));
    QCOMPARE(sites.workspaces(), QList<Workspace *>{opened.at(0)});
    CsStore::waitForWrites();
    // Nothing here calls writeChangedHistories(), so the file must have been written by the
    // polling or by close() itself.
    QFile history(folder + QStringLiteral("/history_9.json"));
    QVERIFY(history.open(QIODevice::ReadOnly));
    QVERIFY(history.readAll().contains("留着"));
}

void TestSiteWorkspaces::alertTitles_data()
{
    QTest::addColumn<int>("siteCount");
    QTest::addColumn<QString>("title");
    QTest::newRow("one site: as it always was") << 1 << QStringLiteral("周女士");
    QTest::newRow("two sites: named") << 2 << QStringLiteral("[店铺A] 周女士");
    QTest::newRow("three sites: named") << 3 << QStringLiteral("[店铺A] 周女士");
}

void TestSiteWorkspaces::alertTitles()
{
    QFETCH(int, siteCount);
    // QTEST compares with the "title" column directly, so that column needs no QFETCH.
    QTEST(siteAlertTitle(QStringLiteral("店铺A"), QStringLiteral("周女士"), siteCount), "title");
}

namespace {
// A row of session `id` with its latest message at `latest` and a visitor waiting since `waiting`.
SessionRow orderRow(int id, qint64 latest, qint64 waiting)
{
    SessionRow row;
    row.id = id;
    row.latestAt = latest;
    // -1 means nobody is waiting: each layout below has one such row and counts one waiting
    // visitor.
    row.waitingSince = waiting;
    return row;
}

// "site:id" of each row, top to bottom.
QStringList rowKeys(const QList<SessionRow> &rows)
{
    // The site number is filled in by mergedSiteLayouts(); orderRow() leaves it alone.
    QStringList keys;
    for (const SessionRow &row : rows)
        keys.append(QStringLiteral("%1:%2").arg(row.site).arg(row.id));
    return keys;
}
} // namespace

void TestSiteWorkspaces::oneOrderAcrossSites_data()
{
    // An onlySite of -1 takes the rows of both sites.
    QTest::addColumn<QString>("order");
    QTest::addColumn<int>("onlySite");
    QTest::addColumn<QStringList>("keys");
    // Site 0 has sessions 3 and 7, site 1 has 7 and 9 (each site's list in its own order).
    QTest::newRow("by id, ties by site") << "id" << -1 << QStringLiteral("0:3 0:7 1:7 1:9").split(QLatin1Char(' '));
    // The latest times are 400 for 1:9, 300 for 0:3, 200 for 1:7 and 100 for 0:7.
    QTest::newRow("newest first") << "activity" << -1 << QStringLiteral("1:9 0:3 1:7 0:7").split(QLatin1Char(' '));
    // 1:7 has waited since 20 and 0:7 since 50, so the smaller time leads. Rows with nobody
    // waiting follow, 0:3 before 1:9 although 1:9 has the later message.
    QTest::newRow("longest waiting first")
        << "waiting" << -1 << QStringLiteral("1:7 0:7 0:3 1:9").split(QLatin1Char(' '));
    // The rows keep site number 1; filtering does not renumber them from 0.
    QTest::newRow("one site alone") << "id" << 1 << QStringLiteral("1:7 1:9").split(QLatin1Char(' '));
}

void TestSiteWorkspaces::oneOrderAcrossSites()
{
    QFETCH(QString, order);
    QFETCH(int, onlySite);
    SiteLayout a;
    a.tag = {QStringLiteral("店铺A"), QStringLiteral("#409eff")};
    a.layout.rows = {orderRow(3, 300, -1), orderRow(7, 100, 50)};
    a.layout.waiting = 1;
    a.layout.refreshMs = 30000;
    SiteLayout b;
    b.tag = {QStringLiteral("店铺B"), QStringLiteral("#67c23a")};
    b.failing = true;
    b.layout.rows = {orderRow(7, 200, 20), orderRow(9, 400, -1)};
    b.layout.waiting = 1;
    b.layout.refreshMs = 12000;
    const SessionListLayout merged = mergedSiteLayouts({a, b}, order, onlySite);
    QTEST(rowKeys(merged.rows), "keys");
    // Everyone waiting counts, whatever the filter; the soonest change is the one to wait for.
    QCOMPARE(merged.waiting, 2);
    // The smaller of 30000 and 12000, in the filtered row too.
    QCOMPARE(merged.refreshMs, 12000);
    // row.site is the index in the list passed in, so 0 takes its name from a and 1 its name and
    // failing mark from b.
    for (const SessionRow &row : merged.rows) {
        QCOMPARE(row.siteName, row.site == 0 ? QStringLiteral("店铺A") : QStringLiteral("店铺B"));
        QCOMPARE(row.siteFailing, row.site == 1);
    }
    // One site: its rows as they were, unmarked.
    const SessionListLayout alone = mergedSiteLayouts({a}, order);
    QCOMPARE(alone.rows, a.layout.rows);
    // The name stays empty although a.tag has one: with a single site there is nothing to tell
    // apart.
    QVERIFY(alone.rows.first().siteName.isEmpty());
}

CS_TEST_MAIN(TestSiteWorkspaces)
#include "tst_siteworkspaces.moc"
