/*
 * Drives the session list's helper functions and the message-list functions with Qt Test, mostly
 * as tables of input and expected result. The session half feeds hand-built entries or site JSON
 * through naming, badge, index, tool tip and geometry code. It then paints rows into images and
 * reads pixels back at the coordinates the geometry gives. The message half converts site JSON to
 * messages and checks how unconfirmed local copies, marked by ids of zero or below, are matched,
 * dropped and sorted. The cases share no state, because each builds its own data.
 */
#include "chat/chatformat.h"
#include "mainwindow/sessionlist.h"
#include "media/avatars.h"
#include "support/testfiles.h"
#include "support/testmain.h"
#include "support/workbenchfixture.h"
#include "theme/palette.h"
#include "workspace/messagemodel.h"

#include <QJsonDocument>
#include <QListView>
#include <QTextDocument>

#include <cmath>

// The small decisions of the session list and the message model, one case per row.
class TestSessionList : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs the private slots in declaration order and pairs a slot with the one of the
    // same name plus "_data". The data slot fills a table, and the test slot then runs once per
    // row. Renaming one of a pair without the other breaks the link, and QFETCH then finds no
    // data.
    void sameIndex_data();
    void sameIndex();
    void rowName_data();
    void rowName();
    void rowLastMessage_data();
    void rowLastMessage();
    void badge_data();
    void badge();
    void sessionFromSiteObject_data();
    void sessionFromSiteObject();
    void sessionIndexRoundTrip();
    void historyFileName_data();
    void historyFileName();
    void toolTipShowsTextAsWritten_data();
    void toolTipShowsTextAsWritten();
    void rowContents();
    void rowPainting();
    void fittedText_data();
    void fittedText();
    void waitingContrast_data();
    void waitingContrast();

    void messageFromSiteObject_data();
    void messageFromSiteObject();
    void confirmableCopy_data();
    void confirmableCopy();
    void dedupe_data();
    void dedupe();
    void sortPutsUnconfirmedFirst();
};

namespace {
// Sets only the fields the cases vary, so anything else, such as the waiting text and colour,
// keeps the default of SessionEntry. Null strings stand for values the site or the file did not
// give.
SessionEntry entry(int id, const QString &name, const QString &last, int unread, const QString &avatar)
{
    SessionEntry e;
    e.id = id;
    e.visitorName = name;
    e.lastMessage = last;
    e.unread = unread;
    e.avatarKey = avatar;
    return e;
}

// Builds a message with just the three fields that matching and sorting are tested on. The sign of
// the id carries meaning in the cases below: a positive id is a confirmed message, while zero or a
// negative id is a local copy still waiting for confirmation.
ChatMessage msg(qint64 id, const QString &type, const QString &content)
{
    ChatMessage m;
    m.id = id;
    m.type = type;
    m.content = content;
    return m;
}

// Reduces a list to its ids in their existing order, so one comparison checks both which messages
// are left and where they stand.
QList<qint64> ids(const QList<ChatMessage> &messages)
{
    QList<qint64> out;
    for (const ChatMessage &m : messages)
        out.append(m.id);
    return out;
}
} // namespace

using SessionMap = QMap<int, SessionEntry>;
using MessageList = QList<ChatMessage>;
// QTest columns need their types known to the meta-type system. The aliases above are needed here
// because the comma in QMap<int, SessionEntry> would split the macro argument in two.
Q_DECLARE_METATYPE(SessionMap)
Q_DECLARE_METATYPE(MessageList)

void TestSessionList::sameIndex_data()
{
    QTest::addColumn<SessionMap>("first");
    QTest::addColumn<SessionMap>("second");
    QTest::addColumn<bool>("same");
    SessionMap base;
    base.insert(5, entry(5, QStringLiteral("张三"), QStringLiteral("在吗"), 2, QStringLiteral("male/05.gif")));
    base.insert(9, entry(9, QString(), QString(), 0, QString()));
    QTest::newRow("identical") << base << base << true;
    SessionMap unread = base;
    // These two fields differ from the base on purpose and must not make the maps unequal, since
    // the index array holds just id, name and last message. A comparison that looked at them would
    // report a change each time an unread count moved.
    unread[5].unread = 7;
    unread[9].avatarKey = QStringLiteral("female/01.gif");
    QTest::newRow("unread and avatar are not in the file") << base << unread << true;
    SessionMap renamed = base;
    renamed[9].visitorName = QStringLiteral("李四");
    QTest::newRow("a name") << base << renamed << false;
    SessionMap moved = base;
    moved[5].lastMessage = QStringLiteral("在吗？");
    QTest::newRow("a last message") << base << moved << false;
    SessionMap more = base;
    more.insert(12, entry(12, QString(), QString(), 0, QString()));
    QTest::newRow("one more session") << base << more << false;
    // Both maps hold two sessions and the differing entries are blank apart from their id, 9 in
    // one and 10 in the other. Comparing sizes and texts alone would call them equal, so the ids
    // have to be compared too.
    SessionMap other;
    other.insert(5, base.value(5));
    other.insert(10, entry(10, QString(), QString(), 0, QString()));
    QTest::newRow("same size, another id") << base << other << false;
    QTest::newRow("both empty") << SessionMap() << SessionMap() << true;
}

void TestSessionList::sameIndex()
{
    QFETCH(SessionMap, first);
    QFETCH(SessionMap, second);
    QFETCH(bool, same);
    QCOMPARE(sameSessionIndex(first, second), same);
    // The order of the arguments must not matter. With "one more session", a comparison that
    // walked just the first map and looked each id up in the second would pass one way and fail
    // the other.
    QCOMPARE(sameSessionIndex(second, first), same);
    // The comparison stands for the bytes of the file.
    QCOMPARE(sessionIndexArray(first) == sessionIndexArray(second), same);
}

// A name is cut when it has more than 14 characters, and then 13 are kept and "…" is added. The
// result is again 14 long: 15 characters become 13 plus the ellipsis, while exactly 14 stay whole.
void TestSessionList::rowName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << QString() << QStringLiteral("未知访客");
    QTest::newRow("14 whole") << QStringLiteral("一二三四五六七八九十甲乙丙丁")
                              << QStringLiteral("一二三四五六七八九十甲乙丙丁");
    QTest::newRow("15 cut to 13") << QStringLiteral("一二三四五六七八九十甲乙丙丁戊")
                                  << QStringLiteral("一二三四五六七八九十甲乙丙…");
    QTest::newRow("markup stays text") << QStringLiteral("<b>x</b>") << QStringLiteral("<b>x</b>");
    QTest::newRow("override dropped") << QStringLiteral("abc\u202Eexe.txt") << QStringLiteral("abcexe.txt");
    // The string has 16 characters with its two direction marks and 14 without them. It comes back
    // uncut, so the marks have to be removed before the length is measured.
    QTest::newRow("marks not counted for the cut")
        << QStringLiteral("\u2067一二三四五六七八九十甲乙丙丁\u2069") << QStringLiteral("一二三四五六七八九十甲乙丙丁");
    // Emptiness is judged after the marks are gone. Tested earlier, this name would count as
    // present and the row would show a blank instead of the placeholder.
    QTest::newRow("only marks") << QStringLiteral("\u200F\u202E") << QStringLiteral("未知访客");
}

void TestSessionList::rowName()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QCOMPARE(sessionRowName(name), shown);
}

// The preview follows the same pattern as the name with other limits: up to 17 characters stay
// whole, and a longer text keeps 16 and gains "…".
void TestSessionList::rowLastMessage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << QString() << QStringLiteral("暂无消息");
    QTest::newRow("line feed between words") << QStringLiteral("hello\nworld") << QStringLiteral("hello world");
    QTest::newRow("17 whole") << QStringLiteral("abcdefghijklmnopq") << QStringLiteral("abcdefghijklmnopq");
    QTest::newRow("18 cut to 16") << QStringLiteral("abcdefghijklmnopqr") << QStringLiteral("abcdefghijklmnop…");
    // Nine letters, each followed by a line feed, make 18 characters. Each line feed becomes one
    // space, so the length stays 18 and the cut applies: the first 16 are "a" to "h" with a space
    // after each. The space before the ellipsis is kept and not trimmed.
    QTest::newRow("line feeds count after replacing")
        << QStringLiteral("a\nb\nc\nd\ne\nf\ng\nh\ni\n") << QStringLiteral("a b c d e f g h …");
}

void TestSessionList::rowLastMessage()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(sessionRowLastMessage(text), shown);
}

// Whether a badge shows and what it says are two separate answers, so rows without a badge still
// expect a text. The text is capped at 99 from above only: 150 gives "99", while -2 stays "-2" and
// is kept off the screen by the other function.
void TestSessionList::badge_data()
{
    QTest::addColumn<int>("unread");
    QTest::addColumn<int>("current");
    QTest::addColumn<bool>("shows");
    QTest::addColumn<QString>("text");
    QTest::newRow("3 unread") << 3 << 0 << true << QStringLiteral("3");
    QTest::newRow("150 shows 99") << 150 << 0 << true << QStringLiteral("99");
    QTest::newRow("99 exactly") << 99 << 0 << true << QStringLiteral("99");
    QTest::newRow("selected row") << 3 << 8 << false << QStringLiteral("3");
    QTest::newRow("nothing unread") << 0 << 0 << false << QStringLiteral("0");
    QTest::newRow("negative from the site") << -2 << 0 << false << QStringLiteral("-2");
}

void TestSessionList::badge()
{
    QFETCH(int, unread);
    QFETCH(int, current);
    QFETCH(bool, shows);
    QFETCH(QString, text);
    // The entry has id 8, so a current id of 8 makes it the selected row, whose badge is hidden
    // even with 3 unread. A current id of 0 matches no entry here.
    QCOMPARE(sessionRowShowsBadge(entry(8, QString(), QString(), unread, QString()), current), shows);
    QCOMPARE(unreadBadgeText(unread), text);
}

// The avatar seed is the text the default avatar is picked from: the visitor's name if there is
// one, else the id as text. The expected key is computed from the seed in the test, so the table
// does not depend on which pictures exist.
void TestSessionList::sessionFromSiteObject_data()
{
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("last");
    QTest::addColumn<int>("unread");
    QTest::addColumn<QString>("avatarSeed");
    QTest::newRow("full") << QByteArray(R"({"id":9,"visitor_name":"李四","last_msg":"在吗","unread":4})") << 9
                          << QStringLiteral("李四") << QStringLiteral("在吗") << 4 << QStringLiteral("李四");
    QTest::newRow("no name: avatar from the id")
        << QByteArray(R"({"id":12,"visitor_name":"","last_msg":"","unread":0})") << 12 << QString() << QString() << 0
        << QStringLiteral("12");
    // The id is accepted as a number or as digits in a string, but the other fields are strict:
    // the number 3 is no name, and the string "2" gives 0 unread. The missing last message reads
    // as empty.
    QTest::newRow("id as a numeric string, wrong types read as empty")
        << QByteArray(R"({"id":"9","visitor_name":3,"unread":"2"})") << 9 << QString() << QString() << 0
        << QStringLiteral("9");
    // 4294967305 is 2^32 + 9, so plain truncation to 32 bits would turn it into 9 and mix this
    // session up with a real one. It has to be refused and read as 0.
    QTest::newRow("id beyond 32 bits reads as 0") << QByteArray(R"({"id":4294967305,"visitor_name":"甲"})") << 0
                                                  << QStringLiteral("甲") << QString() << 0 << QStringLiteral("甲");
}

void TestSessionList::sessionFromSiteObject()
{
    QFETCH(QByteArray, object);
    QFETCH(int, id);
    QFETCH(QString, name);
    QFETCH(QString, last);
    QFETCH(int, unread);
    QFETCH(QString, avatarSeed);
    const SessionEntry e = sessionFromSite(siteSessionFromJson(QJsonDocument::fromJson(object).object()));
    QCOMPARE(e.id, id);
    QCOMPARE(e.visitorName, name);
    QCOMPARE(e.lastMessage, last);
    QCOMPARE(e.unread, unread);
    QCOMPARE(e.avatarKey, defaultAvatarKey(avatarSeed));
}

// Session 9 is inserted before 5, yet 5 comes out first, because QMap iterates in key order.
// QJsonObject sorts its keys too, which is why the exact bytes can be compared. Reading an entry
// back restores id, name and last message only; the unread count returns as 0 and the avatar key
// as empty.
void TestSessionList::sessionIndexRoundTrip()
{
    SessionMap sessions;
    sessions.insert(9, entry(9, QStringLiteral("B"), QStringLiteral("x"), 3, QStringLiteral("male/02.gif")));
    sessions.insert(5, entry(5, QStringLiteral("A"), QString(), 0, QString()));
    const QJsonArray index = sessionIndexArray(sessions);
    QCOMPARE(QJsonDocument(index).toJson(QJsonDocument::Compact),
             QByteArray(R"([{"id":5,"last_msg":"","name":"A"},{"id":9,"last_msg":"x","name":"B"}])"));
    const SessionEntry back = sessionFromIndex(index.at(1).toObject());
    QCOMPARE(back.id, 9);
    QCOMPARE(back.visitorName, QStringLiteral("B"));
    QCOMPARE(back.lastMessage, QStringLiteral("x"));
    QCOMPARE(back.unread, 0);
    QVERIFY(back.avatarKey.isEmpty());
}

// Just a positive number that fits 32 bits is taken as an id. A rejected name must also leave the
// result at 0. 4294967296 is 2^32 and would wrap to 0, so the parser has to notice the overflow
// and not merely the value.
void TestSessionList::historyFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("id");
    QTest::newRow("42") << QStringLiteral("history_42.json") << true << 42;
    QTest::newRow("negative") << QStringLiteral("history_-3.json") << false << 0;
    QTest::newRow("zero") << QStringLiteral("history_0.json") << false << 0;
    QTest::newRow("letters") << QStringLiteral("history_abc.json") << false << 0;
    QTest::newRow("empty middle") << QStringLiteral("history_.json") << false << 0;
    QTest::newRow("number and letters") << QStringLiteral("history_4a.json") << false << 0;
    QTest::newRow("beyond 32 bits") << QStringLiteral("history_4294967296.json") << false << 0;
}

void TestSessionList::historyFileName()
{
    QFETCH(QString, name);
    QFETCH(bool, ok);
    QFETCH(int, id);
    int got = 0;
    QCOMPARE(sessionIdFromHistoryFileName(name, &got), ok);
    QCOMPARE(got, id);
}

// A tool tip treats its text as markup when it looks like markup, so such text must be escaped to
// appear literally. In the "entity" row the ampersand needs escaping as well as the angle
// brackets, or "&amp;" would be shown as a bare "&".
void TestSessionList::toolTipShowsTextAsWritten_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << QStringLiteral("连接超时");
    QTest::newRow("bold markup") << QStringLiteral("<b>x</b>");
    QTest::newRow("markup over two lines") << QStringLiteral("连接失败：<i>bad</i>\n点击切换工作状态");
    QTest::newRow("entity") << QStringLiteral("<p>&amp;</p>");
}

void TestSessionList::toolTipShowsTextAsWritten()
{
    QFETCH(QString, text);
    // Read it back the way a tool tip decides between markup and text.
    const QString tip = plainTextToolTip(text);
    QTextDocument doc;
    if (Qt::mightBeRichText(tip))
        doc.setHtml(tip);
    else
        doc.setPlainText(tip);
    QString shown = doc.toPlainText();
    // A QTextDocument uses the paragraph separator U+2029 and the line separator U+2028 for
    // breaks, and escaped text may carry non-breaking spaces. They are mapped back to plain
    // characters so that only a real difference in wording fails the comparison.
    shown.replace(QChar(0x2029), QLatin1Char('\n')).replace(QChar(0x2028), QLatin1Char('\n'));
    shown.replace(QChar(0x00a0), QLatin1Char(' '));
    QCOMPARE(shown, text);
    // Text that would not be taken for markup has to pass through unchanged, without needless
    // escaping, since a plain tool tip would show the escapes themselves.
    if (!Qt::mightBeRichText(text))
        QCOMPARE(tip, text);
}

void TestSessionList::rowContents()
{
    const SessionEntry e = entry(3, QStringLiteral("<b>x</b>"), QStringLiteral("a\nb"), 150, QString());
    const SessionRow row = sessionRowFor(e, e.unread, QString());
    QCOMPARE(row.name, QStringLiteral("<b>x</b>"));
    QCOMPARE(row.lastMessage, QStringLiteral("a b"));
    QCOMPARE(row.badge, QStringLiteral("99"));
    // No avatar of its own: the one of the name.
    QCOMPARE(row.avatarKey, defaultAvatarKey(e.visitorName));

    // The entry still has 150 unread here, but the count passed in is 0 and no badge results. The
    // caller's count decides, not the entry's own field.
    QVERIFY(sessionRowFor(e, 0, QString()).badge.isEmpty());
    SessionEntry own = e;
    own.avatarKey = QStringLiteral("female/09.gif");
    QCOMPARE(sessionRowFor(own, 0, QString()).avatarKey, QStringLiteral("female/09.gif"));
    own.visitorName = QStringLiteral("\u202E王");
    QCOMPARE(sessionRowFor(own, 0, QString()).name, QStringLiteral("王"));

    // The whole name and message in the tool tip, markup shown as written.
    const QString longName = QStringLiteral("<b>") + QString(40, QChar(0x738b)) + QStringLiteral("</b>");
    // The name is 47 characters long, 40 between two tags, so the row shows it cut while the tool
    // tip must carry it whole. Name and message are joined by one line break.
    const SessionRow cut = sessionRowFor(entry(4, longName, QStringLiteral("<i>在吗</i>"), 0, QString()), 0, QString());
    // Read back the way a tool tip decides between markup and text.
    QTextDocument tip;
    if (Qt::mightBeRichText(cut.toolTip))
        tip.setHtml(cut.toolTip);
    else
        tip.setPlainText(cut.toolTip);
    QString shown = tip.toPlainText();
    shown.replace(QChar(0x2029), QLatin1Char('\n')).replace(QChar(0x2028), QLatin1Char('\n'));
    QCOMPARE(shown, longName + QStringLiteral("\n<i>在吗</i>"));
    QVERIFY(cut.name.endsWith(QChar(0x2026)));
    // A draft row shows the draft's own first line, not the visitor's message.
    QCOMPARE(sessionRowFor(e, 0, QStringLiteral("  稍等，我查一下\n订单号是")).draft, QStringLiteral("稍等，我查一下"));
    // The draft has 18 characters and is cut by the same limits as the preview, to 16 plus "…".
    // The case before it shows that leading spaces are trimmed and text after the first line is
    // left out.
    QCOMPARE(sessionRowFor(e, 0, QStringLiteral("一二三四五六七八九十一二三四五六七八")).draft,
             QStringLiteral("一二三四五六七八九十一二三四五六…"));
    // A draft of nothing but white space counts as no draft.
    QVERIFY(sessionRowFor(e, 0, QStringLiteral(" \n ")).draft.isEmpty());

    // At the list's row size, avatar and texts stand where they do in a row with a badge.
    const QRect rect(0, 0, 280, 64);
    // The two flags say whether the row has a badge and whether it has a wait. The three numbers
    // are the heights of the name, last-message and waiting fonts, fixed here so that the result
    // does not depend on installed fonts.
    const SessionRowGeometry withBadge = sessionRowGeometry(rect, true, false, 19, 16, 14);
    const SessionRowGeometry without = sessionRowGeometry(rect, false, false, 19, 16, 14);
    QCOMPARE(without.avatar, withBadge.avatar);
    // The avatar is 42 pixels square and centred vertically: (64 - 42) / 2 = 11.
    QCOMPARE(without.avatar, QRect(12, 11, 42, 42));
    QCOMPARE(without.name.x(), withBadge.name.x());
    QCOMPARE(without.lastMessage.x(), withBadge.lastMessage.x());
    QCOMPARE(withBadge.badge.size(), QSize(20, 20));
    QVERIFY(without.badge.isEmpty());
    QVERIFY(withBadge.name.right() < withBadge.badge.left());
    QVERIFY(withBadge.name.bottom() < withBadge.lastMessage.top());
    QVERIFY(withBadge.waiting.isEmpty());

    // A wait stands at the top right with the badge under it; the texts stop short of both.
    const SessionRowGeometry waiting = sessionRowGeometry(rect, true, true, 19, 16, 14);
    QCOMPARE(waiting.avatar, without.avatar);
    QCOMPARE(waiting.name.x(), without.name.x());
    // The same 120 is used as the width beside a wait in fittedText_data, so a change to the
    // layout has to be carried over there.
    QCOMPARE(waiting.name.width(), 120);
    QCOMPARE(waiting.waiting.top(), 8);
    // QRect::right() is x + width - 1, so 269 puts the end of the wait 10 pixels inside the 280
    // wide row. The badge ends at the same edge, 250 + 20 - 1 = 269, and its lower end at 56
    // leaves 8 pixels below it, matching the 8 above the wait.
    QCOMPARE(waiting.waiting.right(), 269);
    QCOMPARE(waiting.badge, QRect(250, 36, 20, 20));
    QVERIFY(waiting.name.right() < waiting.waiting.left());
    QVERIFY(waiting.waiting.bottom() < waiting.badge.top());
    // The message below the name runs on under the wait, up to the badge.
    QVERIFY(waiting.lastMessage.right() < waiting.badge.left());
    // A wait narrows the name but not the message line, whose width depends on the badge alone.
    QCOMPARE(waiting.lastMessage.width(), withBadge.lastMessage.width());
    const SessionRowGeometry waitingOnly = sessionRowGeometry(rect, false, true, 19, 16, 14);
    QVERIFY(waitingOnly.badge.isEmpty());
    QCOMPARE(waitingOnly.waiting, waiting.waiting);
    QCOMPARE(waitingOnly.lastMessage.width(), without.lastMessage.width());
}

// Paints three rows and reads single pixels back: one with a badge, one without, and one with both
// a badge and a wait. The rectangles are computed again from the delegate's own fonts, so the
// checks hold only while painting uses the same fonts and the 280 by 64 row size.
void TestSessionList::rowPainting()
{
    QListView list;
    SessionListModel model;
    list.setModel(&model);
    // A view does not take ownership of its delegate, so the list is given as parent to delete it.
    list.setItemDelegate(new SessionRowDelegate(&list));
    // A name that would draw as one bold letter if it were taken for markup.
    const SessionEntry e = entry(3, QStringLiteral("<b>x</b>"), QStringLiteral("hi"), 4, QStringLiteral("male/05.gif"));
    SessionRow plainRow = sessionRowFor(e, 0, QString());
    plainRow.id = 4;
    // A wait is written in its colour at the top right, the badge below it.
    SessionEntry waiting = e;
    waiting.id = 5;
    waiting.waitingText = QStringLiteral("等待 5 分钟");
    waiting.waitingColour = QStringLiteral("#2e9e4f");
    model.setRows({sessionRowFor(e, e.unread, QString()), plainRow, sessionRowFor(waiting, e.unread, QString())});
    const QModelIndex item = model.index(0);
    const QModelIndex plainItem = model.index(1);
    const QModelIndex waitingItem = model.index(2);

    const QImage painted = paintedSessionRow(&list, item);
    const QImage plain = paintedSessionRow(&list, plainItem);
    const QFontMetrics nameMetrics(SessionRowDelegate::nameFont(list.font()));
    const int lastHeight = QFontMetrics(SessionRowDelegate::lastMessageFont(list.font())).height();
    const SessionRowGeometry g =
        sessionRowGeometry(QRect(0, 0, 280, 64), true, false, nameMetrics.height(), lastHeight, 0);

    // The avatar's opaque pixels are drawn as they are, where the geometry puts them.
    const QImage avatar = avatarPixmap(e.avatarKey, 42).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int opaque = 0;
    for (int y = 0; y < avatar.height(); ++y) {
        for (int x = 0; x < avatar.width(); ++x) {
            // Partly transparent pixels are blended with the row's background and cannot be
            // compared directly, so they are skipped.
            if (qAlpha(avatar.pixel(x, y)) != 255)
                continue;
            ++opaque;
            QCOMPARE(painted.pixel(g.avatar.x() + x, g.avatar.y() + y), avatar.pixel(x, y));
        }
    }
    // Without this count the loop would also pass for an empty or fully transparent avatar, having
    // compared nothing. More than 882 of the 1764 pixels must have been checked.
    QVERIFY(opaque > 42 * 42 / 2);

    // The badge is red in the row that has one, and the row without one has none.
    QCOMPARE(QColor(painted.pixel(g.badge.left() + 3, g.badge.center().y())), QColor(0xfa, 0x51, 0x51));
    QVERIFY(QColor(plain.pixel(g.badge.left() + 3, g.badge.center().y())) != QColor(0xfa, 0x51, 0x51));

    // The name is drawn as written: its ink reaches past the first letters.
    int inkRight = -1;
    for (int y = g.name.top(); y <= g.name.bottom(); ++y) {
        for (int x = g.name.left(); x <= g.name.right(); ++x) {
            if (qGray(painted.pixel(x, y)) < 128)
                inkRight = qMax(inkRight, x);
        }
    }
    QVERIFY2(inkRight - g.name.left() > nameMetrics.horizontalAdvance(QStringLiteral("<b>")),
             qPrintable(QString::number(inkRight)));

    const QImage withWait = paintedSessionRow(&list, waitingItem);
    const SessionRowGeometry w =
        sessionRowGeometry(QRect(0, 0, 280, 64), true, true, nameMetrics.height(), lastHeight,
                           QFontMetrics(SessionRowDelegate::waitingFont(list.font())).height());
    int green = 0;
    for (int y = w.waiting.top(); y <= w.waiting.bottom(); ++y) {
        for (int x = w.waiting.left(); x <= w.waiting.right(); ++x) {
            const QColor c(withWait.pixel(x, y));
            // The waiting colour #2e9e4f is 46, 158, 79, so green leads red by 112 and blue by 79.
            // The margin of 40 still accepts smoothed glyph edges but rules out grey text and
            // background.
            if (c.green() > c.red() + 40 && c.green() > c.blue() + 40)
                ++green;
        }
    }
    QVERIFY2(green > 10, qPrintable(QString::number(green)));
    QCOMPARE(QColor(withWait.pixel(w.badge.left() + 3, w.badge.center().y())), QColor(0xfa, 0x51, 0x51));
}

void TestSessionList::fittedText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("name");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("cut");

    const QString chinese40 =
        QStringLiteral("北京市朝阳区望京街道阜通东大街六号院方恒国际中心A座十八层客户服务部张三李四王五");
    // A failed check returns from the data function before any row is added, so a shortened sample
    // cannot quietly weaken the cases built on it.
    QVERIFY(chinese40.size() >= 40);
    // The widths of the text column: without a wait, and beside one.
    QTest::newRow("Chinese 40-character name") << sessionRowName(chinese40) << true << 158 << true;
    QTest::newRow("Chinese name beside a wait") << sessionRowName(chinese40) << true << 120 << true;
    QTest::newRow("Latin name") << sessionRowName(QStringLiteral("Maximilian Alexander Worthington")) << true << 158
                                << true;
    QTest::newRow("mixed name") << sessionRowName(QStringLiteral("王小明 Wang Xiaoming 客户")) << true << 120 << true;
    QTest::newRow("Chinese preview") << sessionRowLastMessage(chinese40) << false << 158 << true;
    QTest::newRow("mixed preview") << sessionRowLastMessage(QStringLiteral("订单 20260102-77415 已发货吗？")) << false
                                   << 120 << true;
    QTest::newRow("short name left alone") << QStringLiteral("Ann") << true << 158 << false;
    QTest::newRow("short Chinese left alone") << QStringLiteral("王女士") << true << 120 << false;
}

// Fitting works on measured pixel width, unlike the character limits applied earlier. The rows
// marked as cut already arrive ending in "…" from sessionRowName or sessionRowLastMessage, so
// cutting them further must replace that mark and not add a second one.
void TestSessionList::fittedText()
{
    QFETCH(QString, text);
    QFETCH(bool, name);
    QFETCH(int, width);
    QFETCH(bool, cut);

    const QFont base = QApplication::font();
    const QFont font = name ? SessionRowDelegate::nameFont(base) : SessionRowDelegate::lastMessageFont(base);
    const QString drawn = SessionRowDelegate::fittedText(text, font, width);
    QVERIFY2(QFontMetrics(font).horizontalAdvance(drawn) <= width, qPrintable(drawn));
    if (!cut) {
        QCOMPARE(drawn, text);
        return;
    }
    QVERIFY2(drawn.endsWith(QChar(0x2026)), qPrintable(drawn));
    // One "…", and what stands before it is the start of the text.
    QCOMPARE(drawn.count(QChar(0x2026)), 1);
    // With the final "…" taken off, the remainder must be a prefix of the input, so nothing may be
    // dropped from the middle or reordered.
    QVERIFY(text.startsWith(drawn.left(drawn.size() - 1)));
}

// Crosses three waiting colours with three backgrounds into nine rows. The selected grey is the
// hardest of the three: its luminance is about 0.58, so dark text needs about 0.16 or less to
// reach a ratio of 3, while on the plain row about 0.28 is enough.
void TestSessionList::waitingContrast_data()
{
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("background");
    const QList<QPair<const char *, QString>> colours{
        {"calm", CsPalette::waitCalm}, {"warning", CsPalette::waitWarn}, {"urgent", CsPalette::waitUrgent}};
    // A row as it is, under the pointer, selected; the header's count stands on the first.
    const QList<QPair<const char *, QString>> backgrounds{{"row", QStringLiteral("#f7f7f7")},
                                                          {"hover", QStringLiteral("#ededed")},
                                                          {"selected", QStringLiteral("#c9c9c9")}};
    for (const auto &colour : colours) {
        for (const auto &background : backgrounds)
            QTest::addRow("%s on %s", colour.first, background.first) << colour.second << background.second;
    }
}

void TestSessionList::waitingContrast()
{
    QFETCH(QString, colour);
    QFETCH(QString, background);
    // Relative luminance and contrast ratio as the web's accessibility guidelines define them.
    const auto luminance = [](const QColor &c) {
        const auto channel = [](qreal v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const qreal a = luminance(QColor(colour));
    const qreal b = luminance(QColor(background));
    // Putting the lighter of the two on top makes the ratio at least 1 whichever colour is text
    // and whichever is background. The 0.05 also keeps the divisor above zero for black.
    const qreal ratio = (qMax(a, b) + 0.05) / (qMin(a, b) + 0.05);
    QVERIFY2(ratio >= 3.0, qPrintable(QString::number(ratio, 'f', 2)));
}

// The file key is the message id as text and is set only when the site sent a file object with
// content. An empty object, or a string in its place, leaves name, address and key empty. Missing
// fields read as empty text or 0.
void TestSessionList::messageFromSiteObject_data()
{
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<qint64>("id");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("content");
    QTest::addColumn<qint64>("createdAt");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("remoteUrl");
    QTest::addColumn<QString>("fileKey");
    QTest::newRow("visitor text")
        << QByteArray(
               R"({"session_id":4,"id":31,"sender":"visitor","type":"text","content":"你好","created_at":1700000000})")
        << qint64(31) << QStringLiteral("访客甲") << QStringLiteral("text") << QStringLiteral("你好")
        << qint64(1700000000) << QString() << QString() << QString();
    QTest::newRow("agent picture with file")
        << QByteArray(
               R"({"id":32,"sender":"agent","type":"image","content":"a.png","file":{"name":"a.png","url":"http://h/a.png"}})")
        << qint64(32) << QStringLiteral("我") << QStringLiteral("image") << QStringLiteral("a.png") << qint64(0)
        << QStringLiteral("a.png") << QStringLiteral("http://h/a.png") << QStringLiteral("32");
    QTest::newRow("empty file object is no file")
        << QByteArray(R"({"id":33,"sender":"visitor","type":"file","content":"x","file":{}})") << qint64(33)
        << QStringLiteral("访客甲") << QStringLiteral("file") << QStringLiteral("x") << qint64(0) << QString()
        << QString() << QString();
    QTest::newRow("file that is not an object")
        << QByteArray(R"({"id":34,"sender":"visitor","type":"file","file":"http://h/x"})") << qint64(34)
        << QStringLiteral("访客甲") << QStringLiteral("file") << QString() << qint64(0) << QString() << QString()
        << QString();
    // Only the sender "visitor" gets the visitor's name; "system" is labelled like an agent's
    // message. The id arrives as a string and still has to become the number 35 and the key "35".
    QTest::newRow("other sender, id as text")
        << QByteArray(R"({"id":"35","sender":"system","type":"text","content":"c","file":{"name":"n","url":"u"}})")
        << qint64(35) << QStringLiteral("我") << QStringLiteral("text") << QStringLiteral("c") << qint64(0)
        << QStringLiteral("n") << QStringLiteral("u") << QStringLiteral("35");
}

void TestSessionList::messageFromSiteObject()
{
    QFETCH(QByteArray, object);
    QFETCH(qint64, id);
    QFETCH(QString, sender);
    QFETCH(QString, type);
    QFETCH(QString, content);
    QFETCH(qint64, createdAt);
    QFETCH(QString, fileName);
    QFETCH(QString, remoteUrl);
    QFETCH(QString, fileKey);
    const SiteMessage site = siteMessageFromJson(QJsonDocument::fromJson(object).object());
    // The session id and the visitor's name come from the arguments, as most of these objects
    // carry no session id. The function passed last turns a file key into a local path, so the
    // test needs no real cache directory.
    const ChatMessage m = messageFromSite(site, 4, QStringLiteral("访客甲"),
                                          [](const QString &key) { return QStringLiteral("/cache/") + key; });
    QCOMPARE(m.id, id);
    QCOMPARE(m.sessionId, 4);
    QCOMPARE(m.senderName, sender);
    QVERIFY(m.senderAvatar.isEmpty());
    QCOMPARE(m.type, type);
    QCOMPARE(m.content, content);
    QCOMPARE(m.createdAt, createdAt);
    QCOMPARE(m.fileName, fileName);
    QCOMPARE(m.remoteUrl, remoteUrl);
    QCOMPARE(m.fileKey, fileKey);
    // Without a file the path has to stay empty. Calling the path function with an empty key would
    // give "/cache/", a directory that looks like a valid path.
    QCOMPARE(m.filePath, fileKey.isEmpty() ? QString() : QStringLiteral("/cache/") + fileKey);
    QCOMPARE(site.hasFile, !fileKey.isEmpty());
    QCOMPARE(m.fileSize, qint64(0));
    QCOMPARE(m.sendFailed, false);
}

// Finds which local copy a confirmation of the text "hi" belongs to, or -1 if there is none. A
// candidate needs an id of 0 or below and the very same type and content; a trailing space is
// enough to rule it out.
void TestSessionList::confirmableCopy_data()
{
    QTest::addColumn<MessageList>("messages");
    QTest::addColumn<int>("index");
    const QString t = QStringLiteral("text");
    // The second case has matches at positions 0 and 2 and expects 2. Position in the list decides
    // and not the id, since the later copy has the smaller id, -2.
    QTest::newRow("one copy") << MessageList{msg(10, t, QStringLiteral("a")), msg(-1, t, QStringLiteral("hi"))} << 1;
    QTest::newRow("of two copies the later")
        << MessageList{msg(-1, t, QStringLiteral("hi")), msg(5, t, QStringLiteral("x")),
                       msg(-2, t, QStringLiteral("hi"))}
        << 2;
    QTest::newRow("confirmed messages do not count") << MessageList{msg(7, t, QStringLiteral("hi"))} << -1;
    QTest::newRow("other type") << MessageList{msg(-1, QStringLiteral("image"), QStringLiteral("hi"))} << -1;
    QTest::newRow("other content") << MessageList{msg(-1, t, QStringLiteral("hi "))} << -1;
    QTest::newRow("id 0 counts as unconfirmed") << MessageList{msg(0, t, QStringLiteral("hi"))} << 0;
}

void TestSessionList::confirmableCopy()
{
    QFETCH(MessageList, messages);
    QFETCH(int, index);
    QCOMPARE(confirmableCopyIndex(messages, QStringLiteral("text"), QStringLiteral("hi")), index);
}

// A local copy is dropped when a confirmed message has the same type and content. Only unconfirmed
// messages can be dropped, so a visitor who writes "hi" twice keeps both, and the remaining
// messages keep their order.
void TestSessionList::dedupe_data()
{
    QTest::addColumn<MessageList>("messages");
    QTest::addColumn<QList<qint64>>("kept");
    const QString t = QStringLiteral("text");
    // The local copy stands before its confirmed twin, so looking only at earlier messages would
    // miss the match.
    QTest::newRow("copy of a confirmed message dropped")
        << MessageList{msg(-1, t, QStringLiteral("hi")), msg(3, t, QStringLiteral("hi"))} << QList<qint64>{3};
    QTest::newRow("unmatched copy kept in place")
        << MessageList{msg(4, t, QStringLiteral("a")), msg(-2, t, QStringLiteral("b")), msg(6, t, QStringLiteral("c"))}
        << QList<qint64>{4, -2, 6};
    QTest::newRow("type is part of the key")
        << MessageList{msg(-1, QStringLiteral("image"), QStringLiteral("hi")), msg(3, t, QStringLiteral("hi"))}
        << QList<qint64>{-1, 3};
    QTest::newRow("confirmed duplicates both stay")
        << MessageList{msg(3, t, QStringLiteral("hi")), msg(4, t, QStringLiteral("hi"))} << QList<qint64>{3, 4};
    QTest::newRow("empty") << MessageList() << QList<qint64>();
}

void TestSessionList::dedupe()
{
    QFETCH(MessageList, messages);
    QFETCH(QList<qint64>, kept);
    QCOMPARE(ids(withoutConfirmedCopies(messages)), kept);
}

// Sorting is plain ascending order by id, which puts the negative local ids ahead of the confirmed
// ones. The large negative value lies far outside 32 bits, so comparing ids as int, or by a
// narrowed difference, would misplace it.
void TestSessionList::sortPutsUnconfirmedFirst()
{
    const QString t = QStringLiteral("text");
    MessageList messages{msg(30, t, QString()), msg(-1, t, QString()), msg(10, t, QString()),
                         msg(-1700000000000, t, QString()), msg(20, t, QString())};
    sortMessagesById(messages);
    QCOMPARE(ids(messages), (QList<qint64>{-1700000000000, -1, 10, 20, 30}));
}

// The class uses Q_OBJECT inside a .cpp, so its generated moc code has to be included below, after
// the class is defined. Without it the slots could not be found and linking would fail.
CS_TEST_MAIN(TestSessionList)
#include "tst_sessionlist.moc"
