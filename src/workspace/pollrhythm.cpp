#include "workspace/pollrhythm.h"

int pollDelayMs(int failures)
{
    if (failures <= 0)
        return 2000;
    if (failures < kReconnectingAfterFailures)
        return 3000;
    return failures == kReconnectingAfterFailures ? 5000 : 10000;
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
