// Placeholder bodies until the alerts land.
#include "mainwindow/csmainwindow.h"
void CsMainWindow::alertIfNewer(int, qlonglong) {}
void CsMainWindow::alertNewMessage(int) {}
void CsMainWindow::startTrayBlink() {}
void CsMainWindow::startBadgeBlink() {}
void CsMainWindow::stopAlerts() {}
void CsMainWindow::flashTaskbarButton(bool) {}
void CsMainWindow::onTrayBlinkStep() {}
void CsMainWindow::onBadgeBlinkStep() {}
