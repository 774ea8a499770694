// Pictures and files on their way: the upload bar and its cancel, download progress, and the
// site's upload limit, in the real window against the fake site.
#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include <QMenu>
#include <QNetworkAccessManager>
#include <QProgressBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>

// Drives the real chat window against a fake site and checks file transfers from the picked file
// to the stored message. Every test function and data row gets its own Workbench and temporary
// directory, and the site's replies are set before the action that asks for them. An upload test
// opens the window on session 7, picks a file and then waits for the stored history or the failed
// mark to change. Tests of the bar hold the transfer part way with slowBodiesAfter(), look at the
// widgets, and let the rest through with releaseBodies(). Results are read from the widgets, the
// requests the fake site recorded, and the history store. FakeReply is declared as a metatype so
// that it can be a column of test data.
Q_DECLARE_METATYPE(FakeReply)

namespace {
// Far more than the loopback socket buffers take: on the slow line it takes half a minute.
constexpr qint64 kLargeFile = 12LL * 1024 * 1024;
// Small against both slowed transfers, about 2% of the 12 MB upload and 6% of the 4 MB download,
// so a held transfer can show a value above 0 and still be far from 100.
constexpr qint64 kSlowAfter = 256 * 1024;
// Being qint64, it keeps products such as 10 * kMegabyte in the type of the qint64 data columns.
// Qt Test checks the type of each value put in a row, and a plain int would be refused.
constexpr qint64 kMegabyte = 1024 * 1024;
} // namespace

class TestTransfers : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void sizeTexts_data();
    void sizeTexts();
    void uploadProgressReachesFull_data();
    void uploadProgressReachesFull();
    void cancelledUploadLeavesOneFailedCopy();
    void fileOverTheKnownLimitIsNotSent_data();
    void fileOverTheKnownLimitIsNotSent();
    void limitFromAnUploadAnswerIsKept();
    void tooLargeAnswerIsUnderstood_data();
    void tooLargeAnswerIsUnderstood();
    void downloadShowsProgress();
    void cancelledDownloadKeepsNothing();

private:
    void openWith(const QJsonArray &messages = {});
    // The window opens on session 7 with a file of the visitor's, which starts to come in and
    // then waits for releaseBodies.
    void startWithIncomingFile(const QByteArray &bytes);
    ChatWidget *chat() const { return f->window->findChild<ChatWidget *>(); }
    QProgressBar *bar() const { return chat()->findChild<QProgressBar *>(QStringLiteral("transferProgress")); }
    QLabel *sizeLabel() const { return chat()->findChild<QLabel *>(QStringLiteral("transferSize")); }
    QPushButton *cancelButton() const { return chat()->findChild<QPushButton *>(QStringLiteral("transferCancel")); }
    int failedMarks() const { return chat()->findChildren<QLabel *>(QStringLiteral("failedMark")).size(); }
    // The bubble row the widget sits in.
    static QWidget *bubbleOf(QWidget *widget)
    {
        while (widget && widget->objectName() != QLatin1String("agentBubble") &&
               widget->objectName() != QLatin1String("visitorBubble"))
            widget = widget->parentWidget();
        return widget;
    }
    // A file of `size` bytes; a picture opens with a real PNG.
    QString makeFile(const QString &name, qint64 size) const
    {
        QByteArray bytes = name.endsWith(QLatin1String(".png")) ? pngBytes(QSize(30, 20), Qt::red) : QByteArray();
        if (bytes.size() < size)
            bytes.append(QByteArray(int(size - bytes.size()), 'x'));
        return writeFile(*m_dir, name, bytes.left(int(size)));
    }
    // Picks the file through the picture or the file tool, as the agent does.
    void pick(const QString &path)
    {
        f->desktop.answerFile(path);
        const bool picture = fileKindForName(path) == QLatin1String("image");
        QMetaObject::invokeMethod(chat(), picture ? "sendImageRequested" : "sendFileRequested");
    }
    void answerUploads(int messageId, const QJsonObject &extra = {})
    {
        QJsonObject data{{QStringLiteral("file_id"), 9},
                         {QStringLiteral("name"), QStringLiteral("sent.bin")},
                         {QStringLiteral("url"), f->site.url(QStringLiteral("/files/9"))}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            data.insert(it.key(), it.value());
        f->site.setReply(QStringLiteral("upload"), FakeReply::ok(data));
        f->site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), messageId}}));
        f->site.setReply(QStringLiteral("/files/9"), FakeReply::file(pngBytes(), "image/png"));
    }
    // Sends a text and waits until the site has it: any request the window made before is in by then.
    void sendTextAndWait(const QString &text)
    {
        const int before = f->site.requestCount(QStringLiteral("agent_send"));
        emit chat()->sendText(text);
        QVERIFY(f->site.waitForAction(QStringLiteral("agent_send"), before + 1));
    }
    static QList<ChatMessage> history(int sid)
    {
        QList<ChatMessage> out;
        for (const QJsonValue &v : ConfiguredStore().loadHistory(sid))
            out << ChatMessage::fromJson(v.toObject());
        return out;
    }

    std::unique_ptr<Workbench> f;
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs before each test function and each data row. As only 4096 bytes of a body are kept, tests
// of large files compare the counted sizes and not the content.
void TestTransfers::init()
{
    f = std::make_unique<Workbench>();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Large uploads are counted, not kept.
    f->site.setBodyKeepLimit(4096);
}

void TestTransfers::cleanup()
{
    // The workbench goes first, so the window is gone before the directory with the picked files
    // is deleted.
    f.reset();
    m_dir.reset();
}

void TestTransfers::openWith(const QJsonArray &messages)
{
    f->start(pollData(100, sessions({7}), messages));
    QSignalSpy finished(f->window->findChild<CsClient *>()->findChild<QNetworkAccessManager *>(),
                        &QNetworkAccessManager::finished);
    f->window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f->window.get()));
    QVERIFY(f->waitScheduled(1));
    // The status report and the history the first poll leads to (polls have connections of their
    // own).
    QTRY_COMPARE(finished.count(), 2);
}

void TestTransfers::sizeTexts_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");
    QTest::newRow("megabytes") << qint64(3.2 * kMegabyte) << 20 * kMegabyte << QStringLiteral("3.2 MB / 20 MB");
    QTest::newRow("the request's own bytes do not show")
        << 0LL << 20 * kMegabyte + 300 << QStringLiteral("0 B / 20 MB");
    QTest::newRow("kilobytes of megabytes")
        << qint64(512 * 1024) << qint64(1.5 * kMegabyte) << QStringLiteral("512 KB / 1.5 MB");
    QTest::newRow("bytes") << 300LL << 900LL << QStringLiteral("300 B / 900 B");
    QTest::newRow("total not known") << qint64(2.5 * kMegabyte) << -1LL << QStringLiteral("2.5 MB");
    QTest::newRow("never past the total") << 30LL << 20LL << QStringLiteral("20 B / 20 B");
}

void TestTransfers::sizeTexts()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(QString, text);
    QCOMPARE(transferSizeText(done, total), text);
}

void TestTransfers::uploadProgressReachesFull_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("picture") << QStringLiteral("photo.png");
    QTest::newRow("file") << QStringLiteral("report.pdf");
}

void TestTransfers::uploadProgressReachesFull()
{
    QFETCH(QString, name);
    openWith();
    const QString path = makeFile(name, kLargeFile);
    answerUploads(77);
    f->site.slowBodiesAfter(kSlowAfter);
    pick(path);
    QVERIFY(f->site.waitForSlowedBodies(1));

    // Part of the file is out, and its bubble says so.
    QTRY_VERIFY(bar() && bar()->value() > 0);
    QProgressBar *progress = bar();
    QVERIFY2(progress->value() < 100, qPrintable(QString::number(progress->value())));
    QWidget *bubble = bubbleOf(progress);
    QVERIFY(bubble);
    QCOMPARE(bubble->objectName(), QStringLiteral("agentBubble"));
    QVERIFY(bubble->property("messageId").toLongLong() < 0);
    QVERIFY(cancelButton() && cancelButton()->isVisible());
    QCOMPARE(cancelButton()->text(), QStringLiteral("取消"));
    QCOMPARE(bubbleOf(cancelButton()), bubble);
    // The sizes beside the share: some megabytes of the whole file's.
    QTRY_VERIFY(sizeLabel() && sizeLabel()->text().endsWith(QStringLiteral(" / ") + transferSizeText(kLargeFile, -1)));
    QVERIFY2(!sizeLabel()->text().startsWith(QStringLiteral("0 B")), qPrintable(sizeLabel()->text()));
    const int partWay = progress->value();

    QSignalSpy values(progress, &QProgressBar::valueChanged);
    f->site.releaseBodies();
    // Megabytes through the fake site's parser take their time on a loaded machine.
    QTRY_COMPARE_WITH_TIMEOUT(Workbench::historyIds(7), QList<qint64>{77}, 30000);
    QList<int> seen{partWay};
    for (const QList<QVariant> &value : qAsConst(values))
        seen << value.at(0).toInt();
    QCOMPARE(seen.last(), 100);
    for (int i = 1; i < seen.size(); ++i)
        QVERIFY2(seen.at(i) >= seen.at(i - 1),
                 qPrintable(QStringLiteral("%1 after %2").arg(seen.at(i)).arg(seen.at(i - 1))));
    // Done: the bar and its button are gone, and the whole file reached the site.
    QTRY_VERIFY(!bar());
    QVERIFY(!cancelButton());
    QCOMPARE(f->site.lastRequest(QStringLiteral("upload")).part(QStringLiteral("file"))->size, kLargeFile);
    QCOMPARE(f->site.requestCount(QStringLiteral("agent_send")), 1);
}

void TestTransfers::cancelledUploadLeavesOneFailedCopy()
{
    openWith();
    const QString path = makeFile(QStringLiteral("report.pdf"), kLargeFile);
    answerUploads(77);
    f->site.slowBodiesAfter(kSlowAfter);
    pick(path);
    QVERIFY(f->site.waitForSlowedBodies(1));
    QTRY_VERIFY(bar() && bar()->value() > 0);

    QTest::mouseClick(cancelButton(), Qt::LeftButton);
    QTRY_COMPARE(failedMarks(), 1);
    QVERIFY(!bar());
    QVERIFY(!cancelButton());
    QList<ChatMessage> stored = history(7);
    QCOMPARE(stored.size(), 1);
    // The cancelled message stays in the store under its local id, with the path it needs to be
    // sent again.
    QVERIFY(stored.at(0).id < 0);
    QVERIFY(stored.at(0).sendFailed);
    QCOMPARE(stored.at(0).filePath, path);
    // The agent cancelled it: no error line for that.
    QVERIFY2(!f->statusLabel()->text().contains(QStringLiteral("失败")), qPrintable(f->statusLabel()->text()));

    // What had come in of the file is all the site ever gets of that try; no message was sent.
    f->site.releaseBodies();
    // The count includes the broken-off try, which is why the wait after sending again is for 2.
    QVERIFY(f->site.waitForAction(QStringLiteral("upload"), 1));
    QVERIFY(f->site.lastRequest(QStringLiteral("upload")).bodySize < kLargeFile);
    QCOMPARE(f->site.requestCount(QStringLiteral("agent_send")), 0);

    // Sent again, it goes once, whole, in the same row.
    f->desktop.answerMenu(QStringLiteral("重新发送"));
    QWidget *row = bubbleOf(chat()->findChild<QLabel *>(QStringLiteral("failedMark")));
    QVERIFY(row);
    emit row->customContextMenuRequested(QPoint(1, 1));
    QVERIFY(f->site.waitForAction(QStringLiteral("upload"), 2, 30000));
    QTRY_COMPARE(Workbench::historyIds(7), QList<qint64>{77});
    QCOMPARE(f->site.requestCount(QStringLiteral("agent_send")), 1);
    QCOMPARE(f->site.lastRequest(QStringLiteral("upload")).part(QStringLiteral("file"))->size, kLargeFile);
    QCOMPARE(f->shownMessages().size(), 1);
    QTRY_COMPARE(failedMarks(), 0);
    QVERIFY(!history(7).at(0).sendFailed);
}

void TestTransfers::fileOverTheKnownLimitIsNotSent_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("refusal");

    // One byte decides here: 10485761 against a limit of 10485760.
    QTest::newRow("file a byte over 10 MB") << 10 * kMegabyte << QStringLiteral("big.zip") << 10 * kMegabyte + 1
                                            << QStringLiteral("文件超过站点上限（10 MB），未发送");
    // Multiplying before dividing keeps the half: 3145728 / 2 is 1572864 bytes, shown as 1.5 MB.
    QTest::newRow("picture over 1.5 MB") << kMegabyte * 3 / 2 << QStringLiteral("photo.png") << 2 * kMegabyte
                                         << QStringLiteral("文件超过站点上限（1.5 MB），未发送");
    QTest::newRow("file over 512 KB") << qint64(512 * 1024) << QStringLiteral("a.txt") << qint64(600 * 1024)
                                      << QStringLiteral("文件超过站点上限（512 KB），未发送");
    // An empty refusal means the file is expected to go out. A size equal to the limit is allowed;
    // only a larger one is refused.
    QTest::newRow("file just at the limit") << qint64(2048) << QStringLiteral("a.txt") << qint64(2048) << QString();
    // The size the row above refuses.
    QTest::newRow("limit not known") << qint64(0) << QStringLiteral("a.txt") << qint64(600 * 1024) << QString();
}

void TestTransfers::fileOverTheKnownLimitIsNotSent()
{
    QFETCH(qint64, limit);
    QFETCH(QString, name);
    QFETCH(qint64, size);
    QFETCH(QString, refusal);
    CsConfig::instance()->maxUpload = limit;
    openWith();
    answerUploads(77);
    f->site.clearRequests();
    pick(makeFile(name, size));

    auto *notice = f->window->findChild<QLabel *>(QStringLiteral("inputNotice"));
    QVERIFY(notice);
    if (refusal.isEmpty()) {
        QVERIFY(f->site.waitForAction(QStringLiteral("upload"), 1, 20000));
        QTRY_COMPARE(Workbench::historyIds(7), QList<qint64>{77});
        QVERIFY(!notice->isVisible());
        return;
    }
    QCOMPARE(f->statusLabel()->text(), refusal);
    QCOMPARE(f->statusLabel()->styleSheet().contains(QStringLiteral("#e53935")), true);
    // Also beside the input, where the agent looks while sending; gone once they write on.
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->text(), refusal);
    QTest::keyClicks(chat()->findChild<QTextEdit *>(QStringLiteral("messageInput")), QStringLiteral("a"));
    QVERIFY(!notice->isVisible());
    // Nothing went out for it, and no copy waits to be sent.
    sendTextAndWait(QStringLiteral("之后"));
    QCOMPARE(f->site.requestCount(QStringLiteral("upload")), 0);
    QCOMPARE(f->site.requestCount(), 1);
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("me:之后")});
    QCOMPARE(history(7).size(), 1);
}

// A 1000-byte upload brings back a limit of 4096, which must reach both the running configuration
// and its settings file. The next file, of 5000 bytes, is then refused without a request.
void TestTransfers::limitFromAnUploadAnswerIsKept()
{
    openWith();
    answerUploads(77, {{QStringLiteral("max_upload"), 4096}});
    pick(makeFile(QStringLiteral("small.txt"), 1000));
    QTRY_COMPARE(Workbench::historyIds(7), QList<qint64>{77});
    QCOMPARE(CsConfig::instance()->maxUpload, qint64(4096));
    QCOMPARE(QSettings(CsConfig::instance()->filePath(), QSettings::IniFormat).value(QStringLiteral("cs/maxUpload")),
             QVariant(4096));

    pick(makeFile(QStringLiteral("larger.txt"), 5000));
    QCOMPARE(f->statusLabel()->text(), QStringLiteral("文件超过站点上限（4 KB），未发送"));
    sendTextAndWait(QStringLiteral("之后"));
    // Still the one upload of small.txt, even after a later text has reached the site.
    QCOMPARE(f->site.requestCount(QStringLiteral("upload")), 1);
}

// Both replies carry status 413 and differ in the body. A known limit decides the text in either
// case; without one, the envelope's own msg is shown, and the plain page, which has none, gives
// the general wording.
void TestTransfers::tooLargeAnswerIsUnderstood_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<FakeReply>("reply");
    QTest::addColumn<QString>("status");

    const FakeReply plain = FakeReply::raw(413, "<html><body>413 Request Entity Too Large</body></html>");
    const FakeReply envelope = FakeReply::json(
        {{QStringLiteral("code"), 30}, {QStringLiteral("msg"), QStringLiteral("文件太大，上限为 2 MB")}}, 413);
    QTest::newRow("plain, limit known") << 2 * kMegabyte << plain
                                        << QStringLiteral("文件发送失败：文件超过站点上限（2 MB）");
    QTest::newRow("plain, limit not known") << qint64(0) << plain << QStringLiteral("文件发送失败：文件超过站点上限");
    QTest::newRow("envelope, limit known")
        << 2 * kMegabyte << envelope << QStringLiteral("文件发送失败：文件超过站点上限（2 MB）");
    QTest::newRow("envelope, limit not known")
        << qint64(0) << envelope << QStringLiteral("文件发送失败：文件太大，上限为 2 MB");
}

void TestTransfers::tooLargeAnswerIsUnderstood()
{
    QFETCH(qint64, limit);
    QFETCH(FakeReply, reply);
    QFETCH(QString, status);
    CsConfig::instance()->maxUpload = limit;
    openWith();
    f->site.setReply(QStringLiteral("upload"), reply);
    // Below the limit the window knows: a proxy in front of the site may allow less.
    pick(makeFile(QStringLiteral("a.txt"), 3000));
    QTRY_COMPARE(failedMarks(), 1);
    QCOMPARE(f->statusLabel()->text(), status);
    QCOMPARE(f->site.requestCount(QStringLiteral("agent_send")), 0);
    QVERIFY(history(7).at(0).sendFailed);
}

void TestTransfers::startWithIncomingFile(const QByteArray &bytes)
{
    f->site.setReply(QStringLiteral("/files/5"), FakeReply::file(bytes));
    f->site.slowBodiesAfter(kSlowAfter);
    QJsonObject message = siteMessage(7, 31, "visitor", QStringLiteral("报价.pdf"));
    message.insert(QStringLiteral("type"), QStringLiteral("file"));
    message.insert(QStringLiteral("file"),
                   QJsonObject{{QStringLiteral("name"), QStringLiteral("报价.pdf")},
                               {QStringLiteral("url"), f->site.url(QStringLiteral("/files/5"))}});
    f->start(pollData(100, sessions({7}), {message}));
    f->window->show();
    QVERIFY(f->site.waitForSlowedBodies(1));
}

void TestTransfers::downloadShowsProgress()
{
    const QByteArray bytes(4 * 1024 * 1024, 'd');
    startWithIncomingFile(bytes);

    // Part of the file is in: the bar shows how much, in bytes too, and offers "取消" as an upload does.
    QTRY_VERIFY(bar() && bar()->value() > 0);
    QVERIFY2(bar()->value() < 100, qPrintable(QString::number(bar()->value())));
    QCOMPARE(bubbleOf(bar())->property("messageId").toLongLong(), 31);
    QVERIFY(sizeLabel()->text().endsWith(QStringLiteral(" / 4 MB")));
    QCOMPARE(bubbleOf(cancelButton()), bubbleOf(bar()));

    f->site.releaseBodies();
    const QString cached = ConfiguredStore().cachedFilePath(QStringLiteral("31"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(cached).size() == bytes.size(), 30000);
    QTRY_VERIFY(!bar());
}

// "取消" under a file coming in ends its download; nothing of it is kept.
void TestTransfers::cancelledDownloadKeepsNothing()
{
    const QByteArray bytes(4 * 1024 * 1024, 'd');
    startWithIncomingFile(bytes);
    QTRY_VERIFY(cancelButton() && cancelButton()->isVisible());
    cancelButton()->click();
    QTRY_VERIFY(!bar());
    f->site.releaseBodies();
    const QString cached = ConfiguredStore().cachedFilePath(QStringLiteral("31"));
    QVERIFY(!QFileInfo::exists(cached));
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("them:报价.pdf")});
}

CS_TEST_MAIN(TestTransfers)
#include "tst_transfers.moc"
