/*
 * Opens workspaces on a fake site API and a fake desktop and checks what belongs to one binding:
 * its folder, reply library, search index, poll cursor, current session and read marks. Real files
 * are written under the store's data root, which is emptied before and after each test. Store
 * writes finish in the background, so a test calls CsStore::waitForWrites() before it looks at or
 * changes a file. A restart or a return to an earlier binding is played by closing one workspace
 * and opening another for the same place.
 */
#include "store/cannedreplies.h"
#include "store/csstore.h"
#include "store/searchindex.h"
#include "store/storewriter.h"
#include "support/fakedesktop.h"
#include "support/fakesite.h"
#include "support/fakesiteapi.h"
#include "support/messagelists.h"
#include "support/testmain.h"
#include "workspace/conversations.h"
#include "workspace/pollloop.h"
#include "workspace/workspace.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

namespace {
// Saved in the first site's library alone, so finding it tells which library a workspace has
// loaded.
const QString kOnlyHere = QStringLiteral("只在第一个站点");

// A short write counts as a failure, so a test does not go on with half of the content it meant to
// plant.
bool writeWholeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool hasReply(const CannedReplyLibrary &library, const QString &text)
{
    const QList<CannedReply> &replies = library.replies();
    return std::any_of(replies.cbegin(), replies.cend(), [&text](const CannedReply &r) { return r.text == text; });
}
} // namespace

// One binding's workspace without a window: the folder it works in and what it leaves behind when
// the next binding takes its place.
class TestWorkspace : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void opensTheBindingsFolder_data();
    void opensTheBindingsFolder();
    void twoBindingsNeverShareAFolder();
    void goingReleasesTheClientAndTheStore();
    void downloadOfAGoneWorkspaceLandsInItsFolder();
    void restartAsksFromTheKeptCursor_data();
    void restartAsksFromTheKeptCursor();
    void pollKeepsTheCurrentSession_data();
    void pollKeepsTheCurrentSession();
    void choosingMarksWhatWasRead();

private:
    std::unique_ptr<Workspace> open(const BindingPlace &place, FakeSiteApi **site = nullptr);

    FakeDesktop m_desktop;
};

void TestWorkspace::init()
{
    // Also done before the test, because an aborted run never reached its cleanup() and may have
    // left folders behind.
    QDir(CsStore().dataRootPath()).removeRecursively();
}

void TestWorkspace::cleanup()
{
    // A write still queued could put files back after the folder has been removed, so the queue is
    // emptied first.
    CsStore::waitForWrites();
    QDir(CsStore().dataRootPath()).removeRecursively();
}

// The workspace becomes the parent of the fake API, so the pointer given out through `site` is
// borrowed and must not be deleted by the test. The key callback answers "k" whatever key the
// place holds, which is why recorded polls read "poll k 42" although the binding's key is "k1".
std::unique_ptr<Workspace> TestWorkspace::open(const BindingPlace &place, FakeSiteApi **site)
{
    auto *api = new FakeSiteApi;
    if (site)
        *site = api;
    return std::make_unique<Workspace>(api, place, &m_desktop, [] { return QStringLiteral("k"); });
}

void TestWorkspace::opensTheBindingsFolder_data()
{
    QTest::addColumn<QString>("agentName");
    QTest::addColumn<QString>("agentKey");
    // The identity the folder name is expected to be built from. An empty one means that no folder
    // is expected.
    QTest::addColumn<QString>("identity");
    QTest::newRow("agent by name") << QStringLiteral("kefu01") << QStringLiteral("k1")
                                   << bindingAgentIdentity(QStringLiteral("kefu01"), QStringLiteral("k1"));
    QTest::newRow("nameless agent by its key")
        << QString() << QStringLiteral("k1") << bindingAgentIdentity(QString(), QStringLiteral("k1"));
    // With neither a name nor a key the root path is empty, the library has no file and there is
    // no index.
    QTest::newRow("not bound") << QString() << QString() << QString();
}

void TestWorkspace::opensTheBindingsFolder()
{
    QFETCH(QString, agentName);
    QFETCH(QString, agentKey);
    QFETCH(QString, identity);
    FakeSiteApi *site = nullptr;
    const auto workspace = open({QStringLiteral("http://shop.example"), agentName, agentKey}, &site);
    QCOMPARE(site->parent(), workspace.get());
    QCOMPARE(site->apiUrl(), QStringLiteral("http://shop.example/api"));

    // The expected path is put together here from the data root, the API address and the identity.
    // The address used is the one with "/api" at its end, not the site address given in the place.
    const QString folder = identity.isEmpty() ? QString()
                                              : workspace->store()->dataRootPath() + QLatin1Char('/') +
                                                    bindingFolderName(site->apiUrl(), identity);
    QCOMPARE(workspace->store()->rootPath(), folder);
    // The library and the index live beside the histories; without a folder there is no index.
    const QString library = workspace->cannedReplies()->filePath();
    QCOMPARE(library.isEmpty() ? QString() : QFileInfo(library).absolutePath(), folder);
    QCOMPARE(workspace->searchIndex() != nullptr, !folder.isEmpty());
    if (workspace->searchIndex())
        QCOMPARE(workspace->searchIndex()->folder(), folder);

    // What the store writes lands there.
    workspace->store()->saveReadState("{\"3\":7}");
    CsStore::waitForWrites();
    // For the unbound row the path shrinks to "/read_state.json", which must not exist: a store
    // without a folder keeps nothing.
    QCOMPARE(QFile::exists(folder + QStringLiteral("/read_state.json")), !folder.isEmpty());
}

void TestWorkspace::twoBindingsNeverShareAFolder()
{
    const BindingPlace first{QStringLiteral("http://shop.example"), QStringLiteral("kefu01"), QStringLiteral("k1")};
    QString firstFolder;
    {
        // The inner scope closes the first workspace before the next one opens, as when one
        // binding takes the place of another.
        const auto workspace = open(first);
        firstFolder = workspace->store()->rootPath();
        QVERIFY(workspace->cannedReplies()->append(CannedReply{QStringLiteral("仅此站"), kOnlyHere, {}}));
    }
    // Agent name and key are the same as before, so the site address alone has to make the folder
    // differ.
    const auto other = open({QStringLiteral("http://other.example"), QStringLiteral("kefu01"), QStringLiteral("k1")});
    QVERIFY(other->store()->rootPath() != firstFolder);
    QVERIFY(!hasReply(*other->cannedReplies(), kOnlyHere));
    // Back to the first site: its library is there again.
    const auto again = open(first);
    QCOMPARE(again->store()->rootPath(), firstFolder);
    QVERIFY(hasReply(*again->cannedReplies(), kOnlyHere));
}

void TestWorkspace::goingReleasesTheClientAndTheStore()
{
    QObject owner;
    FakeSiteApi *api = new FakeSiteApi;
    auto *workspace = new Workspace(
        api, {QStringLiteral("http://shop.example"), QStringLiteral("kefu01"), {}}, &m_desktop,
        [] { return QStringLiteral("k"); }, &owner);
    // QPointer turns null when its object is destroyed, so both can still be asked about after the
    // workspace has gone.
    const QPointer<FakeSiteApi> site = api;
    const QPointer<CsStore> store = workspace->store();
    QCOMPARE(owner.findChild<CsStore *>(), store.data());
    delete workspace;
    // The client has been released but still exists at this point; its deletion waits for the
    // event loop, as does the store's.
    QVERIFY(site && site->released);
    // Out of the owner's tree at once, gone once the event loop runs.
    QVERIFY(!owner.findChild<CsStore *>());
    QVERIFY(!owner.findChild<FakeSiteApi *>());
    QTRY_VERIFY(!site);
    QTRY_VERIFY(!store);
}

void TestWorkspace::downloadOfAGoneWorkspaceLandsInItsFolder()
{
    FakeSite web;
    // The site holds the answer back until the test releases it, so the download is sure to be
    // unfinished when the workspace goes.
    web.setReply(QStringLiteral("/files/a.bin"), FakeReply::file("bytes").heldUntil(QStringLiteral("download")));
    auto workspace = open({web.url(), QStringLiteral("kefu01"), QStringLiteral("k1")});
    const QPointer<CsStore> store = workspace->store();
    // Worked out in advance, because the store no longer exists when the path is compared.
    const QString path = store->cachedFilePath(QStringLiteral("77"));
    // A starting value that is no path tells a callback that never ran from one that was given an
    // empty path.
    QString landed = QStringLiteral("<none>");
    store->fetchFile(web.url(QStringLiteral("/files/a.bin")), QStringLiteral("77"),
                     [&landed](const QString &at) { landed = at; });
    QVERIFY(web.waitForRequests(1));

    workspace.reset();
    // With a download under way the store outlives its workspace. It goes by itself once the file
    // has landed and the callback has been told where.
    QVERIFY(store);
    web.release(QStringLiteral("download"));
    QTRY_VERIFY(!store);
    QCOMPARE(landed, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("bytes"));
}

void TestWorkspace::restartAsksFromTheKeptCursor_data()
{
    // What happens to the binding's folder between the two runs.
    QTest::addColumn<QString>("between");
    // Whether the first run's files can be written at all.
    QTest::addColumn<bool>("diskFull");
    // The first call the second run makes: the word poll, the key and the cursor. With 42 it
    // carries on where the first run stopped, with 0 it starts over.
    QTest::addColumn<QString>("firstPoll");
    QTest::newRow("the cursor the last run kept") << QString() << false << QStringLiteral("poll k 42");
    QTest::newRow("a new store") << QStringLiteral("remove folder") << false << QStringLiteral("poll k 0");
    QTest::newRow("a cursor file cut off")
        << QStringLiteral("{\"cursor\":42,\"hist") << false << QStringLiteral("poll k 0");
    QTest::newRow("a cursor that is no whole number")
        << QStringLiteral("{\"cursor\":4.5,\"histories\":[]}") << false << QStringLiteral("poll k 0");
    QTest::newRow("a history it counts on is gone")
        << QStringLiteral("remove history") << false << QStringLiteral("poll k 0");
    // The cursor must not get ahead of the histories. With messages 41 and 42 on no disk, asking
    // from 42 would pass them over, so the next run asks from 0.
    QTest::newRow("histories that never reached the disk") << QString() << true << QStringLiteral("poll k 0");
}

void TestWorkspace::restartAsksFromTheKeptCursor()
{
    QFETCH(QString, between);
    QFETCH(bool, diskFull);
    const BindingPlace place{QStringLiteral("http://shop.example"), QStringLiteral("kefu01"), QStringLiteral("k1")};
    QString folder;
    {
        FakeSiteApi *site = nullptr;
        const auto workspace = open(place, &site);
        folder = workspace->store()->rootPath();
        PollReply reply;
        reply.cursor = 42;
        reply.messages = {siteMessage(7, 41, SiteSender::Visitor, QStringLiteral("在吗")),
                          siteMessage(7, 42, SiteSender::Agent, QStringLiteral("在的"))};
        // Queued before the poller starts, so the first poll is answered with these two messages
        // and cursor 42.
        site->queuePoll(reply);
        // As the window takes a reply in.
        connect(workspace->poller(), &PollLoop::replied, workspace.get(), [&workspace](const PollReply &polled) {
            workspace->conversations()->mergePolled(polled.messages, 0);
            workspace->conversations()->writeChangedHistories();
        });
        StoreWriterTuning::failAsDiskFull = diskFull;
        // The flag is static and would reach into later tests, so the guard turns it off even when
        // a failed check leaves the function early.
        const auto writable = qScopeGuard([] { StoreWriterTuning::failAsDiskFull = false; });
        QSignalSpy taken(workspace->poller(), &PollLoop::taken);
        workspace->poller()->start();
        QVERIFY(taken.wait());
        CsStore::waitForWrites();
        // Proves that the disk-full setting had its effect; otherwise that row would not test what
        // it says.
        QCOMPARE(QFile::exists(folder + QStringLiteral("/history_7.json")), !diskFull);
    }
    // Whatever the closing workspace still had to write must be done before the files are changed,
    // or it could undo the change.
    CsStore::waitForWrites();
    // An empty `between` leaves the folder alone and two fixed phrases remove something. Other
    // text becomes the content of the cursor file, such as the JSON cut off in the middle.
    if (between == QLatin1String("remove folder"))
        QVERIFY(QDir(folder).removeRecursively());
    else if (between == QLatin1String("remove history"))
        QVERIFY(QFile::remove(folder + QStringLiteral("/history_7.json")));
    else if (!between.isEmpty())
        QVERIFY(writeWholeFile(folder + QStringLiteral("/poll_cursor.json"), between.toUtf8()));

    FakeSiteApi *site = nullptr;
    const auto again = open(place, &site);
    again->poller()->start();
    // No event loop runs between start() and this line, so the poll has to be asked for at once.
    // value(0) gives an empty string when there was no call, which fails the comparison instead of
    // the program.
    QTEST(site->calls.value(0), "firstPoll");
}

void TestWorkspace::pollKeepsTheCurrentSession_data()
{
    QTest::addColumn<int>("current");
    QTest::addColumn<QList<int>>("listed");
    QTest::addColumn<int>("expected");
    // The ids are out of order on purpose: 9 is the first listed and 3 the smallest, so the
    // expected 9 shows which of the two rules is used.
    QTest::newRow("none yet: the site's first, not the smallest") << 0 << QList<int>{9, 3, 5} << 9;
    QTest::newRow("a listed current stays") << 5 << QList<int>{9, 3, 5} << 5;
    QTest::newRow("an ended current gives way") << 7 << QList<int>{9, 3, 5} << 9;
    // With an empty list the current session falls back to 0, even though 5 was set before.
    QTest::newRow("nobody listed") << 5 << QList<int>{} << 0;
}

void TestWorkspace::pollKeepsTheCurrentSession()
{
    QFETCH(int, current);
    QFETCH(QList<int>, listed);
    QFETCH(int, expected);
    auto ws = open({QStringLiteral("https://a.example.com"), QStringLiteral("kefu01"), QStringLiteral("k1")});
    ws->conversations()->setCurrentSessionId(current);
    PollReply reply;
    for (int id : listed) {
        SiteSession session;
        session.id = id;
        reply.sessions.append(session);
    }
    // The message goes to the first session listed, or to session 1 when none is. In that case it
    // must not add a session, as the count of keys below checks.
    reply.messages.append(siteMessage(listed.value(0, 1), 10, SiteSender::Visitor, QStringLiteral("在吗")));
    ws->takePoll(reply, 0);
    QCOMPARE(ws->conversations()->currentSessionId(), expected);
    QCOMPARE(ws->conversations()->sessions.keys().size(), listed.size());
    if (!listed.isEmpty())
        QCOMPARE(ws->conversations()->history(listed.first()).size(), 1);
}

void TestWorkspace::choosingMarksWhatWasRead()
{
    auto ws = open({QStringLiteral("https://a.example.com"), QStringLiteral("kefu01"), QStringLiteral("k1")});
    PollReply reply;
    for (int id : {1, 2}) {
        SiteSession session;
        session.id = id;
        reply.sessions.append(session);
        // Session 1 gets message 10 and session 2 message 20, so the read marks below can be told
        // apart.
        reply.messages.append(siteMessage(id, 10 * id, SiteSender::Visitor, QStringLiteral("你好")));
    }
    ws->takePoll(reply, 0);
    // Nothing was current before, so the poll made the first listed session the current one. It is
    // the session that choose(2) leaves.
    QCOMPARE(ws->conversations()->currentSessionId(), 1);
    QVERIFY(ws->choose(2));
    // Both the session left and the one chosen count as read up to their newest message.
    QCOMPARE(ws->conversations()->readMarks, (QMap<int, qint64>{{1, 10}, {2, 20}}));
    QCOMPARE(ws->conversations()->currentSessionId(), 2);
    // Session 8 was not in the poll, so choose() answers false, yet it still becomes the current
    // id.
    QVERIFY(!ws->choose(8));
    QCOMPARE(ws->conversations()->currentSessionId(), 8);
}

CS_TEST_MAIN(TestWorkspace)
#include "tst_workspace.moc"
