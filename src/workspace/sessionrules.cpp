#include "workspace/sessionrules.h"

#include "chat/chatformat.h"

QString cutWithEllipsis(const QString &text, int limit)
{
    if (text.size() <= limit)
        return text;
    return text.left(limit - 1) + QChar(0x2026);
}

QString sessionRowName(const QString &visitorName)
{
    const QString name = withoutBidiControls(visitorName);
    if (name.isEmpty())
        return QStringLiteral("未知访客");
    return cutWithEllipsis(name, 14);
}

qint64 visitorWaitingSince(const QList<ChatMessage> &messages)
{
    // From the end back to the agent's last confirmed message, so the cost is the unanswered tail.
    const auto replyOnItsWay = [](const ChatMessage &message) {
        return message.fromAgent && message.id <= 0 && !message.sendFailed;
    };
    qint64 since = -1;
    for (int i = messages.size() - 1; i >= 0; --i) {
        const ChatMessage &message = messages.at(i);
        if (replyOnItsWay(message))
            return -1;
        if (message.fromAgent) {
            if (message.id > 0)
                break;
            continue;
        }
        since = message.createdAt;
    }
    // Copies on their way sort before the site's messages but were written after them.
    for (const ChatMessage &message : messages) {
        if (message.id > 0)
            break;
        if (replyOnItsWay(message))
            return -1;
    }
    return since;
}
