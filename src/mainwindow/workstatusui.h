#pragma once

#include <QPixmap>
#include <QString>

// What the tray's tool tip adds while the status went to "离开" by itself.
inline const QString kAutoAwayTip = QStringLiteral("\n离开（自动）");
// A picture faded, for the avatar while away by itself.
QPixmap dimmedPixmap(const QPixmap &picture);

// Work status 1 online, 2 busy, 3 away; any other value shows as online.
QString workStatusColor(int status);
QString workStatusShortName(int status);
QString workStatusMenuText(int status);
// The coloured dot of the status menu: 12 x 12, or 16 x 16 with a white check for the current
// status; at `dpr` device pixels per logical pixel (0: the screen's).
QPixmap workStatusDotPixmap(int status, bool checked = false, qreal dpr = 0);
