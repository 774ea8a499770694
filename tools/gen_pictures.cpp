// Draws the built-in avatars and emoji pictures into a resources folder:
//   avatar/male/01.gif … 70.gif, avatar/female/01.gif … 70.gif (100 x 100 GIF)
//   emoji/<name>.png (96 x 96 PNG with transparency)
// Usage: cs_gen_pictures <resources folder> [emoji font]
//
// People and faces are glyphs of the Noto Color Emoji font (SIL Open Font License 1.1); the
// backgrounds and the layout are our own. Qt writes no GIF, so ImageMagick's convert turns the
// avatars into GIF files.
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

const QString kDefaultFont = QStringLiteral("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf");
QString g_family;

// The font's bitmaps are drawn for this pixel size; drawing at it keeps them unscaled.
constexpr int kNativeSize = 109;

// The glyph (or ZWJ sequence) drawn at its native size and cut to the pixels it covers.
QImage glyph(const QString &text)
{
    QImage img(256, 256, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        QFont font(g_family);
        font.setPixelSize(kNativeSize);
        p.setFont(font);
        p.drawText(img.rect(), Qt::AlignCenter, text);
    }
    int left = img.width(), top = img.height(), right = -1, bottom = -1;
    for (int y = 0; y < img.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            if (qAlpha(line[x]) > 8) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0)
        return QImage();
    return img.copy(QRect(QPoint(left, top), QPoint(right, bottom)));
}

// --- avatars ---

const QString kZwj = QStringLiteral("\u200d");
const QString kMaleSign = QStringLiteral("\u2642\ufe0f");
const QString kFemaleSign = QStringLiteral("\u2640\ufe0f");

// Skin tone modifiers, light to dark.
const QString kTones[] = {QStringLiteral("\U0001F3FB"), QStringLiteral("\U0001F3FC"), QStringLiteral("\U0001F3FD"),
                          QStringLiteral("\U0001F3FE"), QStringLiteral("\U0001F3FF")};

struct Look
{
    QString base;   // the person
    QString suffix; // what follows the tone: hair, profession or gender sign
};

// Fourteen looks a gender, each in five skin tones: 70 pictures.
QList<Look> maleLooks()
{
    const QString man = QStringLiteral("\U0001F468");
    return {
        {man, QString()},
        {man, kZwj + QStringLiteral("\U0001F9B1")},       // curly hair
        {QStringLiteral("\U0001F471"), kZwj + kMaleSign}, // blond
        {man, kZwj + QStringLiteral("\U0001F4BC")},       // office worker
        {QStringLiteral("\U0001F9D4"), kZwj + kMaleSign}, // beard
        {man, kZwj + QStringLiteral("\U0001F9B0")},       // red hair
        {man, kZwj + QStringLiteral("\u2695\ufe0f")},     // health worker
        {man, kZwj + QStringLiteral("\U0001F9B3")},       // white hair
        {QStringLiteral("\U0001F935"), kZwj + kMaleSign}, // dinner jacket
        {man, kZwj + QStringLiteral("\U0001F9B2")},       // bald
        {man, kZwj + QStringLiteral("\U0001F393")},       // graduate
        {QStringLiteral("\U0001F474"), QString()},        // older man
        {QStringLiteral("\U0001F473"), kZwj + kMaleSign}, // turban
        {QStringLiteral("\U0001F466"), QString()},        // young man
    };
}

QList<Look> femaleLooks()
{
    const QString woman = QStringLiteral("\U0001F469");
    return {
        {woman, QString()},
        {woman, kZwj + QStringLiteral("\U0001F9B1")},       // curly hair
        {QStringLiteral("\U0001F471"), kZwj + kFemaleSign}, // blonde
        {woman, kZwj + QStringLiteral("\U0001F4BC")},       // office worker
        {QStringLiteral("\U0001F9D5"), QString()},          // headscarf
        {woman, kZwj + QStringLiteral("\U0001F9B0")},       // red hair
        {woman, kZwj + QStringLiteral("\u2695\ufe0f")},     // health worker
        {woman, kZwj + QStringLiteral("\U0001F9B3")},       // white hair
        {QStringLiteral("\U0001F935"), kZwj + kFemaleSign}, // dinner jacket
        {QStringLiteral("\U0001F467"), QString()},          // young woman
        {woman, kZwj + QStringLiteral("\U0001F393")},       // graduate
        {QStringLiteral("\U0001F475"), QString()},          // older woman
        {QStringLiteral("\U0001F481"), kZwj + kFemaleSign}, // at the information desk
        {QStringLiteral("\U0001F64B"), kZwj + kFemaleSign}, // raising a hand
    };
}

// Muted backgrounds. The men's shirts are teal and the women's purple, so each list keeps clear
// of its own shirt colour.
const QList<QColor> kMaleBackgrounds = {QColor(0x8e, 0xb8, 0xe5), QColor(0xf2, 0xb5, 0x9b), QColor(0xd7, 0xc3, 0xe8),
                                        QColor(0xf5, 0xd4, 0x7a), QColor(0x9f, 0xa8, 0xc9), QColor(0xe8, 0x9f, 0x8f),
                                        QColor(0xc5, 0xd8, 0x9d), QColor(0xe0, 0xc6, 0xa8), QColor(0xb6, 0xc2, 0xcf),
                                        QColor(0xf0, 0xa8, 0xc0)};
const QList<QColor> kFemaleBackgrounds = {QColor(0xf7, 0xc5, 0xcf), QColor(0x9c, 0xd3, 0xd8), QColor(0xf6, 0xd5, 0x8e),
                                          QColor(0xa9, 0xc8, 0xef), QColor(0xf0, 0xb4, 0x98), QColor(0xb9, 0xdd, 0xb0),
                                          QColor(0xe8, 0xc9, 0xa7), QColor(0xf4, 0xa7, 0xa7), QColor(0xbf, 0xd1, 0xdc),
                                          QColor(0xf3, 0xe3, 0xa6)};

QImage avatar(const QImage &person, const QColor &bg)
{
    constexpr int kSize = 100;
    QImage img(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, 0, kSize);
    fill.setColorAt(0, bg.lighter(114));
    fill.setColorAt(1, bg.darker(104));
    p.fillRect(img.rect(), fill);
    // A soft light behind the head lifts the face off the backdrop.
    QRadialGradient glow(QPointF(50, 40), 46);
    glow.setColorAt(0, QColor(255, 255, 255, 90));
    glow.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(img.rect(), glow);

    // A bust: the shoulders run out at the lower edge, the head fills most of the frame.
    const double scale = std::min(92.0 / person.height(), 96.0 / person.width());
    const QImage scaled =
        person.scaled(int(std::lround(person.width() * scale)), int(std::lround(person.height() * scale)),
                      Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    p.drawImage(QPoint((kSize - scaled.width()) / 2, kSize - scaled.height() + 2), scaled);
    return img;
}

bool writeGif(const QImage &img, const QString &gifPath, const QString &convert, const QTemporaryDir &scratch)
{
    const QString png = scratch.filePath(QStringLiteral("avatar.png"));
    if (!img.save(png, "PNG"))
        return false;
    QProcess proc;
    proc.start(convert, {png, QStringLiteral("-strip"), QStringLiteral("-dither"), QStringLiteral("None"),
                         QStringLiteral("-colors"), QStringLiteral("256"), gifPath});
    return proc.waitForFinished(30000) && proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0;
}

bool writeAvatars(const QString &root, const QString &convert)
{
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return false;
    const struct
    {
        const char *folder;
        QList<Look> looks;
        const QList<QColor> &backgrounds;
    } genders[] = {{"male", maleLooks(), kMaleBackgrounds}, {"female", femaleLooks(), kFemaleBackgrounds}};
    for (const auto &g : genders) {
        const QString folder = root + QStringLiteral("/avatar/") + QLatin1String(g.folder);
        QDir().mkpath(folder);
        const int looks = g.looks.size();
        for (int i = 0; i < looks * 5; ++i) {
            // Neighbours in the picker differ in look, tone and background.
            const int look = i % looks;
            const int tone = (i / looks + look) % 5;
            const QString text = g.looks.at(look).base + kTones[tone] + g.looks.at(look).suffix;
            const QImage person = glyph(text);
            if (person.isNull()) {
                std::fprintf(stderr, "font has no picture for look %d\n", look);
                return false;
            }
            // Ten colours against fourteen looks: the five tones of a look all get different ones.
            const QColor bg = g.backgrounds.at(i % g.backgrounds.size());
            const QString path = folder + QStringLiteral("/%1.gif").arg(i + 1, 2, 10, QLatin1Char('0'));
            if (!writeGif(avatar(person, bg), path, convert, scratch)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return false;
            }
        }
    }
    return true;
}

// --- emoji ---

struct EmojiPicture
{
    const char *file;
    QString glyph;
};

// Chosen to say what each name of the emoji table says.
QList<EmojiPicture> emojiPictures()
{
    return {
        {"smile.png", QStringLiteral("\U0001F642")},                 // 微笑
        {"pout.png", QStringLiteral("\U0001FAE4")},                  // 撇嘴
        {"infatuation.png", QStringLiteral("\U0001F60D")},           // 花痴
        {"daze.png", QStringLiteral("\U0001F610")},                  // 发呆
        {"proud.png", QStringLiteral("\U0001F60E")},                 // 得意
        {"tear.png", QStringLiteral("\U0001F622")},                  // 流泪
        {"shy.png", QStringLiteral("\u263A\ufe0f")},                 // 害羞
        {"hush.png", QStringLiteral("\U0001F910")},                  // 闭嘴
        {"sleep.png", QStringLiteral("\U0001F634")},                 // 睡觉
        {"sob.png", QStringLiteral("\U0001F62D")},                   // 大哭
        {"awkward.png", QStringLiteral("\U0001F62C")},               // 尴尬
        {"angry.png", QStringLiteral("\U0001F621")},                 // 发怒
        {"tongue.png", QStringLiteral("\U0001F61C")},                // 调皮
        {"grin.png", QStringLiteral("\U0001F601")},                  // 呲牙
        {"surprise.png", QStringLiteral("\U0001F632")},              // 惊讶
        {"sad.png", QStringLiteral("\U0001F61E")},                   // 难过
        {"crazy.png", QStringLiteral("\U0001F616")},                 // 抓狂
        {"vomit.png", QStringLiteral("\U0001F92E")},                 // 呕吐
        {"chuckle.png", QStringLiteral("\U0001F92D")},               // 偷笑
        {"cute.png", QStringLiteral("\U0001F970")},                  // 可爱
        {"eyroll.png", QStringLiteral("\U0001F644")},                // 白眼
        {"arrogant.png", QStringLiteral("\U0001F612")},              // 傲慢
        {"sleepy.png", QStringLiteral("\U0001F971")},                // 困
        {"fright.png", QStringLiteral("\U0001F631")},                // 惊恐
        {"sweat.png", QStringLiteral("\U0001F613")},                 // 流汗
        {"silly.png", QStringLiteral("\U0001F606")},                 // 憨笑
        {"leisure.png", QStringLiteral("\U0001F60C")},               // 悠闲
        {"strive.png", QStringLiteral("\U0001F4AA")},                // 奋斗
        {"curse.png", QStringLiteral("\U0001F92C")},                 // 咒骂
        {"question.png", QStringLiteral("\U0001F914")},              // 疑问
        {"shush.png", QStringLiteral("\U0001F92B")},                 // 嘘
        {"dizzy.png", QStringLiteral("\U0001F635\u200d\U0001F4AB")}, // 晕
        {"down.png", QStringLiteral("\U0001F629")},                  // 衰
        {"skull.png", QStringLiteral("\U0001F480")},                 // 骷髅
        {"knock.png", QStringLiteral("\U0001F528")},                 // 敲打
        {"bye.png", QStringLiteral("\U0001F44B")},                   // 再见
        {"wipe.png", QStringLiteral("\U0001F605")},                  // 擦汗
        {"nose.png", QString()},                                     // 抠鼻, composed below
        {"clap.png", QStringLiteral("\U0001F44F")},                  // 鼓掌
        {"evil.png", QStringLiteral("\U0001F60F")},                  // 坏笑
    };
}

constexpr int kEmojiSize = 96;

// Centred in the square, with a small margin so neighbours in a line do not touch.
QImage emojiFrom(const QImage &g)
{
    QImage img(kEmojiSize, kEmojiSize, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    const double scale = std::min(90.0 / g.width(), 90.0 / g.height());
    const QImage scaled = g.scaled(int(std::lround(g.width() * scale)), int(std::lround(g.height() * scale)),
                                   Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPainter p(&img);
    p.drawImage(QPoint((kEmojiSize - scaled.width()) / 2, (kEmojiSize - scaled.height()) / 2), scaled);
    return img;
}

// No font has a nose-picking face; a nose with a raised finger at the nostril says it.
QImage nosePicking()
{
    const QImage nose = glyph(QStringLiteral("\U0001F443"));
    const QImage finger = glyph(QStringLiteral("\u261D\ufe0f"));
    QImage canvas(200, 220, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter p(&canvas);
    // The finger goes first, so that its tip disappears under the nostril.
    const QImage f = finger.scaledToHeight(96, Qt::SmoothTransformation);
    const QImage n = nose.scaledToHeight(140, Qt::SmoothTransformation);
    const int noseLeft = 100 - n.width() / 2;
    p.drawImage(QPoint(noseLeft + int(n.width() * 0.47) - int(f.width() * 0.72), 104), f);
    p.drawImage(QPoint(noseLeft, 0), n);
    p.end();
    return canvas;
}

QImage cropped(const QImage &img)
{
    QRect box;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) > 8)
                box |= QRect(x, y, 1, 1);
    return img.copy(box);
}

bool writeEmoji(const QString &root)
{
    const QString folder = root + QStringLiteral("/emoji");
    QDir().mkpath(folder);
    for (const EmojiPicture &e : emojiPictures()) {
        const QImage g = e.glyph.isEmpty() ? cropped(nosePicking()) : glyph(e.glyph);
        const QString path = folder + QLatin1Char('/') + QLatin1String(e.file);
        if (g.isNull() || !emojiFrom(g).save(path, "PNG")) {
            std::fprintf(stderr, "cannot draw %s\n", e.file);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <resources folder> [emoji font]\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QString fontPath = argc > 2 ? QString::fromLocal8Bit(argv[2]) : kDefaultFont;
    const int id = QFontDatabase::addApplicationFont(fontPath);
    if (id < 0 || QFontDatabase::applicationFontFamilies(id).isEmpty()) {
        std::fprintf(stderr, "cannot load the font %s\n", qPrintable(fontPath));
        return 1;
    }
    g_family = QFontDatabase::applicationFontFamilies(id).first();
    const QString convert = QStandardPaths::findExecutable(QStringLiteral("convert"));
    if (convert.isEmpty()) {
        std::fprintf(stderr, "ImageMagick's convert is needed to write GIF files\n");
        return 1;
    }
    return writeEmoji(root) && writeAvatars(root, convert) ? 0 : 1;
}
