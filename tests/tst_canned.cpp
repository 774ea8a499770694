// Canned replies: the filter, the variables, the "/query" and what replaces it, the library file
// (missing, unreadable, readable), the list over the input box, "存为快捷回复" and the manager dialog.
#include "chat/chatwidget.h"
#include "settings/cannedreplydialog.h"
#include "store/cannedreplies.h"
#include "support/fakedesktop.h"
#include "support/testfiles.h"
#include "support/testmain.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>

#include <memory>

namespace {
// Six entries whose order matters: filter_data lists its expected titles in rank order first and
// in this order among equals. "订单" is placed on purpose in three ways: at the start of the fourth
// title, inside the third title, and as a mere tag of "退款". Changing a title, text or tag here
// shifts the expected lists of the filter rows and of the popup tests.
QList<CannedReply> shopReplies()
{
    return {
        {QStringLiteral("问候"), QStringLiteral("{访客}您好，我是{客服}[微笑]"), {QStringLiteral("欢迎")}},
        {QStringLiteral("请稍等"), QStringLiteral("好的，请稍等，我马上为您查询。"), {QStringLiteral("等待")}},
        {QStringLiteral("请提供订单号"), QStringLiteral("麻烦您提供一下订单号，我帮您查询。"), {}},
        {QStringLiteral("订单已发货"), QStringLiteral("您的包裹已经出库，请留意物流。"), {QStringLiteral("物流")}},
        {QStringLiteral("VIP 客户"), QStringLiteral("尊敬的会员，感谢您一直以来的支持。"), {QStringLiteral("Member")}},
        {QStringLiteral("退款"),
         QStringLiteral("退款三个工作日内原路退回。"),
         {QStringLiteral("售后"), QStringLiteral("订单")}},
    };
}

// Turns the indexes that matchCannedReplies returns into titles, keeping their order, so a failed
// comparison prints readable names instead of numbers. Each index must lie within replies.
QStringList titlesOf(const QList<CannedReply> &replies, const QList<int> &indexes)
{
    QStringList titles;
    for (int i : indexes)
        titles << replies.at(i).title;
    return titles;
}

QStringList titlesOf(const QList<CannedReply> &replies)
{
    QStringList titles;
    for (const CannedReply &reply : replies)
        titles << reply.title;
    return titles;
}

// These must stay equal to the titles in shopReplies. "问候", "请稍等" and "请提供订单号" are also titles of
// the default entries, which is why chosenEntryReplacesOnlyTheQuery can expect kWait without
// storing the shop list first.
const QString kGreeting = QStringLiteral("问候");
const QString kWait = QStringLiteral("请稍等");
const QString kOrder = QStringLiteral("请提供订单号");
const QString kShipped = QStringLiteral("订单已发货");
const QString kVip = QStringLiteral("VIP 客户");
const QString kRefund = QStringLiteral("退款");
} // namespace

// Covers the canned replies in three layers: free functions fed from data tables, the library file
// in a temporary folder, and the widgets driven by key and mouse events. Qt Test runs init and
// cleanup around each test function, and around each data row of one, so no test sees the files,
// popup state or clock of another. Tests that need the chat panel must call newPanel first; init
// leaves it out.
class TestCanned : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void filter_data();
    void filter();
    void variables_data();
    void variables();
    void slashQuery_data();
    void slashQuery();
    void insertSpan_data();
    void insertSpan();
    void tags_data();
    void tags();
    void titles_data();
    void titles();

    void fileRoundTrip();
    void missingFileGivesDefaultsAndWritesNothing();
    void unreadableFileIsNeverOverwritten_data();
    void unreadableFileIsNeverOverwritten();
    void readableFileIsTakenAsItIs();
    void fileAppearingLaterIsKeptAside();
    void failedWriteKeepsTheEntries();

    void slashOpensFilteredList();
    void chosenEntryReplacesOnlyTheQuery_data();
    void chosenEntryReplacesOnlyTheQuery();
    void upAndDownMove();
    void escapeLeavesTheTypedText();
    void noMatchLeavesReturnToSend();
    void slashInsideTheTextOpensNothing();
    void variablesFilledOnInsertion();
    void buttonOpensTheWholeList();
    void saveAsCannedReplyOnOwnTextOnly();

    void editorAddsEditsReordersDeletes();
    void editorCancelLeavesTheFile();
    void editorIsAFramelessCard();
    void editorRefusesAnEntryWithoutText();
    void editorImportsAndExports();

private:
    // Builds a panel on the current library and desktop and stores it in m_chat, which keeps
    // ownership; the returned pointer dies with the next call or with cleanup.
    ChatWidget *newPanel();
    // This and the two lookups below go through m_chat, which is null until newPanel has run. They
    // find the widgets by object name, so renaming one in the panel breaks the tests at run time,
    // not at compile time.
    QTextEdit *input() const { return m_chat->findChild<QTextEdit *>(QStringLiteral("messageInput")); }
    QFrame *popup() const { return m_chat->findChild<QFrame *>(QStringLiteral("cannedPopup")); }
    QListWidget *popupList() const { return m_chat->findChild<QListWidget *>(QStringLiteral("cannedList")); }
    // The titles the list shows, top to bottom; empty while it is closed.
    QStringList shownTitles() const;
    // Types as the agent would: Latin keys one by one, other text as an input method commits it.
    void type(const QString &text);
    QString path(const QString &name) const { return m_dir->filePath(name); }

    // Declared in order of dependence: the panel is given plain pointers to the desktop and the
    // library, and the library works in the folder. Destruction runs in reverse order of
    // declaration, so the users go before what they use.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeDesktop> m_desktop;
    std::unique_ptr<CannedReplyLibrary> m_library;
    std::unique_ptr<ChatWidget> m_chat;
    // The agent the panel asks for at each insertion.
    AgentProfile m_agent;
};

// Gives each test an empty folder of its own. Opening the library there yields Source::Missing and
// the four default entries, which is the starting point of the popup and dialog tests that don't
// call setReplies.
void TestCanned::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // A failed check here makes Qt Test skip the test function, so nothing runs against a folder
    // that could not be made.
    QVERIFY(m_dir->isValid());
    m_desktop = std::make_unique<FakeDesktop>();
    // A fixed clock keeps {时间} predictable; variablesFilledOnInsertion sets a later time to show
    // that the clock is read at insertion.
    m_desktop->setNow(QDateTime(QDate(2024, 6, 11), QTime(9, 5)));
    m_library = std::make_unique<CannedReplyLibrary>();
    m_library->open(m_dir->path());
    // "小李" is the nickname that {客服} turns into; "li" is the account name used once the nickname
    // is empty.
    m_agent = {QStringLiteral("小李"), QStringLiteral("li"), QString()};
}

// The panel goes first because it holds plain pointers to the library and the desktop, and its
// profile callback captures this. The folder goes last, taking the test's files with it.
void TestCanned::cleanup()
{
    m_chat.reset();
    m_library.reset();
    m_desktop.reset();
    m_dir.reset();
}

ChatWidget *TestCanned::newPanel()
{
    m_chat = std::make_unique<ChatWidget>(m_desktop.get());
    // The height leaves room over the input box: slashOpensFilteredList checks that the popup fits
    // between the panel's top edge and the box.
    m_chat->resize(620, 680);
    m_chat->setCannedReplies(m_library.get());
    // Captures this rather than a copy of the profile, so a test can change m_agent after the
    // panel exists and see the change in the next insertion.
    m_chat->setAgentProfile([this] { return m_agent; });
    SessionEntry session;
    session.id = 4;
    session.visitorName = QStringLiteral("王女士");
    m_chat->setSession(session);
    // A child widget reports isVisible() as true only when its ancestors are shown too, so without
    // this line each popup check would read as closed.
    m_chat->show();
    // QVERIFY can't be used here: on failure it returns without a value, and this function returns
    // a pointer. A warning in the test log is what remains.
    if (!QTest::qWaitForWindowExposed(m_chat.get()))
        qWarning("panel not exposed");
    input()->setFocus();
    return m_chat.get();
}

// Returns an empty list both for a closed popup and for an open one that shows the no-match note.
// Tests that must tell the two apart also check popup()->isVisible().
QStringList TestCanned::shownTitles() const
{
    QStringList titles;
    if (!popup()->isVisible())
        return titles;
    QListWidget *list = popupList();
    // Each row is drawn by its own widget, so the title is read from a label inside it, not from
    // the item's text. The search starts at the row because the name "cannedTitle" occurs once per
    // row.
    for (int i = 0; i < list->count(); ++i)
        titles << list->itemWidget(list->item(i))->findChild<QLabel *>(QStringLiteral("cannedTitle"))->text();
    return titles;
}

void TestCanned::type(const QString &text)
{
    // One character at a time, so the panel reacts to each step as it would to an agent's typing:
    // "/订单" is one key press followed by two insertions, and the list is filtered anew as the
    // query grows.
    for (const QChar c : text) {
        // 0x20 to 0x7e are the printable ASCII characters, which keyClick can send as keys.
        // Anything else, a line break included, goes in at the cursor without a key event.
        if (c.unicode() >= 0x20 && c.unicode() < 0x7f)
            QTest::keyClick(input(), char(c.unicode()));
        else
            input()->insertPlainText(QString(c));
    }
}

// --- pure decisions ---

void TestCanned::filter_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("titles");
    const QStringList all{kGreeting, kWait, kOrder, kShipped, kVip, kRefund};
    // An empty query is what a bare "/" gives, so this row is what makes the popup show the whole
    // library at first.
    QTest::newRow("nothing typed: every entry, library order") << QString() << all;
    QTest::newRow("white space only counts as nothing") << QStringLiteral("  ") << all;
    // Rank beats library order: "订单已发货" is fourth in the library but starts with the query, so it
    // comes before the third entry, which has the query inside its title. "退款" has it as a tag
    // alone and comes last.
    QTest::newRow("title start, then title, then tag")
        << QStringLiteral("订单") << QStringList{kShipped, kOrder, kRefund};
    // Neither title nor tags hold "查询"; the second and third entries have it in their texts, so
    // both rank equal and keep library order.
    QTest::newRow("the text alone, library order") << QStringLiteral("查询") << QStringList{kWait, kOrder};
    QTest::newRow("title starts before a text") << QStringLiteral("请") << QStringList{kWait, kOrder, kShipped};
    QTest::newRow("Latin title, other case") << QStringLiteral("vip") << QStringList{kVip};
    QTest::newRow("Latin tag, other case") << QStringLiteral("MEMBER") << QStringList{kVip};
    QTest::newRow("a tag") << QStringLiteral("售后") << QStringList{kRefund};
    // The text is searched as stored, so the name inside a "[微笑]" token is found although the
    // agent sees it as a picture once sent.
    QTest::newRow("an emoji token in the text") << QStringLiteral("微笑") << QStringList{kGreeting};
    // Together with the next row this fixes the trimming rule: spaces around the query are
    // dropped, spaces within it must match.
    QTest::newRow("space inside the query is part of it") << QStringLiteral("VIP 客") << QStringList{kVip};
    QTest::newRow("outer spaces trimmed") << QStringLiteral(" 退款 ") << QStringList{kRefund};
    QTest::newRow("nothing holds it") << QStringLiteral("快递") << QStringList();
}

void TestCanned::filter()
{
    QFETCH(QString, query);
    QFETCH(QStringList, titles);
    const QList<CannedReply> replies = shopReplies();
    QCOMPARE(titlesOf(replies, matchCannedReplies(replies, query)), titles);
}

void TestCanned::variables_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("visitor");
    QTest::addColumn<QString>("agent");
    QTest::addColumn<QString>("filled");
    const QString visitor = QStringLiteral("王女士");
    const QString agent = QStringLiteral("小李");
    // The placeholders are filled from the CannedFill built in variables(), whose time is
    // 09:05:41; the seconds don't appear.
    QTest::newRow("all three") << QStringLiteral("{访客}您好，我是{客服}，现在是{时间}") << visitor << agent
                               << QStringLiteral("王女士您好，我是小李，现在是09:05");
    QTest::newRow("each time it appears")
        << QStringLiteral("{访客}、{访客}") << visitor << agent << QStringLiteral("王女士、王女士");
    // An empty name and one of blanks alone count as no name, and the plain words "访客" and "客服"
    // stand in, so no gap is left in the sentence.
    QTest::newRow("no visitor name, no agent name") << QStringLiteral("{访客}您好，我是{客服}") << QString()
                                                    << QStringLiteral(" ") << QStringLiteral("访客您好，我是客服");
    // Text that was put in must not be searched again. Filling the variables one after another
    // over the whole string would turn the visitor's name "{时间}" into the time and give
    // "09:05：09:05".
    QTest::newRow("a name that reads like a variable stays a name")
        << QStringLiteral("{访客}：{时间}") << QStringLiteral("{时间}") << agent << QStringLiteral("{时间}：09:05");
    // A variable has to match exactly: the blank in "{访客 }" is enough to leave it as typed, and
    // unknown names in braces pass through unchanged.
    QTest::newRow("other braces and emoji stay")
        << QStringLiteral("{订单号} {访客 } [微笑]") << visitor << agent << QStringLiteral("{订单号} {访客 } [微笑]");
    QTest::newRow("no variables") << QStringLiteral("请稍等") << visitor << agent << QStringLiteral("请稍等");
}

void TestCanned::variables()
{
    QFETCH(QString, text);
    QFETCH(QString, visitor);
    QFETCH(QString, agent);
    QFETCH(QString, filled);
    const CannedFill fill{visitor, agent, QDateTime(QDate(2024, 6, 11), QTime(9, 5, 41))};
    QCOMPARE(fillCannedReply(text, fill), filled);
}

void TestCanned::slashQuery_data()
{
    // The cursor is an offset between characters, counted from 0: in "/订单" 0 is before the slash
    // and 3 is the end.
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("query");
    QTest::newRow("a slash alone") << QStringLiteral("/") << 1 << true << QString();
    QTest::newRow("slash and query") << QStringLiteral("/订单") << 3 << true << QStringLiteral("订单");
    QTest::newRow("cursor inside the query: up to the cursor")
        << QStringLiteral("/订单") << 2 << true << QStringLiteral("订");
    // Offset 2 is just before the line break. A draft on later lines neither ends the query nor
    // becomes part of it.
    QTest::newRow("text after the cursor is not the query")
        << QStringLiteral("/订\n后面") << 2 << true << QStringLiteral("订");
    QTest::newRow("cursor before the slash") << QStringLiteral("/订单") << 0 << false << QString();
    // Offset 5 is the end of the whole text, past the line break at index 2. The slash on the
    // first line no longer counts there, so writing below it does not bring up the list.
    QTest::newRow("cursor on the second line") << QStringLiteral("/订\n后面") << 5 << false << QString();
    QTest::newRow("no slash at the start") << QStringLiteral("a/订单") << 4 << false << QString();
    QTest::newRow("empty input") << QString() << 0 << false << QString();
}

void TestCanned::slashQuery()
{
    QFETCH(QString, input);
    QFETCH(int, cursor);
    QFETCH(bool, active);
    QFETCH(QString, query);
    const SlashQuery found = slashQueryAt(input, cursor);
    QCOMPARE(found.active, active);
    // Compared for inactive rows as well: where no query is active, the query must be empty, not a
    // leftover of the input.
    QCOMPARE(found.query, query);
}

void TestCanned::insertSpan_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<bool>("replaceQuery");
    QTest::addColumn<QString>("after");
    // The span is 0 to 2, the slash and "订"; the line break and what follows stay.
    QTest::newRow("the query and its slash, nothing after the cursor")
        << QStringLiteral("/订\n后面的话") << 2 << true << QStringLiteral("REPLY\n后面的话");
    // With the cursor at 2 the span ends there too, so "单" survives behind the inserted reply even
    // though it touches the query.
    QTest::newRow("only up to the cursor") << QStringLiteral("/订单") << 2 << true << QStringLiteral("REPLY单");
    // Asking to replace a query that doesn't exist gives the empty span 2 to 2, a plain insertion
    // at the cursor.
    QTest::newRow("no query: at the cursor") << QStringLiteral("您好") << 2 << true << QStringLiteral("您好REPLY");
    // The same input with replaceQuery set would lose its "/订单". The button passes through this
    // case: there the leading slash belongs to the agent's text.
    QTest::newRow("from the button: at the cursor, a slash start kept")
        << QStringLiteral("/订单") << 3 << false << QStringLiteral("/订单REPLY");
    // Cursor 9 in a text of length 2 is pulled back to 2, so the span stays within the text and
    // can be used for a replacement without another check.
    QTest::newRow("a cursor past the end is the end")
        << QStringLiteral("ab") << 9 << false << QStringLiteral("abREPLY");
}

void TestCanned::insertSpan()
{
    QFETCH(QString, input);
    QFETCH(int, cursor);
    QFETCH(bool, replaceQuery);
    QFETCH(QString, after);
    const TextSpan span = cannedInsertSpan(input, cursor, replaceQuery);
    QString text = input;
    // The span runs from `from` up to but not including `to`. When both are equal the length is 0
    // and replace() becomes an insertion.
    text.replace(span.from, span.to - span.from, QStringLiteral("REPLY"));
    QCOMPARE(text, after);
}

void TestCanned::tags_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("tags");
    // The double blank before "换货" and the blank after the comma produce no empty tags: a run of
    // separators counts as one.
    QTest::newRow("commas of both widths, 、 and spaces")
        << QStringLiteral("订单, 物流，售后、退货  换货")
        << QStringList{QStringLiteral("订单"), QStringLiteral("物流"), QStringLiteral("售后"), QStringLiteral("退货"),
                       QStringLiteral("换货")};
    QTest::newRow("duplicates once") << QStringLiteral("订单 订单") << QStringList{QStringLiteral("订单")};
    QTest::newRow("nothing") << QStringLiteral(" ,， ") << QStringList();
}

void TestCanned::tags()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, tags);
    QCOMPARE(cannedTagsFrom(typed), tags);
}

void TestCanned::titles_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("title");
    // Outer blanks are dropped before the text is taken as its own title.
    QTest::newRow("short: itself") << QStringLiteral(" 好的，马上处理 ") << QStringLiteral("好的，马上处理");
    QTest::newRow("first line only") << QStringLiteral("第一行\n第二行") << QStringLiteral("第一行");
    // Fourteen characters go in; the first twelve stay and "…" stands for the rest, so a shortened
    // title is thirteen characters long.
    QTest::newRow("twelve characters and …")
        << QStringLiteral("一二三四五六七八九十壹贰叁肆") << QStringLiteral("一二三四五六七八九十壹贰…");
}

void TestCanned::titles()
{
    QFETCH(QString, text);
    QFETCH(QString, title);
    QCOMPARE(cannedTitleFor(text), title);
}

// --- the library file ---

void TestCanned::fileRoundTrip()
{
    const QList<CannedReply> replies = shopReplies();
    QVERIFY(m_library->setReplies(replies));
    QCOMPARE(m_library->source(), CannedReplyLibrary::Source::File);
    QCOMPARE(m_library->filePath(), path(QStringLiteral("canned_replies.json")));

    // A second library on the same folder has to read the file, so equal entries show that title,
    // text and tags survive writing and parsing, not just that the first object remembers them.
    CannedReplyLibrary again;
    again.open(m_dir->path());
    QCOMPARE(again.source(), CannedReplyLibrary::Source::File);
    QCOMPARE(again.replies(), replies);
    // Nothing else was written beside it.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList{QStringLiteral("canned_replies.json")});

    // An empty library is a library, not a missing one.
    QVERIFY(again.setReplies({}));
    // The stored empty list must come back as Source::File with no entries. If it were taken for a
    // missing file, an agent who deleted every reply would find the defaults back at the next
    // start.
    CannedReplyLibrary empty;
    empty.open(m_dir->path());
    QCOMPARE(empty.source(), CannedReplyLibrary::Source::File);
    QVERIFY(empty.replies().isEmpty());
}

void TestCanned::missingFileGivesDefaultsAndWritesNothing()
{
    QCOMPARE(m_library->source(), CannedReplyLibrary::Source::Missing);
    QCOMPARE(titlesOf(m_library->replies()), (QStringList{QStringLiteral("问候"), QStringLiteral("请稍等"),
                                                          QStringLiteral("结束语"), QStringLiteral("请提供订单号")}));
    QVERIFY(m_library->replies().at(0).text.contains(QStringLiteral("{访客}")));
    // Opening and reading the defaults leaves the folder empty; a file appears with the first
    // change and not before.
    QVERIFY(QDir(m_dir->path()).entryList(QDir::Files).isEmpty());

    // The first change writes the defaults with it.
    QSignalSpy changed(m_library.get(), &CannedReplyLibrary::changed);
    QVERIFY(m_library->append({QStringLiteral("新"), QStringLiteral("新的回复"), {}}));
    QCOMPARE(changed.count(), 1);
    // readFile parses the file apart from the library object and gives no value when it can't be
    // read, hence the check before it is used.
    const std::optional<QList<CannedReply>> stored = CannedReplyLibrary::readFile(m_library->filePath());
    QVERIFY(stored);
    // Four defaults plus the appended entry. Had just the new entry been written, the defaults
    // would vanish at the next start.
    QCOMPARE(stored->size(), 5);
    QCOMPARE(stored->mid(0, 4), defaultCannedReplies());
}

void TestCanned::unreadableFileIsNeverOverwritten_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("not JSON") << QByteArray("问候=您好");
    // The first 120 bytes of a valid file, as an interrupted write might leave it.
    QTest::newRow("cut off") << cannedRepliesToJson(shopReplies()).left(120);
    QTest::newRow("JSON of another shape") << QByteArray(R"({"entries":[{"title":"a","text":"b"}]})");
    // One bad entry makes the whole file unreadable although the first entry is sound. Loading the
    // good part would mean that the next save drops the rest.
    QTest::newRow("an entry without text") << QByteArray(R"({"replies":[{"title":"a","text":"b"},{"title":"c"}]})");
    QTest::newRow("a tag that is not text") << QByteArray(R"({"replies":[{"title":"a","text":"b","tags":[1]}]})");
    // A title of the wrong type is refused, while a missing one is accepted, as
    // readableFileIsTakenAsItIs shows.
    QTest::newRow("a title that is not text") << QByteArray(R"({"replies":[{"title":7,"text":"b"}]})");
    // A file of zero bytes is damaged, which differs both from a missing file and from a stored
    // library without entries.
    QTest::newRow("empty file") << QByteArray();
}

void TestCanned::unreadableFileIsNeverOverwritten()
{
    QFETCH(QByteArray, bytes);
    const QString file = path(QStringLiteral("canned_replies.json"));
    QVERIFY(writeFile(file, bytes));
    // init opened the library while the folder was still empty, so it must be opened again to meet
    // the file just written.
    m_library->open(m_dir->path());
    QCOMPARE(m_library->source(), CannedReplyLibrary::Source::Unreadable);
    QCOMPARE(m_library->replies(), defaultCannedReplies());
    // Opening alone must not touch the bad file, although the defaults are already in use in
    // memory.
    QCOMPARE(readFile(file), bytes);

    // The agent's first change keeps the old file under another name.
    QVERIFY(m_library->append({QStringLiteral("新"), QStringLiteral("新的回复"), {}}));
    QCOMPARE(m_library->keptAsidePath(), file + QStringLiteral(".bad"));
    // The old bytes have to be complete under the new name, so that an agent can still recover
    // entries by hand after the new library has taken the file's place.
    QCOMPARE(readFile(file + QStringLiteral(".bad")), bytes);
    QVERIFY(CannedReplyLibrary::readFile(file));

    // A second bad file does not take the first one's place.
    QVERIFY(writeFile(file, bytes));
    // Reopening makes the library see the file as unreadable once more; the write that follows
    // then finds ".bad" taken and moves on to ".bad2".
    m_library->open(m_dir->path());
    QVERIFY(m_library->setReplies(shopReplies()));
    QCOMPARE(m_library->keptAsidePath(), file + QStringLiteral(".bad2"));
    QCOMPARE(readFile(file + QStringLiteral(".bad")), bytes);
    QCOMPARE(readFile(file + QStringLiteral(".bad2")), bytes);
}

void TestCanned::readableFileIsTakenAsItIs()
{
    // Written by hand: a plain array, a missing title, no tags.
    const QString file = path(QStringLiteral("canned_replies.json"));
    // A bare array is accepted beside the object with "replies" that the program's other files
    // use. The entry without a title gets its text as title, and absent tags become an empty list.
    const QByteArray bytes(R"([{"text":"您好，有什么可以帮您？"},{"title":"稍等","text":"请稍等","tags":["等"]}])");
    QVERIFY(writeFile(file, bytes));
    const QDateTime written = QFileInfo(file).lastModified();
    m_library->open(m_dir->path());
    QCOMPARE(m_library->source(), CannedReplyLibrary::Source::File);
    QCOMPARE(
        m_library->replies(),
        (QList<CannedReply>{{QStringLiteral("您好，有什么可以帮您？"), QStringLiteral("您好，有什么可以帮您？"), {}},
                            {QStringLiteral("稍等"), QStringLiteral("请稍等"), {QStringLiteral("等")}}}));
    QCOMPARE(readFile(file), bytes);
    // Equal bytes alone would not reveal that the file was rewritten with the same content; the
    // unchanged time does.
    QCOMPARE(QFileInfo(file).lastModified(), written);
}

// The file is readable, yet it is set aside on the first change: this library opened the folder
// when nothing was there and has not loaded those entries, so writing over the file would lose
// them unseen.
void TestCanned::fileAppearingLaterIsKeptAside()
{
    QCOMPARE(m_library->source(), CannedReplyLibrary::Source::Missing);
    // Another copy of the program writes a library meanwhile.
    const QString file = path(QStringLiteral("canned_replies.json"));
    const QByteArray theirs = cannedRepliesToJson(shopReplies());
    QVERIFY(writeFile(file, theirs));
    QVERIFY(m_library->append({QStringLiteral("新"), QStringLiteral("新的回复"), {}}));
    QCOMPARE(readFile(file + QStringLiteral(".bad")), theirs);
}

void TestCanned::failedWriteKeepsTheEntries()
{
    // The folder's name is taken by a file: nothing can be written below it.
    const QString blocked = path(QStringLiteral("blocked"));
    // "blocked" is an ordinary file, so a path such as blocked/canned_replies.json can't be
    // created on any platform, whatever rights the user running the tests has.
    QVERIFY(writeFile(blocked, "x"));
    CannedReplyLibrary library;
    library.open(blocked);
    QSignalSpy changed(&library, &CannedReplyLibrary::changed);
    QVERIFY(!library.setReplies(shopReplies()));
    // The entries in memory change, and changed() is emitted, only once the write has succeeded.
    // Otherwise the panel would offer replies that are gone after a restart.
    QCOMPARE(library.replies(), defaultCannedReplies());
    QCOMPARE(changed.count(), 0);
    QCOMPARE(readFile(blocked), QByteArray("x"));
}

// --- the list over the input box ---

void TestCanned::slashOpensFilteredList()
{
    QVERIFY(m_library->setReplies(shopReplies()));
    newPanel();
    QVERIFY(!popup()->isVisible());
    type(QStringLiteral("/"));
    QCOMPARE(shownTitles(), (QStringList{kGreeting, kWait, kOrder, kShipped, kVip, kRefund}));
    type(QStringLiteral("订单"));
    QCOMPARE(shownTitles(), (QStringList{kShipped, kOrder, kRefund}));
    // The best match is selected from the start, so Return takes it without a press of Down.
    QCOMPARE(popupList()->currentRow(), 0);
    // Above the input box, within the panel, showing the start of the text.
    auto *box = m_chat->findChild<QWidget *>(QStringLiteral("inputBox"));
    // The box may sit in a nested layout, so its top is mapped into the panel's coordinates before
    // it is compared with the popup's geometry.
    QVERIFY(popup()->geometry().bottom() < box->mapTo(m_chat.get(), QPoint(0, 0)).y());
    QVERIFY(popup()->geometry().top() >= 0);
    const QString snippet =
        popupList()->itemWidget(popupList()->item(0))->findChild<QLabel *>(QStringLiteral("cannedSnippet"))->text();
    QVERIFY2(snippet.contains(QStringLiteral("您的包裹已经出库")), qPrintable(snippet));

    // Back to a bare "/": all entries again; the slash gone: closed.
    QTest::keyClick(input(), Qt::Key_Backspace);
    // The two presses take away "单" and "订", leaving the slash, which is an empty query and brings
    // back the six entries. The third press below removes the slash itself.
    QTest::keyClick(input(), Qt::Key_Backspace);
    QCOMPARE(shownTitles().size(), 6);
    QTest::keyClick(input(), Qt::Key_Backspace);
    QVERIFY(!popup()->isVisible());
    QVERIFY(input()->toPlainText().isEmpty());
}

void TestCanned::chosenEntryReplacesOnlyTheQuery_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier);
    // The real key arrives with KeypadModifier set, so a check for "no modifiers" in the key
    // handling would miss it.
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    QTest::newRow("Tab") << int(Qt::Key_Tab) << int(Qt::NoModifier);
    // Here both the open list and the send shortcut want the key; the list has to win.
    QTest::newRow("Ctrl+Return, which would send") << int(Qt::Key_Return) << int(Qt::ControlModifier);
}

void TestCanned::chosenEntryReplacesOnlyTheQuery()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    newPanel();
    // Makes Ctrl+Return the send key, which gives the last data row something to compete with.
    m_chat->setSendMode(QStringLiteral("ctrl"));
    // A draft below the first line, the cursor at the start.
    input()->setPlainText(QStringLiteral("\n下单后请截图"));
    input()->moveCursor(QTextCursor::Start);
    QSignalSpy sent(m_chat.get(), &ChatWidget::sendText);
    // The text is now "/稍", a line break and the draft, with the cursor at 2. Of the four defaults
    // just "请稍等" holds "稍".
    type(QStringLiteral("/稍"));
    QCOMPARE(shownTitles(), QStringList{kWait});
    QTest::keyClick(input(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(input()->toPlainText(), QStringLiteral("好的，请稍等，我马上为您查询。\n下单后请截图"));
    // The cursor ends right behind the inserted reply, before the line break, so the agent can go
    // on writing there.
    QCOMPARE(input()->textCursor().position(), QStringLiteral("好的，请稍等，我马上为您查询。").size());
    QVERIFY(!popup()->isVisible());
    QCOMPARE(sent.count(), 0);
}

void TestCanned::upAndDownMove()
{
    newPanel();
    type(QStringLiteral("/"));
    QCOMPARE(shownTitles().size(), 4);
    // The first row is already selected: Up stays there and does not wrap round to the last one.
    QTest::keyClick(input(), Qt::Key_Up);
    QCOMPARE(popupList()->currentRow(), 0);
    // Five presses on four rows run from 0 to 3 and stop, so there is no wrapping at the bottom
    // either. The Up that follows selects row 2, "结束语".
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(input(), Qt::Key_Down);
    QCOMPARE(popupList()->currentRow(), 3);
    QTest::keyClick(input(), Qt::Key_Up);
    QTest::keyClick(input(), Qt::Key_Return);
    // The keys moved the list, not the cursor; the third entry went in.
    QCOMPARE(input()->toPlainText(), QStringLiteral("感谢您的咨询，祝您生活愉快！还有问题欢迎随时联系我们。[再见]"));
}

void TestCanned::escapeLeavesTheTypedText()
{
    newPanel();
    QSignalSpy sent(m_chat.get(), &ChatWidget::sendText);
    // Matches the default "请提供订单号", so the list is really open when Escape arrives.
    type(QStringLiteral("/订单"));
    QVERIFY(popup()->isVisible());
    QTest::keyClick(input(), Qt::Key_Escape);
    QVERIFY(!popup()->isVisible());
    QCOMPARE(input()->toPlainText(), QStringLiteral("/订单"));
    // Typing on within the same "/query" leaves it closed; Return then sends what was typed.
    type(QStringLiteral("号"));
    QVERIFY(!popup()->isVisible());
    QTest::keyClick(input(), Qt::Key_Return);
    QCOMPARE(sent.count(), 1);
    QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("/订单号"));
    // A new "/" opens it again.
    type(QStringLiteral("/"));
    QVERIFY(popup()->isVisible());
}

void TestCanned::noMatchLeavesReturnToSend()
{
    newPanel();
    QSignalSpy sent(m_chat.get(), &ChatWidget::sendText);
    // A path typed as a message starts with a slash too. The popup is open, but with nothing to
    // choose it must let Return through to the sending.
    type(QStringLiteral("/tmp/a.log"));
    // Said, not offered: no entry to choose, and the keys stay the input box's.
    QVERIFY(popup()->isVisible());
    auto *note = popup()->findChild<QLabel *>(QStringLiteral("cannedNoMatch"));
    QVERIFY(note && note->isVisible());
    QCOMPARE(note->text(), QStringLiteral("没有匹配的快捷回复"));
    QVERIFY(shownTitles().isEmpty());
    // Down is sent first to check that a press meant for moving in the list selects nothing and
    // does not hold back the Return after it.
    QTest::keyClick(input(), Qt::Key_Down);
    QTest::keyClick(input(), Qt::Key_Return);
    QCOMPARE(sent.count(), 1);
    QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("/tmp/a.log"));
    QVERIFY(!popup()->isVisible());
    // A match again takes the note away.
    type(QStringLiteral("/x"));
    // The label found above is still the one in use; the popup hides and shows it rather than
    // making a new one.
    QVERIFY(note->isVisible());
    input()->clear();
    type(QStringLiteral("/"));
    QVERIFY(!note->isVisible());
    QVERIFY(!shownTitles().isEmpty());
}

void TestCanned::slashInsideTheTextOpensNothing()
{
    newPanel();
    type(QStringLiteral("a/"));
    QVERIFY(!popup()->isVisible());
    // A slash put before text already typed is a start again.
    input()->moveCursor(QTextCursor::Start);
    // The text becomes "/a/" with the cursor at 1, so the query up to the cursor is empty and the
    // four defaults are listed, although "a/" follows.
    type(QStringLiteral("/"));
    QVERIFY(popup()->isVisible());
    QCOMPARE(shownTitles().size(), 4);
}

void TestCanned::variablesFilledOnInsertion()
{
    newPanel();
    // One default entry matches; Tab puts it in with the visitor name of the session set in
    // newPanel and the nickname set in init.
    type(QStringLiteral("/问候"));
    QTest::keyClick(input(), Qt::Key_Tab);
    QCOMPARE(input()->toPlainText(),
             QStringLiteral("王女士您好，我是客服小李，很高兴为您服务，请问有什么可以帮您？[微笑]"));

    // {时间} reads the desktop's clock; the agent's name without a nickname is the account's.
    QVERIFY(m_library->setReplies({{QStringLiteral("时间"), QStringLiteral("{客服} {时间}"), {}}}));
    m_agent.nickname.clear();
    m_desktop->setNow(QDateTime(QDate(2024, 6, 11), QTime(18, 42, 7)));
    input()->clear();
    type(QStringLiteral("/"));
    QTest::keyClick(input(), Qt::Key_Return);
    QCOMPARE(input()->toPlainText(), QStringLiteral("li 18:42"));
}

void TestCanned::buttonOpensTheWholeList()
{
    newPanel();
    auto *button = m_chat->findChild<QPushButton *>(QStringLiteral("cannedButton"));
    // Clicking the button must leave the keyboard focus in the input box; otherwise the agent's
    // next keys would go to the button.
    QCOMPARE(button->focusPolicy(), Qt::NoFocus);
    // The text starts with a slash on purpose: a list opened by the button ignores it, shows the
    // four entries unfiltered, and does not replace it on insertion.
    input()->setPlainText(QStringLiteral("/订单 已收到，"));
    input()->moveCursor(QTextCursor::End);
    button->click();
    QCOMPARE(shownTitles().size(), 4);
    // A click on an entry puts it in at the cursor; the slash at the start is the agent's text.
    QListWidget *list = popupList();
    // visualItemRect gives coordinates of the viewport, so the click is sent to the viewport and
    // not to the list. Row 3 is "请提供订单号".
    const QRect row = list->visualItemRect(list->item(3));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    QCOMPARE(input()->toPlainText(), QStringLiteral("/订单 已收到，麻烦您提供一下订单号，我这边帮您查询。"));
    QVERIFY(!popup()->isVisible());

    // A second click closes it; so does typing on.
    button->click();
    QVERIFY(popup()->isVisible());
    button->click();
    QVERIFY(!popup()->isVisible());
    button->click();
    type(QStringLiteral("x"));
    QVERIFY(!popup()->isVisible());

    // A session change closes it too.
    button->click();
    QVERIFY(popup()->isVisible());
    // The popup belongs to the text being written for one visitor; left open, it could put a reply
    // into the next visitor's conversation.
    m_chat->setSession(SessionEntry());
    QVERIFY(!popup()->isVisible());
}

void TestCanned::saveAsCannedReplyOnOwnTextOnly()
{
    newPanel();
    ChatMessage mine;
    mine.id = 11;
    mine.type = QStringLiteral("text");
    mine.content = QStringLiteral("退货地址已发您[微笑]");
    mine.senderName = QStringLiteral("我");
    mine.fromAgent = true;
    ChatMessage theirs = mine;
    theirs.id = 12;
    theirs.senderName = QStringLiteral("访客");
    m_chat->addMessage(mine, true);
    m_chat->addMessage(theirs, false);
    QSignalSpy save(m_chat.get(), &ChatWidget::saveAsCannedReplyRequested);
    // Sends the menu event straight to the text label of the first bubble on the given side. It
    // waits for the label first, as a new bubble need not be visible at once. A failed wait leaves
    // this lambda alone, not the test function.
    const auto openMenu = [&](const char *side) {
        auto *bubble = m_chat->findChild<QWidget *>(QLatin1String(side));
        QWidget *label = bubble->findChild<QWidget *>(QStringLiteral("bubbleText"));
        QTRY_VERIFY(label->isVisible());
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), label->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(label, &event);
    };
    // The answer is set before the menu is opened, because sendEvent returns only after the menu
    // has been handled.
    m_desktop->answerMenu(QStringLiteral("存为快捷回复"));
    openMenu("agentBubble");
    QCOMPARE(m_desktop->menus.last().texts,
             (QStringList{QStringLiteral("复制"), QStringLiteral("存为快捷回复"), QStringLiteral("删除该条记录")}));
    QCOMPARE(save.count(), 1);
    // The signal carries the raw content with its "[微笑]" token, not what the bubble displays, so a
    // saved reply produces the same emoji again.
    QCOMPARE(save.at(0).at(0).toString(), mine.content);

    openMenu("visitorBubble");
    QCOMPARE(m_desktop->menus.last().texts, (QStringList{QStringLiteral("复制"), QStringLiteral("删除该条记录")}));
}

// --- the manager dialog ---

void TestCanned::editorAddsEditsReordersDeletes()
{
    // The dialog is not shown or executed in this test: click() and the fields work on hidden
    // widgets, and result() holds the outcome.
    CannedReplyDialog dialog(m_library.get(), m_desktop.get());
    auto *list = dialog.findChild<QListWidget *>(QStringLiteral("cannedEntries"));
    auto *title = dialog.findChild<QLineEdit *>(QStringLiteral("cannedTitleEdit"));
    auto *text = dialog.findChild<QPlainTextEdit *>(QStringLiteral("cannedTextEdit"));
    auto *tags = dialog.findChild<QLineEdit *>(QStringLiteral("cannedTagsEdit"));
    const auto click = [&](const char *name) { dialog.findChild<QPushButton *>(QLatin1String(name))->click(); };
    QCOMPARE(list->count(), 4);
    QCOMPARE(title->text(), QStringLiteral("问候"));

    // A new entry at the end, typed in.
    click("cannedAdd");
    QCOMPARE(list->currentRow(), 4);
    // A new entry comes with a title already filled in, so it is cleared first; typing would
    // otherwise add to that title.
    title->clear();
    QTest::keyClicks(title, QStringLiteral("Hi"));
    text->setPlainText(QStringLiteral("Hello {访客}"));
    tags->clear();
    QTest::keyClicks(tags, QStringLiteral("en, greeting"));
    // The list follows the title field while it is edited, without a separate step to take the
    // change over.
    QCOMPARE(list->item(4)->text(), QStringLiteral("Hi"));
    // Up twice, past "请提供订单号" and "结束语".
    click("cannedUp");
    click("cannedUp");
    // From row 4 to 3 to 2. The selection moves with the entry, which is what makes the second
    // press act on the same one. The order is now "问候", "请稍等", "Hi", "结束语", "请提供订单号".
    QCOMPARE(list->currentRow(), 2);
    // "请稍等" goes.
    list->setCurrentRow(1);
    QCOMPARE(title->text(), QStringLiteral("请稍等"));
    click("cannedDelete");
    // The row number stays and the entry that moved up into it is selected, so the fields must be
    // refilled even though the current row is the same number as before.
    QCOMPARE(list->currentRow(), 1);
    QCOMPARE(title->text(), QStringLiteral("Hi"));
    // Nothing is written before "保存".
    QVERIFY(!QFileInfo::exists(m_library->filePath()));

    dialog.findChild<QPushButton *>(QStringLiteral("primaryBtn"))->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const std::optional<QList<CannedReply>> stored = CannedReplyLibrary::readFile(m_library->filePath());
    QVERIFY(stored);
    QCOMPARE(titlesOf(*stored), (QStringList{QStringLiteral("问候"), QStringLiteral("Hi"), QStringLiteral("结束语"),
                                             QStringLiteral("请提供订单号")}));
    QCOMPARE(stored->at(1).text, QStringLiteral("Hello {访客}"));
    QCOMPARE(stored->at(1).tags, (QStringList{QStringLiteral("en"), QStringLiteral("greeting")}));
    // The dialog hands its entries to the library on saving, so the panel that shares the library
    // has them without reading the file again.
    QCOMPARE(m_library->replies(), *stored);
}

void TestCanned::editorCancelLeavesTheFile()
{
    QVERIFY(m_library->setReplies(shopReplies()));
    const QByteArray before = readFile(m_library->filePath());
    CannedReplyDialog dialog(m_library.get(), m_desktop.get());
    // Removes the first entry from the dialog's own list; cancelling must then leave the file's
    // bytes and the library's entries as they were.
    dialog.findChild<QPushButton *>(QStringLiteral("cannedDelete"))->click();
    dialog.findChild<QPushButton *>(QStringLiteral("cannedCancel"))->click();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(readFile(m_library->filePath()), before);
    QCOMPARE(m_library->replies(), shopReplies());
}

// The manager opens as a card in the settings' style: no window frame, a title bar that moves
// it, and "×" that closes it as "取消" does.
void TestCanned::editorIsAFramelessCard()
{
    QVERIFY(m_library->setReplies(shopReplies()));
    const QByteArray before = readFile(m_library->filePath());
    CannedReplyDialog dialog(m_library.get(), m_desktop.get());
    QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(dialog.testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(dialog.findChild<QFrame *>(QStringLiteral("cannedCard")));
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("cannedTitle"))->text(), QStringLiteral("快捷回复管理"));
    dialog.move(100, 100);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *bar = dialog.findChild<QFrame *>(QStringLiteral("cannedTitleBar"));
    const QPoint start = dialog.pos();
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, QPoint(40, 20));
    // Built by hand to state the held button exactly: a move has no button of its own, so the
    // first argument is NoButton, while the pressed left button is in the second. The global
    // position is worked out before the dialog moves.
    QMouseEvent move(QEvent::MouseMove, QPointF(90, 50), QPointF(bar->mapToGlobal(QPoint(90, 50))), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(bar, &move);
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, QPoint(90, 50));
    // The pointer went from (40, 20) to (90, 50), so the dialog follows by 50 and 30 pixels.
    QCOMPARE(dialog.pos(), start + QPoint(50, 30));

    // A pending deletion gives "×" something to discard; with no change made, an unchanged file
    // would prove nothing.
    dialog.findChild<QPushButton *>(QStringLiteral("cannedDelete"))->click();
    dialog.findChild<QPushButton *>(QStringLiteral("cannedClose"))->click();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(readFile(m_library->filePath()), before);
}

void TestCanned::editorRefusesAnEntryWithoutText()
{
    CannedReplyDialog dialog(m_library.get(), m_desktop.get());
    dialog.findChild<QPushButton *>(QStringLiteral("cannedAdd"))->click();
    auto *list = dialog.findChild<QListWidget *>(QStringLiteral("cannedEntries"));
    // Moves the selection off the new entry, so that finding row 4 selected later shows that the
    // refused save went back to the entry at fault.
    list->setCurrentRow(0);
    dialog.findChild<QPushButton *>(QStringLiteral("primaryBtn"))->click();
    // Rejected is also the result a QDialog starts with, so this says that the dialog was not
    // accepted; the status text and the selected row show that it was refused.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(list->currentRow(), 4);
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("cannedStatus"))->text(),
             QStringLiteral("“新快捷回复”还没有内容"));
    QVERIFY(!QFileInfo::exists(m_library->filePath()));
}

void TestCanned::editorImportsAndExports()
{
    CannedReplyDialog dialog(m_library.get(), m_desktop.get());
    auto *status = dialog.findChild<QLabel *>(QStringLiteral("cannedStatus"));
    const auto click = [&](const char *name) { dialog.findChild<QPushButton *>(QLatin1String(name))->click(); };

    // An exported file of another machine: one entry this list already has, two new ones.
    const QString import = path(QStringLiteral("import.json"));
    // mid(3, 2) takes "订单已发货" and "VIP 客户". With the default "请稍等" put in front, the file holds
    // three entries, of which two are new to the dialog.
    QList<CannedReply> theirs = shopReplies().mid(3, 2);
    theirs.prepend(defaultCannedReplies().at(1));
    QVERIFY(writeFile(import, cannedRepliesToJson(theirs)));
    m_desktop->answerFile(import);
    click("cannedImport");
    QCOMPARE(m_desktop->files.last().caption, QStringLiteral("导入快捷回复"));
    QCOMPARE(m_desktop->files.last().filter, QStringLiteral("JSON 文件 (*.json)"));
    // The count is that of the entries added, not of those in the file, and the text tells the
    // agent that nothing is stored until saving.
    QCOMPARE(status->text(), QStringLiteral("已导入 2 条快捷回复，保存后生效"));
    QCOMPARE(titlesOf(dialog.entries()),
             (QStringList{QStringLiteral("问候"), QStringLiteral("请稍等"), QStringLiteral("结束语"),
                          QStringLiteral("请提供订单号"), kShipped, kVip}));
    // The same file again adds nothing.
    m_desktop->answerFile(import);
    click("cannedImport");
    QCOMPARE(dialog.entries().size(), 6);

    // Something else is refused and changes nothing.
    const QString notOurs = path(QStringLiteral("notes.json"));
    // Valid JSON but no "replies" in it, so the refusal comes from the file's shape and not from a
    // syntax error.
    QVERIFY(writeFile(notOurs, R"({"notes":[]})"));
    m_desktop->answerFile(notOurs);
    click("cannedImport");
    QVERIFY(status->text().startsWith(QStringLiteral("无法导入：")));
    QCOMPARE(dialog.entries().size(), 6);

    // The export holds what the dialog shows, unsaved as it is; the library is untouched.
    const QString exported = path(QStringLiteral("out.json"));
    m_desktop->answerFile(exported);
    click("cannedExport");
    QCOMPARE(m_desktop->files.last().save, true);
    QCOMPARE(m_desktop->files.last().suggested, QStringLiteral("快捷回复.json"));
    // Read back with the library's own reader, so an export can serve as an import or as a library
    // file elsewhere.
    QCOMPARE(CannedReplyLibrary::readFile(exported), std::optional<QList<CannedReply>>(dialog.entries()));
    QVERIFY(status->text().startsWith(QStringLiteral("已导出 6 条快捷回复到 ")));
    // Importing and exporting leave the library's own file unwritten; of the dialog's buttons it
    // is saving that creates it.
    QVERIFY(!QFileInfo::exists(m_library->filePath()));

    // Cancelled file dialogs do nothing.
    click("cannedImport");
    click("cannedExport");
    QCOMPARE(dialog.entries().size(), 6);
}

// The moc file has to be included after the class, since Q_OBJECT is used in a source file and not
// in a header; without it the meta-object code would be missing at link time.
CS_TEST_MAIN(TestCanned)
#include "tst_canned.moc"
