// The visitor's column beside the conversation and the typing notice in its header, on the real
// window against the fake site: what a site with the visitor extension reports, and nothing from
// one without it.
#include "chat/bubblewidgets.h"
#include "support/searchtyping.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"
#include "visitor/visitorbook.h"
#include "visitor/visitorpanel.h"

#include <QApplication>
#include <QClipboard>
#include <QToolButton>

namespace {

const char *const kVisitorId = "0123456789abcdef0123456789abcdef";

// An empty visitor leaves the member out altogether, which is how a site without the extension
// looks; it does not send an empty object.
QJsonObject visitorSession(int id, const QString &name, const QJsonObject &visitor)
{
    QJsonObject session{{QStringLiteral("id"), id}, {QStringLiteral("visitor_name"), name}};
    if (!visitor.isEmpty())
        session.insert(QStringLiteral("visitor"), visitor);
    return session;
}

QJsonObject typing(bool on)
{
    return QJsonObject{{QStringLiteral("typing"), on}};
}

} // namespace

// The window tests each start a Workbench of their own with poll data and read the widgets by
// object name through the helpers below. Renaming a widget therefore breaks them here, not at
// compile time. earlierVisitsFromTheFile needs no window and calls the record functions directly.
class TestVisitorPanel : public QObject
{
    Q_OBJECT
private slots:
    void shown_data();
    void shown();
    void addressOpensAndCopies();
    void foldingIsRemembered();
    void earlierConversationsFromTheLocalCopy();
    void earlierVisitsFromTheFile_data();
    void earlierVisitsFromTheFile();
    void typingNoticeComesAndGoes();

private:
    // Looked up anew at each call, because foldingIsRemembered replaces the window and a kept
    // pointer would then dangle.
    static VisitorPanel *panel(Workbench &wb) { return wb.window->findChild<VisitorPanel *>(); }
    // The text of one of the panel's values, "<hidden>" when it does not show.
    static QString shownValue(Workbench &wb, const char *objectName)
    {
        // isVisibleTo asks whether the label would show if the window did, so the answer does not
        // depend on the window being on screen. A label that is not found reads as hidden too.
        auto *label = wb.window->findChild<ElidedLabel *>(QLatin1String(objectName));
        if (!label || !label->isVisibleTo(wb.window.get()))
            return QStringLiteral("<hidden>");
        // The full text is compared, not the part that fits a narrow column. A label in any format
        // but plain text answers with a marker that matches no row, so markup from a visitor can't
        // pass just because its characters are the same.
        return label->textFormat() == Qt::PlainText ? label->fullText() : QStringLiteral("<rich text>");
    }
    // For widgets without a text to compare, such as the link and copy buttons. A misspelled
    // object name gives false here, so a check that something does not show should have a
    // counterpart that sees it shown.
    static bool shows(Workbench &wb, const char *objectName)
    {
        auto *widget = wb.window->findChild<QWidget *>(QLatin1String(objectName));
        return widget && widget->isVisibleTo(wb.window.get());
    }
};

void TestVisitorPanel::shown_data()
{
    QTest::addColumn<QJsonObject>("visitor");
    QTest::addColumn<bool>("panelShown");
    // Title, whether the address link shows, referrer, device, screen, language, local time, start,
    // count.
    QTest::addColumn<QStringList>("values");

    const QString hidden = QStringLiteral("<hidden>");
    const QJsonObject full{
        {QStringLiteral("id"), QLatin1String(kVisitorId)},
        {QStringLiteral("page_url"), QStringLiteral("https://shop.example.com/p/42?c=red&size=L")},
        {QStringLiteral("page_title"), u8("秋季新款羊毛大衣")},
        {QStringLiteral("referrer"), QStringLiteral("https://www.baidu.com/s?wd=%E5%A4%A7%E8%A1%A3")},
        {QStringLiteral("device"), u8("Chrome 120 · Windows 10")},
        {QStringLiteral("language"), QStringLiteral("zh-CN")},
        {QStringLiteral("screen"), QStringLiteral("1920x1080")},
        {QStringLiteral("time_zone"), QStringLiteral("Asia/Shanghai")},
        {QStringLiteral("started_at"), QStringLiteral("2027-01-03 15:58:12")},
        {QStringLiteral("typing"), false}};
    // The window's clock is set to 08:00 UTC in shown(), which is 16:00 in Asia/Shanghai, eight
    // hours ahead. The referrer is shown decoded: %E5%A4%A7%E8%A1%A3 becomes 大衣. The count is 1
    // because this visitor id has no earlier conversation in a fresh Workbench.
    QTest::newRow("everything reported") << full << true
                                         << QStringList{u8("秋季新款羊毛大衣"),
                                                        QStringLiteral("shown"),
                                                        u8("https://www.baidu.com/s?wd=大衣"),
                                                        u8("Chrome 120 · Windows 10"),
                                                        QStringLiteral("1920x1080"),
                                                        QStringLiteral("zh-CN"),
                                                        u8("16:00（Asia/Shanghai）"),
                                                        QStringLiteral("2027-01-03 15:58:12"),
                                                        u8("第 1 次咨询")};
    QTest::newRow("site without the extension") << QJsonObject() << false << QStringList();
    // One reported field is enough to bring up the panel. Without a visitor id there is nothing to
    // count visits by, so the count stays hidden instead of claiming a first visit.
    QTest::newRow("only the start") << QJsonObject{{QStringLiteral("started_at"),
                                                    QStringLiteral("2027-01-03 15:58:12")},
                                                   {QStringLiteral("typing"), false}}
                                    << true
                                    << QStringList{hidden, hidden, hidden, hidden,
                                                   hidden, hidden, hidden, QStringLiteral("2027-01-03 15:58:12"),
                                                   hidden};
    // The title keeps its tags as plain characters, while the two addresses vanish entirely:
    // neither a link nor a readable text is made of them. The panel itself still shows, empty but
    // for the title.
    QTest::newRow("markup and javascript addresses")
        << QJsonObject{{QStringLiteral("page_title"), QStringLiteral("<b>coat</b><img src=x>")},
                       {QStringLiteral("page_url"), QStringLiteral("javascript:alert(1)")},
                       {QStringLiteral("referrer"), QStringLiteral("javascript:alert(2)")}}
        << true << QStringList{QStringLiteral("<b>coat</b><img src=x>"),
                               hidden,
                               hidden,
                               hidden,
                               hidden,
                               hidden,
                               hidden,
                               hidden,
                               hidden};
    // These addresses parse with a host, so a check for a host alone would let them through; it is
    // the scheme that rules them out. The language is there to show that the other fields survive
    // a refused address.
    QTest::newRow("other schemes with a host")
        << QJsonObject{{QStringLiteral("page_url"), QStringLiteral("javascript://shop.example.com/%0Aalert(1)")},
                       {QStringLiteral("referrer"), QStringLiteral("ftp://files.example.com/a")},
                       {QStringLiteral("language"), QStringLiteral("en")}}
        << true << QStringList{hidden, hidden, hidden, hidden, hidden, QStringLiteral("en"), hidden, hidden, hidden};
    // The bell, the right-to-left override (U+202E) and the line break are dropped from the title,
    // leaving abc. The literal is split because b and c are hex digits and would otherwise be read
    // as part of the escape before them. A zone that can't be resolved gives no local time, and a
    // language that is a number and not a string is hidden.
    QTest::newRow("control characters and an unknown zone")
        << QJsonObject{{QStringLiteral("page_title"), QString::fromUtf8("a\x07"
                                                                        "b\xe2\x80\xae"
                                                                        "c\n")},
                       {QStringLiteral("time_zone"), QStringLiteral("Mars/Olympus")},
                       {QStringLiteral("language"), 12}}
        << true << QStringList{QStringLiteral("abc"), hidden, hidden, hidden, hidden, hidden, hidden, hidden, hidden};
}

void TestVisitorPanel::shown()
{
    QFETCH(QJsonObject, visitor);
    QFETCH(bool, panelShown);
    QFETCH(QStringList, values);
    Workbench wb;
    // Set before the start, so that the local time worked out from the visitor's zone is the same
    // on each run and each machine.
    wb.desktop.setNow(QDateTime(QDate(2027, 1, 3), QTime(8, 0), Qt::UTC));
    wb.start(pollData(10, QJsonArray{visitorSession(7, u8("李女士"), visitor)}));
    QVERIFY(wb.waitScheduled(1));
    // The title is waited for first: once it names the visitor, the session is selected and the
    // panel can be checked without waiting.
    QTRY_COMPARE(wb.window->findChild<ElidedLabel *>(QStringLiteral("chatTitle"))->fullText(), u8("李女士"));
    QCOMPARE(panel(wb)->isVisibleTo(wb.window.get()), panelShown);
    QVERIFY(!shows(wb, "visitorTyping"));
    // The row for a hidden panel has an empty list of values, so comparing the nine entries below
    // would fail.
    if (!panelShown)
        return;
    // The count is an ordinary QLabel, which shownValue would not find, so its format and
    // visibility are checked here by hand.
    auto *count = wb.window->findChild<QLabel *>(QStringLiteral("visitorVisitCount"));
    QCOMPARE(count->textFormat(), Qt::PlainText);
    // The order has to follow the values column of shown_data, since the lists are compared entry
    // by entry. The link stands for its visibility alone; what it opens is checked in
    // addressOpensAndCopies.
    const QStringList seen{shownValue(wb, "visitorPageTitle"),
                           shows(wb, "visitorPageLink") ? QStringLiteral("shown") : QStringLiteral("<hidden>"),
                           shownValue(wb, "visitorReferrer"),
                           shownValue(wb, "visitorDevice"),
                           shownValue(wb, "visitorScreen"),
                           shownValue(wb, "visitorLanguage"),
                           shownValue(wb, "visitorLocalTime"),
                           shownValue(wb, "visitorStartedAt"),
                           count->isVisibleTo(wb.window.get()) ? count->text() : QStringLiteral("<hidden>")};
    QCOMPARE(seen, values);
    // The copy button goes with the link.
    QCOMPARE(shows(wb, "visitorCopyAddress"), shows(wb, "visitorPageLink"));
}

void TestVisitorPanel::addressOpensAndCopies()
{
    const QString address = QStringLiteral("https://shop.example.com/p/42?c=red&size=L");
    Workbench wb;
    wb.start(pollData(10, QJsonArray{visitorSession(7, u8("李女士"), {{QStringLiteral("page_url"), address}})}));
    QVERIFY(wb.waitScheduled(1));
    auto *link = wb.window->findChild<QPushButton *>(QStringLiteral("visitorPageLink"));
    QTRY_VERIFY(link->isVisibleTo(wb.window.get()));
    // An ampersand of the address is no shortcut mark.
    QVERIFY(link->text().contains(QStringLiteral("&&size")));
    link->click();
    // The fake desktop records the address instead of opening it. It must be the address as
    // reported, with single ampersands, not the doubled ones of the button's text.
    QCOMPARE(wb.desktop.urls, QList<QUrl>{QUrl(address)});
    // Emptied first, so the text found afterwards can only have come from the copy button.
    QApplication::clipboard()->clear();
    wb.window->findChild<QPushButton *>(QStringLiteral("visitorCopyAddress"))->click();
    QCOMPARE(QApplication::clipboard()->text(), address);
}

void TestVisitorPanel::foldingIsRemembered()
{
    const QJsonObject data = pollData(
        10, QJsonArray{visitorSession(7, u8("李女士"), {{QStringLiteral("language"), QStringLiteral("zh-CN")}})});
    Workbench wb;
    wb.start(data);
    QVERIFY(wb.waitScheduled(1));
    QTRY_COMPARE(shownValue(wb, "visitorLanguage"), QStringLiteral("zh-CN"));
    // Measured while the panel is open, as the yardstick for the folded width below.
    const int openWidth = panel(wb)->width();
    wb.window->findChild<QToolButton *>(QStringLiteral("visitorFoldButton"))->click();
    QCOMPARE(shownValue(wb, "visitorLanguage"), QStringLiteral("<hidden>"));
    // Folding hides the values but not the panel: a strip has to stay, or there would be no button
    // left to unfold it with.
    QVERIFY(panel(wb)->isVisibleTo(wb.window.get()));
    // The upper limit is compared because it changes at once, whereas width() follows when the
    // layout next runs.
    QVERIFY(panel(wb)->maximumWidth() < openWidth);

    // What config.ini holds, read again as the next start reads it.
    CsConfig::instance()->visitorPanelFolded = false;
    // The flag was cleared just before, so finding it true after load shows that the click had it
    // saved and not merely set in memory.
    CsConfig::instance()->load();
    QVERIFY(CsConfig::instance()->visitorPanelFolded);
    // The first window goes before the second start, so the folded state can't be carried over by
    // a widget that is still alive.
    wb.window.reset();
    wb.start(data);
    QTRY_VERIFY(panel(wb)->isVisibleTo(wb.window.get()));
    // The panel is there but its value is not, which is the folded state taken from the
    // configuration. The click after it shows that a panel which started folded still fills in its
    // values when opened.
    QCOMPARE(shownValue(wb, "visitorLanguage"), QStringLiteral("<hidden>"));
    wb.window->findChild<QToolButton *>(QStringLiteral("visitorFoldButton"))->click();
    QCOMPARE(shownValue(wb, "visitorLanguage"), QStringLiteral("zh-CN"));
}

// Session 3 with the same visitor ended before this start; its history and visitor id are on
// this machine only. Session 5 is the visitor back; session 6 someone else.
void TestVisitorPanel::earlierConversationsFromTheLocalCopy()
{
    Workbench wb;
    QVERIFY(QDir().mkpath(Workbench::dataPath()));
    // The message and the visitor's record are written before wb.start, so the window finds them
    // as left over from an earlier run. Session 3 is not in the poll data below, so whatever is
    // shown of it must come from these two files.
    QJsonArray history{textMessage(3, 301, u8("李女士"), u8("大衣有XL码吗"), 1766200000).toJson()};
    Workbench::writeFile(CsStore::historyFileName(3), QJsonDocument(history).toJson(QJsonDocument::Compact));
    Workbench::writeFile(
        QStringLiteral("visitors.json"),
        QJsonDocument(QJsonObject{{QStringLiteral("3"),
                                   QJsonObject{{QStringLiteral("visitor_id"), QLatin1String(kVisitorId)},
                                               {QStringLiteral("started_at"), QStringLiteral("2026-12-20 10:15:00")},
                                               {QStringLiteral("name"), u8("李女士")}}}})
            .toJson());
    // The same id as in the record of session 3 is what ties the two conversations together. The
    // name plays no part that could be relied on, as visitors may share one.
    const QJsonObject back{{QStringLiteral("id"), QLatin1String(kVisitorId)},
                           {QStringLiteral("started_at"), QStringLiteral("2027-01-03 15:58:12")}};
    const QJsonObject other{{QStringLiteral("id"), QStringLiteral("fedcba9876543210fedcba9876543210")},
                            {QStringLiteral("started_at"), QStringLiteral("2027-01-03 16:01:00")}};
    // Session 5 comes first and is the one the window opens with; session 6 has a different id and
    // serves as the counter-example at the end.
    wb.start(pollData(10, QJsonArray{visitorSession(5, u8("李女士"), back), visitorSession(6, u8("王先生"), other)}));
    QVERIFY(wb.waitScheduled(1));
    auto *count = wb.window->findChild<QLabel *>(QStringLiteral("visitorVisitCount"));
    // One earlier conversation, session 3, plus the present one makes the second.
    QTRY_COMPARE(count->text(), u8("第 2 次咨询"));
    QList<QPushButton *> earlier = panel(wb)->findChildren<QPushButton *>(QStringLiteral("visitorEarlier"));
    QCOMPARE(earlier.size(), 1);
    // The button shows the recorded start, 2026-12-20 10:15:00, without its seconds.
    QCOMPARE(earlier.first()->text(), QStringLiteral("2026-12-20 10:15"));

    // The store keeps the new conversations' visitors too.
    CsStore::waitForWrites();
    const QJsonObject kept = QJsonDocument::fromJson(Workbench::readFile(QStringLiteral("visitors.json"))).object();
    // Session 3 must still be there after 5 and 6 were added: the file is extended, not written
    // over with what the poll knows. QJsonObject gives its keys sorted, so the order is fixed.
    QCOMPARE(kept.keys(), (QStringList{QStringLiteral("3"), QStringLiteral("5"), QStringLiteral("6")}));
    QCOMPARE(kept.value(QStringLiteral("5")).toObject().value(QStringLiteral("visitor_id")).toString(),
             QLatin1String(kVisitorId));

    // It opens for reading, in a window of its own.
    QString title;
    QStringList shown;
    // Starts as true, so that the check below fails if the dialog's answer never ran.
    bool inputShown = true;
    // Set before the click, as the dialog may ask for its answer straight away. What is to be
    // checked is copied out here, while the dialog exists. isHidden is true when the input area
    // was itself hidden, not when merely its parent is not on screen yet.
    wb.desktop.answerDialog([&](QDialog &dialog) {
        title = dialog.windowTitle();
        shown = shownChatMessages(&dialog);
        inputShown = !dialog.findChild<QWidget *>(QStringLiteral("chatBottom"))->isHidden();
        return int(QDialog::Rejected);
    });
    earlier.first()->click();
    QTRY_COMPARE(wb.desktop.dialogs.size(), 1);
    QCOMPARE(title, u8("聊天记录 - 李女士"));
    QCOMPARE(shown, QStringList{u8("them:大衣有XL码吗")});
    QVERIFY(!inputShown);

    // Someone else's conversation has no earlier ones.
    QTest::mouseClick(wb.list()->viewport(), Qt::LeftButton, {}, wb.list()->visualRect(wb.row(6)).center());
    QTRY_COMPARE(count->text(), u8("第 1 次咨询"));
    // findChildren finds hidden widgets too, so the buttons of the former session must be gone
    // from the panel, not just out of sight.
    QVERIFY(panel(wb)->findChildren<QPushButton *>(QStringLiteral("visitorEarlier")).isEmpty());
}

void TestVisitorPanel::earlierVisitsFromTheFile_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("sessionId");
    QTest::addColumn<QList<int>>("earlier");
    // The keys are out of order on purpose: the result must come sorted by session id, whatever
    // the file's order. For 9 that is 3 and 7; for 7 it is 3 alone, because 9 has a higher id; 5
    // belongs to visitor b and appears in neither.
    const QByteArray three(
        R"({"3":{"visitor_id":"a"},"9":{"visitor_id":"a"},"5":{"visitor_id":"b"},"7":{"visitor_id":"a"}})");
    QTest::newRow("same visitor, oldest first") << three << 9 << QList<int>{3, 7};
    QTest::newRow("later ones are not earlier") << three << 7 << QList<int>{3};
    QTest::newRow("another visitor") << three << 5 << QList<int>();
    QTest::newRow("a session not in the file") << three << 11 << QList<int>();
    QTest::newRow("entries without a visitor id match nothing")
        << QByteArray(R"({"3":{"visitor_id":""},"4":{},"9":{"visitor_id":""}})") << 9 << QList<int>();
    // All four entries name visitor a, so only their keys can keep them out: a word, a negative
    // number and zero are no session ids, and nothing is left before 9.
    QTest::newRow("keys that are no session id")
        << QByteArray(
               R"({"x":{"visitor_id":"a"},"-2":{"visitor_id":"a"},"0":{"visitor_id":"a"},"9":{"visitor_id":"a"}})")
        << 9 << QList<int>();
    // A damaged entry costs just itself; session 9 beside it is still read, and no error comes of
    // it.
    QTest::newRow("not objects") << QByteArray(R"({"3":"a","9":{"visitor_id":"a"}})") << 9 << QList<int>();
}

void TestVisitorPanel::earlierVisitsFromTheFile()
{
    QFETCH(QByteArray, json);
    QFETCH(int, sessionId);
    QFETCH(QList<int>, earlier);
    // The records are already cleaned at this point, which is why the round trip below starts from
    // them: the raw JSON may hold entries that reading drops and writing can't bring back.
    const QMap<int, VisitRecord> records = visitRecordsFromJson(QJsonDocument::fromJson(json).object());
    QCOMPARE(earlierVisits(records, sessionId), earlier);
    // What is read writes back as itself.
    QCOMPARE(visitRecordsFromJson(visitRecordsToJson(records)), records);
}

void TestVisitorPanel::typingNoticeComesAndGoes()
{
    Workbench wb;
    // Each poll carries the same two sessions and differs in the typing flags alone, so a change
    // in the header can have no other cause. Session 7 comes first and is the one shown.
    auto sessionsTyping = [](bool seven, bool eight) {
        return pollData(10, QJsonArray{visitorSession(7, u8("李女士"), typing(seven)),
                                       visitorSession(8, u8("王先生"), typing(eight))});
    };
    wb.start(sessionsTyping(true, false));
    QVERIFY(wb.waitScheduled(1));
    QTRY_VERIFY(shows(wb, "visitorTyping"));
    auto *notice = wb.window->findChild<QLabel *>(QStringLiteral("visitorTyping"));
    QCOMPARE(notice->text(), u8("对方正在输入…"));
    QCOMPARE(notice->textFormat(), Qt::PlainText);

    // The next poll says the visitor stopped.
    QVERIFY(wb.poll(sessionsTyping(false, false)));
    QVERIFY(!shows(wb, "visitorTyping"));

    // Another session's visitor typing is not this one's.
    QVERIFY(wb.poll(sessionsTyping(false, true)));
    QVERIFY(!shows(wb, "visitorTyping"));

    // Without a poll after the notice, it goes by itself a few seconds later.
    QVERIFY(wb.poll(sessionsTyping(true, false)));
    QVERIFY(shows(wb, "visitorTyping"));
    int ends = 0;
    for (const FakeDesktop::Scheduled &call : wb.scheduled) {
        // The schedule also holds other owners' calls, which are left alone. Running the panel's
        // own by hand stands for the passing of the few seconds, so the test need not wait.
        if (call.owner == QLatin1String("VisitorPanel") && !call.cancelled()) {
            call.run();
            ++ends;
        }
    }
    // The notice came up twice in this test, at the start and just now. A call left over from the
    // first would make this 2, and in use it would end the second notice too early; so taking a
    // notice down must cancel its call.
    QCOMPARE(ends, 1);
    QVERIFY(!shows(wb, "visitorTyping"));
}

CS_TEST_MAIN(TestVisitorPanel)
#include "tst_visitorpanel.moc"
