/*
 * Checks that the built-in avatars, emoji and sounds can be read from the resource system and hold
 * the expected formats and sizes. Each test takes its list from the program, turns every entry
 * into a resource path, checks the raw bytes, and then looks deeper: the pictures are decoded by
 * Qt, the sounds are parsed by hand. A new entry in one of those lists therefore needs a matching
 * file that meets the same rules.
 */
#include "chat/emoji.h"
#include "media/avatars.h"
#include "media/sounds.h"
#include "support/testmain.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QtEndian>

// The built-in pictures and sounds that the program draws and plays.
class TestResources : public QObject
{
    Q_OBJECT
private slots:
    void avatars();
    void emoji();
    void sounds();
};

// A path that cannot be opened gives an empty array, so a missing resource fails the caller's
// signature or size check, and that check prints the path.
static QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void TestResources::avatars()
{
    for (const QString &key : allAvatarKeys()) {
        const QString path = QStringLiteral(":/vesk/avatar/") + key;
        QVERIFY2(readAll(path).startsWith("GIF8"), qPrintable(path));
        QImageReader reader(path);
        QCOMPARE(reader.format(), QByteArray("gif"));
        const QImage img = reader.read();
        QVERIFY2(!img.isNull(), qPrintable(path));
        QCOMPARE(img.size(), QSize(100, 100));
    }
    // Nothing beyond the key set.
    QVERIFY(!QFile::exists(QStringLiteral(":/vesk/avatar/male/71.gif")));
    QVERIFY(!QFile::exists(QStringLiteral(":/vesk/avatar/female/00.gif")));
}

void TestResources::emoji()
{
    for (const QString &name : emojiNames()) {
        const QString path = QStringLiteral(":/vesk/emoji/") + emojiFileForName(name);
        QVERIFY2(readAll(path).startsWith("\x89PNG\r\n\x1a\n"), qPrintable(path));
        const QImage img(path);
        QVERIFY2(!img.isNull(), qPrintable(path));
        QCOMPARE(img.size(), QSize(96, 96));
        QVERIFY2(img.hasAlphaChannel(), qPrintable(path));
        const QImage argb = img.convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(qAlpha(argb.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(argb.pixel(95, 95)), 0);
        // A picture, not an empty square: a good part of it is solid.
        int solid = 0;
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < 96; ++x)
                solid += qAlpha(argb.pixel(x, y)) == 255 ? 1 : 0;
        // The division is on integers: 9216 / 10 is 921, so at least 922 fully opaque pixels are
        // needed.
        QVERIFY2(solid > 96 * 96 / 10, qPrintable(path));
    }
}

void TestResources::sounds()
{
    for (const auto &choice : soundChoices()) {
        const QString path = QStringLiteral(":/vesk/sounds/") + choice.first;
        const QByteArray wav = readAll(path);
        QVERIFY2(wav.size() >= 52964 && wav.size() <= 141164, qPrintable(path));
        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        QCOMPARE(wav.mid(8, 4), QByteArray("WAVE"));
        // The RIFF size field leaves out its own four bytes and the four of the tag before it,
        // hence the 8.
        QCOMPARE(qFromLittleEndian<quint32>(wav.constData() + 4), quint32(wav.size() - 8));
        // Walk the chunks: a PCM format chunk with 16 bits, and data that fills the rest.
        int at = 12;
        bool sawFormat = false;
        bool sawData = false;
        while (at + 8 <= wav.size()) {
            const QByteArray id = wav.mid(at, 4);
            const quint32 length = qFromLittleEndian<quint32>(wav.constData() + at + 4);
            // The sum is made in 64 bits, so a huge length in the file cannot wrap round and pass.
            // Every read from the body below relies on this bound.
            QVERIFY2(at + 8 + qint64(length) <= wav.size(), qPrintable(path));
            const char *body = wav.constData() + at + 8;
            if (id == "fmt ") {
                QVERIFY(length >= 16);
                QCOMPARE(qFromLittleEndian<quint16>(body), quint16(1));       // PCM
                QCOMPARE(qFromLittleEndian<quint16>(body + 14), quint16(16)); // bits a sample
                const quint16 channels = qFromLittleEndian<quint16>(body + 2);
                const quint32 rate = qFromLittleEndian<quint32>(body + 4);
                // Bytes a second, with two bytes for each 16-bit sample: 44100 Hz in stereo would
                // give 176400.
                QCOMPARE(qFromLittleEndian<quint32>(body + 8), rate * channels * 2);
                sawFormat = true;
            } else if (id == "data") {
                QVERIFY(sawFormat);
                QVERIFY(length > 0 && length % 2 == 0);
                sawData = true;
            }
            // RIFF pads a chunk of odd length with one byte that its length does not count: a
            // length of 5 moves on by 8 + 5 + 1 = 14.
            at += 8 + int(length) + int(length % 2);
        }
        QVERIFY2(sawFormat && sawData, qPrintable(path));
    }
}

CS_TEST_MAIN(TestResources)
#include "tst_resources.moc"
