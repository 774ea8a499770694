#pragma once

#include <QList>
#include <QPair>
#include <QString>

class Desktop;

// Notification sounds are named by keys such as "ding.wav", the file names below ":/vesk/sounds/".
// "none" and the empty key mean silence.

// The (key, label) pairs in the order the settings dialog lists them.
QList<QPair<QString, QString>> soundChoices();

// Starts the sound of `key` on the desktop and returns at once; every failure is silent.
void playSound(Desktop &desktop, const QString &key);
