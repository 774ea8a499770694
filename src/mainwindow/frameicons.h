#pragma once

#include <QPixmap>
#include <QRect>
#include <QString>

// The red "!" dot of the alert icon for a picture of the given width: 14 px up to 29 px wide,
// half the width above that, one pixel in from the top right.
QRect alertDotRect(int pictureWidth);

// The application picture with the alert dot painted on it; a null picture stays null.
QPixmap paintAlertPixmap(const QPixmap &picture);

// The drawn icons of the navigation bar: "chat", "quit", anything else is the gear.
QPixmap navIcon(const QString &name, bool active, qreal dpr = 0);
