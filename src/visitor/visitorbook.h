#pragma once
// Which conversations on this machine were with the same visitor, by the site's visitor id: kept
// per session in the binding's folder, so earlier conversations are found offline.

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

struct VisitRecord
{
    QString visitorId;
    // As the site wrote it, "YYYY-MM-DD HH:MM:SS".
    QString startedAt;
    QString visitorName;

    bool operator==(const VisitRecord &o) const
    {
        return visitorId == o.visitorId && startedAt == o.startedAt && visitorName == o.visitorName;
    }
    bool operator!=(const VisitRecord &o) const { return !(*this == o); }
};

// What visitors.json holds; entries that are no session id or have no visitor id are passed over.
QMap<int, VisitRecord> visitRecordsFromJson(const QJsonObject &object);
QJsonObject visitRecordsToJson(const QMap<int, VisitRecord> &records);
// The other conversations of the visitor of `sessionId` that began before it (the site's ids only
// grow), oldest first.
QList<int> earlierVisits(const QMap<int, VisitRecord> &records, int sessionId);
