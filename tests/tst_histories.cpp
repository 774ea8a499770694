#include "store/csstore.h"
#include "support/fakedesktop.h"
#include "support/fakesiteapi.h"
#include "support/messagelists.h"
#include "support/testmain.h"
#include "workspace/conversations.h"
#include "workspace/histories.h"
#include "workspace/pollloop.h"
#include "workspace/readstate.h"
#include "workspace/workspace.h"

#include <QDir>
#include <QSignalSpy>

#include <memory>

Q_DECLARE_METATYPE(SiteMerge)

namespace {
const BindingPlace kPlace{QStringLiteral("https://kefu.example.com"), QStringLiteral("agent"), QStringLiteral("k")};

SiteSession session(int id)
{
    SiteSession s;
    s.id = id;
    s.visitorName = QStringLiteral("访客%1").arg(id);
    return s;
}

QList<SiteSession> sessionsUpTo(int count)
{
    QList<SiteSession> sessions;
    for (int id = 1; id <= count; ++id)
        sessions.append(session(id));
    return sessions;
}

QList<int> askedFor(const FakeSiteApi &site)
{
    QList<int> ids;
    for (const QString &call : site.callsOf(QStringLiteral("history ")))
        ids.append(call.section(QLatin1Char(' '), 2, 2).toInt());
    return ids;
}
} // namespace

// A binding's histories without a window: what its folder gives back at start-up, and what is
// asked of the site, a few sessions at a time.
class TestHistories : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void folderComesBack_data();
    void folderComesBack();
    void siteHistoriesGoOutAFewAtATime();
    void failedHistoryIsNotMerged();

private:
    std::unique_ptr<Workspace> open(FakeSiteApi **site);

    FakeDesktop m_desktop;
};

void TestHistories::init()
{
    QDir(CsStore().dataRootPath()).removeRecursively();
}

void TestHistories::cleanup()
{
    CsStore::waitForWrites();
    QDir(CsStore().dataRootPath()).removeRecursively();
}

std::unique_ptr<Workspace> TestHistories::open(FakeSiteApi **site)
{
    *site = new FakeSiteApi;
    return std::make_unique<Workspace>(*site, kPlace, &m_desktop, [] { return QStringLiteral("k"); });
}

void TestHistories::folderComesBack_data()
{
    QTest::addColumn<bool>("behind");
    QTest::newRow("behind the list") << true;
    QTest::newRow("before the call returns") << false;
}

void TestHistories::folderComesBack()
{
    QFETCH(bool, behind);
    {
        // A first run leaves an index, a history, a read mark and a draft in the folder.
        FakeSiteApi *site = nullptr;
        auto ws = open(&site);
        Conversations *c = ws->conversations();
        c->takeSiteSessions({session(4), session(9)});
        bool changed = false;
        c->takeHistory(4,
                       {siteMessage(4, 40, SiteSender::Visitor, QStringLiteral("在吗")),
                        siteMessage(4, 41, SiteSender::Agent, QStringLiteral("在的"))},
                       &changed);
        c->saveHistory(4);
        c->markRead(4);
        ws->store()->saveDrafts(draftsToJson({{9, SessionDraft{QStringLiteral("稍等"), 1}}}));
        CsStore::waitForWrites();
    }
    FakeSiteApi *site = nullptr;
    auto ws = open(&site);
    Conversations *c = ws->conversations();
    ws->histories()->loadIndex();
    // The list is there before any history.
    QCOMPARE(c->sessions.keys(), (QList<int>{4, 9}));
    QCOMPARE(c->readMarks.value(4), qint64(40));
    QCOMPARE(c->drafts.value(9).text, QStringLiteral("稍等"));
    QVERIFY(!c->hasHistory(4));
    // Asked for already: the file has it.
    QVERIFY(c->historyRequested.contains(4));

    QSignalSpy restored(ws->histories(), &Histories::restored);
    ws->histories()->restoreFiles(behind);
    ws->poller()->start();
    if (behind) {
        // Polls wait for the files: a reply would merge into a history not yet read.
        QVERIFY(site->callsOf(QStringLiteral("poll ")).isEmpty());
        QVERIFY(restored.wait());
    }
    QCOMPARE(restored.count(), 1);
    QCOMPARE(messageIds(c->history(4)), (QList<qint64>{40, 41}));
    QVERIFY(!ws->histories()->isRestoring());
    QTRY_COMPARE(site->callsOf(QStringLiteral("poll ")).size(), 1);
}

void TestHistories::siteHistoriesGoOutAFewAtATime()
{
    FakeSiteApi *site = nullptr;
    auto ws = open(&site);
    site->holdAnswers();
    for (int id = 1; id <= 10; ++id)
        site->setHistory(id, {siteMessage(id, 100 + id, SiteSender::Visitor, QStringLiteral("你好"))});
    QSignalSpy loaded(ws->histories(), &Histories::loaded);

    ws->histories()->takeSiteSessions(sessionsUpTo(10));
    QCOMPARE(askedFor(*site), (QList<int>{1, 2, 3}));
    QCOMPARE(ws->histories()->queued(), 7);
    // The agent opens session 9: it goes out next.
    ws->histories()->putFirst(9);
    site->releaseAnswers();
    // What the answers ask next waits again.
    site->holdAnswers();
    QTRY_COMPARE(loaded.count(), 3);
    QCOMPARE(askedFor(*site).mid(3), (QList<int>{9, 4, 5}));

    // Each is asked for once per binding, however often the site lists it.
    ws->histories()->takeSiteSessions(sessionsUpTo(10));
    site->releaseAnswers();
    QTRY_COMPARE(loaded.count(), 10);
    QList<int> asked = askedFor(*site);
    std::sort(asked.begin(), asked.end());
    QCOMPARE(asked, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    QCOMPARE(messageIds(ws->conversations()->history(9)), QList<qint64>{109});
    // The merge says what the histories changed.
    QVERIFY(loaded.first().at(2).toBool());
}

void TestHistories::failedHistoryIsNotMerged()
{
    FakeSiteApi *site = nullptr;
    auto ws = open(&site);
    ws->conversations()->takeSiteSessions({session(5)});
    QSignalSpy loaded(ws->histories(), &Histories::loaded);
    ws->histories()->takeAnswer(5, false, {siteMessage(5, 50, SiteSender::Visitor, QStringLiteral("x"))});
    QCOMPARE(loaded.count(), 0);
    QVERIFY(!ws->conversations()->hasHistory(5));
    ws->histories()->takeAnswer(5, true, {siteMessage(5, 50, SiteSender::Visitor, QStringLiteral("x"))});
    QCOMPARE(loaded.count(), 1);
    QCOMPARE(messageIds(ws->conversations()->history(5)), QList<qint64>{50});
}

CS_TEST_MAIN(TestHistories)
#include "tst_histories.moc"
