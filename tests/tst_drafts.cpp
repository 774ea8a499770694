/*
 * Tests drafts at two levels: the conversion from and to JSON, then the workbench window with real
 * key and mouse events. Switching rows stores the text and cursor of the session being left and
 * puts the other session's draft into the same input box. A single-shot timer saves the drafts to
 * drafts.json, which the tests read from disk to see what a restart would find. The window tests
 * wait until the window is exposed and a poll is scheduled before they type.
 */
#include "chat/chatwidget.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"
#include "workspace/sessiondrafts.h"

#include <QTextEdit>
#include <QTimer>

// What the agent types and has not sent: one draft per session, kept across switches and a
// restart, marked in the list, gone once sent.
class TestDrafts : public QObject
{
    Q_OBJECT
private slots:
    void fromJson_data();
    void fromJson();
    void keptPerSessionAndAcrossARestart();
    void sendingClearsTheDraft();

private:
    ChatWidget *chat(Workbench &wb) const { return wb.window->findChild<ChatWidget *>(); }
    QTextEdit *input(Workbench &wb) const { return chat(wb)->findChild<QTextEdit *>(QStringLiteral("messageInput")); }
    void select(Workbench &wb, int sid)
    {
        // visualRect() is in viewport coordinates, so the press goes to the viewport. The press
        // alone switches the session; no release is sent.
        QTest::mousePress(wb.list()->viewport(), Qt::LeftButton, {}, wb.list()->visualRect(wb.row(sid)).center());
    }
    // The "is typing" notices the site got for a session.
    static int typingNotices(Workbench &wb, int sid)
    {
        int count = 0;
        for (const FakeRequest &r : wb.site.requests(QStringLiteral("agent_typing"))) {
            // Only notices with typing set to 1 count; others for the same session are passed
            // over.
            if (r.formValue(QStringLiteral("session_id")) == QString::number(sid) &&
                r.formValue(QStringLiteral("typing")) == QLatin1String("1"))
                ++count;
        }
        return count;
    }
    static QJsonObject savedDrafts()
    {
        // Content that does not parse gives an empty object, so a QTRY check just looks again
        // until the file is complete.
        return QJsonDocument::fromJson(Workbench::readFile(QStringLiteral("drafts.json"))).object();
    }
};

using DraftMap = QMap<int, SessionDraft>;
// The alias is needed because the comma between the map's template arguments would split the
// macro's argument in two.
Q_DECLARE_METATYPE(DraftMap)

void TestDrafts::fromJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<DraftMap>("drafts");
    QTest::newRow("two sessions") << QByteArray(R"({"7":{"text":"你好","cursor":1},"8":{"text":"x","cursor":0}})")
                                  << DraftMap{{7, {QStringLiteral("你好"), 1}}, {8, {QStringLiteral("x"), 0}}};
    QTest::newRow("empty text is no draft") << QByteArray(R"({"7":{"text":"","cursor":0}})") << DraftMap();
    // The whole key has to be a number: 9x is dropped although it starts with a digit.
    QTest::newRow("key that is no session id") << QByteArray(R"({"abc":{"text":"x"},"9x":{"text":"y"}})") << DraftMap();
    // The cursor is held between 0 and the text's length: for abc, 99 becomes 3 and, in the next
    // row, -4 becomes 0.
    QTest::newRow("cursor beyond the text")
        << QByteArray(R"({"7":{"text":"abc","cursor":99}})") << DraftMap{{7, {QStringLiteral("abc"), 3}}};
    QTest::newRow("negative cursor") << QByteArray(R"({"7":{"text":"abc","cursor":-4}})")
                                     << DraftMap{{7, {QStringLiteral("abc"), 0}}};
    QTest::newRow("no cursor: at the end")
        << QByteArray(R"({"7":{"text":"abc"}})") << DraftMap{{7, {QStringLiteral("abc"), 3}}};
    QTest::newRow("not an object") << QByteArray(R"({"7":"abc"})") << DraftMap();
}

void TestDrafts::fromJson()
{
    QFETCH(QByteArray, json);
    QFETCH(DraftMap, drafts);
    const DraftMap read = draftsFromJson(QJsonDocument::fromJson(json).object());
    QCOMPARE(read, drafts);
    // What is read writes back as itself.
    QCOMPARE(draftsFromJson(draftsToJson(read)), read);
}

void TestDrafts::keptPerSessionAndAcrossARestart()
{
    Workbench wb;
    wb.start(pollData(100, sessions({7, 8}), {siteMessage(7, 11, "visitor", QStringLiteral("七一"))}));
    wb.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(wb.window.get()));
    QVERIFY(wb.waitScheduled(1));
    QCOMPARE(wb.rowIds(), (QList<int>{7, 8}));

    input(wb)->setFocus();
    input(wb)->insertPlainText(QStringLiteral("您好，请稍等"));
    QTest::keyClick(input(wb), Qt::Key_Home);
    // Home and two steps right leave the cursor at 2, neither end of the text, so the position
    // checked after the switch back cannot be a default.
    QTest::keyClick(input(wb), Qt::Key_Right);
    QTest::keyClick(input(wb), Qt::Key_Right);

    // Another visitor: an empty box, and 7's row shows its draft.
    select(wb, 8);
    QCOMPARE(input(wb)->toPlainText(), QString());
    QCOMPARE(wb.rowLabel(7, QStringLiteral("sessionDraftMark")), QStringLiteral("[草稿]"));
    QCOMPARE(wb.rowLabel(8, QStringLiteral("sessionDraftMark")), QStringLiteral("<none>"));
    QCOMPARE(wb.rowLabel(7, QStringLiteral("sessionLastMessage")), QStringLiteral("暂无消息"));
    // Enter here sends nothing, to nobody.
    QTest::keyClick(input(wb), Qt::Key_Return);
    // A whole poll passes before the count is read, giving a message sent by mistake time to reach
    // the site.
    QVERIFY(wb.poll(pollData(100, sessions({7, 8}))));
    QCOMPARE(wb.site.requestCount(QStringLiteral("agent_send")), 0);
    QVERIFY(wb.shownMessages().isEmpty());

    input(wb)->insertPlainText(QStringLiteral("八号"));
    select(wb, 7);
    QCOMPARE(input(wb)->toPlainText(), QStringLiteral("您好，请稍等"));
    QCOMPARE(input(wb)->textCursor().position(), 2);
    QCOMPARE(wb.shownMessages(), QStringList{QStringLiteral("them:七一")});
    // The open session carries no mark although its draft is back in the box; the mark is for
    // sessions the agent has left.
    QCOMPARE(wb.rowLabel(7, QStringLiteral("sessionDraftMark")), QStringLiteral("<none>"));
    QCOMPARE(wb.rowLabel(8, QStringLiteral("sessionDraftMark")), QStringLiteral("[草稿]"));
    // Written within about a second, once for the whole burst.
    auto *timer = wb.window->findChild<QTimer *>(QStringLiteral("draftSaveTimer"));
    QVERIFY(timer && timer->isSingleShot());
    QCOMPARE(timer->interval(), 1000);
    // QJsonObject returns its keys sorted, so the order in which the drafts were written does not
    // matter.
    QTRY_COMPARE(savedDrafts().keys(), (QStringList{QStringLiteral("7"), QStringLiteral("8")}));
    QCOMPARE(savedDrafts().value(QStringLiteral("8")).toObject().value(QStringLiteral("text")).toString(),
             QStringLiteral("八号"));
    // A draft put back is no typing: each visitor hears of the agent's one edit, of nothing more.
    QTRY_COMPARE(typingNotices(wb, 7), 1);
    QCOMPARE(typingNotices(wb, 8), 1);

    // A new start brings both back, the cursor where it was left.
    QTest::keyClick(input(wb), Qt::Key_End);
    input(wb)->insertPlainText(QStringLiteral("。"));
    // The window goes before the 1000 ms timer can fire for the last edit, so the full stop
    // survives only if closing saves the drafts as well.
    wb.window.reset();
    wb.site.clearScript();
    wb.start(pollData(101, sessions({7, 8})));
    QCOMPARE(input(wb)->toPlainText(), QStringLiteral("您好，请稍等。"));
    // Six characters typed first and the full stop make 7, the end of the text, where the cursor
    // was left.
    QCOMPARE(input(wb)->textCursor().position(), 7);
    QCOMPARE(wb.rowLabel(8, QStringLiteral("sessionDraftMark")), QStringLiteral("[草稿]"));
    select(wb, 8);
    QCOMPARE(input(wb)->toPlainText(), QStringLiteral("八号"));
}

void TestDrafts::sendingClearsTheDraft()
{
    Workbench wb;
    wb.site.setReply(QStringLiteral("agent_send"), FakeReply::ok({{QStringLiteral("message_id"), 120}}));
    wb.start(pollData(100, sessions({7, 8})));
    wb.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(wb.window.get()));
    QVERIFY(wb.waitScheduled(1));
    input(wb)->setFocus();
    input(wb)->insertPlainText(QStringLiteral("好的"));
    // The draft has to be on disk before it is sent; otherwise the empty file expected below could
    // just mean that nothing was ever saved.
    QTRY_VERIFY(savedDrafts().contains(QStringLiteral("7")));

    QTest::keyClick(input(wb), Qt::Key_Return);
    QVERIFY(wb.site.waitForAction(QStringLiteral("agent_send")));
    QCOMPARE(wb.site.lastRequest(QStringLiteral("agent_send")).formValue(QStringLiteral("content")),
             QStringLiteral("好的"));
    QTRY_COMPARE(savedDrafts(), QJsonObject());
    // Sending already empties the box, so leaving and coming back is what shows that no stored
    // draft is put back into it.
    select(wb, 8);
    select(wb, 7);
    QCOMPARE(input(wb)->toPlainText(), QString());
    QCOMPARE(wb.rowLabel(7, QStringLiteral("sessionDraftMark")), QStringLiteral("<none>"));
}

CS_TEST_MAIN(TestDrafts)
#include "tst_drafts.moc"
