/*
 * Holds the emoji table and turns message text with bracketed tokens into pieces or into rich
 * text. emojiPieces cuts the text by asking emojiFileForName about each bracketed name it meets,
 * and emojiToHtml builds on those pieces, writing pictures for tokens and escaped characters for
 * the rest. The table is constant and the functions keep no state, so they may be called in any
 * order.
 */
#include "chat/emoji.h"

namespace {

struct EmojiEntry
{
    const char16_t *name;
    const char *file;
};

// The order here is the order of emojiNames and so of the popup grid. A renamed entry stops
// matching tokens in messages already written, which then show as plain text.
const EmojiEntry kEmoji[] = {
    {u"微笑", "smile.png"},  {u"撇嘴", "pout.png"},     {u"花痴", "infatuation.png"}, {u"发呆", "daze.png"},
    {u"得意", "proud.png"},  {u"流泪", "tear.png"},     {u"害羞", "shy.png"},         {u"闭嘴", "hush.png"},
    {u"睡觉", "sleep.png"},  {u"大哭", "sob.png"},      {u"尴尬", "awkward.png"},     {u"发怒", "angry.png"},
    {u"调皮", "tongue.png"}, {u"呲牙", "grin.png"},     {u"惊讶", "surprise.png"},    {u"难过", "sad.png"},
    {u"抓狂", "crazy.png"},  {u"呕吐", "vomit.png"},    {u"偷笑", "chuckle.png"},     {u"可爱", "cute.png"},
    {u"白眼", "eyroll.png"}, {u"傲慢", "arrogant.png"}, {u"困", "sleepy.png"},        {u"惊恐", "fright.png"},
    {u"流汗", "sweat.png"},  {u"憨笑", "silly.png"},    {u"悠闲", "leisure.png"},     {u"奋斗", "strive.png"},
    {u"咒骂", "curse.png"},  {u"疑问", "question.png"}, {u"嘘", "shush.png"},         {u"晕", "dizzy.png"},
    {u"衰", "down.png"},     {u"骷髅", "skull.png"},    {u"敲打", "knock.png"},       {u"再见", "bye.png"},
    {u"擦汗", "wipe.png"},   {u"抠鼻", "nose.png"},     {u"鼓掌", "clap.png"},        {u"坏笑", "evil.png"},
};

// A name longer than this cannot be a token, so the "]" is looked for only this far.
constexpr int kMaxTokenSpan = 12;

void appendEscaped(QString &out, QChar c)
{
    switch (c.unicode()) {
    case '&':
        out += QLatin1String("&amp;");
        break;
    case '<':
        out += QLatin1String("&lt;");
        break;
    case '>':
        out += QLatin1String("&gt;");
        break;
    case '"':
        out += QLatin1String("&quot;");
        break;
    case '\'':
        out += QLatin1String("&#39;");
        break;
    default:
        out += c;
    }
}

} // namespace

QStringList emojiNames()
{
    QStringList names;
    names.reserve(int(std::size(kEmoji)));
    for (const EmojiEntry &e : kEmoji)
        names << QString::fromUtf16(e.name);
    return names;
}

QString emojiFileForName(const QString &name)
{
    for (const EmojiEntry &e : kEmoji) {
        if (name == QString::fromUtf16(e.name))
            return QLatin1String(e.file);
    }
    return QString();
}

QList<EmojiPiece> emojiPieces(const QString &text)
{
    QList<EmojiPiece> pieces;
    QString plain;
    int i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('[')) {
            const int j = text.indexOf(QLatin1Char(']'), i + 1);
            // The span counts from "[" to "]", so a name may have up to 11 characters: in "a[微笑]b"
            // i is 1, j is 4 and the span is 3.
            if (j > 0 && j - i <= kMaxTokenSpan) {
                const QString file = emojiFileForName(text.mid(i + 1, j - i - 1));
                if (!file.isEmpty()) {
                    if (!plain.isEmpty())
                        pieces.append({plain, QString()});
                    plain.clear();
                    pieces.append({QString(), file});
                    i = j + 1;
                    continue;
                }
            }
        }
        // A "[" that opens no known token is kept as text and the scan moves on by one character.
        // So "[[微笑]" gives the plain piece "[" and then the picture.
        plain += c;
        ++i;
    }
    if (!plain.isEmpty())
        pieces.append({plain, QString()});
    return pieces;
}

QString emojiToHtml(const QString &text, int size)
{
    QString out;
    out.reserve(text.size());
    const QString sizeText = QString::number(size);
    for (const EmojiPiece &piece : emojiPieces(text)) {
        if (!piece.file.isEmpty()) {
            out += QStringLiteral("<img src=\":/vesk/emoji/%1\" width=%2 height=%2 style=\"vertical-align:middle;\">")
                       .arg(piece.file, sizeText);
            continue;
        }
        for (const QChar c : piece.text)
            appendEscaped(out, c);
    }
    // Line breaks are turned into markup after the escaping; done earlier, the "<" of the tag
    // would itself be escaped.
    out.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    return out;
}
