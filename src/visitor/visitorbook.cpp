/*
 * Turns the visit records into JSON and back, and searches them for a visitor's earlier sessions.
 * The session id is the key on both sides: an int in the map, its decimal text in the object.
 */
#include "visitor/visitorbook.h"

QMap<int, VisitRecord> visitRecordsFromJson(const QJsonObject &object)
{
    QMap<int, VisitRecord> records;
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool ok = false;
        const int id = it.key().toInt(&ok);
        const QJsonObject entry = it.value().toObject();
        VisitRecord record{entry.value(QLatin1String("visitor_id")).toString(),
                           entry.value(QLatin1String("started_at")).toString(),
                           entry.value(QLatin1String("name")).toString()};
        // Keys such as "abc", "0" or "-3" are dropped. So is an empty visitor id, which
        // earlierVisits would otherwise match with other empty ones.
        if (ok && id > 0 && !record.visitorId.isEmpty())
            records.insert(id, record);
    }
    return records;
}

QJsonObject visitRecordsToJson(const QMap<int, VisitRecord> &records)
{
    QJsonObject object;
    for (auto it = records.cbegin(); it != records.cend(); ++it)
        object.insert(QString::number(it.key()), QJsonObject{{QStringLiteral("visitor_id"), it->visitorId},
                                                             {QStringLiteral("started_at"), it->startedAt},
                                                             {QStringLiteral("name"), it->visitorName}});
    return object;
}

QList<int> earlierVisits(const QMap<int, VisitRecord> &records, int sessionId)
{
    const auto self = records.constFind(sessionId);
    if (self == records.constEnd())
        return {};
    QList<int> earlier;
    // Keys ascend in a QMap: with 3, 8 and 12 stored, asking for 8 stops there and compares only
    // 3.
    for (auto it = records.cbegin(); it != records.cend() && it.key() < sessionId; ++it)
        if (it->visitorId == self->visitorId)
            earlier.append(it.key());
    return earlier;
}
