#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The built-in emoji set. Emoji travel in message text as tokens such as [微笑]; the pictures live
// under ":/vesk/emoji/".

// The 40 names in the order of the popup grid.
QStringList emojiNames();

// The picture file of the entry named exactly `name`, or an empty text when there is none.
QString emojiFileForName(const QString &name);

// A text cut at its known tokens, in order: each piece is plain text, or (text empty) the picture
// file of one token.
struct EmojiPiece
{
    QString text;
    QString file;
};
QList<EmojiPiece> emojiPieces(const QString &text);

// Rich text for a label: known tokens become pictures of `size` pixels, everything else is escaped.
QString emojiToHtml(const QString &text, int size);
