#include "workspace/pollrhythm.h"

int pollDelayMs(int failures)
{
    // No growing back-off: a failed poll costs the site next to nothing, and a longer wait is
    // time the agent sits before a site that answers again.
    return failures <= 0 ? 2000 : 3000;
}

bool pollOverdue(const QDateTime &dueAt, const QDateTime &now)
{
    return dueAt.isValid() && now.isValid() && dueAt.msecsTo(now) > 3000;
}

QString reconnectingToolTip(const QDateTime &lastGoodPoll, const QString &error)
{
    const QString last = lastGoodPoll.isValid()
                             ? QStringLiteral("上次同步成功 %1").arg(lastGoodPoll.toString(QStringLiteral("HH:mm:ss")))
                             : QStringLiteral("尚未同步成功");
    return error.isEmpty() ? last : last + QLatin1Char('\n') + error;
}
