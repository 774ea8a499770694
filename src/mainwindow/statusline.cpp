#include "mainwindow/statusline.h"

#include <QString>

bool statusReportReplaces(const StatusReport &shown, StatusKind kind, bool error, qint64 nowMs)
{
    if (!shown.error || error || kind == shown.kind)
        return true;
    if (shown.kind == StatusKind::Store)
        return false;
    return nowMs - shown.shownAtMs >= kStatusErrorHoldMs;
}

QString storeFailureText(const QString &folder, bool diskFull)
{
    const QString what =
        diskFull ? QStringLiteral("磁盘空间不足，聊天记录未能保存") : QStringLiteral("聊天记录未能保存");
    return what + QStringLiteral("（") + folder + QStringLiteral("）");
}

QString settingsFailureText(const QString &folder, bool diskFull)
{
    const QString what = diskFull ? QStringLiteral("磁盘空间不足，设置未能保存") : QStringLiteral("设置未能保存");
    return what + QStringLiteral("（") + folder + QStringLiteral("）");
}

QString setAsideText(const QString &name, const QString &aside)
{
    return name + QStringLiteral(" 已损坏，原文件另存为 ") + aside + QStringLiteral("，能读出的记录已保留");
}
