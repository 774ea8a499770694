// The site-address normaliser on any typed text: what it keeps, what it cuts, and that a second
// pass changes nothing.
#include "client/csclient.h"
#include "fuzzsupport.h"

#include <QStringView>

namespace {

bool startsWithScheme(const QString &address)
{
    return address.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           address.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

// From the scheme's "//" up to the path or the query.
QStringView authorityOf(const QString &address)
{
    const int start = address.indexOf(QLatin1String("://")) + 3;
    int end = start;
    while (end < address.size() && address.at(end) != QLatin1Char('/') && address.at(end) != QLatin1Char('?'))
        ++end;
    return QStringView(address).mid(start, end - start);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString typed = QString::fromUtf8(Fuzz::bytes(data, size));
    const QString base = normalisedSiteBase(typed);
    const QString trimmed = typed.trimmed();
    if (trimmed.isEmpty()) {
        FUZZ_CHECK(base.isEmpty());
        return 0;
    }
    const QString full = startsWithScheme(trimmed) ? trimmed : QStringLiteral("https://") + trimmed;

    FUZZ_CHECK(startsWithScheme(base));
    FUZZ_CHECK(full.startsWith(base));
    FUZZ_CHECK(!base.contains(QLatin1Char('?')));
    // Host and port stay whole, whatever they contain; only blanks at the very end go.
    const QStringView authority = authorityOf(base);
    const int pathStart = int(authority.data() - base.constData()) + int(authority.size());
    const QStringView path = QStringView(base).mid(pathStart);
    const QStringView typedAuthority = authorityOf(full);
    FUZZ_CHECK(typedAuthority.startsWith(authority));
    FUZZ_CHECK(path.isEmpty() ? typedAuthority.mid(authority.size()).trimmed().isEmpty()
                              : typedAuthority.size() == authority.size());
    FUZZ_CHECK(base.size() <= 8 || !base.back().isSpace());
    FUZZ_CHECK(!path.endsWith(QLatin1Char('/')));
    for (const QStringView segment : path.split(QLatin1Char('/')))
        FUZZ_CHECK(!segment.trimmed().endsWith(QLatin1String(".php"), Qt::CaseInsensitive));
    FUZZ_CHECK(normalisedSiteBase(base) == base);
    return 0;
}
