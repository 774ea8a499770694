/*
 * Reads a session's visitor from JSON, passing each text through one cleaner with its own length
 * cap. pageUrl and referrer are only cleaned on the way in; whether an address may be opened is
 * decided separately, by openableVisitorAddress.
 */
#include "client/visitorcontext.h"

namespace {

constexpr int kMaxText = 200;
constexpr int kMaxAddress = 2048;

QString member(const QJsonObject &object, const char *name, int maxChars = kMaxText)
{
    return cleanedVisitorText(object.value(QLatin1String(name)).toString(), maxChars);
}

} // namespace

QString cleanedVisitorText(const QString &text, int maxChars)
{
    QString out;
    out.reserve(qMin(text.size(), maxChars));
    int chars = 0;
    for (int i = 0; i < text.size() && chars < maxChars; ++i) {
        const QChar c = text.at(i);
        // Controls, line and paragraph breaks, and the marks that turn text around on screen.
        const ushort u = c.unicode();
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
            c.category() == QChar::Separator_Paragraph || (u >= 0x202a && u <= 0x202e) ||
            (u >= 0x2066 && u <= 0x2069) || u == 0x200e || u == 0x200f || u == 0x061c)
            continue;
        // Dropped characters leave no space behind and do not count: "a\nb" with a limit of 2
        // gives "ab".
        out.append(c);
        // A pair of surrogates is one character.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            out.append(text.at(++i));
        ++chars;
    }
    // Trimmed after the cut, so leading blanks use up the limit: "  abc" with a limit of 3 gives
    // "a".
    return out.trimmed();
}

QUrl openableVisitorAddress(const QString &address)
{
    if (address.isEmpty() || address.size() > kMaxAddress)
        return QUrl();
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // An address such as "http:path" parses with the right scheme but names no host, hence the
    // last test.
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return QUrl();
    return url;
}

VisitorContext visitorContextFromJson(const QJsonObject &object)
{
    VisitorContext c;
    c.id = member(object, "id", 64);
    c.pageUrl = member(object, "page_url", kMaxAddress);
    c.pageTitle = member(object, "page_title");
    c.referrer = member(object, "referrer", kMaxAddress);
    c.device = member(object, "device", 64);
    c.language = member(object, "language", 35);
    c.screen = member(object, "screen", 11);
    c.timeZone = member(object, "time_zone", 64);
    // 19 is the length of "YYYY-MM-DD HH:MM:SS"; whatever follows is cut off.
    c.startedAt = member(object, "started_at", 19);
    c.typing = object.value(QLatin1String("typing")).toBool();
    return c;
}
