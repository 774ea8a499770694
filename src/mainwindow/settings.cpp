// Placeholder bodies until the settings dialog lands.
#include "mainwindow/csmainwindow.h"
void CsMainWindow::openSettings() {}
void CsMainWindow::showUnbound() {}
