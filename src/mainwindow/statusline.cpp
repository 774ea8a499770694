/*
 * Decides whether a new status report may replace the one on show.
 */
#include "mainwindow/statusline.h"

bool statusReportReplaces(const StatusReport &shown, StatusKind kind, bool error, qint64 nowMs)
{
    if (!shown.error || error || kind == shown.kind)
        return true;
    return nowMs - shown.shownAtMs >= kStatusErrorHoldMs;
}
