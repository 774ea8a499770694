/*
 * Builds JSON text by appending to one string, with no tree in between. A stack holds one flag per
 * open object or array, telling whether it already has a member, and beforeValue uses it to place
 * commas. Begin and end calls must pair up, and inside an object each value must follow a key;
 * neither is checked here.
 */
#include "jsonwriter.h"

#include "util.h"

namespace site {

void JsonWriter::appendString(std::string &out, const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x80) {
            const std::size_t n = utf8SequenceLength(p, end);
            if (n == 0) {
                // An invalid byte becomes U+FFFD and only that byte is skipped, so decoding can
                // resume at the next one and the output stays valid UTF-8.
                out += "\xef\xbf\xbd";
                ++p;
            } else {
                out.append(reinterpret_cast<const char *>(p), n);
                p += n;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xf]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        ++p;
    }
    out.push_back('"');
}

void JsonWriter::beforeValue()
{
    // A value right after its key takes no comma, because key() already placed the one for the
    // pair. For two members, the second key writes the comma and its value only clears this flag.
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_hasMember.empty()) {
        if (m_hasMember.back())
            m_out.push_back(',');
        m_hasMember.back() = true;
    }
}

JsonWriter &JsonWriter::beginObject()
{
    beforeValue();
    m_out.push_back('{');
    m_hasMember.push_back(false);
    return *this;
}

JsonWriter &JsonWriter::endObject()
{
    m_out.push_back('}');
    m_hasMember.pop_back();
    return *this;
}

JsonWriter &JsonWriter::beginArray()
{
    beforeValue();
    m_out.push_back('[');
    m_hasMember.push_back(false);
    return *this;
}

JsonWriter &JsonWriter::endArray()
{
    m_out.push_back(']');
    m_hasMember.pop_back();
    return *this;
}

JsonWriter &JsonWriter::key(const char *name)
{
    beforeValue();
    appendString(m_out, name);
    m_out.push_back(':');
    m_afterKey = true;
    return *this;
}

JsonWriter &JsonWriter::value(const std::string &text)
{
    beforeValue();
    appendString(m_out, text);
    return *this;
}

JsonWriter &JsonWriter::value(std::int64_t number)
{
    beforeValue();
    m_out += std::to_string(number);
    return *this;
}

JsonWriter &JsonWriter::value(bool flag)
{
    beforeValue();
    m_out += flag ? "true" : "false";
    return *this;
}

} // namespace site
