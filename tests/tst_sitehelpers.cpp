// The site's own small helpers: digests, form decoding, file names, sizes, the PNG writer.
#include "support/testmain.h"

#include <QCryptographicHash>
#include <QImage>
#include <QtTest>

#ifdef CS_HAVE_SITE
#include "demo.h"
#include "jsonwriter.h"
#include "png.h"
#include "sha256.h"
#include "util.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Lets std::string travel through QVariant, which the data tables need. The rows hold raw bytes,
// among them NULs and broken UTF-8, that a QString would not keep.
Q_DECLARE_METATYPE(std::string)

namespace {

// Without a length the text ends at the first NUL. Rows that contain one must pass n: "a\0b" with
// 3 gives three bytes, without it only "a".
std::string bytes(const char *s, int n = -1)
{
    return n < 0 ? std::string(s) : std::string(s, static_cast<std::size_t>(n));
}

// Reads the bytes as UTF-8, so that a failed QCOMPARE prints legible text.
QString qs(const std::string &s)
{
    return QString::fromStdString(s);
}

} // namespace

class TestSiteHelpers : public QObject
{
    Q_OBJECT

private slots:
    void sha256_data();
    void sha256();
    void sha256KnownVector();
    void parseForm_data();
    void parseForm();
    void utf8_data();
    void utf8();
    void jsonText_data();
    void jsonText();
    void jsonNesting();
    void sanitizeFileName_data();
    void sanitizeFileName();
    void contentDisposition();
    void sniffImageType_data();
    void sniffImageType();
    void sizes();
    void pngReadsBack_data();
    void pngReadsBack();
    void demoPicture();
};

// SHA-256 pads with one byte and an 8-byte length to blocks of 64. 55 bytes just fit, as 55 + 1 +
// 8 = 64, while 56 need a second block. 119 and 120 are the same edge one block later.
void TestSiteHelpers::sha256_data()
{
    QTest::addColumn<int>("length");
    // Lengths around the block and padding edges, where one more block is needed.
    for (int n : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000})
        QTest::newRow(qPrintable(QStringLiteral("%1 bytes").arg(n))) << n;
}

void TestSiteHelpers::sha256()
{
    QFETCH(int, length);
    // The bytes run 7, 38, 69 and so on, so neighbouring blocks differ and a block that is skipped
    // or swapped changes the digest.
    std::string data;
    for (int i = 0; i < length; ++i)
        data.push_back(static_cast<char>((i * 31 + 7) & 0xff));
    const QByteArray expected =
        QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256).toHex();
    QCOMPARE(QByteArray::fromStdString(site::sha256Hex(data)), expected);
}

// A fixed digest of "abc", so that one check does not rest on Qt's implementation as sha256 does.
void TestSiteHelpers::sha256KnownVector()
{
    QCOMPARE(qs(site::sha256Hex("abc")),
             QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

void TestSiteHelpers::parseForm_data()
{
    QTest::addColumn<std::string>("body");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    // Tells a name that came without a value, which is found with an empty text, from a name that
    // is not in the form at all.
    QTest::addColumn<bool>("present");
    QTest::newRow("plus is a space") << bytes("a=b+c") << QStringLiteral("a") << QStringLiteral("b c") << true;
    // %26 and %3D are & and =. They must be decoded only after the body was split, or the value
    // would break apart at them.
    QTest::newRow("percent escapes, UTF-8")
        << bytes("k=%E4%BD%A0%26%3D") << QStringLiteral("k") << QString::fromUtf8("你&=") << true;
    // Two kinds of broken escape: %zz has no hex digits, and %4 is cut off by the end of the body.
    QTest::newRow("broken escape kept") << bytes("k=%zz%4") << QStringLiteral("k") << QStringLiteral("%zz%4") << true;
    QTest::newRow("first occurrence wins") << bytes("k=1&k=2") << QStringLiteral("k") << QStringLiteral("1") << true;
    QTest::newRow("name without value") << bytes("flag&x=1") << QStringLiteral("flag") << QString() << true;
    QTest::newRow("empty pairs skipped") << bytes("&&x=1&") << QStringLiteral("x") << QStringLiteral("1") << true;
    QTest::newRow("escaped name") << bytes("session%5Fid=7") << QStringLiteral("session_id") << QStringLiteral("7")
                                  << true;
    QTest::newRow("absent name") << bytes("a=1") << QStringLiteral("b") << QString() << false;
}

void TestSiteHelpers::parseForm()
{
    QFETCH(std::string, body);
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(bool, present);
    const auto fields = site::parseForm(body);
    const auto it = fields.find(name.toStdString());
    QCOMPARE(it != fields.end(), present);
    // For an absent name the iterator is end(), which must not be dereferenced.
    if (present)
        QCOMPARE(qs(it->second), value);
}

void TestSiteHelpers::utf8_data()
{
    QTest::addColumn<std::string>("text");
    QTest::addColumn<bool>("valid");
    // Counted in characters, not in bytes or UTF-16 units: the four-byte emoji is 1, although a
    // QString would hold it as 2.
    QTest::addColumn<int>("length");
    QTest::newRow("ascii") << bytes("hello") << true << 5;
    QTest::newRow("chinese") << bytes("你好") << true << 2;
    QTest::newRow("four-byte emoji") << bytes("\xf0\x9f\x98\x80") << true << 1;
    // A slash fits in one byte, so this two-byte form of it is not valid.
    QTest::newRow("overlong slash") << bytes("\xc0\xaf") << false << 0;
    QTest::newRow("surrogate") << bytes("\xed\xa0\x80") << false << 0;
    // \xe4 announces three bytes, but only two are there.
    QTest::newRow("cut off") << bytes("\xe4\xbd") << false << 0;
    // These four bytes would be U+110000, the first value past the end of Unicode.
    QTest::newRow("beyond U+10FFFF") << bytes("\xf4\x90\x80\x80") << false << 0;
    QTest::newRow("lone continuation") << bytes("a\x80") << false << 0;
    QTest::newRow("nul is text") << bytes("a\0b", 3) << true << 3;
}

void TestSiteHelpers::utf8()
{
    QFETCH(std::string, text);
    QFETCH(bool, valid);
    QFETCH(int, length);
    QCOMPARE(site::isValidUtf8(text), valid);
    // Rows with invalid text carry 0 only to fill the column; their length is not compared.
    if (valid)
        QCOMPARE(int(site::utf8Length(text)), length);
}

void TestSiteHelpers::jsonText_data()
{
    QTest::addColumn<std::string>("text");
    // Empty for text that nlohmann writes the same way.
    QTest::addColumn<std::string>("expected");
    QTest::newRow("plain") << bytes("hello") << bytes("");
    QTest::newRow("quote and backslash") << bytes("a\"b\\c") << bytes("");
    QTest::newRow("short escapes") << bytes("\b\f\n\r\t") << bytes("");
    QTest::newRow("other control characters") << bytes("\x01\x1f\0", 3) << bytes("");
    QTest::newRow("delete is not escaped") << bytes("\x7f") << bytes("");
    QTest::newRow("chinese and emoji") << bytes("你好 \xf0\x9f\x98\x80 [微笑]") << bytes("");
    QTest::newRow("markup stays text") << bytes("</script><b>") << bytes("");
    // Every byte that cannot be read becomes one U+FFFD, the bytes ef bf bd: one here, two for the
    // cut-off character and three for the surrogate. The hyphen also keeps the b from being taken
    // as part of the \xff escape.
    QTest::newRow("a stray byte") << bytes("a\xff-b") << bytes("\"a\xef\xbf\xbd-b\"");
    QTest::newRow("a cut-off character at the end") << bytes("x\xe4\xbd") << bytes("\"x\xef\xbf\xbd\xef\xbf\xbd\"");
    QTest::newRow("a surrogate") << bytes("\xed\xa0\x80") << bytes("\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
}

void TestSiteHelpers::jsonText()
{
    QFETCH(std::string, text);
    QFETCH(std::string, expected);
    std::string written;
    site::JsonWriter::appendString(written, text);
    // nlohmann throws on invalid UTF-8 when it dumps, so the rows with broken bytes have to bring
    // their expected text along.
    if (expected.empty())
        expected = nlohmann::json(text).dump();
    QCOMPARE(qs(written), qs(expected));
    // Whatever came in, what goes out reads back as one JSON string.
    QVERIFY(nlohmann::json::parse(written).is_string());
}

void TestSiteHelpers::jsonNesting()
{
    site::JsonWriter w;
    // Covers the places where a comma is easily lost or doubled: after a nested container, between
    // two empty ones, and before a key that follows a closed array. 1 << 40 does not fit in 32
    // bits.
    w.beginObject().key("a").beginArray().value(1).value(std::int64_t(1) << 40).value(true).value("x");
    w.beginObject().endObject().beginArray().endArray().endArray().key("b").value(false).endObject();
    QCOMPARE(qs(w.str()), QStringLiteral(R"({"a":[1,1099511627776,true,"x",{},[]],"b":false})"));
}

void TestSiteHelpers::sanitizeFileName_data()
{
    QTest::addColumn<std::string>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("unix path") << bytes("../../etc/passwd") << QStringLiteral("passwd");
    // A backslash separates directories on every platform, so the result does not depend on where
    // the site runs.
    QTest::newRow("windows path") << bytes("C:\\Users\\x\\报告.pdf") << QString::fromUtf8("报告.pdf");
    QTest::newRow("empty") << bytes("") << QStringLiteral("file");
    QTest::newRow("dot dot") << bytes("..") << QStringLiteral("file");
    // The literal is split because \x01b would be read as a single hex escape.
    QTest::newRow("control characters") << bytes("a\x01"
                                                 "b\n.txt")
                                        << QStringLiteral("ab.txt");
    QTest::newRow("blanks around") << bytes("  spaced.txt  ") << QStringLiteral("spaced.txt");
    QTest::newRow("not UTF-8") << bytes("\xff\xfe.txt") << QStringLiteral("file");
    // U+202E makes the text after it display backwards, so this name would look like abctxt.exe
    // although it ends in .txt.
    QTest::newRow("right-to-left override") << bytes("abc\u202Eexe.txt") << QStringLiteral("abcexe.txt");
    QTest::newRow("every reordering mark")
        << bytes("a\u202Ab\u202Bc\u202Cd\u202De\u2066f\u2067g\u2068h\u2069i\u200Ej\u200Fk\u061C.txt")
        << QStringLiteral("abcdefghijk.txt");
    // Once the marks are removed nothing is left, and the fallback name applies as it does for an
    // empty one.
    QTest::newRow("marks only") << bytes("\u202E\u2066") << QStringLiteral("file");
    // The direct neighbours of the removed characters: U+2029 and U+202F around U+202A to U+202E,
    // U+2065 and U+206A around U+2066 to U+2069, and likewise for U+200E, U+200F and U+061C. A
    // range one step too wide fails here.
    QTest::newRow("neighbours kept") << bytes("\u2029\u202F\u2065\u206A\u061B\u061D\u200D\u2010.txt")
                                     << QString::fromUtf8("\u2029\u202F\u2065\u206A\u061B\u061D\u200D\u2010.txt");
}

void TestSiteHelpers::sanitizeFileName()
{
    QFETCH(std::string, name);
    QFETCH(QString, expected);
    QCOMPARE(qs(site::sanitizeFileName(name)), expected);
}

void TestSiteHelpers::contentDisposition()
{
    // filename is the ASCII fallback, with one underscore for each Chinese character and not for
    // each of its three bytes. filename* carries the real name as percent-encoded UTF-8.
    QCOMPARE(qs(site::contentDisposition("报告 1.pdf", false)),
             QStringLiteral("attachment; filename=\"__ 1.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf"));
    // A quote or backslash would disturb the quoted filename, so both become underscores there,
    // while filename* keeps them as %22 and %5C.
    QCOMPARE(qs(site::contentDisposition("a\"b\\c.png", true)),
             QStringLiteral("inline; filename=\"a_b_c.png\"; filename*=UTF-8''a%22b%5Cc.png"));

    // A long Chinese name is cut to a whole character and still reads as UTF-8.
    std::string longName;
    // 300 characters of three bytes each make 900 bytes, far past the 180 that the result may
    // have.
    for (int i = 0; i < 300; ++i)
        longName += "长";
    const std::string cut = site::sanitizeFileName(longName + ".txt");
    QVERIFY(cut.size() <= 180);
    QVERIFY(site::isValidUtf8(cut));
}

void TestSiteHelpers::sniffImageType_data()
{
    QTest::addColumn<std::string>("head");
    QTest::addColumn<QString>("type");
    QTest::newRow("png") << bytes("\x89PNG\r\n\x1a\n\0\0", 10) << QStringLiteral("image/png");
    QTest::newRow("jpeg") << bytes("\xff\xd8\xff\xe0") << QStringLiteral("image/jpeg");
    QTest::newRow("gif87a") << bytes("GIF87a..") << QStringLiteral("image/gif");
    QTest::newRow("gif89a") << bytes("GIF89a..") << QStringLiteral("image/gif");
    // RIFF is a container that WebP shares with WAVE, so the first four bytes do not decide. The
    // name at offset 8 does, as the next row shows.
    QTest::newRow("webp") << bytes("RIFF\x10\0\0\0WEBPVP8 ", 16) << QStringLiteral("image/webp");
    QTest::newRow("wave is no picture") << bytes("RIFF\x10\0\0\0WAVEfmt ", 16) << QString();
    QTest::newRow("svg is never shown inline") << bytes("<svg xmlns=") << QString();
    QTest::newRow("html") << bytes("<!doctype html>") << QString();
    // Shorter than the PNG signature, so the comparison must stop at the end of the data.
    QTest::newRow("too short") << bytes("\x89P") << QString();
}

void TestSiteHelpers::sniffImageType()
{
    QFETCH(std::string, head);
    QFETCH(QString, type);
    QCOMPARE(qs(site::sniffImageType(head)), type);
}

void TestSiteHelpers::sizes()
{
    QCOMPARE(site::parseSize("20M"), 20LL * 1024 * 1024);
    QCOMPARE(site::parseSize("512K"), 512LL * 1024);
    QCOMPARE(site::parseSize("1G"), 1024LL * 1024 * 1024);
    QCOMPARE(site::parseSize("100"), 100LL);
    // The largest long long, 2^63 - 1, is still accepted. Among the refused values below,
    // 17179869185G is 2^64 + 2^30, which would wrap round to a harmless-looking 1 GiB, and
    // 9007199254740992K is exactly 2^63, one too many.
    QCOMPARE(site::parseSize("9223372036854775807"), 9223372036854775807LL);
    // Past what a long long holds, as a number or once multiplied by its unit.
    for (const char *bad : {"", "abc", "10X", "-5", "M", "9223372036854775808", "17179869185G", "9007199254740992K"})
        QCOMPARE(site::parseSize(bad), -1LL);
    QCOMPARE(qs(site::formatSize(20LL * 1024 * 1024)), QStringLiteral("20 MB"));
    QCOMPARE(qs(site::formatSize(1024)), QStringLiteral("1 KB"));
    // Below 1024 the number is shown in plain bytes.
    QCOMPARE(qs(site::formatSize(1000)), QString::fromUtf8("1000 字节"));
}

void TestSiteHelpers::pngReadsBack_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    // A row is 9 bytes here, no multiple of four, so padding added to the rows would show.
    QTest::newRow("tiny") << 3 << 2;
    // More pixel rows than the 32 KiB that deflate looks back over.
    QTest::newRow("larger than the deflate window") << 300 << 120;
}

// The picture is written by the site's encoder and read by Qt's decoder, so both have to agree on
// the format. At 300 by 120 the rows take 120 * (900 + 1) = 108120 bytes, counting the filter byte
// in front of each.
void TestSiteHelpers::pngReadsBack()
{
    QFETCH(int, width);
    QFETCH(int, height);
    std::vector<unsigned char> rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The cast keeps the low eight bits, as & 0xff does in the check below: x = 40 gives
            // 280 and is stored as 24.
            rgb.push_back(static_cast<unsigned char>(x * 7));
            rgb.push_back(static_cast<unsigned char>(y * 13));
            rgb.push_back(static_cast<unsigned char>((x + y) * 3));
        }
    const std::string png = site::encodePng(width, height, rgb);
    QImage image;
    QVERIFY(image.loadFromData(QByteArray::fromStdString(png), "PNG"));
    QCOMPARE(image.size(), QSize(width, height));
    // Samples a grid instead of every pixel: for 300 by 120 the steps are 42 and 17, so 8 columns
    // and 8 rows. For the tiny picture the division gives 0, and max keeps the loop from standing
    // still.
    for (int y = 0; y < height; y += std::max(1, height / 7))
        for (int x = 0; x < width; x += std::max(1, width / 7))
            QCOMPARE(image.pixel(x, y), qRgb((x * 7) & 0xff, (y * 13) & 0xff, ((x + y) * 3) & 0xff));
}

void TestSiteHelpers::demoPicture()
{
    QImage image;
    QVERIFY(image.loadFromData(QByteArray::fromStdString(site::demoPicture()), "PNG"));
    QCOMPARE(image.size(), QSize(240, 160));
    // Two points that must differ in colour, so a picture of one flat colour does not pass.
    QVERIFY(image.pixel(0, 0) != image.pixel(182, 112));
}

#else

// Takes the same class name as the full test, so the main macro and the moc include at the end
// serve both builds. Without the site the program still runs and reports a skip.
class TestSiteHelpers : public QObject
{
    Q_OBJECT
private slots:
    void skipped() { QSKIP("korvanesti-site is not built (CS_BUILD_SERVER=OFF)"); }
};

#endif

CS_TEST_MAIN(TestSiteHelpers)
#include "tst_sitehelpers.moc"
