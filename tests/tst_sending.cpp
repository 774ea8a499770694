#include "chat/chatformat.h"
#include "chat/chatwidget.h"
#include "client/csclient.h"
#include "store/csstore.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"
#include "system/privatedir.h"

#include <QDialog>
#include <QImage>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

// Replies, pictures, files, deletions and typing notices of the real window against the fake site.
class TestSending : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup() { f.reset(); }
    void twoQuickTextsTakeTheirOwnIds();
    void confirmationAfterPollChangesNothing();
    void confirmationOfSeparateCopyRemovesLocal();
    void failedSendLeavesNoTrace();
    void pictureLandsInTheCache();
    void pastedPictureIsRemovedOnceCached();
    void unreadableFileFailsAtOnce();
    void deleteMessageOfAnotherSession();
    void deleteSelectedSession();
    void typingNotices();
    void textReachesSiteAndSurvivesRestart();

private:
    // Opens the window; its first poll lists sessions 7 and 8 (7 selected) with `messages`.
    void openWith(const QJsonArray &messages = {});
    ChatWidget *chat() const { return f->window->findChild<ChatWidget *>(); }
    QTextEdit *input() const { return chat()->findChild<QTextEdit *>(); }
    // Replies the window's API client has finished, for waiting on an answer that changes nothing.
    QNetworkAccessManager *network() const
    {
        return f->window->findChild<CsClient *>()->findChild<QNetworkAccessManager *>();
    }
    void sendTyped(const QString &text)
    {
        input()->setFocus();
        input()->insertPlainText(text);
        QTest::keyClick(input(), Qt::Key_Return);
    }
    QStringList shownPictures() const
    {
        QStringList paths;
        for (QLabel *label : chat()->findChildren<QLabel *>(QStringLiteral("bubbleImage")))
            paths << label->property("imgPath").toString();
        return paths;
    }
    static QList<ChatMessage> history(int sid)
    {
        QList<ChatMessage> out;
        for (const QJsonValue &v : CsStore().loadHistory(sid))
            out << ChatMessage::fromJson(v.toObject());
        return out;
    }
    QRect rowRect(int sid) const { return f->list()->visualItemRect(f->row(sid)); }
    // Caption and filter of each file the window asked for, in order.
    QStringList asked() const
    {
        QStringList all;
        for (const FakeDesktop::FileAsk &ask : f->desktop.files)
            all << ask.caption << ask.filter;
        return all;
    }

    std::unique_ptr<Workbench> f;
    QJsonArray m_sessions;
};

void TestSending::init()
{
    qRegisterMetaType<QNetworkReply *>();
    f = std::make_unique<Workbench>();
    m_sessions = sessions({7, 8});
}

void TestSending::openWith(const QJsonArray &messages)
{
    f->start(pollData(100, m_sessions, messages));
    // The status report, the first poll and the two history requests it leads to are answered.
    QSignalSpy finished(network(), &QNetworkAccessManager::finished);
    f->window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f->window.get()));
    QVERIFY(f->waitScheduled(1));
    QTRY_COMPARE(finished.count(), 4);
    QCOMPARE(f->site.requestCount(QStringLiteral("agent_history")), 2);
    QCOMPARE(f->rowIds(), (QList<int>{7, 8}));
}

void TestSending::twoQuickTextsTakeTheirOwnIds()
{
    openWith();
    f->site.queueReply(QStringLiteral("agent_send"),
                       FakeReply::ok({{QStringLiteral("message_id"), 101}}).withDelay(700));
    f->site.queueReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 102}}));
    sendTyped(QStringLiteral("第一"));
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_send"), 1));
    sendTyped(QStringLiteral("第二"));
    QCOMPARE(Workbench::historyIds(7), (QList<qint64>{-1, -2}));
    QCOMPARE(f->shownMessages(), (QStringList{QStringLiteral("me:第一"), QStringLiteral("me:第二")}));
    QVERIFY(input()->toPlainText().isEmpty());

    // The second answers first; each copy still takes its own id, and neither moves.
    QTRY_COMPARE(Workbench::historyIds(7), (QList<qint64>{-1, 102}));
    QTRY_COMPARE(Workbench::historyIds(7), (QList<qint64>{101, 102}));
    const QList<ChatMessage> stored = history(7);
    QCOMPARE(stored.at(0).content, QStringLiteral("第一"));
    QCOMPARE(stored.at(1).content, QStringLiteral("第二"));
    QCOMPARE(stored.at(0).senderName, QStringLiteral("我"));
    QCOMPARE(f->shownMessages(), (QStringList{QStringLiteral("me:第一"), QStringLiteral("me:第二")}));
}

void TestSending::confirmationAfterPollChangesNothing()
{
    openWith();
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 120}}).withDelay(800));
    sendTyped(QStringLiteral("hello"));
    // The poll delivers the sent text before the send's own answer.
    QVERIFY(f->poll(pollData(120, m_sessions, {siteMessage(7, 120, "agent", QStringLiteral("hello"))})));
    QCOMPARE(Workbench::historyIds(7), QList<qint64>{120});
    // The send's answer is the only request still out.
    QSignalSpy finished(network(), &QNetworkAccessManager::finished);
    QVERIFY(finished.wait(5000));
    QCOMPARE(Workbench::historyIds(7), QList<qint64>{120});
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("me:hello")});
}

void TestSending::confirmationOfSeparateCopyRemovesLocal()
{
    openWith();
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 130}}).withDelay(800));
    sendTyped(QStringLiteral("hello"));
    // The poll's copy does not match the local text, so both stand until the answer comes.
    QVERIFY(f->poll(pollData(130, m_sessions, {siteMessage(7, 130, "agent", QStringLiteral("hello!"))})));
    QCOMPARE(Workbench::historyIds(7), (QList<qint64>{-1, 130}));
    QCOMPARE(f->shownMessages(), (QStringList{QStringLiteral("me:hello"), QStringLiteral("me:hello!")}));
    QTRY_COMPARE(Workbench::historyIds(7), QList<qint64>{130});
    QTRY_COMPARE(f->shownMessages(), QStringList{QStringLiteral("me:hello!")});
}

void TestSending::failedSendLeavesNoTrace()
{
    openWith();
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::fail(3, QStringLiteral("<i>访客已离开</i>")));
    sendTyped(QStringLiteral("还在吗"));
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("me:还在吗")});
    QTRY_COMPARE(f->statusLabel()->text(), QStringLiteral("发送失败：<i>访客已离开</i>"));
    QCOMPARE(f->statusLabel()->textFormat(), Qt::PlainText);
    QVERIFY(Workbench::historyIds(7).isEmpty());
    QTRY_VERIFY(f->shownMessages().isEmpty());
}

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
    const QByteArray bytes = file.readAll();

    const QString url = f->site.url(QStringLiteral("/files/9"));
    f->site.setReply(QStringLiteral("upload"), FakeReply::ok({{QStringLiteral("file_id"), 9},
                                                              {QStringLiteral("name"), QStringLiteral("pic.png")},
                                                              {QStringLiteral("url"), url}}));
    f->site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 77}}));
    f->site.setReply(QStringLiteral("/files/9"), FakeReply::file(bytes, "image/png"));
    f->desktop.answerFile(local);
    QMetaObject::invokeMethod(chat(), "sendImageRequested");
    QCOMPARE(asked(),
             (QStringList{QStringLiteral("选择图片"), QStringLiteral("图片 (*.png *.jpg *.jpeg *.gif *.webp)")}));
    QCOMPARE(shownPictures(), QStringList{local});

    const QString cached = CsStore().cachedFilePath(QStringLiteral("77"));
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
    const FakeRequest send = f->site.lastRequest(QStringLiteral("agent_send"));
    QCOMPARE(send.formValue(QStringLiteral("type")), QStringLiteral("image"));
    QCOMPARE(send.formValue(QStringLiteral("session_id")), QStringLiteral("7"));
    // The agent's own file stays where it was.
    QVERIFY(QFileInfo::exists(local));
}

void TestSending::pastedPictureIsRemovedOnceCached()
{
    openWith();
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
    const QString cached = CsStore().cachedFilePath(QStringLiteral("78"));
    QTRY_COMPARE(shownPictures(), QStringList{cached});
    QVERIFY(!QFileInfo::exists(clip));
    QCOMPARE(readFile(cached), bytes);
}

void TestSending::unreadableFileFailsAtOnce()
{
    openWith();
    f->desktop.answerFile(QStringLiteral("/nonexistent/folder/report.pdf"));
    QMetaObject::invokeMethod(chat(), "sendFileRequested");
    QCOMPARE(asked(), (QStringList{QStringLiteral("选择文件"), QString()}));
    QCOMPARE(f->statusLabel()->text(), QStringLiteral("文件发送失败：无法打开文件"));
    QTRY_VERIFY(f->shownMessages().isEmpty());
    QVERIFY(Workbench::historyIds(7).isEmpty());
    QCOMPARE(f->site.requestCount(QStringLiteral("upload")), 0);
}

void TestSending::deleteMessageOfAnotherSession()
{
    openWith({siteMessage(7, 11, "visitor", QStringLiteral("七一")),
              siteMessage(8, 21, "visitor", QStringLiteral("八一")),
              siteMessage(8, 22, "visitor", QStringLiteral("八二"))});
    QCOMPARE(Workbench::historyIds(8), (QList<qint64>{21, 22}));
    f->site.setReply(QStringLiteral("delete_message"), FakeReply::fail(2, QStringLiteral("记录不存在")));
    QMetaObject::invokeMethod(chat(), "deleteMessageRequested", Q_ARG(qlonglong, 22));
    QCOMPARE(Workbench::historyIds(8), QList<qint64>{21});
    QCOMPARE(Workbench::historyIds(7), QList<qint64>{11});
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("them:七一")});
    QVERIFY(f->site.waitForAction(QStringLiteral("delete_message")));
    const FakeRequest r = f->site.lastRequest(QStringLiteral("delete_message"));
    QCOMPARE(r.formNames(), fieldNames({"action", "key", "session_id", "message_id"}));
    QCOMPARE(r.formValue(QStringLiteral("session_id")), QStringLiteral("8"));
    QCOMPARE(r.formValue(QStringLiteral("message_id")), QStringLiteral("22"));
    QTRY_COMPARE(f->statusLabel()->text(), QStringLiteral("删除记录失败：记录不存在"));
    // The local removal stays.
    QCOMPARE(Workbench::historyIds(8), QList<qint64>{21});
}

void TestSending::deleteSelectedSession()
{
    openWith({siteMessage(7, 11, "visitor", QStringLiteral("七一"))});
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("them:七一")});
    f->site.setReply(QStringLiteral("close_session"), FakeReply::fail(4, QStringLiteral("会话不属于你")));
    f->desktop.answerMenuAt(0);
    emit f->list()->customContextMenuRequested(rowRect(7).center());
    QCOMPARE(f->desktop.menus.size(), 1);
    QCOMPARE(f->desktop.menus.at(0).texts, QStringList{QStringLiteral("删除该会话")});
    QCOMPARE(f->rowIds(), QList<int>{8});
    QTRY_VERIFY(f->shownMessages().isEmpty());
    QStringList labels;
    for (QLabel *l : chat()->findChildren<QLabel *>())
        labels << l->text();
    QVERIFY(labels.contains(QStringLiteral("在线客服")));
    QVERIFY(f->site.waitForAction(QStringLiteral("close_session")));
    QCOMPARE(f->site.lastRequest(QStringLiteral("close_session")).formValue(QStringLiteral("session_id")),
             QStringLiteral("7"));
    QTRY_COMPARE(f->statusLabel()->text(), QStringLiteral("删除会话失败：会话不属于你"));
    QCOMPARE(f->rowIds(), QList<int>{8});
    // The history stays on disk.
    QCOMPARE(Workbench::historyIds(7), QList<qint64>{11});
}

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

    QTest::keyClick(input(), Qt::Key_Backspace);
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_typing"), 2));
    QCOMPARE(f->site.lastRequest(QStringLiteral("agent_typing")).formValue(QStringLiteral("typing")),
             QStringLiteral("0"));

    // The idle notice goes to the session selected when it fires, 2500 ms after the last change.
    auto *idle = f->window->findChild<QTimer *>(QStringLiteral("typingIdleTimer"));
    QVERIFY(idle->isActive());
    QCOMPARE(idle->interval(), 2500);
    QVERIFY(idle->isSingleShot());
    QTest::mousePress(f->list()->viewport(), Qt::LeftButton, {}, rowRect(8).center());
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
    const QString text = QStringLiteral("1+1=2 你好 & 100%");
    sendTyped(text);
    QVERIFY(f->site.waitForAction(QStringLiteral("agent_send")));
    QCOMPARE(f->site.lastRequest(QStringLiteral("agent_send")).formValue(QStringLiteral("content")), text);
    QTRY_COMPARE(Workbench::historyIds(7), QList<qint64>{300});

    // A new start shows the conversation from disk while its first poll is still unanswered.
    f->window.reset();
    f->site.clearScript();
    f->site.setReply(QStringLiteral("agent_poll"), FakeReply::hanging());
    f->startWith();
    QCOMPARE(f->rowIds(), (QList<int>{7, 8}));
    QCOMPARE(f->shownMessages(), QStringList{QStringLiteral("me:") + text});
    QCOMPARE(f->statusLabel()->text(), QStringLiteral("未连接"));
}

CS_TEST_MAIN(TestSending)
#include "tst_sending.moc"
