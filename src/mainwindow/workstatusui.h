#pragma once

#include <QPixmap>
#include <QString>

// Work status 1 online, 2 busy, 3 away; any other value shows as online.
QString workStatusColor(int status);
QString workStatusShortName(int status);
QString workStatusMenuText(int status);
// The 12 x 12 coloured dot of the status menu.
QPixmap workStatusDotPixmap(int status);
