#pragma once

#include <QString>
#include <QStringList>

// The built-in emoji set. Emoji travel in message text as tokens such as [微笑]; the pictures live
// under ":/vesk/emoji/".

// The 40 names in the order of the popup grid.
QStringList emojiNames();

// The picture file of the entry named exactly `name`, or an empty text when there is none.
QString emojiFileForName(const QString &name);

// Rich text for a label: known tokens become pictures of `size` pixels, everything else is escaped.
QString emojiToHtml(const QString &text, int size);
