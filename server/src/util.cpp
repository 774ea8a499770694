/*
 * Turns text from outside into values the site can use, and values into text for headers, names
 * and messages. The functions keep no state between calls but build on each other: parseForm
 * decodes through formDecode, and sanitizeFileName passes a name through isValidUtf8,
 * withoutBidiMarks and trim. Malformed input is answered with a marker such as 0, -1 or an empty
 * string, or kept literally, while randomHex throws when the system gives it no bytes.
 */
#include "util.h"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <sys/random.h>

namespace site {

// The result is twice as long as `bytes`: 12 gives 24 characters.
std::string randomHex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for, so each round continues where the last one
    // stopped.
    while (got < bytes) {
        const ssize_t n = getrandom(&raw[got], bytes - got, 0);
        if (n <= 0)
            throw std::runtime_error("getrandom failed");
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    // Unsigned, so that the shift of a byte such as 0xa7 gives 10 and the pair "a7"; a negative
    // char would index outside the digits.
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xf]);
    }
    return out;
}

std::int64_t nowSeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string trim(const std::string &s)
{
    // Blanks are ASCII only; wider spaces such as U+3000 stay.
    const char *blank = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(blank);
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(blank);
    return s.substr(first, last - first + 1);
}

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Decodes in one pass and does not look at its own output again: "%2541" becomes "%41", not "A". A
// percent sign without two hex digits after it stays as it is, so "100%" is unchanged. The result
// may hold any byte, NUL and invalid UTF-8 included.
std::string formDecode(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::map<std::string, std::string> parseForm(const std::string &body)
{
    std::map<std::string, std::string> fields;
    std::size_t pos = 0;
    // Runs at pos == size too, which covers an empty body; the step past the last piece then sets
    // pos to size + 1 and ends the loop.
    while (pos <= body.size()) {
        auto amp = body.find('&', pos);
        if (amp == std::string::npos)
            amp = body.size();
        // Split before decoding, so that an encoded "%26" or "%3D" stays part of its name or
        // value.
        const std::string pair = body.substr(pos, amp - pos);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            const std::string name = formDecode(pair.substr(0, eq));
            const std::string value = eq == std::string::npos ? std::string() : formDecode(pair.substr(eq + 1));
            // emplace keeps the first value of a repeated name: "a=1&a=2&b" gives a = "1" and b =
            // "". Only the first '=' divides, so "x=1=2" gives x = "1=2".
            fields.emplace(name, value);
        }
        pos = amp + 1;
    }
    return fields;
}

// Length of the character at `p`, or 0 when it is not valid UTF-8. The caller must ensure p < end,
// as the first byte is read unchecked. For e2 82 ac the lead leaves cp = 2, the next bytes make it
// 0x82 and then 0x20ac, and the result is 3.
std::size_t utf8SequenceLength(const unsigned char *p, const unsigned char *end)
{
    const unsigned char c = *p;
    if (c < 0x80)
        return 1;
    std::size_t extra;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
        extra = 1;
        cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        extra = 2;
        cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // The character needs extra + 1 bytes; one cut off by the end is refused before anything past
    // it is read.
    if (static_cast<std::size_t>(end - p) <= extra)
        return 0;
    for (std::size_t i = 1; i <= extra; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (p[i] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    // `minimum` is indexed by the number of continuation bytes: c0 80 decodes to 0, below the 0x80
    // that two bytes must reach.
    if (cp < minimum[extra] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
        return 0;
    return extra + 1;
}

bool isValidUtf8(const std::string &s)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        const std::size_t n = utf8SequenceLength(p, end);
        if (n == 0)
            return false;
        p += n;
    }
    return true;
}

// Counts characters by skipping continuation bytes. It checks nothing, so the count is meaningful
// only for valid UTF-8.
std::size_t utf8Length(const std::string &s)
{
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80)
            ++n;
    return n;
}

namespace {
// The marks that reorder text on screen (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069),
// dropped from valid UTF-8: with them "abc\u202Eexe.txt" is drawn as "abctxt.exe". Their lead
// bytes never continue another character, so a match is always a whole character.
std::string withoutBidiMarks(const std::string &s)
{
    std::string kept;
    kept.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Reads 0 past the end, which matches none of the byte patterns, so a short tail needs no
        // length checks.
        const auto at = [&s](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
        if (at(i) == 0xd8 && at(i + 1) == 0x9c) {
            ++i;
            continue;
        }
        if (at(i) == 0xe2 && at(i + 1) == 0x80) {
            const unsigned third = at(i + 2);
            if (third == 0x8e || third == 0x8f || (third >= 0xaa && third <= 0xae)) {
                // Skips two bytes here and the third through the loop's own ++i. U+202E, for
                // example, is e2 80 ae.
                i += 2;
                continue;
            }
        }
        if (at(i) == 0xe2 && at(i + 1) == 0x81 && at(i + 2) >= 0xa6 && at(i + 2) <= 0xa9) {
            i += 2;
            continue;
        }
        kept.push_back(s[i]);
    }
    return kept;
}
} // namespace

// The order matters: withoutBidiMarks relies on valid UTF-8, and the trim and the dot check come
// after it because removing a mark can expose a blank or leave just "..". Either slash ends a
// folder part, so "C:\docs\a.txt" becomes "a.txt". A name with nothing left, or one that is not
// UTF-8, becomes "file".
std::string sanitizeFileName(const std::string &name)
{
    std::string base = name;
    const auto slash = base.find_last_of("/\\");
    if (slash != std::string::npos)
        base = base.substr(slash + 1);
    std::string clean;
    for (unsigned char c : base)
        if (c >= 0x20 && c != 0x7f)
            clean.push_back(static_cast<char>(c));
    if (!isValidUtf8(clean))
        clean.clear();
    clean = trim(withoutBidiMarks(clean));
    if (clean == "." || clean == "..")
        clean.clear();
    // Cut at a character boundary; 180 bytes leave room in any file system's name limit.
    if (clean.size() > 180) {
        // clean[cut] is the first byte dropped; while it is a continuation byte the cut would
        // split a character. With a three-byte character at 179 to 181, the cut moves to 179 and
        // drops it whole.
        std::size_t cut = 180;
        while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xc0) == 0x80)
            --cut;
        clean.resize(cut);
    }
    return clean.empty() ? std::string("file") : clean;
}

// Gives the name twice, as plain ASCII for clients that ignore filename* and percent-encoded for
// the rest: "é.txt" becomes "_.txt" and "%C3%A9.txt". Quotes, backslashes and control characters
// reach neither form unchanged, so a name cannot end the quoted string or the header line.
std::string contentDisposition(const std::string &name, bool inlineShown)
{
    std::string ascii;
    std::string encoded;
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        // One stand-in per character, not per byte, in the fallback name.
        if ((c & 0xc0) != 0x80)
            ascii.push_back(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%' ? static_cast<char>(c) : '_');
        if (plain) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(digits[c >> 4]);
            encoded.push_back(digits[c & 0xf]);
        }
    }
    return std::string(inlineShown ? "inline" : "attachment") + "; filename=\"" + ascii + "\"; filename*=UTF-8''" +
           encoded;
}

// Judges by leading bytes, not by the file's name. An empty result means no known picture, and
// handleFile then serves the file as an octet-stream attachment. WebP needs the most, 12 bytes,
// with its second mark at offset 8.
std::string sniffImageType(const std::string &head)
{
    auto startsWith = [&head](const char *magic, std::size_t n, std::size_t at = 0) {
        return head.size() >= at + n && head.compare(at, n, magic, n) == 0;
    };
    if (startsWith("\x89PNG\r\n\x1a\n", 8))
        return "image/png";
    if (startsWith("\xff\xd8\xff", 3))
        return "image/jpeg";
    if (startsWith("GIF87a", 6) || startsWith("GIF89a", 6))
        return "image/gif";
    if (startsWith("RIFF", 4) && startsWith("WEBP", 4, 8))
        return "image/webp";
    return {};
}

// Reads a count with an optional one-letter unit, or returns -1: "20M" is 20971520, while "20MB"
// and "20 M" are refused because the whole rest must be the unit. Zero is a valid size.
long long parseSize(const std::string &text)
{
    if (text.empty())
        return -1;
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception &) {
        return -1;
    }
    if (value < 0)
        return -1;
    const std::string unit = text.substr(used);
    long long factor = 1;
    if (unit == "K" || unit == "k")
        factor = 1024;
    else if (unit == "M" || unit == "m")
        factor = 1024 * 1024;
    else if (unit == "G" || unit == "g")
        factor = 1024LL * 1024 * 1024;
    else if (!unit.empty())
        return -1;
    // Tested by division before multiplying, since signed overflow is undefined. With G the
    // largest count accepted is 8589934591.
    if (value > std::numeric_limits<long long>::max() / factor)
        return -1;
    return value * factor;
}

// Uses a larger unit only when it divides evenly, so no digits are lost: 20971520 is "20 MB",
// 1572864 is "1536 KB", and 1536 stays in bytes.
std::string formatSize(long long bytes)
{
    const long long mib = 1024 * 1024;
    if (bytes >= mib && bytes % mib == 0)
        return std::to_string(bytes / mib) + " MB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes / 1024) + " KB";
    return std::to_string(bytes) + " 字节";
}

} // namespace site
