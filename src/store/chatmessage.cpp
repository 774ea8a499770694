/*
 * Turns chat messages into the JSON of the history files and back. Reading starts from a parsed
 * object and goes through fromJson, or searchableFromJson for the part search needs; both settle
 * the message's side through fromAgentOf. Writing has two routes, toJson by way of a QJsonObject
 * and historyJson straight into bytes, and both must give the same keys and values. A new field
 * therefore has to be added to both writers, to fromJson and to the comparison. No state is kept
 * between calls.
 */
#include "store/chatmessage.h"

#include "client/jsonint.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <charconv>
#include <cmath>

namespace {
// Written before the side was kept: the agent's own messages were the ones named "我".
bool fromAgentOf(const QJsonObject &object)
{
    // A stored bool decides even when it is false; only a missing or non-bool value falls through
    // to the sender name.
    const QJsonValue stored = object.value(QLatin1String("fromAgent"));
    if (stored.isBool())
        return stored.toBool();
    return object.value(QLatin1String("senderName")).toString() == QStringLiteral("我");
}
} // namespace

QJsonObject ChatMessage::toJson() const
{
    // The order of the inserts does not matter, since QJsonObject keeps its keys sorted;
    // historyJson has to produce that sorted order by hand.
    QJsonObject object;
    object.insert(QStringLiteral("id"), id);
    object.insert(QStringLiteral("sessionId"), sessionId);
    object.insert(QStringLiteral("senderName"), senderName);
    object.insert(QStringLiteral("senderAvatar"), senderAvatar);
    object.insert(QStringLiteral("type"), type);
    object.insert(QStringLiteral("content"), content);
    object.insert(QStringLiteral("fileName"), fileName);
    object.insert(QStringLiteral("fileSize"), fileSize);
    object.insert(QStringLiteral("filePath"), filePath);
    object.insert(QStringLiteral("createdAt"), createdAt);
    object.insert(QStringLiteral("sendFailed"), sendFailed);
    object.insert(QStringLiteral("fileKey"), fileKey);
    object.insert(QStringLiteral("remoteUrl"), remoteUrl);
    object.insert(QStringLiteral("fromAgent"), fromAgent);
    if (queued)
        object.insert(QStringLiteral("queued"), true);
    return object;
}

// Reports no failure: an empty object simply gives a message of default values, so a caller that
// must tell the two apart has to check the object first.
ChatMessage ChatMessage::fromJson(const QJsonObject &object)
{
    // QJsonValue::toString/toInt/toBool already give the default for a missing or mistyped key.
    ChatMessage message;
    message.id = jsonInt64(object.value(QLatin1String("id")));
    // toInt gives 0 for a number outside int's range, such as 3000000000, as well as for one with
    // a fraction.
    message.sessionId = object.value(QLatin1String("sessionId")).toInt();
    message.senderName = object.value(QLatin1String("senderName")).toString();
    message.senderAvatar = object.value(QLatin1String("senderAvatar")).toString();
    message.type = object.value(QLatin1String("type")).toString();
    message.content = object.value(QLatin1String("content")).toString();
    message.fileName = object.value(QLatin1String("fileName")).toString();
    message.fileSize = jsonInt64(object.value(QLatin1String("fileSize")));
    message.filePath = object.value(QLatin1String("filePath")).toString();
    message.createdAt = jsonInt64(object.value(QLatin1String("createdAt")));
    message.sendFailed = object.value(QLatin1String("sendFailed")).toBool();
    message.fileKey = object.value(QLatin1String("fileKey")).toString();
    message.remoteUrl = object.value(QLatin1String("remoteUrl")).toString();
    message.fromAgent = fromAgentOf(object);
    // Only a copy still marked failed waits: a version that knew no queue may have sent it since.
    message.queued = message.sendFailed && object.value(QLatin1String("queued")).toBool();
    return message;
}

// The result is for looking at only. Written back to a history file it would lose the session, the
// file size and path, the remote address and the failed and queued marks.
ChatMessage ChatMessage::searchableFromJson(const QJsonObject &object)
{
    ChatMessage message;
    message.id = jsonInt64(object.value(QLatin1String("id")));
    message.senderName = object.value(QLatin1String("senderName")).toString();
    message.type = object.value(QLatin1String("type")).toString();
    message.content = object.value(QLatin1String("content")).toString();
    message.fileName = object.value(QLatin1String("fileName")).toString();
    message.createdAt = jsonInt64(object.value(QLatin1String("createdAt")));
    message.fromAgent = fromAgentOf(object);
    return message;
}

// Compares every stored field, so a field left out here would let a change to it pass as no
// change. The id comes first because unequal numbers end the comparison before any string is read.
bool ChatMessage::operator==(const ChatMessage &other) const
{
    return id == other.id && sessionId == other.sessionId && senderName == other.senderName &&
           senderAvatar == other.senderAvatar && type == other.type && content == other.content &&
           fileName == other.fileName && fileSize == other.fileSize && filePath == other.filePath &&
           createdAt == other.createdAt && sendFailed == other.sendFailed && fileKey == other.fileKey &&
           remoteUrl == other.remoteUrl && fromAgent == other.fromAgent && queued == other.queued;
}

namespace {

// Takes values 0 to 15 only and gives lower-case letters: 11 becomes 'b'.
char hexDigit(uint value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

// Escaped as QJsonDocument escapes: quote, backslash and the control characters, the rest as
// UTF-8. A text with a surrogate goes through Qt itself, so pairs and strays come out as there.
void appendJsonString(QByteArray &out, const QString &text)
{
    const ushort *begin = reinterpret_cast<const ushort *>(text.constData());
    const ushort *end = begin + text.size();
    for (const ushort *p = begin; p != end; ++p) {
        // The whole text is scanned before anything is appended, so the fallback never follows a
        // half-written string.
        if (QChar::isSurrogate(*p)) {
            // The text is wrapped in an array of one element because a document holds an array or
            // object; dropping the first and last byte turns ["x"] into "x".
            const QByteArray quoted = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
            out.append(quoted.constData() + 1, quoted.size() - 2);
            return;
        }
    }
    const int start = out.size();
    // The longest a code unit can come out: \u00XX.
    out.resize(start + 2 + 6 * text.size());
    // Taken after the resize, which may move the buffer. Nothing may append to `out` until the
    // final resize, or this pointer dangles.
    char *cursor = out.data() + start;
    *cursor++ = '"';
    for (const ushort *p = begin; p != end; ++p) {
        const ushort u = *p;
        // Two bytes below 0x800, three above: U+6211 becomes E6 88 91. Four-byte forms cannot
        // occur here, as texts with surrogates have already left.
        if (u >= 0x80) {
            if (u < 0x800) {
                *cursor++ = char(0xc0 | (u >> 6));
            } else {
                *cursor++ = char(0xe0 | (u >> 12));
                *cursor++ = char(0x80 | ((u >> 6) & 0x3f));
            }
            *cursor++ = char(0x80 | (u & 0x3f));
            continue;
        }
        if (u >= 0x20 && u != '"' && u != '\\') {
            *cursor++ = char(u);
            continue;
        }
        *cursor++ = '\\';
        switch (u) {
        case '"':
            *cursor++ = '"';
            break;
        case '\\':
            *cursor++ = '\\';
            break;
        case '\b':
            *cursor++ = 'b';
            break;
        case '\f':
            *cursor++ = 'f';
            break;
        case '\n':
            *cursor++ = 'n';
            break;
        case '\r':
            *cursor++ = 'r';
            break;
        case '\t':
            *cursor++ = 't';
            break;
        default:
            *cursor++ = 'u';
            *cursor++ = '0';
            *cursor++ = '0';
            *cursor++ = hexDigit(u >> 4);
            *cursor++ = hexDigit(u & 0xf);
        }
    }
    *cursor++ = '"';
    // Cuts off what the worst-case size left over.
    out.resize(int(cursor - out.constData()));
}

void appendJsonInteger(QByteArray &out, qint64 value)
{
    // Every digit, also past 2^53 where QJsonDocument would write the nearest double: Qt reads an
    // integer written out in full back as the qint64 it was.
    char digits[24];
    // to_chars adds no terminating zero, so the length comes from `ptr`. The error code needs no
    // check: the longest qint64 takes 20 characters with its sign, and 24 are there.
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, int(written.ptr - digits));
}

} // namespace

QByteArray historyJson(const QList<ChatMessage> &messages)
{
    QByteArray out;
    // Only an estimate to spare reallocations; longer messages still grow the array. An empty list
    // gives "[]".
    out.reserve(64 + messages.size() * 320);
    out += '[';
    for (int i = 0; i < messages.size(); ++i) {
        const ChatMessage &m = messages.at(i);
        if (i > 0)
            out += ',';
        // The keys in QJsonObject's order.
        out += "{\"content\":";
        appendJsonString(out, m.content);
        out += ",\"createdAt\":";
        appendJsonInteger(out, m.createdAt);
        out += ",\"fileKey\":";
        appendJsonString(out, m.fileKey);
        out += ",\"fileName\":";
        appendJsonString(out, m.fileName);
        out += ",\"filePath\":";
        appendJsonString(out, m.filePath);
        out += ",\"fileSize\":";
        appendJsonInteger(out, m.fileSize);
        out += ",\"fromAgent\":";
        out += m.fromAgent ? "true" : "false";
        out += ",\"id\":";
        appendJsonInteger(out, m.id);
        // The one optional key sits between "id" and "remoteUrl", its sorted place. It brings its
        // own leading comma, as every key after "content" does, so leaving it out keeps the object
        // valid.
        if (m.queued)
            out += ",\"queued\":true";
        out += ",\"remoteUrl\":";
        appendJsonString(out, m.remoteUrl);
        out += ",\"sendFailed\":";
        out += m.sendFailed ? "true" : "false";
        out += ",\"senderAvatar\":";
        appendJsonString(out, m.senderAvatar);
        out += ",\"senderName\":";
        appendJsonString(out, m.senderName);
        out += ",\"sessionId\":";
        appendJsonInteger(out, m.sessionId);
        out += ",\"type\":";
        appendJsonString(out, m.type);
        out += '}';
    }
    out += ']';
    return out;
}
