// Placeholder bodies until the work status lands.
#include "mainwindow/csmainwindow.h"
void CsMainWindow::onMyAvatarClicked() {}
void CsMainWindow::onAvatarPicked(const QString &) {}
void CsMainWindow::onStatusDotClicked() {}
void CsMainWindow::setWorkStatus(int) {}
void CsMainWindow::applyWorkStatusUi(int) {}
void CsMainWindow::applyPolledProfile(const QString &, const QString &) {}
void CsMainWindow::setAvatarButtonIcon(const QString &) {}
