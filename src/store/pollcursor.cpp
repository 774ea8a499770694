/*
 * Turns a kept poll cursor into one compact JSON object and reads it back. The reader parses with
 * Qt, then checks the shape, the cursor and the session ids in turn while filling a local copy.
 * The caller's struct is assigned only at the end, so refused input leaves it as it was.
 */
#include "store/pollcursor.h"

#include "client/jsonint.h"
#include "store/sessionentry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QByteArray pollCursorJson(const KeptPollCursor &kept)
{
    QByteArray out = "{\"cursor\":" + QByteArray::number(kept.cursor) + ",\"histories\":[";
    for (int i = 0; i < kept.histories.size(); ++i) {
        if (i > 0)
            out += ',';
        out += QByteArray::number(kept.histories.at(i));
    }
    return out + "]}";
}

bool pollCursorFromJson(const QByteArray &json, KeptPollCursor *kept)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();
    const QJsonValue cursor = object.value(QLatin1String("cursor"));
    const QJsonValue histories = object.value(QLatin1String("histories"));
    if (!cursor.isDouble() || !histories.isArray())
        return false;
    KeptPollCursor read;
    read.cursor = jsonInt64(cursor);
    // A fraction or a negative number is no cursor this program wrote.
    if (read.cursor < 0 || double(read.cursor) != cursor.toDouble())
        return false;
    for (const QJsonValue &value : histories.toArray()) {
        const int sid = jsonInt32(value);
        // One bad entry refuses the whole input, while an empty array passes. The type is asked of
        // the value itself, since sid alone can't show it.
        if (!value.isDouble() || !usableSessionId(sid))
            return false;
        read.histories.append(sid);
    }
    *kept = read;
    return true;
}
