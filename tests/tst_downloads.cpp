/*
 * Runs Downloads inside a Workspace against a fake HTTP site, once with the file served and once
 * with a 404. The message is put into the conversation's history first, then its file is fetched,
 * and the result is read from the signals and from the message's filePath. The ended signal comes
 * either way, cached only on success. The store's data folder is wiped before and after each row,
 * so no cached file carries over.
 */
#include "store/csstore.h"
#include "support/fakedesktop.h"
#include "support/fakesite.h"
#include "support/fakesiteapi.h"
#include "support/testmain.h"
#include "workspace/conversations.h"
#include "workspace/downloads.h"
#include "workspace/workspace.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

Q_DECLARE_METATYPE(ChatMessage)

// A message's file fetched into the binding's cache, without a window.
class TestDownloads : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void fileComesIn_data();
    void fileComesIn();
};

void TestDownloads::init()
{
    QDir(CsStore().dataRootPath()).removeRecursively();
}

void TestDownloads::cleanup()
{
    // A write still under way could put files back after the removal, so the writes are waited for
    // first.
    CsStore::waitForWrites();
    QDir(CsStore().dataRootPath()).removeRecursively();
}

void TestDownloads::fileComesIn_data()
{
    QTest::addColumn<bool>("served");
    QTest::newRow("the site has it") << true;
    QTest::newRow("the site has none") << false;
}

void TestDownloads::fileComesIn()
{
    QFETCH(bool, served);
    // Done before the spies are made: QSignalSpy can only record the ChatMessage argument of
    // cached if its type is registered.
    qRegisterMetaType<ChatMessage>();
    FakeSite http;
    FakeDesktop desktop;
    Workspace ws(new FakeSiteApi, {http.url(), QStringLiteral("kefu01"), QStringLiteral("k1")}, &desktop,
                 [] { return QStringLiteral("k1"); });
    const QByteArray bytes(3000, 'p');
    if (served)
        http.setReply(QStringLiteral("/files/a.png"), FakeReply::file(bytes, "image/png"));
    else
        http.setReply(QStringLiteral("/files/a.png"), FakeReply::raw(404, "gone"));
    ChatMessage message;
    message.id = 31;
    message.sessionId = 3;
    message.type = QStringLiteral("image");
    message.fileKey = QStringLiteral("a.png");
    message.remoteUrl = http.url(QStringLiteral("/files/a.png"));
    // The history must hold the message before fetch(), because the test later reads the cache
    // path from this entry.
    ws.conversations()->history(3) = {message};

    Downloads *downloads = ws.downloads();
    QSignalSpy ended(downloads, &Downloads::ended);
    QSignalSpy cached(downloads, &Downloads::cached);
    downloads->fetch(3, 31, message.remoteUrl, message.fileKey);
    // Asked again while on its way: still one download.
    downloads->fetch(3, 31, message.remoteUrl, message.fileKey);
    QVERIFY(ended.wait());
    QCOMPARE(ended.count(), 1);
    QCOMPARE(ended.first().at(0).toLongLong(), qlonglong(31));
    // One request for two fetch() calls; in the 404 row it also shows that the failure was not
    // retried by then.
    QCOMPARE(http.requestCount(), 1);
    QCOMPARE(cached.count(), served ? 1 : 0);
    if (!served)
        return;
    // The message names its cache file from now on, and the file holds what the site sent.
    const QString path = ws.conversations()->history(3).first().filePath;
    QCOMPARE(cached.first().at(2).value<ChatMessage>().filePath, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), bytes);
}

CS_TEST_MAIN(TestDownloads)
#include "tst_downloads.moc"
