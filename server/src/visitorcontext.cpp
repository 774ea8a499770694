/*
 * Turns the form fields and user agent of a visitor into a VisitorContext, and later writes that
 * context out as JSON for the agent's side. visitorContextFrom is the way in: values with a strict
 * form must match a pattern, titles and addresses go through the cleaners, and the device is
 * worked out from the user agent. A value that fails its check becomes an empty string instead of
 * an error, and writeVisitorObject leaves empty ones out. addVisitorColumns prepares an older
 * sessions table for these values.
 */
#include "visitorcontext.h"

#include "jsonwriter.h"
#include "sitehttp.h"
#include "sqlite.h"
#include "util.h"

#include <ctime>
#include <regex>
#include <set>

namespace site {

namespace {

// In characters, as cleanVisitorText counts them, while the two limits below are in bytes.
constexpr std::size_t kMaxTitle = 200;
constexpr std::size_t kMaxAddress = 2048;
// A user agent longer than this is junk or an attack; the part that names the browser comes early.
constexpr std::size_t kMaxUserAgent = 512;

// The names go straight into the ALTER TABLE text of addVisitorColumns, so they must stay plain
// SQL identifiers.
const char *const kColumns[] = {"visitor_id", "page_url", "page_title", "referrer",
                                "device",     "language", "screen",     "time_zone"};

// The first range of marks starts at 0x200e, so the zero-width joiner 0x200d is kept and joined
// emoji stay whole. 0x202e, which reverses the text after it, is dropped.
bool isControl(std::uint32_t c)
{
    // C0 and C1 controls, and the marks that turn text around or break it into lines.
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || (c >= 0x200e && c <= 0x200f) ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Expects a sequence that utf8SequenceLength has accepted, with `n` its length; nothing is checked
// again here.
std::uint32_t codePoint(const unsigned char *p, std::size_t n)
{
    if (n == 1)
        return p[0];
    // The mask keeps the payload bits of the lead byte. For "é", bytes C3 A9, n is 2 and the mask
    // 0x1f: C3 gives 3, and 3 << 6 with the 0x29 of the second byte gives 0xe9.
    std::uint32_t c = p[0] & (0xff >> (n + 1));
    for (std::size_t i = 1; i < n; ++i)
        c = (c << 6) | (p[i] & 0x3f);
    return c;
}

// The trimmed field when it is one of its kind; a longer one is no cut-off value but junk.
std::string matchedOrEmpty(const std::string &field, std::size_t maxBytes, const std::regex &pattern)
{
    const std::string text = trim(field);
    // The size is tested first, so the pattern never runs over an overlong field. regex_match
    // needs the whole text to fit, not just a part of it.
    return text.size() <= maxBytes && std::regex_match(text, pattern) ? text : std::string();
}

// The digits right after `marker`, up to the first one that is not: "Chrome/120.0" gives "120".
std::string numberAfter(const std::string &ua, const std::string &marker)
{
    const std::size_t at = ua.find(marker);
    if (at == std::string::npos)
        return {};
    std::size_t end = at + marker.size();
    // Stops after six digits, so a made-up version cannot fill the label. The cast matters because
    // isdigit is undefined for a negative char.
    while (end < ua.size() && end - at - marker.size() < 6 && std::isdigit(static_cast<unsigned char>(ua[end])))
        ++end;
    return ua.substr(at + marker.size(), end - at - marker.size());
}

std::string browserOf(const std::string &ua)
{
    struct Browser
    {
        const char *marker;
        const char *name;
    };
    // Most specific first: Edge and Opera also say Chrome, Chrome also says Safari.
    static const Browser browsers[] = {{"Edg/", "Edge"},
                                       {"EdgA/", "Edge"},
                                       {"OPR/", "Opera"},
                                       {"MicroMessenger/", "微信"},
                                       {"SamsungBrowser/", "Samsung Internet"},
                                       {"Firefox/", "Firefox"},
                                       {"FxiOS/", "Firefox"},
                                       {"CriOS/", "Chrome"},
                                       {"Chrome/", "Chrome"}};
    // The order of the table decides, not the position in the text: "Chrome/120.0 Safari/537.36
    // Edg/120.0" meets "Edg/" first and gives "Edge 120".
    for (const Browser &b : browsers) {
        if (ua.find(b.marker) == std::string::npos)
            continue;
        const std::string version = numberAfter(ua, b.marker);
        return version.empty() ? b.name : std::string(b.name) + " " + version;
    }
    if (ua.find("Safari/") != std::string::npos) {
        // The number after "Safari/" is that of the engine; the browser's own version stands after
        // "Version/".
        const std::string version = numberAfter(ua, "Version/");
        return version.empty() ? "Safari" : "Safari " + version;
    }
    return {};
}

std::string systemOf(const std::string &ua)
{
    if (ua.find("Windows NT ") != std::string::npos) {
        // Windows 11 still reports 10.0.
        static const std::pair<const char *, const char *> versions[] = {
            {"10.0", "Windows 10"}, {"6.3", "Windows 8.1"}, {"6.2", "Windows 8"}, {"6.1", "Windows 7"}};
        for (const auto &[nt, name] : versions)
            if (ua.find(std::string("Windows NT ") + nt) != std::string::npos)
                return name;
        return "Windows";
    }
    // Must come before the Mac test, since these devices say "like Mac OS X" as well. "CPU iPhone
    // OS 17_2 like Mac OS X" gives "iOS 17".
    if (ua.find("iPhone") != std::string::npos || ua.find("iPad") != std::string::npos) {
        const std::string version = numberAfter(ua, " OS ");
        return version.empty() ? "iOS" : "iOS " + version;
    }
    // Must come before the Linux test, because Android user agents name Linux too.
    if (ua.find("Android") != std::string::npos) {
        const std::string version = numberAfter(ua, "Android ");
        return version.empty() ? "Android" : "Android " + version;
    }
    if (ua.find("Mac OS X ") != std::string::npos) {
        const std::string major = numberAfter(ua, "Mac OS X ");
        // The major number is part of the marker here: for "Mac OS X 10_15_7" the search is for
        // "Mac OS X 10_", which finds 15 and gives "macOS 10.15".
        const std::string minor = numberAfter(ua, "Mac OS X " + major + "_");
        if (major.empty())
            return "macOS";
        return minor.empty() ? "macOS " + major : "macOS " + major + "." + minor;
    }
    if (ua.find("CrOS") != std::string::npos)
        return "ChromeOS";
    if (ua.find("Linux") != std::string::npos)
        return "Linux";
    return {};
}

// Uses the time zone of the server process, not the visitor's. localtime_r fills a local buffer,
// so request threads do not share one.
std::string siteLocalTime(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

} // namespace

std::string cleanVisitorText(const std::string &text, std::size_t maxChars)
{
    std::string out;
    std::size_t chars = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    // `chars` counts only what is kept, so dropped bytes do not use up the limit. Controls vanish
    // without a space in their place: "a\nb" becomes "ab".
    while (p < end && chars < maxChars) {
        const std::size_t n = utf8SequenceLength(p, end);
        if (n == 0) {
            // One byte only, so that a valid character right after a broken one is still found.
            ++p;
            continue;
        }
        if (!isControl(codePoint(p, n))) {
            out.append(reinterpret_cast<const char *>(p), n);
            ++chars;
        }
        p += n;
    }
    // Trimmed after the cut, which may have left a space at the end.
    return trim(out);
}

std::string cleanVisitorAddress(const std::string &address)
{
    const std::string text = trim(address);
    // A longer one is cut data, not an address worth opening.
    if (text.size() > kMaxAddress)
        return {};
    static const std::regex pattern("https?://[^\\s/?#]+([/?#][^\\s]*)?", std::regex::icase);
    if (!std::regex_match(text, pattern))
        return {};
    // The pattern only keeps out white space, so other control bytes are caught here. The bytes
    // must be unsigned: as negative chars, those of UTF-8 text would count as below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return {};
    return text;
}

std::string shortDevice(const std::string &userAgent)
{
    const std::string ua = userAgent.substr(0, kMaxUserAgent);
    const std::string browser = browserOf(ua);
    const std::string system = systemOf(ua);
    if (browser.empty() || system.empty())
        return browser + system;
    return browser + " · " + system;
}

VisitorContext visitorContextFrom(const Fields &fields, const std::string &userAgent)
{
    static const std::regex visitorId("[0-9a-f]{16,64}");
    static const std::regex language("[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8}){0,3}");
    // Two to five digits on each side, hence the limit of 11 bytes below: 5 + 1 + 5.
    static const std::regex screen("[1-9][0-9]{1,4}x[1-9][0-9]{1,4}");
    static const std::regex timeZone("[A-Za-z][A-Za-z0-9_+\\-]{0,30}(/[A-Za-z0-9_+\\-]{1,30}){0,2}");
    VisitorContext c;
    c.visitorId = matchedOrEmpty(fields.text("visitor_id"), 64, visitorId);
    c.pageUrl = cleanVisitorAddress(fields.text("page_url"));
    c.pageTitle = cleanVisitorText(fields.text("page_title"), kMaxTitle);
    c.referrer = cleanVisitorAddress(fields.text("referrer"));
    c.device = cleanVisitorText(shortDevice(userAgent), 64);
    c.language = matchedOrEmpty(fields.text("language"), 35, language);
    c.screen = matchedOrEmpty(fields.text("screen"), 11, screen);
    c.timeZone = matchedOrEmpty(fields.text("time_zone"), 64, timeZone);
    return c;
}

void addVisitorColumns(Connection &db)
{
    // The inner block ends the query before the table it describes is altered.
    std::set<std::string> have;
    {
        Statement q(db, "PRAGMA table_info(sessions)");
        while (q.step())
            have.insert(q.text(1));
    }
    // Columns already there are skipped, so this can run at each start. SQLite accepts a new NOT
    // NULL column only with a default that is not null, and the empty string reads as "not
    // reported".
    for (const char *column : kColumns)
        if (!have.count(column))
            db.exec(("ALTER TABLE sessions ADD COLUMN " + std::string(column) + " TEXT NOT NULL DEFAULT ''").c_str());
}

void writeVisitorObject(JsonWriter &w, const VisitorContext &context, bool typing, std::int64_t startedAt)
{
    // Points at the strings of `context` instead of copying them, which holds for the length of
    // this call.
    const std::pair<const char *, const std::string *> fields[] = {
        {"device", &context.device},        {"id", &context.visitorId},      {"language", &context.language},
        {"page_title", &context.pageTitle}, {"page_url", &context.pageUrl},  {"referrer", &context.referrer},
        {"screen", &context.screen},        {"time_zone", &context.timeZone}};
    w.beginObject();
    for (const auto &[name, value] : fields)
        if (!value->empty())
            w.key(name).value(*value);
    // A start of zero or less counts as unknown and is left out; "typing" is written in either
    // case.
    if (startedAt > 0)
        w.key("started_at").value(siteLocalTime(startedAt));
    w.key("typing").value(typing).endObject();
}

} // namespace site
