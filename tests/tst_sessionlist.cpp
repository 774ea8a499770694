#include "mainwindow/messagemodel.h"
#include "mainwindow/sessionlist.h"
#include "media/avatars.h"
#include "support/testfiles.h"
#include "support/testmain.h"

#include <QJsonDocument>
#include <QLabel>
#include <QLayout>
#include <QTextDocument>
#include <QWidget>

// The small decisions of the session list and the message model, one case per row.
class TestSessionList : public QObject
{
    Q_OBJECT
private slots:
    void signature_data();
    void signature();
    void signatureTellsListsApart_data();
    void signatureTellsListsApart();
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
    void rowWidgets();

    void messageFromSiteObject_data();
    void messageFromSiteObject();
    void confirmableCopy_data();
    void confirmableCopy();
    void dedupe_data();
    void dedupe();
    void sortPutsUnconfirmedFirst();
};

namespace {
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

ChatMessage msg(qint64 id, const QString &type, const QString &content)
{
    ChatMessage m;
    m.id = id;
    m.type = type;
    m.content = content;
    return m;
}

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
Q_DECLARE_METATYPE(SessionMap)
Q_DECLARE_METATYPE(MessageList)

void TestSessionList::signature_data()
{
    QTest::addColumn<SessionMap>("sessions");
    QTest::addColumn<int>("current");
    QTest::addColumn<QString>("expected");
    SessionMap one;
    one.insert(7, entry(7, QStringLiteral("A"), QStringLiteral("hi"), 2, QStringLiteral("male/05.gif")));
    QTest::newRow("one selected session") << one << 7 << QStringLiteral("7|1:A|2:hi|2|11:male/05.gif;#cur=7");
    QTest::newRow("empty list") << SessionMap() << 0 << QStringLiteral("#cur=0");
    SessionMap two;
    two.insert(12, entry(12, QString(), QString(), 0, QString()));
    two.insert(5, entry(5, QStringLiteral("张三"), QStringLiteral("a|b"), 150, QStringLiteral("female/01.gif")));
    QTest::newRow("ascending id, empty fields")
        << two << 12 << QStringLiteral("5|2:张三|3:a|b|150|13:female/01.gif;12|0:|0:|0|0:;#cur=12");
}

void TestSessionList::signature()
{
    QFETCH(SessionMap, sessions);
    QFETCH(int, current);
    QFETCH(QString, expected);
    QCOMPARE(sessionListSignature(sessions, current), expected);
}

void TestSessionList::signatureTellsListsApart_data()
{
    QTest::addColumn<SessionMap>("first");
    QTest::addColumn<SessionMap>("second");
    const auto single = [](const char *name, const char *last, const char *avatar) {
        SessionMap map;
        map.insert(1, entry(1, u8(name), u8(last), 0, u8(avatar)));
        return map;
    };
    QTest::newRow("bar moved from name to message") << single("A|x", "y", "") << single("A", "x|y", "");
    QTest::newRow("bar moved from message to avatar") << single("A", "x|0|k", "") << single("A", "x", "k|0|");
    SessionMap forged = single("A", "x|0|;2|B|", "");
    SessionMap two = single("A", "x", "");
    two.insert(2, entry(2, u8("B"), QString(), 0, QString()));
    QTest::newRow("message that looks like a second row") << forged << two;
}

void TestSessionList::signatureTellsListsApart()
{
    QFETCH(SessionMap, first);
    QFETCH(SessionMap, second);
    QVERIFY(sessionListSignature(first, 0) != sessionListSignature(second, 0));
}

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
}

void TestSessionList::rowName()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QCOMPARE(sessionRowName(name), shown);
}

void TestSessionList::rowLastMessage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << QString() << QStringLiteral("暂无消息");
    QTest::newRow("line feed between words") << QStringLiteral("hello\nworld") << QStringLiteral("hello world");
    QTest::newRow("17 whole") << QStringLiteral("abcdefghijklmnopq") << QStringLiteral("abcdefghijklmnopq");
    QTest::newRow("18 cut to 16") << QStringLiteral("abcdefghijklmnopqr") << QStringLiteral("abcdefghijklmnop…");
    QTest::newRow("line feeds count after replacing")
        << QStringLiteral("a\nb\nc\nd\ne\nf\ng\nh\ni\n") << QStringLiteral("a b c d e f g h …");
}

void TestSessionList::rowLastMessage()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(sessionRowLastMessage(text), shown);
}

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
    QCOMPARE(sessionRowShowsBadge(entry(8, QString(), QString(), unread, QString()), current), shows);
    QCOMPARE(unreadBadgeText(unread), text);
}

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
    QTest::newRow("wrong types read as empty") << QByteArray(R"({"id":"9","visitor_name":3,"unread":"2"})") << 0
                                               << QString() << QString() << 0 << QStringLiteral("0");
}

void TestSessionList::sessionFromSiteObject()
{
    QFETCH(QByteArray, object);
    QFETCH(int, id);
    QFETCH(QString, name);
    QFETCH(QString, last);
    QFETCH(int, unread);
    QFETCH(QString, avatarSeed);
    const SessionEntry e = sessionFromSite(QJsonDocument::fromJson(object).object());
    QCOMPARE(e.id, id);
    QCOMPARE(e.visitorName, name);
    QCOMPARE(e.lastMessage, last);
    QCOMPARE(e.unread, unread);
    QCOMPARE(e.avatarKey, defaultAvatarKey(avatarSeed));
}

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

void TestSessionList::historyFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("id");
    QTest::newRow("42") << QStringLiteral("history_42.json") << true << 42;
    QTest::newRow("negative") << QStringLiteral("history_-3.json") << true << -3;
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
    shown.replace(QChar(0x2029), QLatin1Char('\n')).replace(QChar(0x2028), QLatin1Char('\n'));
    shown.replace(QChar(0x00a0), QLatin1Char(' '));
    QCOMPARE(shown, text);
    if (!Qt::mightBeRichText(text))
        QCOMPARE(tip, text);
}

void TestSessionList::rowWidgets()
{
    const SessionEntry e = entry(3, QStringLiteral("<b>x</b>"), QStringLiteral("a\nb"), 150, QString());
    QScopedPointer<QWidget> row(createSessionRow(e, true));
    auto *name = row->findChild<QLabel *>(QStringLiteral("sessionName"));
    auto *last = row->findChild<QLabel *>(QStringLiteral("sessionLastMessage"));
    auto *badge = row->findChild<QLabel *>(QStringLiteral("sessionBadge"));
    auto *avatar = row->findChild<QLabel *>(QStringLiteral("sessionAvatar"));
    QVERIFY(name && last && badge && avatar);
    QCOMPARE(name->text(), QStringLiteral("<b>x</b>"));
    QCOMPARE(name->textFormat(), Qt::PlainText);
    QCOMPARE(last->text(), QStringLiteral("a b"));
    QCOMPARE(last->textFormat(), Qt::PlainText);
    QCOMPARE(badge->text(), QStringLiteral("99"));
    QCOMPARE(badge->size(), QSize(20, 20));
    QCOMPARE(avatar->pixmap(Qt::ReturnByValue).toImage(), avatarPixmap(defaultAvatarKey(e.visitorName), 42).toImage());
    QVERIFY(row->testAttribute(Qt::WA_TransparentForMouseEvents));
    for (QWidget *child : row->findChildren<QWidget *>())
        QVERIFY2(child->testAttribute(Qt::WA_TransparentForMouseEvents), qPrintable(child->objectName()));

    QScopedPointer<QWidget> plain(createSessionRow(e, false));
    QVERIFY(!plain->findChild<QLabel *>(QStringLiteral("sessionBadge")));

    // At the list's row size, avatar and texts stand where they do in a row with a badge.
    for (QWidget *w : {row.data(), plain.data()}) {
        w->resize(280, 64);
        w->layout()->activate();
    }
    for (const char *name : {"sessionAvatar", "sessionName", "sessionLastMessage"}) {
        const QLabel *withBadge = row->findChild<QLabel *>(QLatin1String(name));
        const QLabel *without = plain->findChild<QLabel *>(QLatin1String(name));
        QCOMPARE(without->x(), withBadge->x());
    }
    QCOMPARE(plain->findChild<QLabel *>(QStringLiteral("sessionAvatar"))->x(), 12);
}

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
    QTest::newRow("no id, other sender, id as text")
        << QByteArray(R"({"id":"35","sender":"system","type":"text","content":"c","file":{"name":"n","url":"u"}})")
        << qint64(0) << QStringLiteral("我") << QStringLiteral("text") << QStringLiteral("c") << qint64(0)
        << QStringLiteral("n") << QStringLiteral("u") << QStringLiteral("0");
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
    const QJsonObject site = QJsonDocument::fromJson(object).object();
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
    QCOMPARE(m.filePath, fileKey.isEmpty() ? QString() : QStringLiteral("/cache/") + fileKey);
    QCOMPARE(hasSiteFile(site), !fileKey.isEmpty());
    QCOMPARE(m.fileSize, qint64(0));
    QCOMPARE(m.sendFailed, false);
}

void TestSessionList::confirmableCopy_data()
{
    QTest::addColumn<MessageList>("messages");
    QTest::addColumn<int>("index");
    const QString t = QStringLiteral("text");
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

void TestSessionList::dedupe_data()
{
    QTest::addColumn<MessageList>("messages");
    QTest::addColumn<QList<qint64>>("kept");
    const QString t = QStringLiteral("text");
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

void TestSessionList::sortPutsUnconfirmedFirst()
{
    const QString t = QStringLiteral("text");
    MessageList messages{msg(30, t, QString()), msg(-1, t, QString()), msg(10, t, QString()),
                         msg(-1700000000000, t, QString()), msg(20, t, QString())};
    sortMessagesById(messages);
    QCOMPARE(ids(messages), (QList<qint64>{-1700000000000, -1, 10, 20, 30}));
}

CS_TEST_MAIN(TestSessionList)
#include "tst_sessionlist.moc"
