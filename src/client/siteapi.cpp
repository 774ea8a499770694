/*
 * Turns the JSON of site replies into plain structs. pollReplyFromJson hands a reply's sessions
 * and messages down to the per-object readers, where a missing or mistyped member becomes empty, 0
 * or false, so a malformed reply gives a sparse result and no error. The only state kept between
 * calls is the PolledSessions a caller passes in, which lets a repeated session list skip the
 * parsing.
 */
#include "client/siteapi.h"

#include "client/jsonint.h"

#include <QCborArray>

std::optional<QString> reportedGreeting(const QJsonObject &data)
{
    const QJsonValue greeting = data.value(QLatin1String("agent_greeting"));
    if (!greeting.isString())
        return std::nullopt;
    return greeting.toString();
}

SiteMessage siteMessageFromJson(const QJsonObject &object, int sessionId)
{
    SiteMessage message;
    message.id = jsonInt64(object.value(QLatin1String("id")));
    message.sessionId = sessionId != 0 ? sessionId : jsonInt32(object.value(QLatin1String("session_id")));
    const QString sender = object.value(QLatin1String("sender")).toString();
    // Case matters: "Visitor" becomes Other, and fromAgent is then true.
    message.sender = sender == QLatin1String("visitor") ? SiteSender::Visitor
                     : sender == QLatin1String("agent") ? SiteSender::Agent
                                                        : SiteSender::Other;
    message.type = object.value(QLatin1String("type")).toString();
    message.content = object.value(QLatin1String("content")).toString();
    message.createdAt = jsonInt64(object.value(QLatin1String("created_at")));
    const QJsonObject file = object.value(QLatin1String("file")).toObject();
    // An absent or null "file" converts to an empty object, so it ends up like {}. One with a name
    // but no url still counts as a file.
    if (!file.isEmpty()) {
        message.hasFile = true;
        message.fileName = file.value(QLatin1String("name")).toString();
        message.fileUrl = file.value(QLatin1String("url")).toString();
    }
    return message;
}

QList<SiteMessage> siteMessagesFromJson(const QJsonArray &objects, int sessionId)
{
    QList<SiteMessage> messages;
    messages.reserve(objects.size());
    // A value that is no object still takes its place, as a message with id 0, so the list stays
    // as long as the array.
    for (const QJsonValue &value : objects)
        messages.append(siteMessageFromJson(value.toObject(), sessionId));
    return messages;
}

SiteSession siteSessionFromJson(const QJsonObject &object)
{
    SiteSession session;
    session.id = jsonInt32(object.value(QLatin1String("id")));
    session.visitorName = object.value(QLatin1String("visitor_name")).toString();
    session.lastMessage = object.value(QLatin1String("last_msg")).toString();
    session.unread = object.value(QLatin1String("unread")).toInt();
    const QJsonValue visitor = object.value(QLatin1String("visitor"));
    // An empty object still sets visitor; null or an absent member leaves it unset.
    if (visitor.isObject())
        session.visitor = visitorContextFromJson(visitor.toObject());
    return session;
}

PollReply pollReplyFromJson(const QJsonObject &data, PolledSessions *before)
{
    PollReply reply;
    reply.cursor = jsonInt64(data.value(QLatin1String("cursor")));
    reply.agentName = data.value(QLatin1String("agent_name")).toString();
    reply.agentNickname = data.value(QLatin1String("agent_nickname")).toString();
    reply.agentAvatar = data.value(QLatin1String("agent_avatar")).toString();
    reply.agentGreeting = reportedGreeting(data);
    const int status = data.value(QLatin1String("work_status")).toInt();
    // A 4, or a "2" sent as a string, comes out as 0.
    reply.workStatus = status >= 1 && status <= 3 ? status : 0;
    // Number 0 marks a PolledSessions not filled yet. Without that test a first empty list would
    // equal the empty default and go out unnumbered; with it, that list is kept as number 1, and
    // an equal one after it is 1 again.
    const QJsonArray sessions = data.value(QLatin1String("sessions")).toArray();
    // As CBOR the arrays compare without a QJsonValue made per member.
    if (before && before->number != 0 &&
        QCborArray::fromJsonArray(before->json) == QCborArray::fromJsonArray(sessions)) {
        reply.sessions = before->sessions;
        reply.sessionsNumber = before->number;
    } else {
        reply.sessions.reserve(sessions.size());
        for (const QJsonValue &value : sessions)
            reply.sessions.append(siteSessionFromJson(value.toObject()));
        // The new value is built whole before it replaces the old, so number 4 becomes 5.
        if (before) {
            *before = PolledSessions{sessions, reply.sessions, before->number + 1};
            reply.sessionsNumber = before->number;
        }
    }
    reply.messages = siteMessagesFromJson(data.value(QLatin1String("messages")).toArray());
    reply.pollWaitMaxMs = reportedPollWaitMaxMs(data);
    const QJsonValue sv = data.value(QLatin1String("sv"));
    // jsonInt64 would turn an absent member into 0; the check keeps "none" and version 0 apart.
    if (sv.isDouble())
        reply.sv = jsonInt64(sv);
    return reply;
}

bool siteOutOfReach(int httpStatus)
{
    return httpStatus == 0 || httpStatus >= 500;
}

qint64 reportedPollWaitMaxMs(const QJsonObject &data)
{
    const QJsonValue wait = data.value(QLatin1String("poll_wait_max_ms"));
    // Stricter than jsonInt64 alone: the string "25000" gives 0 here, and so does -5.
    return wait.isDouble() ? qMax<qint64>(0, jsonInt64(wait)) : 0;
}
