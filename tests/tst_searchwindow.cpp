/*
 * Tests the search first as plain functions, then on the real main window. The function tests give
 * searchSnippet(), searchRows() and searchPeriodTimes() fixed input and compare cut texts, row
 * order and time bounds. The window tests call start(), which writes two histories and opens the
 * window with both sessions listed; then they type, click or press keys and read rows and chat
 * messages back. What the window must find at its start, such as a third history or the agent's
 * avatar, has to be set before start(). Answers to menus, questions and dialogs are registered
 * with the fake desktop before the action that asks for them.
 */
#include "support/searchtyping.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"

#include "mainwindow/searchresults.h"
#include "media/avatars.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QLineEdit>

// Lets the table in periods_data() hold SearchPeriod values, since QTest columns need a declared
// metatype. The macro has to stand at global scope, outside the namespace below.
Q_DECLARE_METATYPE(SearchPeriod)

namespace {

// The session id 0 is a placeholder: writeHistory() puts the real one in, so the id is given once
// per conversation.
ChatMessage localMessage(qint64 id, const QString &sender, const QString &text, qint64 createdAt)
{
    return textMessage(0, id, sender, text, createdAt);
}

// Writes the history file directly, as if left by an earlier run, so it belongs before start().
// The messages are taken by value because the session id is stamped into them before they are
// turned into JSON.
void writeHistory(int sid, QList<ChatMessage> messages)
{
    QJsonArray array;
    for (ChatMessage &m : messages) {
        m.sessionId = sid;
        array.append(m.toJson());
    }
    Workbench::writeFile(CsStore::historyFileName(sid), QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QJsonObject namedSession(int id, const QString &name)
{
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("visitor_name"), name}};
}

// Noon of a fixed day, and the same day's midnight: the clock the tests' desktop shows.
const QDateTime kNow(QDate(2024, 5, 18), QTime(12, 0));
qint64 daysAgo(int days, int hour = 10)
{
    return QDateTime(kNow.date().addDays(-days), QTime(hour, 0)).toSecsSinceEpoch();
}

// Zhang's long conversation, with the order message deep inside it; Lily's short one.
void writeStore()
{
    QList<ChatMessage> zhang;
    // Even numbers are the visitor's and odd ones the agent's, one a minute from 10:00. Message i
    // has id 1000 + i, so the newest is 1299, sent at 14:59.
    for (int i = 0; i < 300; ++i) {
        const bool visitor = i % 2 == 0;
        zhang.append(localMessage(1000 + i, visitor ? u8("张三") : u8("我"),
                                  visitor ? u8("第%1个问题").arg(i) : u8("第%1个回答").arg(i), daysAgo(20) + i * 60));
    }
    // Only the texts are replaced; sender, id and time stay. So 1040 is the visitor's at 10:40 and
    // 1041 the agent's at 10:41, with 258 newer messages after them.
    zhang[40].content = u8("订单号SO20240518的物流停了三天");
    zhang[41].content = u8("我帮您催一下物流");
    writeHistory(7, zhang);
    // Message 2003 is stored last but is three days older than 2001, so rows sorted by id or by
    // place in the file would fail the tests.
    writeHistory(8, {localMessage(2001, u8("小王"), u8("你好，物流到哪里了？"), daysAgo(0)),
                     localMessage(2002, u8("我"), u8("您好，张三师傅今天派送"), daysAgo(0, 11)),
                     localMessage(2003, u8("小王"), u8("<b>好的</b> 物流收到"), daysAgo(3))});
}

// What a window opened for reading shows.
struct ReadingWindow
{
    QString title;
    QStringList shown;
    // True until the window is read, so a dialog that did not open fails the check that the input
    // is hidden.
    bool inputShown = true;
    QString note;
};
ReadingWindow readingWindow(const QDialog &dialog)
{
    ReadingWindow seen;
    seen.title = dialog.windowTitle();
    seen.shown = shownChatMessages(&dialog);
    // Asks whether the input area itself was hidden, which does not depend on the dialog being on
    // the screen.
    seen.inputShown = !dialog.findChild<QWidget *>(QStringLiteral("chatBottom"))->isHidden();
    seen.note = dialog.findChild<QLabel *>(QStringLiteral("chatSubtitle"))->text();
    return seen;
}

} // namespace

// The search on the real window against the fake site: the field, the results in the list's
// place, opening a hit, the filters, and the index following what the window writes.
class TestSearchWindow : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void snippets_data();
    void snippets();
    void rows_data();
    void rows();
    void namesWithoutBidiControls();
    void periods_data();
    void periods();

    void typingListsTheHitAndEnterOpensIt();
    void namesComeBeforeMessageHits();
    void filters_data();
    void filters();
    void indexFollowsPollsAndEndedConversations();
    void endedConversationOpensForReading();

private:
    // Starts the window on the written store with both sessions listed.
    void start();
    QLineEdit *field() const { return f->window->findChild<QLineEdit *>(QStringLiteral("searchField")); }
    SearchResultsView *results() const
    {
        return f->window->findChild<SearchResultsView *>(QStringLiteral("searchResults"));
    }
    bool showingResults() const { return showingSearchResults(results()); }
    // Types the text as the agent would and lets the pause after it pass.
    bool search(const QString &text);
    QStringList shownRows() const;

    std::unique_ptr<Workbench> f;
};

// Leaves the window unstarted: the function tests do without it, and some window tests write files
// or settings before calling start().
void TestSearchWindow::init()
{
    f = std::make_unique<Workbench>();
    f->desktop.setNow(kNow);
}

void TestSearchWindow::cleanup()
{
    f.reset();
}

void TestSearchWindow::start()
{
    writeStore();
    f->start(pollData(5, QJsonArray{namedSession(7, u8("张三")), namedSession(8, u8("小王"))}));
    // The list fills from the first poll's answer, so the tests wait for both rows before they
    // touch the window.
    QTRY_COMPARE(f->rowIds(), (QList<int>{7, 8}));
    f->window->show();
    // Keyboard focus needs an active window; without it the focus check after Ctrl+F could not
    // succeed.
    QVERIFY(QTest::qWaitForWindowActive(f->window.get()));
}

bool TestSearchWindow::search(const QString &text)
{
    return typeSearch(f->desktop, field(), results(), text);
}

QStringList TestSearchWindow::shownRows() const
{
    return shownSearchRows(results());
}

void TestSearchWindow::snippets_data()
{
    QTest::addColumn<QString>("text");
    // Spans are flattened to start, length, start, length, because a plain list of numbers is easy
    // to put in a table and to compare.
    QTest::addColumn<QList<int>>("spans");
    QTest::addColumn<int>("maxChars");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QList<int>>("shownSpans");

    QTest::newRow("short text whole") << u8("物流到哪里了") << QList<int>{0, 2} << 20 << u8("物流到哪里了")
                                      << QList<int>{0, 2};
    // Each line break character becomes one space, so \r\n gives two. The length stays the same
    // and the span at 4 needs no shift.
    QTest::newRow("line breaks as spaces")
        << u8("第一行\n物流\r\n") << QList<int>{4, 2} << 20 << u8("第一行 物流  ") << QList<int>{4, 2};
    // The window of 10 characters starts at index 4, leaving six characters before the match. The
    // leading ellipsis is not counted in the 10 but moves the span: 10 - 4 + 1 = 7.
    QTest::newRow("cut before a late match") << u8("一二三四五六七八九十物流甲乙丙丁") << QList<int>{10, 2} << 10
                                             << u8("…五六七八九十物流甲乙…") << QList<int>{7, 2};
    QTest::newRow("cut after an early match")
        << u8("物流一二三四五六七八九十") << QList<int>{0, 2} << 6 << u8("物流一二三四…") << QList<int>{0, 2};
    // The text has 12 characters, so the last 8 start at index 4 and reach the end; there is an
    // ellipsis in front and none behind.
    QTest::newRow("match at the end keeps the whole window")
        << u8("一二三四五六七八九十物流") << QList<int>{10, 2} << 8 << u8("…五六七八九十物流") << QList<int>{7, 2};
    // The window covers indexes 0 to 7 while the match runs from 6 to 8, so its length shrinks
    // from 3 to 2 and the span does not reach into the ellipsis.
    QTest::newRow("match partly cut off")
        << u8("一二三四五六物流七") << QList<int>{6, 3} << 8 << u8("一二三四五六物流…") << QList<int>{6, 2};
    // The emoji takes two QChars, at 1 and 2. The last 9 of the 11 would start at 2, in the middle
    // of it, so the snippet starts at 3 and the span moves to 9 - 3 + 1 = 7.
    QTest::newRow("no emoji cut in half at the start")
        << u8("一\U0001F600二三四五六七物流") << QList<int>{9, 2} << 9 << u8("…二三四五六七物流") << QList<int>{7, 2};
    // A cut after 7 would fall between the emoji's two QChars at 6 and 7, so the snippet ends
    // after 6.
    QTest::newRow("no emoji cut in half at the end")
        << u8("物流一二三四\U0001F600五") << QList<int>{0, 2} << 7 << u8("物流一二三四…") << QList<int>{0, 2};
}

void TestSearchWindow::snippets()
{
    QFETCH(QString, text);
    QFETCH(QList<int>, spans);
    QFETCH(int, maxChars);
    QFETCH(QString, shown);
    QFETCH(QList<int>, shownSpans);
    QVector<SearchSpan> given;
    for (int i = 0; i + 1 < spans.size(); i += 2)
        given.append({spans.at(i), spans.at(i + 1)});
    const SearchSnippet snippet = searchSnippet(text, given, maxChars);
    QCOMPARE(snippet.text, shown);
    QList<int> got;
    for (const SearchSpan &span : snippet.spans)
        got << span.start << span.length;
    QCOMPARE(got, shownSpans);
}

void TestSearchWindow::rows_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("matchNames");
    // Whether the two fixed hits made in rows() are passed in. They do not depend on the text,
    // which is why a search for LILY still lists hits about 小王.
    QTest::addColumn<bool>("withHits");
    QTest::addColumn<QStringList>("rows");

    // Sessions 7, 8 and 10 are listed; 9 ended and is only on disk.
    QTest::newRow("names before hits") << u8("小王") << true << true
                                       << QStringList{u8("title:会话"), u8("session:8"), u8("title:聊天记录"),
                                                      u8("group:7"),    u8("hit:7:1"),   u8("group:9"),
                                                      u8("hit:9:3")};
    // The blanks around the text are dropped as well, or " LILY " would not match "lily chen".
    QTest::newRow("names ignore case") << u8(" LILY ") << true << true
                                       << QStringList{u8("title:会话"), u8("session:10"), u8("title:聊天记录"),
                                                      u8("group:7"),    u8("hit:7:1"),    u8("group:9"),
                                                      u8("hit:9:3")};
    QTest::newRow("no names for one session")
        << u8("小王") << false << true
        << QStringList{u8("title:聊天记录"), u8("group:7"), u8("hit:7:1"), u8("group:9"), u8("hit:9:3")};
    QTest::newRow("names only") << u8("小王") << true << false << QStringList{u8("title:会话"), u8("session:8")};
    QTest::newRow("nothing found") << u8("发票") << true << false
                                   << QStringList{u8("title:没有找到相关的会话或聊天记录")};
    // Blank text gives no rows at all, not even the title for nothing found, although hits were
    // passed in.
    QTest::newRow("blank text") << u8("  ") << true << true << QStringList{};
}

void TestSearchWindow::rows()
{
    QFETCH(QString, text);
    QFETCH(bool, matchNames);
    QFETCH(bool, withHits);
    QFETCH(QStringList, rows);
    const auto entry = [](int id, const QString &name, const QString &avatar = QString(),
                          const QString &last = QString()) {
        SessionEntry e;
        e.id = id;
        e.visitorName = name;
        e.avatarKey = avatar;
        e.lastMessage = last;
        return e;
    };
    QMap<int, SessionEntry> listed;
    listed.insert(7, entry(7, u8("张三")));
    listed.insert(8, entry(8, u8("小王"), u8("male/05.gif"), u8("在吗")));
    listed.insert(10, entry(10, u8("lily chen")));

    QList<SearchHit> hits;
    if (withHits) {
        SearchHit first;
        // fromVisitor is left unset, so this hit is shown as the agent's own, with 我 in front.
        first.sessionId = 7;
        first.messageId = 1;
        first.type = u8("text");
        first.text = u8("小王说的");
        first.createdAt = kNow.toSecsSinceEpoch();
        SearchHit ended;
        // Session 9 is missing from the listed map, so its title has to come from the sessionName
        // the hit carries.
        ended.sessionId = 9;
        ended.messageId = 3;
        ended.type = u8("image");
        ended.text = u8("小王.png");
        ended.spans = {{0, 2}};
        ended.sessionName = u8("Lily");
        ended.fromVisitor = true;
        hits = {first, ended};
    }
    const QList<SearchRow> made = searchRows(text, listed, hits, kNow, matchNames);
    QStringList got;
    for (const SearchRow &row : made)
        got.append(searchRowText(row));
    QCOMPARE(got, rows);

    // What a row of each kind shows, and what opens.
    const auto rowOf = [&made](const QString &key) {
        for (const SearchRow &row : made) {
            if (searchRowText(row) == key)
                return row;
        }
        // A key that was not made gives an empty row, so a comparison of its title or text fails
        // instead of reading past the list.
        return SearchRow();
    };
    if (rows.contains(u8("hit:7:1"))) {
        QCOMPARE(rowOf(u8("hit:7:1")).detail, u8("12:00"));
        QCOMPARE(rowOf(u8("group:7")).title, u8("张三"));
        // An ended session keeps the name its messages gave it, and opens for reading only.
        QCOMPARE(rowOf(u8("group:9")).title, u8("Lily"));
        QVERIFY(rowOf(u8("hit:7:1")).listed);
        QVERIFY(!rowOf(u8("group:9")).listed);
        QVERIFY(!rowOf(u8("hit:9:3")).listed);
        QCOMPARE(rowOf(u8("hit:9:3")).title, u8("Lily"));
        // Each hit says who wrote it.
        QCOMPARE(rowOf(u8("hit:9:3")).snippet.text, u8("访客：[图片] 小王.png"));
        // The hit's span started at 0 in the file name. The row puts 访客： (3 characters), [图片] (4)
        // and a space in front, so it now starts at 8.
        QCOMPARE(rowOf(u8("hit:9:3")).snippet.spans, (QVector<SearchSpan>{{8, 2}}));
        QCOMPARE(rowOf(u8("hit:7:1")).snippet.text, u8("我：小王说的"));
    }
    if (rows.contains(u8("session:8"))) {
        QCOMPARE(rowOf(u8("session:8")).avatarKey, u8("male/05.gif"));
        QCOMPARE(rowOf(u8("session:8")).detail, u8("在吗"));
        QCOMPARE(rowOf(u8("session:8")).snippet.spans, (QVector<SearchSpan>{{0, 2}}));
    }
    // Whether a row opens depends on its kind alone: a hit of an ended session opens too, though
    // it is not listed. Titles belong to no session and count as listed.
    for (const SearchRow &row : made) {
        const bool opens = row.kind == SearchRow::Kind::Session || row.kind == SearchRow::Kind::Hit;
        QCOMPARE(isOpenableRow(row), opens);
        QCOMPARE(row.listed, row.kind == SearchRow::Kind::Title || listed.contains(row.sessionId));
    }
}

// Bidi controls in a name or file name can reorder the text drawn after them. The rows must be
// free of them, a name must match as if they were not there, and the spans must move with the
// characters that remain.
void TestSearchWindow::namesWithoutBidiControls()
{
    SessionEntry listed;
    listed.id = 8;
    listed.visitorName = u8("小\u202E王");
    SearchHit text;
    text.sessionId = 8;
    text.messageId = 1;
    text.type = u8("text");
    text.text = u8("小王说的");
    SearchHit file;
    file.sessionId = 9;
    file.messageId = 3;
    file.type = u8("file");
    file.text = u8("小王\u202Eexe.txt");
    // The second span starts on the mark.
    file.spans = {{0, 1}, {2, 4}};
    file.sessionName = u8("\u2067Lily\u2069");
    const QList<SearchRow> made = searchRows(u8("小王"), {{8, listed}}, {text, file}, kNow, true);
    QStringList got;
    for (const SearchRow &row : made)
        got.append(searchRowText(row));
    QCOMPARE(got, (QStringList{u8("title:会话"), u8("session:8"), u8("title:聊天记录"), u8("group:8"), u8("hit:8:1"),
                               u8("group:9"), u8("hit:9:3")}));
    QCOMPARE(made.at(1).title, u8("小王"));
    QCOMPARE(made.at(1).snippet.text, u8("小王"));
    QCOMPARE(made.at(1).snippet.spans, (QVector<SearchSpan>{{0, 2}}));
    QCOMPARE(made.at(3).title, u8("小王"));
    QCOMPARE(made.at(5).title, u8("Lily"));
    QCOMPARE(made.at(6).title, u8("Lily"));
    QCOMPARE(made.at(6).snippet.text, u8("我：[文件] 小王exe.txt"));
    // Without the mark the second span is 2 with length 3, one shorter. The 7 characters of 我：[文件]
    // and its space then move the starts from 0 and 2 to 7 and 9.
    QCOMPARE(made.at(6).snippet.spans, (QVector<SearchSpan>{{7, 1}, {9, 3}}));
}

void TestSearchWindow::periods_data()
{
    QTest::addColumn<SearchPeriod>("period");
    QTest::addColumn<QDate>("from");
    QTest::addColumn<QDate>("to");
    QTest::addColumn<QDateTime>("first");
    QTest::addColumn<QDateTime>("end");

    const QDate today = kNow.date();
    QTest::newRow("all") << SearchPeriod::All << QDate() << QDate() << QDateTime() << QDateTime();
    QTest::newRow("today") << SearchPeriod::Today << QDate() << QDate() << QDateTime(today, QTime(0, 0)) << QDateTime();
    // Today counts as one of the 7 days, so the period starts 6 days back, at midnight on 12 May.
    // The 30 days below start 29 back, on 19 April.
    QTest::newRow("last 7 days") << SearchPeriod::LastWeek << QDate() << QDate()
                                 << QDateTime(today.addDays(-6), QTime(0, 0)) << QDateTime();
    QTest::newRow("last 30 days") << SearchPeriod::LastMonth << QDate() << QDate()
                                  << QDateTime(today.addDays(-29), QTime(0, 0)) << QDateTime();
    // The end is exclusive: midnight of 4 May takes in the whole of 3 May.
    QTest::newRow("days, both included") << SearchPeriod::Days << QDate(2024, 5, 1) << QDate(2024, 5, 3)
                                         << QDateTime(QDate(2024, 5, 1), QTime(0, 0))
                                         << QDateTime(QDate(2024, 5, 4), QTime(0, 0));
    // The two days are swapped when the first is the later one, so the result equals that of the
    // row above.
    QTest::newRow("days the wrong way round")
        << SearchPeriod::Days << QDate(2024, 5, 3) << QDate(2024, 5, 1) << QDateTime(QDate(2024, 5, 1), QTime(0, 0))
        << QDateTime(QDate(2024, 5, 4), QTime(0, 0));
}

void TestSearchWindow::periods()
{
    QFETCH(SearchPeriod, period);
    QFETCH(QDate, from);
    QFETCH(QDate, to);
    QFETCH(QDateTime, first);
    QFETCH(QDateTime, end);
    const QPair<qint64, qint64> times = searchPeriodTimes(period, kNow.date(), from, to);
    // A bound of 0 stands for an open side, which the table writes as an invalid QDateTime.
    QCOMPARE(times.first, first.isValid() ? first.toSecsSinceEpoch() : 0);
    QCOMPARE(times.second, end.isValid() ? end.toSecsSinceEpoch() : 0);
}

void TestSearchWindow::typingListsTheHitAndEnterOpensIt()
{
    start();
    // Ctrl+F reaches the field from anywhere in the window.
    f->list()->setFocus();
    QTest::keyClick(f->window.get(), Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(field()->hasFocus());

    QVERIFY(search(u8("物流停了")));
    QCOMPARE(shownRows(), (QStringList{u8("title:聊天记录"), u8("group:7"), u8("hit:7:1040")}));
    const SearchRow hit = results()->rowAt(2);
    QCOMPARE(hit.snippet.text, u8("访客：订单号SO20240518的物流停了三天"));
    // The match starts at 17: 访客： takes 3 characters, 订单号 another 3, the order number 10 and 的
    // one.
    QCOMPARE(hit.snippet.spans, (QVector<SearchSpan>{{17, 4}}));
    QCOMPARE(results()->rowAt(1).title, u8("张三"));

    // Enter opens Zhang's conversation at that message, far above its newest, and marks it.
    QTest::mouseClick(f->list()->viewport(), Qt::LeftButton, {}, f->list()->visualRect(f->row(8)).center());
    QTRY_VERIFY(f->shownMessages().contains(u8("them:你好，物流到哪里了？")));
    // Session 7 was selected at the start, so conversation 8 was opened first; otherwise the check
    // for row 7 below would hold even if Enter did nothing.
    field()->setFocus();
    QTest::keyClick(field(), Qt::Key_Return);
    QTRY_VERIFY(f->shownMessages().contains(u8("them:订单号SO20240518的物流停了三天")));
    QCOMPARE(f->currentRowId(), 7);
    QWidget *marked = nullptr;
    // Message widgets carry their id as a property, which finds the bubble without relying on its
    // place in the chat.
    for (QWidget *widget : f->window->findChildren<QWidget *>()) {
        if (widget->property("messageId").toLongLong() == 1040)
            marked = widget;
    }
    QVERIFY(marked);
    QVERIFY2(marked->styleSheet().contains(u8("#fff3c4")), qPrintable(marked->styleSheet()));
    // The newest message is absent, so the chat shows a stretch around the hit and not the end of
    // the conversation.
    QVERIFY(!f->shownMessages().contains(u8("me:第299个回答")));

    // Esc gives the list back, with the field empty.
    QTest::keyClick(field(), Qt::Key_Escape);
    QVERIFY(!showingResults());
    QVERIFY(f->list()->isVisible());
    QVERIFY(field()->text().isEmpty());
}

void TestSearchWindow::namesComeBeforeMessageHits()
{
    start();
    QVERIFY(search(u8("张三")));
    QCOMPARE(shownRows(),
             (QStringList{u8("title:会话"), u8("session:7"), u8("title:聊天记录"), u8("group:8"), u8("hit:8:2002")}));
    // A click on a matching name opens that conversation.
    QVERIFY(search(u8("小王")));
    // 小王 sent messages in session 8, but none of the texts contains that name, so there is a name
    // row and no hit.
    QCOMPARE(shownRows(), (QStringList{u8("title:会话"), u8("session:8")}));
    QTest::mouseClick(results()->viewport(), Qt::LeftButton, {},
                      results()->visualItemRect(results()->item(1)).center());
    QTRY_VERIFY(f->shownMessages().contains(u8("them:你好，物流到哪里了？")));
    QCOMPARE(f->currentRowId(), 8);

    // The markup a visitor typed is text, drawn as such.
    QVERIFY(search(u8("收到")));
    QCOMPARE(results()->item(2)->text(), u8("访客：<b>好的</b> 物流收到"));

    // Down from the field walks the rows that open, skipping titles and headers.
    QVERIFY(search(u8("物流")));
    QCOMPARE(shownRows(), (QStringList{u8("title:聊天记录"), u8("group:8"), u8("hit:8:2001"), u8("hit:8:2003"),
                                       u8("group:7"), u8("hit:7:1041"), u8("hit:7:1040")}));
    // With nothing selected yet, the first press skips title 0 and group 1 and lands on hit 2001
    // at row 2. The next two go to 3 and, past group 4, to 5.
    QTest::keyClick(field(), Qt::Key_Down);
    QCOMPARE(results()->currentRow(), 2);
    QTest::keyClick(field(), Qt::Key_Down);
    QTest::keyClick(field(), Qt::Key_Down);
    QCOMPARE(results()->currentRow(), 5);
    // Up goes back over the header to row 3 and Down returns to 5, so Enter opens message 1041.
    QTest::keyClick(field(), Qt::Key_Up);
    QTest::keyClick(field(), Qt::Key_Down);
    QTest::keyClick(field(), Qt::Key_Return);
    QTRY_VERIFY(f->shownMessages().contains(u8("me:我帮您催一下物流")));
    QCOMPARE(f->currentRowId(), 7);
}

void TestSearchWindow::filters_data()
{
    QTest::addColumn<bool>("thisSession");
    QTest::addColumn<bool>("visitorOnly");
    QTest::addColumn<int>("period");
    QTest::addColumn<QStringList>("hits");

    QTest::newRow("no filter") << false << false << 0
                               << QStringList{u8("hit:8:2001"), u8("hit:8:2003"), u8("hit:7:1041"), u8("hit:7:1040")};
    // Drops 1041, the one hit the agent wrote.
    QTest::newRow("visitor messages only")
        << false << true << 0 << QStringList{u8("hit:8:2001"), u8("hit:8:2003"), u8("hit:7:1040")};
    // Session 7 is selected at the start: the site listed it first.
    QTest::newRow("this session only") << true << false << 0 << QStringList{u8("hit:7:1041"), u8("hit:7:1040")};
    QTest::newRow("today") << false << false << 1 << QStringList{u8("hit:8:2001")};
    QTest::newRow("last 7 days, visitor only") << false << true << 2 << QStringList{u8("hit:8:2001"), u8("hit:8:2003")};
}

void TestSearchWindow::filters()
{
    QFETCH(bool, thisSession);
    QFETCH(bool, visitorOnly);
    QFETCH(int, period);
    QFETCH(QStringList, hits);
    start();
    QVERIFY(search(u8("物流")));
    // Setting a box to the state it already has emits no signal, so the row without filters simply
    // keeps the rows of the typed search.
    f->window->findChild<QCheckBox *>(QStringLiteral("searchThisSession"))->setChecked(thisSession);
    f->window->findChild<QCheckBox *>(QStringLiteral("searchVisitorOnly"))->setChecked(visitorOnly);
    f->window->findChild<QComboBox *>(QStringLiteral("searchPeriod"))->setCurrentIndex(period);
    // A filter searches again at once, without a pause.
    QTRY_COMPARE(shownRows().filter(u8("hit:")), hits);
}

void TestSearchWindow::indexFollowsPollsAndEndedConversations()
{
    start();
    QVERIFY(f->poll(pollData(6, QJsonArray{namedSession(7, u8("张三")), namedSession(8, u8("小王"))},
                             QJsonArray{siteMessage(8, 2100, "visitor", u8("订单SO20240777请帮我开一张发票"))})));
    // The index takes a history once its file is written.
    CsStore::waitForWrites();
    // The searched words come from the polled message, which was not in the histories written
    // before the start, so a hit shows that the index took in the new file.
    QVERIFY(search(u8("开一张发票")));
    QCOMPARE(shownRows(), (QStringList{u8("title:聊天记录"), u8("group:8"), u8("hit:8:2100")}));
    QCOMPARE(results()->item(1)->text(), u8("小王"));

    // The agent ends the conversation: it leaves the list, and stays findable by its order number.
    QTest::keyClick(field(), Qt::Key_Escape);
    // Both answers are registered first, because the menu and the question come up while the
    // signal below is being handled.
    f->desktop.answerMenuAt(0);
    f->desktop.answerQuestion(u8("结束会话"));
    emit f->list()->customContextMenuRequested(f->list()->visualRect(f->row(8)).center());
    QCOMPARE(f->rowIds(), QList<int>{7});
    QVERIFY(f->site.waitForAction(QStringLiteral("close_session")));
    // Waits for writes still pending after the close, so the search and the check of the stored
    // ids see the final file.
    CsStore::waitForWrites();
    QVERIFY(search(u8("SO20240777")));
    QCOMPARE(shownRows(), (QStringList{u8("title:聊天记录"), u8("group:8"), u8("hit:8:2100")}));
    QCOMPARE(results()->item(1)->text(), u8("小王（已结束）"));
    QVERIFY(Workbench::historyIds(8).contains(2100));

    // Its hit opens for reading, in a window of its own.
    ReadingWindow seen;
    // Captures by reference work because the dialog is opened and answered within the key press
    // below, while the locals exist.
    f->desktop.answerDialog([&](QDialog &dialog) {
        seen = readingWindow(dialog);
        return int(QDialog::Rejected);
    });
    // Row 2 is the hit, after the title and the header.
    results()->setCurrentRow(2);
    field()->setFocus();
    QTest::keyClick(field(), Qt::Key_Return);
    QCOMPARE(f->desktop.dialogs.size(), 1);
    QCOMPARE(seen.title, u8("聊天记录 - 小王"));
    QVERIFY(seen.shown.contains(u8("them:订单SO20240777请帮我开一张发票")));
    QVERIFY(!seen.inputShown);
    QCOMPARE(seen.note, u8("会话已结束，仅供查看"));
    QCOMPARE(f->rowIds(), QList<int>{7});
}

void TestSearchWindow::endedConversationOpensForReading()
{
    // Lily's conversation ended while the program was closed: the site lists only 7 and 8.
    writeHistory(9, {localMessage(3001, u8("Lily"), u8("发票抬头写我们公司"), daysAgo(5)),
                     localMessage(3002, u8("我"), u8("好的，发票明天寄出"), daysAgo(5, 11))});
    // Set before start() so that the window has the agent's avatar from the beginning; the reading
    // dialog is checked for it below.
    CsConfig::instance()->avatar = QStringLiteral("female/07.gif");
    start();
    // Moves away from session 7, selected at the start, so that staying on 8 after the dialog
    // closes can be told apart from a return to the first row.
    QTest::mouseClick(f->list()->viewport(), Qt::LeftButton, {}, f->list()->visualRect(f->row(8)).center());
    QTRY_VERIFY(f->shownMessages().contains(u8("them:你好，物流到哪里了？")));
    QVERIFY(search(u8("发票")));
    QCOMPARE(shownRows(), (QStringList{u8("title:聊天记录"), u8("group:9"), u8("hit:9:3002"), u8("hit:9:3001")}));

    ReadingWindow seen;
    QStringList menu;
    qint64 ownAvatar = 0;
    f->desktop.answerDialog([&](QDialog &dialog) {
        seen = readingWindow(dialog);
        auto *own = dialog.findChild<QWidget *>(QStringLiteral("agentBubble"));
        ownAvatar = own->findChild<QLabel *>(QStringLiteral("bubbleAvatar"))->pixmap(Qt::ReturnByValue).cacheKey();
        // The agent's own message offers nothing that would change or send it.
        auto *label = own->findChild<QWidget *>(QStringLiteral("bubbleText"));
        // The event is sent straight to the label, so the menu has been asked for and recorded by
        // the time sendEvent() returns. It has to happen while the dialog is still open.
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), label->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(label, &event);
        if (!f->desktop.menus.isEmpty())
            menu = f->desktop.menus.last().texts;
        return int(QDialog::Rejected);
    });
    // Row 3 is message 3001, the older of the two hits; the dialog shows the whole conversation
    // all the same, oldest message first.
    results()->setCurrentRow(3);
    field()->setFocus();
    QTest::keyClick(field(), Qt::Key_Return);
    QCOMPARE(seen.title, u8("聊天记录 - Lily"));
    QCOMPARE(seen.shown, (QStringList{u8("them:发票抬头写我们公司"), u8("me:好的，发票明天寄出")}));
    QVERIFY(!seen.inputShown);
    QCOMPARE(seen.note, u8("会话已结束，仅供查看"));
    QCOMPARE(menu, QStringList{u8("复制")});
    QCOMPARE(ownAvatar, avatarPixmap(QStringLiteral("female/07.gif"), 40).cacheKey());
    // The main window stays where the agent was, and nothing was sent or written.
    QCOMPARE(f->currentRowId(), 8);
    QVERIFY(f->shownMessages().contains(u8("them:你好，物流到哪里了？")));
    QCOMPARE(f->site.requestCount(QStringLiteral("agent_send")), 0);
    // The stored ids are compared as a whole list, so a message added or lost by reading would
    // show.
    QCOMPARE(Workbench::historyIds(9), (QList<qint64>{3001, 3002}));
}

// The class is declared in a .cpp file with Q_OBJECT, so its moc output has to be included here,
// after the class.
CS_TEST_MAIN(TestSearchWindow)
#include "tst_searchwindow.moc"
