/*
 * Pins the emoji names, the picture file of each name, and the conversion of message text to HTML.
 * The functions are called directly, without a window or the fake site. Expected HTML is compared
 * as a whole string, so attribute order, quoting and spaces count as much as the picture chosen.
 */
#include "chat/emoji.h"
#include "support/testmain.h"

class TestEmoji : public QObject
{
    Q_OBJECT
private slots:
    void table();
    void fileForName_data();
    void fileForName();
    void toHtml_data();
    void toHtml();
};

// Builds the expected tag apart from the code under test, so a change to the markup in emojiToHtml
// has to be repeated here.
static QString img(const QString &file, int size)
{
    return QStringLiteral("<img src=\":/vesk/emoji/") + file + QStringLiteral("\" width=") + QString::number(size) +
           QStringLiteral(" height=") + QString::number(size) + QStringLiteral(" style=\"vertical-align:middle;\">");
}

void TestEmoji::table()
{
    const QStringList names = emojiNames();
    QCOMPARE(names.size(), 40);
    // Names at positions 0, 12, 33 and 39 are checked by value, which pins the order as well as
    // the contents.
    QCOMPARE(names.first(), QStringLiteral("微笑"));
    QCOMPARE(names.at(12), QStringLiteral("调皮"));
    QCOMPARE(names.at(33), QStringLiteral("骷髅"));
    QCOMPARE(names.last(), QStringLiteral("坏笑"));
    QSet<QString> files;
    for (const QString &name : names) {
        const QString file = emojiFileForName(name);
        QVERIFY2(file.endsWith(QLatin1String(".png")), qPrintable(name));
        files.insert(file);
    }
    // The set drops duplicates, so 40 files for 40 names means no two names share a picture.
    QCOMPARE(files.size(), 40);
}

void TestEmoji::fileForName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("file");
    QTest::newRow("first entry") << QStringLiteral("微笑") << QStringLiteral("smile.png");
    QTest::newRow("single character") << QStringLiteral("困") << QStringLiteral("sleepy.png");
    QTest::newRow("the table's own spelling") << QStringLiteral("白眼") << QStringLiteral("eyroll.png");
    QTest::newRow("last entry") << QStringLiteral("坏笑") << QStringLiteral("evil.png");
    // The lookup is exact: it neither trims, strips brackets nor matches a beginning, and a miss
    // gives an empty string.
    QTest::newRow("padded name") << QStringLiteral(" 微笑") << QString();
    QTest::newRow("with brackets") << QStringLiteral("[微笑]") << QString();
    QTest::newRow("part of a name") << QStringLiteral("微") << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestEmoji::fileForName()
{
    QFETCH(QString, name);
    QFETCH(QString, file);
    QCOMPARE(emojiFileForName(name), file);
}

void TestEmoji::toHtml_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("html");
    QTest::newRow("text then token") << QStringLiteral("你好[微笑]") << 20
                                     << QStringLiteral("你好") + img(QStringLiteral("smile.png"), 20);
    QTest::newRow("size goes to width and height")
        << QStringLiteral("[骷髅]") << 28 << img(QStringLiteral("skull.png"), 28);
    QTest::newRow("two tokens back to back")
        << QStringLiteral("[鼓掌][再见]") << 20
        << img(QStringLiteral("clap.png"), 20) + img(QStringLiteral("bye.png"), 20);
    QTest::newRow("no closing bracket") << QStringLiteral("[微笑") << 20 << QStringLiteral("[微笑");
    // An unknown name stays as typed, brackets included, so ordinary text in brackets is not lost.
    QTest::newRow("unknown name") << QStringLiteral("看[笑哭]了") << 20 << QStringLiteral("看[笑哭]了");
    QTest::newRow("empty brackets") << QStringLiteral("[]") << 20 << QStringLiteral("[]");
    // 10 spaces put the "]" 13 positions after the "[".
    QTest::newRow("closing bracket too far")
        << QStringLiteral("[微笑          ]") << 20 << QStringLiteral("[微笑          ]");
    // The "]" after x closes the first bracket. As x is no emoji, that part stays text and the
    // search goes on to the next "[".
    QTest::newRow("only the first closing bracket counts")
        << QStringLiteral("[x][微笑]") << 20 << QStringLiteral("[x]") + img(QStringLiteral("smile.png"), 20);
    // The "&" must not be escaped after the others, or the "&lt;" made from "<" would turn into
    // "&amp;lt;".
    QTest::newRow("five escaped characters")
        << QStringLiteral("a&b<c>d\"e'f 中文") << 20 << QStringLiteral("a&amp;b&lt;c&gt;d&quot;e&#39;f 中文");
    // A failed token still goes through escaping; copied raw, its <b> would act as markup.
    QTest::newRow("markup inside brackets is escaped")
        << QStringLiteral("[<b>]") << 20 << QStringLiteral("[&lt;b&gt;]");
    QTest::newRow("two lines") << QStringLiteral("第一行\n第二行") << 20 << QStringLiteral("第一行<br>第二行");
    // Only the "\n" becomes <br>; the "\r" before it passes through unchanged.
    QTest::newRow("carriage return stays") << QStringLiteral("a\r\nb") << 20 << QStringLiteral("a\r<br>b");
    QTest::newRow("token on the second line")
        << QStringLiteral("好\n[流泪]") << 20 << QStringLiteral("好<br>") + img(QStringLiteral("tear.png"), 20);
    // From the outer "[" the name would be "[微笑", which is unknown. Only that one character is
    // then passed as text, so the inner token is still found and the last "]" is left over.
    QTest::newRow("double brackets") << QStringLiteral("[[微笑]]") << 20
                                     << QStringLiteral("[") + img(QStringLiteral("smile.png"), 20) +
                                            QStringLiteral("]");
    QTest::newRow("empty text") << QString() << 20 << QString();
}

void TestEmoji::toHtml()
{
    QFETCH(QString, text);
    QFETCH(int, size);
    QFETCH(QString, html);
    QCOMPARE(emojiToHtml(text, size), html);
}

CS_TEST_MAIN(TestEmoji)
#include "tst_emoji.moc"
