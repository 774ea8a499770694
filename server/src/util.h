#pragma once
// Small text and byte helpers of the site, free of any HTTP or database knowledge.
#include <cstdint>
#include <map>
#include <string>

namespace site {

// `bytes` random bytes from the kernel as lower-case hex; throws when the kernel gives none.
std::string randomHex(std::size_t bytes);

std::int64_t nowSeconds();

std::string trim(const std::string &s);

// Decodes one component of an url-encoded form: "+" is a space, "%XY" a byte. A broken escape
// is kept as it stands.
std::string formDecode(const std::string &s);

// name=value pairs joined by "&"; the first occurrence of a name wins.
std::map<std::string, std::string> parseForm(const std::string &body);

// The length of the UTF-8 character at `p` (1 for ASCII), or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(const unsigned char *p, const unsigned char *end);
bool isValidUtf8(const std::string &s);
std::size_t utf8Length(const std::string &s);

// The last path segment of an uploaded name, without control characters, cut to a sane length;
// "file" when nothing is left. Never used as a path on disk.
std::string sanitizeFileName(const std::string &name);

// Content-Disposition value with an ASCII fallback and the UTF-8 name (RFC 6266).
std::string contentDisposition(const std::string &name, bool inlineShown);

// MIME type of the picture formats a browser may show inline, judged by the first bytes; empty
// for everything else.
std::string sniffImageType(const std::string &head);

// "20M", "512K", "1048576" → bytes; -1 when it is not a size or more than a long long holds.
long long parseSize(const std::string &text);
std::string formatSize(long long bytes);

} // namespace site
