// Emoji rendering on any text: the rich text holds no markup but the emoji pictures and line
// breaks, and reading it back gives the text exactly.
#include "chat/emoji.h"
#include "fuzzsupport.h"

#include <QHash>

#include <cstring>

namespace {

// Reads the rendering back into the text it was made from; false on anything that is not an
// escaped character, a line break or one of the emoji pictures of `size` pixels.
bool readBack(const QString &html, int size, QString *text)
{
    static const QHash<QString, QString> nameOfFile = [] {
        QHash<QString, QString> names;
        for (const QString &name : emojiNames())
            names.insert(emojiFileForName(name), name);
        return names;
    }();
    static const QList<QPair<QLatin1String, QChar>> entities = {{QLatin1String("&amp;"), QLatin1Char('&')},
                                                                {QLatin1String("&lt;"), QLatin1Char('<')},
                                                                {QLatin1String("&gt;"), QLatin1Char('>')},
                                                                {QLatin1String("&quot;"), QLatin1Char('"')},
                                                                {QLatin1String("&#39;"), QLatin1Char('\'')}};
    const QString imgStart = QStringLiteral("<img src=\":/vesk/emoji/");
    const QString imgEnd = QStringLiteral("\" width=%1 height=%1 style=\"vertical-align:middle;\">").arg(size);

    text->clear();
    int i = 0;
    while (i < html.size()) {
        const QChar c = html.at(i);
        if (c == QLatin1Char('&')) {
            bool known = false;
            for (const auto &entity : entities) {
                if (QStringView(html).mid(i).startsWith(entity.first)) {
                    text->append(entity.second);
                    i += entity.first.size();
                    known = true;
                    break;
                }
            }
            if (!known)
                return false;
        } else if (c == QLatin1Char('<')) {
            if (QStringView(html).mid(i).startsWith(QLatin1String("<br>"))) {
                text->append(QLatin1Char('\n'));
                i += 4;
                continue;
            }
            if (!QStringView(html).mid(i).startsWith(imgStart))
                return false;
            const int fileStart = i + imgStart.size();
            const int fileEnd = html.indexOf(QLatin1Char('"'), fileStart);
            if (fileEnd < 0)
                return false;
            const QString file = html.mid(fileStart, fileEnd - fileStart);
            if (!nameOfFile.contains(file) || !QStringView(html).mid(fileEnd).startsWith(imgEnd))
                return false;
            text->append(QLatin1Char('[') + nameOfFile.value(file) + QLatin1Char(']'));
            i = fileEnd + imgEnd.size();
        } else if (c == QLatin1Char('>') || c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            return false;
        } else {
            text->append(c);
            ++i;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the picture size (negative ones too) and how the rest reads: as
    // UTF-8, or as raw UTF-16 code units, lone surrogates and all.
    const int pictureSize = int(int8_t(data[0]));
    const QByteArray rest = Fuzz::bytes(data + 2, size - 2);
    QString text;
    if (data[1] & 1) {
        text.resize(rest.size() / 2);
        std::memcpy(text.data(), rest.constData(), size_t(text.size()) * 2);
    } else {
        text = QString::fromUtf8(rest);
    }
    const QString html = emojiToHtml(text, pictureSize);
    QString back;
    FUZZ_CHECK(readBack(html, pictureSize, &back));
    FUZZ_CHECK(back == text);
    return 0;
}
